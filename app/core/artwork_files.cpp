#include "core/artwork_files.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <algorithm>

#include <sys/stat.h>

#include "core/admission.h"
#include "core/engine_client.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

constexpr qint64 kArtworkReadLimit = kArtworkImportLimit + 1;
constexpr qint64 kExtractionTextLimit = 25165824;
constexpr qint64 kExtractionByteLimit = 16777216;

QString admissionRefusal() { return QStringLiteral("Choose a regular PNG or JPEG up to 8 MiB."); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isPng(const QByteArray& bytes)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    return bytes.startsWith(signature);
}

// Reads up to `limit` bytes from the start of `file` in blocks; false on a
// read error.
bool readUpTo(QFile& file, qint64 limit, QByteArray& bytes, const SideFileHooks& hooks)
{
    bytes.resize(qsizetype(limit));
    qint64 total = 0;
    for (int block = 0; total < limit; ++block) {
        if (hooks.beforeBlock)
            hooks.beforeBlock(block);
        const qint64 count = file.read(bytes.data() + total, std::min(kFileBlockSize, limit - total));
        if (count < 0)
            return false;
        if (count == 0)
            break;
        total += count;
    }
    bytes.resize(qsizetype(total));
    return true;
}

QJsonObject validatePicture(const QJsonObject& record)
{
    const QByteArray edits =
        QJsonDocument(QJsonObject{{QStringLiteral("__artwork"), QJsonArray{record}}}).toJson(QJsonDocument::Compact);
    static const QByteArray emptyTag("audio");
    QJsonObject reply;
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(emptyTag.constData()), uint64_t(emptyTag.size()),
                           edits.constData(), uint64_t(edits.size()), receiveEngineReplyObject, &reply);
    return reply;
}

}  // namespace

FileResult importArtworkFile(const QString& path, const CancelToken& token, const SideFileHooks& hooks)
{
    // Admission by the path itself (a link is refused), then an open that
    // never follows a link and must find the very file that was admitted,
    // so nothing swapped in between is read.
    const QByteArray native = QFile::encodeName(path);
    struct stat admitted {};
    if (path.isEmpty() || ::lstat(native.constData(), &admitted) != 0 || !S_ISREG(admitted.st_mode)
        || admitted.st_size < 1 || admitted.st_size > kArtworkImportLimit)
        return FileResult(admissionRefusal(), false);
    if (hooks.afterAdmission)
        hooks.afterAdmission();

    QFile file;
    struct stat opened {};
    QString openError;
    if (!openForReading(native, false, file, opened, openError)) {
        struct stat now {};
        if (::lstat(native.constData(), &now) != 0 || !S_ISREG(now.st_mode) || !sameFile(now, admitted))
            return FileResult(admissionRefusal(), false);
        return FileResult(openError, false);
    }
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, admitted) || opened.st_size != admitted.st_size)
        return FileResult(admissionRefusal(), false);

    QByteArray bytes;
    if (!readUpTo(file, kArtworkReadLimit, bytes, hooks))
        return FileResult(file.errorString(), false);
    // A file that shrank during the read must not pass as a shorter picture;
    // one that grew past the limit goes on and is refused by the engine.
    if (bytes.size() <= kArtworkImportLimit && bytes.size() != opened.st_size)
        return FileResult(admissionRefusal(), false);
    if (isCancelled(token))
        return FileResult(QStringLiteral("Cancelled."), true);

    const QJsonObject record{
        {QStringLiteral("mime"), isPng(bytes) ? QStringLiteral("image/png") : QStringLiteral("image/jpeg")},
        {QStringLiteral("type"), 3},
        {QStringLiteral("description"), QString()},
        {QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())},
        {QStringLiteral("readOnly"), false},
    };
    const QJsonObject reply = validatePicture(record);
    if (reply.value(QStringLiteral("ok")).toBool() != true)
        return FileResult(reply.value(QStringLiteral("error")).toString(), false);
    if (isCancelled(token))
        return FileResult(QStringLiteral("Cancelled."), true);
    if (QImage::fromData(bytes).isNull())
        return FileResult(QStringLiteral("The artwork could not be decoded as an image."), false);

    FileResult result;
    result.ok = true;
    result.artwork = record.toVariantMap();
    return result;
}

FileResult extractArtworkFile(const QVariantMap& record, const QString& destination, const CancelToken& token,
                              const SideFileHooks& hooks)
{
    if (!admitNewSideFile(destination))
        return FileResult(QStringLiteral("Choose a new artwork filename in an existing folder."), false);
    if (hooks.afterAdmission)
        hooks.afterAdmission();

    const QByteArray text = record.value(QStringLiteral("data")).toString().toLatin1();
    if (text.size() > kExtractionTextLimit)
        return FileResult(QStringLiteral("Artwork exceeds extraction bounds."), false);
    const QByteArray bytes = QByteArray::fromBase64(text);
    if (bytes.isEmpty() || bytes.size() > kExtractionByteLimit)
        return FileResult(QStringLiteral("No extractable picture bytes."), false);

    QTemporaryFile staging(sideStagingTemplate(destination, QStringLiteral(".sablecrest-artwork-XXXXXX.tmp")));
    if (!staging.open())
        return FileResult(staging.errorString(), false);
    int block = 0;
    for (qint64 offset = 0; offset < bytes.size(); offset += kFileBlockSize, ++block) {
        if (hooks.beforeBlock)
            hooks.beforeBlock(block);
        if (isCancelled(token))
            return FileResult(QStringLiteral("Cancelled."), true);
        const qint64 length = std::min<qint64>(kFileBlockSize, bytes.size() - offset);
        if (staging.write(bytes.constData() + offset, length) != length)
            return FileResult(staging.errorString(), false);
    }
    if (!staging.flush() || isCancelled(token))
        return FileResult(QStringLiteral("Artwork extraction failed or cancelled."), token);

    if (hooks.beforePublish)
        hooks.beforePublish();
    if (!publishNewSideFile(staging, destination))
        return FileResult(QStringLiteral("Cannot publish artwork without overwriting an existing file."), false);

    FileResult result;
    result.ok = true;
    result.outputPath = QFileInfo(destination).absoluteFilePath();
    return result;
}

}  // namespace sablecrest
