#pragma once

// Side outputs (an extracted picture, an exported lyric file, a copy) are
// always new files: the destination is admitted only when nothing is there,
// the bytes are staged in a hidden temporary file beside it, and the staging
// file is published under the destination's name by a hard link that fails
// when the name was taken meanwhile. An existing file is never replaced.

#include <QString>
#include <QTemporaryFile>

#include <functional>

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

// True when nothing (not even a dangling symbolic link) is at `destination`
// and its absolute parent folder exists.
bool admitNewSideFile(const QString& destination);

// Full template for a staging file named after `pattern` (for example
// ".sablecrest-artwork-XXXXXX.tmp") in the destination's absolute folder.
QString sideStagingTemplate(const QString& destination, const QString& pattern);

// Publishes the open, complete `staging` file under the absolute path of
// `destination` without replacing anything, with the mode a new file gets
// (0666 & ~umask). The staging file keeps its own name and is removed by its
// owner as usual. False, with the system's reason in `error` when given, when
// the name is taken or the link fails.
bool publishNewSideFile(QTemporaryFile& staging, const QString& destination, QString* error = nullptr);

}  // namespace sablecrest
