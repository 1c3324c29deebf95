/*
 * Sends a draft to the writer that suits the snapshot, with a new file as the target. Both public
 * functions go through one helper, which asks for a refusal first and then picks the writer; they
 * differ in whether a proof record and hooks are passed.
 */
#include "core/save_copy.h"

#include "core/write_in_place.h"

namespace sablecrest {

namespace {

FileResult saveCopy(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                    const CancelToken& token, const MediaWriteHooks& hooks, const detail::ProofCopy* proof)
{
    // Filled by the call below and read only once `refused` is ruled out; left empty, it selects
    // the media writer.
    QString elementary;
    bool refused = false;
    FileResult refusal = detail::dispatchRefusal(snapshot, draft, token, elementary, refused);
    if (refused)
        return refusal;
    if (elementary.isEmpty())
        return writeMediaMetadata(snapshot, draft, destination, false, WriteGuards{}, token, hooks, proof);
    return detail::writeElementary(snapshot, draft, destination, false, WriteGuards{}, token, hooks, proof);
}

}  // namespace

FileResult saveMetadataCopy(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                            const CancelToken& token, const MediaWriteHooks& hooks)
{
    return saveCopy(snapshot, draft, destination, token, hooks, nullptr);
}

FileResult saveMetadataProof(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                             HeldSource& held, const CancelToken& token, QByteArray* sourceSha256)
{
    // Holds bare pointers to the caller's objects and lives only for this call.
    const detail::ProofCopy proof{&held, sourceSha256};
    return saveCopy(snapshot, draft, destination, token, {}, &proof);
}

}  // namespace sablecrest
