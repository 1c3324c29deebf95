#include "check/structure_check.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "check/chapter_track.h"
#include "check/inspection_tools.h"
#include "check/mp4_atom_map.h"
#include "core/tool_runner.h"
#include "core/admission.h"
#include "core/open_file.h"
#include "core/side_task.h"
#include "core/technical.h"
#include "avmedia/inspection.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

const QString kCancelled = QStringLiteral("Cancelled.");
const QString kPassed = QStringLiteral("passed");
const QString kFailed = QStringLiteral("failed");
const QString kUnverified = QStringLiteral("unverified");
const QString kStatus = QStringLiteral("status");
const QString kDetail = QStringLiteral("detail");
const QString kEntries = QStringLiteral("entries");
const QString kTitle = QStringLiteral("title");
const QString kStartTime = QStringLiteral("startTime");
const QString kConflictIndex = QStringLiteral("conflictIndex");

// What the metadata reader answers for a file whose format it cannot name.
constexpr char kUnnamedFormat[] = "no format could be determined from the provided file";

constexpr int kProbeTimeLimitMs = 30000;
constexpr int kDecodeTimeLimitMs = 600000;
constexpr qsizetype kMaxStreams = 128;
constexpr qsizetype kMaxChapters = 512;
// Two chapter starts within this many seconds are the same start.
constexpr double kStartTolerance = 0.005;

const QString kScope = QStringLiteral(
    "Complete file identity; metadata parser admission; bounded MP4 atom topology and supported referenced text "
    "samples when applicable; container/stream inspection; strict complete audio decode. Unknown atom payloads, "
    "unsupported chapter-track layouts and codec CRCs are not certified. This is not repair authorization.");

QVariantMap checkMap(const QString& status, const QString& detail)
{
    return {{kStatus, status}, {kDetail, detail}};
}

// A nonempty regular file that is no link, is readable and fits the limit.
bool admitted(const QString& path, qint64& size)
{
    struct stat info {};
    const QByteArray nativePath = QFile::encodeName(path);
    if (path.isEmpty() || ::lstat(nativePath.constData(), &info) != 0 || !S_ISREG(info.st_mode)
        || ::access(nativePath.constData(), R_OK) != 0)
        return false;
    size = info.st_size;
    return size > 0 && size <= kMaxAudioFileSize;
}

// An open of the check's file that found another file at its name than the
// one hashed first, or a link there now: a change of the file, even when
// what is there holds the same bytes.
bool anotherFileAt(const platform::UserFile& opened)
{
    return opened.status == platform::UserFileStatus::Changed
           || (opened.status == platform::UserFileStatus::Failed && opened.error == ELOOP);
}

bool isMp4Suffix(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("mp4") || suffix == QLatin1String("m4a") || suffix == QLatin1String("m4b");
}

QVariantList listOf(const QVariantMap& map, const QString& key) { return map.value(key).toList(); }

// The nonzero track IDs that the chapter references of a soundly mapped MP4
// file name.
QSet<quint64> referencedChapterTracks(const QVariantMap& layout)
{
    QSet<quint64> tracks;
    if (layout.value(QStringLiteral("topologyStatus")).toString() != kPassed)
        return tracks;
    for (const QVariant& item : listOf(layout, QStringLiteral("chapterModels"))) {
        const QVariantMap model = item.toMap();
        if (model.value(QStringLiteral("kind")).toString() != QLatin1String("quicktime-track-reference"))
            continue;
        for (const QVariant& id : listOf(model, QStringLiteral("trackIds"))) {
            if (const quint64 track = id.toULongLong(); track != 0)
                tracks.insert(track);
        }
    }
    return tracks;
}

// ffprobe's `id` of a stream as a track ID: a text in any base its prefix
// names, or a number inside the 32-bit range.
std::optional<quint64> trackIdOf(const QJsonValue& id)
{
    if (id.isString()) {
        bool ok = false;
        const quint64 value = id.toString().toULongLong(&ok, 0);
        return ok ? std::optional<quint64>(value) : std::nullopt;
    }
    if (id.isDouble()) {
        const double value = id.toDouble();
        if (value >= 0 && value <= 4294967295.0)
            return quint64(value);
    }
    return std::nullopt;
}

