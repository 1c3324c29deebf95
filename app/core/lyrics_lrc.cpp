#include "core/lyrics_lrc.h"

#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <sys/stat.h>

#include "core/admission.h"
#include "core/engine_client.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

constexpr qint64 kLrcReadLimit = kLrcFileLimit + 1;

QString importRefusal() { return QStringLiteral("Choose a regular UTF-8 .lrc file up to 256 KiB."); }
QString changedWhileReading() { return QStringLiteral("The lyric file changed while reading. Import it again."); }
QString stagingFailure() { return QStringLiteral("Could not stage and verify LRC export."); }

FileResult cancelled() { return FileResult(QStringLiteral("Cancelled."), true); }

bool flag(const QVariantMap& metadata, const char* key) { return metadata.value(QLatin1String(key)).toBool(); }

bool hasLrcSuffix(const QString& path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("lrc"), Qt::CaseInsensitive) == 0;
}

// The record's cues with each line's leading new-line mark removed; false
// when a later cue continues the line before (a syllable).
bool completeLines(const QVariantList& cues, QVariantList& lines)
{
    for (qsizetype index = 0; index < cues.size(); ++index) {
        QVariantMap cue = cues.at(index).toMap();
        QString text = cue.value(QStringLiteral("text")).toString();
        if (index > 0) {
            const qsizetype mark = newLineMarkLength(text);
            if (mark == 0)
                return false;
            text.remove(0, mark);
        }
        cue.insert(QStringLiteral("text"), text);
        lines.append(cue);
    }
    return true;
}

// Writes `bytes` to the open staging file and reads them back, through a
// description of its own: what the file system holds for every later
// reader, not what the writing description may keep to itself (a FUSE
// driver for FAT answers reads through that one with zeros where the last
// cluster is partly written).
bool stageAndVerify(QTemporaryFile& staging, const QByteArray& bytes, const SideFileHooks& hooks)
{
    QString error;
    if (writeStaging(staging, bytes, CancelToken(), hooks, error) != StagingOutcome::Written || !staging.flush())
        return false;
    QFile stored;
    struct stat info {};
    if (!openForReading(QByteArray("/proc/self/fd/") + QByteArray::number(staging.handle()), true, stored, info,
                        error))
        return false;
    const QByteArray read = stored.read(bytes.size() + 1);
    return stored.error() == QFileDevice::NoError && read == bytes;
}

}  // namespace

qsizetype newLineMarkLength(const QString& cueText)
{
    if (cueText.startsWith(QLatin1String("\r\n")))
        return 2;
    return cueText.startsWith(QLatin1Char('\n')) || cueText.startsWith(QLatin1Char('\r')) ? 1 : 0;
}

QVariantMap lyricsEditState(const QVariantMap& metadata, const QVariantList& records)
{
    if (!flag(metadata, "lyricsWritable") || flag(metadata, "sourceReadOnly") || flag(metadata, "requiresConversion"))
        return QVariantMap{
            {QStringLiteral("ok"), false},
            {QStringLiteral("error"),
             QStringLiteral("Lyrics are read only for this source. Convert supported older ID3 before editing.")}};

    // A missing version or source goes as null, which the engine refuses.
    const QVariantMap request{
        {QStringLiteral("version"), metadata.value(QStringLiteral("lyricsVersion"), QVariant::fromValue(nullptr))},
        {QStringLiteral("source"), metadata.value(QStringLiteral("lyrics"), QVariant::fromValue(nullptr))},
        {QStringLiteral("limited"), flag(metadata, "lyricsLimited")},
        {QStringLiteral("records"), records},
    };
    return callEngineRequest(&fernlock_lyrics_validate, request);
}

QVariantMap requestLrcParse(const QString& text)
{
    return callEngineRequest(&fernlock_lrc_request,
                             QVariantMap{{QStringLiteral("action"), QStringLiteral("parse")},
                                         {QStringLiteral("text"), text}});
}

