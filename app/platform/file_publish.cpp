#include "platform/file_publish.h"

#include "platform/name_steps.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace sablecrest::platform {

using namespace naming;

namespace naming {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

void setError(QString* error, int code)
{
    if (error)
        *error = systemError(code);
    errno = code;
}

}  // namespace naming

namespace {

std::mutex observerGuard;
DurableObserver observer;

}  // namespace

namespace naming {

int observe(DurableStep step, const QString& path, const QString& from)
{
    DurableObserver current;
    {
        std::lock_guard<std::mutex> hold(observerGuard);
        current = observer;
    }
    return current ? current(DurableEvent{step, path, from}) : 0;
}

QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

}  // namespace naming

namespace {

// fsync() of an open descriptor; a descriptor of something that cannot be
// synced (EINVAL: a file system without it) counts as synced.
int syncDescriptor(int fd)
{
    if (::fsync(fd) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

int syncFolderEntries(const QByteArray& folder)
{
    UserFileRequest listing;
    listing.folder = true;
    listing.followLinks = true;
    const UserFile opened = openUserFile(folder.constData(), listing);
    const int fd = opened.fd;
    if (fd < 0)
        return opened.error;
    const int code = syncDescriptor(fd);
    ::close(fd);
    return code;
}

// Syncs what the name `path` holds: a file's data, a folder's entries and
// everything below it. A symbolic link lives in its folder, which is synced
// after the move; what this process cannot open (or read, for a folder) it
// has not written either.
thread_local int treeFailure = 0;

int syncEntry(const char* path, const struct stat* info, int kind, FTW*)
{
    if (kind == FTW_NS) {
        treeFailure = errno ? errno : EIO;
        return 1;
    }
    if (kind == FTW_SL || kind == FTW_SLN || kind == FTW_DNR || (!S_ISREG(info->st_mode) && !S_ISDIR(info->st_mode)))
        return 0;
    const bool folder = kind == FTW_D || kind == FTW_DP;
    UserFileRequest request;
    request.folder = folder;
    UserFile opened = openUserFile(path, request);
    if (opened.error == EACCES && !folder) {
        request.access = UserFileRequest::Access::Write;
        opened = openUserFile(path, request);
    }
    const int fd = opened.fd;
    if (fd < 0) {
        // What cannot be opened was not written by this process, and what
        // is no longer a file (a FIFO put in its place) has no data of it
        // either.
        if (opened.error == EACCES || (opened.status == UserFileStatus::OtherKind && !folder))
            return 0;
        treeFailure = opened.error;
        return 1;
    }
    treeFailure = syncDescriptor(fd);
    ::close(fd);
    return treeFailure != 0 ? 1 : 0;
}

int syncTree(const QByteArray& path)
{
    treeFailure = 0;
    if (::nftw(path.constData(), &syncEntry, 16, FTW_PHYS | FTW_DEPTH) != 0 && treeFailure == 0)
        return errno ? errno : EIO;
    return treeFailure;
}

// Syncs the folder open at `fd` and everything below it, each entry reached
// through the descriptor of its folder without following a link; 0 or the
// system's reason. What this process cannot open it has not written. Any
// depth, with a few descriptors open whatever the depth: a folder's files
// are synced and its folders listed before the first of these is entered,
// each folder is synced once everything in it is, and the way back up is
// taken through "..", checked against the folder that was left (ESTALE when
// it was moved meanwhile). With `files`, the regular files found are
// counted there with their bytes.
int syncOpenTree(int fd, FileTally* files = nullptr)
{
    struct Level {
        std::vector<std::string> folders;  // still to enter
        dev_t device;
        ino_t inode;
    };
    std::vector<Level> levels;
    int here = fd;  // the caller's descriptor at the top, else this walk's own
    const auto leave = [&here, fd] {
        if (here != fd)
            ::close(here);
    };
    // Syncs the files of the folder open at `here` and lists its folders.
    const auto enter = [&here, &levels, files]() -> int {
        struct stat self {};
        if (::fstat(here, &self) != 0)
            return errno;
        Level level{{}, self.st_dev, self.st_ino};
        const int listing = ::openat(here, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (entries == nullptr) {
            const int code = errno;
            if (listing >= 0)
                ::close(listing);
            return code;
        }
        int code = 0;
        while (const dirent* entry = code == 0 ? ::readdir(entries) : nullptr) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            struct stat info {};
            if (::fstatat(here, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                code = errno;
                break;
            }
            if (S_ISDIR(info.st_mode)) {
                level.folders.emplace_back(entry->d_name);
                continue;
            }
            if (!S_ISREG(info.st_mode))
                continue;
            if (files) {
                ++files->files;
                files->bytes += info.st_size;
            }
            const UserFile opened = openUserFile(entry->d_name, {}, here);
            if (!opened.opened()) {
                code = opened.error == EACCES ? 0 : opened.error;
                continue;
            }
            code = syncDescriptor(opened.fd);
            ::close(opened.fd);
        }
        ::closedir(entries);
        if (code == 0)
            levels.push_back(std::move(level));
        return code;
    };
    int code = enter();
    while (code == 0 && !levels.empty()) {
        Level& level = levels.back();
        if (!level.folders.empty()) {
            UserFileRequest folder;
            folder.folder = true;
            const UserFile opened = openUserFile(level.folders.back().c_str(), folder, here);
            level.folders.pop_back();
            if (!opened.opened()) {
                code = opened.error == EACCES ? 0 : opened.error;
                continue;
            }
            leave();
            here = opened.fd;
            code = enter();
            continue;
        }
        // Everything in this folder is synced: the folder itself, then back up.
        code = syncDescriptor(here);
        levels.pop_back();
        if (code != 0 || levels.empty())
            break;
        const int up = levels.size() == 1 ? fd : ::openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        if (up < 0 || ::fstat(up, &info) != 0 || info.st_dev != levels.back().device
            || info.st_ino != levels.back().inode)
            code = up < 0 ? errno : ESTALE;
        leave();
        here = up;
    }
    if (here >= 0)
        leave();
    return code;
}

}  // namespace

bool syncFolderTree(int folderFd, const QString& publishedAs, QString* error, FileTally* files)
{
    int code = observe(DurableStep::DataSync, publishedAs);
    if (code == 0)
        code = syncOpenTree(folderFd, files);
    if (code != 0)
        setError(error, code);
    return code == 0;
}

namespace {

// Syncs the folders of both names of a move (one when they share it).
int syncMoveFolders(const QString& from, const QString& to)
{
    const QString target = folderOf(to);
    const QString source = folderOf(from);
    for (const QString& folder : source == target ? QStringList{target} : QStringList{target, source}) {
        if (const int code = observe(DurableStep::FolderSync, folder))
            return code;
        if (const int code = syncFolderEntries(QFile::encodeName(folder)))
            return code;
    }
    return 0;
}

}  // namespace

namespace naming {

bool holds(int folder, const char* name, const struct stat& held)
{
    struct stat named {};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev
           && named.st_ino == held.st_ino;
}

bool nameHoldsDescriptor(const QByteArray& path, int fd)
{
    struct stat held {};
    return fd >= 0 && ::fstat(fd, &held) == 0 && holds(AT_FDCWD, path.constData(), held);
}

void unlinkIfHolding(const QByteArray& path, int fd)
{
    if (nameHoldsDescriptor(path, fd))
        ::unlink(path.constData());
}

void unlinkIfHolding(const QByteArray& path, const struct stat& held)
{
    if (holds(AT_FDCWD, path.constData(), held))
        ::unlink(path.constData());
}

// A file system without hard links answers a link with EPERM (FAT, exFAT)
// or, through some FUSE drivers, ENOSYS or EOPNOTSUPP; one that knows no
// flag of renameat2 answers EINVAL. Other reasons (the name is taken, no
// room, no rights) are the call's own and final.
bool withoutHardLinks(int code) { return code == EPERM || code == ENOSYS || code == EOPNOTSUPP; }
bool withoutRenameFlags(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

int renameWithFlags(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)
{
    if (const int code = observe(DurableStep::Flags, QFile::decodeName(to), QFile::decodeName(from)))
        return code;
    return ::renameat2(fromFolder, from, toFolder, to, flags) == 0 ? 0 : errno;
}

}  // namespace naming

namespace {

int takeOutName(const QByteArray& path, const struct stat& held, QString* keptAs);

// link() to the new name, then the old one is taken out, without syncs. The
// old name goes only while it holds the file the new name was linked to,
// never by its name alone (takeOutName): should another program have
// renamed a file of its own over it meanwhile, that file stays there, and
// the moved one has its new name.
int linkThenUnlink(const QByteArray& source, const QByteArray& target, QString* keptAs)
{
    // link() refuses an existing target, so nothing is ever replaced.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    struct stat linked {};
    if (::lstat(target.constData(), &linked) != 0)
        return errno;
    int code = observe(DurableStep::Unlink, QFile::decodeName(source));
    if (code == 0 && (code = takeOutName(source, linked, keptAs)) == 0)
        return 0;
    // The old name stays: the new one goes again while both hold the file.
    if (holds(AT_FDCWD, source.constData(), linked) && holds(AT_FDCWD, target.constData(), linked))
        ::unlink(target.constData());
    return code;
}

// The names in the folder `name` in the folder open at `parent` (without
// following a link), sorted; nothing with errno set when it cannot be read.
std::optional<std::vector<std::string>> entryNames(int parent, const char* name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* entries = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (entries == nullptr) {
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        errno = code;
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

// The path of the entry `name` in the folder open at `folder` (AT_FDCWD:
// `name` is a path), for the record of this run's staging.
QString entryPath(int folder, const char* name)
{
    if (folder == AT_FDCWD || name[0] == '/')
        return QFileInfo(QFile::decodeName(name)).absoluteFilePath();
    const QByteArray handlePath = QByteArray("/proc/self/fd/") + QByteArray::number(folder);
    char held[PATH_MAX];
    const ssize_t length = ::readlink(handlePath.constData(), held, sizeof held);
    if (length <= 0 || length == ssize_t(sizeof held))
        return {};
    return QFile::decodeName(QByteArray(held, length)) + QLatin1Char('/') + QFile::decodeName(name);
}

// The instant right before the system is asked to rename `from` to `to`,
// after both were last looked at.
void lastLook(const char* to, const char* from)
{
    observe(DurableStep::Instant, QFile::decodeName(to), QFile::decodeName(from));
}

// Renames `from` in the folder open at `fromFolder`, which must hold `held`,
// to `to` in the folder open at `toFolder`, on a file system that can
// neither rename without replacing nor link (FAT, exFAT), where a plain
// rename replaces whatever has the new name. A folder can only ever replace
// an empty folder (nothing of anybody's is lost by that), so it is renamed
// once the new name is seen to be free, and must list the same entries
// under it. A file is not: the new name is first taken by an empty file made
// exclusively (O_CREAT | O_EXCL without following a link, which fails
// whatever is there, a dangling link too), and the rename replaces only that
// empty file, right after checking that both names still hold what they
// should. A run killed in between leaves the empty file and the moved one
// under its old name: whatever either name held before stays. On failure
// the empty file goes again while its name holds it. 0 or the system's
// reason (ESTALE when a name was taken over meanwhile). What another
// program renames over the new name between that check and the rename is
// replaced: no call renames only over a given file.
int renameWithoutLinks(int fromFolder, const char* from, const struct stat& held, int toFolder, const char* to)
{
    if (S_ISDIR(held.st_mode)) {
        struct stat there {};
        if (::fstatat(toFolder, to, &there, AT_SYMLINK_NOFOLLOW) == 0)
            return EEXIST;
        if (errno != ENOENT)
            return errno;
        const std::optional<std::vector<std::string>> before = entryNames(fromFolder, from);
        if (!before)
            return errno;
        if (!holds(fromFolder, from, held))
            return ESTALE;
        lastLook(to, from);
        if (::renameat(fromFolder, from, toFolder, to) != 0)
            return errno;
        // A FUSE driver for FAT renames a folder's entry without what is in
        // it: the folder then gets its former name back (EIO).
        if (entryNames(toFolder, to) == before)
            return 0;
        ::renameat(toFolder, to, fromFolder, from);
        return EIO;
    }
    const int reserved = ::openat(toFolder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (reserved < 0)
        return errno;
    struct stat reservation {};
    int code = ::fstat(reserved, &reservation) == 0 ? 0 : errno;
    if (code == 0)
        recordStagedName(StagedRole::Reservation, entryPath(toFolder, to), reservation);
    // Closed before the rename: a FUSE driver keeps a file it replaces
    // while it is still open under a hidden name of its own.
    ::close(reserved);
    if (code == 0 && (!holds(fromFolder, from, held) || !holds(toFolder, to, reservation)))
        code = ESTALE;
    if (code == 0)
        lastLook(to, from);
    if (code == 0 && ::renameat(fromFolder, from, toFolder, to) != 0)
        code = errno;
    if (code != 0 && reservation.st_ino != 0 && holds(toFolder, to, reservation))
        ::unlinkat(toFolder, to, 0);
    return code;
}

// Renames the folder `from` (which holds the folder `held`) in the folder
// open at `fromFolder` to `to` in the folder open at `toFolder` without
// replacing anything: renameat2 with RENAME_NOREPLACE, or renameWithoutLinks
// on a file system without that flag (a folder cannot be linked). 0 or the
// system's reason.
int renameFolderWithoutReplace(int fromFolder, const char* from, const struct stat& held, int toFolder, const char* to)
{
    const int code = renameWithFlags(fromFolder, from, toFolder, to, RENAME_NOREPLACE);
    return withoutRenameFlags(code) ? renameWithoutLinks(fromFolder, from, held, toFolder, to) : code;
}

// Renames `from` to `to` without ever replacing `to`: renameat2 with
// RENAME_NOREPLACE; on a file system without that flag, link() + unlink();
// on one without hard links either, renameWithoutLinks. 0 or the system's
// reason. `keptAs` as for takeOutName.
int renameWithoutReplace(const QByteArray& from, const QByteArray& to, QString* keptAs = nullptr)
{
    int code = renameWithFlags(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    // Only a file system that cannot do the no-replace rename gets the
    // fallbacks; every other failure (the target exists included) is final.
    if (code == 0 || !withoutRenameFlags(code))
        return code;
    code = linkThenUnlink(from, to, keptAs);
    struct stat held {};
    if (!withoutHardLinks(code) || ::lstat(from.constData(), &held) != 0)
        return code;
    return renameWithoutLinks(AT_FDCWD, from.constData(), held, AT_FDCWD, to.constData());
}

// The move proper, by rename or by link; 0 or the system's reason.
int moveName(const QString& from, const QString& to, bool byLink, QString* keptAs)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (const int code = observe(byLink ? DurableStep::Link : DurableStep::Rename, to, from))
        return code;
    return byLink ? linkThenUnlink(source, target, keptAs) : renameWithoutReplace(source, target, keptAs);
}

// A durable move: what moves is synced, then moved, then both folders are
// synced; when those fail the move is taken back, so `to` stays free.
bool durableMove(const QString& from, const QString& to, bool byLink, QString* error, QString* keptAs)
{
    if (keptAs)
        keptAs->clear();
    int code = observe(DurableStep::DataSync, to, from);
    if (code == 0)
        code = syncTree(QFile::encodeName(from));
    if (code == 0)
        code = moveName(from, to, byLink, keptAs);
    if (code == 0) {
        code = syncMoveFolders(from, to);
        if (code != 0) {
            observe(DurableStep::Rename, from, to);
            renameWithoutReplace(QFile::encodeName(to), QFile::encodeName(from));
        }
    }
    if (code != 0)
        setError(error, code);
    return code == 0;
}

}  // namespace

namespace naming {

int renameHeld(const QByteArray& from, const struct stat& held, const QByteArray& to)
{
    if (!holds(AT_FDCWD, from.constData(), held))
        return ESTALE;
    int code = renameWithFlags(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (code == 0 || !withoutRenameFlags(code))
        return code;
    // A link never replaces anything: the file has both names for a moment,
    // then `from` goes while it still holds it. A staging name among them is
    // this run's to take out, should it die in that moment.
    recordStagedName(StagedRole::Moved, QFile::decodeName(from), held);
    lastLook(to.constData(), from.constData());
    if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
        // Another file put at `from` in the instant before has the new name
        // now, visibly; `held` stays where it was.
        if (!holds(AT_FDCWD, to.constData(), held))
            return ESTALE;
        unlinkIfHolding(from, held);
        return 0;
    }
    code = errno;
    return withoutHardLinks(code) ? renameWithoutLinks(AT_FDCWD, from.constData(), held, AT_FDCWD, to.constData())
                                  : code;
}

QString keepBeside(const QByteArray& from, const struct stat& held, const QString& path)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString stem = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
    for (int attempt = 0; attempt < 16; ++attempt) {
        QString tail = QStringLiteral(" (kept %1").arg(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss.zzz")));
        if (attempt > 0)
            tail += QLatin1Char(' ') + QString::number(attempt + 1);
        tail += QLatin1Char(')') + suffix;
        const QString name = nameBeside(stem, tail, longestNameIn(info.absolutePath()));
        const int code = renameHeld(from, held, QFile::encodeName(name));
        if (code == 0)
            return name;
        if (code != EEXIST)
            return {};
    }
    return {};
}

}  // namespace naming

namespace {

// The path of the name the open descriptor `fd` has now, as the system
// tells it; empty when it has none (an unnamed or a removed file) or when
// that name does not hold the descriptor's file.
QByteArray currentNameOf(int fd)
{
    const QByteArray handlePath = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
    QByteArray name(PATH_MAX, '\0');
    const ssize_t length = ::readlink(handlePath.constData(), name.data(), size_t(name.size()));
    if (length <= 0 || length >= name.size())
        return {};
    name.truncate(length);
    return name.startsWith('/') && nameHoldsDescriptor(name, fd) ? name : QByteArray();
}

// Gives the file open at `fd` the name `target`, never replacing anything
// there: a hard link from its descriptor. A file system without hard links
// (FAT, exFAT) has no unnamed files either, so the file then has a staging
// name of its own, which is renamed to `target` without replacing, right
// after the check that it still holds the descriptor's file: whatever else
// is put at the staging name is never published. `formerName` (when given)
// gets that staging name, left empty by a link. 0 or the system's reason.
int nameDescriptor(int fd, const QByteArray& target, QByteArray* formerName = nullptr)
{
    const QByteArray handlePath = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
    if (::linkat(AT_FDCWD, handlePath.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int code = errno;
    const QByteArray name = withoutHardLinks(code) ? currentNameOf(fd) : QByteArray();
    struct stat held {};
    if (name.isEmpty() || ::fstat(fd, &held) != 0)
        return code;
    const int moved = renameHeld(name, held, target);
    if (moved == 0 && formerName)
        *formerName = name;
    return moved;
}

// `pattern` with its last "XXXXXX" replaced by random letters and digits.
QString filledTemplate(QString pattern)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const qsizetype random = pattern.lastIndexOf(QLatin1String("XXXXXX"));
    for (qsizetype i = random; random >= 0 && i < random + 6; ++i)
        pattern[i] = QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))]);
    return pattern;
}

// Takes the name `path`, which held the file `held` when looked at, out of
// its folder: no call removes a name only while it holds a given file, so
// the name is renamed to a staging name beside it as renameWithoutLinks
// renames (onto an empty file made exclusively, which only that rename
// replaces) and what came out is looked at there. The file `held` then goes
// from there; a file that another program renamed over `path` in the
// moment before goes back to `path` without replacing anything (by a link
// where the rename cannot refuse to replace), or, where that name was
// taken again by a newer save, to a visible name beside it, given in
// `keptAs` (when given). 0 or the system's reason, which leaves `path` as
// it was.
int takeOutName(const QByteArray& path, const struct stat& held, QString* keptAs)
{
    const QString pathName = QFile::decodeName(path);
    const QFileInfo info(pathName);
    const QString pattern = ownedStagingTemplate(info.absolutePath(), StagingKind::Replacement, info.suffix());
    QByteArray aside;
    int code = EEXIST;
    for (int attempt = 0; attempt < 64 && code == EEXIST; ++attempt) {
        aside = QFile::encodeName(filledTemplate(pattern));
        // The moved file, linked at its new name too, is this run's to
        // remove from the aside name, should the run die before it does.
        recordStagedName(StagedRole::Moved, QFile::decodeName(aside), held, pathName);
        code = renameWithoutLinks(AT_FDCWD, path.constData(), held, AT_FDCWD, aside.constData());
    }
    // Another program's file has the old name already: it stays there.
    if (code == ESTALE && !holds(AT_FDCWD, path.constData(), held))
        return 0;
    if (code != 0)
        return code;
    struct stat out {};
    if (::lstat(aside.constData(), &out) != 0)
        return 0;
    if (out.st_dev == held.st_dev && out.st_ino == held.st_ino) {
        ::unlink(aside.constData());
        return 0;
    }
    // Another program's file: back to its name, or kept beside it.
    if (renameHeld(aside, out, path) != 0) {
        const QString kept = keepBeside(aside, out, pathName);
        if (keptAs)
            *keptAs = kept;
    }
    return 0;
}

}  // namespace

namespace naming {

int linkAsStaging(int fd, const QString& target, QString& staged)
{
    const QFileInfo info(target);
    const QString pattern = ownedStagingTemplate(info.absolutePath(), StagingKind::Replacement, info.suffix());
    struct stat replacement {};
    if (::fstat(fd, &replacement) != 0)
        return errno;
    int code = EEXIST;
    for (int attempt = 0; attempt < 64 && code == EEXIST; ++attempt) {
        const QString name = filledTemplate(pattern);
        code = observe(DurableStep::Link, name);
        if (code != 0)
            return code;
        // Recorded before it has the name, with the song it stands for.
        recordStagedName(StagedRole::Staging, name, replacement, target);
        code = nameDescriptor(fd, QFile::encodeName(name));
        if (code == 0) {
            staged = name;
            return 0;
        }
    }
    return code;
}

}  // namespace naming

namespace {

// Gives the open descriptor `fd` the mode bits of `original`, and its owner
// and group where this process may; the set-ID bits only with theirs.
bool applyModeOf(const struct stat& original, int fd)
{
    struct stat current {};
    if (fd < 0 || ::fstat(fd, &current) != 0)
        return false;
    bool ownerKept = current.st_uid == original.st_uid;
    bool groupKept = current.st_gid == original.st_gid;
    if (!ownerKept || !groupKept) {
        if (::fchown(fd, ownerKept ? uid_t(-1) : original.st_uid, groupKept ? gid_t(-1) : original.st_gid) == 0)
            ownerKept = groupKept = true;
        else if (!groupKept && ::fchown(fd, uid_t(-1), original.st_gid) == 0)
            groupKept = true;
    }
    mode_t mode = original.st_mode & 07777;
    if (!ownerKept)
        mode &= ~mode_t(S_ISUID);
    if (!groupKept)
        mode &= ~mode_t(S_ISGID);
    return applyMode(fd, mode);
}

}  // namespace

namespace {

// Writes out what the open `file` holds in its own buffer; false with the
// reason in `error` (EBADF when it is not open).
bool flushed(QFileDevice& file, QString* error)
{
    if (file.handle() < 0) {
        setError(error, EBADF);
        return false;
    }
    if (!file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

bool syncFile(QFileDevice& file, QString* error)
{
    if (!flushed(file, error))
        return false;
    if (const int code = syncDescriptor(file.handle())) {
        setError(error, code);
        return false;
    }
    return true;
}

void startWriteback(QFileDevice& file)
{
    if (file.handle() >= 0)
        ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void dropCachedPages(QFileDevice& file)
{
    if (file.handle() >= 0)
        ::posix_fadvise(file.handle(), 0, 0, POSIX_FADV_DONTNEED);
}

bool syncFolder(const QString& folder, QString* error)
{
    int code = observe(DurableStep::FolderSync, folder);
    if (code == 0)
        code = syncFolderEntries(QFile::encodeName(folder));
    if (code != 0)
        setError(error, code);
    return code == 0;
}

bool moveByLink(const QString& from, const QString& to, QString* error, QString* keptAs)
{
    return durableMove(from, to, true, error, keptAs);
}

bool moveWithoutReplace(const QString& from, const QString& to, QString* error, QString* keptAs)
{
    return durableMove(from, to, false, error, keptAs);
}

namespace {

// publishWithoutReplace; `renamed` (when given) tells that the file's own
// staging name became `to` (see nameDescriptor).
bool publishDescriptor(int fd, const QString& to, QString* error, bool* renamed)
{
    int code = observe(DurableStep::DataSync, to);
    if (code == 0)
        code = fd < 0 ? EBADF : syncDescriptor(fd);
    if (code != 0) {
        setError(error, code);
        return false;
    }
    const QByteArray target = QFile::encodeName(to);
    QByteArray formerName;
    code = observe(DurableStep::Link, to);
    if (code == 0)
        code = nameDescriptor(fd, target, &formerName);
    if (code != 0) {
        setError(error, code);
        return false;
    }
    if (!syncFolder(folderOf(to), error)) {
        // Not known to be durable: the name goes again, as if never given.
        observe(DurableStep::Unlink, to);
        struct stat held {};
        if (formerName.isEmpty())
            unlinkIfHolding(target, fd);
        else if (::fstat(fd, &held) == 0)
            renameHeld(target, held, formerName);
        return false;
    }
    if (renamed)
        *renamed = !formerName.isEmpty();
    return true;
}

}  // namespace

bool publishWithoutReplace(QFileDevice& file, const QString& to, QString* error)
{
    bool renamed = false;
    if (!flushed(file, error) || !publishDescriptor(file.handle(), to, error, &renamed))
        return false;
    // The published file no longer has its staging name, where anybody may
    // have put something else by now: a temporary file must not remove it.
    if (auto* temporary = qobject_cast<QTemporaryFile*>(&file); temporary && renamed)
        temporary->setAutoRemove(false);
    return true;
}

bool publishWithoutReplace(int fd, const QString& to, QString* error)
{
    return publishDescriptor(fd, to, error, nullptr);
}

bool publishFolderWithoutReplace(int folderFd, int parentFd, const QByteArray& name, const QByteArray& newName,
                                 const QString& to, QString* error)
{
    const QString from = QFile::decodeName(name);
    int code = observe(DurableStep::DataSync, to, from);
    if (code == 0)
        code = syncOpenTree(folderFd);
    struct stat held {};
    if (code == 0 && ::fstat(folderFd, &held) != 0)
        code = errno;
    if (code == 0)
        code = observe(DurableStep::Rename, to, from);
    // The last look at the staging name, right before the rename: whatever
    // else was put there is never published.
    struct stat named {};
    if (code == 0
        && (::fstatat(parentFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev
            || named.st_ino != held.st_ino))
        code = ESTALE;
    // Both names in the folder held: its path may lead elsewhere by now.
    if (code == 0)
        code = renameFolderWithoutReplace(parentFd, name.constData(), held, parentFd, newName.constData());
    if (code == 0) {
        code = observe(DurableStep::FolderSync, folderOf(to));
        if (code == 0)
            code = syncDescriptor(parentFd);
        if (code != 0) {
            observe(DurableStep::Rename, from, to);
            renameFolderWithoutReplace(parentFd, newName.constData(), held, parentFd, name.constData());
        }
    }
    if (code != 0)
        setError(error, code);
    return code == 0;
}

bool renamesFoldersWhole(int folderFd)
{
    // A folder of its own inside the caller's, made exclusively.
    QByteArray probe;
    int code = EEXIST;
    for (int attempt = 0; attempt < 64 && code == EEXIST; ++attempt) {
        probe = ".rename-probe-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        code = ::mkdirat(folderFd, probe.constData(), 0700) == 0 ? 0 : errno;
    }
    if (code != 0)
        return true;  // nothing learnt: the publication says what fails
    const QByteArray renamed = probe + "-renamed";
    const int inner = ::openat(folderFd, probe.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held {};
    const int file = inner >= 0 ? ::openat(inner, "f", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    if (file >= 0)
        ::close(file);
    bool lost = false;
    if (file >= 0 && ::fstat(inner, &held) == 0) {
        // Renamed as publishFolderWithoutReplace renames.
        code = renameFolderWithoutReplace(folderFd, probe.constData(), held, folderFd, renamed.constData());
        // The folder back under its first name, without its file.
        lost = code == EIO && entryNames(folderFd, probe.constData()) == std::vector<std::string>{};
    }
    if (inner >= 0) {
        ::unlinkat(inner, "f", 0);
        ::close(inner);
    }
    ::unlinkat(folderFd, (code == 0 ? renamed : probe).constData(), AT_REMOVEDIR);
    return !lost;
}

QString keepBesideSong(const QString& from, const struct stat& held, const QString& song)
{
    return keepBeside(QFile::encodeName(from), held, song);
}

bool nameHolds(const QString& path, const QFileDevice& file)
{
    return nameHoldsDescriptor(QFile::encodeName(path), file.handle());
}

bool nameHolds(const QString& path, int fd)
{
    return nameHoldsDescriptor(QFile::encodeName(path), fd);
}

void removeNameHolding(const QString& path, const ExpectedFile& file)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat named {};
    if (::lstat(name.constData(), &named) == 0 && named.st_dev == file.device && named.st_ino == file.inode)
        ::unlink(name.constData());
}

namespace {

// Local file systems whose files change only through this system's kernel,
// so that a lease held on a file sees every write of it. Not so network and
// user-space file systems, whose files another machine or process may change
// without opening them here.
bool writtenOnlyHere(const struct statfs& system)
{
    switch (static_cast<unsigned long>(system.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
    case 0x2FC12FC1UL:  // ZFS
    case 0xCA451A4EUL:  // bcachefs
    case 0x794C7630UL:  // overlayfs
    case 0x4D44UL:      // FAT (the kernel's vfat and msdos)
    case 0x2011BAB0UL:  // exFAT (the kernel's)
    case 0x7366746EUL:  // NTFS (the kernel's ntfs3)
        return true;
    default:
        return false;
    }
}

}  // namespace

LeaseGrant SourceLease::take(const QFileDevice& file)
{
    std::lock_guard<std::mutex> hold(m_guard);
    releaseHeld();
    m_broken = false;
    if (file.handle() < 0)
        return LeaseGrant::Unavailable;
    // A descriptor of its own (on the same open file), so that the lease
    // outlives the file's closing.
    struct statfs system {};
    if (::fstatfs(file.handle(), &system) != 0 || !writtenOnlyHere(system))
        return LeaseGrant::Unavailable;
    m_fd = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0)
        return LeaseGrant::Unavailable;
    // Without a signal of its choosing the kernel reports the break with
    // SIGIO, which ends a process by default; SIGURG is ignored by default.
    if (::fcntl(m_fd, F_SETSIG, SIGURG) == 0 && ::fcntl(m_fd, F_SETLEASE, F_RDLCK) == 0)
        return LeaseGrant::Granted;
    // The kernel refuses a read lease with EAGAIN while the file is open for
    // writing or mapped writable anywhere; anything else is about the file
    // or its file system (another user's file, no leases there).
    const int refusal = errno;
    ::close(m_fd);
    m_fd = -1;
    return refusal == EAGAIN ? LeaseGrant::Busy : LeaseGrant::Unavailable;
}

bool SourceLease::held() const
{
    std::lock_guard<std::mutex> hold(m_guard);
    return m_fd >= 0;
}

bool SourceLease::broken()
{
    std::lock_guard<std::mutex> hold(m_guard);
    // A lease being broken answers F_UNLCK, and so does one the kernel took
    // away after the lease-break time.
    if (m_fd >= 0 && ::fcntl(m_fd, F_GETLEASE) != F_RDLCK) {
        m_broken = true;
        releaseHeld();
    }
    return m_broken;
}

void SourceLease::release()
{
    std::lock_guard<std::mutex> hold(m_guard);
    releaseHeld();
}

void SourceLease::releaseHeld()
{
    if (m_fd < 0)
        return;
    ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
    ::close(m_fd);
    m_fd = -1;
}

DurableObserver setDurableObserver(DurableObserver replacement)
{
    std::lock_guard<std::mutex> hold(observerGuard);
    std::swap(observer, replacement);
    return replacement;
}

qsizetype longestNameIn(const QString& folder)
{
    // What the file system says, within what the system takes for any name.
    const long answer = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    return answer > 0 && answer < NAME_MAX ? qsizetype(answer) : qsizetype(NAME_MAX);
}

QString nameBeside(const QString& path, const QString& tail, qsizetype room)
{
    const QString name = QFileInfo(path).fileName();
    const QString folder = path.left(path.size() - name.size());
    QByteArray bytes = QFile::encodeName(name);
    const qsizetype fits = std::max<qsizetype>(0, room - QFile::encodeName(tail).size());
    if (bytes.size() > fits) {
        // Back to the first byte of the character the cut falls in.
        qsizetype cut = fits;
        while (cut > 0 && (static_cast<unsigned char>(bytes.at(cut)) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    return folder + QFile::decodeName(bytes) + tail;
}

QString writerLockPath(const QString& path)
{
    const QString tail = QStringLiteral(".sablecrest.lock");
    const qsizetype room = longestNameIn(QFileInfo(path).path()) - qsizetype(std::strlen(".rmlock"));
    const QString plain = nameBeside(path, tail, room);
    if (plain.size() == path.size() + tail.size())
        return plain;
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(16));
    return nameBeside(path, QLatin1Char('-') + digest + tail, room);
}

std::unique_ptr<LockFile> tryLockWriter(const QString& path, QString* creationError, bool* folderUnwritable)
{
    auto lock = std::make_unique<LockFile>(writerLockPath(path), LockFile::Removal::UnderRemovalLock,
                                           LockFile::Place::BesideUserFiles);
    // A run killed while it holds the lock leaves it: the folder is recorded
    // for the next start's sweep.
    recordStagingFolder(QFileInfo(lock->fileName()).absolutePath());
    if (lock->tryLock())
        return lock;
    const int code = lock->error();
    if (creationError)
        *creationError = code == 0 ? QString() : systemError(code);
    if (folderUnwritable)
        *folderUnwritable = code == EACCES || code == EPERM || code == EROFS;
    return nullptr;
}

bool openAtomicReplacement(QSaveFile& file, QString* error)
{
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // The save file copies the mode as the toolkit reports it, which counts
    // what this process may do: the superuser would add the owner's write
    // bit to a read-only file. The target's own bits are taken instead.
    struct stat target {};
    if (::stat(QFile::encodeName(file.fileName()).constData(), &target) != 0)
        return true;
    if (applyModeOf(target, file.handle()))
        return true;
    const int code = errno;
    file.cancelWriting();
    setError(error, code);
    return false;
}

bool keepModeOf(const QFileDevice& original, QFileDevice& file)
{
    struct stat info {};
    return original.handle() >= 0 && ::fstat(original.handle(), &info) == 0 && applyModeOf(info, file.handle());
}

FileIdentity fileIdentity(const QString& path)
{
    FileIdentity identity;
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return identity;
    identity.valid = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.links = info.st_nlink;
    identity.regular = S_ISREG(info.st_mode);
    identity.symlink = S_ISLNK(info.st_mode);
    return identity;
}

ExpectedFile expectedFile(const FileIdentity& identity)
{
    ExpectedFile expected;
    expected.device = identity.device;
    expected.inode = identity.inode;
    return expected;
}

bool FileVersion::operator==(const FileVersion& other) const
{
    const auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return valid == other.valid && device == other.device && inode == other.inode && size == other.size
           && same(modified, other.modified) && same(changed, other.changed);
}

namespace {

FileVersion versionFrom(const struct stat& info)
{
    FileVersion version;
    version.valid = true;
    version.device = info.st_dev;
    version.inode = info.st_ino;
    version.size = info.st_size;
    version.modified = info.st_mtim;
    version.changed = info.st_ctim;
    return version;
}

}  // namespace

FileVersion fileVersion(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return versionFrom(info);
}

FileVersion fileVersion(const QFileDevice& file)
{
    return fileVersion(file.handle());
}

FileVersion fileVersion(int fd)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return {};
    return versionFrom(info);
}

bool pathOccupied(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 || errno != ENOENT;
}

bool folderRefusesNewFiles(const QString& folder)
{
    // Judged as this process's effective user, who creates the files.
    if (::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

mode_t currentUmask()
{
    // /proc reports the mask without the set-and-restore race of umask().
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask);
    }
    static std::mutex guard;
    std::lock_guard<std::mutex> hold(guard);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool applyMode(int fd, mode_t mode)
{
    if (fd < 0)
        return false;
    if (::fchmod(fd, mode) == 0)
        return true;
    return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
}

bool applyPublishedMode(QFileDevice& file)
{
    return applyMode(file.handle(), 0666 & ~currentUmask());
}

}  // namespace sablecrest::platform
