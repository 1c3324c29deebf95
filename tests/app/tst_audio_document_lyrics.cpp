// Lyric records of the draft, the LRC import review and its staging with
// timestamp offsets, and the LRC export job, driven by scripted services.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

namespace {

// The time stays a 64-bit value because the staging table goes up to 4294967296, which a 32-bit
// int cannot hold.
QVariantMap cue(qint64 time, const QString& text)
{
    return {{"time", time}, {"text", text}};
}

// A complete unsynchronized record. Tests compare it as a whole map with what the document
// returns, so a key added or changed on the way through the draft would fail them.
QVariantMap plainLyrics(const QString& text)
{
    return {{"kind", "plain"}, {"language", "eng"}, {"description", ""}, {"text", text}};
}

// An LRC import review as the service reports it.
QVariantMap importReview(const QVariantList& cues, qint64 offset)
{
    // The cues stand here with their times as read, and offsetMs is only reported beside them. The
    // shift happens later, in stageLrc, and only when the caller asks for it.
    return {{"ok", true},
            {"cues", cues},
            {"offsetMs", offset},
            {"metadata", QVariantList{QVariantMap{{"key", "ar"}, {"value", "Mara Quell"}}}},
            {"reordered", false},
            {"sourcePath", "/lyrics/song.lrc"}};
}

}  // namespace

// Each test follows the same path: load() opens a scripted file, importReviewed() puts a review
// into the document, and stageLrc() turns that review into a record of the draft. The handlers set
// on m_script decide what a job answers, and its hold flag keeps a job unfinished while the state
// in between is checked.
class AudioDocumentLyricsTest : public fixtures::ScriptedDocumentTest {
    Q_OBJECT

private:
    // Opens a scripted file and waits for the open to end. A caller's metadata replaces the
    // default map instead of adding to it, so a test that needs writable lyrics and another key
    // must pass lyricsWritable again.
    bool load(const QVariantMap& metadata = {{"lyricsWritable", true}}, const QVariantList& lyrics = {},
              const QString& name = QStringLiteral("song.mp3"))
    {
        // The lambda captures by value, so the script keeps its own copies and does not depend on
        // the arguments of this call.
        fixtures::scriptSnapshot(*m_script, [=](sablecrest::FileSnapshot& snapshot) {
            // Lyrics travel among the field values under this reserved key, the same one
            // modifiedFields() reports after staging.
            snapshot.values.insert("__lyrics", lyrics);
            for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
                snapshot.metadata.insert(it.key(), it.value());
        });
        const QStringList paths = fixtures::touchFiles(dir(), {name});
        return !paths.isEmpty() && fixtures::openAndWait(document(), paths.first());
    }

    // Runs an import that answers `review`; true when it ended with success.
    bool importReviewed(const QVariantMap& review)
    {
        // The handler stays installed after this helper returns, so it holds its own copy of the
        // review.
        m_script->importLrc = [review](const QString&) {
            sablecrest::FileResult result;
            result.ok = true;
            result.lyricsImport = review;
            return result;
        };
        // The spy is connected before the job starts, so the end of the job cannot be missed.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().importLrc(QUrl::fromLocalFile(dir() + "/song.lrc"));
        // The signal carries the kind of the job and whether it succeeded.
        return fixtures::waitFinished(finished) == QList<QVariant>{"lyrics-import", true};
    }

private slots:
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    // Qt Test runs this before each test function and again for each data row, so a row starts
    // with its own document.
    void init() { QVERIFY(startDocument()); }

    void cleanup() { stopDocument(); }

    // The rule behind the rows is staged = time - offset, and a result must lie between 0 and
    // 4294967295, the largest unsigned 32-bit value. One cue outside that range refuses the whole
    // import.
    void stagingAppliesTheOffset_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("applyOffset");
        QTest::addColumn<QList<qint64>>("staged");  // empty: refused

