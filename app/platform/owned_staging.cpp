#include "platform/owned_staging.h"

#include "platform/file_publish.h"
#include "platform/lock_file.h"
#include "platform/user_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sablecrest::platform {

namespace {

// How a kind's names end after the random part.
enum class Ending {
    Fixed,      // with `suffix`
    Extension,  // with a full stop and the destination's suffix, whatever it is
};

struct KindName {
    StagingKind kind;
    const char* prefix;
    const char* suffix;
    Ending ending;
    bool folder;
    bool recorded;
    StagingPlace place;
};

constexpr StagingPlace kUser = StagingPlace::UserFolder;
constexpr StagingPlace kTemporary = StagingPlace::Temporary;

constexpr KindName kKinds[] = {
    {StagingKind::AudioExport, ".sablecrest-audio-", ".tmp", Ending::Fixed, false, true, kUser},
    {StagingKind::BundleCopy, ".sablecrest-bundle-", "", Ending::Fixed, true, true, kUser},
    {StagingKind::VaultDownload, ".hesk-vault-", "", Ending::Fixed, true, true, kUser},
    {StagingKind::VaultUpload, "hesk-vault-upload-", "", Ending::Fixed, false, true, kTemporary},
    {StagingKind::VaultPlaintext, "hesk-vault-download-", "", Ending::Fixed, false, true, kTemporary},
    {StagingKind::MediaWrite, ".sablecrest-media-", ".", Ending::Extension, false, true, kUser},
    {StagingKind::ElementaryWrite, ".sablecrest-conversion-", ".", Ending::Extension, false, true, kUser},
    {StagingKind::MetadataCopy, ".sablecrest-", ".", Ending::Extension, false, true, kUser},
    {StagingKind::Backup, ".sablecrest-backup-", ".tmp", Ending::Fixed, false, true, kUser},
    {StagingKind::Replacement, ".sablecrest-replace-", ".", Ending::Extension, false, true, kUser},
    {StagingKind::Artwork, ".sablecrest-artwork-", ".tmp", Ending::Fixed, false, true, kUser},
    {StagingKind::Lyrics, ".sablecrest-lyrics-", ".tmp", Ending::Fixed, false, true, kUser},
    {StagingKind::ChapterListCopy, ".sablecrest-mp4-", ".", Ending::Extension, false, true, kUser},
    {StagingKind::ChapterTrackCopy, ".sablecrest-mp4-track-", ".", Ending::Extension, false, true, kUser},
    {StagingKind::MixEqualiser, ".sablecrest-eq-", "", Ending::Fixed, true, true, kUser},
    {StagingKind::Mix, ".sablecrest-mix-", ".wav", Ending::Fixed, false, true, kUser},
    {StagingKind::MixExport, ".sablecrest-mix-export-", "", Ending::Fixed, true, true, kUser},
    {StagingKind::DffReview, "sablecrest-dff-review-", ".dff", Ending::Fixed, false, true, kTemporary},
    {StagingKind::BatchReview, "sablecrest-batch-", "", Ending::Fixed, true, true, kTemporary},
    // The toolkit's own pattern for a temporary folder, under the application's name.
    {StagingKind::ScratchFolder, "Hesk Sablecrest-", "", Ending::Fixed, true, true, kTemporary},
    {StagingKind::ToolInput, "sablecrest-tool-input-", "", Ending::Fixed, true, true, kTemporary},
    {StagingKind::PrivateFile, ".hesk-private-", "", Ending::Fixed, false, true, kUser},
    {StagingKind::VaultRequest, "request-", ".json", Ending::Fixed, false, true, StagingPlace::VaultStorage},
    {StagingKind::IdentityMigration, ".calderwick-migration-", "", Ending::Fixed, true, false, StagingPlace::DataRoots},
};

// The random part QTemporaryFile and QTemporaryDir put in place of "XXXXXX".
constexpr std::size_t kRandomLength = 6;
// A run's record of folders is read this far.
constexpr qint64 kRecordLimit = 1048576;

// Every staging name fits in one name (NAME_MAX, 255 bytes), whatever the
// name of the file it stands for: it takes nothing of that name but its
// suffix, which is one of the audio extensions (at most four bytes), and its
// owner is at most a process id below 2^22 and a 64-bit start time.
constexpr std::size_t kLongestOwner = 7 + 1 + 20;
constexpr std::size_t kLongestExtension = 4;
constexpr std::size_t kLongestName = 255;

constexpr bool everyStagingNameFits()
{
    for (const KindName& name : kKinds) {
        const std::size_t ending = name.ending == Ending::Fixed ? std::char_traits<char>::length(name.suffix)
                                                                : 1 + kLongestExtension;
        if (std::char_traits<char>::length(name.prefix) + kLongestOwner + 1 + kRandomLength + ending > kLongestName)
            return false;
    }
    return true;
}
static_assert(everyStagingNameFits());

// What the program makes in a folder of the user's is hidden, under a
// prefix of the program's own: no person names a file so.
constexpr bool everyUserFolderNameHidden()
{
    for (const KindName& name : kKinds)
        if (name.place == kUser && name.prefix[0] != '.')
            return false;
    return true;
}
static_assert(everyUserFolderNameHidden());

const KindName& nameOf(StagingKind kind)
{
    for (const KindName& name : kKinds)
        if (name.kind == kind)
            return name;
    return kKinds[0];
}

// What /proc says of a process: its state (field 3 of its stat line) and its
// start time in clock ticks after boot (field 22).
struct ProcessStat {
    bool read = false;
    char state = 0;
    unsigned long long startTicks = 0;
};

ProcessStat processStat(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", long(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char line[1024];
    const ssize_t count = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (count <= 0)
        return {};
    line[count] = '\0';
    // The command name in parentheses may hold anything, spaces and ')' too:
    // the fields that matter follow its last ')'.
    const char* at = std::strrchr(line, ')');
    if (at == nullptr)
        return {};
    ProcessStat stat;
    int field = 2;
    for (const char* token = at + 1; *token != '\0';) {
        while (*token == ' ')
            ++token;
        if (*token == '\0')
            break;
        ++field;
        if (field == 3)
            stat.state = *token;
        if (field == 22) {
            char* end = nullptr;
            errno = 0;
            stat.startTicks = std::strtoull(token, &end, 10);
            stat.read = errno == 0 && end != token;
            return stat;
        }
        while (*token != ' ' && *token != '\0')
            ++token;
    }
    return {};
}

// Digits only, at most `limit` of them; the value in `value`.
bool parseNumber(const char* from, const char* to, std::size_t limit, unsigned long long& value)
{
    if (from == to || std::size_t(to - from) > limit)
        return false;
    value = 0;
    for (const char* c = from; c != to; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + unsigned(*c - '0');
    }
    return true;
}

struct StagingName {
    const KindName* kind = nullptr;
    pid_t pid = 0;
    unsigned long long startTicks = 0;
};

// Digits up to the first '-' at or after `from`, at most `limit` of them;
// the value in `value` and the position after the '-' in `from`.
bool parseOwnerField(const char*& from, std::size_t limit, unsigned long long& value)
{
    const char* dash = std::strchr(from, '-');
    if (dash == nullptr || !parseNumber(from, dash, limit, value))
        return false;
    from = dash + 1;
    return true;
}

// PREFIX PID "-" START "-" six letters or digits and the ending, for one of
// the kinds (of `place` alone, when given). The owner follows the prefix at
// once, so that no name is of two kinds (".sablecrest-" and
// ".sablecrest-mix-" are both prefixes).
bool parseStagingName(const char* name, StagingName& parsed, std::optional<StagingPlace> place = std::nullopt)
{
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    for (const KindName& kind : kKinds) {
        const std::size_t prefix = std::strlen(kind.prefix);
        if ((place && kind.place != *place) || std::strncmp(name, kind.prefix, prefix) != 0)
            continue;
        const char* at = name + prefix;
        unsigned long long pid = 0;
        unsigned long long startTicks = 0;
        if (!parseOwnerField(at, 10, pid) || pid == 0 || pid > 0x7fffffffULL || !parseOwnerField(at, 20, startTicks))
            continue;
        const char* random = at;
        if (std::strlen(random) < kRandomLength || !std::all_of(random, random + kRandomLength, alphanumeric))
            continue;
        const char* ending = random + kRandomLength;
        const bool endsRight = kind.ending == Ending::Fixed ? std::strcmp(ending, kind.suffix) == 0
                                                            : *ending == '.';
        if (!endsRight)
            continue;
        parsed.kind = &kind;
        parsed.pid = pid_t(pid);
        parsed.startTicks = startTicks;
        return true;
    }
    return false;
}

// A writer lock is a lock file of the toolkit: its record is the owner's
// process id, program name and host name and, from newer toolkits, the
// machine's and the boot's unique ids, one a line.
constexpr const char* kLockTails[] = {".sablecrest.lock", ".sablecrest.lock.rmlock"};

bool isWriterLockName(const char* name)
{
    const std::size_t length = std::strlen(name);
    for (const char* tail : kLockTails) {
        const std::size_t size = std::strlen(tail);
        if (length > size && std::strcmp(name + length - size, tail) == 0)
            return true;
    }
    return false;
}

struct LockOwner {
    pid_t pid = 0;
    QByteArray program;
    QByteArray host;
    QByteArray machine;
    QByteArray boot;
};

// The owner the lock file open at `fd` records; false when the record is
// not whole (a writer killed while writing it) or not of that form.
bool readLockOwner(int fd, LockOwner& owner)
{
    char bytes[4096];
    ssize_t count = 0;
    while (count < ssize_t(sizeof bytes)) {
        const ssize_t read = ::pread(fd, bytes + count, sizeof bytes - size_t(count), count);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return false;
        if (read == 0)
            break;
        count += read;
    }
    if (count == ssize_t(sizeof bytes))
        return false;
    QList<QByteArray> lines = QByteArray(bytes, count).split('\n');
    // Every line ends with a line feed: the last piece is empty.
    if (lines.size() < 4 || !lines.takeLast().isEmpty())
        return false;
    unsigned long long pid = 0;
    const QByteArray& number = lines.at(0);
    if (!parseNumber(number.constData(), number.constData() + number.size(), 10, pid) || pid == 0
        || pid > 0x7fffffffULL)
        return false;
    owner.pid = pid_t(pid);
    owner.program = lines.at(1);
    owner.host = lines.at(2);
    owner.machine = lines.value(3);
    owner.boot = lines.value(4);
    return true;
}

// The name of the program `pid` runs, as the toolkit records it (its
// executable's file name); empty when it cannot be read.
QByteArray programOf(pid_t pid)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%ld/exe", long(pid));
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target);
    if (size <= 0 || size == ssize_t(sizeof target))
        return {};
    QByteArray path(target, size);
    const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path.mid(path.lastIndexOf('/') + 1);
}