// What the check takes from ffprobe's stream list.
struct StreamLayout {
    QVariantList rows;
    int audioStreams = 0;
    bool additionalStreams = false;
};

StreamLayout describeStreams(const QJsonArray& streams, const QSet<quint64>& referencedTracks)
{
    StreamLayout layout;
    for (const QJsonValue& value : streams) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QLatin1String("codec_type")).toString();
        const QString codec = stream.value(QLatin1String("codec_name")).toString();
        const QString tag = stream.value(QLatin1String("codec_tag_string")).toString();
        const std::optional<quint64> trackId = trackIdOf(stream.value(QLatin1String("id")));
        const bool chapterTrack = trackId && referencedTracks.contains(*trackId)
                                  && (type == QLatin1String("data") || type == QLatin1String("subtitle"))
                                  && (tag == QLatin1String("text") || tag == QLatin1String("tx3g")
                                      || codec == QLatin1String("mov_text"));
        if (type == QLatin1String("audio")) {
            ++layout.audioStreams;
        } else if (!chapterTrack) {
            const bool coverArt = type == QLatin1String("video")
                                  && stream.value(QLatin1String("disposition"))
                                             .toObject()
                                             .value(QLatin1String("attached_pic"))
                                             .toInt()
                                         == 1;
            if (!coverArt)
                layout.additionalStreams = true;
        }
        layout.rows.append(QVariantMap{
            {QStringLiteral("index"), stream.value(QLatin1String("index")).toInt()},
            {QStringLiteral("type"), type},
            {QStringLiteral("codec"), codec},
            {QStringLiteral("chapterTrack"), chapterTrack},
            {QStringLiteral("trackId"), trackId ? QVariant::fromValue(*trackId) : QVariant()},
        });
    }
    return layout;
}

// A chapter time of ffprobe's JSON (a decimal text) in seconds.
bool parseTime(const QJsonValue& value, double& seconds)
{
    bool ok = false;
    seconds = value.toString().toDouble(&ok);
    return ok && std::isfinite(seconds);
}

// The first disagreement of the Nero chapter lists with the demuxed entries,
// as an error text and the index of the chapter it singles out (or -1).
void compareChapterLists(const QVariantMap& containerLayout, const QVariantList& entries, QString& error,
                         int& conflictIndex)
{
    for (const QVariant& item : listOf(containerLayout, QStringLiteral("chapterModels"))) {
        const QVariantMap model = item.toMap();
        if (model.value(QStringLiteral("kind")).toString() != QLatin1String("nero-chpl"))
            continue;
        const QString status = model.value(kStatus).toString();
        if (status == QLatin1String("corrupt")) {
            error = QStringLiteral("MP4 chapter list is malformed: ") + model.value(kDetail).toString();
            conflictIndex = model.value(QStringLiteral("count")).toInt();
            return;
        }
        if (status != QLatin1String("parsed"))
            continue;
        const QVariantList chapters = listOf(model, QStringLiteral("chapters"));
        if (chapters.size() != entries.size()) {
            error = QStringLiteral("MP4 chapter list and demuxed chapter timeline have different entry counts.");
            return;
        }
        for (qsizetype i = 0; i < chapters.size(); ++i) {
            const QVariantMap chapter = chapters.at(i).toMap();
            const QVariantMap entry = entries.at(i).toMap();
            const double listStart = double(chapter.value(QStringLiteral("start100ns")).toULongLong()) / 10000000.0;
            const QString listTitle = chapter.value(kTitle).toString();
            const QString entryTitle = entry.value(kTitle).toString();
            if (std::abs(listStart - entry.value(kStartTime).toDouble()) > kStartTolerance
                || listTitle != entryTitle) {
                error = QStringLiteral("MP4 chapter list and demuxed timeline disagree at chapter %1: list '%2' vs "
                                       "demuxer '%3'.")
                            .arg(i + 1)
                            .arg(listTitle, entryTitle);
                conflictIndex = int(i);
                return;
            }
        }
    }
}

