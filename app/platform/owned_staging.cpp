#include "platform/owned_staging.h"

#include "platform/file_publish.h"
#include "platform/lock_file.h"
#include "platform/user_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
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
// A run's record is read this far: some hundred thousand entries.
constexpr qint64 kRecordLimit = 64 * 1048576;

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

// Up to `size` bytes from the start of the file open at `fd`, into `bytes`:
// how many, or -1 when it cannot be read.
ssize_t readFromStart(int fd, char* bytes, size_t size)
{
    size_t count = 0;
    while (count < size) {
        const ssize_t read = ::pread(fd, bytes + count, size - count, off_t(count));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return -1;
        if (read == 0)
            break;
        count += size_t(read);
    }
    return ssize_t(count);
}

// The owner the lock file open at `fd` records; false when the record is
// not whole (a writer killed while writing it) or not of that form.
bool readLockOwner(int fd, LockOwner& owner)
{
    char bytes[4096];
    const ssize_t count = readFromStart(fd, bytes, sizeof bytes);
    if (count < 0 || count == ssize_t(sizeof bytes))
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

// True when `owner` was a run on this host: of its host name, and of this
// machine where it names one.
bool lockOwnerHere(const LockOwner& owner)
{
    return owner.host == QSysInfo::machineHostName().toUtf8()
           && (owner.machine.isEmpty() || owner.machine == QSysInfo::machineUniqueId());
}

// True when `owner` was a run on this host that has died: its process is
// gone, runs another program now, or ran before this boot.
bool lockOwnerDead(const LockOwner& owner)
{
    if (!lockOwnerHere(owner))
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
// is a regular file of `self` that `abandoned` (asked of the lock file open
// at a descriptor and its status) finds abandoned and nobody holds, under
// the same ".rmlock" as every other removal of a lock. The ".rmlock" is
// taken only for a lock that looks abandoned: a live run's lock is only read.
template <typename Abandoned>
bool removeAbandonedLockFile(int folderFd, const QString& folder, const char* name, uid_t self, Abandoned abandoned)
{
    {
        const UserFile seen = openUserFile(name, {}, folderFd);
        const bool looks = seen.opened() && abandoned(seen.fd, seen.info);
        if (seen.fd >= 0)
            ::close(seen.fd);
        if (!looks)
            return false;
    }
    LockFile removal(folder + QLatin1Char('/') + QFile::decodeName(name) + QStringLiteral(".rmlock"),
                     LockFile::Removal::Direct, LockFile::Place::BesideUserFiles);
    if (!removal.tryLock())
        return false;
    const UserFile lockFile = openUserFile(name, {}, folderFd);
    const int fd = lockFile.fd;
    if (fd < 0)
        return false;
    const struct stat& opened = lockFile.info;
    struct stat named {};
    bool removed = false;
    if (opened.st_uid == self && abandoned(fd, opened) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        && ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino)
        removed = ::unlinkat(folderFd, name, 0) == 0;
    ::close(fd);
    return removed;
}

// The writer lock `name` in `folderFd` whose whole record names a dead run.
bool removeDeadRunsLock(int folderFd, const QString& folder, const char* name, uid_t self)
{
    return removeAbandonedLockFile(folderFd, folder, name, self, [](int fd, const struct stat&) {
        LockOwner owner;
        return readLockOwner(fd, owner) && lockOwnerDead(owner);
    });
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
// This run's record file, once anything was recorded in it, and its
// descriptor, open for appending from then on.
QByteArray recordPath;
int recordFd = -1;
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

// A staged entry's record: "E", its role's letter and its place's letter,
// then ":"-separated its kind (or "-"), device, inode, size, modification
// and status-change times (seconds "," nanoseconds), then the name of the
// song it stands for (no "/" in it; empty for most) and its path, the
// folder (absolute: it begins with "/") "/" its name (empty for a file
// named later). Earlier versions pass over entries of this form.
constexpr std::pair<StagedRole, char> kRoleLetters[] = {
    {StagedRole::Staging, 'S'},  {StagedRole::Lock, 'L'},  {StagedRole::Reservation, 'R'},
    {StagedRole::Original, 'O'}, {StagedRole::Moved, 'K'}, {StagedRole::OwnFolder, 'F'},
    {StagedRole::Named, 'N'},
};
constexpr std::pair<StagingPlace, char> kEntryPlaceLetters[] = {
    {StagingPlace::UserFolder, 'U'},
    {StagingPlace::Temporary, 'T'},
    {StagingPlace::VaultStorage, 'V'},
    {StagingPlace::DataRoots, 'D'},
};

template <typename Value, std::size_t Size>
char letterOf(const std::pair<Value, char> (&table)[Size], Value value)
{
    for (const auto& [named, letter] : table)
        if (named == value)
            return letter;
    return '?';
}

template <typename Value, std::size_t Size>
std::optional<Value> valueOf(const std::pair<Value, char> (&table)[Size], char letter)
{
    for (const auto& [value, named] : table)
        if (named == letter)
            return value;
    return std::nullopt;
}

int kindIndex(const KindName& kind) { return int(&kind - kKinds); }

QByteArray timeText(const struct timespec& time)
{
    return QByteArray::number(qint64(time.tv_sec)) + ',' + QByteArray::number(qint64(time.tv_nsec));
}

bool parseTime(const QByteArray& text, struct timespec& time)
{
    const qsizetype comma = text.indexOf(',');
    bool seconds = false;
    bool nanoseconds = false;
    time.tv_sec = time_t(text.left(comma).toLongLong(&seconds));
    time.tv_nsec = long(text.mid(comma + 1).toLongLong(&nanoseconds));
    return comma > 0 && seconds && nanoseconds;
}

bool sameStamp(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

QByteArray encodeStagedEntry(const StagedEntry& entry)
{
    const struct stat& id = entry.identity;
    QByteArray bytes("E");
    bytes += letterOf(kRoleLetters, entry.role);
    bytes += letterOf(kEntryPlaceLetters, entry.place);
    bytes += ':' + (entry.kind ? QByteArray::number(kindIndex(nameOf(*entry.kind))) : QByteArray("-"));
    bytes += ':' + QByteArray::number(quint64(id.st_dev)) + ':' + QByteArray::number(quint64(id.st_ino));
    bytes += ':' + QByteArray::number(qint64(id.st_size)) + ':' + timeText(id.st_mtim) + ':' + timeText(id.st_ctim);
    return bytes + ':' + entry.song + QFile::encodeName(entry.folder) + '/' + entry.name;
}

std::optional<StagedEntry> decodeStagedEntry(const QByteArray& bytes)
{
    if (bytes.size() < 4 || bytes.at(0) != 'E' || bytes.at(3) != ':')
        return std::nullopt;
    const std::optional<StagedRole> role = valueOf(kRoleLetters, bytes.at(1));
    const std::optional<StagingPlace> place = valueOf(kEntryPlaceLetters, bytes.at(2));
    if (!role || !place)
        return std::nullopt;
    StagedEntry entry;
    entry.role = *role;
    entry.place = *place;
    // Six fields, then the song's name and the path.
    QByteArray fields[6];
    qsizetype at = 4;
    for (QByteArray& field : fields) {
        const qsizetype end = bytes.indexOf(':', at);
        if (end < 0)
            return std::nullopt;
        field = bytes.mid(at, end - at);
        at = end + 1;
    }
    bool read = true;
    if (fields[0] != "-") {
        const int kind = fields[0].toInt(&read);
        if (!read || kind < 0 || kind >= int(std::size(kKinds)))
            return std::nullopt;
        entry.kind = kKinds[kind].kind;
    }
    bool device = false;
    bool inode = false;
    bool size = false;
    entry.identity.st_dev = dev_t(fields[1].toULongLong(&device));
    entry.identity.st_ino = ino_t(fields[2].toULongLong(&inode));
    entry.identity.st_size = off_t(fields[3].toLongLong(&size));
    if (!device || !inode || !size || !parseTime(fields[4], entry.identity.st_mtim)
        || !parseTime(fields[5], entry.identity.st_ctim))
        return std::nullopt;
    const QByteArray rest = bytes.mid(at);
    const qsizetype path = rest.indexOf('/');
    const qsizetype last = rest.lastIndexOf('/');
    if (path < 0)
        return std::nullopt;
    entry.song = rest.left(path);
    const QByteArray folder = rest.mid(path, last - path);
    entry.folder = folder.isEmpty() ? QStringLiteral("/") : QFile::decodeName(folder);
    entry.name = rest.mid(last + 1);
    return entry;
}

// The path a folder of `place` is recorded and swept under: its links
// resolved, so that a sweep opens it without following one. The private
// folder in the temporary folder is taken as named: the links above it
// resolved, never one at its own name.
QString sweptFolderPath(const QString& folder, StagingPlace place)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    if (place == StagingPlace::Temporary) {
        const QFileInfo info(absolute);
        const QString parent = QFileInfo(info.path()).canonicalFilePath();
        if (parent.isEmpty() || info.fileName().isEmpty())
            return absolute;
        return QDir::cleanPath(parent + QLatin1Char('/') + info.fileName());
    }
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : canonical;
}

// Where the entries beside the data roots are recorded: beside them, since
// a record in a data root would put it in use before its migration. Each
// entry there begins with its run ("<pid>-<start time>") and a space.
constexpr char kDataRootsRecord[] = ".calderwick-migration.records";

bool appendWhole(int fd, const QByteArray& bytes)
{
    return writeWhole(fd, bytes.constData(), size_t(bytes.size())) == 0;
}

// This run's record, made and opened once anything is recorded (with
// recordGuard held); false when it cannot be.
bool openOwnRecord()
{
    if (recordFd >= 0)
        return true;
    const QString records = stagingRecordFolder();
    if (records.isEmpty() || !QDir().mkpath(records))
        return false;
    const QByteArray path = QFile::encodeName(records + QLatin1Char('/') + stagingOwner());
    recordFd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (recordFd < 0)
        return false;
    recordPath = path;
    if (!releaseRegistered) {
        releaseRegistered = true;
        qAddPostRoutine(releaseAtExit);
    }
    return true;
}

// Appends `entry` to this run's record (with recordGuard held). Entries end
// with a NUL, the one byte no path holds. Not synced: a record lost with the
// machine's power only leaves its entries where they are.
bool appendToOwnRecord(const QByteArray& entry)
{
    return openOwnRecord() && appendWhole(recordFd, entry + '\0');
}

bool appendToRecordOf(const QString& owner, const QByteArray& entry)
{
    if (owner == stagingOwner()) {
        QMutexLocker hold(&recordGuard);
        return appendToOwnRecord(entry);
    }
    const QString records = stagingRecordFolder();
    if (records.isEmpty() || !QDir().mkpath(records))
        return false;
    const QByteArray path = QFile::encodeName(records + QLatin1Char('/') + owner);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = appendWhole(fd, entry + '\0');
    ::close(fd);
    return written;
}

// Opens the folder `path` of the kind `place` without following a link at
// its name: a folder of the temporary folder only while it belongs to this
// user and only this user may enter it. -1 with `error` set otherwise (EPERM
// for a folder that is not the program's there).
int openSweptFolder(const QString& path, StagingPlace place, int& error)
{
    UserFileRequest listed;
    listed.folder = true;
    const UserFile opened = openUserFile(QFile::encodeName(path).constData(), listed);
    if (!opened.opened()) {
        error = opened.error;
        return -1;
    }
    if (place == StagingPlace::Temporary
        && (opened.info.st_uid != ::geteuid() || (opened.info.st_mode & 077) != 0)) {
        ::close(opened.fd);
        error = EPERM;
        return -1;
    }
    return opened.fd;
}

// Appends `entry` of the run `owner` to the record beside the data roots in
// `folder`, under its lock (flock), as every reader takes it.
bool appendDataRootsRecord(const QString& folder, const QString& owner, const QByteArray& entry)
{
    int error = 0;
    const int folderFd = openSweptFolder(folder, StagingPlace::DataRoots, error);
    if (folderFd < 0)
        return false;
    const int fd = ::openat(folderFd, kDataRootsRecord,
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    ::close(folderFd);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX) == 0
                         && appendWhole(fd, QFile::encodeName(owner) + ' ' + entry + '\0');
    ::close(fd);
    return written;
}

// Adds `folder`, of the kind `place`, to this run's record, once per run. A
// record that cannot be written leaves the folder to the sweeps of later
// jobs in it.
void recordFolder(const QString& folder, StagingPlace place)
{
    QMutexLocker hold(&recordGuard);
    const QByteArray entry = recordEntry(folder, place);
    if (recordedFolders.contains(entry))
        return;
    if (appendToOwnRecord(entry))
        recordedFolders.insert(entry);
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

// The bytes of the file open at `fd`, up to the record limit.
QByteArray readRecordBytes(int fd)
{
    QByteArray bytes;
    char block[65536];
    for (;;) {
        const ssize_t count = ::read(fd, block, sizeof block);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || bytes.size() + count > kRecordLimit)
            break;
        bytes.append(block, count);
    }
    return bytes;
}

// What a run recorded: the folders it staged in and the entries it staged.
struct RunRecord {
    std::vector<RecordedFolder> folders;
    std::vector<StagedEntry> entries;
};

void parseRecord(const QByteArray& bytes, RunRecord& record)
{
    for (const QByteArray& entry : bytes.split('\0')) {
        if (const std::optional<RecordedFolder> folder = recordedFolder(entry))
            record.folders.push_back(*folder);
        else if (std::optional<StagedEntry> staged = decodeStagedEntry(entry))
            record.entries.push_back(std::move(*staged));
    }
}

// The record `name` in the folder open at `recordsFd`; false when it cannot be read.
bool readRecord(int recordsFd, const char* name, RunRecord& record)
{
    const int fd = ::openat(recordsFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular)
        parseRecord(readRecordBytes(fd), record);
    ::close(fd);
    return regular;
}

// Removes the file `name` in the folder open at `folderFd` while it holds `held`.
bool unlinkHolding(int folderFd, const char* name, const struct stat& held)
{
    struct stat now {};
    return ::fstatat(folderFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, held)
           && ::unlinkat(folderFd, name, 0) == 0;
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
// a link, and closed to others where it is not. The system's reason in
// errno when not.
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
    if (!own)
        errno = EEXIST;
    return own;
}

// A private folder this run made beside a private folder's name that held
// something else: its path and identity.
struct OwnFolder {
    QString path;
    struct stat identity {};
};

// Those folders, by temporary folder.
std::mutex privateFolderGuard;
QHash<QString, OwnFolder> madeInstead;

// The name of the private folder in the temporary folder `base`.
QString privateFolderName(const QString& base)
{
    return base + QStringLiteral("/.sablecrest-") + QString::number(::geteuid());
}

// The temporary folder `temporary` (by default the system's), as its
// private folder is named in it: its links resolved.
QString temporaryBase(const QString& temporary)
{
    const QString absolute =
        QDir::cleanPath(QDir(temporary.isEmpty() ? temporaryFolder() : temporary).absolutePath());
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : canonical;
}

}  // namespace

QString temporaryFolderRefusal(const QString& temporary, const QString& reason)
{
    if (reason.isEmpty())
        return QStringLiteral("Cannot use the temporary folder %1.").arg(temporary);
    return QStringLiteral("Cannot use the temporary folder %1: %2.").arg(temporary, reason);
}

QString privateTemporaryFolder(const QString& temporary, QString* failure)
{
    const QString base = temporaryBase(temporary);
    const QString name = privateFolderName(base);
    StagedEntry own;
    {
        // One folder of the run's own for each temporary folder, however
        // many jobs ask at once.
        const std::lock_guard<std::mutex> hold(privateFolderGuard);
        if (const auto made = madeInstead.constFind(base); made != madeInstead.cend() && privateFolderAt(made->path))
            return made->path;
        if (privateFolderAt(name))
            return name;
        // Another user's folder, a link or a file has the name: this run
        // makes one of its own (mkdtemp makes it private, never through a
        // link).
        QByteArray pattern = QFile::encodeName(name + QStringLiteral("-XXXXXX"));
        int fd = -1;
        if (::mkdtemp(pattern.data()) != nullptr)
            fd = ::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &own.identity) != 0) {
            const int code = errno;
            if (fd >= 0)
                ::close(fd);
            if (failure)
                *failure = temporaryFolderRefusal(base, QString::fromLocal8Bit(std::strerror(code)));
            return {};
        }
        ::close(fd);
        own.name = QFile::encodeName(QFileInfo(QFile::decodeName(pattern)).fileName());
        madeInstead.insert(base, OwnFolder{QFile::decodeName(pattern), own.identity});
    }
    own.role = StagedRole::OwnFolder;
    own.place = StagingPlace::Temporary;
    own.folder = base;
    recordStagedEntry(own);
    return base + QLatin1Char('/') + QFile::decodeName(own.name);
}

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

