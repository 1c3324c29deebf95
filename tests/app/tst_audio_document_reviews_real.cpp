// The document's staged reviews with the real services on generated files:
// ID3 version conversions, the trailing ID3v1 tag, the native DFF text policy
// and a chapter repair are previewed, acknowledged, staged and written, then
// read back by mutagen, ffmpeg and the open service; one MP4 chapter copy is
// checked, planned and saved end to end.

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/open_file.h"
#include "../engine/dsd_builder.h"
#include "document_fixtures.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"

namespace {

// mutagen's reading of the leading tag: version and text frames.
const QString kId3Frames = QStringLiteral(
    "t = ID3(sys.argv[1])\n"
    "print(json.dumps({'version': list(t.version), 'frames': {k: str(v) for k, v in t.items() if k.startswith('T')}}))");

// The hash is taken over the audio as ffmpeg decodes it, not over the file's bytes. Two files with
// different tags therefore give the same text as long as their sound matches, which is what the
// slots below compare before and after a write.
QByteArray audioMd5(const QString& path)
{
    return mp4fixtures::peerOutput("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}).trimmed();
}

// Passing the size explicitly keeps zero bytes inside the data, and this constructor makes a deep
// copy, so the result may outlive the temporary the builder returned.
QByteArray toQt(const dsdtest::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace

// Slots share nothing but the directory: each creates its own document and its own files. The
// usual path is open, clear the spy, preview, wait, stage and write, after which the file on disk
// is read again by something other than that document.
class AudioDocumentReviewsRealTest : public QObject {
    Q_OBJECT

private:
    // One directory serves the whole run and is deleted with the test object. File names have to
    // stay unique across slots, or one slot would overwrite another's input.
    QTemporaryDir m_dir;

    // An empty path stays empty, so the isEmpty checks after a render still catch a failure.
    // Resolving links matters where a path is compared as text with the one the document reports.
    QString canonical(const QString& path) const { return path.isEmpty() ? path : QFileInfo(path).canonicalFilePath(); }

    // Previews `plan`, acknowledges every page and stages the conversion.
    static bool stageConversion(AudioDocument& document, QSignalSpy& finished, QVariantMap plan)
    {
        // The header has no end condition; the loop leaves by a failed preview, by staging or by
        // the page limit at the bottom.
        for (int page = 0;; ++page) {
            // The plan was taken by value, so this insert doesn't reach the caller's map. It
            // replaces the previous page number and leaves the other choices as they were.
            plan.insert("page", page);
            document.previewCompatibility(plan);
            // Comparing the whole pair rejects a failed preview and also the end of some different
            // operation.
            if (fixtures::waitFinished(finished, 60000) != QList<QVariant>{"compatibility", true}) {
                qWarning("%s / %s", qPrintable(document.status()), qPrintable(document.error()));
                return false;
            }
            // The acknowledgement has to come before the question whether staging is possible,
            // because a plan can span several pages and each one shown must be accepted first.
            document.acknowledgeCompatibilityPage();
            if (document.compatibilityCanStage())
                return document.stageCompatibility();
            // Stops a plan that never becomes ready. Pages 0 to 4 pass this test, and page 5 ends
            // the loop, so at most six previews run.
            if (page > 4)
                return false;
        }
    }

private slots:
    void initTestCase()
    {
        // Set once, before any slot constructs a document.
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
    }

    void convertVersion3ToVersion4()
    {
        // The muxer option asks for an ID3v2.3 tag, which gives the conversion something to
        // change.
        const QString path = canonical(fixtures::renderTone(
            m_dir.path(), "v23.mp3",
            {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-metadata", "title=Old Title", "-metadata",
             "artist=Old Artist"}));
        QVERIFY(!path.isEmpty());
        const QVariantMap before = fixtures::mutagenJson(kId3Frames, path).toMap();
        // Confirms the starting version. Without this, a file that already held v2.4 would let the
        // later check pass with no conversion done.
        QCOMPARE(before.value("version").toList(), (QVariantList{2, 3, 0}));

        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(fixtures::openAndWait(document, path));
        // Drops whatever the open left in the spy, so the next wait cannot be answered by an older
        // signal.
        finished.clear();
        QVERIFY(document.compatibilityAvailable());
        QVERIFY(stageConversion(document, finished, {{"version", 4}, {"encoding", "utf8"}}));
        // The label already shows the new version here although nothing has been written yet; the
        // draft suffix marks that state.
        QCOMPARE(document.tagVersionLabel(), QString("ID3v2.4 · draft"));
        QVERIFY(fixtures::writeDraft(document, finished));

        const QVariantMap after = fixtures::mutagenJson(kId3Frames, path).toMap();
        QCOMPARE(after.value("version").toList(), (QVariantList{2, 4, 0}));
        const QVariantMap frames = after.value("frames").toMap();
        QCOMPARE(frames.value("TIT2").toString(), QString("Old Title"));
        QCOMPARE(frames.value("TPE1").toString(), QString("Old Artist"));
        // Map keys come out sorted, so the two lists compare without regard to frame order.
        // Equality means no text frame was lost or added, including ones this test never names.
        QCOMPARE(frames.keys(), before.value("frames").toMap().keys());
        // A successful write uses up the staged conversion, so a later save doesn't carry it
        // again.
        QVERIFY(!document.compatibilityStaged());
    }

    void convertLegacyTagThenEdit()
    {
        // With version 0 the muxer writes no ID3v2 tag, and the Xing header is left out as well.
        // The output then starts with plain audio, and the tag placed in front of it below is the
        // sole leading one.
        const QString tone = fixtures::renderTone(
            m_dir.path(), "plain.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
        QVERIFY(!tone.isEmpty());
        const QString path = m_dir.filePath("legacy.mp3");
        QVERIFY(fixtures::writeAll(path, fixtures::legacyV22Tag("Legacy Title") + fixtures::readAll(tone)));

        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(fixtures::openAndWait(document, canonical(path)));
        finished.clear();
        QVERIFY(document.legacyConversionRequired());
        QCOMPARE(document.status(), QString("Original tag is read only. Review Compatibility before saving or editing."));
        QVERIFY(!document.metadataSaveAllowed());
        // An edit must be refused while the original tag is read only, not kept as a draft for
        // later.
        QVERIFY(!document.setField("title", "Too Early"));
        // Staging alone lifts the save block, as the next check shows; the conversion requirement
        // itself goes away after the write.
        QVERIFY(stageConversion(document, finished, {{"version", 4}, {"normalize", true}, {"archiveSource", false}}));
        QVERIFY(document.metadataSaveAllowed());
        QVERIFY(fixtures::writeDraft(document, finished));
        QVERIFY(!document.legacyConversionRequired());

        // The converted tag is an ordinary one: edits go straight in.
        QVERIFY(document.setField("title", "New Title"));
        QVERIFY(fixtures::writeDraft(document, finished));
        // Reads the file after the second write, so it proves both that the edit arrived and that
        // the version stayed at 2.4.
        const QVariantMap read = fixtures::mutagenJson(kId3Frames, canonical(path)).toMap();
        QCOMPARE(read.value("version").toList(), (QVariantList{2, 4, 0}));
        QCOMPARE(read.value("frames").toMap().value("TIT2").toString(), QString("New Title"));
    }

    void secondaryRemoveAndSync()
    {
        // Both halves use these options: a leading v2.3 tag plus the 128-byte ID3v1 block at the
        // end of the file, which begins with the letters TAG.
        const QStringList codec{"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-write_id3v1", "1",
                                "-metadata", "title=Tail Title", "-metadata", "artist=Tail Artist"};
        const QString removePath = canonical(fixtures::renderTone(m_dir.path(), "remove.mp3", codec));
        QVERIFY(!removePath.isEmpty());
        // Makes sure there is a trailing tag to remove; otherwise the check after the write would
        // hold from the start.
        QVERIFY(fixtures::readAll(removePath).right(128).startsWith("TAG"));
        const QByteArray md5 = audioMd5(removePath);
        // Guards the later comparison, since two empty results would count as equal.
        QVERIFY(!md5.isEmpty());

        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(fixtures::openAndWait(document, removePath));
        finished.clear();
        QVERIFY(document.tagVersionLabel().startsWith("ID3v2.3 + v1"));
        document.previewSecondary({{"action", "remove"}});
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"secondary", true}));
        QVERIFY2(document.secondaryCanStage(), qPrintable(document.status()));
        QVERIFY(document.stageSecondary());
        QVERIFY(fixtures::writeDraft(document, finished));
        QVERIFY(!fixtures::readAll(removePath).right(128).startsWith("TAG"));
        // Cutting the tail must take the tag and no audio with it.
        QCOMPARE(audioMd5(removePath), md5);

        const QString syncPath = canonical(fixtures::renderTone(m_dir.path(), "sync.mp3", codec));
        // The same document and spy move on to a second file, so the signals of the first half are
        // cleared again.
        QVERIFY(fixtures::openAndWait(document, syncPath));
        finished.clear();
        // This map is both the input and the expected result, so its keys must match those the
        // Python script prints. The values are short enough for the fixed ID3v1 fields, for
        // example 12 characters of the 30 available for the title; longer text would be cut and no
        // longer match.
        const QVariantMap values{{"title", "Synced Title"}, {"artist", "Synced Artist"}, {"album", "Synced Album"},
                                 {"year", "2001"},          {"track", "5"},              {"genre", "Rock"},
                                 {"comment", "Note"}};
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            QVERIFY2(document.setField(it.key(), it.value().toString()), qPrintable(it.key()));
        // Version 1.1 is needed for the track number, which takes the last bytes of the comment
        // field; 1.0 has no place for it.
        document.previewSecondary({{"action", "sync"}, {"version", "1.1"}});
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"secondary", true}));
        QVERIFY2(document.secondaryCanStage(), qPrintable(document.status()));
        QVERIFY(document.stageSecondary());
        QVERIFY(fixtures::writeDraft(document, finished));

        // The parser gets just the last 128 bytes. The leading ID3v2 tag holds the same texts and
        // would otherwise be able to satisfy the comparison alone.
        const QVariantMap tail = fixtures::mutagenJson(
            "from mutagen.id3 import ParseID3v1\n"
            "data = open(sys.argv[1], 'rb').read()[-128:]\n"
            "f = ParseID3v1(data)\n"
            "print(json.dumps({'title': str(f['TIT2']), 'artist': str(f['TPE1']), 'album': str(f['TALB']),"
            " 'year': str(f['TDRC']), 'track': str(f['TRCK']), 'genre': f['TCON'].genres[0],"
            " 'comment': str(f['COMM'])}))",
            syncPath)
                                     .toMap();
        QCOMPARE(tail, values);
    }

    void dffNativeSyncWritten()
    {
        using namespace dsdtest;
        // The file carries text in two places that disagree: the native title and artist, and an
        // ID3 chunk with another title. A sync has to bring both to the draft values.
        const QByteArray bytes = toQt(form(join({fver(), prop(), diin("Native Title", "Native Artist"),
                                                 dsd_sound(4096 * 2 * 2),
                                                 chunk("ID3 ", [] {
                                                     // The tag is held in a local so that both iterators
                                                     // belong to the same array; calling the fixture once
                                                     // for each would mix two temporaries.
                                                     const QByteArray tag = fixtures::id3v23Title("Tag Title");
                                                     return Bytes(tag.begin(), tag.end());
                                                 }())})));
        const QString path = m_dir.filePath("native.dff");
        QVERIFY(fixtures::writeAll(path, bytes));

        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(fixtures::openAndWait(document, canonical(path)));
        finished.clear();
        QVERIFY(document.dffNativeAvailable());
        QVERIFY(document.setField("title", "Draft Title"));
        QVERIFY(document.setField("artist", "Draft Artist"));
        // Draft text alone doesn't permit a save here. Permission returns below, once the native
        // text policy is staged.
        QVERIFY(!document.metadataSaveAllowed());
        document.previewDffNative("sync");
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"dff-native", true}));
        QVERIFY2(document.dffNativeReport().value("ready").toBool(), qPrintable(document.error()));
        // A ready report is not enough to stage; the acknowledgement on the next line is a
        // separate condition.
        QVERIFY(!document.dffNativeCanStage());
        document.acknowledgeDffNativeReview(true);
        QVERIFY(document.stageDffNative());
        QVERIFY(document.metadataSaveAllowed());
        QVERIFY(fixtures::writeDraft(document, finished));

        // Opens the file afresh through the engine, so the values come from disk and not from the
        // document's own state.
        const sablecrest::FileResult reread = sablecrest::openAudioFile(canonical(path), sablecrest::makeCancelToken());
        QVERIFY(reread.ok);
        const QVariantMap native = reread.snapshot.metadata.value("nativeDff").toMap().value("fields").toMap();
        QCOMPARE(native.value("title").toString(), QString("Draft Title"));
        QCOMPARE(native.value("artist").toString(), QString("Draft Artist"));
        // The ordinary title must agree with the native one, showing that the sync didn't update
        // one side alone.
        QCOMPARE(reread.snapshot.values.value("title").toString(), QString("Draft Title"));
    }

    void chapterRepairWritten()
    {
        const QString path = mp4fixtures::chapteredMp3(m_dir.path(), "chapters.mp3", {"One", "Two", "Three"},
                                                       {"-metadata", "title=Chaptered"});
        QVERIFY(!path.isEmpty());

        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(fixtures::openAndWait(document, canonical(path)));
        finished.clear();
        QVERIFY(document.chaptersWritable());

        // No repair before the open file itself was checked.
        QCOMPARE(document.reviewChapterRepair({1}, true).value("ok").toBool(), false);
        // The repair review refuses until this check has finished for the open file, so the order
        // of these steps is fixed.
        document.checkCurrentFileStructure();
        QCOMPARE(fixtures::waitFinished(finished, 120000), (QList<QVariant>{"structure-check", true}));
        QCOMPARE(document.structureCheck().value("audioDecode").toMap().value("status").toString(), QString("passed"));

        // Removals name the inspected records by their source ordinal.
        int chapterOrdinal = -1;
        for (const QVariant& record : document.originalMetadata().value("chapters").toList())
            if (record.toMap().value("title").toString() == QLatin1String("Two"))
                chapterOrdinal = record.toMap().value("sourceIndex").toInt();
        // Ordinal 0 is a valid record, which is why -1 stands for not found and the test is for
        // zero or more.
        QVERIFY(chapterOrdinal >= 0);
        QVariantMap review = document.reviewChapterRepair({chapterOrdinal}, true);
        QVERIFY2(review.value("ok").toBool(), qPrintable(review.value("error").toString()));
        // The review map is handed back to the document as the request to stage, with the
        // acknowledgement added to it.
        review.insert("acknowledged", true);
        QVERIFY2(document.stageChapterRepair(review), qPrintable(document.error()));
        QVERIFY(fixtures::writeDraft(document, finished));
        QVERIFY(!document.chapterRepairStaged());

        // Collects the chapter titles by element id and, separately, the child ids each table of
        // contents lists, so the two can be checked against each other.
        const QVariantMap read = fixtures::mutagenJson(
                                     "t = ID3(sys.argv[1])\n"
                                     "chaps = {f.element_id: str(f.sub_frames.get('TIT2', '')) for f in t.getall('CHAP')}\n"
                                     "tocs = [list(f.child_element_ids) for f in t.getall('CTOC')]\n"
                                     "print(json.dumps({'chapters': chaps, 'tocs': tocs}))",
                                     canonical(path))
                                     .toMap();
        const QVariantMap chaps = read.value("chapters").toMap();
        QStringList remaining;
        for (const QVariant& title : chaps.values())
            remaining.append(title.toString());
        // The map is ordered by element id, which needn't follow the titles, so they are sorted
        // before comparing.
        remaining.sort();
        QCOMPARE(remaining, (QStringList{"One", "Three"}));
        const QVariantList tocs = read.value("tocs").toList();
        // Also protects the call to first() below, which needs a list that isn't empty.
        QCOMPARE(tocs.size(), 1);
        QStringList children = tocs.first().toStringList();
        QStringList ids = chaps.keys();
        children.sort();
        ids.sort();
        // The table of contents must name exactly the chapters that remain. A leftover id of the
        // removed chapter or a missing one would both show here.
        QCOMPARE(children, ids);
    }

    void mp4TitleCopyEndToEnd()
    {
        const QString source = canonical(mp4fixtures::chapteredMp4(m_dir.path(), "book.m4a", {"One", "Two", "Three"}));
        QVERIFY(!source.isEmpty());
        // Kept from before any operation, to prove at the end that the source stayed identical
        // byte for byte.
        const QByteArray sourceBytes = fixtures::readAll(source);

        // Nothing needs to be open to check a file.
        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.checkFileStructure(QUrl::fromLocalFile(source));
        QCOMPARE(fixtures::waitFinished(finished, 120000), (QList<QVariant>{"structure-check", true}));
        QCOMPARE(document.structureCheck().value("path").toString(), source);

        // No path is passed: the plan builds on the file checked just before. The three titles
        // match its three chapters.
        const QVariantMap plan = document.previewMp4ChapterTitleEdit({"Alpha", "Beta", "Gamma"});
        QVERIFY2(plan.value("ok").toBool(), qPrintable(plan.value("error").toString()));
        QVariantMap request = plan.value("request").toMap();
        // The plan's request is sent back with this mark added, the same pattern as the
        // acknowledged chapter repair.
        request.insert("reviewed", true);
        const QString destination = QDir(m_dir.path()).filePath("book-titled.m4a");
        document.saveReviewedMp4ChapterTitleCopy(request, QUrl::fromLocalFile(destination));
        QCOMPARE(fixtures::waitFinished(finished, 120000), (QList<QVariant>{"mp4-chapter-title-copy", true}));
        QVERIFY2(document.status().startsWith("Edited MP4 chapter-title copy saved. The original file is unchanged: "),
                 qPrintable(document.error()));
        // Takes everything after the first colon and space. The fixed text contains that pair just
        // once, at its end, so a path that holds another one stays whole.
        const QString published = document.status().section(": ", 1);
        QCOMPARE(canonical(published), canonical(destination));
        // After the save the structure check describes the new copy, no longer the source.
        QCOMPARE(document.structureCheck().value("path").toString(), published);
        QCOMPARE(fixtures::readAll(source), sourceBytes);

        QStringList probed;
        for (const QJsonValue& entry : mp4fixtures::ffprobeChapters(destination))
            probed.append(entry.toObject().value("tags").toObject().value("title").toString());
        QCOMPARE(probed, (QStringList{"Alpha", "Beta", "Gamma"}));
        // A second, independent reader must find the same titles, so a copy in which one reader
        // still sees the old names fails. Here each entry is an array with the title at index 1.
        QStringList nero;
        for (const QJsonValue& entry : mp4fixtures::mutagenChapters(destination))
            nero.append(entry.toArray().at(1).toString());
        QCOMPARE(nero, (QStringList{"Alpha", "Beta", "Gamma"}));
        QCOMPARE(audioMd5(destination), audioMd5(source));
    }
};

// The class with Q_OBJECT lives in this source file, so its generated moc code has to be included
// below it.
QTEST_MAIN(AudioDocumentReviewsRealTest)
#include "tst_audio_document_reviews_real.moc"