// The container row once ffprobe has read the file as the demuxer the
// program chose: what the bytes themselves show comes first. A file is not
// what its extension names (text saved as .flac, which the demuxer named by
// the extension may read as an empty stream), or an MP4 track keeps its
// media data in another file, which no tool here opens (ffmpeg decodes
// nothing of such a track, or reads whatever lies at its offsets in this
// file). Otherwise a demuxer that refused the file without a reason of its
// own, which ffmpeg words as the system's "Operation not permitted", gets
// words of its own.
void judgeContainer(QVariantMap& container, const ToolInputs& probed, const QString& probeInput, const QString& path,
                    const QVariantMap& layout)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    QString fault;
    if (!av::demuxerFor(suffix.toStdString()).empty() && !probed.bytesMatchExtension(probeInput))
        fault = QStringLiteral("The file's contents are not what its .%1 extension names.").arg(suffix);
    else if (layout.value(QStringLiteral("externalData")).toBool())
        fault = QStringLiteral("A track's media data lie in another file, which the check does not read.");
    else if (container.value(kStatus).toString() == kFailed
             && container.value(kDetail).toString().trimmed().endsWith(QLatin1String(": Operation not permitted")))
        fault = QStringLiteral("The container could not be read: it is damaged or in a form the reader does not "
                               "support.");
    if (fault.isEmpty())
        return;
    container.insert(kStatus, kFailed);
    container.insert(kDetail, fault);
}

// How much audio ffmpeg's run decoded, in microseconds: the output time of
// its last progress report ("-progress"); 0 when it tells none.
qint64 decodedMicroseconds(const QByteArray& progress)
{
    const QByteArray key = "\nout_time_us=";
    const QByteArray text = '\n' + progress;
    const qsizetype at = text.lastIndexOf(key);
    if (at < 0)
        return 0;
    const qsizetype start = at + key.size();
    const qsizetype end = text.indexOf('\n', start);
    bool ok = false;
    const qint64 value = text.mid(start, end < 0 ? -1 : end - start).trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

// The metadata row's words when the metadata reader could not name the
// file's format (it answers only that none could be determined): what the
// stream inspection found the file to be, which that reader does not read.
// `container` is the container row, `streams` the stream rows and `head`
// the file's first bytes.
QString unnamedFormatWords(const QVariantMap& container, const QVariantList& streams, const QByteArray& head)
{
    const QString format = container.value(QStringLiteral("format")).toString();
    QString codec;
    for (const QVariant& row : streams)
        if (row.toMap().value(QStringLiteral("type")).toString() == QLatin1String("audio"))
            codec = row.toMap().value(QStringLiteral("codec")).toString();
    QString kind;
    if (format == QLatin1String("wav") && (head.startsWith("RF64") || head.startsWith("BW64")))
        kind = QStringLiteral("RF64 WAV files (WAV beyond 4 GiB)");
    else if (format == QLatin1String("ogg") && codec == QLatin1String("flac"))
        kind = QStringLiteral("FLAC audio in an Ogg container");
    if (kind.isEmpty())
        return QStringLiteral("The metadata reader does not recognise this file's format, so its tags cannot be "
                              "read or edited here. Original bytes are retained.");
    return QStringLiteral("The metadata reader does not read %1, so the tags of this file cannot be read or "
                          "edited here. Original bytes are retained.")
        .arg(kind);
}

// Why the audio of the file held open at `fd` ends before the file says it
// does (the decode row's words), read in-process from its packets, none of
// them decoded; empty when it ends where the file declares, or when the
// reading cannot tell. A decoder stops cleanly at the end of what is there,
// so only this comparison tells a file cut short by a few kilobytes.
QString cutShort(int fd, const QString& container, const CancelToken& token)
{
    av::Source source;
    source.descriptor = fd;
    source.container = container.toStdString();
    av::Limits limits = audioLimits(token, kProbeTimeLimitMs);
    limits.hashTimeLimitMs = kDecodeTimeLimitMs;
    limits.digest = false;
    limits.ending = true;
    const av::Inspection reading = av::inspect(source, limits, av::Hash::Packets);
    if (reading.outcome != av::Outcome::Ok)
        return {};
    switch (reading.ending) {
    case av::Inspection::Ending::Whole:
        break;
    case av::Inspection::Ending::Short:
        return QStringLiteral("The audio ends after %1 s, short of the %2 s the file declares: the file is cut short.")
            .arg(QString::number(reading.presentSeconds, 'f', 3), QString::number(reading.declaredSeconds, 'f', 3));
    case av::Inspection::Ending::InsideFrame:
        return QStringLiteral("The audio ends inside a frame: the file is cut short.");
    case av::Inspection::Ending::InsidePage:
        return QStringLiteral("The Ogg stream ends inside a page: the file is cut short.");
    case av::Inspection::Ending::NoEndPage:
        return QStringLiteral("The Ogg stream ends without its end-of-stream page: the file is cut short.");
    }
    return {};
}

// Overall "checks-passed" needs every one of these.
bool allChecksPassed(const FileResult& opened, const QVariantMap& report, bool mp4)
{
    const QVariantMap& metadata = opened.snapshot.metadata;
    auto statusOf = [&report](const QString& key) { return report.value(key).toMap().value(kStatus).toString(); };
    if (!opened.ok || !metadata.value(QStringLiteral("chapterWarning")).toString().isEmpty()
        || metadata.value(QStringLiteral("chaptersLimited")).toBool()
        || metadata.value(QStringLiteral("sourceReadOnly")).toBool()
        || metadata.value(QStringLiteral("requiresConversion")).toBool()
        || statusOf(QStringLiteral("container")) != kPassed)
        return false;
    if (mp4) {
        const QString samples = statusOf(QStringLiteral("chapterSamples"));
        if (statusOf(QStringLiteral("containerLayout")) != kPassed
            || (samples != QLatin1String("absent") && samples != kPassed)
            || statusOf(QStringLiteral("chapterTimeline")) != kPassed)
            return false;
    }
    return statusOf(QStringLiteral("audioDecode")) == kPassed;
}

}  // namespace