// True when `owner` was a run on this host that has died: its process is
// gone, runs another program now, or ran before this boot.
bool lockOwnerDead(const LockOwner& owner)
{
    if (owner.host != QSysInfo::machineHostName().toUtf8())
        return false;
    const QByteArray machine = QSysInfo::machineUniqueId();
    if (!owner.machine.isEmpty() && owner.machine != machine)
        return false;
    if (!owner.boot.isEmpty() && owner.boot != QSysInfo::bootUniqueId())
        return true;
    const ProcessStat stat = processStat(owner.pid);
    if (!stat.read)
        return ::kill(owner.pid, 0) != 0 && errno == ESRCH;
    if (stat.state == 'Z' || stat.state == 'X')
        return true;
    const QByteArray program = programOf(owner.pid);
    return !program.isEmpty() && program != owner.program;
}

// The owner that the lock file `name` in `folderFd` records; false when it
// records none.
bool lockOwnerOf(int folderFd, const char* name, LockOwner& owner)
{
    const int fd = openUserFile(name, {}, folderFd).fd;
    if (fd < 0)
        return false;
    const bool read = readLockOwner(fd, owner);
    ::close(fd);
    return read;
}

// True when the lock file `name` in `folderFd` records this process as its owner.
bool ownLock(int folderFd, const char* name)
{
    LockOwner owner;
    return lockOwnerOf(folderFd, name, owner) && owner.pid == ::getpid();
}