QString ownedStagingTemplate(const QString& folder, StagingKind kind, const QString& extension, QString* failure)
{
    const KindName& name = nameOf(kind);
    const QString absolute = name.place == StagingPlace::Temporary
                                 ? privateTemporaryFolder(folder, failure)
                                 : QDir::cleanPath(QDir(folder).absolutePath());
    if (absolute.isEmpty())
        return {};
    const QString swept = sweptFolderPath(absolute, name.place);
    if (sweepDue(swept, name.place))
        sweepStaging(swept, name.place);
    if (name.recorded)
        recordFolder(swept, name.place);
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
    recordFolder(sweptFolderPath(folder, StagingPlace::UserFolder), StagingPlace::UserFolder);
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

QString ownedTemporaryTemplate(StagingKind kind, QString* failure)
{
    return ownedStagingTemplate(temporaryFolder(), kind, {}, failure);
}

void recordStagedEntryAs(const QString& owner, const StagedEntry& entry)
{
    StagedEntry recorded = entry;
    recorded.folder = sweptFolderPath(entry.folder, entry.place);
    // A staging name says its kind.
    if (StagingName parsed;
        !recorded.kind && parseStagingName(recorded.name.constData(), parsed, recorded.place))
        recorded.kind = parsed.kind->kind;
    const QByteArray bytes = encodeStagedEntry(recorded);
    if (entry.place == StagingPlace::DataRoots)
        appendDataRootsRecord(recorded.folder, owner, bytes);
    else
        appendToRecordOf(owner, bytes);
}

void recordStagedEntry(const StagedEntry& entry)
{
    recordStagedEntryAs(stagingOwner(), entry);
}

void recordStagedName(StagedRole role, const QString& path, const struct stat& identity, const QString& song)
{
    const QFileInfo info(path);
    StagedEntry entry;
    entry.role = role;
    entry.folder = info.absolutePath();
    entry.name = QFile::encodeName(info.fileName());
    entry.identity = identity;
    if (!song.isEmpty())
        entry.song = QFile::encodeName(QFileInfo(song).fileName());
    recordStagedEntry(entry);
}

namespace {

void recordPatternEntry(StagedRole role, const QString& folder, const QString& pattern, const QByteArray& name,
                        const struct stat& identity)
{
    StagingName parsed;
    if (!parseStagingName(QFile::encodeName(QFileInfo(pattern).fileName()).constData(), parsed))
        return;
    StagedEntry entry;
    entry.role = role;
    entry.kind = parsed.kind->kind;
    entry.place = parsed.kind->place;
    entry.folder = folder;
    entry.name = name;
    entry.identity = identity;
    recordStagedEntry(entry);
}

// Records that an entry of `pattern`'s kind is about to be made in the
// folder at `folder` under a name it is given only then.
void recordUnnamedToBeMade(const QString& folder, const QString& pattern)
{
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0)
        recordStagingToBeMade(folder, pattern, {}, info.st_dev);
}

}  // namespace

