#include "vault/session_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

bool writeAll(QIODevice& device, const QByteArray& bytes) { return device.write(bytes) == bytes.size(); }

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

// Appends the entry `name` with the content of the open `file`; `block` is
// the copy buffer, one for the whole archive.
void appendEntry(QIODevice& archive, QFile& file, const QByteArray& name, QByteArray& block)
{
    const qint64 size = file.size();
    if (name.isEmpty() || name.size() > kArchivePathLimit || size > kArchiveLimit)
        fail("Invalid session file bounds");
    // A name the reader would refuse makes a session that can never be
    // downloaded: refuse it before anything is sent.
    if (archivePathProblem(name))
        fail("Invalid archive path");
    if (!writeAll(archive, bigEndian32(qint32(name.size()))) || !writeAll(archive, name) ||
        !writeAll(archive, bigEndian64(size)))
        fail("Archive write failed");
    qint64 copied = 0;
    while (!file.atEnd()) {
        const qint64 read = file.read(block.data(), kCopyBlock);
        if (read <= 0 || archive.write(block.constData(), read) != read)
            fail("Archive write failed");
        copied += read;
        if (archive.pos() > kArchiveLimit)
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
    if (!platform::openStaging(archive))
        fail("Cannot stage session archive");
    if (!writeAll(archive, vaultArchiveMagic()))
        fail("Cannot stage archive");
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
        if (!openForReading(QFileInfo(source).absoluteFilePath(), file))
            fail("Cannot read session file");
        appendEntry(archive, file, QFileInfo(source).fileName().toUtf8(), block);
    } else {
        // The bundle is held from here on: its files are read in the folder
        // that was walked, whatever its path leads to meanwhile.
        const std::shared_ptr<const platform::HeldFolder> bundle = platform::HeldFolder::open(source);
        if (!bundle)
            unreadableFolder(source, {}, errno);
        const QList<QByteArray> files = bundleFiles(*bundle, source);
        if (files.isEmpty())
            fail("Empty session");
        for (const QByteArray& relative : files) {
            // Without waiting, and only a regular file: a FIFO put in the
            // bundle is refused.
            QFile file;
            const platform::UserFile opened = bundle->openBeneath(relative);
            if (!opened.opened() || !file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                if (opened.fd >= 0)
                    ::close(opened.fd);
                fail("Cannot read session file");
            }
            appendEntry(archive, file, QFile::decodeName(relative).toUtf8(), block);
        }
    }
    if (!writeAll(archive, bigEndian32(0)) || !archive.flush() || archive.pos() > kArchiveLimit || !archive.seek(0))
        fail("Archive write failed");
}

void extractSessionArchive(QIODevice& archive, const QString& destination)
{
    SessionArchiveExtractor extractor(destination);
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

void checkDownloadVolume(const QString& destination)
{
    const QString parent = QFileInfo(destination).absolutePath();
    if (!QFileInfo(parent).isDir())
        return;
    // Looked at in a staging folder of this run's, removed right after.
    platform::StagedFolder probe;
    if (probe.create(parent, platform::StagingKind::VaultDownload) && !platform::renamesFoldersWhole(probe.fd()))
        fail(kVolumeLosesFolders);
}

SessionArchiveExtractor::SessionArchiveExtractor(const QString& destination) : m_destination(destination)
{
    m_fieldSize = kVaultArchiveMagicSize;
    const QString parent = QFileInfo(destination).absolutePath();
    if (platform::pathOccupied(destination)) {
        failWith("Download destination exists");
    } else if (!QFileInfo(parent).isDir()) {
        failWith("Destination parent must exist");
    } else {
        // Named after this run: a later run removes it should this one die.
        m_staging = std::make_unique<platform::StagedFolder>();
        if (!m_staging->create(parent, platform::StagingKind::VaultDownload))
            failWith("Cannot stage download");
        else if (!platform::renamesFoldersWhole(m_staging->fd()))
            failWith(kVolumeLosesFolders);
    }
}

SessionArchiveExtractor::~SessionArchiveExtractor() = default;

void SessionArchiveExtractor::failWith(const char* message)
{
    if (m_failure == nullptr)
        m_failure = message;
}

void SessionArchiveExtractor::write(const char* data, qsizetype size)
{
    while (size > 0 && m_failure == nullptr) {
        if (m_part == Part::Ended)
            return failWith("Invalid archive ending");
        if (m_part == Part::Content) {
            const qint64 take = qMin(m_remaining, qint64(size));
            const qint64 at = m_file.pos();
            if (m_file.write(data, take) != take)
                return failWith("Truncated archive");
#if defined(__linux__)
            // The disk starts on these bytes now rather than when the
            // published folder is synced, which then has less left to wait
            // for. Only a start: the sync at publication stays what makes
            // the folder durable.
            if (take >= kWritebackStart && m_file.flush())
                ::sync_file_range(m_file.handle(), at, take, SYNC_FILE_RANGE_WRITE);
#endif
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
    struct stat existing {};
    if (folder < 0 || ::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        if (folder >= 0)
            ::close(folder);
        return failWith("Duplicate or unsafe archive file");
    }
    platform::UserFileRequest creating;
    creating.access = platform::UserFileRequest::Access::Write;
    creating.create = platform::UserFileRequest::Create::New;
    creating.mode = 0600;
    const int fd = platform::openUserFile(name.constData(), creating, folder).fd;
    ::close(folder);
    if (fd < 0 || !m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return failWith("Cannot create download file");
    }
    m_part = Part::Content;
    if (m_remaining == 0)
        closeEntry();
}

void SessionArchiveExtractor::closeEntry()
{
    const bool flushed = m_file.flush();
    m_file.close();
    if (!flushed)
        return failWith("Cannot flush download file");
    m_part = Part::PathLength;
    m_fieldSize = 4;
}

void SessionArchiveExtractor::finish()
{
    if (m_failure == nullptr) {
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
    m_file.close();
    if (m_failure != nullptr)
        fail(m_failure);
    // The destination was free when the first piece came; it must still be.
    if (platform::pathOccupied(m_destination))
        fail("Download destination exists");
    // Written to the disk first, so that a failure to do so is told as what
    // it is, and not as one of the rename that publishes the folder.
    QString reason;
    if (!m_staging->sync(m_destination, &reason))
        throw VaultError(QStringLiteral("Cannot save download to disk (%1)").arg(reason).toStdString());
    if (!m_staging->publish(m_destination, &reason)) {
        // Taken, or its staging name taken over meanwhile; otherwise the
        // system's own reason.
        if (errno == EEXIST || errno == ENOTEMPTY || errno == ESTALE)
            fail("Cannot publish download (destination must not exist)");
        throw VaultError(QStringLiteral("Cannot publish download (%1)").arg(reason).toStdString());
    }
}

}  // namespace sablecrest::vault