FileResult importLrcFile(const QString& path, const CancelToken& token, const SideFileHooks& hooks)
{
    struct stat admitted {};
    if (!hasLrcSuffix(path) || !admitSideSource(path, kLrcFileLimit, admitted))
        return FileResult(importRefusal(), false);
    if (isCancelled(token))
        return cancelled();

    // The read never follows a link and finds the admitted file, whole and
    // unchanged, or refuses.
    const SideFileRead read = readSideSource(path, admitted, kLrcReadLimit, hooks);
    if (read.outcome == SideReadOutcome::OpenFailed)
        return FileResult(read.error, false);
    if (read.outcome != SideReadOutcome::Read || read.bytes.size() != admitted.st_size
        || read.currentSize != admitted.st_size)
        return FileResult(changedWhileReading(), false);

    // Stateless, so that a sequence cut off at the end counts as invalid
    // instead of being held back as state and dropped; a leading byte-order
    // mark is still dropped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(read.bytes);
    if (decoder.hasError())
        return FileResult(QStringLiteral("The LRC file is not valid UTF-8. Convert its encoding explicitly first."),
                          false);

    QVariantMap reply = requestLrcParse(text);
    if (reply.value(QStringLiteral("ok")).toBool() != true)
        return FileResult(reply.value(QStringLiteral("error")).toString(), false);
    if (isCancelled(token))
        return cancelled();

    reply.insert(QStringLiteral("sourcePath"), QFileInfo(path).absoluteFilePath());
    FileResult result;
    result.ok = true;
    result.lyricsImport = reply;
    return result;
}

FileResult exportLrcFile(const QVariantMap& record, const QString& destination, const CancelToken& token,
                         const SideFileHooks& hooks)
{
    if (record.value(QStringLiteral("readOnly")).toBool()
        || record.value(QStringLiteral("kind")).toString() != QLatin1String("synchronized")
        || record.value(QStringLiteral("timestampFormat")).toInt() != 2
        || record.value(QStringLiteral("contentType")).toInt() != 1)
        return FileResult(QStringLiteral("LRC export needs editable millisecond lyric cues."), false);

    QVariantList lines;
    if (!completeLines(record.value(QStringLiteral("cues")).toList(), lines))
        return FileResult(QStringLiteral("Simple LRC needs complete lines. Syllable cues require an explicit "
                                         "conversion; original preserved."),
                          false);

    // The engine formats first, so a record it refuses is reported before an
    // unusable destination.
    const QVariantMap reply = callEngineRequest(&fernlock_lrc_request,
                                                QVariantMap{{QStringLiteral("action"), QStringLiteral("format")},
                                                            {QStringLiteral("cues"), lines},
                                                            {QStringLiteral("metadata"), QVariantList()}});
    if (reply.value(QStringLiteral("ok")).toBool() != true)
        return FileResult(reply.value(QStringLiteral("error")).toString(), false);

    if (!hasLrcSuffix(destination) || !admitNewSideFile(destination))
        return FileResult(QStringLiteral("Choose a new .lrc filename in an existing folder."), false);
    if (hooks.afterAdmission)
        hooks.afterAdmission();
    if (isCancelled(token))
        return cancelled();

    const QByteArray bytes = reply.value(QStringLiteral("text")).toString().toUtf8();
    QTemporaryFile staging(sideStagingTemplate(destination, platform::StagingKind::Lyrics));
    if (!platform::openStaging(staging) || !stageAndVerify(staging, bytes, hooks))
        return FileResult(stagingFailure(), false);

    if (hooks.beforePublish)
        hooks.beforePublish();
    if (isCancelled(token))
        return cancelled();
    if (!publishNewSideFile(staging, destination))
        return FileResult(QStringLiteral("Cannot publish lyrics without overwriting an existing file."), false);

    FileResult result;
    result.ok = true;
    result.outputPath = QFileInfo(destination).absoluteFilePath();
    return result;
}

}  // namespace sablecrest
