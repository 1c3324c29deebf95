/*
 * Runs the structure check on small audio files that ffmpeg renders into a temporary folder and
 * compares the returned report, row by row, with the expected statuses and details. The fixtures
 * are made once before the first test, and the damaged ones are single-byte changes of a healthy
 * chaptered M4A. Tests steer the external tools through the PATH variable, either by putting a
 * shell script in front of the real tool or by hiding the tools, and PATH is put back after each
 * test. The last test feeds hand-written data straight to the chapter timeline builder and needs
 * no files or tools.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>

#include "check/structure_check.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

// The status key is used at two levels: once at the top of the report for the overall verdict and
// once inside each row, such as container or audioDecode.
const QString kStatus = QStringLiteral("status");
const QString kDetail = QStringLiteral("detail");
const QString kPassed = QStringLiteral("passed");
const QString kFailed = QStringLiteral("failed");
const QString kUnverified = QStringLiteral("unverified");
const QString kAttention = QStringLiteral("attention");
const QString kChecksPassed = QStringLiteral("checks-passed");
// Goes with an unverified decode row: the tests expect this detail wherever the container row has
// not passed, since the decode is then not attempted.
const QString kNotAdmitted = QStringLiteral("Audio decode was not admitted by stream inspection.");
const QString kLayoutMessage = QStringLiteral(
    "This file has an unsupported stream layout; one audio stream with optional cover art or a referenced MP4 "
    "chapter text track is required.");
// One message stands for every refused input, so the refusal tests cannot tell from the text which
// condition was met.
const QString kRefused =
    QStringLiteral("Choose a nonempty regular readable file up to 4 GiB; symbolic links are not checked.");

// A missing row or key turns into an empty map and then an empty string, so an absent row fails a
// comparison with any nonempty status instead of crashing.
QString statusOf(const QVariantMap& report, const QString& key)
{
    return report.value(key).toMap().value(kStatus).toString();
}

QString detailOf(const QVariantMap& report, const QString& key)
{
    return report.value(key).toMap().value(kDetail).toString();
}

// A chapter list in ffmpeg's metadata file format: one second per title.
QByteArray chapterMetadata(const QStringList& titles)
{
    // ffmpeg recognizes the format by this first line. Titles are inserted unescaped, so they must
    // not hold characters that are special in the format, such as an equals sign, a semicolon or a
    // line break.
    QByteArray text = ";FFMETADATA1\n";
    // With a time base of 1/1000 the numbers are milliseconds: the second title, i = 1, gets
    // START=1000 and END=2000.
    for (int i = 0; i < titles.size(); ++i)
        text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + QByteArray::number(i * 1000) + "\nEND="
                + QByteArray::number((i + 1) * 1000) + "\ntitle=" + titles[i].toUtf8() + "\n";
    return text;
}

// A timeline entry as the demuxer reports it.
QJsonObject demuxed(const QString& start, const QString& end, const QString& title)
{
    // The times are strings because that is how ffprobe writes them in its JSON. The timeline
    // refuses real JSON numbers, which one of the data rows relies on.
    return {{"start_time", start}, {"end_time", end}, {"tags", QJsonObject{{"title", title}}}};
}

// Builds a Nero chapter list as the layout row holds it. Starts count units of 100 ns, so 10 s is
// written as 100000000, unlike the text samples, whose starts are in seconds.
QVariantMap neroList(const QList<QPair<quint64, QString>>& chapters)
{
    QVariantList list;
    for (const auto& [start, title] : chapters)
        list.append(QVariantMap{{"start100ns", QVariant::fromValue(start)}, {"title", title}});
    return {{"kind", "nero-chpl"}, {"status", "parsed"}, {"chapters", list}, {"count", qint64(list.size())}};
}

QVariantMap layoutWith(const QVariantList& models)
{
    return {{"status", "passed"}, {"topologyStatus", "passed"}, {"chapterModels", models}};
}

// Builds a chapterSamples row whose samples have all passed. Starts are seconds as doubles, so
// they can be set a few milliseconds off the demuxed times.
QVariantMap passedSamples(const QList<QPair<double, QString>>& samples)
{
    QVariantList list;
    for (const auto& [start, title] : samples)
        list.append(QVariantMap{{"startTime", start}, {"title", title}, {"status", "passed"}});
    return {{"status", "passed"}, {"samples", list}, {"count", qint64(list.size())}};
}

}  // namespace

// Holds the fixtures that all tests share. The test functions treat them as read-only: one that
// has to change a file copies it first, because a later test may use the same path. Any PATH
// change belongs to a single test run and must not outlive it.
class StructureCheckTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // These paths are filled in once by initTestCase and point into the temporary folder, which is
    // deleted together with its content when the test object goes.
    QString m_flacCover;
    QString m_mp3;
    QString m_legacyMp3;
    QString m_m4a;
    QString m_m4b;
    QString m_trackOnly;
    QString m_conflicting;
    QString m_malformed;
    QString m_damagedSample;
    QString m_twoAudio;
    QString m_unreferenced;
    // The search path as it was at the start. Every fake folder is put in front of this value, not
    // in front of the current one.
    QByteArray m_path;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Renders a 3 s AAC tone with one chapter per title and returns its path, or an empty string
    // on any failure, which the caller has to check. Three titles of one second each fill the tone
    // exactly.
    QString chaptered(const QString& name, const QStringList& titles, const QStringList& options)
    {
        const QString metadata = path(name + QStringLiteral(".ffmeta"));
        if (!fixtures::writeAll(metadata, chapterMetadata(titles)))
            return {};
        // The metadata file is the second input, so its chapters are taken with -map_chapters 1
        // while the audio comes from input 0. The extra options follow just before the output name
        // because ffmpeg applies options to the file named after them.
        QStringList arguments{"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100",
                              "-i", metadata, "-map", "0:a", "-map_chapters", "1", "-c:a", "aac", "-b:a", "64k"};
        arguments << options << path(name);
        return fixtures::runFfmpeg(arguments) ? path(name) : QString();
    }

    // A copy of `source` with the byte at `at` (an offset into the first
    // occurrence of `anchor` after `after`) replaced.
    QString patched(const QString& source, const QString& name, const QByteArray& after, const QByteArray& anchor,
                    int at, char byte)
    {
        // One byte is overwritten in place, so the file keeps its length and every box size and
        // media offset stays valid. The only damage is therefore the one intended. If either
        // search text is missing the result is an empty string.
        QByteArray bytes = fixtures::readAll(source);
        const qsizetype start = after.isEmpty() ? 0 : bytes.indexOf(after);
        const qsizetype found = start < 0 ? -1 : bytes.indexOf(anchor, start);
        // The position counts from the start of the anchor: with the anchor "Verse", at = 1 and
        // the byte 'a', the "e" is overwritten and "Varse" results.
        if (found < 0 || !fixtures::writeAll(path(name), bytes.replace(found + at, 1, QByteArray(1, byte))))
            return {};
        return path(name);
    }

    // A folder holding fake `tool` that runs `action` (shell) when the
    // arguments contain `marker` and the real tool otherwise, put first on
    // the search path until restorePath().
    void fakeFirstOnPath(const QString& tool, const QByteArray& marker, const QByteArray& action)
    {
        const QString folder = path(QStringLiteral("fake-") + tool);
        QVERIFY(QDir().mkpath(folder));
        // This has to happen before PATH changes. Looked up afterwards, the name would resolve to
        // the script itself, which would then run itself without end.
        const QString real = QStandardPaths::findExecutable(tool);
        QVERIFY(!real.isEmpty());
        // The arguments are joined and padded with spaces, so the marker matches only as a whole
        // argument and not as part of a longer one. After the action the script goes on to the
        // real tool with the arguments untouched, unless the action exits or replaces the process.
        QVERIFY(fixtures::writeAll(folder + QLatin1Char('/') + tool,
                                   "#!/bin/sh\ncase \" $* \" in *\" " + marker + " \"*) " + action + ";; esac\nexec '"
                                       + QFile::encodeName(real) + "' \"$@\"\n"));
        // Without the execute permission the search along PATH would pass over the script and find
        // the real tool.
        QVERIFY(QFile::setPermissions(folder + QLatin1Char('/') + tool,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Since the original path is used here, a second call replaces the first fake instead of
        // adding to it: only one tool can be faked at a time.
        qputenv("PATH", QFile::encodeName(folder) + ':' + m_path);
    }

    void restorePath() { qputenv("PATH", m_path); }

    // For tests that expect a report. When the check fails the reason goes to the log and an empty
    // map comes back, so the caller's next comparison fails on an empty status.
    static QVariantMap checked(const QString& file)
    {
        const FileResult result = runStructureCheck(file, makeCancelToken());
        if (!result.ok)
            qWarning("check failed: %s", qPrintable(result.message));
        return result.ok ? result.structureCheck : QVariantMap();
    }

private slots:
    // The order matters: PATH is saved before any test can change it, and the healthy M4A must
    // exist before the patched copies are made from it. If a step fails here, Qt Test does not run
    // the test functions.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = qgetenv("PATH");
        m_flacCover = path("cover.flac");
        // The second input gives a single red 16x16 frame. The attached_pic disposition is what
        // marks it as cover art instead of an ordinary video stream.
        QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-f",
                                     "lavfi", "-i", "color=c=red:s=16x16:d=1", "-map", "0:a", "-map", "1:v",
                                     "-frames:v", "1", "-c:v", "png", "-disposition:v", "attached_pic",
                                     m_flacCover}));
        m_mp3 = fixtures::renderTone(m_dir.path(), "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
        QVERIFY(!m_mp3.isEmpty());
        // An ID3v2.2 tag: the engine reads it but asks for a reviewed conversion.
        const QByteArray body = QByteArray(1, '\0') + "Old";
        // A version 2.2 frame has a three-letter id and a three-byte size. The body is an encoding
        // byte plus "Old", 4 bytes, so the size is 00 00 04. With 6 bytes of frame header and 16
        // zero bytes of padding the frames come to 26 bytes.
        const QByteArray frames = "TT2" + QByteArray(2, '\0') + QByteArray(1, char(body.size())) + body
                                  + QByteArray(16, '\0');
        // The length 6 is given because the literal contains zero bytes, and the plain constructor
        // would stop at the first one. The tag size that follows covers the 26 bytes of frames and
        // not the tag header.
        const QByteArray v22 =
            QByteArray("ID3\x02\x00\x00", 6) + fixtures::syncsafe(quint32(frames.size())) + frames;
        m_legacyMp3 = path("legacy.mp3");
        QVERIFY(fixtures::writeAll(m_legacyMp3, v22 + fixtures::readAll(m_mp3)));

        // Titles of different byte lengths: the sample sizes are listed.
        const QStringList titles{"Opening", "Verse", "Finale"};
        m_m4a = chaptered("chapters.m4a", titles, {});
        QVERIFY(!m_m4a.isEmpty());
        // Titles of one byte length (a fixed sample size), movie box first.
        m_m4b = chaptered("book.m4b", {"Intro", "Verse", "Outro"}, {"-movflags", "+faststart"});
        QVERIFY(!m_m4b.isEmpty());
        // ffmpeg normally writes the chapters twice, as a text track and as a Nero list. This flag
        // leaves out the list, so the text track is the only source of the titles.
        m_trackOnly = chaptered("track-only.m4a", titles, {"-movflags", "+disable_chpl"});
        QVERIFY(!m_trackOnly.isEmpty());

        // The Nero list's second title "Verse" becomes "Varse".
        m_conflicting = patched(m_m4a, "conflicting.m4a", "chpl", "Verse", 1, 'a');
        QVERIFY(!m_conflicting.isEmpty());
        // The Nero list's second title length runs past the end of the list.
        m_malformed = patched(m_m4a, "malformed.m4a", "chpl", "\x05Verse", 0, char(0x7F));
        QVERIFY(!m_malformed.isEmpty());
        // The first text sample (in the media data, before the movie box)
        // announces more text than the sample holds.
        m_damagedSample = patched(m_m4a, "damaged.m4a", QByteArray(), QByteArray("\x00\x07Opening", 9), 1,
                                  char(0x40));
        QVERIFY(!m_damagedSample.isEmpty());
        // Makes sure that the sample was hit and not the list. In the list the first entry is an
        // eight-byte start of zero, then the length 7, then "Opening", so the same nine bytes
        // occur there too and only the order in the file tells them apart.
        QVERIFY(fixtures::readAll(m_damagedSample).indexOf("chpl") > fixtures::readAll(m_damagedSample).indexOf("Opening"));

        // The track reference renamed: the text track is no chapter track.
        m_unreferenced = patched(m_m4a, "unreferenced.m4a", "tref", "chap", 0, 'x');
        QVERIFY(!m_unreferenced.isEmpty());

        m_twoAudio = path("two-audio.m4a");
        QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f", "lavfi", "-i",
                                     "sine=frequency=880:duration=1", "-map", "0:a", "-map", "1:a", "-c:a", "aac",
                                     m_twoAudio}));
    }

    // Qt Test calls this after every test function and every data row, also after a failed one, so
    // a fake tool or an emptied search path cannot leak into the next run.
    void cleanup() { restorePath(); }

    void endToEnd_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("decode");
        QTest::addColumn<QString>("layout");     // empty: not an MP4 file
        QTest::addColumn<QString>("samples");
        QTest::addColumn<QString>("timeline");
        QTest::addColumn<QString>("timelineDetail");  // empty: not compared
        // Counted from zero, while the detail text counts chapters from one: index 1 goes with
        // "chapter 2". The value -1 says that no single chapter is at fault.
        QTest::addColumn<int>("conflictIndex");

        const QString agree =
            QStringLiteral("3 ordered chapters agree across the text samples, demuxer and recognized chapter lists.");
        QTest::newRow("FLAC with cover art") << m_flacCover << kChecksPassed << "admitted" << kPassed << kPassed
                                             << QString() << QString() << QString() << QString() << -1;
        QTest::newRow("MP3") << m_mp3 << kChecksPassed << "admitted" << kPassed << kPassed << QString() << QString()
                             << QString() << QString() << -1;
        // The open job refuses an MP4 with a chapter track, so the metadata
        // stays unverified even though every structure passes.
        QTest::newRow("healthy M4A") << m_m4a << kAttention << kUnverified << kPassed << kPassed << kPassed << kPassed
                                     << kPassed << agree << -1;
        QTest::newRow("healthy M4B, movie box first") << m_m4b << kAttention << kUnverified << kPassed << kPassed
                                                      << kPassed << kPassed << kPassed << agree << -1;
        QTest::newRow("text track without a Nero list") << m_trackOnly << kAttention << kUnverified << kPassed
                                                        << kPassed << kPassed << kPassed << kPassed << agree << -1;
        // The samples still pass because only the Nero list was patched. The disagreement shows in
        // the timeline alone, and neither the container nor the decode suffers from it.
        QTest::newRow("conflicting Nero title")
            << m_conflicting << kAttention << kUnverified << kPassed << kPassed << kPassed << kPassed << kFailed
            << "MP4 chapter list and demuxed timeline disagree at chapter 2: list 'Varse' vs demuxer 'Verse'." << 1;
        // Without the reference the text track is one more stream of an unsupported kind, so the
        // container is not admitted and the decode is not attempted. The samples count as absent,
        // and the timeline passes with the weaker wording that does not vouch for sample bytes.
        QTest::newRow("text track without a reference")
            << m_unreferenced << kAttention << kUnverified << kUnverified << kUnverified << kPassed << "absent"
            << kPassed
            << "3 ordered demuxer chapter entries; recognized chapter lists agree when present. Sample bytes are not "
               "independently certified."
            << -1;
        // A file without chapters has an empty timeline, and that passes. An empty timeline is an
        // error only when a referenced chapter track promises entries.
        QTest::newRow("two audio streams") << m_twoAudio << kAttention << kUnverified << kUnverified << kUnverified
                                           << kPassed << "absent" << kPassed
                                           << "0 ordered demuxer chapter entries; recognized chapter lists agree when "
                                              "present. Sample bytes are not independently certified."
                                           << -1;
    }
    void endToEnd()
    {
        QFETCH(QString, file);
        QFETCH(QString, status);
        QFETCH(QString, metadata);
        QFETCH(QString, container);
        QFETCH(QString, decode);
        QFETCH(QString, layout);
        QFETCH(QString, samples);
        QFETCH(QString, timeline);
        QFETCH(QString, timelineDetail);
        QFETCH(int, conflictIndex);

        // Called directly and not through the logging helper, because the success flag and the
        // empty message are part of what is tested.
        const FileResult result = runStructureCheck(file, makeCancelToken());
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(result.message.isEmpty());
        const QVariantMap report = result.structureCheck;
        // The report names the file by its canonical path, so the expected value is resolved the
        // same way in case the temporary folder is itself reached through a link.
        QCOMPARE(report.value("path").toString(), QFileInfo(file).canonicalFilePath());
        QCOMPARE(report.value("size").toLongLong(), QFileInfo(file).size());
        QCOMPARE(report.value("sourceSha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(fixtures::readAll(file), QCryptographicHash::Sha256)
                                         .toHex()));
        QVERIFY(report.value("scope").toString().endsWith("This is not repair authorization."));
        QCOMPARE(statusOf(report, "metadata"), metadata);
        QCOMPARE(statusOf(report, "container"), container);
        QCOMPARE(statusOf(report, "audioDecode"), decode);
        // A map returns its keys sorted, hence the alphabetical order. Comparing the whole list
        // also catches an extra key in the decode row.
        QCOMPARE(report.value("audioDecode").toMap().keys(), (QStringList{"detail", "status"}));
        QCOMPARE(report.value(kStatus).toString(), status);
        // The layout row is present for every kind of file, also FLAC and MP3. It is the two
        // chapter rows below that belong to MP4 files only.
        QVERIFY(report.contains("containerLayout"));
        // The report carries the chapter fields only when the metadata was admitted. A caller has
        // to look at the metadata status before using them.
        if (metadata == QLatin1String("admitted")) {
            QVERIFY(report.contains("chapters") && report.contains("chapterWarning")
                    && report.contains("chaptersLimited"));
            QVERIFY(report.value("metadata").toMap().contains("readOnly"));
        } else {
            QVERIFY(!report.contains("chapters"));
            QCOMPARE(report.value("metadata").toMap().value("format").toString(), QString());
        }

        if (layout.isEmpty()) {
            QVERIFY(!report.contains("chapterSamples"));
            QVERIFY(!report.contains("chapterTimeline"));
            return;
        }
        QCOMPARE(statusOf(report, "containerLayout"), layout);
        QCOMPARE(statusOf(report, "chapterSamples"), samples);
        QCOMPARE(statusOf(report, "chapterTimeline"), timeline);
        QCOMPARE(detailOf(report, "chapterTimeline"), timelineDetail);
        // A missing index would read as 0, which no row that gets this far expects, so its absence
        // fails here as well.
        QCOMPARE(report.value("chapterTimeline").toMap().value("conflictIndex").toInt(), conflictIndex);
    }

    // Looks at the stream list and the container's counts, which decide whether a second stream is
    // harmless (cover art, a referenced chapter track) or makes the layout unsupported.
    void streamRows()
    {
        // Cover art is an attached picture, not an additional stream.
        const QVariantMap flac = checked(m_flacCover);
        const QVariantList flacStreams = flac.value("streams").toList();
        QCOMPARE(flacStreams.size(), 2);
        QCOMPARE(flacStreams[1].toMap().value("type").toString(), QStringLiteral("video"));
        QCOMPARE(flacStreams[1].toMap().value("chapterTrack").toBool(), false);
        QVERIFY(!flacStreams[1].toMap().value("trackId").isValid());
        const QVariantMap flacContainer = flac.value("container").toMap();
        QCOMPARE(flacContainer.value("format").toString(), QStringLiteral("flac"));
        QCOMPARE(flacContainer.value("audioStreams").toInt(), 1);
        QCOMPARE(flacContainer.value("additionalStreams").toBool(), false);
        QCOMPARE(flac.value("metadata").toMap().value("format").toString(), QStringLiteral("Flac"));

        // The referenced text track is the chapter track (id text "0x2").
        const QVariantMap m4a = checked(m_m4a);
        const QVariantList rows = m4a.value("streams").toList();
        QCOMPARE(rows.size(), 2);
        const QVariantMap track = rows[1].toMap();
        QCOMPARE(track.value("index").toInt(), 1);
        QCOMPARE(track.value("type").toString(), QStringLiteral("data"));
        QCOMPARE(track.value("chapterTrack").toBool(), true);
        QCOMPARE(track.value("trackId").toULongLong(), 2ULL);
        // The file has two streams, yet nothing counts as additional: the chapter track is
        // recognized through its reference and left out of that judgement.
        QCOMPARE(m4a.value("container").toMap().value("additionalStreams").toBool(), false);
        const QVariantList entries = m4a.value("chapterTimeline").toMap().value("entries").toList();
        QCOMPARE(entries.size(), 3);
        // The demuxer's time strings arrive here as numbers. The third title was written with
        // START=2000 and END=3000 milliseconds, which gives 2.0 and 3.0 seconds.
        QCOMPARE(entries[2].toMap(), (QVariantMap{{"startTime", 2.0}, {"endTime", 3.0}, {"title", "Finale"}}));

        // Two audio streams: the layout is refused and nothing is decoded.
        const QVariantMap two = checked(m_twoAudio);
        QCOMPARE(two.value("container").toMap().value("audioStreams").toInt(), 2);
        QCOMPARE(detailOf(two, "container"), kLayoutMessage);
        QCOMPARE(detailOf(two, "audioDecode"), kNotAdmitted);
    }

    void protectedMetadataNeverPasses()
    {
        // Every other check passes, but the tag needs a reviewed conversion.
        const QVariantMap report = checked(m_legacyMp3);
        // An admitted metadata row is not enough for an overall pass. The protected tag keeps the
        // verdict at attention although the container and the decode both pass.
        QCOMPARE(statusOf(report, "metadata"), QStringLiteral("admitted"));
        QCOMPARE(detailOf(report, "metadata"), QStringLiteral("Metadata is protected or requires separate reviewed "
                                                              "conversion. Original bytes are retained."));
        QCOMPARE(statusOf(report, "container"), kPassed);
        QCOMPARE(statusOf(report, "audioDecode"), kPassed);
        QCOMPARE(report.value(kStatus).toString(), kAttention);
    }

    // The decode passes only on audio decoded from the file itself, and the
    // container only where the file is what its name says and keeps its
    // media data: ffmpeg skips a track whose data reference names another
    // file (alias records, whatever their flags say), decodes nothing and
    // still exits 0.
    void ownAudioOnly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("containerDetail");  // empty: not compared
        QTest::addColumn<QString>("decode");
        QTest::addColumn<QString>("decodeDetail");

        using namespace mp4fixtures;
        const QString m4a = path("plain.m4a");
        QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac", m4a}));
        const QByteArray plain = fixtures::readAll(m4a);
        // No test creates a file at this path. It is only a name to put into the data references,
        // so audio decoded for such a track could not have come from there.
        const QByteArray elsewhere = QFile::encodeName(path("elsewhere.m4a"));
        // The second argument holds the entry's flags. With 0 the reference does not claim that
        // the media data lie in the same file, which agrees with the alias record.
        const QByteArray alias = withDataReferences(plain, {dataReference("alis", 0, aliasRecord(elsewhere))});
        // The location in a URL entry is a zero-terminated string, hence the explicit zero byte at
        // the end.
        const QByteArray url =
            withDataReferences(plain, {dataReference("url ", 0, "file://" + elsewhere + QByteArray(1, '\0'))});
        // Flag 1 declares the data to be in this same file, while the record still names the other
        // one. The container check goes by the flag, so only the decode can find out that nothing
        // comes back.
        const QByteArray selfContainedAlias =
            withDataReferences(plain, {dataReference("alis", 1, aliasRecord(elsewhere))});
        QVERIFY(!alias.isEmpty() && !url.isEmpty() && !selfContainedAlias.isEmpty());
        const QString wav = path("no-samples.wav");
        // The limit of zero seconds gives a WAV file with a complete header and no audio, so the
        // container is sound and only the decode has something to report.
        QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=duration=0.1", "-t", "0", "-c:a", "pcm_s16le", wav}));
        const QByteArray text = QByteArray("This is a note, not a song.\n").repeated(40);

        const QString elsewhereData = QStringLiteral("A track's media data lie in another file, which the check does "
                                                     "not read.");
        const QString nothing = QStringLiteral("No audio was decoded from this file.");
        QTest::newRow("M4A, alias to another file") << "alias.m4a" << alias << kFailed << elsewhereData
                                                   << kUnverified << kNotAdmitted;
        QTest::newRow("M4B, URL of another file") << "url.m4b" << url << kFailed << elsewhereData << kUnverified
                                                  << kNotAdmitted;
        QTest::newRow("M4A, alias said to be this file")
            << "said.m4a" << selfContainedAlias << kPassed << QString() << kFailed << nothing;
        // The bytes are those of the first row under another name. The mismatch with the extension
        // is reported in place of the reference to another file.
        QTest::newRow("M4A under a .wav name")
            << "alias.wav" << alias << kFailed << "The file's contents are not what its .wav extension names."
            << kUnverified << kNotAdmitted;
        QTest::newRow("WAV without samples") << "no-samples.wav" << fixtures::readAll(wav) << kPassed << QString()
                                             << kFailed << nothing;
        QTest::newRow("text as .flac") << "note.flac" << text << kFailed
                                       << "The file's contents are not what its .flac extension names."
                                       << kUnverified << kNotAdmitted;
        QTest::newRow("text as .dff") << "note.dff" << text << kFailed
                                      << "The file's contents are not what its .dff extension names." << kUnverified
                                      << kNotAdmitted;
        // The leading marks fit the .dff extension, so this file gets past the comparison of name
        // and contents that stops the plain text. It fails one step later, when the container
        // itself is read.
        QTest::newRow("DSD header over nothing readable")
            << "hollow.dff" << "FRM8" + fixtures::bigEndian64(100) + "DSD " + QByteArray(88, 'x') << kFailed
            << "The container could not be read: it is damaged or in a form the reader does not support."
            << kUnverified << kNotAdmitted;
    }
    void ownAudioOnly()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, container);
        QFETCH(QString, containerDetail);
        QFETCH(QString, decode);
        QFETCH(QString, decodeDetail);
        // The files get a folder of their own so that they cannot overwrite the shared fixtures.
        // The name has to be used unchanged because its extension is part of the case.
        const QString file = path(QStringLiteral("own/") + name);
        QVERIFY(QDir().mkpath(path(QStringLiteral("own"))));
        QVERIFY(fixtures::writeAll(file, bytes));

        const QVariantMap report = checked(file);
        QCOMPARE(statusOf(report, "container"), container);
        if (!containerDetail.isEmpty())
            QCOMPARE(detailOf(report, "container"), containerDetail);
        // The whole row is compared, so an unexpected extra key would fail the test too.
        QCOMPARE(report.value("audioDecode").toMap(), (QVariantMap{{"status", decode}, {"detail", decodeDetail}}));
        QCOMPARE(report.value(kStatus).toString(), kAttention);
    }

    // A complete decode is of the whole stream the file declares. A file
    // whose end is cut off fails in words that say how it ends, also where
    // its decoder stops cleanly at what is there (an MP3 whose Info header
    // counts its frames, Ogg pages, a header's sample count, a frame's
    // length); the same files whole pass. (The reading that tells how a
    // stream ends meets every kind of file in the audio inspection's tests.)
    void wholeDeclaredStream_data()
    {
        // The first seven rows set whole files against shortened ones; a row is a plain tone when
        // its cut is 0. Rows with the same file name must also have the same options, because the
        // tone is rendered by whichever row comes first and used again by the others.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("options");  // ffmpeg's output options for a 4 s tone
        QTest::addColumn<int>("cut");          // bytes cut off its end; -1: its last Ogg page; -2: see below
        QTest::addColumn<QString>("decode");
        QTest::addColumn<QString>("detail");   // a pattern the whole detail matches; empty: not compared

        // A pattern is used because the exact times depend on the encoder's frame size and
        // padding. The three decimals matter, since a cut can be only hundredths of a second long.
        const QString shortOf = QStringLiteral(
            "The audio ends after \\d+\\.\\d{3} s, short of the \\d+\\.\\d{3} s the file declares: the file is cut short\\.");
        const QString insidePage = QStringLiteral("The Ogg stream ends inside a page: the file is cut short\\.");
        const QString insideFrame = QStringLiteral("The audio ends inside a frame: the file is cut short\\.");
        const QString mp3 = QStringLiteral("-c:a libmp3lame -b:a 128k");
        // Without the Info header nothing in the file states its length, so a cut can be
        // recognized only by the incomplete frame at the end.
        const QString bare = QStringLiteral("-c:a libmp3lame -b:a 128k -write_xing 0");
        const QString vorbis = QStringLiteral("-c:a libvorbis");
        // libopus does not accept 44.1 kHz, the rate of the rendered tone, so the tone is brought
        // to 48 kHz first.
        const QString opus = QStringLiteral("-ar 48000 -c:a libopus");
        auto row = [](const char* tag, const char* name, const QString& options, int cut, const QString& decode,
                      const QString& detail) { QTest::newRow(tag) << name << options << cut << decode << detail; };
        row("MP3 with an Info header", "info.mp3", mp3, 0, kPassed, QString());
        row("Ogg Vorbis", "a.ogg", vorbis, 0, kPassed, QString());
        row("Opus", "a.opus", opus, 0, kPassed, QString());
        row("MP3 with an Info header, cut short", "info.mp3", mp3, 3000, kFailed, shortOf);
        row("Ogg Vorbis, cut short", "a.ogg", vorbis, 3000, kFailed, insidePage);
        row("Opus, cut short", "a.opus", opus, 3000, kFailed, insidePage);
        row("Ogg Vorbis without its last page", "a.ogg", vorbis, -1, kFailed,
            QStringLiteral("The Ogg stream ends without its end-of-stream page: the file is cut short\\."));
        row("MP3 without an Info header, cut short", "bare.mp3", bare, 3000, kFailed, insideFrame);
        // At 16 bits and one channel, 3000 bytes are 1500 samples, about 0.034 s of the tone. The
        // sample count in the header still declares the full 4 s.
        row("AIFF, cut short", "a.aiff", "-c:a pcm_s16be", 3000, kFailed, shortOf);
        // The decoder fails at the cut itself.
        row("WAV, cut short", "a.wav", "-c:a pcm_s16le", 3000, kFailed, QString());
        // Cut at the end of one of the 4 KiB packets ffmpeg reads it in: the
        // decoder meets no short packet, only the data chunk tells.
        row("WAV, cut by whole packets", "a.wav", "-c:a pcm_s16le", -2, kFailed, shortOf);
    }
    void wholeDeclaredStream()
    {
        QFETCH(QString, name);
        QFETCH(QString, options);
        QFETCH(int, cut);
        QFETCH(QString, decode);
        QFETCH(QString, detail);
        const QString whole = path(QStringLiteral("declared/") + name);
        // The tone is rendered by the first row that needs it, so a single row also works when it
        // is run alone.
        if (!QFile::exists(whole)) {
            QVERIFY(QDir().mkpath(path(QStringLiteral("declared"))));
            // The options are split at every space, so an option value in the table cannot contain
            // one.
            QVERIFY(!fixtures::renderLavfi(path(QStringLiteral("declared")), name,
                                           QStringLiteral("sine=frequency=440:duration=4:sample_rate=44100"),
                                           options.split(QLatin1Char(' ')))
                         .isEmpty());
        }
        QString file = whole;
        if (cut != 0) {
            QByteArray bytes = fixtures::readAll(whole);
            // A positive cut is taken off the end. For -1 the file is kept up to the last "OggS",
            // the mark that starts a page, which drops the final page whole. For -2 the value
            // found here is replaced below.
            qsizetype keep = cut > 0 ? bytes.size() - cut : bytes.lastIndexOf("OggS");
            if (cut == -2) {
                // A WAV file's data chunk up to the end of its last whole
                // 4 KiB packet but one, as ffmpeg reads it from the chunk's
                // start: no packet is short.
                const qsizetype data = bytes.indexOf("data") + 8;
                // If "data" is not found the search gives -1 and the sum is 7, so this comparison
                // also catches a missing chunk.
                QVERIFY(data > 8);
                // For 4 s of 16-bit mono at 44100 Hz the chunk holds 352800 bytes. That is 86
                // whole packets and a rest; one less is 85, so 348160 bytes or about 3.947 s are
                // kept.
                keep = data + ((bytes.size() - data) / 4096 - 1) * 4096;
            }
            // Also catches the case where no Ogg page was found, for which the search returned -1.
            QVERIFY(keep > 0);
            // The kind of cut goes into the name so that two cuts of the same tone do not
            // overwrite each other, for example cut-3000-a.ogg and cut-page-a.ogg. The original
            // name comes last to keep the extension.
            file = path(QStringLiteral("declared/cut-%1-").arg(cut == -1   ? QStringLiteral("page")
                                                                : cut == -2 ? QStringLiteral("packets")
                                                                            : QString::number(cut))
                        + name);
            QVERIFY(fixtures::writeAll(file, bytes.left(keep)));
        }

        const QVariantMap report = checked(file);
        // A shortened file still has a readable container, so this row passes in every case. The
        // missing end is reported by the decode row alone.
        QCOMPARE(statusOf(report, "container"), kPassed);
        QCOMPARE(statusOf(report, "audioDecode"), decode);
        if (!detail.isEmpty())
            QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(detail))
                         .match(detailOf(report, "audioDecode"))
                         .hasMatch(),
                     qPrintable(detailOf(report, "audioDecode")));
        // Nothing is said about the overall verdict of the whole files, because it also depends on
        // the metadata row, which this test leaves aside.
        if (decode == kFailed)
            QCOMPARE(report.value(kStatus).toString(), kAttention);
    }

    // Where the metadata reader cannot read a file, the metadata row says in
    // plain words what the file is that it does not read, or what it keeps
    // of it, never the reader's own answer.
    void metadataRowNamesWhatIsNotRead_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("detail");
        const QString tone = QStringLiteral("sine=frequency=440:duration=1:sample_rate=44100");
        // ffmpeg would write an ordinary WAV header for a file this small. The option forces the
        // RF64 form without needing 4 GiB of audio.
        const QString rf64 = fixtures::renderLavfi(m_dir.path(), "rf64.wav", tone, {"-c:a", "pcm_s16le", "-rf64", "always"});
        const QString oggFlac = fixtures::renderLavfi(m_dir.path(), "flac.ogg", tone, {"-c:a", "flac"});
        QVERIFY(!rf64.isEmpty() && !oggFlac.isEmpty());
        QVERIFY(fixtures::readAll(rf64).startsWith("RF64"));
        QTest::newRow("RF64 WAV") << rf64
                                  << "The metadata reader does not read RF64 WAV files (WAV beyond 4 GiB), so the tags "
                                     "of this file cannot be read or edited here. Original bytes are retained.";
        QTest::newRow("FLAC in Ogg") << oggFlac
                                     << "The metadata reader does not read FLAC audio in an Ogg container, so the tags "
                                        "of this file cannot be read or edited here. Original bytes are retained.";
        QTest::newRow("audiobook with a chapter track")
            << m_m4b
            << QString::fromUtf8("Choose audio-only files; this file's chapter text track is protected. Check "
                                 "Structure… reviews its chapters and saves chapter copies.");
    }
    void metadataRowNamesWhatIsNotRead()
    {
        QFETCH(QString, file);
        QFETCH(QString, detail);
        const QVariantMap report = checked(file);
        // Metadata that cannot be read does not stop the other checks: the container and the
        // decode still run and pass.
        QCOMPARE(statusOf(report, "metadata"), kUnverified);
        QCOMPARE(detailOf(report, "metadata"), detail);
        QCOMPARE(statusOf(report, "container"), kPassed);
        QCOMPARE(statusOf(report, "audioDecode"), kPassed);
    }

    void neroListAgreesWithMutagen()
    {
        // mutagen reads the Nero list only: its chapters are the list's,
        // while the timeline comes from the demuxer (the text track).
        for (const QString& file : {m_m4a, m_m4b, m_conflicting}) {
            QProcess python;
            // The interpreter is named by its full path, so it does not depend on PATH. The file
            // name is passed as an argument of its own, which Python sees as sys.argv[1], so it
            // needs no quoting.
            python.start(QStringLiteral("/usr/bin/python3"),
                         {"-c",
                          "import json, sys\nfrom mutagen.mp4 import MP4\n"
                          "print(json.dumps([[c.start, c.title] for c in MP4(sys.argv[1]).chapters]))",
                          file});
            // A missing interpreter, a missing module and a mutagen that has no chapters attribute
            // all end here. The skip leaves the whole test function and not just the current file.
            if (!python.waitForFinished(60000) || python.exitCode() != 0)
                QSKIP("mutagen is not available");
            const QJsonArray peer = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
            QVariantList list;
            for (const QVariant& model :
                 checked(file).value("containerLayout").toMap().value("chapterModels").toList())
                if (model.toMap().value("kind").toString() == QLatin1String("nero-chpl"))
                    list = model.toMap().value("chapters").toList();
            // If the layout holds no Nero list the collected list stays empty, and the size
            // comparison with mutagen's chapters reports it.
            QCOMPARE(list.size(), peer.size());
            for (qsizetype i = 0; i < list.size(); ++i) {
                const QVariantMap chapter = list[i].toMap();
                QCOMPARE(chapter.value("title").toString(), peer[i].toArray()[1].toString());
                // Units of 100 ns are divided by ten million to get seconds, so a start of
                // 10000000 is 1.0. QCOMPARE allows doubles a small rounding difference.
                QCOMPARE(chapter.value("start100ns").toULongLong() / 10000000.0, peer[i].toArray()[0].toDouble());
            }
        }
    }

    void damagedChapters()
    {
        // A Nero list whose title length overruns it: the list is corrupt,
        // and the timeline singles out the entry where the list broke.
        const QVariantMap malformed = checked(m_malformed);
        QCOMPARE(malformed.value(kStatus).toString(), kAttention);
        QCOMPARE(statusOf(malformed, "containerLayout"), kFailed);
        QCOMPARE(statusOf(malformed, "chapterTimeline"), kFailed);
        QVERIFY(detailOf(malformed, "chapterTimeline").startsWith("MP4 chapter list is malformed: "));
        // Starts at -1 so that a report without any corrupt list cannot be taken for one with zero
        // readable entries.
        qint64 parsedBeforeFault = -1;
        for (const QVariant& model : malformed.value("containerLayout").toMap().value("chapterModels").toList())
            if (model.toMap().value(kStatus).toString() == QLatin1String("corrupt"))
                parsedBeforeFault = model.toMap().value("count").toLongLong();
        // "Opening" was read before the broken length of the second title. That count of 1 is also
        // the zero-based index of the first entry that could not be read, which is why the
        // conflict index below is the same number.
        QCOMPARE(parsedBeforeFault, 1);
        QCOMPARE(malformed.value("chapterTimeline").toMap().value("conflictIndex").toInt(), 1);
        QCOMPARE(statusOf(malformed, "audioDecode"), kPassed);

        // A text sample whose length overruns it fails the sample check.
        const QVariantMap damaged = checked(m_damagedSample);
        QCOMPARE(damaged.value(kStatus).toString(), kAttention);
        QCOMPARE(statusOf(damaged, "containerLayout"), kPassed);
        QCOMPARE(statusOf(damaged, "chapterSamples"), kFailed);
        // The demuxer still shows the title; the timeline alone cannot tell.
        QCOMPARE(statusOf(damaged, "chapterTimeline"), kPassed);
        QCOMPARE(statusOf(damaged, "audioDecode"), kPassed);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("file");
        QVERIFY(fixtures::writeAll(path("empty.flac"), QByteArray()));
        QVERIFY(QFile::link(m_flacCover, path("link.flac")));
        QFile over(path("over.flac"));
        // One byte more than 4 GiB, which is 4294967296. The file is only resized and never
        // written, so on file systems with sparse files it takes up hardly any space.
        QVERIFY(over.open(QIODevice::WriteOnly) && over.resize(4294967297LL));
        QTest::newRow("missing") << path("missing.flac");
        QTest::newRow("folder") << m_dir.path();
        QTest::newRow("empty") << path("empty.flac");
        // The link leads to a FLAC file that passes on its own, so the refusal can only be due to
        // the link.
        QTest::newRow("symbolic link") << path("link.flac");
        QTest::newRow("over 4 GiB") << path("over.flac");
    }
    void refusals()
    {
        QFETCH(QString, file);
        const FileResult result = runStructureCheck(file, makeCancelToken());
        QVERIFY(!result.ok);
        QCOMPARE(result.message, kRefused);
        // A refusal is kept apart from a cancellation, although both come back as not ok and
        // without a report.
        QVERIFY(!result.cancelled);
        QVERIFY(result.structureCheck.isEmpty());
    }

    // Someone who can rename files in the song's folder exchanges its name
    // with a link to another song, over and over, while the song is checked
    // again and again. A check may end as a change or a refusal, but a report
    // always names and hashes the song chosen, never the other one. With no
    // tool on the search path each check is short: only its own reads race.
    void nameExchangedWithALinkToAnotherSong()
    {
        const QString folder = path(QStringLiteral("exchanged"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/copy")));
        const QString song = folder + QStringLiteral("/x.mp3");
        const QString other = folder + QStringLiteral("/copy/x.mp3");
        QVERIFY(QFile::copy(m_mp3, song));
        QVERIFY(QFile::copy(m_legacyMp3, other));
        const QString link = folder + QStringLiteral("/link.mp3");
        // The link text is relative to the folder the link lies in. The exchange moves the link
        // only within that folder, so it leads to the other song under either name.
        QVERIFY(QFile::link(QStringLiteral("copy/x.mp3"), link));
        const QString songDigest = QString::fromLatin1(
            QCryptographicHash::hash(fixtures::readAll(song), QCryptographicHash::Sha256).toHex());
        const QString otherDigest = QString::fromLatin1(
            QCryptographicHash::hash(fixtures::readAll(other), QCryptographicHash::Sha256).toHex());
        QVERIFY(songDigest != otherDigest);
        // Resolved before the exchanges begin. Later the same name could be the link, and this
        // would then give the path of the other song.
        const QString canonicalSong = QFileInfo(song).canonicalFilePath();
        QVERIFY(QDir().mkpath(path(QStringLiteral("no-tools"))));
        // Set before the second thread starts, because the environment belongs to the whole
        // process.
        qputenv("PATH", QFile::encodeName(path(QStringLiteral("no-tools"))));

        std::atomic<bool> stop = false;
        std::atomic<int> exchanges = 0;
        std::atomic<int> failure = 0;
        // The names are encoded once, ahead of the thread. It uses them by reference, so they have
        // to live until it is joined.
        const QByteArray songName = QFile::encodeName(song);
        const QByteArray linkName = QFile::encodeName(link);
        std::thread exchanger([&] {
            while (!stop) {
                // The two names are swapped in one step, so both exist at every moment and a check
                // never meets a missing file. On an error the number is kept for the main thread
                // to report, and the exchanges end.
                if (::renameat2(AT_FDCWD, songName.constData(), AT_FDCWD, linkName.constData(), RENAME_EXCHANGE) != 0) {
                    failure = errno;
                    return;
                }
                ++exchanges;
                std::this_thread::yield();
            }
        });
        // A few hundred checks, over a few thousand exchanges at least.
        int checks = 0;
        int reports = 0;
        QStringList strangers;
        QElapsedTimer timer;
        timer.start();
        // Runs until both the checks and the exchanges have reached their minimum, or until 60 s
        // are over. The limit keeps a slow machine from running on without end; falling short is
        // reported afterwards.
        for (; (checks < 300 || exchanges < 3000) && !timer.hasExpired(60000); ++checks) {
            const FileResult result = runStructureCheck(song, makeCancelToken());
            // The check may refuse the link or notice the change, and neither is counted against
            // it. Only the reports it does deliver are judged.
            if (!result.ok)
                continue;
            ++reports;
            const QVariantMap report = result.structureCheck;
            // Both values have to belong to the chosen song. The right path with the wrong digest
            // would mean that the name and the bytes came from different files.
            if (report.value("path").toString() != canonicalSong || report.value("sourceSha256").toString() != songDigest)
                strangers << report.value("path").toString() + QStringLiteral(" ")
                                 + (report.value("sourceSha256").toString() == otherDigest ? "(the other song's digest)"
                                                                                           : "(digest)");
        }
        // The thread is stopped and joined before any verification below. A failed QVERIFY returns
        // from the function, and destroying a thread that is still joinable ends the program.
        stop = true;
        exchanger.join();
        restorePath();
        QVERIFY2(failure == 0, std::strerror(failure));
        // Without these minimums the test could pass on a run in which the checks and exchanges
        // hardly met.
        QVERIFY2(checks >= 300 && exchanges >= 3000,
                 qPrintable(QStringLiteral("%1 checks, %2 exchanges").arg(checks).arg(exchanges.load())));
        QVERIFY2(strangers.isEmpty(), qPrintable(QStringLiteral("%1 of %2 reports name another file, first %3")
                                                     .arg(strangers.size())
                                                     .arg(reports)
                                                     .arg(strangers.value(0))));
        // The other song was reachable through the exchanged name the whole time, so its bytes are
        // compared with the source to show that they were left alone.
        QCOMPARE(fixtures::readAll(other), fixtures::readAll(m_legacyMp3));
    }

    // The shell loop remembers the previous argument and appends an "x" to the one after -i, the
    // decoder's input. As the action does not exit, the real ffmpeg then decodes as usual, and the
    // changed file is the only thing the check can object to.
    void fileAppendedToBetweenTheHashes()
    {
        // The decode appends a byte to the file it was given.
        fakeFirstOnPath("ffmpeg", "-xerror",
                        "prev=; for a in \"$@\"; do [ \"$prev\" = -i ] && printf x >> \"$a\"; prev=$a; done");
        const QString file = path("appended.flac");
        QVERIFY(QFile::copy(m_flacCover, file));
        const FileResult result = runStructureCheck(file, makeCancelToken());
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("The file changed during the check. Results were discarded."));
        QVERIFY(!result.cancelled);
        QVERIFY(result.structureCheck.isEmpty());
        // Growth by exactly one byte shows that the script ran once and reached this very file, so
        // the message above was caused by the change.
        QCOMPARE(QFileInfo(file).size(), QFileInfo(m_flacCover).size() + 1);
    }

    // The markers are arguments that pick out one run of each tool. Calls without them reach the
    // real tool, and in the ffmpeg row the real ffprobe answers first, so the check gets as far as
    // the decode.
    void cancelledDuringEachToolRun_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QByteArray>("marker");
        QTest::newRow("ffprobe") << "ffprobe" << QByteArray("-show_chapters");
        QTest::newRow("ffmpeg") << "ffmpeg" << QByteArray("-xerror");
    }
    void cancelledDuringEachToolRun()
    {
        QFETCH(QString, tool);
        QFETCH(QByteArray, marker);
        const QString started = path(QStringLiteral("started-") + tool);
        // The file is created as soon as the tool runs and is the signal that the canceller is
        // given. With exec the sleep takes over the script's own process, so ending that process
        // ends the wait and leaves no child behind.
        fakeFirstOnPath(tool, marker, "echo $$ > '" + QFile::encodeName(started) + "'; exec sleep 60");
        CancelToken token = makeCancelToken();
        fixtures::CancelWhenStarted canceller(token, started);
        const FileResult result = runStructureCheck(m_m4a, token);
        canceller.join();
        // The marker file proves that the tool had started, so the cancellation came during its
        // run and not before it.
        QVERIFY(QFile::exists(started));
        QVERIFY(!result.ok);
        QVERIFY(result.cancelled);
        QCOMPARE(result.message, QStringLiteral("Cancelled."));
        QVERIFY(result.structureCheck.isEmpty());
    }

    void probeAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");

        const QString invalid = QStringLiteral("Inspection returned an invalid stream description.");
        // Gives an ffprobe answer with as many identical audio streams as asked for. Only their
        // number matters to the rows that use it.
        auto audioStreams = [](int count) {
            QByteArrayList streams(count, R"({"index": 0, "codec_type": "audio", "codec_name": "flac"})");
            return "{\"streams\": [" + streams.join(", ") + "]}";
        };
        QTest::newRow("not JSON") << QByteArray("streams: 1") << 0 << kUnverified << invalid;
        QTest::newRow("not an object") << QByteArray("[]") << 0 << kUnverified << invalid;
        QTest::newRow("no stream list") << QByteArray(R"({"format": {}})") << 0 << kUnverified << invalid;
        // These two rows enclose the limit: 129 streams make the answer invalid as a whole, while
        // 128 are accepted, counted and then refused as an unsupported layout.
        QTest::newRow("129 streams") << audioStreams(129) << 0 << kUnverified << invalid;
        QTest::newRow("128 audio streams") << audioStreams(128) << 0 << kUnverified << kLayoutMessage;
        // The row is failed and not unverified, because the tool ran and rejected the file. Its
        // error output is passed on unchanged, with the line break at the end.
        QTest::newRow("exit 1 with standard error") << QByteArray() << 1 << kFailed << "Invalid data found\n";
    }
    void probeAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, exitCode);
        QFETCH(QString, status);
        QFETCH(QString, detail);

        const QString answerFile = path(QStringLiteral("probe-answer"));
        // The answer goes through a file that the script prints, so its quotes and braces need no
        // escaping for the shell. Each data row overwrites the file of the one before.
        QVERIFY(fixtures::writeAll(answerFile, answer));
        fakeFirstOnPath("ffprobe", "-show_chapters",
                        "cat '" + QFile::encodeName(answerFile) + "'; "
                            + (exitCode ? QByteArray("echo 'Invalid data found' >&2; exit 1")
                                        : QByteArray("exit 0")));
        const QVariantMap report = checked(m_flacCover);
        QCOMPARE(statusOf(report, "container"), status);
        QCOMPARE(detailOf(report, "container"), detail);
        QCOMPARE(report.value("audioDecode").toMap(), (QVariantMap{{"status", "unverified"}, {"detail", kNotAdmitted}}));
        QCOMPARE(report.value(kStatus).toString(), kAttention);
    }

    void missingFfprobeLeavesTheContainerUnverified()
    {
        // Only ffmpeg is on the search path.
        const QString folder = path("only-ffmpeg");
        QVERIFY(QDir().mkpath(folder));
        // The tool is looked up while PATH is still complete. The next step replaces PATH
        // altogether, which leaves this link as the only program to be found.
        QVERIFY(QFile::link(QStandardPaths::findExecutable("ffmpeg"), folder + "/ffmpeg"));
        qputenv("PATH", QFile::encodeName(folder));
        const FileResult result = runStructureCheck(m_flacCover, makeCancelToken());
        // A missing tool is no failure of the check: it still delivers a report, in which the
        // container is unverified and the decode is not attempted.
        QVERIFY2(result.ok, qPrintable(result.message));
        const QVariantMap report = result.structureCheck;
        QCOMPARE(report.value("container").toMap(),
                 (QVariantMap{{"status", "unverified"}, {"detail", "Required inspection tool is unavailable."}}));
        QVERIFY(report.value("streams").toList().isEmpty());
        QCOMPARE(report.value("audioDecode").toMap(), (QVariantMap{{"status", "unverified"}, {"detail", kNotAdmitted}}));
        QCOMPARE(report.value(kStatus).toString(), kAttention);
    }

    // These cases go directly to the timeline builder, so times, counts and titles can be set
    // exactly, down to a few milliseconds around the tolerance.
    void chapterTimeline_data()
    {
        QTest::addColumn<QJsonValue>("chapters");
        QTest::addColumn<QVariantMap>("layout");
        QTest::addColumn<bool>("referenced");
        QTest::addColumn<QVariantMap>("samples");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        // How many entries the timeline still lists. On a bad time the entries before it are kept:
        // a start that falls back at the third chapter leaves 2.
        QTest::addColumn<int>("entries");
        // An invalid value means that the key must be missing altogether, which differs from -1,
        // where it is present but points to no chapter.
        QTest::addColumn<QVariant>("conflictIndex");

        // C starts at 10 s together with B and before B has ended at 11 s. That is accepted:
        // starts may be equal or overlap an earlier end, they just must not go back.
        const QJsonArray equalStarts{demuxed("0.000000", "10.000000", "A"), demuxed("10.000000", "11.000000", "B"),
                                     demuxed("10.000000", "20.000000", "C")};
        const QJsonArray backwards{demuxed("0.000000", "10.000000", "A"), demuxed("10.000000", "11.000000", "B"),
                                   demuxed("5.000000", "20.000000", "C")};
        const QString outOfOrder = QStringLiteral("Demuxer chapter times are missing, invalid or out of order.");
        const QString bound =
            QStringLiteral("Demuxer chapter list is missing or exceeds the 512-entry inspection bound.");
        auto plain = [](int count) {
            return QStringLiteral("%1 ordered demuxer chapter entries; recognized chapter lists agree when present. "
                                  "Sample bytes are not independently certified.")
                .arg(count);
        };
        QJsonArray many;
        // One entry more than the limit of 512. The last one is removed from a copy afterwards, so
        // the two lists stand on either side of the limit.
        for (int i = 0; i < 513; ++i)
            many.append(demuxed(QString::number(i), QString::number(i + 1), "x"));
        QJsonArray atBound = many;
        atBound.removeLast();

        QTest::newRow("equal starts pass") << QJsonValue(equalStarts) << QVariantMap() << false << QVariantMap()
                                           << kPassed << plain(3) << 3 << QVariant(-1);
        QTest::newRow("backwards start") << QJsonValue(backwards) << QVariantMap() << false << QVariantMap() << kFailed
                                         << outOfOrder << 2 << QVariant(-1);
        QTest::newRow("start not below end")
            << QJsonValue(QJsonArray{demuxed("0", "1", "A"), demuxed("2", "2", "B")}) << QVariantMap() << false
            << QVariantMap() << kFailed << outOfOrder << 1 << QVariant(-1);
        QTest::newRow("negative start") << QJsonValue(QJsonArray{demuxed("-0.5", "1", "A")}) << QVariantMap() << false
                                        << QVariantMap() << kFailed << outOfOrder << 0 << QVariant(-1);
        // Qt converts the text "nan" to a double without reporting an error, so a successful
        // conversion alone does not make a time valid.
        QTest::newRow("time not a number") << QJsonValue(QJsonArray{demuxed("nan", "1", "A")}) << QVariantMap()
                                           << false << QVariantMap() << kFailed << outOfOrder << 0 << QVariant(-1);
        // The values 0 and 1 would be a valid chapter if written as strings; it is their JSON type
        // that is refused.
        QTest::newRow("time as a JSON number")
            << QJsonValue(QJsonArray{QJsonObject{{"start_time", 0}, {"end_time", 1}}}) << QVariantMap() << false
            << QVariantMap() << kFailed << outOfOrder << 0 << QVariant(-1);
        QTest::newRow("one chapter")
            << QJsonValue(QJsonArray{demuxed("0", "1", "A")}) << QVariantMap() << false << QVariantMap() << kPassed
            << "1 ordered demuxer chapter entry; recognized chapter lists agree when present. Sample bytes are not "
               "independently certified."
            << 1 << QVariant(-1);
        QTest::newRow("512 chapters") << QJsonValue(atBound) << QVariantMap() << false << QVariantMap() << kPassed
                                      << plain(512) << 512 << QVariant(-1);
        QTest::newRow("513 chapters") << QJsonValue(many) << QVariantMap() << false << QVariantMap() << kUnverified
                                      << bound << 0 << QVariant();
        QTest::newRow("no chapters value") << QJsonValue() << QVariantMap() << false << QVariantMap() << kUnverified
                                           << bound << 0 << QVariant();

        const QJsonArray three{demuxed("0.000000", "10.000000", "A"), demuxed("10.000000", "20.000000", "B"),
                               demuxed("20.000000", "30.000000", "C")};
        // A start of 200040000 units is 20.004 s against 20.000 s from the demuxer. Together with
        // the next row, at 20.006 s, this places the tolerance between 4 and 6 milliseconds.
        QTest::newRow("Nero start 0.004 s away agrees")
            << QJsonValue(three) << layoutWith({neroList({{0, "A"}, {100000000, "B"}, {200040000, "C"}})}) << false
            << QVariantMap() << kPassed << plain(3) << 3 << QVariant(-1);
        QTest::newRow("Nero start 0.006 s away")
            << QJsonValue(three) << layoutWith({neroList({{0, "A"}, {100000000, "B"}, {200060000, "C"}})}) << false
            << QVariantMap() << kFailed
            << "MP4 chapter list and demuxed timeline disagree at chapter 3: list 'C' vs demuxer 'C'." << 3
            << QVariant(2);
        QTest::newRow("Nero title differs in case")
            << QJsonValue(three) << layoutWith({neroList({{0, "A"}, {100000000, "b"}, {200000000, "C"}})}) << false
            << QVariantMap() << kFailed
            << "MP4 chapter list and demuxed timeline disagree at chapter 2: list 'b' vs demuxer 'B'." << 3
            << QVariant(1);
        // With different counts there is no one chapter to point to, hence the index -1.
        QTest::newRow("Nero count differs")
            << QJsonValue(three) << layoutWith({neroList({{0, "A"}, {100000000, "B"}})}) << false << QVariantMap()
            << kFailed << "MP4 chapter list and demuxed chapter timeline have different entry counts." << 3
            << QVariant(-1);
        // The corrupt list decides the result. The readable list after it would differ in its
        // count as well, but that is not what gets reported. The index 1 comes from the number of
        // entries read before the fault.
        QTest::newRow("corrupt Nero list")
            << QJsonValue(three)
            << layoutWith({QVariantMap{{"kind", "nero-chpl"}, {"status", "corrupt"}, {"detail", "Title overruns"},
                                       {"count", qint64(1)}},
                           neroList({{0, "Z"}})})
            << false << QVariantMap() << kFailed << "MP4 chapter list is malformed: Title overruns" << 3 << QVariant(1);
        QTest::newRow("unsupported Nero version skipped")
            << QJsonValue(three)
            << layoutWith({QVariantMap{{"kind", "nero-chpl"}, {"status", "unverified"}}}) << false << QVariantMap()
            << kPassed << plain(3) << 3 << QVariant(-1);
        // The Nero list has one entry against none from the demuxer, so the counts differ too. The
        // missing entries of the referenced track are what the detail names.
        QTest::newRow("referenced track without entries")
            << QJsonValue(QJsonArray()) << layoutWith({neroList({{0, "A"}})}) << true << QVariantMap() << kFailed
            << "Referenced MP4 chapter track has no demuxed chapter entries." << 0 << QVariant(-1);

        // With a referenced track and samples that passed, the timeline may use the stronger
        // wording that all sources agree. The 4 ms offset of B lies within the same tolerance as
        // for the Nero list.
        QTest::newRow("samples agree")
            << QJsonValue(three) << QVariantMap() << true << passedSamples({{0, "A"}, {10.004, "B"}, {20, "C"}})
            << kPassed
            << "3 ordered chapters agree across the text samples, demuxer and recognized chapter lists." << 3
            << QVariant(-1);
        QTest::newRow("one sample agrees")
            << QJsonValue(QJsonArray{demuxed("0", "1", "A")}) << QVariantMap() << true << passedSamples({{0, "A"}})
            << kPassed << "1 ordered chapter agrees across the text samples, demuxer and recognized chapter lists."
            << 1 << QVariant(-1);
        QTest::newRow("sample start 0.006 s away")
            << QJsonValue(three) << QVariantMap() << true << passedSamples({{0, "A"}, {10.006, "B"}, {20, "C"}})
            << kFailed << "Chapter text sample and demuxed timeline disagree at chapter 2." << 3 << QVariant(1);
        // The sample's title has a space at its end. Titles are compared exactly, without
        // trimming.
        QTest::newRow("sample title differs")
            << QJsonValue(three) << QVariantMap() << true << passedSamples({{0, "A"}, {10, "B"}, {20, "C "}})
            << kFailed << "Chapter text sample and demuxed timeline disagree at chapter 3." << 3 << QVariant(2);
        // Two faults at once: the samples are one short, and the Nero list has "X" where the
        // demuxer has "B". The detail speaks of the sample count, while the index 1 is the
        // position of the differing Nero title.
        QTest::newRow("sample count differs")
            << QJsonValue(three) << layoutWith({neroList({{0, "A"}, {100000000, "X"}, {200000000, "C"}})}) << true
            << passedSamples({{0, "A"}, {10, "B"}}) << kFailed
            << "Referenced chapter text samples and demuxed timeline have different entry counts." << 3
            << QVariant(1);
        // The empty sample list would differ from the three chapters in its count. Because its
        // status is failed it is left out, and the detail falls back to the wording that does not
        // vouch for the samples.
        QTest::newRow("samples not passed are not compared")
            << QJsonValue(three) << QVariantMap() << true
            << QVariantMap{{"status", "failed"}, {"samples", QVariantList()}} << kPassed << plain(3) << 3
            << QVariant(-1);
    }
    void chapterTimeline()
    {
        QFETCH(QJsonValue, chapters);
        QFETCH(QVariantMap, layout);
        QFETCH(bool, referenced);
        QFETCH(QVariantMap, samples);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(int, entries);
        QFETCH(QVariant, conflictIndex);

        // The id 2 is the one the text track has in the rendered M4A. An empty set stands for a
        // file without a referenced chapter track.
        const QSet<quint64> tracks = referenced ? QSet<quint64>{2} : QSet<quint64>();
        const QVariantMap timeline = buildChapterTimeline(chapters, layout, tracks, samples);
        QCOMPARE(timeline.value(kStatus).toString(), status);
        QCOMPARE(timeline.value(kDetail).toString(), detail);
        QCOMPARE(timeline.value("entries").toList().size(), entries);
        // Whether the key exists is tested on its own, because a missing key would read as 0, the
        // valid index of the first chapter.
        QCOMPARE(timeline.contains("conflictIndex"), conflictIndex.isValid());
        if (conflictIndex.isValid())
            QCOMPARE(timeline.value("conflictIndex").toInt(), conflictIndex.toInt());
    }
};

// Runs the tests on a core application without a graphical one, so no display is needed.
QTEST_GUILESS_MAIN(StructureCheckTest)
#include "tst_structure_check.moc"
