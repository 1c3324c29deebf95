#pragma once

// The steps by which the publishing layer names, moves and looks at files,
// shared by its mechanisms: the moves that never replace
// (file_publish.cpp), the replacement of a file with its exchange, exchange
// back and settling (replacement.cpp) and the staged files and folders
// (staged_output.cpp). Not for other callers: they take the moves, the
// replacement and the staging whole (platform/file_publish.h,
// platform/staged_output.h).

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include "platform/file_publish.h"

namespace sablecrest::platform::naming {

QString systemError(int code);
// Gives the reason as text (when `error` is given) and leaves it in errno.
void setError(QString* error, int code);

// Shows the step to the recording seam (setDurableObserver); the errno it
// asks the step to fail with, 0 to run it.
int observe(DurableStep step, const QString& path, const QString& from = {});

QString folderOf(const QString& path);

// True when the name `name` in the folder open at `folder` (not following a
// link) holds the file `held` (device and inode).
bool holds(int folder, const char* name, const struct stat& held);
// True when the name `path` itself (not a link's target) holds the file
// open at `fd`.
bool nameHoldsDescriptor(const QByteArray& path, int fd);
// Removes the name `path` only while it holds the file open at `fd`: what
// somebody else put there meanwhile is not this process's to remove.
void unlinkIfHolding(const QByteArray& path, int fd);
// The same for the file `held`.
void unlinkIfHolding(const QByteArray& path, const struct stat& held);

// What a failing call's reason tells of the file system: that it has no
// hard links at all, or that it knows no flag of renameat2.
bool withoutHardLinks(int code);
bool withoutRenameFlags(int code);

// renameat2 with `flags` (RENAME_NOREPLACE, RENAME_EXCHANGE), shown to the
// recording seam first (DurableStep::Flags). 0 or the system's reason.
int renameWithFlags(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);

// Renames `from`, which must hold the file `held` right before, to `to`
// without ever replacing anything there. Where the file system cannot
// rename without replacing, the file is linked to `to` (which fails when
// the name is taken) and `from` then goes while it still holds it: `from`
// is a staging name of this process's or a name the file had of its own,
// never a name of the user's that others may rename over. Only a file
// system without hard links either takes the exclusive reservation of
// `to` (see renameWithoutLinks in file_publish.cpp), which a file renamed
// over `to` in the instant before the rename can lose. 0 or the system's
// reason (ESTALE when `from` holds another file, EEXIST when `to` is taken).
int renameHeld(const QByteArray& from, const struct stat& held, const QByteArray& to);

// Gives the file `held` at the name `from` (somebody else's, which must not
// stay at a staging name) a visible name beside `path` without replacing
// anything: `path`'s name without its suffix, " (kept ", the local time,
// ")" and the suffix. The name given, or empty when none could be.
QString keepBeside(const QByteArray& from, const struct stat& held, const QString& path);

// Gives the open descriptor `fd` a name of this process's staging beside
// `target` (StagingKind::Replacement); the name in `staged`. 0 or the
// system's reason.
int linkAsStaging(int fd, const QString& target, QString& staged);

}  // namespace sablecrest::platform::naming
