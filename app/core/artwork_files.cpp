/*
 * Turns a picture file into a metadata record, and a record's picture back into a new file. The
 * import admits the path, reads that same file, has the engine judge the record and then
 * test-decodes the image, so a record is returned only after both accept it. The extraction bounds
 * and decodes the base64 text, writes a staging file and publishes it under the new name as its
 * last step. Cancellation is read between the steps, and nothing is published after it is seen.
 */
#include "core/artwork_files.h"

#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <sys/stat.h>

#include "core/engine_client.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

constexpr qint64 kArtworkReadLimit = kArtworkImportLimit + 1;
constexpr qint64 kExtractionTextLimit = 25165824;
// The text bound leaves room for this one: 16777216 bytes need 22369624 base64 characters. Text at
// its own limit could decode to 18874368 bytes, so both checks are needed.
constexpr qint64 kExtractionByteLimit = 16777216;

QString admissionRefusal() { return QStringLiteral("Choose a regular PNG or JPEG up to 8 MiB."); }

bool isPng(const QByteArray& bytes)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    return bytes.startsWith(signature);
}

// Wraps the record in a one-entry list of edits and sends it with five placeholder bytes instead
// of a real file. The callback fills `reply`; if it stays empty, the caller finds no "ok" and
// refuses the picture.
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
    // Admission by the path itself (a link is refused); the read then finds
    // the very file that was admitted or nothing.
    struct stat admitted {};
    if (!admitSideSource(path, kArtworkImportLimit, admitted))
        return FileResult(admissionRefusal(), false);
    const SideFileRead read = readSideSource(path, admitted, kArtworkReadLimit, hooks);
    if (read.outcome == SideReadOutcome::Changed)
        return FileResult(admissionRefusal(), false);
    if (read.outcome != SideReadOutcome::Read)
        return FileResult(read.error, false);
    // Growth within the limit is refused as well: 5000 bytes admitted and 6000 read do not match.
    const QByteArray& bytes = read.bytes;
    // A file that shrank during the read must not pass as a shorter picture;
    // one that grew past the limit goes on and is refused by the engine.
    if (bytes.size() <= kArtworkImportLimit && bytes.size() != admitted.st_size)
        return FileResult(admissionRefusal(), false);
    // The read above is not given the token, so a cancellation during it is noticed here.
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
    // The decoded image is only a test and is dropped; the record keeps the file's original bytes.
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
    // Checked before decoding, so oversized text never costs a second large buffer.
    if (text.size() > kExtractionTextLimit)
        return FileResult(QStringLiteral("Artwork exceeds extraction bounds."), false);
    // Qt's default decoding skips invalid characters, so damaged text may give fewer bytes or
    // none; the next check refuses an empty result, which also covers a record without data.
    const QByteArray bytes = QByteArray::fromBase64(text);
    if (bytes.isEmpty() || bytes.size() > kExtractionByteLimit)
        return FileResult(QStringLiteral("No extractable picture bytes."), false);

    QTemporaryFile staging(sideStagingTemplate(destination, platform::StagingKind::Artwork));
    if (!platform::openStaging(staging))
        return FileResult(staging.errorString(), false);
    QString error;
    switch (writeStaging(staging, bytes, token, hooks, error)) {
    case StagingOutcome::Cancelled:
        return FileResult(QStringLiteral("Cancelled."), true);
    case StagingOutcome::Failed:
        return FileResult(error, false);
    case StagingOutcome::Written:
        break;
    }
    // Buffered bytes can still fail to reach the file, so the flush must succeed before
    // publishing. This is also the last reading of the token.
    if (!staging.flush() || isCancelled(token))
        return FileResult(QStringLiteral("Artwork extraction failed or cancelled."), token);

    if (hooks.beforePublish)
        hooks.beforePublish();
    // The name was free at admission but may have been taken since, so publishing can still be
    // refused.
    if (!publishNewSideFile(staging, destination))
        return FileResult(QStringLiteral("Cannot publish artwork without overwriting an existing file."), false);

    FileResult result;
    result.ok = true;
    result.outputPath = QFileInfo(destination).absoluteFilePath();
    return result;
}

}  // namespace sablecrest