void recordMadeStaging(const QString& folder, const QString& pattern, const QByteArray& name,
                       const struct stat& identity)
{
    recordPatternEntry(StagedRole::Staging, folder, pattern, name, identity);
}

void recordStagingToBeMade(const QString& folder, const QString& pattern, const QByteArray& name, dev_t device)
{
    struct stat identity {};
    identity.st_dev = device;
    recordPatternEntry(StagedRole::Named, folder, pattern, name, identity);
}

bool openStaging(QTemporaryFile& file)
{
    // Where the file system cannot make a file without a name, it is named
    // as it is made.
    const QString folder = QFileInfo(file.fileTemplate()).path();
    recordUnnamedToBeMade(folder, file.fileTemplate());
    if (!file.open())
        return false;
    struct stat info {};
    if (::fstat(file.handle(), &info) == 0)
        recordMadeStaging(QFileInfo(file.fileTemplate()).path(), file.fileTemplate(), {}, info);
    return true;
}

std::unique_ptr<QTemporaryDir> makeStagingFolder(const QString& pattern, QString* failure)
{
    if (pattern.isEmpty()) {
        if (failure)
            *failure = QString::fromLocal8Bit(std::strerror(EINVAL));
        return nullptr;
    }
    recordUnnamedToBeMade(QFileInfo(pattern).path(), pattern);
    auto folder = std::make_unique<QTemporaryDir>(pattern);
    if (!folder->isValid()) {
        if (failure)
            *failure = folder->errorString();
        return nullptr;
    }
    // mkdtemp made it, this user's alone: recorded as it is now.
    const QByteArray path = QFile::encodeName(folder->path());
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid())
        recordMadeStaging(QFileInfo(pattern).path(), pattern, QFile::encodeName(QFileInfo(folder->path()).fileName()),
                          info);
    if (fd >= 0)
        ::close(fd);
    return folder;
}

