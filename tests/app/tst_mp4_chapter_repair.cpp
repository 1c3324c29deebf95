// MP4 chapter repair and edit copies end to end on ffmpeg-made M4A and M4B
// files (every copy read back by ffprobe, mutagen, exiftool and an audio
// MD5), their failures, and the two reviews on edited copies of real reports.

#include <QDir>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

#include "check/chapter_copy.h"
#include "check/chapter_list_repair.h"
#include "check/chapter_track_review.h"
#include "check/structure_check.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"
#include "platform/user_file.h"

using namespace sablecrest;
using fixtures::readAll;

namespace {

const QString kPassed = QStringLiteral("passed");
// The list copy and the text-track copies word the same refusals differently, so there are two
// texts for a stale plan and two for a failed staging check.
const QString kPlanChanged = QStringLiteral("The MP4 source or chapter repair plan changed. Review it again.");
const QString kTrackPlanChanged = QStringLiteral("The MP4 source or chapter text-track plan changed. Review it again.");
const QString kPathsRefused =
    QStringLiteral("Choose a new same-format file in an existing folder; existing files and links are protected.");
const QString kListStagedDiffers =
    QStringLiteral("Staged MP4 chapter, stream or complete-audio readback differs from review. Original preserved.");
const QString kTrackStagedDiffers = QStringLiteral(
    "Staged MP4 text samples, chapter list, streams or audio differ from review. Original preserved.");
const QString kNotPublished = QStringLiteral("Could not publish the new copy without replacing an existing file.");
const QString kEditGate = QStringLiteral(
    "Chapter editing needs a complete MP4 check with matching chapter "
    "representations, valid sample tables and passing container/audio checks.");
const QString kRecoveryGate = QStringLiteral(
    "Text-track recovery needs a complete MP4 check with damaged sample text, valid sample tables, "
    "bounded atoms and passing container/audio checks.");
const QString kStartsRefused =
    QStringLiteral("Chapter starts must begin at 0, increase strictly and remain before the existing track end.");
const QString kNothingChanged =
    QStringLiteral("Change at least one chapter title or start time before previewing a copy.");
const QString kUnrelatedTrack = QStringLiteral("An unrelated stream is present; text-track recovery is unavailable.");
const QString kTrackBounds = QStringLiteral("Movie/media atoms or output size exceed bounded recovery limits.");

QString sha256(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex());
}

