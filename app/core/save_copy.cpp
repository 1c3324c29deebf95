#include "core/save_copy.h"

#include "core/write_in_place.h"

namespace sablecrest {

FileResult saveMetadataCopy(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                            const CancelToken& token, const MediaWriteHooks& hooks)
{
    QString elementary;
    bool refused = false;
    FileResult refusal = detail::dispatchRefusal(snapshot, draft, token, elementary, refused);
    if (refused)
        return refusal;
    if (elementary.isEmpty())
        return writeMediaMetadata(snapshot, draft, destination, false, WriteGuards{}, token, hooks);
    return detail::writeElementary(snapshot, draft, destination, false, WriteGuards{}, token, hooks);
}

}  // namespace sablecrest
