// Staging in folders that others may write, reached only through the
// descriptors it was made with (see staged_output.h).

#include "platform/staged_output.h"

#include "platform/file_publish.h"
#include "platform/name_steps.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sablecrest::platform {

namespace {

// Bounds the tries for a random name; once all 64 are taken, create fails with EEXIST.
constexpr int kNameAttempts = 64;

// `pattern` with its "XXXXXX" replaced by random letters and digits; a name
// without it stays as it is.
QByteArray randomName(const QString& pattern)
{
    // The array's size counts the closing NUL, so the draw below is bounded by 62 and gives
    // indexes 0 to 61.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString name = pattern;
    const qsizetype random = name.lastIndexOf(QLatin1String("XXXXXX"));
    if (random >= 0)
        for (qsizetype i = random; i < random + 6; ++i)
            name[i] = QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))]);
    return QFile::encodeName(name);
}

// True when the name `name` in the folder open at `folderFd` still holds the
// file open at `fd` (never following a link).
bool nameHolds(int folderFd, const QByteArray& name, int fd)
{
    struct stat held {};
    struct stat named {};
    // Device and inode together identify the file, and since fd holds it open, its inode number
    // cannot pass to a newer file meanwhile.
    return ::fstat(fd, &held) == 0 && ::fstatat(folderFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
           && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// The copy is closed on exec from the start and lets a staged object outlive the caller's own
// descriptor.
int duplicate(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Closes once: fd becomes -1, so a second call does nothing. errno is put back because close may
// change it, and callers report the earlier failure through it.
void closeKeepingErrno(int& fd)
{
    if (fd < 0)
        return;
    const int code = errno;
    ::close(fd);
    fd = -1;
    errno = code;
}

// True when the folder open at `fd` has the mode `made` it was made with,
// or the volume's own where the volume keeps none per folder (FAT, exFAT):
// there the mode stays as it is when given `made`.
bool hasModeMadeWith(int fd, const struct stat& info, mode_t made)
{
    if ((info.st_mode & 07777) == made)
        return true;
    struct stat after {};
    // Where the volume keeps modes, setting one shows: a folder found with 0755 turns to 0700,
    // differs from info and is refused. Where the mode comes from the mount, 0755 stays 0755 and
    // the folder is accepted.
    return applyMode(fd, made) && ::fstat(fd, &after) == 0 && after.st_mode == info.st_mode;
}

// True when the folder open at `fd` is one this run has just made: this
// user's, with the mode it was made with, holding nothing.
bool freshFolder(int fd)
{
    struct stat info {};
    // mkdirat takes the umask off the 0700 it is given, so the same is done here: 0077 leaves
    // 0700, while 0277 leaves 0500.
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || !hasModeMadeWith(fd, info, 0700 & ~currentUmask()))
        return false;
    // Opens the folder anew instead of duplicating fd, since a duplicate would share its read
    // position and closedir would have moved it.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        // fdopendir owns the descriptor only when it succeeds; after a failure it is still ours to
        // close.
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool empty = true;
    // The first entry besides the two dot names clears empty, which ends the loop without reading
    // further.
    while (const dirent* entry = empty ? ::readdir(entries) : nullptr)
        empty = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
    ::closedir(entries);
    return empty;
}

QString entryPath(const QString& folder, const QByteArray& name)
{
    return folder + QLatin1Char('/') + QFile::decodeName(name);
}

// Runs `make` with the folder at `folder` held open and the name pattern of
// this run's staging of `kind` there.
template <typename Make>
bool inOpenFolder(const QString& folder, StagingKind kind, const QString& extension, Make make)
{
    // Only the file name of the template is kept, because make creates the entry relative to
    // folderFd and not by path.
    const QString pattern = QFileInfo(ownedStagingTemplate(folder, kind, extension)).fileName();
    int folderFd = openStagingFolder(folder);
    if (folderFd < 0)
        return false;
    const bool made = make(folderFd, pattern);
    // Both create methods work on a duplicate, so this descriptor can go now, while errno from a
    // failed make survives for the caller.
    closeKeepingErrno(folderFd);
    return made;
}

}  // namespace

int openStagingFolder(const QString& path)
{
    UserFileRequest folder;
    folder.folder = true;
    folder.followLinks = true;
    return openUserFile(QFile::encodeName(path).constData(), folder).fd;
}

// Tries the folders in order and takes the first that works. An empty list goes straight to
// memory, and if everything fails, errno is that of the memory file.
int openUnnamedFile(const QStringList& folders)
{
    for (const QString& folder : folders) {
        const int fd = openUnnamedFileIn(folder);
        if (fd >= 0)
            return fd;
    }
    return openUnnamedMemoryFile();
}

int openUnnamedFileIn(const QString& folder)
{
    int folderFd = openStagingFolder(folder);
    if (folderFd < 0)
        return -1;
    // With O_TMPFILE, O_EXCL does not guard against an existing name: it bars the file from being
    // linked into a folder later.
    const int fd = ::openat(folderFd, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    closeKeepingErrno(folderFd);
    return fd;
}

int openUnnamedMemoryFile()
{
    return ::memfd_create("sablecrest-unnamed", MFD_CLOEXEC);
}

StagedFile::~StagedFile()
{
    // The name goes first, since checking and unlinking it needs both descriptors still open.
    removeName();
    closeKeepingErrno(m_fd);
    closeKeepingErrno(m_folderFd);
}

bool StagedFile::create(int folderFd, const QString& folder, const QString& pattern)
{
    // An open object cannot stage a second file. A failed create leaves both descriptors at -1, so
    // the same object may try again.
    if (m_fd >= 0 || folderFd < 0) {
        errno = m_fd >= 0 ? EBUSY : EBADF;
        return false;
    }
    m_folderFd = duplicate(folderFd);
    if (m_folderFd < 0)
        return false;
    UserFileRequest making;
    making.access = UserFileRequest::Access::ReadWrite;
    making.create = UserFileRequest::Create::New;
    making.mode = 0600;
    UserFile made;
    struct stat folderInfo {};
    if (::fstat(m_folderFd, &folderInfo) != 0) {
        closeKeepingErrno(m_folderFd);
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        m_name = randomName(pattern);
        // Each candidate name is recorded before the file exists, so a run that ends between the
        // two steps has already noted it. The record after success adds the identity of the file
        // made.
        recordStagingToBeMade(folder, pattern, m_name, folderInfo.st_dev);
        made = openUserFile(m_name.constData(), making, m_folderFd);
        // Only a taken name is worth another try, and only when the pattern has a random part: a
        // fixed name would collide each time.
        if (made.opened() || made.error != EEXIST || !pattern.contains(QLatin1String("XXXXXX")))
            break;
    }
    if (!made.opened()) {
        errno = made.error;
        closeKeepingErrno(m_folderFd);
        return false;
    }
    m_fd = made.fd;
    m_folder = folder;
    m_named = true;
    // path() is built from m_folder and m_name, so both must be set before this.
    naming::observe(DurableStep::Made, path());
    recordMadeStaging(folder, pattern, m_name, made.info);
    return true;
}

bool StagedFile::create(const QString& folder, StagingKind kind, const QString& extension)
{
    return inOpenFolder(folder, kind, extension,
                        [&](int folderFd, const QString& pattern) { return create(folderFd, folder, pattern); });
}

QString StagedFile::path() const
{
    return entryPath(m_folder, m_name);
}

QString StagedFile::descriptorPath() const
{
    return platform::descriptorPath(m_fd);
}

qint64 StagedFile::size() const
{
    struct stat info {};
    return m_fd >= 0 && ::fstat(m_fd, &info) == 0 ? qint64(info.st_size) : -1;
}

bool StagedFile::setPublishedMode()
{
    // The file was made 0600, so it stays private to the user until this call. With umask 022 it
    // becomes 0644.
    return applyMode(m_fd, 0666 & ~currentUmask());
}

bool StagedFile::publish(const QString& to, QString* error)
{
    // On failure the staging name is kept and m_named stays true, so the destructor still clears
    // it away.
    if (!publishWithoutReplace(m_fd, to, error))
        return false;
    removeName();
    return true;
}

void StagedFile::removeName()
{
    if (!m_named || m_fd < 0)
        return;
    // Cleared before the attempt, so the name is tried once: later calls, the destructor's
    // included, do nothing even if the unlink fails.
    m_named = false;
    const int code = errno;
    if (nameHolds(m_folderFd, m_name, m_fd))
        ::unlinkat(m_folderFd, m_name.constData(), 0);
    errno = code;
}

StagedFolder::~StagedFolder()
{
    // Needs both descriptors, so it comes before they are closed.
    remove();
    closeKeepingErrno(m_fd);
    closeKeepingErrno(m_parentFd);
}

bool StagedFolder::create(int parentFd, const QString& parent, const QString& pattern)
{
    if (m_fd >= 0 || parentFd < 0) {
        errno = m_fd >= 0 ? EBUSY : EBADF;
        return false;
    }
    m_parentFd = duplicate(parentFd);
    if (m_parentFd < 0)
        return false;
    struct stat parentInfo {};
    if (::fstat(m_parentFd, &parentInfo) != 0) {
        closeKeepingErrno(m_parentFd);
        return false;
    }
    // Starting at EEXIST lets the first round run. Success turns it to 0 and any other error ends
    // the loop; after 64 collisions EEXIST remains and is reported.
    int code = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && code == EEXIST; ++attempt) {
        m_name = randomName(pattern);
        recordStagingToBeMade(parent, pattern, m_name, parentInfo.st_dev);
        // mkdirat returns no descriptor, so the folder has to be opened by name below and then
        // proved to be the new one.
        code = ::mkdirat(m_parentFd, m_name.constData(), 0700) == 0 ? 0 : errno;
        if (code == EEXIST && !pattern.contains(QLatin1String("XXXXXX")))
            break;
    }
    if (code != 0) {
        errno = code;
        closeKeepingErrno(m_parentFd);
        return false;
    }
    m_parent = parent;
    naming::observe(DurableStep::Made, entryPath(m_parent, m_name));
    UserFileRequest folder;
    folder.folder = true;
    const UserFile opened = openUserFile(m_name.constData(), folder, m_parentFd);
    if (!opened.opened() || !freshFolder(opened.fd)) {
        // Something else took the name between the two calls: what was made
        // is not known by its identity, so it is left where it is, and so is
        // whatever took its name.
        code = opened.opened() ? ESTALE : opened.error;
        if (opened.fd >= 0)
            ::close(opened.fd);
        // Set after close, which may change errno. m_named is still false here, so the destructor
        // removes nothing.
        errno = code;
        closeKeepingErrno(m_parentFd);
        return false;
    }
    m_fd = opened.fd;
    m_named = true;
    recordMadeStaging(parent, pattern, m_name, opened.info);
    return true;
}

bool StagedFolder::create(const QString& parent, StagingKind kind)
{
    return inOpenFolder(parent, kind, {},
                        [&](int parentFd, const QString& pattern) { return create(parentFd, parent, pattern); });
}

bool StagedFolder::create(int parentFd, const QString& parent, StagingKind kind)
{
    // The path serves only for the name and the records; the folder itself is made in parentFd.
    return create(parentFd, parent, QFileInfo(ownedStagingTemplate(parent, kind, {})).fileName());
}

QString StagedFolder::path() const
{
    return entryPath(m_parent, m_name);
}

int StagedFolder::makeFolders(const QString& relative)
{
    return makeFolders(QFile::encodeName(relative));
}

// Walks down one part at a time, holding a single descriptor: for "img//thumbs" it goes from this
// folder to img, skips the empty part, then goes to thumbs. Folders made before a failure stay.
int StagedFolder::makeFolders(const QByteArray& relative)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A duplicate, because the loop closes each level as it leaves it and m_fd must stay open.
    int fd = duplicate(m_fd);
    const QList<QByteArray> parts = relative.split('/');
    for (const QByteArray& name : parts) {
        // Catches a failed duplicate as well as a failed open in the previous round, with errno
        // already set.
        if (fd < 0)
            return -1;
        if (name.isEmpty())
            continue;
        // A ".." would lead out of the staged folder, so both dot names are refused.
        if (name == "." || name == "..") {
            closeKeepingErrno(fd);
            errno = EINVAL;
            return -1;
        }
        // An existing name is accepted, as an earlier call may have made the folder; the open
        // below decides whether it can be used.
        if (::mkdirat(fd, name.constData(), 0777) != 0 && errno != EEXIST) {
            closeKeepingErrno(fd);
            return -1;
        }
        UserFileRequest folder;
        folder.folder = true;
        const UserFile opened = openUserFile(name.constData(), folder, fd);
        ::close(fd);
        fd = opened.fd;
        // The close above may have changed errno, so the result of the open is put back for the
        // caller.
        errno = opened.error;
    }
    return fd;
}

