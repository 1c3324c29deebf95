#include "shell/identity_migration.h"

#include "core/admission.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSettings>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_publish.h"
#include "platform/lock_file.h"
#include "platform/owned_staging.h"
#include "platform/staged_output.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

constexpr qsizetype kCopyBlock = 1 << 20;

bool fail(QString* error, const char* message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return false;
}

// Puts the current identity back whichever way migrateIdentity returns.
struct CurrentIdentity {
    ~CurrentIdentity()
    {
        QCoreApplication::setOrganizationName(kOrganizationName);
        QCoreApplication::setOrganizationDomain(kOrganizationDomain);
    }
};

// The three kinds of data root, in the order they are migrated.
QStringList dataRoots()
{
    return {QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)};
}

struct LegacyEntry {
    QByteArray relative;  // native bytes, relative to the former root
    bool folder = false;
    off_t size = 0;
    timespec modified{};
    mode_t mode = 0;
};

QByteArray joined(const QByteArray& base, const QByteArray& relative)
{
    return relative.isEmpty() ? base : base + '/' + relative;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool writeAll(int fd, const char* data, ssize_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

// Reads one block; -1 on error.
ssize_t readSome(int fd, std::vector<char>& buffer)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Copies a regular file into the name `name` of the open folder `folder`,
// which must not exist yet; the copy's descriptor in `copied`. Group and
// other permission bits follow the source so private data stays private;
// the owner keeps read and write access.
bool copyFile(const QByteArray& from, int folder, const QByteArray& name, mode_t mode, std::vector<char>& buffer,
              int& copied)
{
    // Without waiting, and only a regular file: a FIFO put in the former
    // root after its walk is refused unread.
    const int source = platform::openUserFile(from.constData()).fd;
    if (source < 0)
        return false;
    platform::UserFileRequest creating;
    creating.access = platform::UserFileRequest::Access::ReadWrite;
    creating.create = platform::UserFileRequest::Create::New;
    creating.mode = (mode & 0777) | 0600;
    copied = platform::openUserFile(name.constData(), creating, folder).fd;
    if (copied < 0) {
        ::close(source);
        return false;
    }
    bool ok = true;
    ssize_t got = 0;
    while (ok && (got = readSome(source, buffer)) > 0)
        ok = writeAll(copied, buffer.data(), got);
    ::close(source);
    return ok && got == 0;
}

// Makes the folder `name` in the open folder `folder`, or takes the folder
// already there.
bool makeFolder(int folder, const QByteArray& name, mode_t mode)
{
    if (::mkdirat(folder, name.constData(), (mode & 0777) | 0700) == 0)
        return true;
    struct stat info {};
    return errno == EEXIST && ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISDIR(info.st_mode);
}

// The open folder of the entry `relative` of the staging folder, made where
// missing, and the entry's own name in `name`.
int openParentIn(platform::StagedFolder& staging, const QByteArray& relative, QByteArray& name)
{
    const qsizetype slash = relative.lastIndexOf('/');
    name = relative.mid(slash + 1);
    return staging.makeFolders(slash < 0 ? QByteArray() : relative.left(slash));
}

// Hidden names count. A folder that cannot be listed is not taken as in use:
// removing it before publishing fails unless it really is empty.
bool holdsAnyEntry(const QByteArray& path)
{
    DIR* dir = ::opendir(path.constData());
    if (!dir)
        return false;
    bool found = false;
    while (!found) {
        const dirent* item = ::readdir(dir);
        if (!item)
            break;
        const QByteArrayView name(item->d_name);
        found = name != "." && name != "..";
    }
    ::closedir(dir);
    return found;
}

enum class WalkFailure { None, Refused, LegacyLocked, Unreadable, Vanished };

// Lists the former root depth first without following links, stopping at the
// first entry over the limit. Lock files are taken rather than recorded.
WalkFailure walkLegacyRoot(const QByteArray& root, std::vector<LegacyEntry>& entries,
                           std::vector<std::unique_ptr<platform::LockFile>>& locks)
{
    int counted = 0;
    std::vector<QByteArray> pending{QByteArray()};
    while (!pending.empty()) {
        const QByteArray folder = pending.back();
        pending.pop_back();

        platform::UserFileRequest listing;
        listing.folder = true;
        const int fd = platform::openUserFile(joined(root, folder).constData(), listing).fd;
        if (fd < 0)
            return errno == ELOOP || errno == ENOTDIR ? WalkFailure::Refused : WalkFailure::Unreadable;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return WalkFailure::Unreadable;
        }
        std::vector<QByteArray> names;
        while (const dirent* item = ::readdir(dir)) {
            const QByteArray name(item->d_name);
            if (name == "." || name == "..")
                continue;
            if (++counted > kMaxLegacyEntries) {
                ::closedir(dir);
                return WalkFailure::Refused;
            }
            names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());

        std::vector<QByteArray> subfolders;
        for (const QByteArray& name : names) {
            const QByteArray relative = joined(folder, name);
            const QByteArray path = joined(root, relative);
            struct stat info {};
            if (::lstat(path.constData(), &info) != 0)
                return WalkFailure::Vanished;
            const bool isFolder = S_ISDIR(info.st_mode);
            if (!isFolder && !S_ISREG(info.st_mode))
                return WalkFailure::Refused;
            if (!isFolder && name.endsWith(".lock")) {
                auto lock = std::make_unique<platform::LockFile>(QFile::decodeName(path),
                                                                 platform::LockFile::Removal::Direct);
                if (!lock->tryLock())
                    return WalkFailure::LegacyLocked;
                locks.push_back(std::move(lock));
                continue;
            }
            entries.push_back({relative, isFolder, info.st_size, info.st_mtim, info.st_mode});
            if (isFolder)
                subfolders.push_back(relative);
        }
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return WalkFailure::None;
}

}  // namespace

bool migrateDataRoot(const QString& formerRoot, const QString& newRoot, QString* error)
{
    return migrateDataRoot(formerRoot, newRoot, error, {});
}

bool migrateDataRoot(const QString& formerRoot, const QString& newRoot, QString* error,
                     const MigrationCopyObserver& afterCopy)
{
    if (formerRoot == newRoot)
        return true;
    // Whatever a migration that died left beside the new root goes first,
    // also when this one has nothing to copy: once a migration completes,
    // none runs again to look there.
    platform::sweepStaging(QFileInfo(newRoot).absolutePath(), platform::StagingPlace::DataRoots);
    const QByteArray former = QFile::encodeName(formerRoot);
    struct stat formerInfo {};
    if (::lstat(former.constData(), &formerInfo) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        // Present but unreadable: skipping it would mark data as migrated
        // that never was.
        return fail(error, "Legacy data root is not a regular directory.");
    }
    if (!S_ISDIR(formerInfo.st_mode))
        return fail(error, "Legacy data root is not a regular directory.");

    const QByteArray target = QFile::encodeName(newRoot);
    struct stat targetInfo {};
    const bool targetExists = ::lstat(target.constData(), &targetInfo) == 0;
    if (targetExists) {
        if (S_ISLNK(targetInfo.st_mode))
            return fail(error, "New data root is a symbolic link.");
        if (!S_ISDIR(targetInfo.st_mode))
            return fail(error, "New data root is not a directory.");
        if (holdsAnyEntry(target))
            return true;  // already in use: its data wins
    }

    const QString parent = QFileInfo(newRoot).absolutePath();
    if (!QDir().mkpath(parent))
        return fail(error, "Cannot create migration parent.");
    // The staging is recorded beside the roots: once it is published or
    // removed, its record goes too (after the staging's own end).
    const auto forgetStaging =
        qScopeGuard([&parent] { platform::sweepStaging(parent, platform::StagingPlace::DataRoots); });
    // Reached through its descriptor alone: whatever is put at its name
    // in the parent meanwhile receives nothing of the legacy data.
    platform::StagedFolder staging;
    if (!staging.create(parent, platform::StagingKind::IdentityMigration))
        return fail(error, "Cannot stage identity migration.");
    ::fchmod(staging.fd(), (formerInfo.st_mode & 0777) | 0700);

    // Held until return; releasing them removes the former lock files.
    std::vector<std::unique_ptr<platform::LockFile>> legacyLocks;
    std::vector<LegacyEntry> entries;
    switch (walkLegacyRoot(former, entries, legacyLocks)) {
    case WalkFailure::None:
        break;
    case WalkFailure::Refused:
        return fail(error, "Legacy data contains links, special files or too many entries.");
    case WalkFailure::LegacyLocked:
        return fail(error, "Close the legacy application before migrating its data.");
    case WalkFailure::Unreadable:
        return fail(error, "Cannot stage legacy data directory.");
    case WalkFailure::Vanished:
        return fail(error, "Legacy data changed during migration.");
    }

    std::vector<char> buffer;
    for (const LegacyEntry& entry : entries) {
        const QByteArray source = joined(former, entry.relative);
        QByteArray name;
        const int folder = openParentIn(staging, entry.relative, name);
        if (entry.folder) {
            const bool made = folder >= 0 && makeFolder(folder, name, entry.mode);
            if (folder >= 0)
                ::close(folder);
            if (!made)
                return fail(error, "Cannot stage legacy data directory.");
            continue;
        }
        if (buffer.empty())
            buffer.resize(kCopyBlock);
        int copied = -1;
        const bool copiedWhole = folder >= 0 && copyFile(source, folder, name, entry.mode, buffer, copied);
        if (folder >= 0)
            ::close(folder);
        const auto closeCopy = qScopeGuard([copied] {
            if (copied >= 0)
                ::close(copied);
        });
        if (!copiedWhole)
            return fail(error, "Cannot copy legacy data file.");
        if (afterCopy)
            afterCopy(QFile::decodeName(source));

        struct stat now {};
        const bool unchanged = ::lstat(source.constData(), &now) == 0 && S_ISREG(now.st_mode)
                               && now.st_size == entry.size && sameTime(now.st_mtim, entry.modified);
        const auto sourceHash = unchanged ? sha256OfFile(QFile::decodeName(source), CancelToken()) : std::nullopt;
        // The copy is read back through its own descriptor.
        const auto copyHash = sourceHash ? sha256OfFile(QStringLiteral("/proc/self/fd/%1").arg(copied), CancelToken())
                                         : std::nullopt;
        if (!copyHash || *copyHash != *sourceHash)
            return fail(error, "Legacy data changed during migration.");
    }

    if (targetExists && !QDir().rmdir(newRoot))
        return fail(error, "New data root changed during migration.");
    if (!staging.publish(newRoot))
        return fail(error, "Cannot publish migrated data.");
    return true;
}

// Only the application's own user stores are read and written: organisation-
// wide and system-wide fallback files are neither copied nor allowed to hide
// a user's former value.
bool migrateIdentity(const QString& formerOrganizationDomain, bool isolated, QString* error)
{
    const QString applicationName = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setOrganizationDomain(kOrganizationDomain);
    if (isolated)
        return true;  // settings stay in memory: neither store is touched
    {
        QSettings current;
        current.setFallbacksEnabled(false);
        if (current.value(kMigrationReceiptKey).toBool())
            return true;
    }

    const CurrentIdentity restore;
    QMap<QString, QVariant> formerValues;
    QStringList formerRoots;
    {
        QCoreApplication::setOrganizationName(kLegacyOrganizationName);
        QCoreApplication::setOrganizationDomain(formerOrganizationDomain);
        QSettings former;
        former.setFallbacksEnabled(false);
        for (const QString& key : former.allKeys())
            formerValues.insert(key, former.value(key));
        if (former.status() != QSettings::NoError)
            return fail(error, "Cannot read legacy settings.");
        formerRoots = dataRoots();
    }

    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setOrganizationDomain(kOrganizationDomain);
    QSettings current;
    current.setFallbacksEnabled(false);
    if (current.value(kMigrationReceiptKey).toBool())
        return true;

    const QString settingsFolder = QFileInfo(current.fileName()).absolutePath();
    if (!QDir().mkpath(settingsFolder))
        return fail(error, "Cannot create settings directory.");
    platform::LockFile lock(settingsFolder + QLatin1Char('/') + applicationName + kMigrationLockSuffix);
    if (!lock.tryLock())
        return fail(error, "Another identity migration is active.");

    const QStringList newRoots = dataRoots();
    for (qsizetype i = 0; i < newRoots.size(); ++i) {
        if (!migrateDataRoot(formerRoots.at(i), newRoots.at(i), error))
            return false;
    }

    for (auto it = formerValues.cbegin(); it != formerValues.cend(); ++it) {
        if (!current.contains(it.key()))
            current.setValue(it.key(), it.value());
    }
    current.sync();
    if (current.status() != QSettings::NoError)
        return fail(error, "Cannot persist migrated settings.");

    current.setValue(kMigrationReceiptKey, true);
    current.sync();
    if (current.status() != QSettings::NoError)
        return fail(error, "Cannot persist migration receipt.");
    return true;
}

}  // namespace sablecrest
