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
// an elementary-stream copy is read back from the file itself and never
// named or synced, nothing being published. `opened` is the version of the
// source (platform::fileVersion) read before the snapshot's open hashed it.
// A plain MP3 rewrite is proved by its leading tag: while that version still
// holds, its copy gets the new tag and the source's final bytes around an
// unwritten audio region, nothing is hashed again and the result's `sha256`
// stays empty. Copies of the other formats are published at `destination`
// as by saveMetadataCopy; the caller removes them.
FileResult saveMetadataProof(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                             const platform::FileVersion& opened, const CancelToken& token);

}  // namespace sablecrest
