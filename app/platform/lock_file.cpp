#include "platform/lock_file.h"

#include "platform/owned_staging.h"
#include "platform/user_file.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sablecrest::platform {

namespace {

// True when a process has the file (device, inode) open through any
// descriptor but `ownDescriptor` of this process. Processes whose descriptors
// cannot be read (those of other users) are passed over.
bool openElsewhere(dev_t device, ino_t inode, int ownDescriptor)
{
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr)
        return true;
    const long self = long(::getpid());
    bool found = false;
    while (!found) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr)
            break;
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (end == process->d_name || *end != '\0')
            continue;
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* descriptors = ::opendir(folder.c_str());
        if (descriptors == nullptr)
            continue;
        while (const dirent* descriptor = ::readdir(descriptors)) {
            const long fd = std::strtol(descriptor->d_name, &end, 10);
            if (end == descriptor->d_name || *end != '\0' || (pid == self && fd == ownDescriptor))
                continue;
            struct stat info {};
            if (::stat((folder + '/' + descriptor->d_name).c_str(), &info) == 0 && info.st_dev == device
                && info.st_ino == inode) {
                found = true;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return found;
}

bool namesFile(const QByteArray& name, dev_t device, ino_t inode)
{
    struct stat named {};
    return ::lstat(name.constData(), &named) == 0 && named.st_dev == device && named.st_ino == inode;
}

// What was found at a lock's name that could not be made.
struct Found {
    enum What { Gone, Removed, Held, Refused } what = Held;
    int error = 0;  // for Refused: EISDIR for a folder, EEXIST for anything else but a regular file
};

// Looks at what stands at the lock's name `name`, opened without waiting,
// and removes it when it is a lock nobody holds that was abandoned.
Found removeIfAbandoned(const QByteArray& name)
{
    const UserFile found = openUserFile(name.constData());
    if (!found.opened()) {
        if (found.status == UserFileStatus::Failed && found.error == ENOENT)
            return {Found::Gone};
        if (found.status == UserFileStatus::OtherKind)
            return {Found::Refused, found.error == EISDIR ? EISDIR : EEXIST};
        if (found.error == ELOOP)  // a symbolic link
            return {Found::Refused, EEXIST};
        return {Found::Held};  // a lock file this process may not read is somebody's
    }
    const int fd = found.fd;
    const struct stat& opened = found.info;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0
        && (lockRecordNamesDeadRun(fd) || !openElsewhere(opened.st_dev, opened.st_ino, fd))
        && namesFile(name, opened.st_dev, opened.st_ino))
        removed = ::unlink(name.constData()) == 0;
    ::close(fd);
    return {removed ? Found::Removed : Found::Held};
}

// The same under the removal lock of `lockPath`; a removal lock that cannot
// be taken leaves the lock to whoever is removing it.
Found removeAbandonedLock(const QString& lockPath)
{
    LockFile removal(lockPath + QStringLiteral(".rmlock"), LockFile::Removal::Direct);
    if (!removal.tryLock())
        return {Found::Held};
    return removeIfAbandoned(QFile::encodeName(lockPath));
}

// Writes all of `bytes` to `fd`; 0, or the system's reason (a short write
// counts as a full device).
int writeWhole(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return ENOSPC;
        done += written;
    }
    return 0;
}

}  // namespace

LockFile::LockFile(QString path, Removal removal) : m_path(std::move(path)), m_removal(removal) {}

LockFile::~LockFile() { unlock(); }

bool LockFile::tryLock()
{
    if (m_fd >= 0)
        return true;
    m_error = 0;
    const QByteArray name = QFile::encodeName(m_path);
    UserFileRequest creating;
    creating.access = UserFileRequest::Access::ReadWrite;
    creating.create = UserFileRequest::Create::New;
    // A lock that was removed as abandoned is made again; one that another
    // run makes in between is that run's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UserFile created = openUserFile(name.constData(), creating);
        if (created.opened()) {
            // Held from the moment it exists: a remover finds it locked (or,
            // before the flock, open here) and leaves it. A file system
            // without flock still has the record.
            ::flock(created.fd, LOCK_EX | LOCK_NB);
            if (const int failure = writeWhole(created.fd, lockRecordOfThisRun())) {
                if (namesFile(name, created.info.st_dev, created.info.st_ino))
                    ::unlink(name.constData());
                ::close(created.fd);
                m_error = failure;
                return false;
            }
            // Not synced: a lock a crash left empty is one that no process
            // has open, and is removed as abandoned.
            m_fd = created.fd;
            m_device = created.info.st_dev;
            m_inode = created.info.st_ino;
            return true;
        }
        if (created.error != EEXIST) {
            m_error = created.error;
            return false;
        }
        const Found found = m_removal == Removal::Direct ? removeIfAbandoned(name) : removeAbandonedLock(m_path);
        if (found.what == Found::Refused)
            m_error = found.error;
        if (found.what == Found::Held || found.what == Found::Refused)
            return false;
    }
    return false;
}

void LockFile::unlock()
{
    if (m_fd < 0)
        return;
    const QByteArray name = QFile::encodeName(m_path);
    if (namesFile(name, m_device, m_inode))
        ::unlink(name.constData());
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace sablecrest::platform
