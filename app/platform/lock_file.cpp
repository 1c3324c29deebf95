#include "platform/lock_file.h"

#include "platform/held_folder.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sablecrest::platform {

namespace {

// Whether the descriptor whose information /proc gives at `details` was
// opened for writing ("flags:", in octal); one that cannot be read counts.
bool openedForWriting(const std::string& details)
{
    char text[4096];
    const int fd = ::open(details.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t count = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    if (count <= 0)
        return true;
    text[count] = '\0';
    const char* flags = std::strstr(text, "flags:");
    return flags == nullptr || (std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
}

// True when `name` (in the folder open at `folder`, or by path with
// AT_FDCWD) itself holds the file of `device` and `inode`.
bool namesFile(const QByteArray& name, dev_t device, ino_t inode, int folder = AT_FDCWD)
{
    struct stat named {};
    return ::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device
           && named.st_ino == inode;
}

// What was found at a lock's name that could not be made.
struct Found {
    enum What { Gone, Removed, Held, Refused } what = Held;
    int error = 0;  // for Refused: EISDIR for a folder, EEXIST for anything else that is no lock
};

// Looks at what stands at the lock's name `name`, opened without waiting,
// and removes it when it is a lock nobody holds that was abandoned: its
// record names a dead run, or nobody has it open. Beside the user's files
// the record must be a whole one of a run on this host, since only a run
// here would have it open: a file there that nobody has open and that holds
// no such record is not a lock of a run here (a file of the user's named
// so, or a writer's on another host of a shared volume): it stays, refused.
Found removeIfAbandoned(const QByteArray& name, LockFile::Place place)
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
    Found result{Found::Held};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const bool ofThisHost = place == LockFile::Place::ProgramFolder || lockRecordNamesThisHost(fd);
        // A writer that is making its lock has it open, its record not yet whole.
        const bool openHere = openByAnyProcess(opened.st_dev, opened.st_ino, fd);
        if (lockRecordNamesDeadRun(fd) || (ofThisHost && !openHere)) {
            if (namesFile(name, opened.st_dev, opened.st_ino) && ::unlink(name.constData()) == 0)
                result = {Found::Removed};
        } else if (!openHere) {
            result = {Found::Refused, EEXIST};
        }
    }
    ::close(fd);
    return result;
}

// The same under the removal lock of `lockPath`; a removal lock that cannot
// be taken leaves the lock to whoever is removing it.
Found removeAbandonedLock(const QString& lockPath, LockFile::Place place)
{
    LockFile removal(lockPath + QStringLiteral(".rmlock"), LockFile::Removal::Direct, place);
    if (!removal.tryLock())
        return {Found::Held};
    return removeIfAbandoned(QFile::encodeName(lockPath), place);
}

}  // namespace

bool openByAnyProcess(dev_t device, ino_t inode, int ownDescriptor, bool writing)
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
        const std::string folder = "/proc/" + std::to_string(pid);
        DIR* descriptors = ::opendir((folder + "/fd").c_str());
        if (descriptors == nullptr)
            continue;
        while (const dirent* descriptor = ::readdir(descriptors)) {
            const long fd = std::strtol(descriptor->d_name, &end, 10);
            if (end == descriptor->d_name || *end != '\0' || (pid == self && fd == ownDescriptor))
                continue;
            struct stat info {};
            if (::stat((folder + "/fd/" + descriptor->d_name).c_str(), &info) != 0 || info.st_dev != device
                || info.st_ino != inode)
                continue;
            found = !writing || openedForWriting(folder + "/fdinfo/" + descriptor->d_name);
            if (found)
                break;
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return found;
}

LockFile::LockFile(QString path, Removal removal, Place place)
    : m_path(std::move(path)), m_removal(removal), m_place(place)
{
}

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
    // Named for this run before it is made (see StagedRole::Named).
    if (m_place == Place::BesideUserFiles) {
        struct stat folder {};
        if (::stat(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(), &folder) == 0) {
            struct stat named {};
            named.st_dev = folder.st_dev;
            recordStagedName(StagedRole::Named, m_path, named);
        }
    }
    // A lock that was removed as abandoned is made again; one that another
    // run makes in between is that run's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UserFile created = openUserFile(name.constData(), creating);
        if (created.opened()) {
            // Held from the moment it exists: a remover finds it locked (or,
            // before the flock, open here) and leaves it. A file system
            // without flock still has the record.
            ::flock(created.fd, LOCK_EX | LOCK_NB);
            // Recorded before its record is written: killed in between, this
            // run leaves a lock without a whole record, which only a sweep
            // that knows it for this run's removes.
            if (m_place == Place::BesideUserFiles)
                recordStagedName(StagedRole::Lock, m_path, created.info);
            const QByteArray record = lockRecordOfThisRun();
            if (const int failure = writeWhole(created.fd, record.constData(), size_t(record.size()))) {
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
            m_folder = HeldFolder::open(QFileInfo(m_path).absolutePath());
            if (m_folder && !namesFile(QFile::encodeName(QFileInfo(m_path).fileName()), m_device, m_inode,
                                       m_folder->fd()))
                m_folder.reset();
            return true;
        }
        if (created.error != EEXIST) {
            m_error = created.error;
            return false;
        }
        const Found found =
            m_removal == Removal::Direct ? removeIfAbandoned(name, m_place) : removeAbandonedLock(m_path, m_place);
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
    // Through its folder where that is held (wherever it was moved since).
    const int folder = m_folder ? m_folder->fd() : AT_FDCWD;
    const QByteArray name = QFile::encodeName(m_folder ? QFileInfo(m_path).fileName() : m_path);
    if (namesFile(name, m_device, m_inode, folder))
        ::unlinkat(folder, name.constData(), 0);
    m_folder.reset();
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace sablecrest::platform
