// Opens of paths that a user's folder names: without waiting, checked on the
// opened descriptor, and only then used (see user_file.h).

#include "platform/user_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#ifdef QT_CORE_LIB
#include <QFile>
#endif

namespace sablecrest::platform {

namespace {

// Guards `openHook`. The flag `hookSet` is written under this lock too, but read without it.
std::mutex hookGuard;
UserFileOpenHook openHook;
// Read without the lock on every open: a program that sets no hook pays nothing more.
std::atomic<bool> hookSet{false};

// Copies the hook under the lock and calls the copy after the lock is gone, so a hook may itself
// open files or replace the hook without a deadlock on this non-recursive mutex, and the copy
// outlives a replacement made by another thread.
void runHook(int folder, const char* path)
{
    if (!hookSet.load(std::memory_order_acquire))
        return;
    UserFileOpenHook current;
    {
        std::lock_guard<std::mutex> hold(hookGuard);
        current = openHook;
    }
    // The hook may have been removed between the flag's read and the lock, and calling an empty
    // std::function throws.
    if (current)
        current(folder, path);
}

// "/proc/self/fd/N" or "/proc/<this process>/fd/N": a file this process
// holds open, reached through the link that names it.
bool ownDescriptorPath(int folder, const char* path)
{
    // With a folder descriptor the answer is no even for an absolute path, so O_NOFOLLOW then
    // depends on the request alone.
    if (folder != AT_FDCWD)
        return false;
    const std::string_view name(path);
    constexpr std::string_view proc = "/proc/";
    if (name.substr(0, proc.size()) != proc)
        return false;
    std::string_view rest = name.substr(proc.size());
    // The slash after the number is compared as well: for process 123, "/proc/1234/fd/7" matches
    // the three digits but is followed by "4", so it is not taken for our own.
    const std::string self = std::to_string(long(::getpid()));
    if (rest.substr(0, 5) == "self/")
        rest.remove_prefix(5);
    else if (rest.substr(0, self.size()) == self && rest.substr(self.size(), 1) == "/")
        rest.remove_prefix(self.size() + 1);
    else
        return false;
    constexpr std::string_view fd = "fd/";
    if (rest.substr(0, fd.size()) != fd || rest.size() == fd.size())
        return false;
    rest.remove_prefix(fd.size());
    // Digits to the very end: "/proc/self/fd/7" passes, while "/proc/self/fd/7/song" goes on below
    // the descriptor and gets no exemption.
    return rest.find_first_not_of("0123456789") == std::string_view::npos;
}

int openFlags(const UserFileRequest& request, bool ownDescriptor)
{
    int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!request.followLinks && !ownDescriptor)
        flags |= O_NOFOLLOW;
    // A folder is opened for reading whatever `access` and `create` say. O_DIRECTORY makes open(2)
    // itself refuse a plain file with ENOTDIR.
    if (request.folder)
        return flags | O_RDONLY | O_DIRECTORY;
    switch (request.access) {
    case UserFileRequest::Access::Read:
        flags |= O_RDONLY;
        break;
    case UserFileRequest::Access::Write:
        flags |= O_WRONLY;
        break;
    case UserFileRequest::Access::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    switch (request.create) {
    case UserFileRequest::Create::Never:
        break;
    case UserFileRequest::Create::New:
        flags |= O_CREAT | O_EXCL;
        break;
    case UserFileRequest::Create::Truncate:
        flags |= O_CREAT | O_TRUNC;
        break;
    case UserFileRequest::Create::Append:
        flags |= O_CREAT | O_APPEND;
        break;
    }
    return flags;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The errno that stands for what the descriptor holds when it is not what
// was asked; 0 when it is.
int kindRefusal(const struct stat& info, bool folder)
{
    if (folder)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (S_ISREG(info.st_mode))
        return 0;
    return S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
}

// Size and times count only where the caller knew them. The status-change time is compared beside
// the modification time because a program can set the latter back after a rewrite, but not the
// former.
bool isExpected(const struct stat& info, const ExpectedFile& expected)
{
    return info.st_dev == expected.device && info.st_ino == expected.inode
           && (!expected.sizeKnown || info.st_size == expected.size)
           && (!expected.timesKnown
               || (sameTime(info.st_mtim, expected.modified) && sameTime(info.st_ctim, expected.changed)));
}

// The common way out of a refusal: closes what was opened and sets errno last, since close() may
// overwrite it. `info` stays in the result as far as fstat filled it.
UserFile refused(UserFile result, UserFileStatus status, int error)
{
    if (result.fd >= 0)
        ::close(result.fd);
    result.fd = -1;
    result.status = status;
    result.error = error;
    errno = error;
    return result;
}

}  // namespace

// Leaves `sizeKnown` and `timesKnown` false, so a file that has grown since still matches.
ExpectedFile ExpectedFile::identityOf(const struct stat& info)
{
    ExpectedFile expected;
    expected.device = info.st_dev;
    expected.inode = info.st_ino;
    return expected;
}

ExpectedFile ExpectedFile::versionOf(const struct stat& info)
{
    ExpectedFile expected = identityOf(info);
    expected.sizeKnown = true;
    expected.size = info.st_size;
    expected.timesKnown = true;
    expected.modified = info.st_mtim;
    expected.changed = info.st_ctim;
    return expected;
}

// After an error some of the bytes may already be in the file; the count is not reported. A size
// of 0 returns 0 without a write.
int writeWhole(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        // Goes on after what was taken: of 10 bytes with 4 written, the next call offers 6 from
        // offset 4.
        const ssize_t written = ::write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        // Without this a write that takes nothing would repeat for ever.
        if (written == 0)
            return ENOSPC;
        done += size_t(written);
    }
    return 0;
}

UserFile openUserFile(const char* path, const UserFileRequest& request, int folder)
{
    UserFile result;
    // Answered before the hook runs, so a hook is never handed a null or empty name.
    if (path == nullptr || *path == '\0')
        return refused(result, UserFileStatus::Failed, ENOENT);
    runHook(folder, path);
    // The hook has run once by now and is not run again when a signal interrupts the open.
    do {
        result.fd = ::openat(folder, path, openFlags(request, ownDescriptorPath(folder, path)), request.mode);
    } while (result.fd < 0 && errno == EINTR);
    if (result.fd < 0)
        return refused(result, UserFileStatus::Failed, errno);
    if (::fstat(result.fd, &result.info) != 0)
        return refused(result, UserFileStatus::Failed, errno);
    // A FIFO opened for reading gets this far and ends with ENXIO; one opened for writing that has
    // no reader is refused with ENXIO by openat already.
    if (const int kind = kindRefusal(result.info, request.folder))
        return refused(result, UserFileStatus::OtherKind, kind);
    if (request.expected && !isExpected(result.info, *request.expected))
        return refused(result, UserFileStatus::Changed, ESTALE);
    // The flags are read first and written back less one, so that O_APPEND survives.
    const int flags = ::fcntl(result.fd, F_GETFL);
    if (flags < 0 || ::fcntl(result.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refused(result, UserFileStatus::Failed, errno);
    result.status = UserFileStatus::Opened;
    result.error = 0;
    return result;
}

UserFileOpenHook setUserFileOpenHook(UserFileOpenHook hook)
{
    std::lock_guard<std::mutex> hold(hookGuard);
    // After the swap the parameter holds the former hook, which is what the caller gets back.
    std::swap(openHook, hook);
    hookSet.store(bool(openHook), std::memory_order_release);
    return hook;
}

#ifdef QT_CORE_LIB
bool openUserFile(QFile& file, const QByteArray& nativePath, const UserFileRequest& request, UserFile* result,
                  int folder)
{
    UserFile opened = openUserFile(nativePath.constData(), request, folder);
    if (opened.opened()) {
        // The mode repeats the access the descriptor was opened with. New and Truncate have done
        // their work in open(2) and are not passed on.
        QIODevice::OpenMode mode = QIODevice::ReadOnly;
        if (!request.folder && request.access == UserFileRequest::Access::Write)
            mode = QIODevice::WriteOnly;
        else if (!request.folder && request.access == UserFileRequest::Access::ReadWrite)
            mode = QIODevice::ReadWrite;
        if (!request.folder && request.create == UserFileRequest::Create::Append)
            mode |= QIODevice::Append;
        // A descriptor that `file` did not take is closed here and reported as -1, which keeps the
        // rule that `fd` is valid only when Opened.
        if (!file.open(opened.fd, mode, QFileDevice::AutoCloseHandle)) {
            ::close(opened.fd);
            opened.fd = -1;
            opened.status = UserFileStatus::Failed;
            opened.error = EBADF;
        }
    }
    const bool ok = opened.opened();
    if (result)
        *result = opened;
    // Set last, because the QFile calls above may have changed errno; after a success it is 0.
    errno = opened.error;
    return ok;
}

QString descriptorPath(int fd)
{
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

QString currentPathOf(int fd)
{
    struct stat info {};
    // For a file with no name left the link would still give the old path, with " (deleted)"
    // added.
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0)
        return {};
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length =
        ::readlink(QFile::encodeName(descriptorPath(fd)).constData(), target.data(), size_t(target.size()));
    // readlink cuts a long target without saying so, so a full buffer counts as unknown. Targets
    // such as "pipe:[4711]" are no paths and lack the leading slash.
    if (length <= 0 || length >= target.size() || target.at(0) != '/')
        return {};
    return QFile::decodeName(target.left(length));
}
#endif

}  // namespace sablecrest::platform
