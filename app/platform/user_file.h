#pragma once

// The one way a path that a user's folder names is opened. Anybody who can
// place files in that folder can put a FIFO, a device, a socket or a link
// where a file was a moment ago, and an ordinary open of a FIFO waits for a
// writer for ever. So every such open here:
//   1. opens without waiting (O_NONBLOCK, with O_NOFOLLOW, O_NOCTTY and
//      O_CLOEXEC): a FIFO, a device or a socket answers at once;
//   2. asks the opened descriptor (fstat) whether it holds a regular file (or
//      a folder, where a folder is asked) and, where the caller took the
//      file's identity before, whether it is that very file;
//   3. only then clears O_NONBLOCK and hands the descriptor over.
// Anything else is closed unread and refused; the caller answers with its
// own refusal.
//
// Plain C++ over POSIX, so that the in-process audio readings use it too;
// the QFile adoption is there for the callers built with Qt.

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef QT_CORE_LIB
#include <QByteArray>
#include <QString>
class QFile;
#endif

namespace sablecrest::platform {

// What the caller knew of the file before it opened it: device and inode,
// and where the caller's version holds them, the size and the modification
// and status-change times (nanoseconds included).
struct ExpectedFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool sizeKnown = false;
    off_t size = 0;
    bool timesKnown = false;
    struct timespec modified {};
    struct timespec changed {};

    static ExpectedFile identityOf(const struct stat& info);  // device and inode
    static ExpectedFile versionOf(const struct stat& info);   // and size and times
};

struct UserFileRequest {
    enum class Access { Read, Write, ReadWrite };
    // What happens when nothing is at the name: Never fails (ENOENT); New
    // makes the file and fails when anything is there (O_CREAT | O_EXCL);
    // Truncate makes it or empties the regular file there (O_CREAT | O_TRUNC);
    // Append makes it or writes at the end of the one there.
    enum class Create { Never, New, Truncate, Append };

    Access access = Access::Read;
    Create create = Create::Never;
    mode_t mode = 0666;  // of a file made here, before the umask
    // A folder is asked for (O_DIRECTORY), not a regular file.
    bool folder = false;
    // A symbolic link at the name is followed: for a path given on the
    // command line, whose links are the user's own choice, and where a route
    // has resolved the path's links itself. The names of this process's own
    // descriptors ("/proc/self/fd/N", "/proc/<pid>/fd/N") are links that
    // are always followed: they reach a file the program holds open.
    bool followLinks = false;
    // The file the caller took the identity of; null when it took none.
    const ExpectedFile* expected = nullptr;
};

enum class UserFileStatus {
    Opened,     // `fd` is open, blocking again, and holds what was asked
    Failed,     // open(2) or fstat(2) failed: `error` is its errno
    OtherKind,  // the name held no regular file (or no folder, where one was asked)
    Changed,    // the name held another file than the expected one
};

struct UserFile {
    int fd = -1;  // the caller's to close; -1 unless Opened
    UserFileStatus status = UserFileStatus::Failed;
    // The errno that stands for the refusal: open(2)'s own; EISDIR for a
    // folder and ENOTDIR for a file that is not the kind asked; ENXIO for a
    // FIFO, a device or a socket (open(2)'s own answer for a socket); ESTALE
    // when the file is not the expected one.
    int error = 0;
    struct stat info {};  // the opened file's status, once fstat has run

    bool opened() const { return status == UserFileStatus::Opened; }
};

// Opens `path` (relative to the folder descriptor `folder`, or to the
// working folder with AT_FDCWD) as `request` says. The errno of a refusal is
// left in errno too.
UserFile openUserFile(const char* path, const UserFileRequest& request = {}, int folder = AT_FDCWD);

// Writes all `size` bytes at `data` to `fd`, again after an interrupted or
// short write: 0, or the system's reason (a write that takes nothing counts
// as a full device, ENOSPC).
int writeWhole(int fd, const void* data, size_t size);

// The test seam: `hook` runs on the opening thread with the name (and the
// folder descriptor) exactly as given, after the caller's checks and right
// before open(2), for every open through openUserFile. Set only by tests, so
// that they can put something else at the name at that moment. Returns the
// hook it replaces; an empty hook removes it.
using UserFileOpenHook = std::function<void(int folder, const char* path)>;
UserFileOpenHook setUserFileOpenHook(UserFileOpenHook hook);

#ifdef QT_CORE_LIB
// The same, with the descriptor adopted by `file` (which closes it), opened
// for reading, writing or both as `request.access` says. A refusal leaves
// `file` closed. `result` (when given) tells what happened, `result->fd`
// being the descriptor `file` now owns.
// `folder` is as for the plain open.
bool openUserFile(QFile& file, const QByteArray& nativePath, const UserFileRequest& request = {},
                  UserFile* result = nullptr, int folder = AT_FDCWD);

// "/proc/self/fd/N": the name by which this process reaches the file it
// holds open at `fd` (openUserFile follows it; an in-process reading reads
// the descriptor itself).
QString descriptorPath(int fd);

// Where the file or folder open at `fd` is now, as the system tells it for
// the descriptor (after a move of it or of a folder above it); empty when it
// was removed or the system cannot tell.
QString currentPathOf(int fd);
#endif

}  // namespace sablecrest::platform