// The audio is decoded before it is hashed, so the digest stays equal when atoms move within the
// file and changes when a sample is lost or read from a wrong offset.
QString audioMd5(const QString& path)
{
    return QString::fromLatin1(
        mp4fixtures::peerOutput("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}).trimmed());
}

// The tool answers with a JSON array of one object per file. A reply that does not parse ends as
// an empty list, which the count check in verifyCopy() then reports.
QStringList exiftoolChapters(const QString& path)
{
    const QJsonArray reply =
        QJsonDocument::fromJson(mp4fixtures::peerOutput("exiftool", {"-j", "-ChapterList", path})).array();
    QStringList chapters;
    for (const QJsonValue& value : reply.at(0).toObject().value("ChapterList").toArray())
        chapters.append(value.toString());
    return chapters;
}

// exiftool's form of one chapter: "[0:00:02.000] Verse".
QString exiftoolChapter(double start, const QString& title)
{
    // The seconds are padded to six characters, so 2 becomes 02.000. Hours and minutes are fixed
    // at zero, which limits this form to starts below one minute.
    return QStringLiteral("[0:00:%1] %2").arg(start, 6, 'f', 3, QLatin1Char('0')).arg(title);
}

// The start stays exactly as given; moving it to a tick of the track is the planner's part, as
// workedArithmetic() shows.
QVariantMap entry(double start, const QString& title) { return {{"startTime", start}, {"title", title}}; }

// The plan is taken by value, so marking it reviewed leaves the caller's plan as the planner
// returned it.
QVariantMap reviewed(QVariantMap plan)
{
    plan.insert("reviewed", true);
    return plan;
}

// Sets `key` of the map at `path` (keys separated by '/') inside `report`.
QVariantMap edited(QVariantMap report, const QStringList& path, const QVariant& value)
{
    if (path.size() == 1) {
        report.insert(path.first(), value);
        return report;
    }
    // Nested maps come out of a QVariant as copies, so each level has to be put back into its
    // parent. The recursion does this from the innermost map outwards.
    report.insert(path.first(), edited(report.value(path.first()).toMap(), path.mid(1), value));
    return report;
}

// Most rows of the track review change one field of this table and leave the rest of a real report
// intact, so that the refusal can be tied to that field.
QVariantMap withTableValue(const QVariantMap& report, const QString& key, const QVariant& value)
{
    return edited(report, {"chapterSamples", "sampleTable", key}, value);
}

// Sets `key` of element `index` of the list at `path` inside `report`.
QVariantMap withListItem(const QVariantMap& report, const QStringList& path, int index, const QString& key,
                         const QVariant& value)
{
    // The walk stops at the map that holds the list, since the last step of the path names the
    // list itself. Everything read on the way is a copy, and the changed list is written back
    // through edited().
    QVariantMap holder = report;
    for (const QString& step : path.mid(0, path.size() - 1))
        holder = holder.value(step).toMap();
    QVariantList items = holder.value(path.last()).toList();
    QVariantMap item = items.value(index).toMap();
    item.insert(key, value);
    // The index must exist in the list: value() above tolerates a miss, but this assignment does
    // not. A result of -1 from indexWhere() must therefore not arrive here.
    items[index] = item;
    return edited(report, path, items);
}

// The index of the first element of the list at `path` whose `key` is `value`; -1 when none is.
int indexWhere(const QVariantMap& report, const QStringList& path, const QString& key, const QVariant& value)
{
    QVariantMap holder = report;
    for (const QString& step : path.mid(0, path.size() - 1))
        holder = holder.value(step).toMap();
    const QVariantList items = holder.value(path.last()).toList();
    for (int i = 0; i < items.size(); ++i)
        if (items.at(i).toMap().value(key) == value)
            return i;
    return -1;
}

// The nodes form one flat list in which `parent` is the index of another node of the same list.
// Rows that append a node put it at the end, so the existing parent numbers stay right.
const QStringList kNodes{"containerLayout", "nodes"};
const QStringList kModels{"containerLayout", "chapterModels"};

QVariantMap withModel(const QVariantMap& report, const QString& kind, const QString& key, const QVariant& value)
{
    // When several models share a kind, the first one is changed.
    return withListItem(report, kModels, indexWhere(report, kModels, "kind", kind), key, value);
}

// The first node of that type is meant. Types that occur once per track, such as the sample
// tables, need a search by offset instead.
QVariantMap withNode(const QVariantMap& report, const QString& type, const QString& key, const QVariant& value)
{
    return withListItem(report, kNodes, indexWhere(report, kNodes, "type", type), key, value);
}

// Staging leftovers of either copy in `dir`.
QStringList stagingFiles(const QString& dir)
{
    // The names start with a dot, so without the Hidden flag the listing would be empty whether or
    // not anything was left behind.
    return QDir(dir).entryList({".sablecrest-mp4*"}, QDir::Files | QDir::Hidden);
}

}  // namespace

// The sources are made once and stay unchanged; each copy goes to a new name beside them. The
// review tests write no files: they edit a real report and look at the plan or refusal. The
// failure tests do alter their source, so they work in two folders of their own.
class Mp4ChapterRepairTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_m4a;          // Intro, Verse, Outro: one sample size; movie atom last
    QString m_m4b;          // Opening, Verse, Finale; movie atom first
    QString m_two;          // Intro, Outro; movie atom first
    QString m_conflicting;  // m_m4a with the list's "Verse" as "Varse"
    QString m_malformed;    // m_m4b with a list title length that overruns the list
    QString m_damaged;      // m_m4b with the first text sample overrunning itself
    QVariantMap m_report;   // the check of m_m4a
    QVariantMap m_damagedReport;
    QVariantMap m_unequalReport;
    // The check and the decoded audio's MD5 of each source above (none of
    // them changes), taken once.
    QHash<QString, QVariantMap> m_reports;
    // The key is the path, so an entry holds good as long as the bytes at that path do.
    QHash<QString, QString> m_audioMd5;
    // The folders of the failure rows, one per kind of copy.
    QTemporaryDir m_listFailures;
    QTemporaryDir m_trackFailures;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Overwrites one byte, `at` places after the start of `anchor`, in a copy of the source. The
    // file length does not change, so sizes and offsets elsewhere still fit and the damage stays
    // in that one field. The result is empty when an anchor is missing or the write fails.
    QString copyOf(const QString& source, const QString& name, const QByteArray& anchor, int at, char byte,
                   const QByteArray& after = {})
    {
        QByteArray bytes = readAll(source);
        // A title occurs in the chapter list and again in the text samples. Searching from `after`
        // picks which of the two is changed.
        const qsizetype from = after.isEmpty() ? 0 : bytes.indexOf(after);
        const qsizetype found = bytes.indexOf(anchor, from);
        if (from < 0 || found < 0 || !fixtures::writeAll(path(name), bytes.replace(found + at, 1, QByteArray(1, byte))))
            return {};
        return path(name);
    }

    // A failed check is logged and its report handed on as it is, so the tests go on to fail in
    // their own assertions with the reason already in the log.
    static QVariantMap checked(const QString& file)
    {
        const FileResult result = runStructureCheck(file, makeCancelToken());
        if (!result.ok)
            qWarning("check failed: %s", qPrintable(result.message));
        return result.structureCheck;
    }

    // The check of a file whose bytes at that path are the same whenever it
    // is asked for (the sources above; a failure row's fresh source).
    QVariantMap reportOf(const QString& file)
    {
        // The path alone is looked up and the bytes are not compared. Asking for a file whose
        // content has changed since would return the old report.
        auto found = m_reports.find(file);
        if (found == m_reports.end())
            found = m_reports.insert(file, checked(file));
        return *found;
    }

    // Each source serves several rows, and its audio is decoded for the first of them only.
    QString sourceAudioMd5(const QString& source)
    {
        auto found = m_audioMd5.find(source);
        if (found == m_audioMd5.end())
            found = m_audioMd5.insert(source, audioMd5(source));
        return *found;
    }

    // Empties `folder` and copies `from` into it as `name`: each failure row
    // starts from the same bytes at the same path, so one check of them
    // gives every row's plan.
    static QString freshSource(const QTemporaryDir& folder, const QString& from, const QString& name)
    {
        QDir dir(folder.path());
        for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // isDir() follows links, so a link to a folder is tested for separately and removed as
            // an entry. Without that test the recursive removal would work on the folder it points
            // to.
            const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                       : QFile::remove(entry.filePath());
            if (!removed)
                return {};
        }
        const QString source = dir.filePath(name);
        // QFile::copy does not replace an existing file, which is one reason to empty the folder
        // first. An empty result tells the caller that the row could not be set up.
        return QFile::copy(from, source) ? source : QString();
    }

    // Everything a published copy must show: the staged report passes, the
    // three peers read the target chapters, the audio and every byte outside
    // the old movie extent are the source's, and the source is unchanged.
    void verifyCopy(const QString& source, const QString& sourceDigest, const FileResult& result,
                    const QVariantMap& plan, const QVariantList& trackTitles)
    {
        // A failing check returns from this helper alone, so the calling test goes on with the
        // statements after the call even though the row is already marked as failed.
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(result.committed);
        const QString copy = result.outputPath;
        // The check ran on the staged file, yet the report has to name the published path.
        QCOMPARE(result.structureCheck.value("path").toString(), copy);
        for (const char* key : {"containerLayout", "chapterSamples", "chapterTimeline", "container", "audioDecode"})
            QCOMPARE(result.structureCheck.value(key).toMap().value("status").toString(), kPassed);
        QCOMPARE(result.structureCheck.value("sourceSha256").toString(), sha256(copy));
        // The planner works out the size before anything is written, so equality here confirms the
        // arithmetic of the plan as well as the copy.
        QCOMPARE(QFileInfo(copy).size(), plan.value("expectedOutputSize").toLongLong());
        QVERIFY(stagingFiles(QFileInfo(copy).absolutePath()).isEmpty());

        const QVariantList targets = plan.value("targetEntries").toList();
        const QJsonArray nero = mp4fixtures::mutagenChapters(copy);
        const QStringList exif = exiftoolChapters(copy);
        // The counts are compared first because the loop below indexes both lists by the targets.
        QCOMPARE(nero.size(), targets.size());
        QCOMPARE(exif.size(), targets.size());
        for (int i = 0; i < targets.size(); ++i) {
            const QVariantMap target = targets.at(i).toMap();
            const double start = target.value("startTime").toDouble();
            QCOMPARE(nero.at(i).toArray().at(1).toString(), target.value("title").toString());
            QVERIFY(std::abs(nero.at(i).toArray().at(0).toDouble() - start) < 0.001);
            QCOMPARE(exif.at(i), exiftoolChapter(start, target.value("title").toString()));
        }
        // The demuxer reads the chapter text track.
        const QJsonArray demuxed = mp4fixtures::ffprobeChapters(copy);
        // These titles come from the text track and the ones above from the chapter list. Checking
        // both shows that the copy's two representations agree.
        QCOMPARE(demuxed.size(), trackTitles.size());
        for (int i = 0; i < trackTitles.size(); ++i) {
            const QVariantMap title = trackTitles.at(i).toMap();
            QCOMPARE(demuxed.at(i).toObject().value("tags").toObject().value("title").toString(),
                     title.value("title").toString());
            QVERIFY(std::abs(demuxed.at(i).toObject().value("start_time").toString().toDouble()
                             - title.value("startTime").toDouble())
                    < 0.001);
        }
        QCOMPARE(audioMd5(copy), sourceAudioMd5(source));

        const QByteArray before = readAll(source);
        const QByteArray after = readAll(copy);
        // The plan's offset and size describe the old movie atom in the source. In the copy the
        // same stretch must still be there, but as filler.
        const qint64 moovOffset = plan.value("moovOffset").toLongLong();
        const qint64 moovSize = plan.value("moovSize").toLongLong();
        QVERIFY(after.left(moovOffset) == before.left(moovOffset));
        // Only the type changes, to `free`, while the size stays. The stretch therefore keeps its
        // length, and the audio offsets that point past it remain valid.
        QCOMPARE(after.mid(moovOffset, 8).toHex(), (mp4fixtures::bigEndian32(quint32(moovSize)) + "free").toHex());
        // After the 8 header bytes the old movie data must be zeroed, so that no reader can come
        // upon the former chapters there.
        QVERIFY(after.mid(moovOffset + 8, moovSize - 8) == QByteArray(moovSize - 8, '\0'));
        // The comparison ends at the source's length. Whatever the copy adds lies after that point
        // and is covered by the checks on size and content above.
        QVERIFY(after.mid(moovOffset + moovSize, before.size() - moovOffset - moovSize)
                == before.mid(moovOffset + moovSize));
        // The digest was taken before the copy was made, so this also catches a write to the
        // source that keeps its size.
        QCOMPARE(sha256(source), sourceDigest);
    }