        QTest::newRow("no offset") << QList<qint64>{0, 1500, 3000} << qint64(0) << true
                                   << QList<qint64>{0, 1500, 3000};
        QTest::newRow("offset applied") << QList<qint64>{500, 1500, 3000} << qint64(500) << true
                                        << QList<qint64>{0, 1000, 2500};
        // Applied, this offset would move even the last cue to 3000 - 10000 = -7000. Acceptance
        // with unchanged times therefore shows that the range check leaves an ignored offset out.
        QTest::newRow("offset ignored") << QList<qint64>{500, 1500, 3000} << qint64(10000) << false
                                        << QList<qint64>{500, 1500, 3000};
        // 500 - 501 = -1, one millisecond too early. The other two cues would still fit, yet
        // nothing is staged.
        QTest::newRow("first cue before zero") << QList<qint64>{500, 1500, 3000} << qint64(501) << true
                                               << QList<qint64>{};
        // A negative offset moves cues later: 4294967195 + 100 = 4294967295, which is just inside
        // the range.
        QTest::newRow("last millisecond") << QList<qint64>{0, 4294967195LL} << qint64(-100) << true
                                          << QList<qint64>{100, 4294967295LL};
        // One millisecond more gives 4294967296, which no longer fits into 32 bits.
        QTest::newRow("past the last millisecond") << QList<qint64>{0, 4294967196LL} << qint64(-100) << true
                                                   << QList<qint64>{};
    }

    void stagingAppliesTheOffset()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(qint64, offset);
        QFETCH(bool, applyOffset);
        QFETCH(QList<qint64>, staged);
        // A record already in the draft shows that staging appends to the list and that a refusal
        // leaves the list alone.
        const QVariantMap existing = plainLyrics("Old words");
        QVERIFY(load({{"lyricsWritable", true}}, {existing}));
        // One text for each cue of the longest row. A row with more than three cues needs more
        // texts here, because at(i) must stay within the list.
        const QStringList texts{"a", "b", "c"};
        QVariantList cues;
        for (int i = 0; i < times.size(); ++i)
            cues.append(cue(times.at(i), texts.at(i)));
        QVERIFY(importReviewed(importReview(cues, offset)));
        QCOMPARE(document().status(), QString("Review LRC headers and timestamp offsets before adding lyrics."));

        // Created after the import, so that only changes made by staging are counted.
        QSignalSpy reviewChanged(m_document.get(), &AudioDocument::lyricImportChanged);
        const bool accepted = document().stageLrc("eng", "Imported", applyOffset, true);
        // An empty expected list stands for a refusal, so a row cannot describe an accepted import
        // without cues.
        QCOMPARE(accepted, !staged.isEmpty());
        if (!accepted) {
            QCOMPARE(document().status(), QString("Import was not applied."));
            QCOMPARE(document().error(),
                     QString("The offset puts a cue outside the supported timeline. Review it instead of clipping cues."));
            QCOMPARE(document().lyrics(), QVariantList{existing});
            // The review survives a refusal, so the same import can be staged again, for example
            // without its offset.
            QVERIFY(!document().lyricImport().isEmpty());
            QCOMPARE(reviewChanged.count(), 0);
            return;
        }
        QVERIFY(document().lyricImport().isEmpty());
        QCOMPARE(reviewChanged.count(), 1);
        QCOMPARE(document().status(), QString("Lyrics staged. Review before Write Metadata or Save Copy."));
        const QVariantList records = document().lyrics();
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.first().toMap(), existing);
        const QVariantMap record = records.last().toMap();
        QCOMPARE(record.value("kind").toString(), QString("synchronized"));
        QCOMPARE(record.value("language").toString(), QString("eng"));
        QCOMPARE(record.value("description").toString(), QString("Imported"));
        // Format 2 means times in milliseconds and content type 1 means lyrics, as in an ID3
        // synchronized lyrics frame.
        QCOMPARE(record.value("timestampFormat"), QVariant(2));
        QCOMPARE(record.value("contentType"), QVariant(1));
        const QVariantList stagedCues = record.value("cues").toList();
        QCOMPARE(stagedCues.size(), staged.size());
        for (int i = 0; i < staged.size(); ++i) {
            // Read as a 64-bit number, because the upper limit 4294967295 does not fit into an
            // int.
            QCOMPARE(stagedCues.at(i).toMap().value("time").toLongLong(), staged.at(i));
            // Every line after the first starts a new line of the lyric.
            QCOMPARE(stagedCues.at(i).toMap().value("text").toString(), (i == 0 ? "" : "\n") + texts.at(i));
        }
        QVERIFY(document().modifiedFields().contains("__lyrics"));
    }

    void stagingNeedsAReviewedImport()
    {
        QVERIFY(load());
        // No import has run yet, so there is nothing to stage even though the last argument is
        // true.
        QVERIFY(!document().stageLrc("eng", "", false, true));
        QVERIFY(importReviewed(importReview({cue(0, "a")}, 0)));
        // A known status makes any message from the next call visible.
        document().setStatus("Quiet.", QString());
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        // With the last argument false the call is refused silently: status, draft and review all
        // stay as they were.
        QVERIFY(!document().stageLrc("eng", "", false, false));
        QCOMPARE(document().status(), QString("Quiet."));
        QCOMPARE(fields.count(), 0);
        QVERIFY(!document().lyricImport().isEmpty());

        // The engine refuses the records: the review stays for another try.
        m_script->lyricsEditState = [](const QVariantMap&, const QVariantList&) {
            return QVariantMap{{"ok", false}, {"error", "Language must have three letters."}};
        };
        // The cue at 0 passes the range check, so the records reach the engine. Its error text is
        // shown as it stands, under another status than the one for an offset out of range.
        QVERIFY(!document().stageLrc("english", "", false, true));
        QCOMPARE(document().status(), QString("Lyrics were not changed."));
        QCOMPARE(document().error(), QString("Language must have three letters."));
        QVERIFY(!document().lyricImport().isEmpty());
        QVERIFY(document().lyrics().isEmpty());
        QCOMPARE(fields.count(), 0);
    }

    void anyDraftChangeDropsTheImportReview()
    {
        QVERIFY(load());
        QVERIFY(importReviewed(importReview({cue(0, "a")}, 0)));
        QCOMPARE(document().lyricImport().value("sourcePath").toString(), QString("/lyrics/song.lrc"));

        QSignalSpy reviewChanged(m_document.get(), &AudioDocument::lyricImportChanged);
        // An edit of an unrelated field is enough to drop the review, and it is announced once.
        QVERIFY(document().setField("title", "Changed"));
        QCOMPARE(reviewChanged.count(), 1);
        QVERIFY(document().lyricImport().isEmpty());
        // Clearing an empty review says nothing.
        document().clearLyricImport();
        QVERIFY(document().setField("title", "Again"));
        QCOMPARE(reviewChanged.count(), 1);

        // A new import starts from an empty review.
        QVERIFY(importReviewed(importReview({cue(0, "a")}, 0)));
        // The import just made has announced its own changes, so counting starts again from zero.
        reviewChanged.clear();
        // Holding the job lets the test look at the document after the import has started and
        // before an answer arrives.
        m_script->hold = true;
        document().importLrc(QUrl::fromLocalFile(dir() + "/other.lrc"));
        QCOMPARE(document().status(), QString("Reading lyrics for timing review…"));
        // The old review goes when the job starts, not when it ends, so a failed import cannot
        // leave the cues of the previous file on show.
        QCOMPARE(reviewChanged.count(), 1);
        QVERIFY(document().lyricImport().isEmpty());
        // The handler is replaced while the job is held, so the waiting import gets this failure
        // once it is released.
        m_script->importLrc = [](const QString&) {
            return sablecrest::FileResult(QStringLiteral("The LRC file is not valid UTF-8. Convert its encoding explicitly first."),
                                          false);
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        m_script->release();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"lyrics-import", false}));
        // The kind of the job is put into the sentence unchanged, which explains the wording.
        QCOMPARE(document().status(), QString("Could not lyrics-import the file."));
        QCOMPARE(document().error(), QString("The LRC file is not valid UTF-8. Convert its encoding explicitly first."));
        QVERIFY(document().lyricImport().isEmpty());
        QCOMPARE(m_script->lastSourcePath, dir() + "/other.lrc");

        // Installing another file drops a review too.
        document().revert();
        // The title edit was reverted first, so the draft is clean and the open of the second file
        // below meets no question about unsaved changes.
        QVERIFY(importReviewed(importReview({cue(0, "a")}, 0)));
        QVERIFY(!document().lyricImport().isEmpty());
        QVERIFY(load({{"lyricsWritable", true}}, {}, "second.mp3"));
        QVERIFY(document().lyricImport().isEmpty());
    }

    void settingLyricsAsksTheEngine()
    {
        const QVariantMap existing = plainLyrics("Old words");
        // The version serves only as a mark: finding it in seenMetadata below proves that the
        // engine is given the metadata of the open file.
        QVERIFY(load({{"lyricsWritable", true}, {"lyricsVersion", 4}}, {existing}));
        QVariantMap seenMetadata;
        QVariantList seenRecords;
        m_script->lyricsEditState = [&](const QVariantMap& metadata, const QVariantList& records) {
            seenMetadata = metadata;
            seenRecords = records;
            return QVariantMap{{"ok", true}};
        };

        // The same list changes nothing and says nothing.
        document().setStatus("Quiet.", QString());
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        // Setting an equal list counts as success, but it stages nothing and leaves the status
        // alone.
        QVERIFY(document().setLyrics({existing}));
        QCOMPARE(fields.count(), 0);
        QCOMPARE(document().status(), QString("Quiet."));

        const QVariantList changed{plainLyrics("New words")};
        QVERIFY(document().setLyrics(changed));
        // The engine is asked about the whole new list, not about the difference from the old one.
        QCOMPARE(seenRecords, changed);
        QCOMPARE(seenMetadata.value("lyricsVersion").toInt(), 4);
        QCOMPARE(fields.count(), 1);
        QCOMPARE(document().lyrics(), changed);
        QCOMPARE(document().status(), QString("Lyrics staged. Review before Write Metadata or Save Copy."));
    }

    // Lyrics are writable only if the engine reports so and neither a read-only source nor a
    // needed conversion stands against it. A missing report counts as no.
    void lyricsWritableGates_data()
    {
        QTest::addColumn<QVariantMap>("metadata");
        QTest::addColumn<bool>("writable");
        QTest::newRow("writable") << QVariantMap{{"lyricsWritable", true}} << true;
        QTest::newRow("not reported") << QVariantMap{} << false;
        QTest::newRow("engine says no") << QVariantMap{{"lyricsWritable", false}} << false;
        QTest::newRow("read-only source") << QVariantMap{{"lyricsWritable", true}, {"sourceReadOnly", true}} << false;
        QTest::newRow("needs conversion") << QVariantMap{{"lyricsWritable", true}, {"requiresConversion", true}}
                                          << false;
    }

    void lyricsWritableGates()
    {
        QFETCH(QVariantMap, metadata);
        QFETCH(bool, writable);
        // Before a file is open the answer is no as well.
        QVERIFY(!document().lyricsWritable());
        const QVariantMap existing = plainLyrics("Old words");
        QVERIFY(load(metadata, {existing}));
        QCOMPARE(document().lyricsWritable(), writable);
        // The file holds one record, so the empty list is a real change and cannot succeed merely
        // by being equal to the current one.
        QCOMPARE(document().setLyrics({}), writable);
        QSignalSpy busy(m_document.get(), &AudioDocument::busyChanged);
        document().importLrc(QUrl::fromLocalFile(dir() + "/song.lrc"));
        // Counted before the event loop runs again: a started import has announced busy once and
        // not yet its end, while a refused one has announced nothing.
        QCOMPARE(busy.count(), writable ? 1 : 0);
    }

    void exportHandsOverOneRecord()
    {
        // Export needs no writable lyrics.
        const QVariantMap synced{{"kind", "synchronized"}, {"cues", QVariantList{cue(0, "a")}}};
        // The name has two dots to show that only the last suffix is replaced: Take.one.mp3
        // suggests Take.one.lrc.
        QVERIFY(load({{"sourceReadOnly", true}}, {plainLyrics("x"), synced}, "Take.one.mp3"));
        QCOMPARE(document().suggestedLrcUrl(), QUrl::fromLocalFile(dir() + "/Take.one.lrc"));
        const QString destination = dir() + "/Take.one.lrc";
        m_script->exportLrc = [](const QVariantMap&, const QString& path) {
            sablecrest::FileResult result;
            result.ok = true;
            result.outputPath = path;
            return result;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // Two records make 0 and 1 the valid indexes. An index past the end, a negative one and a
        // destination that is not a local file are each turned away without starting a job.
        document().exportLrc(2, QUrl::fromLocalFile(destination));
        document().exportLrc(-1, QUrl::fromLocalFile(destination));
        document().exportLrc(1, QUrl("https://example.com/a.lrc"));
        QVERIFY(!document().busy());

        document().exportLrc(1, QUrl::fromLocalFile(destination));
        QCOMPARE(document().status(), QString("Staging a new lyric file…"));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"lyrics-export", true}));
        // The service receives the chosen record alone, with its keys unchanged.
        QCOMPARE(m_script->lastRecord, synced);
        QCOMPARE(document().status(), "Lyrics exported to " + destination);

        m_script->exportLrc = [](const QVariantMap&, const QString&) {
            return sablecrest::FileResult(QStringLiteral("LRC export needs editable millisecond lyric cues."), false);
        };
        document().exportLrc(0, QUrl::fromLocalFile(destination));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"lyrics-export", false}));
        QCOMPARE(document().status(), QString("Could not lyrics-export the file."));
        QCOMPARE(document().error(), QString("LRC export needs editable millisecond lyric cues."));
    }

    void nothingLoadedSuggestsNothing() { QCOMPARE(document().suggestedLrcUrl(), QUrl()); }

    // Callers that poll `busy` on a later event-loop turn to learn that a job
    // has ended rely on the starter having set it before it returned: a job
    // whose start were deferred would look finished before it began.
    void lyricJobsAreBusyWhenTheirStarterReturns_data()
    {
        // The name of the kind both selects the starter and is the kind expected in the finished
        // signal at the end.
        QTest::addColumn<QString>("kind");
        QTest::newRow("open") << "open";
        QTest::newRow("lyrics-import") << "lyrics-import";
        QTest::newRow("save") << "save";
        QTest::newRow("lyrics-export") << "lyrics-export";
        QTest::newRow("write") << "write";
    }

    void lyricJobsAreBusyWhenTheirStarterReturns()
    {
        QFETCH(QString, kind);
        const QVariantMap synced{{"kind", "synchronized"}, {"language", "eng"}, {"description", ""},
                                 {"timestampFormat", 2}, {"contentType", 1}, {"cues", QVariantList{cue(100, "a")}}};
        QVERIFY(load({{"lyricsWritable", true}}, {plainLyrics("Words"), synced}));
        // The open starts from a clean draft, so that no unsaved-changes
        // question comes first; the writes need a change.
        if (kind != "open")
            QVERIFY(document().setField("title", "Edited"));
        const QString other = fixtures::touchFiles(dir(), {"other.mp3"}).first();
        m_script->importLrc = [](const QString&) {
            sablecrest::FileResult result;
            result.ok = true;
            result.lyricsImport = importReview({cue(0, "a")}, 0);
            return result;
        };
        m_script->exportLrc = [](const QVariantMap&, const QString& path) {
            sablecrest::FileResult result;
            result.ok = true;
            result.outputPath = path;
            return result;
        };

        // With the script held no job can end early, so busy must come from the starter itself.
        m_script->hold = true;
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy confirm(m_document.get(), &AudioDocument::writeConfirmationRequested);
        if (kind == "open") {
            document().requestOpen(QUrl::fromLocalFile(other));
        } else if (kind == "lyrics-import") {
            document().importLrc(QUrl::fromLocalFile(dir() + "/song.lrc"));
        } else if (kind == "save") {
            document().saveCopy(QUrl::fromLocalFile(dir() + "/copy.mp3"));
        } else if (kind == "lyrics-export") {
            document().exportLrc(1, QUrl::fromLocalFile(dir() + "/song.lrc"));
        } else {
            // A write takes two steps. The request only asks for confirmation and leaves the
            // document idle; the job starts with confirmWriteMetadata().
            document().requestWriteMetadata();
            QCOMPARE(confirm.count(), 1);
            QVERIFY(!document().busy());
            document().confirmWriteMetadata();
        }
        // Nothing between the starter and this check runs the event loop, so a deferred start
        // would be caught here.
        QVERIFY(document().busy());
        QVERIFY(finished.isEmpty());

        m_script->release();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{kind, true}));
        QVERIFY(!document().busy());
    }
};

// The class is declared in a source file, so the moc output has to be included below for its
// meta-object to be linked.
QTEST_MAIN(AudioDocumentLyricsTest)
#include "tst_audio_document_lyrics.moc"
