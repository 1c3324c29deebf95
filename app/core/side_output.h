#pragma once

// Side outputs (an extracted picture, an exported lyric file, a copy) are
// always new files: the destination is admitted only when nothing is there,
// the bytes are staged in a hidden temporary file beside it, and the staging
// file is published under the destination's name by a hard link that fails
// when the name was taken meanwhile. An existing file is never replaced.

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <functional>

#include <sys/stat.h>

#include "core/file_records.h"
#include "platform/owned_staging.h"

namespace sablecrest {

// Test seams of the side-output services, called at the points named.
struct SideFileHooks {
    // After the source or destination was admitted, before it is opened.
    std::function<void()> afterAdmission;
    // Before each block is read or written (0 for the first).
    std::function<void(int block)> beforeBlock;
    // After the staging file is complete, just before publication.
    std::function<void()> beforePublish;
};

// A source file read beside the open file (a picture, an LRC file) is
// admitted from the status of the path itself, then opened without following
// a link; the opened file must be the admitted one, still of its size.
enum class SideReadOutcome {
    Read,        // `bytes` hold what was read
    OpenFailed,  // the admitted file is still there but cannot be opened; `error` says why
    Changed,     // the path no longer names the admitted file, or its size changed
    ReadFailed,  // a read failed; `error` says why
};

struct SideFileRead {
    SideReadOutcome outcome = SideReadOutcome::Changed;
    QByteArray bytes;
    QString error;
    qint64 currentSize = -1;  // of the opened file after the read
};

// True when `path` is a regular file (not a symbolic link) of 1 to `limit`
// bytes; `admitted` then holds its status.
bool admitSideSource(const QString& path, qint64 limit, struct stat& admitted);

// Calls hooks.afterAdmission, opens the file `admitted` at `path` and reads at
// most `readLimit` bytes from its start in blocks, calling hooks.beforeBlock
// before each.
SideFileRead readSideSource(const QString& path, const struct stat& admitted, qint64 readLimit,
                            const SideFileHooks& hooks);

enum class StagingOutcome { Written, Cancelled, Failed };

// Writes all of `bytes` to the open `staging` file in blocks of at most
// 1 MiB, calling hooks.beforeBlock and then reading `token` before each.
// Failed, with the file's reason in `error`, when a write falls short. The
// caller flushes.
StagingOutcome writeStaging(QTemporaryFile& staging, const QByteArray& bytes, const CancelToken& token,
                            const SideFileHooks& hooks, QString& error);

// True when nothing (not even a dangling symbolic link) is at `destination`
// and its absolute parent folder exists.
bool admitNewSideFile(const QString& destination);

// Full template for a staging file of `kind` in the destination's absolute
// folder, named after this run (see platform/owned_staging.h) and ending in
// the destination's suffix where the kind's names do.
QString sideStagingTemplate(const QString& destination, platform::StagingKind kind);

// Publishes the open, complete `staging` file under the absolute path of
// `destination` without replacing anything, with the mode a new file gets
// (0666 & ~umask). The staging file keeps its own name and is removed by its
// owner as usual. False, with the system's reason in `error` when given, when
// the name is taken or the link fails.
bool publishNewSideFile(QTemporaryFile& staging, const QString& destination, QString* error = nullptr);

}  // namespace sablecrest