// Removes the writer lock `name` in `folderFd` (the folder `folder`) when it
// is a regular file of `self` whose owner died and nobody holds it, under
// the same ".rmlock" as every other removal of a lock. The ".rmlock" is
// taken only for a lock that looks abandoned: a live run's lock is only read.
bool removeDeadRunsLock(int folderFd, const QString& folder, const char* name, uid_t self)
{
    if (LockOwner seen; !lockOwnerOf(folderFd, name, seen) || !lockOwnerDead(seen))
        return false;
    LockFile removal(folder + QLatin1Char('/') + QFile::decodeName(name) + QStringLiteral(".rmlock"),
                     LockFile::Removal::Direct);
    if (!removal.tryLock())
        return false;
    const UserFile lockFile = openUserFile(name, {}, folderFd);
    const int fd = lockFile.fd;
    if (fd < 0)
        return false;
    const struct stat& opened = lockFile.info;
    struct stat named {};
    LockOwner owner;
    bool removed = false;
    if (opened.st_uid == self && readLockOwner(fd, owner)
        && lockOwnerDead(owner) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        && ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino)
        removed = ::unlinkat(folderFd, name, 0) == 0;
    ::close(fd);
    return removed;
}

// Removes the folder `name` in `parentFd` and everything in it, without ever
// following a symbolic link (a link is removed as a link) and with only two
// descriptors open whatever the depth: the way back up is taken through
// "..", checked against the folder that was left. Stops at the first entry
// it cannot remove. `expected` is the folder as the caller examined it.
bool removeTree(int parentFd, const char* name, const struct stat& expected)
{
    struct Level {
        std::string entered;  // the name of the folder entered, in the one below
        dev_t device;         // the folder it was entered from
        ino_t inode;
    };
    std::vector<Level> levels;
    UserFileRequest folder;
    folder.folder = true;
    const ExpectedFile examined = ExpectedFile::identityOf(expected);
    folder.expected = &examined;
    int fd = openUserFile(name, folder, parentFd).fd;
    struct stat here {};
    if (fd < 0)
        return false;
    for (;;) {
        // Everything but folders goes; the first folder found is entered.
        const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (entries == nullptr) {
            if (listing >= 0)
                ::close(listing);
            break;
        }
        std::string inner;
        bool failed = false;
        while (const dirent* entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                failed = true;
                break;
            }
            if (S_ISDIR(info.st_mode)) {
                inner = entry->d_name;
                break;
            }
            if (::unlinkat(fd, entry->d_name, 0) != 0) {
                failed = true;
                break;
            }
        }
        ::closedir(entries);
        if (failed)
            break;
        if (!inner.empty()) {
            UserFileRequest entering;
            entering.folder = true;
            const int next = openUserFile(inner.c_str(), entering, fd).fd;
            if (next < 0 || ::fstat(fd, &here) != 0) {
                if (next >= 0)
                    ::close(next);
                break;
            }
            levels.push_back({inner, here.st_dev, here.st_ino});
            ::close(fd);
            fd = next;
            continue;
        }
        // This folder is empty now.
        if (levels.empty()) {
            ::close(fd);
            return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
        }
        const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = up;
        if (up < 0 || ::fstat(up, &here) != 0 || here.st_dev != levels.back().device
            || here.st_ino != levels.back().inode
            || ::unlinkat(up, levels.back().entered.c_str(), AT_REMOVEDIR) != 0)
            break;
        levels.pop_back();
    }
    if (fd >= 0)
        ::close(fd);
    return false;
}

