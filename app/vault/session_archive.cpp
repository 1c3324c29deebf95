#include "vault/session_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QScopeGuard>
#include <QtEndian>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>
#include <unistd.h>

#include "core/admission.h"
#include "platform/file_publish.h"
#include "platform/held_folder.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"
#include "vault/vault_files.h"

namespace sablecrest::vault {

namespace {

// Content written in pieces this large has its writeback started at once.
constexpr qint64 kWritebackStart = 262144;

// A download appears by the rename of the folder it was unpacked into.
const char kVolumeLosesFolders[] =
    "Cannot download onto this volume: it loses what a folder holds when it renames the folder (as FAT mounted "
    "through fusefat does), so no session could appear there whole. Choose a folder on another volume.";

// Writes all of `size` bytes to `fd`: 0, or the system's reason.
int writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(qMin<qint64>(size, SSIZE_MAX)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : ENOSPC;
        data += written;
        size -= written;
    }
    return 0;
}

QString systemReason(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QString english(qint64 number) { return QLocale(QLocale::English).toString(number); }

// The system's reason `code` for a failure in the folder open at `fd` (or,
// with -1, at `folder`), saying so where its volume has no inode left: the
// system's word is the same as for a volume without space.
QString reasonOnVolume(int fd, const QString& folder, int code)
{
    QString reason = systemReason(code);
    struct statvfs volume {};
    const int looked = fd >= 0 ? ::fstatvfs(fd, &volume) : ::statvfs(QFile::encodeName(folder).constData(), &volume);
    if (code == ENOSPC && looked == 0 && volume.f_files > 0 && volume.f_favail == 0)
        reason += QStringLiteral(" (no inode left)");
    return reason;
}

QByteArray bigEndian32(qint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray bigEndian64(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

bool isFinalizedBundle(const QString& folder)
{
    const QByteArray text = readBoundedFile(QDir(folder).filePath(QStringLiteral("manifest.json")), kManifestLimit);
    const QJsonObject manifest = QJsonDocument::fromJson(text).object();
    const QString schema = manifest.value(QStringLiteral("schema")).toString();
    const QJsonValue version = manifest.value(QStringLiteral("schemaVersion"));
    return (schema == QLatin1String("ca.calderwick.hesk.recording-bundle") ||
            schema == QLatin1String("ca.olverin.hesk.recording-bundle")) &&
           version.isDouble() && version.toDouble() == 1.0 &&
           manifest.value(QStringLiteral("status")).toString() == QLatin1String("saved");
}

// "Cannot read session folder", naming the folder at the relative path
// `below` inside the bundle at `source` and the system's reason `error`.
[[noreturn]] void unreadableFolder(const QString& source, const QByteArray& below, int error)
{
    QString folder = QDir::cleanPath(QFileInfo(source).absoluteFilePath());
    if (!below.isEmpty())
        folder += QLatin1Char('/') + QFile::decodeName(below);
    throw VaultError(QStringLiteral("Cannot read session folder: %1 (%2).")
                         .arg(QDir::toNativeSeparators(folder), QString::fromLocal8Bit(std::strerror(error)))
                         .toStdString());
}

// The regular files of the bundle held at `bundle` (whose path, for the
// messages, is `source`), at any depth, in the order of the walk, by their
// paths relative to it. Every folder is reached through the descriptor of
// the one above it, never by a path, so that a session nests as deep as its
// archive's paths go, whatever the path of the bundle. A folder that cannot
// be read fails the walk, with the system's reason: its files are never
// silently left out of the session.
QList<QByteArray> bundleFiles(const platform::HeldFolder& bundle, const QString& source)
{
    QList<QByteArray> files;
    const char* refusal = nullptr;
    QByteArray failedAt;
    const auto walked = bundle.walk(
        [&](const platform::HeldFolder::Entry& entry) {
            if (S_ISLNK(entry.info.st_mode))
                refusal = "Bundle symlinks are refused";
            else if (S_ISREG(entry.info.st_mode) && files.size() == kArchiveEntryLimit)
                refusal = "Too many bundle files";
            else if (S_ISREG(entry.info.st_mode))
                files.append(entry.relative);
            return refusal == nullptr;
        },
        &failedAt);
    const int error = errno;
    if (refusal != nullptr)
        fail(refusal);
    if (walked == platform::HeldFolder::WalkEnd::Failed)
        unreadableFolder(source, failedAt, error);
    return files;
}

// The archive being written, straight to its descriptor, so that a write
// that fails keeps the system's reason: a failure names the folder the
// archive is written in and that reason.
class ArchiveSink {
public:
    ArchiveSink(int fd, const QString& folder) : m_fd(fd), m_folder(folder) {}

    // Appends `size` bytes; a failure is `failure` with the folder and the
    // reason.
    void write(const char* data, qint64 size, const char* failure = "Archive write failed")
    {
        if (const int code = writeAll(m_fd, data, size))
            failed(failure, code);
        m_size += size;
    }
    void write(const QByteArray& bytes, const char* failure = "Archive write failed")
    {
        write(bytes.constData(), bytes.size(), failure);
    }
    qint64 size() const { return m_size; }

    [[noreturn]] void failed(const char* failure, int code) const
    {
        throw VaultError(QStringLiteral("%1 in %2 (%3).")
                             .arg(QLatin1String(failure), QDir::toNativeSeparators(m_folder), systemReason(code))
                             .toStdString());
    }

private:
    int m_fd;
    QString m_folder;
    qint64 m_size = 0;
};

// "Cannot read session file: PATH (REASON)."
[[noreturn]] void unreadableFile(const QString& path, const QString& reason)
{
    throw VaultError(QStringLiteral("Cannot read session file: %1 (%2).")
                         .arg(QDir::toNativeSeparators(path), reason)
                         .toStdString());
}

// Appends the entry `name` with the content of the open `file`, which lies
// at `path` (for the messages); `block` is the copy buffer, one for the whole
// archive.
void appendEntry(ArchiveSink& archive, QFile& file, const QString& path, const QByteArray& name, QByteArray& block)
{
    const qint64 size = file.size();
    const auto outOfBounds = [&path](const QString& reason) {
        throw VaultError(QStringLiteral("Invalid session file bounds: %1 (%2).")
                             .arg(QDir::toNativeSeparators(path), reason)
                             .toStdString());
    };
    if (name.isEmpty() || name.size() > kArchivePathLimit)
        outOfBounds(QStringLiteral("its path in the session is %1 bytes, more than %2")
                        .arg(english(name.size()), english(kArchivePathLimit)));
    if (size > kArchiveLimit)
        outOfBounds(QStringLiteral("%1 bytes, more than %2").arg(english(size), english(kArchiveLimit)));
    // A name the reader would refuse makes a session that can never be
    // downloaded: refuse it before anything is sent.
    if (archivePathProblem(name))
        fail("Invalid archive path");
    archive.write(bigEndian32(qint32(name.size())));
    archive.write(name);
    archive.write(bigEndian64(size));
    qint64 copied = 0;
    while (!file.atEnd()) {
        const qint64 read = file.read(block.data(), kCopyBlock);
        if (read < 0)
            unreadableFile(path, file.errorString());
        if (read == 0)
            break;  // it ended early: told below
        archive.write(block.constData(), read);
        copied += read;
        if (archive.size() > kArchiveLimit)
            fail("Session exceeds 512 MiB vault limit");
    }
    if (copied != size || copied != file.size())
        fail("Session file changed while archiving");
}

}  // namespace

QByteArray vaultArchiveMagic() { return QByteArray(kVaultArchiveMagicText, kVaultArchiveMagicSize); }

const char* archivePathProblem(const QByteArray& path)
{
    if (QString::fromUtf8(path).toUtf8() != path || path.startsWith('/') || path.contains('\\') ||
        path.contains(':') || path.contains('\0'))
        return "Invalid archive path";
    for (const QByteArray& part : path.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            return "Unsafe archive path";
    }
    return nullptr;
}

void writeSessionArchive(const QString& source, QTemporaryFile& archive, const QString& kind)
{
    // Where the archive is written, as its failures name it.
    const QString folder = QFileInfo(archive.fileTemplate()).absolutePath();
    if (!platform::openStaging(archive))
        throw VaultError(QStringLiteral("Cannot stage session archive in %1 (%2).")
                             .arg(QDir::toNativeSeparators(folder), archive.errorString())
                             .toStdString());
    // Written past the file's own buffer, straight to its descriptor, which
    // is rewound at the end.
    ArchiveSink sink(archive.handle(), folder);
    sink.write(vaultArchiveMagic(), "Cannot stage archive");
    const platform::FileIdentity identity = platform::fileIdentity(source);
    if (!identity.valid || identity.symlink)
        fail("Source unavailable or symlink");
    const bool history = kind == QLatin1String("history") && identity.regular;
    const bool recording = kind == QLatin1String("recording") && QFileInfo(source).isDir();
    if (!history && !recording)
        fail("History requires a file; recording requires a bundle directory");
    if (recording && !isFinalizedBundle(source))
        fail("Only finalized Hesk recording bundles may be uploaded");

    QByteArray block(kCopyBlock, Qt::Uninitialized);
    if (history) {
        // Without waiting, and only a regular file: a FIFO put there is refused.
        QFile file;
        const QString path = QFileInfo(source).absoluteFilePath();
        QString reason;
        if (!openForReading(path, file, &reason))
            unreadableFile(path, reason);
        appendEntry(sink, file, path, QFileInfo(source).fileName().toUtf8(), block);
    } else {
        // The bundle is held from here on: its files are read in the folder
        // that was walked, whatever its path leads to meanwhile.
        const std::shared_ptr<const platform::HeldFolder> bundle = platform::HeldFolder::open(source);
        if (!bundle)
            unreadableFolder(source, {}, errno);
        const QList<QByteArray> files = bundleFiles(*bundle, source);
        if (files.isEmpty())
            fail("Empty session");
        const QString root = QDir::cleanPath(QFileInfo(source).absoluteFilePath());
        for (const QByteArray& relative : files) {
            // Without waiting, and only a regular file: a FIFO put in the
            // bundle is refused.
            QFile file;
            const QString path = root + QLatin1Char('/') + QFile::decodeName(relative);
            const platform::UserFile opened = bundle->openBeneath(relative);
            if (!opened.opened() || !file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                if (opened.fd >= 0)
                    ::close(opened.fd);
                unreadableFile(path, opened.status == platform::UserFileStatus::OtherKind
                                         ? QStringLiteral("not a regular file")
                                         : systemReason(opened.error ? opened.error : EIO));
            }
            appendEntry(sink, file, path, QFile::decodeName(relative).toUtf8(), block);
        }
    }
    sink.write(bigEndian32(0));
    if (sink.size() > kArchiveLimit)
        fail("Archive write failed");
    if (!archive.seek(0) || ::lseek(archive.handle(), 0, SEEK_SET) != 0)
        sink.failed("Archive write failed", errno ? errno : EIO);
}

void extractSessionArchive(QIODevice& archive, const QString& destination, int folderFd)
{
    SessionArchiveExtractor extractor(destination, folderFd);
    if (!archive.seek(0))
        extractor.failWith("Invalid session archive");
    QByteArray block(kCopyBlock, Qt::Uninitialized);
    // The buffer held decrypted bytes: wiped whichever way this ends.
    const auto wipeBlock = qScopeGuard([&block] { wipe(block); });
    for (;;) {
        const qint64 read = archive.read(block.data(), kCopyBlock);
        if (read <= 0)
            break;
        extractor.write(block.constData(), qsizetype(read));
    }
    extractor.finish();
}

UnpackPlaceError::UnpackPlaceError(const QString& message, int code, dev_t volume)
    : VaultError(message.toStdString()), m_code(code), m_volume(volume)
{
}

bool isRoomError(int code) { return code == ENOSPC || code == EDQUOT; }

void checkDownloadDestination(const QString& destination)
{
    // Looked at with a staging folder of this run's, removed right after.
    const SessionArchiveExtractor probe(destination);
    probe.throwFailure();
}

SessionArchiveExtractor::SessionArchiveExtractor(const QString& destination, int folderFd)
    : m_destination(destination), m_folder(QFileInfo(destination).absolutePath())
{
    m_fieldSize = kVaultArchiveMagicSize;
    // Looked at without following a link (in the folder held, when one is).
    // A name that cannot be looked at (a loop of links or a folder that may
    // not be entered on its way, a name too long) is not one that exists:
    // the system's reason says why.
    struct stat named {};
    const QByteArray name = QFile::encodeName(folderFd >= 0 ? QFileInfo(destination).fileName() : destination);
    const int looked = ::fstatat(folderFd >= 0 ? folderFd : AT_FDCWD, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
                           ? 0
                           : errno;
    if (looked == 0) {
        failWith("Download destination exists");
    } else if (looked != ENOENT && looked != ENOTDIR) {
        failAt("Cannot stage download", looked);
    } else if (folderFd < 0 && !QFileInfo(m_folder).isDir()) {
        failWith("Destination parent must exist");
    } else {
        // Named after this run: a later run removes it should this one die.
        m_staging = std::make_unique<platform::StagedFolder>();
        if (folderFd >= 0 ? !m_staging->create(folderFd, m_folder, platform::StagingKind::VaultDownload)
                          : !m_staging->create(m_folder, platform::StagingKind::VaultDownload))
            failAt("Cannot stage download", errno);
        else if (!platform::renamesFoldersWhole(m_staging->fd()))
            failWith(kVolumeLosesFolders);
    }
}

SessionArchiveExtractor::~SessionArchiveExtractor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void SessionArchiveExtractor::failWith(const char* message)
{
    if (m_failure.isEmpty())
        m_failure = QString::fromUtf8(message);
}

void SessionArchiveExtractor::failAt(const char* step, int code)
{
    if (!m_failure.isEmpty())
        return;
    if (code == 0)
        code = EIO;
    m_failureCode = code;
    // The staging folder removed meanwhile is what failed, whatever the step.
    if (stagingRemoved()) {
        m_failure = stagingGone(false);
        return;
    }
    const QString folder = QDir::toNativeSeparators(m_folder);
    const QString reason = reasonOnVolume(m_staging && m_staging->isOpen() ? m_staging->fd() : -1, m_folder, code);
    m_failure = isRoomError(code) ? QStringLiteral("The session does not fit in %1: %2.").arg(folder, reason)
                                  : QStringLiteral("%1 in %2 (%3).").arg(QLatin1String(step), folder, reason);
}

bool SessionArchiveExtractor::stagingRemoved() const
{
    struct stat staged {};
    return m_staging && m_staging->isOpen() && ::fstat(m_staging->fd(), &staged) == 0 && staged.st_nlink == 0;
}

QString SessionArchiveExtractor::stagingGone(bool changed) const
{
    const QString folder = QDir::toNativeSeparators(m_folder);
    const QString now = changed ? QString() : platform::currentPathOf(m_staging->fd());
    QString what;
    if (changed)
        what = QStringLiteral("another program removed, added or changed files in its staging folder in %1").arg(folder);
    else if (now.isEmpty())
        what = QStringLiteral("its staging folder in %1 was moved away or removed").arg(folder);
    else
        what = QStringLiteral("its staging folder was moved away from %1 to %2").arg(folder, now);
    return QStringLiteral("Cannot publish download: while the session was unpacked, %1, so the destination was not "
                          "created.")
        .arg(what);
}

void SessionArchiveExtractor::throwFailure() const
{
    if (m_failure.isEmpty())
        return;
    if (m_failureCode == 0)
        throw VaultError(m_failure.toStdString());
    struct stat volume {};
    if (!m_staging || !m_staging->isOpen() || ::fstat(m_staging->fd(), &volume) != 0)
        ::stat(QFile::encodeName(m_folder).constData(), &volume);
    throw UnpackPlaceError(m_failure, m_failureCode, volume.st_dev);
}

void SessionArchiveExtractor::write(const char* data, qsizetype size)
{
    while (size > 0 && m_failure.isEmpty()) {
        if (m_part == Part::Ended)
            return failWith("Invalid archive ending");
        if (m_part == Part::Content) {
            const qint64 take = qMin(m_remaining, qint64(size));
            if (const int code = writeAll(m_fd, data, take))
                return failAt("Cannot write download file", code);
#if defined(__linux__)
            // The disk starts on these bytes now rather than when the
            // published folder is synced, which then has less left to wait
            // for. Only a start: the sync at publication stays what makes
            // the folder durable.
            if (take >= kWritebackStart)
                ::sync_file_range(m_fd, m_written, take, SYNC_FILE_RANGE_WRITE);
#endif
            m_written += take;
            data += take;
            size -= qsizetype(take);
            m_remaining -= take;
            if (m_remaining == 0)
                closeEntry();
            continue;
        }
        const qsizetype take = qMin(size, m_fieldSize - m_field.size());
        m_field.append(data, take);
        data += take;
        size -= take;
        if (m_field.size() == m_fieldSize)
            takeField();
    }
}

void SessionArchiveExtractor::takeField()
{
    const QByteArray field = std::exchange(m_field, QByteArray());
    switch (m_part) {
    case Part::Magic:
        if (field != vaultArchiveMagic())
            return failWith("Invalid session archive");
        m_part = Part::PathLength;
        m_fieldSize = 4;
        return;
    case Part::PathLength: {
        const qint32 length = qFromBigEndian<qint32>(field.constData());
        if (length < 0 || length > kArchivePathLimit)
            return failWith("Invalid archive path length");
        if (length == 0) {
            if (m_entries == 0)
                return failWith("Invalid archive ending");
            m_part = Part::Ended;
            return;
        }
        m_part = Part::Path;
        m_fieldSize = length;
        return;
    }
    case Part::Path:
        if (const char* problem = archivePathProblem(field))
            return failWith(problem);
        m_path = field;
        m_part = Part::Size;
        m_fieldSize = 8;
        return;
    case Part::Size: {
        const qint64 size = qFromBigEndian<qint64>(field.constData());
        if (size < 0 || size > kArchiveLimit || ++m_entries > kArchiveEntryLimit)
            return failWith("Invalid archive file size");
        m_remaining = size;
        m_contentBytes += size;
        openEntry();
        return;
    }
    case Part::Content:
    case Part::Ended:
        return;
    }
}

void SessionArchiveExtractor::openEntry()
{
    // Everything goes through the staging folder's descriptor: a link put
    // at its name leads nothing of the download elsewhere.
    const qsizetype slash = m_path.lastIndexOf('/');
    const QByteArray name = m_path.mid(slash + 1);
    const int folder = m_staging->makeFolders(slash < 0 ? QByteArray() : m_path.left(slash));
    if (folder < 0) {
        // A file of the archive where its path needs a folder is the
        // archive's fault; anything else is the place's.
        const int code = errno;
        if (code == ENOTDIR || code == EEXIST || code == ELOOP)
            return failWith("Duplicate or unsafe archive file");
        return failAt("Cannot create download folder", code);
    }
    struct stat existing {};
    const int looked = ::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (looked != ENOENT) {
        ::close(folder);
        if (looked == 0)
            return failWith("Duplicate or unsafe archive file");
        return failAt("Cannot create download file", looked);
    }
    platform::UserFileRequest creating;
    creating.access = platform::UserFileRequest::Access::Write;
    creating.create = platform::UserFileRequest::Create::New;
    creating.mode = 0600;
    const platform::UserFile made = platform::openUserFile(name.constData(), creating, folder);
    ::close(folder);
    if (!made.opened()) {
        if (made.fd >= 0)
            ::close(made.fd);
        if (made.error == EEXIST)
            return failWith("Duplicate or unsafe archive file");
        return failAt("Cannot create download file", made.error);
    }
    m_fd = made.fd;
    m_written = 0;
    m_part = Part::Content;
    if (m_remaining == 0)
        closeEntry();
}

void SessionArchiveExtractor::closeEntry()
{
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR)
        return failAt("Cannot flush download file", errno);
    m_part = Part::PathLength;
    m_fieldSize = 4;
}

void SessionArchiveExtractor::finish()
{
    if (m_failure.isEmpty()) {
        // An archive that ends inside a part fails as that part would.
        switch (m_part) {
        case Part::Magic:
            failWith("Invalid session archive");
            break;
        case Part::PathLength:
            failWith("Invalid archive path length");
            break;
        case Part::Path:
            failWith("Invalid archive path");
            break;
        case Part::Size:
            failWith("Invalid archive file size");
            break;
        case Part::Content:
            failWith("Truncated archive");
            break;
        case Part::Ended:
            break;
        }
    }
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    throwFailure();
    // The destination was free when the first piece came; it must still be.
    if (platform::pathOccupied(m_destination))
        fail("Download destination exists");
    // Written to the disk first, so that a failure to do so is told as what
    // it is, and not as one of the rename that publishes the folder.
    platform::FileTally held;
    if (!m_staging->sync(m_destination, nullptr, &held)) {
        // An entry gone between its listing and its opening, or a folder
        // moved on the way back up: another program's doing.
        if (errno == ENOENT || errno == ESTALE)
            throw VaultError(stagingGone(!stagingRemoved()).toStdString());
        failAt("Cannot save download to disk", errno);
        throwFailure();
    }
    // Only what was unpacked is published: another program that removed or
    // changed files in the staging folder meanwhile would make it a session
    // that is not whole.
    if (stagingRemoved() || held.files != m_entries || held.bytes != m_contentBytes)
        throw VaultError(stagingGone(!stagingRemoved()).toStdString());
    if (!m_staging->publish(m_destination)) {
        const int code = errno;
        // Taken meanwhile.
        if (code == EEXIST || code == ENOTEMPTY)
            fail("Cannot publish download (destination must not exist)");
        // The staging name no longer holds the folder unpacked: another
        // program moved it away (or removed it) meanwhile.
        if (code == ESTALE)
            throw VaultError(stagingGone(false).toStdString());
        failAt("Cannot publish download", code);
        throwFailure();
    }
    lookAtPublished();
}

void SessionArchiveExtractor::lookAtPublished() const
{
    struct stat published {};
    struct stat named {};
    if (::fstat(m_staging->fd(), &published) == 0
        && ::lstat(QFile::encodeName(QDir::cleanPath(m_destination)).constData(), &named) == 0
        && named.st_dev == published.st_dev && named.st_ino == published.st_ino)
        return;
    const QString now = platform::currentPathOf(m_staging->fd());
    const QString destination = QDir::toNativeSeparators(m_destination);
    throw VaultError(
        (now.isEmpty() ? QStringLiteral("The session was downloaded, but %1 does not hold it: another program moved "
                                        "or removed it right after it was published.")
                             .arg(destination)
                       : QStringLiteral("The session was downloaded, but %1 does not hold it: it is at %2.")
                             .arg(destination, now))
            .toStdString());
}

}  // namespace sablecrest::vault