private slots:
    // Runs before the data functions, which read the members filled in here. The two status checks
    // at the end confirm that the undamaged and the damaged file really differ as the rows assume.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_m4a = mp4fixtures::chapteredMp4(m_dir.path(), "book.m4a", {"Intro", "Verse", "Outro"});
        // With faststart the movie atom lies before the media data, so the copies are tested with
        // a replaced stretch in the middle of the file as well as at its end.
        m_m4b = mp4fixtures::chapteredMp4(m_dir.path(), "novel.m4b", {"Opening", "Verse", "Finale"},
                                          {"-movflags", "+faststart"});
        m_two = mp4fixtures::chapteredMp4(m_dir.path(), "two.m4a", {"Intro", "Outro"}, {"-movflags", "+faststart"});
        QVERIFY(!m_m4a.isEmpty() && !m_m4b.isEmpty() && !m_two.isEmpty());
        // The search starts at the chapter list, so the list reads Varse while the text sample
        // keeps Verse. The two disagree, but both are well formed.
        m_conflicting = copyOf(m_m4a, "conflicting.m4a", "Verse", 1, 'a', "chpl");
        // The length byte in front of Verse goes from 5 to 127, more than is left in the list.
        m_malformed = copyOf(m_m4b, "malformed.m4b", "\x05Verse", 0, char(0x7F), "chpl");
        // Each text sample begins with a two-byte title length. Changing the second byte from 7 to
        // 64 makes the first sample claim more text than it holds. The search begins at the media
        // data, where the samples lie.
        m_damaged = copyOf(m_m4b, "damaged.m4b", QByteArray("\x00\x07Opening", 9), 1, char(0x40), "mdat");
        QVERIFY(!m_conflicting.isEmpty() && !m_malformed.isEmpty() && !m_damaged.isEmpty());
        QVERIFY(m_listFailures.isValid() && m_trackFailures.isValid());
        m_report = reportOf(m_m4a);
        m_damagedReport = reportOf(m_damaged);
        m_unequalReport = reportOf(m_m4b);
        QCOMPARE(m_report.value("chapterSamples").toMap().value("status").toString(), kPassed);
        QCOMPARE(m_damagedReport.value("chapterSamples").toMap().value("status").toString(), QString("failed"));
    }

    void listRepair_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<QString>("readable");  // what the removal says of the list's readable part
        // An empty text is contained in any detail, so this row relies on the separate check that
        // the detail is empty.
        QTest::newRow("conflicting list, movie atom last") << m_conflicting << false << QString();
        // The second title's length runs past the list: only the first entry is whole.
        QTest::newRow("malformed list, movie atom first")
            << m_malformed << true << "1 complete entry was readable; the remaining bytes cannot be trusted.";
    }
    void listRepair()
    {
        QFETCH(QString, source);
        QFETCH(bool, corrupt);
        QFETCH(QString, readable);
        const QString digest = sha256(source);
        const QVariantMap review = previewMp4ChapterListRepairPlan(reportOf(source));
        QVERIFY2(review.value("ok").toBool(), qPrintable(review.value("error").toString()));
        QCOMPARE(review.value("removedCorrupt").toBool(), corrupt);
        // The detail must be present exactly when the removed list was corrupt; a list that merely
        // disagrees gets none.
        QCOMPARE(review.value("removedDetail").toString().isEmpty(), !corrupt);
        QVERIFY2(review.value("removedDetail").toString().contains(readable),
                 qPrintable(review.value("removedDetail").toString()));
        const QVariantMap plan = review.value("request").toMap();
        // The number of keys is fixed here because the plan is later compared as a whole. A key
        // added to the planner has to be noticed and counted in.
        QCOMPARE(plan.size(), 13);
        // The upper-case suffix shows that the rule on keeping the same format ignores letter
        // case.
        const QString destination =
            path(QFileInfo(source).baseName() + "-repaired." + QFileInfo(source).suffix().toUpper());
        // The view hands the plan back as script values.
        QJSEngine engine;
        // On the way through the script engine the integers become doubles. The saver must still
        // accept the plan as the one it would make itself.
        QJSValue script = engine.toScriptValue(plan);
        script.setProperty("reviewed", true);
        const FileResult result = saveMp4ChapterListCopy(script.toVariant().toMap(), destination, makeCancelToken());
        // The new list is built from the text track, so after the repair the demuxer must show the
        // same entries as the list.
        verifyCopy(source, digest, result, plan, plan.value("targetEntries").toList());
    }

    void trackCopies_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QVariantList>("entries");
        QTest::addColumn<QVariantList>("expected");  // the chapters of the copy
        QTest::addColumn<QString>("detail");         // how the review's summary begins

        const QVariantList three{entry(0, "Opening"), entry(2, "Verse"), entry(4, "Finale")};
        // Recovery takes its titles and starts from the intact chapter list, so the row passes no
        // mode and no entries and still expects all three chapters.
        QTest::newRow("recovery of a damaged sample")
            << m_damaged << QString() << QVariantList() << three
            << "Retire 3 original text-sample references, including damaged entries;";
        // This source has one common sample size for its titles. Start, Verse and Close are all
        // five bytes long, so the retitled samples still share one size.
        QTest::newRow("title edit, one sample size")
            << m_m4a << "title-edit" << QVariantList{"Start", "Verse", "Close"}
            << QVariantList{entry(0, "Start"), entry(2, "Verse"), entry(4, "Close")}
            << "Retitle 3 chapters in both";
        // The old titles already differ in length, so this table lists its sizes singly and titles
        // of 8, 9 and 3 bytes are no obstacle.
        QTest::newRow("title edit, unequal lengths, movie atom first")
            << m_m4b << "title-edit" << QVariantList{"Prologue", "Verse two", "End"}
            << QVariantList{entry(0, "Prologue"), entry(2, "Verse two"), entry(4, "End")}
            << "Retitle 3 chapters in both";
        // The count grows from 2 to 3, so the tables for sizes, timing and sample grouping cannot
        // keep their old number of entries.
        const QVariantList twoToThree{entry(0, "Intro"), entry(1.5, "Middle section"), entry(3.25, "Outro")};
        QTest::newRow("chapter edit 2 to 3, moved starts")
            << m_two << "chapter-edit" << twoToThree << twoToThree << "Edit 3 chapters in both";
        const QVariantList threeToTwo{entry(0, "Intro"), entry(3, "Ending")};
        QTest::newRow("chapter edit 3 to 2, movie atom last")
            << m_m4a << "chapter-edit" << threeToTwo << threeToTwo << "Edit 2 chapters in both";
        // The count stays at 3 and only the starts move, which tests new durations without a
        // change in the number of samples.
        const QVariantList moved{entry(0, "Opening"), entry(1, "Verse"), entry(5, "Finale")};
        QTest::newRow("chapter edit keeping 3, moved starts")
            << m_m4b << "chapter-edit" << moved << moved << "Edit 3 chapters in both";
        const QVariantList one{entry(0, "Whole")};
        // The expected text also settles the singular form, 1 chapter.
        QTest::newRow("chapter edit 2 to 1") << m_two << "chapter-edit" << one << one << "Edit 1 chapter in both";
    }
    void trackCopies()
    {
        QFETCH(QString, source);
        QFETCH(QString, mode);
        QFETCH(QVariantList, entries);
        QFETCH(QVariantList, expected);
        QFETCH(QString, detail);
        const QString digest = sha256(source);
        const QVariantMap report = reportOf(source);
        // Each way of copying has its own preview, and a title edit passes plain strings where a
        // chapter edit passes entries with starts.
        const QVariantMap review = mode == "title-edit" ? previewMp4ChapterTitleEditPlan(report, entries)
                                   : mode.isEmpty()     ? previewMp4ChapterTrackRepairPlan(report)
                                                        : previewMp4ChapterEditPlan(report, entries);
        QVERIFY2(review.value("ok").toBool(), qPrintable(review.value("error").toString()));
        QVERIFY2(review.value("detail").toString().startsWith(detail), qPrintable(review.value("detail").toString()));
        // The preview must equal what the general planner returns for the same request. That
        // planner wants titles with starts, so for a title edit the row feeds it the `rebuilt`
        // list from the review.
        QCOMPARE(review, planMp4ChapterTrackCopy(
                             report, mode == "title-edit" ? review.value("rebuilt").toList() : entries, mode));

        // The view hands the plan back as script values.
        QJSEngine engine;
        // Here the plan also goes through JSON, which keeps values but no integer types. The
        // reviewed mark is set in the script, as a view would do it.
        engine.globalObject().setProperty("plan", engine.toScriptValue(review.value("request").toMap()));
        const QVariantMap plan =
            engine.evaluate("(function() { var p = JSON.parse(JSON.stringify(plan)); p.reviewed = true; return p; })()")
                .toVariant()
                .toMap();
        // A script error would leave an empty map. This stops the row here, before a confusing
        // refusal from the saver.
        QVERIFY(plan.value("reviewed").toBool());

        // The row's tag goes into the file name, because several rows share a source and a copy
        // over an existing file is refused.
        const QString destination =
            path(QFileInfo(source).baseName() + "-" + QString(QTest::currentDataTag()).replace(' ', '-').remove(',')
                 + "." + QFileInfo(source).suffix());
        // Each saver accepts the plans of its own mode; failures() covers plans that go to the
        // wrong one.
        const FileResult result = mode == "title-edit" ? saveMp4ChapterTitleCopy(plan, destination, makeCancelToken())
                                  : mode == "chapter-edit"
                                      ? saveMp4ChapterEditCopy(plan, destination, makeCancelToken())
                                      : saveMp4ChapterTrackCopy(plan, destination, makeCancelToken());
        // The comparison uses the planner's own plan and not the one that came back from the
        // script, so the sizes are still integers.
        verifyCopy(source, digest, result, review.value("request").toMap(), expected);
        // Every rebuilt sample lies in the appended media atom.
        for (const QVariant& sample : result.structureCheck.value("chapterSamples").toMap().value("samples").toList())
            QVERIFY(sample.toMap().value("offset").toLongLong() >= QFileInfo(source).size() + 8);
    }

    // The start of a kind selects the source and the copy under test, and its ending selects the
    // interference. A new row has to keep to this pattern, since failures() decides by prefix and
    // suffix.
    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("cancelled");

        QTest::newRow("list plan with one key changed") << "list-key" << kPlanChanged << false;
        QTest::newRow("list plan not reviewed")
            << "list-unreviewed" << QStringLiteral("A reviewed MP4 chapter-list plan is required.") << false;
        QTest::newRow("list copy from .m4a to .m4b") << "list-suffix" << kPathsRefused << false;
        // This file is there before the save begins, so the path check refuses it. In the race
        // rows the file appears later, and the refusal comes from publishing.
        QTest::newRow("list copy over an existing file") << "list-existing" << kPathsRefused << false;
        QTest::newRow("list source changed after review") << "list-source" << kPlanChanged << false;
        QTest::newRow("list destination created during staging") << "list-race" << kNotPublished << false;
        // Somebody who can write the folder puts a link to a file elsewhere
        // at the staging copy's name as it is checked.
        QTest::newRow("list staging name swapped for a link") << "list-swap" << kListStagedDiffers << false;
        QTest::newRow("list copy cancelled during the zero fill")
            << "list-cancel" << QStringLiteral("Cancelled.") << true;
        QTest::newRow("track plan with one key changed") << "track-key" << kTrackPlanChanged << false;
        QTest::newRow("track plan not reviewed")
            << "track-unreviewed" << QStringLiteral("A reviewed MP4 chapter plan is required.") << false;
        QTest::newRow("title plan given to the edit saver")
            << "title-to-edit" << QStringLiteral("A reviewed MP4 chapter edit plan is required.") << false;
        QTest::newRow("edit plan given to the title saver")
            << "edit-to-title" << QStringLiteral("A reviewed MP4 chapter-title plan is required.") << false;
        // The mode is compared exactly, so Title-Edit is unknown although title-edit is valid.
        QTest::newRow("mode in another case")
            << "mode-case" << QStringLiteral("Unknown MP4 chapter copy plan.") << false;
        QTest::newRow("track copy to a missing folder") << "track-folder" << kPathsRefused << false;
        QTest::newRow("track destination created during staging") << "track-race" << kNotPublished << false;
        QTest::newRow("track staging name swapped for a link") << "track-swap" << kTrackStagedDiffers << false;
        QTest::newRow("track copy cancelled during the zero fill")
            << "track-cancel" << QStringLiteral("Cancelled.") << true;
    }
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(bool, cancelled);

        // Kinds that do not start with list, including title-to-edit, edit-to-title and mode-case,
        // use the text-track source and folder.
        const bool list = kind.startsWith("list");
        const QTemporaryDir& folder = list ? m_listFailures : m_trackFailures;
        const QString source =
            freshSource(folder, list ? m_conflicting : m_m4b, list ? "source.m4a" : "source.m4b");
        QVERIFY(!source.isEmpty());
        const QString canonical = QFileInfo(source).canonicalFilePath();
        const QVariantMap report = reportOf(canonical);
        // Both plans are made from a check of the unaltered source and marked as reviewed. A row
        // then spoils one thing, so its message can be traced to that thing.
        QVariantMap plan = reviewed((list ? previewMp4ChapterListRepairPlan(report)
                                          : previewMp4ChapterTitleEditPlan(report, {"One", "Two", "Three"}))
                                        .value("request")
                                        .toMap());
        // Stops the row when the review itself refused, because an empty plan would fail later for
        // a reason that has nothing to do with the row.
        QVERIFY(!plan.isEmpty());
        QString destination = folder.filePath(list ? "copy.m4a" : "copy.m4b");
        const CancelToken token = makeCancelToken();
        SideFileHooks hooks;
        const QByteArray intruder = "another program's file";

        // One number that the planner derives is raised by 1. Any difference from a freshly made
        // plan must be enough for a refusal, even in a size that looks plausible.
        if (kind.endsWith("-key"))
            plan.insert(list ? "expectedOutputSize" : "newMdatSize",
                        plan.value(list ? "expectedOutputSize" : "newMdatSize").toLongLong() + 1);
        // The mark is set to false and the rest of the plan is correct, so the missing review is
        // the sole reason to refuse.
        if (kind.endsWith("-unreviewed"))
            plan.insert("reviewed", false);
        if (kind == "list-suffix")
            destination = folder.filePath("copy.m4b");
        if (kind == "list-existing")
            QVERIFY(fixtures::writeAll(destination, intruder));
        if (kind == "track-folder")
            destination = folder.filePath("missing/copy.m4b");
        if (kind == "mode-case")
            plan.insert("mode", "Title-Edit");
        if (kind == "list-source") {
            // A changed tail byte of the media data: a fresh check gives another digest.
            QFile file(source);
            QVERIFY(file.open(QIODevice::Append));
            // This adds an atom with no payload at the end, so the file still parses but no longer
            // has the size and digest in the plan. The file object closes at the end of this
            // block, before the save reads the source.
            file.write(mp4fixtures::atom("free"));
        }
        // The file is created after the staging copy has been checked and just before it gets its
        // final name. Publishing must then fail and not overwrite it.
        if (kind.endsWith("-race"))
            hooks.beforePublish = [&] { fixtures::writeAll(destination, intruder); };
        // The token is set from inside the block callback, so the cancellation arrives when
        // staging is already under way and there is a partial file to remove.
        if (kind.endsWith("-cancel"))
            hooks.beforeBlock = [&](int) { token->store(true); };
        // This stands in for a file that the copy has no business with. It is created in each row,
        // so each row also shows that its content and mode stay as they were.
        const QString elsewhere = folder.filePath("elsewhere.txt");
        QVERIFY(fixtures::writeAll(elsewhere, intruder));
        const QString elsewhereBefore = fixtures::contentAndMode(elsewhere);
        QString swappedName;
        platform::UserFileOpenHook previousHook;
        // The hook sees each path as it is about to be opened. It acts on the first staging name
        // alone, puts a link to the other file in its place and remembers the name for the checks
        // below.
        if (kind.endsWith("-swap"))
            previousHook = platform::setUserFileOpenHook([&](int, const char* path) {
                const QString name = QFile::decodeName(path);
                if (swappedName.isEmpty() && QFileInfo(name).fileName().startsWith(".sablecrest-mp4-")
                    && fixtures::swapInLink(name, elsewhere))
                    swappedName = name;
            });
        // The hook holds references to locals of this function, and a failed check returns early.
        // The guard removes the hook on each way out, and being declared last it runs before those
        // locals are destroyed.
        const auto restoreHook = qScopeGuard([&] {
            if (kind.endsWith("-swap"))
                platform::setUserFileOpenHook(previousHook);
        });
        // Taken after the row's own changes to the source, so a difference later can come from the
        // save alone.
        const QString sourceDigest = sha256(source);

        FileResult result;
        // The track rows pass a title plan to the general saver, which takes it as far as staging.
        // The two mismatch rows use the narrower savers, and edit-to-title needs a plan of its own
        // because the common one is a title plan.
        if (list)
            result = saveMp4ChapterListCopy(plan, destination, token, hooks);
        else if (kind == "title-to-edit")
            result = saveMp4ChapterEditCopy(plan, destination, token, hooks);
        else if (kind == "edit-to-title")
            result = saveMp4ChapterTitleCopy(
                reviewed(previewMp4ChapterEditPlan(report, {entry(0, "A"), entry(1, "B")}).value("request").toMap()),
                destination, token, hooks);
        else
            result = saveMp4ChapterTrackCopy(plan, destination, token, hooks);

        QVERIFY(!result.ok);
        QCOMPARE(result.message, message);
        QCOMPARE(result.cancelled, cancelled);
        // A failed save returns no report, so nobody can take a check of the discarded staging
        // file for that of a copy.
        QVERIFY(result.structureCheck.isEmpty());
        QCOMPARE(sha256(source), sourceDigest);
        QCOMPARE(fixtures::contentAndMode(elsewhere), elsewhereBefore);
        QVERIFY(QFile::remove(elsewhere));
        if (kind.endsWith("-swap")) {
            // The link is somebody else's entry: it stays.
            QVERIFY(!swappedName.isEmpty());
            // The target has just been deleted, so this reads the path stored in the link, which
            // needs no existing target.
            QCOMPARE(QFileInfo(swappedName).symLinkTarget(), QFileInfo(elsewhere).absoluteFilePath());
            // The link carries a staging name and has to go before the next line can ask for a
            // folder without leftovers.
            QVERIFY(QFile::remove(swappedName));
        }
        QVERIFY(stagingFiles(folder.path()).isEmpty());
        // Where another file took the name, its bytes must survive. In all other rows nothing may
        // exist at the destination, not even a partial copy.
        if (kind.endsWith("-race") || kind == "list-existing")
            QCOMPARE(readAll(destination), intruder);
        else
            QVERIFY(!QFileInfo::exists(destination));
    }

    void identicalPlanRule()
    {
        const QVariantMap plan = previewMp4ChapterTitleEditPlan(m_report, {"A", "B", "C"}).value("request").toMap();
        QJSEngine engine;
        const QVariantMap roundTripped = engine.toScriptValue(plan).toVariant().toMap();
        // Script numbers are doubles; they still equal the planner's integers.
        QCOMPARE(roundTripped.value("sourceSize").typeId(), QMetaType::Double);
        QVERIFY(mp4copy::samePlan(roundTripped, plan));
        // The reviewed mark is added after planning and is therefore left out of the comparison.
        // Otherwise no reviewed plan could equal a fresh one.
        QVERIFY(mp4copy::samePlan(reviewed(plan), plan));
        QVariantMap changed = roundTripped;
        // The size is raised by 1 as a double, so the tolerance for script numbers must not blur
        // neighbouring integers.
        changed.insert("moovSize", roundTripped.value("moovSize").toDouble() + 1);
        QVERIFY(!mp4copy::samePlan(changed, plan));
        QVariantMap extra = plan;
        // An unknown key makes the plans unequal even when all the expected keys agree.
        extra.insert("note", 1);
        QVERIFY(!mp4copy::samePlan(extra, plan));
    }

    void trackReview_data()
    {
        QTest::addColumn<QVariantMap>("report");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QVariantList>("entries");
        QTest::addColumn<QString>("error");  // empty: a plan

        // The rows change copies of this report. The report itself stays usable for the later
        // tests.
        const QVariantMap report = m_report;
        const QVariantList titles{"Intro", "Verse", "Outro"};
        const QVariantList retitled{"Intro", "Verse", "Close"};
        const QVariantList same{entry(0, "Intro"), entry(2, "Verse"), entry(4, "Outro")};
        // Recovery and editing exclude each other: recovery wants damaged sample text, and editing
        // wants a file that passes. The next row is the reverse case.
        QTest::newRow("recovery of passing samples") << report << QString() << QVariantList() << kRecoveryGate;
        QTest::newRow("title edit of damaged samples") << m_damagedReport << "title-edit" << titles << kEditGate;
        QTest::newRow("recovery of damaged samples") << m_damagedReport << QString() << QVariantList() << QString();

        QVariantList slotList =
            report.value("chapterSamples").toMap().value("sampleTable").toMap().value("slots").toList();
        QVariantList many;
        // 512 slots is the bound for samples, separate from the 255 chapters that a list can
        // count.
        for (int i = 0; i < 513; ++i)
            many.append(slotList.first());
        QTest::newRow("513 slots") << withTableValue(report, "slots", many) << "title-edit" << retitled
                                   << "Referenced chapter sample slots are incomplete or outside the review bound.";
        // Two slots stand against three samples, so the slot count is within the bound but does
        // not match.
        QTest::newRow("slots and samples differ")
            << withTableValue(report, "slots", slotList.mid(1)) << "title-edit" << retitled
            << "Referenced chapter sample slots are incomplete or outside the "
               "review bound.";
        QVariantList streams = report.value("streams").toList();
        streams.append(QVariantMap{{"type", "video"}, {"chapterTrack", false}});
        QTest::newRow("cover picture stream")
            << edited(report, {"streams"}, streams) << "title-edit" << retitled << kUnrelatedTrack;
        QTest::newRow("one title fewer") << report << "title-edit" << QVariantList{"A", "B"}
                                         << "Provide one title for every checked chapter.";
        QTest::newRow("no chapters") << report << "chapter-edit" << QVariantList()
                                     << "Keep between 1 and 255 chapters in the reviewed copy.";
        QVariantList tooMany;
        // The starts are 0.01 s apart and so all distinct, which leaves the number of chapters as
        // the reason to refuse 256. The same list cut to 255 passes.
        for (int i = 0; i < 256; ++i)
            tooMany.append(entry(i * 0.01, "c"));
        QTest::newRow("256 chapters") << report << "chapter-edit" << tooMany
                                      << "Keep between 1 and 255 chapters in the reviewed copy.";
        QTest::newRow("255 chapters") << report << "chapter-edit" << tooMany.mid(0, 255) << QString();
        QTest::newRow("one chapter") << report << "chapter-edit" << QVariantList{entry(0, "All")} << QString();
        QTest::newRow("same titles") << report << "title-edit" << titles << kNothingChanged;
        QTest::newRow("same chapters") << report << "chapter-edit" << same << kNothingChanged;
        // A first start of 0.0004 s is taken as 0, while 0.0005 s in the next row is not.
        QTest::newRow("first start 0.0004")
            << report << "chapter-edit" << QVariantList{entry(0.0004, "Intro"), entry(2.5, "Verse"), entry(4, "Outro")}
            << QString();
        QTest::newRow("first start 0.0005")
            << report << "chapter-edit" << QVariantList{entry(0.0005, "Intro"), entry(2.5, "Verse"), entry(4, "Outro")}
            << kStartsRefused;
        // 2 s and 2.0004 s fall on the same tick, which would give the sample between them a
        // duration of 0.
        QTest::newRow("two starts on one tick")
            << report << "chapter-edit" << QVariantList{entry(0, "A"), entry(2, "B"), entry(2.0004, "C")}
            << kStartsRefused;
        QTest::newRow("start at the track end")
            << report << "chapter-edit" << QVariantList{entry(0, "A"), entry(60, "B")} << kStartsRefused;
        // This uses the source with unequal titles, because one long title could not fit a table
        // with a single common sample size.
        QTest::newRow("title of 255 bytes")
            << m_unequalReport << "title-edit" << QVariantList{QString(255, 'x'), "Verse", "Outro"} << QString();
        // The number in the message counts from 1, so the second title is entry 2.
        QTest::newRow("title of 256 bytes")
            << report << "title-edit" << QVariantList{"Intro", QString(256, 'x'), "Outro"}
            << "Chapter-list entry 2 cannot safely replace its sample timing or text.";
        QTest::newRow("empty title") << report << "title-edit" << QVariantList{"Intro", "Verse", ""}
                                     << "Chapter-list entry 3 cannot safely replace its sample timing or text.";
        QTest::newRow("title with a zero character")
            << report << "title-edit" << QVariantList{QString("A") + QChar(0), "Verse", "Outro"}
            << "Chapter-list entry 1 cannot safely replace its sample timing or text.";
        // Half of a surrogate pair has no valid UTF-8 form, so the title could not be written and
        // read back unchanged.
        QTest::newRow("title with an unpaired surrogate")
            << report << "title-edit" << QVariantList{"Intro", QString(QChar(0xD800)), "Outro"}
            << "Chapter-list entry 2 cannot safely replace its sample timing or text.";

        QVariantList damagedSlots =
            m_damagedReport.value("chapterSamples").toMap().value("sampleTable").toMap().value("slots").toList();
        // Moves the second slot away from the start given in the chapter list. The rows below show
        // that 0.004 s is tolerated and 0.006 s is not, and the message names entry 2.
        const auto slotMoved = [&](double by) {
            QVariantList moved = damagedSlots;
            QVariantMap slot = moved.at(1).toMap();
            slot.insert("startTime", slot.value("startTime").toDouble() + by);
            moved[1] = slot;
            return withTableValue(m_damagedReport, "slots", moved);
        };
        QTest::newRow("recovery slot 0.006 s off") << slotMoved(0.006) << QString() << QVariantList()
                                                   << "Chapter-list entry 2 cannot safely replace its sample timing or "
                                                      "text.";
        QTest::newRow("recovery slot 0.004 s off") << slotMoved(0.004) << QString() << QVariantList() << QString();

        // m_m4a's titles share one byte length, so its table holds one size.
        QCOMPARE(report.value("chapterSamples").toMap().value("sampleTable").toMap().value("fixedSampleSize").toInt(),
                 19);
        // Verses has one byte more than the others, so the samples would be 19, 20 and 19 bytes
        // long, which a single common size cannot describe.
        QTest::newRow("fixed sample size, unequal titles")
            << report << "title-edit" << QVariantList{"Intro", "Verses", "Outro"}
            << "Fixed-size chapter samples would become unequal; this sample table needs a different repair path.";
        // Titles of 5 and 6 bytes are accepted here, unlike in the row above, because a changed
        // count makes the planner rebuild the sample map.
        QTest::newRow("fixed sample size, count changes")
            << report << "chapter-edit" << QVariantList{entry(0, "Intro"), entry(3, "Longer")} << QString();

        // Samples count from 0 here. The chunks must begin at 0, each hold at least one sample and
        // together cover all three.
        const auto chunked = [&](const QList<QPair<int, int>>& chunks) {
            QVariantList list;
            for (const auto& [first, count] : chunks)
                list.append(QVariantMap{{"firstSample", first}, {"count", count}});
            return withTableValue(report, "chunks", list);
        };
        QTest::newRow("chunk grouping from sample 1")
            << chunked({{1, 2}, {3, 1}}) << "title-edit" << retitled << "Chapter chunk grouping is incomplete.";
        QTest::newRow("chunk of no samples")
            << chunked({{0, 0}, {0, 3}}) << "title-edit" << retitled << "Chapter chunk grouping is incomplete.";
        QTest::newRow("chunks covering 2 of 3") << chunked({{0, 1}, {1, 1}}) << "title-edit" << retitled
                                                << "Chapter chunk grouping does not cover every sample.";

        // This is 2^32 - 36. The new payload would start 8 bytes later, at 4294967268, and with
        // samples of 19 bytes the third one would lie at 4294967306, past the limit of 4294967295.
        const QVariantMap huge = edited(report, {"size"}, qint64(4294967260LL));
        QTest::newRow("32-bit chunk offsets past the limit")
            << huge << "title-edit" << retitled << "Rebuilt chapter chunk offsets exceed the 32-bit table.";
        // A 64-bit table needs 4 more bytes for each chunk, so the recorded atom size is raised by
        // that much. This removes the limit of the offset table and leaves the bound on the output
        // size to refuse the plan.
        QTest::newRow("64-bit chunk offsets past the output bound") << withTableValue(
            withTableValue(huge, "chunkOffsetType", "co64"), "chunkOffsetSize",
            report.value("chapterSamples").toMap().value("sampleTable").toMap().value("chunkOffsetSize").toLongLong()
                + 4
                      * report.value("chapterSamples")
                            .toMap()
                            .value("sampleTable")
                            .toMap()
                            .value("chunks")
                            .toList()
                            .size()) << "title-edit" << retitled << kTrackBounds;

        QVariantList nodes = report.value("containerLayout").toMap().value("nodes").toList();
        QVariantMap secondMedia;
        // The last media atom found is used as the pattern for the extra file-level nodes below.
        for (const QVariant& node : nodes)
            if (node.toMap().value("type") == "mdat")
                secondMedia = node.toMap();
        QVERIFY(!secondMedia.isEmpty());
        QTest::newRow("two file-level media atoms")
            << edited(report, {"containerLayout", "nodes"}, nodes + QVariantList{secondMedia}) << "title-edit"
            << retitled << kTrackBounds;
        // It keeps the place and size of a media atom and changes its type alone.
        QVariantMap uuid = secondMedia;
        uuid.insert("type", "uuid");
        QTest::newRow("file-level uuid atom")
            << edited(report, {"containerLayout", "nodes"}, nodes + QVariantList{uuid}) << "title-edit" << retitled
            << "A top-level atom is outside the bounded recovery contract.";

        QTest::newRow("unverified sample")
            << withListItem(report, {"chapterSamples", "samples"}, 1, "status", "unverified") << "title-edit"
            << retitled
            << "An unsupported chapter sample is present; its payload cannot be safely rebuilt by this path.";
        QTest::newRow("another chapter track") << withTableValue(report, "trackId", 99) << "title-edit" << retitled
                                               << "Recovery requires one audio stream and one matching referenced "
                                                  "chapter text track.";
        QTest::newRow("list outside the movie user data")
            << withModel(report, "nero-chpl", "path", "moov/udta/meta/chpl") << "title-edit" << retitled
            << "Recovery requires one complete ordinary chapter list and one matching track reference.";
        QTest::newRow("reference to another track")
            << withModel(report, "quicktime-track-reference", "trackIds", QVariantList{7}) << "title-edit" << retitled
            << "Recovery requires one complete ordinary chapter list and one matching track reference.";
        const QVariantList chapters = report.value("containerLayout")
                                          .toMap()
                                          .value("chapterModels")
                                          .toList()
                                          .value(indexWhere(report, kModels, "kind", "nero-chpl"))
                                          .toMap()
                                          .value("chapters")
                                          .toList();
        // The first entry is dropped, so two list entries stand against three samples.
        QTest::newRow("list of one chapter fewer")
            << withModel(report, "nero-chpl", "chapters", chapters.mid(1)) << "title-edit" << retitled
            << "Chapter-list and text-track sample counts disagree.";
        QTest::newRow("no track duration")
            << withTableValue(report, "durationTicks", 0) << "chapter-edit" << QVariantList{entry(0, "All")}
            << "The checked chapter duration cannot be edited safely.";
        // Three entries and three samples agree in number and start, but one title differs. An
        // edit must not choose silently between them.
        QTest::newRow("sample and list titles differ")
            << withListItem(report, {"chapterSamples", "samples"}, 2, "title", "Outra") << "title-edit" << retitled
            << "The checked chapter list and referenced samples disagree; chapter editing is unavailable.";
        QTest::newRow("list of version 2") << withModel(report, "nero-chpl", "version", 2) << "title-edit" << retitled
                                           << "Chapter editing needs one ordinary version-0/1 chapter-list atom.";
        // `parent` takes an index into the node list, so the row moves the list from the user data
        // straight into the movie atom.
        const int moovIndex = indexWhere(report, kNodes, "type", "moov");
        QTest::newRow("list directly in the movie atom")
            << withNode(report, "chpl", "parent", moovIndex) << "title-edit" << retitled
            << "The chapter list is not directly inside movie user data.";
        const qint64 stszSize =
            report.value("chapterSamples").toMap().value("sampleTable").toMap().value("stszSize").toLongLong();
        // The report's size no longer equals that of the node at the same offset, so the planner
        // cannot be sure which bytes it would replace.
        QTest::newRow("sample-size table of another size")
            << withTableValue(report, "stszSize", stszSize + 4) << "title-edit" << retitled
            << "Chapter size, sample-to-chunk or chunk-offset atoms do not match the checked movie extents.";
        const qint64 sttsOffset =
            report.value("chapterSamples").toMap().value("sampleTable").toMap().value("sttsOffset").toLongLong();
        QTest::newRow("timing atom elsewhere")
            << withTableValue(report, "sttsOffset", sttsOffset + 1) << "chapter-edit" << QVariantList{entry(0, "All")}
            << "The chapter timing atom does not match the checked movie extent.";
        // The search goes by offset because each track has a timing atom of the same type, and the
        // first in the list may belong to the audio.
        const int timingIndex = indexWhere(report, kNodes, "offset", sttsOffset);
        const int tableParent = nodes.value(timingIndex).toMap().value("parent").toInt();
        const int sizeIndex =
            indexWhere(report, kNodes, "offset",
                       report.value("chapterSamples").toMap().value("sampleTable").toMap().value("stszOffset"));
        // The size table now names a different parent than the timing table, so they cannot be
        // treated as tables of one track.
        QTest::newRow("sample tables under two parents")
            << withListItem(report, kNodes, sizeIndex, "parent", tableParent + 1) << "chapter-edit"
            << QVariantList{entry(0, "All")}
            << "The chapter sample tables do not share one checked sample-table parent.";
        // A node that is its own parent would keep a plain walk upwards going for ever. The
        // planner has to end it with a refusal.
        QTest::newRow("timing ancestry in a loop")
            << withListItem(report, kNodes, tableParent, "parent", tableParent) << "chapter-edit"
            << QVariantList{entry(0, "All")} << "The chapter timing ancestry is incomplete.";
        QTest::newRow("timing ancestor of a 64-bit size")
            << withListItem(report, kNodes, tableParent, "sizeEncoding", "extended") << "chapter-edit"
            << QVariantList{entry(0, "All")} << "The chapter timing ancestry is outside the bounded movie atom.";
        // A single chapter from 0 lasts for the whole track, here 2^33 ticks, while a duration
        // field has 32 bits.
        QTest::newRow("duration past 32 bits")
            << withTableValue(report, "durationTicks", quint64(1) << 33) << "chapter-edit"
            << QVariantList{entry(0, "All")} << "A proposed chapter duration exceeds the MP4 timing bounds.";
        // 16777217 is 16 x 1024 x 1024 + 1, one byte over the limit.
        QTest::newRow("movie atom of 16 MiB + 1")
            << withNode(report, "moov", "size", qint64(16777217)) << "title-edit" << retitled << kTrackBounds;
    }
    void trackReview()
    {
        QFETCH(QVariantMap, report);
        QFETCH(QString, mode);
        QFETCH(QVariantList, entries);
        QFETCH(QString, error);
        const QVariantMap result = mode == "title-edit" ? previewMp4ChapterTitleEditPlan(report, entries)
                                                        : planMp4ChapterTrackCopy(report, entries, mode);
        QCOMPARE(result.value("error").toString(), error);
        QCOMPARE(result.value("ok").toBool(), error.isEmpty());
        // A refusal consists of the ok flag and the error alone, so no part of a plan can be used
        // by mistake.
        if (!error.isEmpty())
            QCOMPARE(result.size(), 2);
        // The same inputs give an equal result every time.
        QCOMPARE(result, mode == "title-edit" ? previewMp4ChapterTitleEditPlan(report, entries)
                                              : planMp4ChapterTrackCopy(report, entries, mode));
    }

    void workedArithmetic()
    {
        // Timescale 10 and 900 ticks: starts 0, 30.25 and 60 s fall on ticks
        // 0, 303 (a half away from zero) and 600.
        const QVariantMap report = withTableValue(withTableValue(m_report, "timescale", 10.0), "durationTicks", 900);
        const QVariantMap result =
            previewMp4ChapterEditPlan(report, {entry(0, "Intro"), entry(30.25, "Verse"), entry(60, "Outro")});
        QVERIFY2(result.value("ok").toBool(), qPrintable(result.value("error").toString()));
        const QVariantMap plan = result.value("request").toMap();
        // Each duration is the distance to the next start: 303 - 0, 600 - 303, and for the last
        // one 900 - 600 up to the track's end.
        QCOMPARE(plan.value("sampleDurations").toList(), (QVariantList{303, 297, 300}));
        const QVariantList targets = plan.value("targetEntries").toList();
        // The plan states the start that will really be stored, 303 / 10, and not the 30.25 that
        // was asked for. The readback is compared with this value.
        QCOMPARE(targets.at(1).toMap().value("startTime").toDouble(), 30.3);
        QCOMPARE(targets.at(2).toMap().value("startTime").toDouble(), 60.0);
        // Three samples replace three, so the old grouping into chunks can stay.
        QCOMPARE(plan.value("rebuildSampleMap").toBool(), false);
        QCOMPARE(plan.value("mode").toString(), QString("chapter-edit"));
        // A version-1 list of 5-byte titles: 17 + 3 x 14 bytes; samples of 19.
        QCOMPARE(plan.value("sampleSizes").toList(), (QVariantList{19, 19, 19}));
        // An 8-byte header and three samples of 19 bytes make 65.
        QCOMPARE(plan.value("newMdatSize").toLongLong(), 8 + 3 * 19);
        // These are the atoms around the timing atom, from the inside out. When it changes length,
        // their size fields must change too. The movie atom is not in this list.
        const QStringList ancestors = [&] {
            QStringList types;
            for (const QVariant& ancestor : plan.value("timingAncestors").toList())
                types.append(ancestor.toMap().value("type").toString());
            return types;
        }();
        QCOMPARE(ancestors, (QStringList{"stbl", "minf", "mdia", "trak"}));

        // 3 to 5 chapters: one new chunk right after the new media header.
        const QVariantMap grown = previewMp4ChapterEditPlan(
            m_report, {entry(0, "A"), entry(1, "B"), entry(2, "C"), entry(3, "D"), entry(4, "E")});
        // With a changed count the old chunks no longer fit, and all five samples go into a single
        // chunk at the start of the new payload.
        const QVariantMap grownPlan = grown.value("request").toMap();
        QVERIFY(grownPlan.value("rebuildSampleMap").toBool());
        const QVariantList chunks = grownPlan.value("chunks").toList();
        QCOMPARE(chunks.size(), 1);
        QCOMPARE(chunks.first().toMap().value("offset").toLongLong(), m_report.value("size").toLongLong() + 8);
        QCOMPARE(chunks.first().toMap().value("count").toLongLong(), 5);
    }

    void listReview_data()
    {
        QTest::addColumn<QVariantMap>("report");
        QTest::addColumn<QString>("error");
        const QVariantMap conflicting = reportOf(m_conflicting);
        // The list repair needs something to repair, so the undamaged source is refused here
        // although it is the basis of most edits above.
        QTest::newRow("agreeing list")
            << m_report
            << "Repair requires a complete checked MP4 with a specific chapter-list/timeline "
               "conflict and passing container/audio checks.";
        QTest::newRow("damaged samples") << m_damagedReport
                                         << "Repair needs independently verified referenced chapter text samples.";
        QVariantList streams = conflicting.value("streams").toList();
        streams.append(QVariantMap{{"type", "video"}, {"chapterTrack", false}});
        QTest::newRow("cover picture stream") << edited(conflicting, {"streams"}, streams)
                                              << "An unrelated stream is present; this MP4 repair is unavailable.";
        const QVariantList entries = conflicting.value("chapterTimeline").toMap().value("entries").toList();
        QVariantList many;
        // All entries are copies of the first and share its start. The row with 255 of them
        // passes, so this review does not ask for increasing starts.
        for (int i = 0; i < 256; ++i)
            many.append(entries.first());
        QTest::newRow("256 entries") << edited(conflicting, {"chapterTimeline", "entries"}, many)
                                     << "Repair exceeds the chapter or atom review bound.";
        QTest::newRow("255 entries") << edited(conflicting, {"chapterTimeline", "entries"}, many.mid(1)) << QString();
        QTest::newRow("no entries") << edited(conflicting, {"chapterTimeline", "entries"}, QVariantList())
                                    << "Repair exceeds the chapter or atom review bound.";
        QVariantList nodes = conflicting.value("containerLayout").toMap().value("nodes").toList();
        QVariantMap wideMedia;
        // Values in the list are copies, so a changed node has to be written back under its index.
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            QVariantMap node = nodes.at(i).toMap();
            if (node.value("type") == "mdat") {
                node.insert("sizeEncoding", "extended");
                nodes[i] = node;
            }
        }
        QTest::newRow("media atom with a 64-bit size")
            << edited(conflicting, {"containerLayout", "nodes"}, nodes)
            << "This MP4 has a top-level atom outside the bounded repair contract.";
        // The status says failed, but the list in the report was parsed in full. The last row of
        // this function has the opposite contradiction, and both are refused.
        QTest::newRow("parsed list in a failed layout")
            << edited(conflicting, {"containerLayout", "status"}, "failed")
            << "Repair requires one ordinary chapter list and one matching chapter-track reference.";
        QTest::newRow("conflicting list") << conflicting << QString();

        // The status of the timeline is still failed. The planner looks at the detail to tell a
        // conflict with the list from missing or disordered times.
        QTest::newRow("timeline failed for another reason")
            << edited(conflicting, {"chapterTimeline", "detail"},
                      "Demuxer chapter times are missing, invalid or out "
                      "of order.")
            << "Repair requires a complete demuxed timeline that specifically conflicts with a chapter list or exposes "
               "a malformed list.";
        // The loop reads the list from the report and appends to the copy, so it does not run over
        // the rows it adds.
        QVariantList twoAudio = conflicting.value("streams").toList();
        for (const QVariant& row : conflicting.value("streams").toList())
            if (row.toMap().value("type") == "audio")
                twoAudio.append(row);
        QTest::newRow("two audio streams") << edited(conflicting, {"streams"}, twoAudio)
                                           << "Repair requires one audio stream and one referenced chapter text track.";
        // Renaming the node leaves the rest of the layout in place, so no chapter-list atom can be
        // found although its model is still in the report.
        QTest::newRow("no chapter-list atom")
            << withNode(conflicting, "chpl", "type", "chpX")
            << "Repair requires one movie atom, one media atom and one chapter-list atom.";
        QTest::newRow("list directly in the movie atom")
            << withNode(conflicting, "chpl", "parent", indexWhere(conflicting, kNodes, "type", "moov"))
            << "The chapter list is not directly inside movie user data.";
        QTest::newRow("title of 256 bytes")
            << withListItem(conflicting, {"chapterTimeline", "entries"}, 0, "title", QString(256, 'x'))
            << "A proposed title or start time exceeds the MP4 list bounds.";
        QTest::newRow("negative start") << withListItem(conflicting, {"chapterTimeline", "entries"}, 1, "startTime", -1)
                                        << "A proposed title or start time exceeds the MP4 list bounds.";
        QTest::newRow("movie atom of 16 MiB + 1") << withNode(conflicting, "moov", "size", qint64(16777217))
                                                  << "The movie atom or rebuilt copy exceeds the bounded repair size.";
        const QVariantMap malformed = reportOf(m_malformed);
        QTest::newRow("malformed list") << malformed << QString();
        QTest::newRow("corrupt list in a passing layout")
            << edited(malformed, {"containerLayout", "status"}, "passed")
            << "Repair requires one ordinary chapter list and one matching chapter-track reference.";
    }
    void listReview()
    {
        QFETCH(QVariantMap, report);
        QFETCH(QString, error);
        const QVariantMap result = previewMp4ChapterListRepairPlan(report);
        // The error comes first, so that a failing row shows its reason and not just a wrong flag.
        QCOMPARE(result.value("error").toString(), error);
        QCOMPARE(result.value("ok").toBool(), error.isEmpty());
        QCOMPARE(result, previewMp4ChapterListRepairPlan(report));
        if (error.isEmpty()) {
            const QVariantMap plan = result.value("request").toMap();
            QCOMPARE(plan.value("chplVersion").toInt(), 1);
            // A version-1 list: 17 header bytes and 9 + title bytes per entry.
            qint64 list = 17;
            // The length counts UTF-8 bytes, not characters. Three titles of five bytes give 17 +
            // 3 x 14 = 59.
            for (const QVariant& entry : plan.value("targetEntries").toList())
                list += 9 + entry.toMap().value("title").toString().toUtf8().size();
            // The old movie atom keeps its place as filler, so the copy grows by a complete new
            // movie atom: the old size, less the old list, plus the new one.
            QCOMPARE(plan.value("expectedOutputSize").toLongLong(), report.value("size").toLongLong()
                                                                        + plan.value("moovSize").toLongLong()
                                                                        - plan.value("chplSize").toLongLong() + list);
        }
    }
};

QTEST_GUILESS_MAIN(Mp4ChapterRepairTest)
#include "tst_mp4_chapter_repair.moc"