QMutex recordGuard;
// This run's recorded folders, each as its record entry (recordEntry).
QSet<QByteArray> recordedFolders;
// This run's record file, once anything was recorded in it.
QByteArray recordPath;
bool releaseRegistered = false;

// The application object's end: the record goes unless staging is left.
void releaseAtExit()
{
    {
        QMutexLocker hold(&recordGuard);
        releaseRegistered = false;
    }
    releaseStagingRecord();
}

// A record names each folder with the place it was staged in as: a
// folder of the user's by its path alone (as earlier runs recorded every
// folder), any other place by its letter before the path.
constexpr std::pair<StagingPlace, char> kPlaceLetters[] = {
    {StagingPlace::Temporary, 'T'},
    {StagingPlace::VaultStorage, 'V'},
    {StagingPlace::DataRoots, 'D'},
};

QByteArray recordEntry(const QString& folder, StagingPlace place)
{
    QByteArray entry;
    for (const auto& [named, letter] : kPlaceLetters)
        if (named == place)
            entry += letter;
    return entry + QFile::encodeName(folder);
}

struct RecordedFolder {
    QString folder;
    StagingPlace place;
};

// The folder and place of a record's entry; nothing for an entry of another form.
std::optional<RecordedFolder> recordedFolder(const QByteArray& entry)
{
    if (entry.startsWith('/'))
        return RecordedFolder{QFile::decodeName(entry), StagingPlace::UserFolder};
    for (const auto& [place, letter] : kPlaceLetters)
        if (entry.size() > 1 && entry.at(0) == letter && entry.at(1) == '/')
            return RecordedFolder{QFile::decodeName(entry.mid(1)), place};
    return std::nullopt;
}