QVariantMap buildChapterTimeline(const QJsonValue& chapters, const QVariantMap& containerLayout,
                                 const QSet<quint64>& referencedTracks, const QVariantMap& chapterSamples)
{
    if (!chapters.isArray() || chapters.toArray().size() > kMaxChapters) {
        QVariantMap timeline = checkMap(
            kUnverified, QStringLiteral("Demuxer chapter list is missing or exceeds the 512-entry inspection bound."));
        timeline.insert(kEntries, QVariantList());
        return timeline;
    }

    QVariantList entries;
    QString error;
    double previousStart = -1;
    for (const QJsonValue& value : chapters.toArray()) {
        const QJsonObject chapter = value.toObject();
        double start = 0;
        double end = 0;
        if (!parseTime(chapter.value(QLatin1String("start_time")), start)
            || !parseTime(chapter.value(QLatin1String("end_time")), end) || start < 0 || !(start < end)
            || start < previousStart) {
            error = QStringLiteral("Demuxer chapter times are missing, invalid or out of order.");
            break;
        }
        previousStart = start;
        entries.append(QVariantMap{
            {kStartTime, start},
            {QStringLiteral("endTime"), end},
            {kTitle, chapter.value(QLatin1String("tags")).toObject().value(QLatin1String("title")).toString()},
        });
    }

    int conflictIndex = -1;
    if (error.isEmpty()) {
        compareChapterLists(containerLayout, entries, error, conflictIndex);
        if (entries.isEmpty() && !referencedTracks.isEmpty())
            error = QStringLiteral("Referenced MP4 chapter track has no demuxed chapter entries.");
    }

    QVariantMap timeline{
        {kStatus, error.isEmpty() ? kPassed : kFailed},
        {kDetail, error.isEmpty() ? QStringLiteral("%1 ordered demuxer chapter %2; recognized chapter lists "
                                                   "agree when present. Sample bytes are not independently certified.")
                                        .arg(QString::number(entries.size()),
                                             entries.size() == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                                  : error},
        {kEntries, entries},
        {kConflictIndex, conflictIndex},
    };

    if (chapterSamples.value(kStatus).toString() != kPassed)
        return timeline;
    const QVariantList samples = listOf(chapterSamples, QStringLiteral("samples"));
    if (samples.size() != entries.size()) {
        timeline.insert(kStatus, kFailed);
        timeline.insert(kDetail,
                        QStringLiteral("Referenced chapter text samples and demuxed timeline have different entry counts."));
        return timeline;
    }
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const QVariantMap sample = samples.at(i).toMap();
        const QVariantMap entry = entries.at(i).toMap();
        if (sample.value(kTitle).toString() != entry.value(kTitle).toString()
            || std::abs(sample.value(kStartTime).toDouble() - entry.value(kStartTime).toDouble()) > kStartTolerance) {
            timeline.insert(kStatus, kFailed);
            timeline.insert(kDetail, QStringLiteral("Chapter text sample and demuxed timeline disagree at chapter %1.")
                                         .arg(i + 1));
            timeline.insert(kConflictIndex, int(i));
            return timeline;
        }
    }
    if (timeline.value(kStatus).toString() == kPassed)
        timeline.insert(kDetail, QStringLiteral("%1 ordered %2 across the text samples, demuxer and "
                                                "recognized chapter lists.")
                                     .arg(QString::number(entries.size()),
                                          entries.size() == 1 ? QStringLiteral("chapter agrees")
                                                              : QStringLiteral("chapters agree")));
    return timeline;
}

