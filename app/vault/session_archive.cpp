#include "vault/session_archive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "vault/vault_files.h"

namespace sablecrest::vault {

namespace {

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

// Exactly `size` bytes, or fewer when the device ends or fails.
QByteArray readExactly(QIODevice& device, qint64 size)
{
    QByteArray bytes = device.read(size);
    while (bytes.size() < size) {
        const QByteArray more = device.read(size - bytes.size());
        if (more.isEmpty())
            break;
        bytes += more;
    }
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

// The regular files of the bundle, at any depth, in the order of the walk.
QStringList bundleFiles(const QString& folder)
{
    QStringList files;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const platform::FileIdentity identity = platform::fileIdentity(path);
        if (identity.symlink)
            fail("Bundle symlinks are refused");
        if (!identity.regular)
            continue;
        if (files.size() == kArchiveEntryLimit)
            fail("Too many bundle files");
        files.append(path);
    }
    return files;
}

// `block` is the copy buffer, one for the whole archive.
void appendEntry(QIODevice& archive, const QString& path, const QByteArray& name, QByteArray& block)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("Cannot read session file");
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
    if (!archive.open())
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

    const QStringList files = history ? QStringList{QFileInfo(source).absoluteFilePath()} : bundleFiles(source);
    if (files.isEmpty())
        fail("Empty session");
    const QDir base(source);
    QByteArray block(kCopyBlock, Qt::Uninitialized);
    for (const QString& path : files) {
        const QString name = history ? QFileInfo(path).fileName() : base.relativeFilePath(path);
        appendEntry(archive, path, name.toUtf8(), block);
    }
    if (!writeAll(archive, bigEndian32(0)) || !archive.flush() || archive.pos() > kArchiveLimit || !archive.seek(0))
        fail("Archive write failed");
}

void extractSessionArchive(QIODevice& archive, const QString& destination)
{
    if (platform::pathOccupied(destination))
        fail("Download destination exists");
    const QString parent = QFileInfo(destination).absolutePath();
    if (!QFileInfo(parent).isDir())
        fail("Destination parent must exist");
    // Named after this run: a later run removes it should this one die.
    QTemporaryDir staging(platform::ownedStagingTemplate(parent, platform::StagingKind::VaultDownload));
    if (!staging.isValid())
        fail("Cannot stage download");
    const QDir root(staging.path());

    if (!archive.seek(0) || readExactly(archive, kVaultArchiveMagicSize) != vaultArchiveMagic())
        fail("Invalid session archive");

    int entries = 0;
    QByteArray block(kCopyBlock, Qt::Uninitialized);
    // The buffer held decrypted bytes: wiped whichever way this ends.
    const auto wipeBlock = qScopeGuard([&block] { wipe(block); });
    for (;;) {
        const QByteArray lengthBytes = readExactly(archive, 4);
        const qint32 length = lengthBytes.size() == 4 ? qFromBigEndian<qint32>(lengthBytes.constData()) : -1;
        if (length < 0 || length > kArchivePathLimit)
            fail("Invalid archive path length");
        if (length == 0) {
            if (entries == 0 || !archive.atEnd())
                fail("Invalid archive ending");
            if (!platform::moveWithoutReplace(staging.path(), destination))
                fail("Cannot publish download (destination must not exist)");
            staging.setAutoRemove(false);
            return;
        }
        const QByteArray path = readExactly(archive, length);
        if (path.size() != length)
            fail("Invalid archive path");
        if (const char* problem = archivePathProblem(path))
            fail(problem);
        const QByteArray sizeBytes = readExactly(archive, 8);
        const qint64 size = sizeBytes.size() == 8 ? qFromBigEndian<qint64>(sizeBytes.constData()) : -1;
        if (size < 0 || size > kArchiveLimit || ++entries > kArchiveEntryLimit)
            fail("Invalid archive file size");

        const QString target = root.filePath(QString::fromUtf8(path));
        if (platform::pathOccupied(target) || !QDir().mkpath(QFileInfo(target).absolutePath()))
            fail("Duplicate or unsafe archive file");
        const int descriptor = ::open(QFile::encodeName(target).constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0)
            fail("Cannot create download file");
        QFile file;
        if (!file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(descriptor);
            fail("Cannot create download file");
        }
        qint64 remaining = size;
        while (remaining > 0) {
            const qint64 read = archive.read(block.data(), qMin(remaining, kCopyBlock));
            if (read <= 0 || file.write(block.constData(), read) != read)
                fail("Truncated archive");
            remaining -= read;
        }
        if (!file.flush())
            fail("Cannot flush download file");
    }
}

}  // namespace sablecrest::vault