// Adds `folder`, of the kind `place`, to this run's record, once per run. A
// record that cannot be written leaves the folder to the sweeps of later
// jobs in it.
void recordFolder(const QString& folder, StagingPlace place)
{
    QMutexLocker hold(&recordGuard);
    const QByteArray entry = recordEntry(folder, place) + '\0';
    if (recordedFolders.contains(entry))
        return;
    const QString records = stagingRecordFolder();
    if (records.isEmpty() || !QDir().mkpath(records))
        return;
    const QByteArray path = QFile::encodeName(records + QLatin1Char('/') + stagingOwner());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Entries end with a NUL, the one byte no path holds.
    const bool written = ::write(fd, entry.constData(), size_t(entry.size())) == ssize_t(entry.size());
    ::close(fd);
    if (!written)
        return;
    recordedFolders.insert(entry);
    recordPath = path;
    if (!releaseRegistered) {
        releaseRegistered = true;
        qAddPostRoutine(releaseAtExit);
    }
}

// True when `folder` holds an entry of one of the kinds that this process
// owns, or a writer lock of this process.
bool holdsOwnStaging(const QString& folder)
{
    DIR* entries = ::opendir(QFile::encodeName(folder).constData());
    if (entries == nullptr)
        return errno != ENOENT && errno != ENOTDIR;
    const pid_t self = ::getpid();
    const unsigned long long started = processStat(self).startTicks;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr)
            break;
        StagingName parsed;
        found = (parseStagingName(entry->d_name, parsed) && parsed.pid == self && parsed.startTicks == started)
                || (isWriterLockName(entry->d_name) && ownLock(::dirfd(entries), entry->d_name));
    }
    ::closedir(entries);
    return found;
}

// The folders a run's record names; false when it cannot be read.
bool readRecord(int recordsFd, const char* name, std::vector<RecordedFolder>& folders)
{
    const int fd = ::openat(recordsFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    QByteArray bytes;
    char block[65536];
    for (;;) {
        const ssize_t count = ::read(fd, block, sizeof block);
        if (count < 0) {
            ::close(fd);
            return false;
        }
        if (count == 0 || bytes.size() + count > kRecordLimit)
            break;
        bytes.append(block, count);
    }
    ::close(fd);
    for (const QByteArray& entry : bytes.split('\0'))
        if (const std::optional<RecordedFolder> folder = recordedFolder(entry))
            folders.push_back(*folder);
    return true;
}

}  // namespace

bool stagingOwnerAlive(pid_t pid, unsigned long long startTicks)
{
    if (pid <= 0)
        return false;
    const ProcessStat stat = processStat(pid);
    if (!stat.read) {
        // Not to be seen here: gone, or hidden from this user; the system
        // still says whether the id is in use.
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
    // A zombie has closed everything and runs no more.
    if (stat.state == 'Z' || stat.state == 'X')
        return false;
    return stat.startTicks == startTicks;
}

QString stagingOwner()
{
    static const QString owner = [] {
        const pid_t self = ::getpid();
        return QStringLiteral("%1-%2").arg(long(self)).arg(processStat(self).startTicks);
    }();
    return owner;
}

QString stagingRecordFolder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/staging");
}

