// The structure check and MP4 chapter copy jobs of the document, chapter
// edits and the reviewed chapter repair, driven by scripted services.

#include <QJSEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;


namespace {

// The elementId is the lower-cased title, so chapter("Two", 1000) and chapter("Two", 1500) share
// the id "two" and differ in start time alone. Two chapters with one title would share an id as
// well. Tests compare these maps whole, so a changed key or value here shows up as a mismatch.
QVariantMap chapter(const QString& title, qint64 start)
{
    return {{"kind", "chapter"}, {"elementId", title.toLower()}, {"startTime", start}, {"title", title}};
}

// load() puts this list into the snapshot. Order matters, because repairs name records by
// position: removing {1} drops "Two" and leaves "One" and "Three".
const QVariantList kChapters{chapter("One", 0), chapter("Two", 1000), chapter("Three", 2000)};

// Fits the container, stream and decode entries, whose passing status is "passed". The metadata
// entry is built by hand because its passing status is "admitted".
QVariantMap check(const QString& status)
{
    return {{"status", status}, {"detail", ""}};
}

// A report as the structure check gives it for `path` and `sha256`.
QVariantMap passingReport(const QString& path, const QString& sha256)
{
    // Both path and hash matter for chapter repair: a report that differs from the open file in
    // either one is refused, as the rows of repairReviewGates() show. Tests take this passing
    // report and spoil single entries of it.
    return {{"path", path},
            {"sourceSha256", sha256},
            {"size", 1000},
            {"metadata", QVariantMap{{"status", "admitted"}, {"detail", ""}}},
            {"container", check("passed")},
            {"streams", check("passed")},
            {"audioDecode", check("passed")},
            {"status", "checks-passed"},
            {"scope", "scope"}};
}

// The result is ok whatever the report says, because a check that ran to its end has succeeded as
// an operation even when its findings are bad. A report with status "attention" therefore still
// finishes as {"structure-check", true}.
sablecrest::FileResult checkResult(const QVariantMap& report)
{
    sablecrest::FileResult result;
    result.ok = true;
    result.structureCheck = report;
    return result;
}

}  // namespace

// Each test first calls load(), which scripts a snapshot and opens a file, then mostly
// checkOpenFile(), because repairs need a passing report for that file. Jobs answer through
// callbacks set on m_script and end with operationFinished, so a spy has to exist before its job
// starts. With m_script->hold set, a job stays unanswered until release(), which lets a test look
// at the state in between. The document keeps the draft, the last report and the last backup path
// from one job to the next, and the tests check which of these a job may touch.
class AudioDocumentChaptersTest : public fixtures::ScriptedDocumentTest {
    Q_OBJECT

private:
    QString m_path;
    // The digest that load() gives the scripted snapshot: 32 bytes, so hex() yields 64 characters,
    // the same length as the made-up digests written as QString(64, 'c').
    const QByteArray m_sha256 = QByteArray(32, '\x5a');

    QString hex() const { return QString::fromLatin1(m_sha256.toHex()); }

    // Returns false if the file could not be made or did not open. The snapshot has to be scripted
    // before openAndWait(), since opening is what asks for it. Entries in `metadata` override the
    // defaults set here.
    bool load(const QString& format = "MP3", const QVariantMap& metadata = {})
    {
        // A local copy lets the closure below own the bytes; naming the member inside a [=] lambda
        // would capture `this` instead.
        const QByteArray sha = m_sha256;
        fixtures::scriptSnapshot(*m_script, [=](sablecrest::FileSnapshot& snapshot) {
            snapshot.format = format;
            snapshot.tagType = format == QLatin1String("Dff") ? QStringLiteral("DffNative") : QString();
            snapshot.sha256 = sha;
            snapshot.values.insert("__chapters", kChapters);
            snapshot.metadata.insert("chaptersWritable", true);
            // Applied last so that a test can replace a default: {"chaptersWritable", false}
            // overwrites the true inserted just above.
            for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
                snapshot.metadata.insert(it.key(), it.value());
        });
        const QStringList paths = fixtures::touchFiles(dir(), {format == QLatin1String("Dff") ? "song.dff" : "song.mp3"});
        // value(0) yields an empty string for an empty list, so a failed touchFiles() ends in a
        // false return and not in an index out of range.
        m_path = paths.value(0);
        return !m_path.isEmpty() && fixtures::openAndWait(document(), m_path);
    }