std::unique_ptr<QTemporaryDir> makeTemporaryStagingFolder(StagingKind kind, QString* failure)
{
    QString refusal;
    const QString pattern = ownedTemporaryTemplate(kind, &refusal);
    if (pattern.isEmpty()) {
        if (failure)
            *failure = refusal;
        return nullptr;
    }
    QString reason;
    auto folder = makeStagingFolder(pattern, &reason);
    if (!folder && failure)
        *failure = temporaryFolderRefusal(QFileInfo(QFileInfo(pattern).path()).path(), reason);
    return folder;
}

bool releaseStagingRecord()
{
    QMutexLocker hold(&recordGuard);
    if (recordPath.isEmpty())
        return true;
    for (const QByteArray& entry : std::as_const(recordedFolders))
        if (const std::optional<RecordedFolder> recorded = recordedFolder(entry);
            recorded && holdsOwnStaging(recorded->folder))
            return false;
    {
        // A private folder of the run's own goes with its record, once empty.
        const std::lock_guard<std::mutex> own(privateFolderGuard);
        for (auto made = madeInstead.begin(); made != madeInstead.end();) {
            const QByteArray base = QFile::encodeName(made.key());
            const QByteArray name = QFile::encodeName(QFileInfo(made->path).fileName());
            const int baseFd = ::open(base.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat now {};
            const bool there = baseFd >= 0 && ::fstatat(baseFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
                               && sameFile(now, made->identity);
            const bool gone = !there || ::unlinkat(baseFd, name.constData(), AT_REMOVEDIR) == 0;
            if (baseFd >= 0)
                ::close(baseFd);
            if (!gone)
                return false;
            made = madeInstead.erase(made);
        }
    }
    if (::unlink(recordPath.constData()) != 0 && errno != ENOENT)
        return false;
    ::close(recordFd);
    recordFd = -1;
    recordPath.clear();
    recordedFolders.clear();
    return true;
}

namespace {

// One sweep of one folder: the folder open at `fd`, its path and its kind,
// and what the dead runs whose staging it holds recorded there.
struct FolderSweep {
    int fd = -1;
    QString path;
    StagingPlace place = StagingPlace::UserFolder;
    uid_t self = ::geteuid();
    // The entries each run recorded in this folder, read once a sweep.
    std::map<QString, std::vector<StagedEntry>> recorded;
    // Beside the data roots: the record there, open and locked for the
    // sweep, and its entries with their runs.
    int dataRootsFd = -1;
    std::vector<std::pair<QString, StagedEntry>> dataRoots;
};

// Reads the record beside the data roots in the folder swept, and holds it
// locked until the sweep ends.
void loadDataRootsRecord(FolderSweep& sweep)
{
    sweep.dataRootsFd = ::openat(sweep.fd, kDataRootsRecord, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (sweep.dataRootsFd < 0)
        return;
    if (::fstat(sweep.dataRootsFd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != sweep.self
        || ::flock(sweep.dataRootsFd, LOCK_EX) != 0) {
        ::close(sweep.dataRootsFd);
        sweep.dataRootsFd = -1;
        return;
    }
    for (const QByteArray& line : readRecordBytes(sweep.dataRootsFd).split('\0')) {
        const qsizetype space = line.indexOf(' ');
        if (space <= 0)
            continue;
        if (std::optional<StagedEntry> entry = decodeStagedEntry(line.mid(space + 1)))
            sweep.dataRoots.emplace_back(QString::fromLatin1(line.left(space)), std::move(*entry));
    }
}

// Keeps in the record beside the data roots only the entries whose names
// still hold what was recorded, and removes it once none does.
void pruneDataRootsRecord(FolderSweep& sweep)
{
    if (sweep.dataRootsFd < 0)
        return;
    QByteArray kept;
    for (const auto& [owner, entry] : sweep.dataRoots) {
        struct stat now {};
        if (::fstatat(sweep.fd, entry.name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(now, entry.identity))
            kept += QFile::encodeName(owner) + ' ' + encodeStagedEntry(entry) + '\0';
    }
    struct stat held {};
    struct stat named {};
    if (kept.isEmpty()) {
        if (::fstat(sweep.dataRootsFd, &held) == 0
            && ::fstatat(sweep.fd, kDataRootsRecord, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
            ::unlinkat(sweep.fd, kDataRootsRecord, 0);
    } else if (::ftruncate(sweep.dataRootsFd, 0) == 0) {
        ::lseek(sweep.dataRootsFd, 0, SEEK_SET);
        appendWhole(sweep.dataRootsFd, kept);
    }
    ::close(sweep.dataRootsFd);
    sweep.dataRootsFd = -1;
}

// What the run `owner` recorded in the folder swept.
const std::vector<StagedEntry>& entriesOf(FolderSweep& sweep, const QString& owner)
{
    if (const auto found = sweep.recorded.find(owner); found != sweep.recorded.end())
        return found->second;
    std::vector<StagedEntry> all;
    if (sweep.place == StagingPlace::DataRoots) {
        for (const auto& [run, entry] : sweep.dataRoots)
            if (run == owner)
                all.push_back(entry);
    } else if (const QString records = stagingRecordFolder(); !records.isEmpty()) {
        const int recordsFd =
            ::open(QFile::encodeName(records).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        RunRecord record;
        if (recordsFd >= 0 && readRecord(recordsFd, QFile::encodeName(owner).constData(), record))
            all = std::move(record.entries);
        if (recordsFd >= 0)
            ::close(recordsFd);
    }
    std::vector<StagedEntry>& here = sweep.recorded[owner];
    for (StagedEntry& entry : all)
        if (entry.place == sweep.place && entry.folder == sweep.path)
            here.push_back(std::move(entry));
    return here;
}

// Takes the staging name `name` (parsed as `parsed`) away from the folder
// swept when a dead run recorded what it holds, as its role says; a
// regular file there that is not what the run recorded, at a
// replacement's name, goes beside the song it stood for. True when the
// name was taken away.
bool sweepStagingName(FolderSweep& sweep, const char* name, const StagingName& parsed)
{
    if (stagingOwnerAlive(parsed.pid, parsed.startTicks))
        return false;
    const QString owner = QStringLiteral("%1-%2").arg(long(parsed.pid)).arg(parsed.startTicks);
    const int kind = kindIndex(*parsed.kind);
    std::vector<const StagedEntry*> here;
    for (const StagedEntry& entry : entriesOf(sweep, owner))
        if (entry.name == name
            || (entry.name.isEmpty() && (entry.role == StagedRole::Staging || entry.role == StagedRole::Named)
                && entry.kind && kindIndex(nameOf(*entry.kind)) == kind))
            here.push_back(&entry);
    struct stat info {};
    if (here.empty() || ::fstatat(sweep.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    for (const StagedEntry* entry : here) {
        if (entry->role == StagedRole::Named) {
            // Made, but killed before its identity was recorded: it goes
            // only while nothing was put in it (a folder goes by rmdir,
            // which takes away nothing but an empty folder).
            if (info.st_dev != entry->identity.st_dev || !entry->kind || kindIndex(nameOf(*entry->kind)) != kind
                || info.st_uid != sweep.self)
                continue;
            if (parsed.kind->folder ? S_ISDIR(info.st_mode) && ::unlinkat(sweep.fd, name, AT_REMOVEDIR) == 0
                                    : S_ISREG(info.st_mode) && info.st_size == 0
                                          && unlinkHolding(sweep.fd, name, info))
                return true;
            continue;
        }
        if (!sameFile(info, entry->identity))
            continue;
        switch (entry->role) {
        case StagedRole::Staging:
            if (!entry->kind || kindIndex(nameOf(*entry->kind)) != kind || info.st_uid != sweep.self
                || (parsed.kind->folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
                return false;
            return parsed.kind->folder ? removeTree(sweep.fd, name, info) : unlinkHolding(sweep.fd, name, info);
        case StagedRole::Original:
            // Written since (by a program that waited on the lease), it is
            // that program's save: it goes beside the song below.
            if (S_ISREG(info.st_mode) && info.st_size == entry->identity.st_size
                && sameStamp(info.st_mtim, entry->identity.st_mtim) && sameStamp(info.st_ctim, entry->identity.st_ctim)
                && !openByAnyProcess(info.st_dev, info.st_ino, -1, true))
                return unlinkHolding(sweep.fd, name, info);
            break;
        case StagedRole::Moved:
            if (S_ISREG(info.st_mode) && info.st_nlink > 1)
                return unlinkHolding(sweep.fd, name, info);
            break;
        case StagedRole::Reservation:
            if (S_ISREG(info.st_mode) && info.st_size == 0 && sameStamp(info.st_ctim, entry->identity.st_ctim))
                return unlinkHolding(sweep.fd, name, info);
            break;
        case StagedRole::Lock:
        case StagedRole::OwnFolder:
        case StagedRole::Named:
            break;
        }
    }
    // Not the run's own: a song's bytes at a replacement's name are given a
    // visible name beside the song.
    for (const StagedEntry* entry : here)
        if (!entry->song.isEmpty() && S_ISREG(info.st_mode))
            return !keepBesideSong(sweep.path + QLatin1Char('/') + QFile::decodeName(name), info,
                                   sweep.path + QLatin1Char('/') + QFile::decodeName(entry->song))
                        .isEmpty();
    return false;
}

// Sweeps the folder open at `fd`, whose path is `path` (as sweptFolderPath
// gives it), as a folder of the kind `place`.
int sweepOpenFolder(int fd, const QString& path, StagingPlace place)
{
    FolderSweep sweep;
    sweep.fd = fd;
    sweep.path = path;
    sweep.place = place;
    // The names first: removing while the listing runs could skip entries.
    std::vector<std::string> candidates;
    std::vector<std::string> locks;
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return -1;
    }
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

    if (place == StagingPlace::DataRoots)
        loadDataRootsRecord(sweep);
    int removed = 0;
    for (const std::string& lock : locks)
        if (removeDeadRunsLock(fd, path, lock.c_str(), sweep.self))
            ++removed;
    for (const std::string& candidate : candidates) {
        StagingName parsed;
        parseStagingName(candidate.c_str(), parsed, place);
        if (sweepStagingName(sweep, candidate.c_str(), parsed))
            ++removed;
    }
    pruneDataRootsRecord(sweep);
    return removed;
}

// True when the lock file open at `fd` holds what the run `pid` writes in
// its locks first, its process id on a line, or a beginning of it (nothing,
// for a run killed making it). Anything else there is not that run's,
// whatever its device and inode: a file system gives a removed lock's inode
// to the next file made, a file of the user's at that name too.
bool holdsRecordOfRun(int fd, pid_t pid)
{
    const QByteArray first = QByteArray::number(qint64(pid)) + '\n';
    QByteArray head(first.size(), '\0');
    const ssize_t count = readFromStart(fd, head.data(), size_t(head.size()));
    if (count < 0)
        return false;
    head.truncate(count);
    return first.startsWith(head);
}

// The entries a dead run recorded under names of no staging kind, which no
// sweep of their folders finds: its writer locks (gone while nobody holds
// them and they hold nothing but its record, a lock the run was killed
// making among them), its reservations
// (gone while still empty and unchanged) and its own private folder in the
// temporary folder (gone with everything in it while it is this user's
// alone). `pid` is the run's process id. True when `entry` went; `keep` is
// set when it is still there and may go at a later start.
bool sweepRecordedElsewhere(const StagedEntry& entry, pid_t pid, bool& keep)
{
    const uid_t self = ::geteuid();
    const QByteArray name = entry.name;
    if (name.isEmpty() || name.contains('/'))
        return false;
    // The private folder of the run's own lies in the temporary folder itself.
    int error = 0;
    const int folderFd = entry.role == StagedRole::OwnFolder
                             ? ::open(QFile::encodeName(entry.folder).constData(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : openSweptFolder(entry.folder, entry.place, error);
    if (folderFd < 0)
        return false;
    struct stat info {};
    bool removed = false;
    // A writer lock named before it was made, the run killed before it
    // recorded the lock's identity: it goes while nobody holds it and it is
    // still empty (its record is written after its identity).
    const auto namedLockLeftEmpty = [&entry](const struct stat& found) {
        return found.st_dev == entry.identity.st_dev && S_ISREG(found.st_mode) && found.st_size == 0;
    };
    if (entry.role == StagedRole::Named) {
        if (isWriterLockName(name.constData()) && ::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && namedLockLeftEmpty(info))
            removed = removeAbandonedLockFile(folderFd, entry.folder, name.constData(), self,
                                              [&](int, const struct stat& opened) { return namedLockLeftEmpty(opened); });
    } else if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
               && sameFile(info, entry.identity)) {
        switch (entry.role) {
        case StagedRole::Lock:
            removed = removeAbandonedLockFile(folderFd, entry.folder, name.constData(), self,
                                              [&entry, pid](int fd, const struct stat& opened) {
                                                  return sameFile(opened, entry.identity)
                                                         && holdsRecordOfRun(fd, pid);
                                              });
            if (!removed) {
                // Still the run's (somebody held it meanwhile): a later start looks again.
                const UserFile left = openUserFile(name.constData(), {}, folderFd);
                keep = left.opened() && sameFile(left.info, entry.identity) && holdsRecordOfRun(left.fd, pid);
                if (left.fd >= 0)
                    ::close(left.fd);
            }
            break;
        case StagedRole::Reservation:
            if (S_ISREG(info.st_mode) && info.st_size == 0 && sameStamp(info.st_ctim, entry.identity.st_ctim))
                removed = unlinkHolding(folderFd, name.constData(), info);
            break;
        case StagedRole::OwnFolder: {
            UserFileRequest folder;
            folder.folder = true;
            const ExpectedFile expected = ExpectedFile::identityOf(entry.identity);
            folder.expected = &expected;
            const UserFile opened = openUserFile(name.constData(), folder, folderFd);
            if (opened.opened() && opened.info.st_uid == self && (opened.info.st_mode & 077) == 0) {
                ::close(opened.fd);
                removed = removeTree(folderFd, name.constData(), opened.info);
                keep = !removed;
            } else if (opened.fd >= 0) {
                ::close(opened.fd);
            }
            break;
        }
        default:
            break;
        }
    }
    ::close(folderFd);
    return removed;
}

}  // namespace

int sweepStaging(const QString& folder, StagingPlace place, bool* missing)
{
    if (missing)
        *missing = false;
    const QString path = sweptFolderPath(folder, place);
    int error = 0;
    const int folderFd = openSweptFolder(path, place, error);
    if (folderFd < 0) {
        // Gone, or not the program's to sweep (a link at its name, another
        // user's folder, one that others may enter).
        if (missing)
            *missing = error == ENOENT || error == ENOTDIR || error == ELOOP || error == EPERM;
        return error == EPERM ? 0 : -1;
    }
    const int removed = sweepOpenFolder(folderFd, path, place);
    ::close(folderFd);
    return removed;
}

int sweepAbandonedStaging()
{
    int removed = 0;
    // Each folder once for each place it is swept as.
    QSet<QByteArray> swept;
    // The private folder in the temporary folder, where it is this user's
    // alone (it is not made here); one a run had to make instead is in its
    // record.
    const QString temporary = sweptFolderPath(privateFolderName(temporaryBase({})), StagingPlace::Temporary);
    removed += qMax(0, sweepStaging(temporary, StagingPlace::Temporary));
    swept.insert(recordEntry(temporary, StagingPlace::Temporary));

    const QString records = stagingRecordFolder();
    if (records.isEmpty())
        return removed;
    const int recordsFd =
        ::open(QFile::encodeName(records).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
        RunRecord record;
        if (!readRecord(recordsFd, name.c_str(), record))
            continue;
        // The folders it recorded, and those of the entries it recorded
        // under staging names there.
        std::vector<RecordedFolder> folders = record.folders;
        for (const StagedEntry& entry : record.entries)
            if (entry.role == StagedRole::Staging || entry.role == StagedRole::Named
                || entry.role == StagedRole::Original || entry.role == StagedRole::Moved)
                folders.push_back({entry.folder, entry.place});
        // A folder that cannot be read now keeps the record for a later
        // start; one that is gone needs nothing more.
        bool complete = true;
        for (const RecordedFolder& recorded : folders) {
            const QByteArray entry = recordEntry(sweptFolderPath(recorded.folder, recorded.place), recorded.place);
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
        // Then what it recorded under other names, its own private folder last.
        for (const bool ownFolders : {false, true})
            for (const StagedEntry& entry : record.entries) {
                if ((entry.role == StagedRole::OwnFolder) != ownFolders)
                    continue;
                bool keep = false;
                if (sweepRecordedElsewhere(entry, pid_t(pid), keep))
                    ++removed;
                complete = complete && !keep;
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

bool lockRecordNamesThisHost(int fd)
{
    LockOwner owner;
    return readLockOwner(fd, owner) && lockOwnerHere(owner);
}

}  // namespace sablecrest::platform
