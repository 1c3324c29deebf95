#pragma once

// Saving a reviewed draft into a new file beside or away from the source,
// which is only ever read. Takes no lock, makes no backup and ignores the
// write guards.

#include <QString>
#include <QVariantMap>

#include "core/file_records.h"
#include "core/media_write.h"
#include "platform/file_publish.h"

namespace sablecrest {

// `destination` must not exist yet; it is published by a rename that never
// replaces. The hooks' Publication stage fails that rename in tests.
FileResult saveMetadataCopy(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                            const CancelToken& token, const MediaWriteHooks& hooks = {});

// A copy that proves a draft and is dropped at once (the batch review's proof
// copy, `destination` in a private folder): the save copy above, except that
// the copy is read back from the staging file itself and never named or
// synced, nothing being published, and the result's `sha256` stays empty.
// `held` is the source as its review's open left it (see ReviewedFile):
// the copy reads that descriptor, and while the lease that open took stays
// unbroken, the source is not hashed again to prove itself unchanged. A
// plain MP3 rewrite is proved by its leading tag: its copy gets the new tag
// and the source's final bytes around an unwritten audio region. A
// media-adapter copy of a snapshot opened without a hash (an empty
// `sha256`) hashes the source while copying it and hands that hash, the
// snapshot's, to `sourceSha256`. While the lease holds, the copy's audio is
// compared with the source's rather than hashed (see AudioOriginal): the
// snapshot's audio digest stands for the source's.
FileResult saveMetadataProof(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                             HeldSource& held, const CancelToken& token, QByteArray* sourceSha256 = nullptr);

}  // namespace sablecrest