    // Runs the structure check of `path` answering `result`.
    QList<QVariant> runCheck(const QString& path, const sablecrest::FileResult& result)
    {
        // Captured by value because the script stays installed after this method returns. Later
        // checks get the same answer until a test sets another one.
        m_script->structureCheck = [result](const QString&) { return result; };
        // The spy is created before the check starts so that the finishing signal cannot be
        // missed.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().checkFileStructure(QUrl::fromLocalFile(path));
        return fixtures::waitFinished(finished);
    }

    // The engine removes the records named by ordinal and answers the rest.
    void scriptRepair(int* calls = nullptr)
    {
        m_script->reviewChapterRepair = [calls](const sablecrest::FileSnapshot& snapshot, const QVariantList& removals,
                                                bool rebuild) {
            if (calls)
                ++*calls;
            QVariantList records;
            QVariantList removed;
            const QVariantList source = snapshot.values.value("__chapters").toList();
            for (int i = 0; i < source.size(); ++i) {
                // Ordinals refer to the source list and do not shift as records drop out. With
                // removals {1}, the records become "One" and "Three", and `removed` holds "Two"
                // with sourceIndex 1.
                if (removals.contains(i))
                    removed.append(QVariantMap{{"sourceIndex", i}, {"cause", "selected"}, {"record", source.at(i)}});
                else
                    records.append(source.at(i));
            }
            // The request goes back with reviewed set to false. stageAndClearRepair() finds true
            // in the staged draft, so it is staging that marks the request as reviewed.
            const QVariantMap request{
                {"source", source}, {"remove", removals}, {"rebuildContents", rebuild}, {"reviewed", false}};
            return QVariantMap{{"ok", true}, {"request", request}, {"records", records}, {"removed", removed}};
        };
    }

    // A repair review of the open file that passes every gate, acknowledged.
    QVariantMap acknowledgedReview(const QVariantList& removals = {1})
    {
        // Needs load(), scriptRepair() and a passing check beforehand. Without them the review
        // comes back with ok false, and the acknowledgement added below does not make it
        // stageable. Contents are rebuilt too, so the request would be valid even with no
        // removals.
        QVariantMap review = document().reviewChapterRepair(removals, true);
        review.insert("acknowledged", true);
        return review;
    }