namespace {

std::mutex sweepOnceGuard;
int sweepOnceScopes = 0;
QSet<QString> sweptOnce;

// False when a live scope has swept (or is sweeping) `folder` as `place` already.
bool sweepDue(const QString& folder, StagingPlace place)
{
    std::lock_guard<std::mutex> hold(sweepOnceGuard);
    if (sweepOnceScopes == 0)
        return true;
    const QString key = QString::number(int(place)) + folder;
    if (sweptOnce.contains(key))
        return false;
    sweptOnce.insert(key);
    return true;
}

// Whether `path` is, or has been made, a folder of this user's that only
// this user may enter: made when missing (where `make` asks), never through
// a link, and closed to others where it is not.
bool privateFolderAt(const QString& path, bool make = true)
{
    const QByteArray name = QFile::encodeName(path);
    if (make && ::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool own = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
                     && ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    return own;
}

// The private folders this run made beside a private folder's name that
// held something else, by temporary folder.
std::mutex privateFolderGuard;
QHash<QString, QString> madeInstead;

}  // namespace

namespace {

// The name of the private folder in the temporary folder `base`.
QString privateFolderName(const QString& base)
{
    return base + QStringLiteral("/.sablecrest-") + QString::number(::geteuid());
}

}  // namespace

QString privateTemporaryFolder(const QString& temporary)
{
    const QString base = QDir::cleanPath(QDir(temporary.isEmpty() ? temporaryFolder() : temporary).absolutePath());
    const QString name = privateFolderName(base);
    {
        const std::lock_guard<std::mutex> hold(privateFolderGuard);
        if (const auto made = madeInstead.constFind(base); made != madeInstead.cend() && privateFolderAt(*made))
            return *made;
    }
    if (privateFolderAt(name))
        return name;
    // Another user's folder, a link or a file has the name: this run makes
    // one of its own (mkdtemp makes it private, never through a link).
    QByteArray pattern = QFile::encodeName(name + QStringLiteral("-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        return name;
    const QString made = QFile::decodeName(pattern);
    recordFolder(made, StagingPlace::Temporary);
    const std::lock_guard<std::mutex> hold(privateFolderGuard);
    madeInstead.insert(base, made);
    return made;
}

namespace {

}  // namespace

SweepOncePerFolder::SweepOncePerFolder()
{
    std::lock_guard<std::mutex> hold(sweepOnceGuard);
    ++sweepOnceScopes;
}

SweepOncePerFolder::~SweepOncePerFolder()
{
    std::lock_guard<std::mutex> hold(sweepOnceGuard);
    if (--sweepOnceScopes == 0)
        sweptOnce.clear();
}

StagingPlace placeOf(StagingKind kind) { return nameOf(kind).place; }

QString ownedStagingTemplate(const QString& folder, StagingKind kind, const QString& extension)
{
    const KindName& name = nameOf(kind);
    const QString absolute = name.place == StagingPlace::Temporary
                                 ? privateTemporaryFolder(folder)
                                 : QDir::cleanPath(QDir(folder).absolutePath());
    if (sweepDue(absolute, name.place))
        sweepStaging(absolute, name.place);
    if (name.recorded)
        recordFolder(absolute, name.place);
    return absolute + QLatin1Char('/') + stagingNamePattern(kind, extension);
}

QString stagingNamePattern(StagingKind kind, const QString& extension)
{
    const KindName& name = nameOf(kind);
    const QString ending =
        name.ending == Ending::Fixed ? QString::fromLatin1(name.suffix) : QLatin1Char('.') + extension;
    return QLatin1String(name.prefix) + stagingOwner() + QStringLiteral("-XXXXXX") + ending;
}

bool removeStagingTree(int parentFd, const char* name, const struct stat& expected)
{
    return removeTree(parentFd, name, expected);
}

void recordStagingFolder(const QString& folder)
{
    recordFolder(QDir::cleanPath(QDir(folder).absolutePath()), StagingPlace::UserFolder);
}

QString temporaryFolder()
{
    const QString resolved = QDir::tempPath();
    if (!resolved.isEmpty())
        return resolved;
    QString configured = qEnvironmentVariable("TMPDIR");
    if (configured.isEmpty())
        configured = QStringLiteral("/tmp");
    return QDir::cleanPath(QDir(configured).absolutePath());
}

QString ownedTemporaryTemplate(StagingKind kind)
{
    return ownedStagingTemplate(temporaryFolder(), kind);
}

bool releaseStagingRecord()
{
    QMutexLocker hold(&recordGuard);
    if (recordPath.isEmpty())
        return true;
    for (const QByteArray& entry : std::as_const(recordedFolders))
        if (const std::optional<RecordedFolder> recorded = recordedFolder(entry.chopped(1));
            recorded && holdsOwnStaging(recorded->folder))
            return false;
    if (::unlink(recordPath.constData()) != 0 && errno != ENOENT)
        return false;
    recordPath.clear();
    recordedFolders.clear();
    return true;
}

int sweepStaging(const QString& folder, StagingPlace place, bool* missing)
{
    if (missing)
        *missing = false;
    UserFileRequest listed;
    listed.folder = true;
    listed.followLinks = true;
    const UserFile opened = openUserFile(QFile::encodeName(folder).constData(), listed);
    const int folderFd = opened.fd;
    if (folderFd < 0) {
        if (missing)
            *missing = opened.error == ENOENT || opened.error == ENOTDIR;
        return -1;
    }
    // The names first: removing while the listing runs could skip entries.
    std::vector<std::string> candidates;
    const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0)
            ::close(listing);
        ::close(folderFd);
        return -1;
    }
    std::vector<std::string> locks;
    // Writer locks stand beside the files they lock, in folders of the user's.
    const bool withLocks = place == StagingPlace::UserFolder;
    while (const dirent* entry = ::readdir(entries)) {
        StagingName parsed;
        if (parseStagingName(entry->d_name, parsed, place))
            candidates.emplace_back(entry->d_name);
        else if (withLocks && isWriterLockName(entry->d_name))
            locks.emplace_back(entry->d_name);
    }
    ::closedir(entries);

    const uid_t self = ::geteuid();
    int removed = 0;
    for (const std::string& lock : locks)
        if (removeDeadRunsLock(folderFd, folder, lock.c_str(), self))
            ++removed;
    for (const std::string& candidate : candidates) {
        StagingName parsed;
        parseStagingName(candidate.c_str(), parsed, place);
        struct stat info {};
        if (::fstatat(folderFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != self
            || (parsed.kind->folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
            || stagingOwnerAlive(parsed.pid, parsed.startTicks))
            continue;
        const bool gone = parsed.kind->folder ? removeTree(folderFd, candidate.c_str(), info)
                                              : ::unlinkat(folderFd, candidate.c_str(), 0) == 0;
        if (gone)
            ++removed;
    }
    ::close(folderFd);
    return removed;
}

int sweepAbandonedStaging()
{
    int removed = 0;
    // Each folder once for each place it is swept as.
    QSet<QByteArray> swept;
    // The private folder in the temporary folder, where it is this user's
    // (it is not made here); one a run had to make instead is in its record.
    const QString temporary = privateFolderName(QDir::cleanPath(temporaryFolder()));
    if (privateFolderAt(temporary, false))
        removed += qMax(0, sweepStaging(temporary, StagingPlace::Temporary));
    swept.insert(recordEntry(temporary, StagingPlace::Temporary));

    const QString records = stagingRecordFolder();
    if (records.isEmpty())
        return removed;
    const int recordsFd = ::open(QFile::encodeName(records).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (recordsFd < 0)
        return removed;
    std::vector<std::string> names;
    const int listing = ::openat(recordsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (const dirent* entry = ::readdir(entries))
            names.emplace_back(entry->d_name);
        ::closedir(entries);
    } else if (listing >= 0) {
        ::close(listing);
    }
    for (const std::string& name : names) {
        // A record is named by its run: PID "-" START.
        const char* dash = std::strchr(name.c_str(), '-');
        unsigned long long pid = 0;
        unsigned long long startTicks = 0;
        struct stat info {};
        if (dash == nullptr || !parseNumber(name.c_str(), dash, 10, pid) || pid == 0 || pid > 0x7fffffffULL
            || !parseNumber(dash + 1, name.c_str() + name.size(), 20, startTicks)
            || ::fstatat(recordsFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
            || stagingOwnerAlive(pid_t(pid), startTicks))
            continue;
        std::vector<RecordedFolder> folders;
        if (!readRecord(recordsFd, name.c_str(), folders))
            continue;
        // A folder that cannot be read now keeps the record for a later
        // start; one that is gone needs nothing more.
        bool complete = true;
        for (const RecordedFolder& recorded : folders) {
            const QByteArray entry = recordEntry(recorded.folder, recorded.place);
            if (swept.contains(entry))
                continue;
            bool missing = false;
            const int count = sweepStaging(recorded.folder, recorded.place, &missing);
            if (count < 0 && !missing) {
                complete = false;
                continue;
            }
            removed += qMax(0, count);
            swept.insert(entry);
        }
        if (complete)
            ::unlinkat(recordsFd, name.c_str(), 0);
    }
    ::close(recordsFd);
    return removed;
}

void startAbandonedStagingSweep()
{
    QThreadPool::globalInstance()->start([] { sweepAbandonedStaging(); });
}

QByteArray lockRecordOfThisRun()
{
    return QByteArray::number(qint64(::getpid())) + '\n' + programOf(::getpid()) + '\n'
           + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n'
           + QSysInfo::bootUniqueId() + '\n';
}

bool lockRecordNamesDeadRun(int fd)
{
    LockOwner owner;
    return readLockOwner(fd, owner) && lockOwnerDead(owner);
}

}  // namespace sablecrest::platform
