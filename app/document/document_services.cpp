#include "document/document_services.h"

#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"

DocumentServices::~DocumentServices() = default;

sablecrest::FileResult DocumentServices::open(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::openAudioFile(path, token);
}

sablecrest::FileResult DocumentServices::write(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                               const sablecrest::WriteGuards& guards,
                                               const sablecrest::CancelToken& token) const
{
    return sablecrest::writeMetadataInPlace(snapshot, draft, guards, token);
}

sablecrest::FileResult DocumentServices::saveCopy(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                                  const QString& destination,
                                                  const sablecrest::CancelToken& token) const
{
    return sablecrest::saveMetadataCopy(snapshot, draft, destination, token);
}