    // A write that reports a backup, so that later jobs have one to keep.
    bool writeWithBackup()
    {
        // Answers with the draft as the new file values, so that the document ends up with the
        // edit as saved content. The backup path is just a string; no file is created there.
        m_script->write = [](const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft) {
            sablecrest::FileResult result;
            result.ok = true;
            result.snapshot = snapshot;
            result.snapshot.values = draft;
            result.backupPath = QStringLiteral("/backups/song.mp3.bak");
            return result;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // The order of the operands matters: the edit gives writeDraft() something to write, and
        // the backup path is read once the write has finished.
        return document().setField("title", "Written") && fixtures::writeDraft(document(), finished)
               && document().lastBackupPath() == QLatin1String("/backups/song.mp3.bak");
    }

    bool checkOpenFile()
    {
        // Relies on load() having set m_path. The report names that path and the snapshot's own
        // hash, which is what chapter repair asks for.
        return runCheck(m_path, checkResult(passingReport(m_path, hex())))
               == QList<QVariant>{"structure-check", true};
    }

private slots:
    // Runs once ahead of the first init(), so the variable is already in the environment when a
    // document starts.
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    // Qt Test calls this before each test function and again for each data row, so no draft,
    // report or backup path carries over from one row to the next.
    void init() { QVERIFY(startDocument()); }

    // Also called after a failed test, so a QVERIFY that returns early does not leave the document
    // running.
    void cleanup() { stopDocument(); }

    // ---------------------------------------------------------------------
    // Structure check

    void checkWithoutOpenFileDoesNothing()
    {
        document().checkCurrentFileStructure();
        QVERIFY(!document().busy());
        // No service was reached at all, so the request was turned down before a job was created.
        QCOMPARE(m_script->calls.load(), 0);
        document().checkFileStructure(QUrl("https://example.com/song.m4a"));
        QVERIFY(!document().busy());
    }

    void checkReplacesReportAndKeepsBackup()
    {
        QVERIFY(load());
        QVERIFY(writeWithBackup());
        // This spy also sees the check made by checkOpenFile(), although runCheck() waits on a spy
        // of its own.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QVERIFY(checkOpenFile());
        QCOMPARE(document().status(), QString("Structure check complete. Review its scope and findings."));
        QCOMPARE(document().structureCheck().value("path").toString(), m_path);
        QCOMPARE(m_script->lastSourcePath, m_path);
        QCOMPARE(document().lastBackupPath(), QString("/backups/song.mp3.bak"));

        // A new check empties the report at once; a failed one leaves it empty.
        m_script->hold = true;
        // Takes the place of the passing answer that checkOpenFile() left installed.
        m_script->structureCheck = [](const QString&) {
            return sablecrest::FileResult(QStringLiteral("The file changed during the check. Results were discarded."),
                                          false);
        };
        QSignalSpy changed(m_document.get(), &AudioDocument::structureCheckChanged);
        // Drops the entry of the passing check, which would otherwise still stand ahead of the
        // failed one.
        finished.clear();
        document().checkCurrentFileStructure();
        // Read straight after the call, with the job still held: the signal and the emptied report
        // come from the starter and do not wait for the answer.
        QCOMPARE(changed.size(), 1);
        QVERIFY(document().structureCheck().isEmpty());
        QCOMPARE(document().status(), QString("Checking file structure and complete audio decode…"));
        // The planners work from the report, which is empty while a check runs. They answer with a
        // request to wait, so that the caller can tell this from a report without chapter
        // findings.
        const QVariantMap preview = document().previewMp4ChapterListRepair();
        QCOMPARE(preview.value("ok").toBool(), false);
        QCOMPARE(preview.value("error").toString(), QString("Wait for the current file check to finish."));
        QCOMPARE(document().previewMp4ChapterEdit({}).value("error").toString(),
                 QString("Wait for the current file check to finish."));
        m_script->release();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"structure-check", false}));
        // The failure status is built from the operation kind, here "structure-check"; copySaves()
        // expects the same pattern for its kinds.
        QCOMPARE(document().status(), QString("Could not structure-check the file."));
        QCOMPARE(document().error(), QString("The file changed during the check. Results were discarded."));
        QVERIFY(document().structureCheck().isEmpty());
        // The backup belongs to the earlier write, so neither a passed nor a failed check may
        // clear it.
        QCOMPARE(document().lastBackupPath(), QString("/backups/song.mp3.bak"));
    }

    void checkOfAnotherFileKeepsDocument()
    {
        QVERIFY(load());
        // Left unwritten on purpose: the check of a different file must not disturb an open draft.
        QVERIFY(document().setField("title", "Pending"));
        const QString other = fixtures::touchFiles(dir(), {"other.m4a"}).value(0);
        QVariantMap report = passingReport(other, QString(64, 'c'));
        // Bad findings do not make the operation fail, so the finish below is still expected to be
        // true.
        report.insert("metadata", QVariantMap{{"status", "unverified"}, {"detail", "refused"}});
        report.insert("status", "attention");
        QCOMPARE(runCheck(other, checkResult(report)), (QList<QVariant>{"structure-check", true}));
        QCOMPARE(m_script->lastSourcePath, other);
        // Compared as a whole, which shows that the document hands on the report unchanged.
        QCOMPARE(document().structureCheck(), report);
        QCOMPARE(document().filePath(), m_path);
        QCOMPARE(document().fields().value("title").toString(), QString("Pending"));
        // Planners read the report; this one describes no MP4 chapter list.
        QCOMPARE(document().previewMp4ChapterListRepair().value("ok").toBool(), false);
        QCOMPARE(document().previewMp4ChapterTrackRepair().value("ok").toBool(), false);
        QCOMPARE(document().previewMp4ChapterTitleEdit({"A"}).value("ok").toBool(), false);
    }

    void copySaves_data()
    {
        // `method` is the invokable to call by name, `kind` the first argument of
        // operationFinished, and `service` the name the scripted services record for the copy.
        // `prefix` is the success status up to the destination path, which the test appends.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("startStatus");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("list") << "saveReviewedMp4ChapterListCopy" << "mp4-chapter-repair-copy" << "list"
                              << "Rechecking the reviewed MP4 chapter list and staging a new copy…"
                              << "Rebuilt MP4 chapter-list copy saved. The original file is unchanged: ";
        QTest::newRow("track") << "saveReviewedMp4ChapterTrackCopy" << "mp4-chapter-track-copy" << "track"
                               << "Rechecking the reviewed MP4 chapter text track and staging a new copy…"
                               << "Rebuilt MP4 chapter text-track copy saved. The original file is unchanged: ";
        QTest::newRow("title") << "saveReviewedMp4ChapterTitleCopy" << "mp4-chapter-title-copy" << "title"
                               << "Rechecking both reviewed MP4 chapter representations and staging a new copy…"
                               << "Edited MP4 chapter-title copy saved. The original file is unchanged: ";
        QTest::newRow("edit") << "saveReviewedMp4ChapterEditCopy" << "mp4-chapter-edit-copy" << "edit"
                              << "Rechecking the reviewed MP4 chapter titles and timing, then staging a new copy…"
                              << "Edited MP4 chapter copy saved. The original file and its media bytes are unchanged: ";
    }

    void copySaves()
    {
        QFETCH(QString, method);
        QFETCH(QString, kind);
        QFETCH(QString, service);
        QFETCH(QString, startStatus);
        QFETCH(QString, prefix);
        QVERIFY(load());
        QVERIFY(writeWithBackup());
        QVERIFY(checkOpenFile());
        const QString destination = dir() + "/copy.m4a";
        // The scripted copy does not read these values. They are there to be compared with
        // lastRecord, which shows that the request reaches the service unaltered.
        const QVariantMap request{{"mode", "chapter-edit"}, {"reviewed", true}, {"expectedOutputSize", 4096}};
        auto save = [&](const QUrl& url) {
            // invokeMethod() returns false if no invokable has this name and these argument types,
            // so a renamed method fails here. QVERIFY inside the lambda leaves the lambda and not
            // the test, though the failure is still recorded.
            QVERIFY(QMetaObject::invokeMethod(m_document.get(), method.toLatin1().constData(),
                                              Q_ARG(QVariantMap, request), Q_ARG(QUrl, url)));
        };

        // A destination that is no local file starts nothing.
        save(QUrl("https://example.com/copy.m4a"));
        QCOMPARE(document().status(), QString("Choose a local MP4 copy destination."));
        QVERIFY(!document().busy());

        // A failed save keeps the report as it was.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        m_script->mp4Copy = [](const QString&, const QVariantMap&, const QString&) {
            return sablecrest::FileResult(QStringLiteral("The MP4 source changed after review. Review it again."), false);
        };
        save(QUrl::fromLocalFile(destination));
        // Has to be read before waiting, since the end of the job replaces this status.
        QCOMPARE(document().status(), startStatus);
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{kind, false}));
        QCOMPARE(document().status(), QString("Could not %1 the file.").arg(kind));
        // Unlike a new check, which empties the report at once, a copy leaves it alone until it
        // succeeds.
        QCOMPARE(document().structureCheck().value("path").toString(), m_path);
        QCOMPARE(document().lastBackupPath(), QString("/backups/song.mp3.bak"));

        m_script->mp4Copy = [](const QString&, const QVariantMap&, const QString& target) {
            // The answer describes the copy and not the source: its report carries the target path
            // and a different hash. No file is written.
            sablecrest::FileResult result = checkResult(passingReport(target, QString(64, 'd')));
            result.outputPath = target;
            return result;
        };
        // Created after the failed save, so the count of one below belongs to the successful copy.
        QSignalSpy changed(m_document.get(), &AudioDocument::structureCheckChanged);
        save(QUrl::fromLocalFile(destination));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{kind, true}));
        QCOMPARE(m_script->lastCopyService, service);
        QCOMPARE(m_script->lastRecord, request);
        QCOMPARE(m_script->lastDestination, destination);
        QCOMPARE(document().status(), prefix + destination);
        QCOMPARE(changed.size(), 1);
        // The report now describes the copy while the open file stays the same. Since chapter
        // repair wants a report for the open path, the file would need a new check before a
        // repair.
        QCOMPARE(document().structureCheck().value("path").toString(), destination);
        QCOMPARE(document().lastBackupPath(), QString("/backups/song.mp3.bak"));
        QCOMPARE(document().filePath(), m_path);
    }

    // Callers that poll `busy` on a later event-loop turn to learn that a
    // check or copy has ended rely on the starter having set it before it
    // returned: a job whose start were deferred would look finished before
    // it began.
    void checkAndCopyJobsAreBusyWhenTheirStarterReturns_data()
    {
        QTest::addColumn<QString>("starter");
        QTest::addColumn<QString>("kind");
        QTest::newRow("check other file") << "checkFileStructure" << "structure-check";
        QTest::newRow("check current file") << "checkCurrentFileStructure" << "structure-check";
        QTest::newRow("list copy") << "saveReviewedMp4ChapterListCopy" << "mp4-chapter-repair-copy";
        QTest::newRow("track copy") << "saveReviewedMp4ChapterTrackCopy" << "mp4-chapter-track-copy";
        QTest::newRow("edit copy") << "saveReviewedMp4ChapterEditCopy" << "mp4-chapter-edit-copy";
    }

    void checkAndCopyJobsAreBusyWhenTheirStarterReturns()
    {
        QFETCH(QString, starter);
        QFETCH(QString, kind);
        QVERIFY(load());
        // Besides giving the document a report, this leaves a passing script installed that
        // answers the two check rows. The mp4Copy script below answers the copy rows.
        QVERIFY(checkOpenFile());
        const QString other = fixtures::touchFiles(dir(), {"other.m4a"}).value(0);
        m_script->mp4Copy = [](const QString&, const QVariantMap&, const QString& target) {
            sablecrest::FileResult result = checkResult(passingReport(target, QString(64, 'd')));
            result.outputPath = target;
            return result;
        };

        // Set after checkOpenFile(), which would otherwise wait on a held job, and before the
        // starter, so that the job cannot end before `busy` is read.
        m_script->hold = true;
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        const QByteArray method = starter.toLatin1();
        const QVariantMap request{{"reviewed", true}};
        if (starter == "checkFileStructure")
            document().checkFileStructure(QUrl::fromLocalFile(other));
        else if (starter == "checkCurrentFileStructure")
            document().checkCurrentFileStructure();
        else
            QVERIFY(QMetaObject::invokeMethod(m_document.get(), method.constData(),
                                              Q_ARG(QVariantMap, request),
                                              Q_ARG(QUrl, QUrl::fromLocalFile(dir() + "/copy.m4a"))));
        // No event loop runs between the starter and this line, so a start that was merely queued
        // would fail here.
        QVERIFY(document().busy());
        QVERIFY(finished.isEmpty());

        m_script->release();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{kind, true}));
        QVERIFY(!document().busy());
    }

    // ---------------------------------------------------------------------
    // Chapters

    void setChapters()
    {
        QVERIFY(load());
        QVERIFY(document().chaptersWritable());
        QCOMPARE(document().chapters(), kChapters);
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        // Setting an equal list succeeds but counts as no change, so no fieldsChanged follows.
        QVERIFY(document().setChapters(kChapters));
        QVERIFY(fields.isEmpty());

        // Drops "Three" and moves "Two" from 1000 to 1500. Both changes arrive as one edit with
        // one signal.
        const QVariantList edited{chapter("One", 0), chapter("Two", 1500)};
        QVERIFY(document().setChapters(edited));
        QCOMPARE(fields.size(), 1);
        QCOMPARE(document().chapters(), edited);
        QCOMPARE(document().status(), QString("Chapters staged. Review before Write Metadata or Save Copy."));

        // The refusal is purely scripted: kChapters is in order, so the error below can come from
        // nowhere but this answer.
        m_script->chapterEditState = [](const sablecrest::FileSnapshot&, const QVariantList&) {
            return QVariantMap{{"ok", false}, {"error", "Chapter start times must be ordered."}};
        };
        QVERIFY(!document().setChapters(kChapters));
        QCOMPARE(document().status(), QString("Chapters were not changed."));
        QCOMPARE(document().error(), QString("Chapter start times must be ordered."));
        // A refused list leaves the draft at the last accepted edit; it does not fall back to the
        // chapters of the file.
        QCOMPARE(document().chapters(), edited);
    }

    void chaptersWritableGates_data()
    {
        // Each map is laid over the defaults of load(), where chaptersWritable is true. The last
        // two rows leave that flag true, so the document has to weigh the other flags as well.
        QTest::addColumn<QVariantMap>("metadata");
        QTest::addColumn<bool>("writable");
        QTest::newRow("writable") << QVariantMap() << true;
        QTest::newRow("engine says no") << QVariantMap{{"chaptersWritable", false}} << false;
        QTest::newRow("read-only source") << QVariantMap{{"sourceReadOnly", true}} << false;
        QTest::newRow("legacy tag") << QVariantMap{{"requiresConversion", true}} << false;
    }

    void chaptersWritableGates()
    {
        QFETCH(QVariantMap, metadata);
        QFETCH(bool, writable);
        QVERIFY(load("MP3", metadata));
        QCOMPARE(document().chaptersWritable(), writable);
        // An empty list is a valid edit that removes the chapters. The setter is expected to agree
        // with chaptersWritable(), so it applies the gates itself and does not rely on callers
        // asking first.
        QCOMPARE(document().setChapters({}), writable);
    }

    // ---------------------------------------------------------------------
    // Chapter repair

    void repairReviewGates_data()
    {
        QTest::addColumn<QString>("gate");
        QTest::addColumn<QString>("error");
        // Shared by the rows in which the report is absent, belongs to other content or has a part
        // that did not pass; the message does not tell them apart.
        const QString check = "Complete current-file metadata, container, stream and audio checks must pass before "
                              "chapter repair.";
        QTest::newRow("passes") << "none" << "";
        QTest::newRow("no check") << "no check" << check;
        QTest::newRow("another path") << "another path" << check;
        QTest::newRow("another hash") << "another hash" << check;
        QTest::newRow("decode failed") << "decode" << check;
        QTest::newRow("container attention") << "container" << check;
        QTest::newRow("metadata unverified") << "metadata" << check;
        QTest::newRow("chapter edit in draft")
            << "chapter edit" << "Finish or revert the current metadata or chapter review before preparing a repair.";
        QTest::newRow("nothing selected") << "nothing" << "Select a record to remove or choose to rebuild contents.";
        QTest::newRow("busy")
            << "busy" << "Finish or revert the current metadata or chapter review before preparing a repair.";
    }

    void repairReviewGates()
    {
        QFETCH(QString, gate);
        QFETCH(QString, error);
        QVERIFY(load());
        scriptRepair();
        // Starts from a passing report and spoils one entry per row, so that each gate is tested
        // alone. The summary "status" stays "checks-passed" in the decode, container and metadata
        // rows, which means the document must look at the single parts and not at the summary.
        QVariantMap report = passingReport(m_path, hex());
        if (gate == "another path")
            report.insert("path", dir() + "/other.mp3");
        else if (gate == "another hash")
            report.insert("sourceSha256", QString(64, 'e'));
        else if (gate == "decode")
            report.insert("audioDecode", check("failed"));
        else if (gate == "container")
            report.insert("container", check("unverified"));
        else if (gate == "metadata")
            report.insert("metadata", QVariantMap{{"status", "unverified"}});
        if (gate != "no check")
            QCOMPARE(runCheck(m_path, checkResult(report)), (QList<QVariant>{"structure-check", true}));
        // Done after the check, so that a passing report is in place and the edited draft is the
        // sole obstacle.
        if (gate == "chapter edit")
            QVERIFY(document().setChapters({chapter("One", 0)}));
        if (gate == "busy")
            document().setExternalBusy(true);

        // The rebuild flag is false, so an empty removal list asks for no change at all, which is
        // the "nothing" row.
        const QVariantMap review = document().reviewChapterRepair(gate == "nothing" ? QVariantList() : QVariantList{1},
                                                                  false);
        QCOMPARE(review.value("ok").toBool(), error.isEmpty());
        QCOMPARE(review.value("error").toString(), error);
        if (!error.isEmpty())
            return;
        // Path, hash and draft fields tie the review to the state it was made from. Staging
        // compares them again, and stageRefusals() shows a review expiring when one of them no
        // longer matches.
        QCOMPARE(review.value("sourcePath").toString(), m_path);
        QCOMPARE(review.value("sourceSha256").toString(), hex());
        QCOMPARE(review.value("draftFields").toMap(), document().fields());
        QCOMPARE(review.value("records").toList(), (QVariantList{kChapters.at(0), kChapters.at(2)}));
    }

    void stageAndClearRepair()
    {
        QVERIFY(load());
        scriptRepair();
        QVERIFY(checkOpenFile());
        // An ordinary edit made before the repair, so that clearing can be shown to go back to
        // this draft and not to the values of the file.
        QVERIFY(document().setField("album", "Kept Album"));
        const QVariantMap before = document().fields();

        // The review as the views hand it back: through a script engine.
        QJSEngine engine;
        // JavaScript has a single number type, so integers may come back with another QVariant
        // type than they had. Staging must still accept the review as unchanged.
        const QVariantMap review = engine.toScriptValue(acknowledgedReview({1})).toVariant().toMap();
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        QVERIFY(document().stageChapterRepair(review));
        QCOMPARE(fields.size(), 1);
        QCOMPARE(document().status(),
                 QString("Chapter repair staged. Review the complete target before saving or writing."));
        QVERIFY(document().chapterRepairStaged());
        // While a repair is staged the rest of the draft is locked: setField() is refused below
        // and chapters cannot be edited, so what was reviewed stays what gets written.
        QVERIFY(document().metadataFrozen());
        QVERIFY(!document().chaptersWritable());
        QCOMPARE(document().chapters(), (QVariantList{kChapters.at(0), kChapters.at(2)}));
        // The approved request travels inside the draft itself, under this key, next to the
        // shortened chapter list.
        const QVariantMap staged = document().fields().value("__chapterRepair").toMap();
        QCOMPARE(staged.value("reviewed").toBool(), true);
        QCOMPARE(staged.value("rebuildContents").toBool(), true);
        QCOMPARE(staged.value("remove").toList().size(), 1);
        QVERIFY(!document().setField("album", "Frozen"));
        // A second repair is not prepared over a staged one.
        QCOMPARE(document().reviewChapterRepair({0}, false).value("ok").toBool(), false);

        document().clearChapterRepair();
        QCOMPARE(document().status(), QString("Chapter repair cleared; earlier metadata edits retained."));
        QCOMPARE(document().fields(), before);
        QVERIFY(!document().chapterRepairStaged());
    }

    void stageRefusals_data()
    {
        // An empty status stands for a silent refusal, in which the status line stays as it was.
        // The other rows separate a review that no longer fits the file or draft from one whose
        // plan or checks fail when staging goes over them again.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("not acknowledged") << "unacknowledged" << "" << "";
        QTest::newRow("not ok") << "not ok" << "" << "";
        QTest::newRow("draft changed") << "draft" << "Chapter repair review expired."
                                       << "Reopen the repair review for the current file and draft.";
        QTest::newRow("other file") << "path" << "Chapter repair review expired."
                                    << "Reopen the repair review for the current file and draft.";
        QTest::newRow("other hash") << "hash" << "Chapter repair review expired."
                                    << "Reopen the repair review for the current file and draft.";
        QTest::newRow("plan changed") << "plan" << "Chapter repair was not staged."
                                      << "The reviewed plan changed. Review again.";
        QTest::newRow("check gone") << "check" << "Chapter repair was not staged."
                                    << "Complete current-file metadata, container, stream and audio checks must "
                                       "pass before chapter repair.";
    }

    void stageRefusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, status);
        QFETCH(QString, error);
        QVERIFY(load());
        scriptRepair();
        QVERIFY(checkOpenFile());
        // The review is valid at this point. Each branch below then spoils either the review or
        // the document behind it, so the refusal has one cause.
        QVariantMap review = acknowledgedReview();
        if (change == "unacknowledged")
            review.remove("acknowledged");
        else if (change == "not ok")
            review.insert("ok", false);
        else if (change == "draft")
            QVERIFY(document().setField("title", "Changed"));
        else if (change == "path")
            review.insert("sourcePath", dir() + "/other.mp3");
        else if (change == "hash")
            review.insert("sourceSha256", QString(64, '0'));
        else if (change == "plan")
            review.insert("records", kChapters);
        else if (change == "check")
            QCOMPARE(runCheck(m_path, checkResult(passingReport(dir() + "/other.mp3", hex()))),
                     (QList<QVariant>{"structure-check", true}));
        // A known marker, set after the branches because runCheck() and setField() may change the
        // status. If it is still there afterwards, staging said nothing.
        document().setStatus("before", QString());
        const QVariantMap draft = document().fields();
        QVERIFY(!document().stageChapterRepair(review));
        QCOMPARE(document().status(), status.isEmpty() ? QString("before") : status);
        QCOMPARE(document().error(), error);
        // A refusal must not leave a half-applied repair, so the draft is compared as a whole.
        QCOMPARE(document().fields(), draft);
        QVERIFY(!document().chapterRepairStaged());
    }

    // A DFF choice may be staged over a repair; the repair then waits for it.
    void dffChoiceBlocksClearingRepair()
    {
        // This format makes load() report the tag type "DffNative" and use a .dff file name.
        QVERIFY(load("Dff"));
        scriptRepair();
        QVERIFY(checkOpenFile());
        const QVariantMap before = document().fields();
        QVERIFY(document().stageChapterRepair(acknowledgedReview()));

        m_script->previewDffNative = [](const sablecrest::FileSnapshot&, const QVariantMap&, const QString& action) {
            sablecrest::FileResult result;
            result.ok = true;
            // The document takes `ready` and the hash from this review. The preview, the
            // acknowledgement and the staging below have to follow in that order.
            result.review = {{"ready", true}, {"action", action}, {"approvedHash", QString(64, 'f')}};
            return result;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().previewDffNative("preserve");
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"dff-native", true}));
        document().acknowledgeDffNativeReview(true);
        QVERIFY(document().stageDffNative());

        // Holds both the repair and the DFF choice, so the comparison below shows that the refused
        // clear removed neither.
        const QVariantMap staged = document().fields();
        document().clearChapterRepair();
        QCOMPARE(document().status(), QString("Clear DFF native review first."));
        QCOMPARE(document().error(), QString());
        QCOMPARE(document().fields(), staged);
        QVERIFY(document().chapterRepairStaged());

        // Undone in the reverse order of staging: once the DFF choice is gone, the repair can be
        // cleared and the draft is back at its starting point.
        document().clearDffNative();
        document().clearChapterRepair();
        QCOMPARE(document().fields(), before);
        QVERIFY(document().dffNativeReport().isEmpty());
    }

    void revertDropsStagedRepair()
    {
        QVERIFY(load());
        scriptRepair();
        QVERIFY(checkOpenFile());
        QVERIFY(document().stageChapterRepair(acknowledgedReview()));
        document().revert();
        QVERIFY(!document().chapterRepairStaged());
        QCOMPARE(document().chapters(), kChapters);
        // Clearing with nothing staged has to be harmless and must not bring back a draft from
        // before the revert.
        document().clearChapterRepair();
        QCOMPARE(document().chapters(), kChapters);
    }
};

// Supplies main(). The .moc include after it is needed because a class with Q_OBJECT is defined in
// this .cpp and not in a header.
QTEST_MAIN(AudioDocumentChaptersTest)
#include "tst_audio_document_chapters.moc"
