#pragma once

// Writing a reviewed draft back into the open file. Container formats go
// through the engine's media adapter; elementary-stream files (a leading ID3v2
// tag, raw audio frames, an optional ID3v1 tail) are rebuilt here by streaming
// the audio unchanged between a new leading tag and, when planned, a new tail.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVariantMap>

#include "core/engine_client.h"
#include "core/file_records.h"
#include "core/media_write.h"
#include "platform/file_publish.h"

namespace sablecrest {

// The engine's ID3v1 review of `tail`; its `present` says whether the bytes
// hold an ID3v1 tag.
EngineReply reviewSecondaryTail(const QByteArray& tail);

// True when `staging` (open for reading and writing) holds exactly
// `newLeadingTag` followed by bytes hashing to `expectedSha256` (raw).
bool verifyStagedConversion(QFile& staging, const QByteArray& newLeadingTag, const QByteArray& expectedSha256,
                            const CancelToken& token, QString& message);

// Test hooks: for elementary files, Backup fails the backup's creation,
// AtomicReplacement the final commit and Publication the backup's (or a
// copy's) publishing rename. Media formats pass them on unchanged.
FileResult writeMetadataInPlace(const FileSnapshot& snapshot, const QVariantMap& draft, const WriteGuards& guards,
                                const CancelToken& token, const MediaWriteHooks& hooks = {});

namespace detail {
// The elementary protocol shared by the write in place and the save copy;
// `destination` is used only when `inPlace` is false, `proof` only then.
FileResult writeElementary(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                           bool inPlace, const WriteGuards& guards, const CancelToken& token,
                           const MediaWriteHooks& hooks, const ProofCopy* proof = nullptr);
// The refusals every write route checks before its own work; empty to go on.
// `elementary` receives the path's elementary format (empty for media formats).
FileResult dispatchRefusal(const FileSnapshot& snapshot, const QVariantMap& draft, const CancelToken& token,
                           QString& elementary, bool& refused);
}  // namespace detail

}  // namespace sablecrest