bool StagedFolder::openFile(const QString& relative, const UserFileRequest& request, QFile& file)
{
    // "a/b.txt" splits into folder "a" and file "b.txt". Without a slash the folder part is empty,
    // and makeFolders gives a descriptor of this folder itself.
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    int folderFd = makeFolders(slash < 0 ? QString() : relative.left(slash));
    if (folderFd < 0)
        return false;
    const bool opened =
        openUserFile(file, QFile::encodeName(relative.mid(slash + 1)), request, nullptr, folderFd);
    closeKeepingErrno(folderFd);
    return opened;
}

bool StagedFolder::setPublishedMode()
{
    return applyMode(m_fd, 0777 & ~currentUmask());
}

bool StagedFolder::sync(const QString& to, QString* error, FileTally* files)
{
    if (m_fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(EBADF));
        // Set last, since building the message may change errno.
        errno = EBADF;
        return false;
    }
    return syncFolderTree(m_fd, to, error, files);
}

bool StagedFolder::publish(const QString& to, QString* error)
{
    // m_named is false once published, so a second publish is refused although the descriptor is
    // still open.
    if (m_fd < 0 || !m_named) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(EBADF));
        errno = EBADF;
        return false;
    }
    // cleanPath drops a trailing slash, without which fileName() would be empty: "/out/album/"
    // gives "album".
    const QByteArray newName = QFile::encodeName(QFileInfo(QDir::cleanPath(to)).fileName());
    if (!publishFolderWithoutReplace(m_fd, m_parentFd, m_name, newName, to, error))
        return false;
    // From here remove() returns at once, so the destructor leaves the published folder in place.
    m_named = false;
    return true;
}

void StagedFolder::remove()
{
    if (!m_named || m_fd < 0)
        return;
    m_named = false;
    const int code = errno;
    struct stat held {};
    // The identity comes from the descriptor and not the name, so removeStagingTree is told which
    // folder was really staged.
    if (::fstat(m_fd, &held) == 0)
        removeStagingTree(m_parentFd, m_name.constData(), held);
    errno = code;
}

}  // namespace sablecrest::platform