FileResult runStructureCheck(const QString& path, const CancelToken& token, const platform::ExpectedFile* expected)
{
    // Admission.
    qint64 size = 0;
    if (!admitted(path, size))
        return FileResult(
            QStringLiteral("Choose a nonempty regular readable file up to 4 GiB; symbolic links are not checked."),
            false);

    // Identity at the start. Only the folder is resolved: a link put at the
    // name since admission is refused by the first open below, never
    // followed to another file that the whole check would then read.
    const QString canonicalPath = canonicalInFolder(path);
    QString failure;
    platform::UserFile hashed;
    const QByteArray sourceDigest = hashFileForCheck(canonicalPath, token, failure, expected, &hashed);
    if (sourceDigest.isEmpty())
        return FileResult(failure, token);
    // Every later read of the check is of this very file: the open job, the
    // atom map, the chapter track, the tools' inputs and the final hash open
    // the name again without following a link and refuse any other file
    // found there, which ends the check.
    const platform::ExpectedFile identity = platform::ExpectedFile::identityOf(hashed.info);
    platform::UserFileRequest sameFile;
    sameFile.expected = &identity;
    const QString changedDuringCheck = QStringLiteral("The file changed during the check. Results were discarded.");
    QVariantMap report{
        {QStringLiteral("path"), canonicalPath},
        {QStringLiteral("sourceSha256"), QString::fromLatin1(sourceDigest.toHex())},
        {QStringLiteral("size"), size},
    };

    // Metadata through the open job the workspace uses.
    platform::UserFile metadataOpen;
    const FileResult opened = openAudioFile(canonicalPath, token, TechnicalProbe::Run, &identity, &metadataOpen);
    if (isCancelled(token))
        return FileResult(kCancelled, true);
    const QString changedDuringMetadata = QStringLiteral("The file changed during metadata inspection.");
    if (anotherFileAt(metadataOpen))
        return FileResult(changedDuringMetadata, false);
    const QVariantMap& engineMetadata = opened.snapshot.metadata;
    const bool protectedMetadata = engineMetadata.value(QStringLiteral("sourceReadOnly")).toBool()
                                   || engineMetadata.value(QStringLiteral("requiresConversion")).toBool();
    report.insert(QStringLiteral("metadata"),
                  QVariantMap{
                      {kStatus, opened.ok ? QStringLiteral("admitted") : kUnverified},
                      {kDetail, opened.ok && protectedMetadata
                                    ? QStringLiteral("Metadata is protected or requires separate reviewed "
                                                     "conversion. Original bytes are retained.")
                                    : opened.message},
                      {QStringLiteral("readOnly"), engineMetadata.value(QStringLiteral("sourceReadOnly"))},
                      {QStringLiteral("format"), opened.snapshot.format},
                  });
    if (opened.ok) {
        if (opened.snapshot.sha256 != sourceDigest)
            return FileResult(changedDuringMetadata, false);
        for (const char* key : {"chapters", "chapterWarning", "chaptersLimited"})
            report.insert(QLatin1String(key), engineMetadata.value(QLatin1String(key)));
    }

    // Container layout, and for MP4 the referenced chapter text track.
    const bool mp4 = opened.ok ? opened.snapshot.format == QLatin1String("Mp4") : isMp4Suffix(canonicalPath);
    platform::UserFile layoutOpen;
    const QVariantMap containerLayout = inspectContainerLayout(
        canonicalPath, mp4 ? QStringLiteral("Mp4") : QString(), token, &identity, &layoutOpen);
    if (anotherFileAt(layoutOpen))
        return FileResult(changedDuringCheck, token);
    report.insert(QStringLiteral("containerLayout"), containerLayout);
    QVariantMap chapterSamples;
    if (mp4) {
        platform::UserFile trackOpen;
        chapterSamples = inspectChapterTrack(canonicalPath, containerLayout, token, &identity, &trackOpen);
        if (anotherFileAt(trackOpen))
            return FileResult(changedDuringCheck, token);
        report.insert(QStringLiteral("chapterSamples"), chapterSamples);
    }

    // The file held open for what the check reads of it in-process.
    QFile held;
    if (!platform::openUserFile(held, QFile::encodeName(canonicalPath), sameFile))
        return FileResult(changedDuringCheck, token);

    // Streams, format and demuxed chapters from ffprobe.
    ToolInputs probed;
    const QString probeInput = probed.add(canonicalPath, sameFile);
    if (probeInput.isEmpty())
        return FileResult(probed.refusal(changedDuringCheck), token);
    const InspectionToolRun probe = runInspectionTool(
        findInspectionTool(QStringLiteral("ffprobe")),
        QStringList{QStringLiteral("-v"), QStringLiteral("error")} + probed.formatArguments(probeInput)
            + QStringList{QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-show_streams"),
                          QStringLiteral("-show_format"), QStringLiteral("-show_chapters"), QStringLiteral("-of"),
                          QStringLiteral("json"), probeInput},
        kProbeTimeLimitMs, token, &probed);
    QVariantMap container = checkStatusRow(probe);
    QVariantMap chapterTimeline =
        checkMap(kUnverified, QStringLiteral("No bounded demuxer chapter timeline was available."));
    chapterTimeline.insert(kEntries, QVariantList());
    const QSet<quint64> referencedTracks = mp4 ? referencedChapterTracks(containerLayout) : QSet<quint64>();
    StreamLayout streams;
    if (probe.exitOk) {
        const QJsonDocument description = QJsonDocument::fromJson(probe.standardOutput);
        const QJsonValue streamList = description.object().value(QLatin1String("streams"));
        if (!description.isObject() || !streamList.isArray() || streamList.toArray().size() > kMaxStreams) {
            container.insert(kStatus, kUnverified);
            container.insert(kDetail, QStringLiteral("Inspection returned an invalid stream description."));
        } else {
            streams = describeStreams(streamList.toArray(), referencedTracks);
            container.insert(QStringLiteral("format"), description.object()
                                                           .value(QLatin1String("format"))
                                                           .toObject()
                                                           .value(QLatin1String("format_name"))
                                                           .toString());
            container.insert(QStringLiteral("audioStreams"), streams.audioStreams);
            container.insert(QStringLiteral("additionalStreams"), streams.additionalStreams);
            if (streams.audioStreams != 1 || streams.additionalStreams) {
                container.insert(kStatus, kUnverified);
                container.insert(kDetail, QStringLiteral("This file has an unsupported stream layout; one audio "
                                                         "stream with optional cover art or a referenced MP4 "
                                                         "chapter text track is required."));
            }
            if (mp4)
                chapterTimeline = buildChapterTimeline(description.object().value(QLatin1String("chapters")),
                                                       containerLayout, referencedTracks, chapterSamples);
        }
    }
    if (probe.normalExit)
        judgeContainer(container, probed, probeInput, canonicalPath, containerLayout);
    if (!opened.ok && opened.message == QLatin1String(kUnnamedFormat)) {
        QVariantMap metadata = report.value(QStringLiteral("metadata")).toMap();
        metadata.insert(kDetail, unnamedFormatWords(container, streams.rows, held.peek(4)));
        report.insert(QStringLiteral("metadata"), metadata);
    }
    if (mp4)
        report.insert(QStringLiteral("chapterTimeline"), chapterTimeline);
    report.insert(QStringLiteral("container"), container);
    report.insert(QStringLiteral("streams"), streams.rows);

    // Strict complete decode of the single audio stream, which passes only
    // when it decoded audio (a track whose data ffmpeg skips decodes to
    // nothing and still ends with exit code 0) and the whole stream the file
    // declares: how the stream ends beside that is read in-process while
    // ffmpeg decodes.
    if (streams.audioStreams == 1 && !streams.additionalStreams && container.value(kStatus).toString() == kPassed) {
        ToolInputs decoded;
        const QString decodeInput = decoded.add(canonicalPath, sameFile);
        if (decodeInput.isEmpty())
            return FileResult(decoded.refusal(changedDuringCheck), token);
        QString shortBy;
        SideTask ending(token, [&](const CancelToken& side) {
            shortBy = cutShort(held.handle(), QFileInfo(canonicalPath).suffix().toLower(), side);
        });
        const InspectionToolRun decode = runInspectionTool(
            findInspectionTool(QStringLiteral("ffmpeg")),
            QStringList{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-v"),
                        QStringLiteral("error"), QStringLiteral("-xerror"), QStringLiteral("-err_detect"),
                        QStringLiteral("explode")}
                + decoded.formatArguments(decodeInput)
                + QStringList{QStringLiteral("-protocol_whitelist"), QStringLiteral("file,pipe"), QStringLiteral("-i"),
                              decodeInput, QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-vn"),
                              QStringLiteral("-sn"), QStringLiteral("-dn"), QStringLiteral("-progress"),
                              QStringLiteral("pipe:1"), QStringLiteral("-f"), QStringLiteral("null"),
                              QStringLiteral("-")},
            kDecodeTimeLimitMs, token, &decoded);
        ending.wait();
        QVariantMap decodeRow = decode.exitOk && decodedMicroseconds(decode.standardOutput) <= 0
                                    ? checkMap(kFailed, QStringLiteral("No audio was decoded from this file."))
                                    : checkStatusRow(decode);
        if (decodeRow.value(kStatus).toString() == kPassed && !shortBy.isEmpty())
            decodeRow = checkMap(kFailed, shortBy);
        report.insert(QStringLiteral("audioDecode"), decodeRow);
    } else {
        report.insert(QStringLiteral("audioDecode"),
                      checkMap(kUnverified, QStringLiteral("Audio decode was not admitted by stream inspection.")));
    }
    if (isCancelled(token))
        return FileResult(kCancelled, true);

    // Identity at the end: a file changed by anyone meanwhile voids every finding.
    platform::UserFile rehashed;
    const QByteArray finalDigest = hashFileForCheck(canonicalPath, token, failure, &identity, &rehashed);
    if (anotherFileAt(rehashed))
        return FileResult(changedDuringCheck, token);
    if (finalDigest.isEmpty())
        return FileResult(failure, token);
    if (finalDigest != sourceDigest)
        return FileResult(changedDuringCheck, token);

    report.insert(kStatus,
                  allChecksPassed(opened, report, mp4) ? QStringLiteral("checks-passed") : QStringLiteral("attention"));
    report.insert(QStringLiteral("scope"), kScope);
    FileResult result;
    result.ok = true;
    result.structureCheck = report;
    return result;
}

}  // namespace sablecrest
