// The document's file list, navigation with the unsaved-changes guard, and
// the finishing of its background jobs, driven by scripted file services.

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

#include "document_fixtures.h"
#include "open_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

// Drives an AudioDocument through its public calls and checks the signals, status text, file list
// and player state that follow, while a shared Script decides what the file services answer. A
// typical test opens a list with openList, installs script functions or sets hold, makes the call
// under test, and waits on an operationFinished spy before it reads results. The document, its
// script and the temporary folder are rebuilt for each test function and data row, so no state
// carries over. Script changes must come after the setup opens they should not affect, and spies
// belong to the document that existed when they were made.
class AudioDocumentJobsTest : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the document goes first, then this fixture's hold
    // on the script, and the folder with its files last.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Shared with the ScriptedServices inside the document. A test can therefore change the
    // answers or read the recorded calls after the document has been built.
    std::shared_ptr<Script> m_script;
    std::unique_ptr<AudioDocument> m_document;

    AudioDocument& document() { return *m_document; }
    // The canonical path matters because the document lists files under their resolved paths:
    // admissionTable passes alias/c.ogg and gets real/c.ogg back. If the temporary folder itself
    // lay behind a link, expected paths built from the raw name would not compare equal.
    QString dir() const { return QFileInfo(m_dir->path()).canonicalFilePath(); }

    // A clean document with `names` opened as its file list (first current).
    QStringList openList(const QStringList& names)
    {
        // The paths come back in the order of the names, so a test can use paths.at(i) as the
        // expected path of row i.
        const QStringList paths = fixtures::touchFiles(dir(), names);
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // The second argument chooses between replacing the list (false) and adding to it (true).
        // Only the first file is opened, so this counts as one call in the script however many
        // names are given.
        document().requestFiles(fixtures::urlsOf(paths), false);
        fixtures::waitFinished(finished);
        return paths;
    }

    void freshDocument()
    {
        // The old document is destroyed before its script is replaced, which ends a job it may
        // still have. Script functions and recorded paths are lost here too, so a test has to set
        // them after this call, and spies on the old document record nothing more.
        m_document.reset();
        m_script = std::make_shared<Script>();
        m_document = std::make_unique<AudioDocument>(nullptr, false, std::make_shared<ScriptedServices>(m_script));
    }

private slots:
    // QTest runs this once before the first init, so the variable is in place before the first
    // document and its player are constructed.
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    // QTest calls this before each test function, and for the data-driven ones before each row, so
    // a row never sees the files or the list of the one before it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        freshDocument();
    }

    void cleanup()
    {
        // A test may end with its job still held, as emptyAndBusySelectionsDoNothing does. The
        // hold is let go first because destroying the document waits for the running job.
        m_script->release();
        m_document.reset();
    }

    void admissionTable()
    {
        // A folder with an audio suffix shows that the name alone does not admit an entry.
        QDir().mkpath(dir() + "/folder.mp3");
        QDir().mkpath(dir() + "/real");
        const QStringList good = fixtures::touchFiles(dir(), {"SONG.FLAC", "b.mp3", "notes.txt"});
        const QStringList inner = fixtures::touchFiles(dir() + "/real", {"c.ogg"});
        // The link points at a good b.mp3, so a refusal can only come from the entry being a link.
        // The linked folder below is the contrast: a real file reached through it is admitted.
        QVERIFY(QFile::link(good.at(1), dir() + "/link.mp3"));
        QVERIFY(QFile::link(dir() + "/real", dir() + "/alias"));

        const QString refused = "Choose readable local audio files.";
        const QString refusedDetail = "The selection includes an unsupported, missing or symbolic-link file.";
        struct Case {
            const char* name;
            // Entries are variants rather than URLs so that the last case can pass a plain path
            // string, which is refused although the file exists and is good.
            QVariantList urls;
            QString status;  // empty: admitted
            QString error;
            QStringList list;  // the file list once admitted
        };
        const QUrl song = QUrl::fromLocalFile(good.at(0));
        const QUrl mp3 = QUrl::fromLocalFile(good.at(1));
        // In the second case four entries become two rows: b.mp3 is given twice, and alias/c.ogg
        // and real/c.ogg resolve to the same file. The first appearance sets the order, giving
        // b.mp3 and then real/c.ogg. The refused cases each hold a single entry, which yields the
        // general detail text instead of a named file.
        const QList<Case> cases = {
            {"upper-case suffix", {song}, {}, {}, {good.at(0)}},
            {"duplicates and a linked folder", {mp3, QUrl::fromLocalFile(dir() + "/alias/c.ogg"), mp3,
                                                QUrl::fromLocalFile(inner.at(0))}, {}, {}, {good.at(1), inner.at(0)}},
            {"directory", {QUrl::fromLocalFile(dir() + "/folder.mp3")}, refused, refusedDetail, {}},
            {"symbolic link", {QUrl::fromLocalFile(dir() + "/link.mp3")}, refused, refusedDetail, {}},
            {"remote url", {QUrl("https://example.com/a.mp3")}, refused, refusedDetail, {}},
            {"text file", {QUrl::fromLocalFile(good.at(2))}, refused, refusedDetail, {}},
            {"missing file", {QUrl::fromLocalFile(dir() + "/gone.mp3")}, refused, refusedDetail, {}},
            {"plain path text", {good.at(1)}, refused, refusedDetail, {}},
        };
        for (const Case& c : cases) {
            // Each case needs an empty list and a call count of 0, or the refusal checks below
            // would see what an admitted case left behind.
            freshDocument();
            QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
            QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
            document().requestFiles(c.urls, false);
            if (c.status.isEmpty()) {
                QVERIFY2(!fixtures::waitFinished(finished).isEmpty(), c.name);
                QCOMPARE(document().status(), QString("Ready to edit."));
                QStringList listed;
                for (const QVariant& row : document().files())
                    listed.append(row.toMap().value("path").toString());
                // Compares the whole list, so a wrong order, a leftover duplicate or an unresolved
                // alias path fails along with a missing row.
                QVERIFY2(listed == c.list, c.name);
                QCOMPARE(document().filePath(), c.list.first());
                QCOMPARE(document().currentFileIndex(), 0);
            } else {
                // A refusal is settled inside requestFiles: no job starts, so there is no finished
                // signal to wait for and the state can be read straight away.
                QVERIFY2(finished.isEmpty() && !document().busy(), c.name);
                QCOMPARE(document().status(), c.status);
                QCOMPARE(document().error(), c.error);
                QVERIFY(document().files().isEmpty());
                // The file services were not called, so the entry was turned down before an open
                // was tried.
                QCOMPARE(m_script->calls.load(), 0);
            }
        }
    }

    void emptyAndBusySelectionsDoNothing()
    {
        const QStringList paths = fixtures::touchFiles(dir(), {"a.mp3"});
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        // An empty selection is ignored rather than refused, so not even a status message appears.
        document().requestFiles({}, false);
        QCOMPARE(status.count(), 0);

        // The hold keeps the first open running, so the second request is sure to arrive while the
        // document is busy.
        m_script->hold = true;
        document().requestFiles(fixtures::urlsOf(paths));
        QVERIFY(document().busy());
        // Drops the status signals of the first request, so the counts below belong to the second
        // one alone.
        status.clear();
        QSignalSpy files(m_document.get(), &AudioDocument::filesChanged);
        // Adding to the list is ignored while busy just as replacing it would be. The request is
        // not queued, and no message replaces the one of the running job.
        document().requestFiles(fixtures::urlsOf(paths), true);
        QCOMPARE(status.count(), 0);
        QCOMPARE(files.count(), 0);
    }

    void countLimits()
    {
        const QStringList one = fixtures::touchFiles(dir(), {"same.mp3"});
        QVariantList sameFile;
        // The same file 1,001 times would shrink to one row once duplicates are merged. The
        // refusal shows that the limit counts the entries as given, before merging.
        for (int i = 0; i < 1001; ++i)
            sameFile.append(QUrl::fromLocalFile(one.first()));
        document().requestFiles(sameFile, false);
        QCOMPARE(document().status(), QString("Choose at most 1,000 audio files."));
        // The message is carried by the status alone; the error text stays empty and no job
        // starts.
        QVERIFY(document().error().isEmpty());
        QVERIFY(!document().busy());

        QStringList names;
        // With 999 rows listed there is room for exactly one more, so the next two requests fall
        // on either side of the limit.
        for (int i = 0; i < 999; ++i)
            names.append(QString("t%1.mp3").arg(i));
        const QStringList listed = openList(names);
        QCOMPARE(document().files().size(), 999);
        const QStringList extra = fixtures::touchFiles(dir(), {"x.mp3", "y.mp3"});

        // 999 + 2 = 1,001 goes over the limit, so the whole addition is refused. x.mp3 is not
        // taken on its own to fill the last place, and the open file stays as it was.
        document().requestFiles(fixtures::urlsOf(extra), true);
        QCOMPARE(document().status(), QString("The file list is limited to 1,000 audio files."));
        QCOMPARE(document().files().size(), 999);
        QCOMPARE(document().filePath(), listed.first());

        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // 999 + 1 = 1,000 is still allowed. The added file goes to the end, index 999, and becomes
        // the current one.
        document().requestFiles(fixtures::urlsOf({extra.first()}), true);
        QVERIFY(!fixtures::waitFinished(finished).isEmpty());
        QCOMPARE(document().files().size(), 1000);
        QCOMPARE(document().filePath(), extra.first());
        QCOMPARE(document().currentFileIndex(), 999);
    }

    void droppingTheCurrentFileOnlyRearrangesTheList()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3"});
        const QStringList more = fixtures::touchFiles(dir(), {"c.mp3"});
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        QSignalSpy files(m_document.get(), &AudioDocument::filesChanged);
        // Adding a.mp3 and c.mp3 to a.mp3, b.mp3 gives three rows, since a.mp3 is already there.
        // The first file of the selection is the one to open, and as it is open already no job
        // starts: one filesChanged and no status.
        document().requestFiles(fixtures::urlsOf({paths.first(), more.first()}), true);
        QCOMPARE(files.count(), 1);
        QCOMPARE(status.count(), 0);
        QVERIFY(!document().busy());
        QCOMPARE(document().files().size(), 3);

        // Replacing the list with only the open file cuts it to one row, again without reading the
        // file. The call count of 1 below is still the open made by openList.
        document().requestFiles(fixtures::urlsOf({paths.first()}), false);
        QCOMPARE(document().files().size(), 1);
        QCOMPARE(m_script->calls.load(), 1);
    }

    void navigation()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3", "c.mp3"});
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // From row 0 of three, a step of -1 and the rows 3 and -1 lie outside the list, and row 0
        // is already open. None of the four calls may start a job, so the count stays at the
        // single open made by openList.
        document().navigateFiles(-1);
        document().selectFile(0);
        document().selectFile(3);
        document().selectFile(-1);
        QCOMPARE(m_script->calls.load(), 1);

        // Both start the open before they return.
        document().navigateFiles(2);
        // Read straight after the call and without an event loop turn, so busy must be set before
        // navigateFiles returns.
        QVERIFY(document().busy());
        fixtures::waitFinished(finished);
        QCOMPARE(document().filePath(), paths.at(2));
        // The open file is now row 2, the last one, so a step forward has nowhere to go. The count
        // of 2 is openList plus the jump to c.mp3.
        document().navigateFiles(1);
        QCOMPARE(m_script->calls.load(), 2);

        document().selectFile(1);
        QVERIFY(document().busy());
        fixtures::waitFinished(finished);
        QCOMPARE(document().currentFileIndex(), 1);
        QCOMPARE(document().files().size(), 3);
        // A row holds the file name and its folder apart, besides the full path that other tests
        // read.
        const QVariantMap row = document().files().at(1).toMap();
        QCOMPARE(row.value("name").toString(), QString("b.mp3"));
        QCOMPARE(row.value("folder").toString(), QFileInfo(paths.at(1)).absolutePath());
    }

    // The damaged files sit between good ones so that a step can pass over them both ways: a.mp3
    // and d.mp3 are the only two of the six that open.
    void stepGoesOnToTheNextFileThatOpens_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("damaged");
        QTest::addColumn<int>("from");  // the row open before the step
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("reached");
        QTest::addColumn<QStringList>("tried");  // in the order the step tried them
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");

        const QStringList names{"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3", "f.mp3"};
        const QStringList damaged{"b.mp3", "c.mp3", "e.mp3", "f.mp3"};
        // From row 0 the step tries b.mp3 and c.mp3, both damaged, and stops at d.mp3, row 3. The
        // status is that of the successful open, while the error still names the two files passed
        // over.
        QTest::newRow("two damaged rows forward")
            << names << damaged << 0 << 1 << 3 << QStringList{"b.mp3", "c.mp3", "d.mp3"} << "Ready to edit."
            << "2 files could not be opened.\nb.mp3, c.mp3: Damaged.";
        // The error names the files in the order they were tried, so going back from row 3 gives
        // c.mp3 before b.mp3.
        QTest::newRow("two damaged rows back")
            << names << damaged << 3 << -1 << 0 << QStringList{"c.mp3", "b.mp3", "a.mp3"} << "Ready to edit."
            << "2 files could not be opened.\nc.mp3, b.mp3: Damaged.";
        // From row 3 both e.mp3 and f.mp3 fail and the list ends, so the row reached is the
        // starting row 3. With nothing opened, the status reports the failure.
        QTest::newRow("only damaged files to the end")
            << names << damaged << 3 << 1 << 3 << QStringList{"e.mp3", "f.mp3"} << "Could not open the file."
            << "2 files could not be opened.\ne.mp3, f.mp3: Damaged.";
        // A single failure is written as the name and its reason on one line; the line with the
        // count appears from two files on.
        QTest::newRow("one damaged file at the end") << QStringList{"a.mp3", "b.mp3", "c.mp3"} << QStringList{"c.mp3"}
                                                     << 1 << 1 << 1 << QStringList{"c.mp3"}
                                                     << "Could not open the file." << "c.mp3: Damaged.";
    }

    // One step reaches the next file in its direction that opens: the files
    // it passed stay listed, each marked with its reason and named in the
    // footer. Where none opens up to the end, the step marks them and leaves
    // the open file and the list's position where they were.
    void stepGoesOnToTheNextFileThatOpens()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, damaged);
        QFETCH(int, from);
        QFETCH(int, offset);
        QFETCH(int, reached);
        QFETCH(QStringList, tried);
        QFETCH(QString, status);
        QFETCH(QString, error);
        const QStringList paths = openList(names);
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // Row 0 is already open after openList. Selecting it again would start no job, and the
        // wait would find no signal.
        if (from > 0) {
            document().selectFile(from);
            QVERIFY(!fixtures::waitFinished(finished).isEmpty());
        }
        QCOMPARE(document().currentFileIndex(), from);
        // Installed only after the starting row is open, so the damaged names cannot disturb the
        // setup.
        m_script->open = [damaged](const QString& path) {
            if (damaged.contains(QFileInfo(path).fileName()))
                return sablecrest::FileResult(QStringLiteral("Damaged."), false);
            sablecrest::FileResult result;
            result.ok = true;
            result.snapshot = fixtures::fakeSnapshot(path);
            return result;
        };
        // Drops the setup opens from both records. The checks below compare the files and the
        // number of signals with this step alone.
        m_script->openedPaths.clear();
        finished.clear();

        document().navigateFiles(offset);
        // Each file tried ends with its own finished signal, so their number must equal the length
        // of tried. The busy check makes sure the step has ended instead of going on to one more
        // file.
        QTRY_VERIFY(finished.size() == tried.size() && !document().busy());
        QStringList opened;
        for (const QString& path : std::as_const(m_script->openedPaths))
            opened.append(QFileInfo(path).fileName());
        QCOMPARE(opened, tried);
        QCOMPARE(document().filePath(), paths.at(reached));
        // The position in the list is checked apart from the open path, because the two can
        // differ: after a failed selectFile the position stays on the refused row, as
        // openResultsAndFailures shows.
        QCOMPARE(document().listIndex(), reached);
        QCOMPARE(document().files().size(), names.size());
        QStringList marked;
        const QVariantMap failures = document().openFailures();
        for (auto it = failures.cbegin(); it != failures.cend(); ++it) {
            QCOMPARE(it.value().toString(), QString("Damaged."));
            marked.append(QFileInfo(it.key()).fileName());
        }
        // The files marked should be those tried less the one that opened. Where none opened, the
        // row reached is the starting row, which is not in tried, so nothing is removed.
        QStringList passed = tried;
        passed.removeAll(names.at(reached));
        // The failures come from a QVariantMap, which iterates in key order. Its keys are paths in
        // one folder, so sorting the names gives the same order; for the backward row, c.mp3,
        // b.mp3 becomes b.mp3, c.mp3.
        std::sort(passed.begin(), passed.end());
        QCOMPARE(marked, passed);
        QCOMPARE(document().status(), status);
        QCOMPARE(document().error(), error);
    }

    void unsavedChangesGuardNavigation()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3"});
        // The edit makes the document dirty, which is what turns the next navigation into a
        // question.
        QVERIFY(document().setField("title", "Edited"));
        QSignalSpy unsaved(m_document.get(), &AudioDocument::unsavedChanges);
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);

        // The step is kept as a pending open and no job starts until resolvePending gives an
        // answer.
        document().navigateFiles(1);
        QCOMPARE(unsaved.count(), 1);
        QCOMPARE(document().pendingAction(), AudioDocument::PendingAction::Open);
        QVERIFY(!document().busy());

        // Cancel drops the pending open and leaves the edited file in place, so the same
        // navigation can ask again below.
        document().resolvePending("cancel");
        QCOMPARE(document().pendingAction(), AudioDocument::PendingAction::None);
        QCOMPARE(document().filePath(), paths.at(0));

        document().selectFile(1);
        QCOMPARE(unsaved.count(), 2);
        // Created just before the answer, so it counts only what the discard causes.
        QSignalSpy documentChanged(m_document.get(), &AudioDocument::documentChanged);
        document().resolvePending("discard");
        QCOMPARE(documentChanged.count(), 1);  // the revert
        QCOMPARE(document().lastChangeKind(), QString("revert"));
        // The revert and the start of the open both happen inside resolvePending. The single
        // documentChanged above was counted before the result of that open was applied.
        QVERIFY(document().busy());
        QVERIFY(!fixtures::waitFinished(finished).isEmpty());
        QCOMPARE(document().filePath(), paths.at(1));
        QCOMPARE(document().status(), QString("Ready to edit."));
    }

    void saveAnswerReplacesTheListEntryAndProceeds()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3"});
        QVERIFY(document().setField("title", "Edited"));
        QSignalSpy saveRequested(m_document.get(), &AudioDocument::saveCopyRequested);
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy closeApproved(m_document.get(), &AudioDocument::closeApproved);

        // The unsaved edit turns the close into a pending one.
        document().requestClose();
        // The save answer does not write a file by itself. It emits saveCopyRequested and keeps
        // the close pending until saveCopy is called with a target.
        document().resolvePending("save");
        QCOMPARE(saveRequested.count(), 1);
        QCOMPARE(document().pendingAction(), AudioDocument::PendingAction::Close);

        const QString copy = dir() + "/a - edited.mp3";
        document().saveCopy(QUrl::fromLocalFile(copy));
        const QList<QVariant> done = fixtures::waitFinished(finished);
        QCOMPARE(done, (QList<QVariant>{"save", true}));
        QCOMPARE(document().status(),
                 QString("Saved a new copy. The original was preserved. This window now edits the copy, a - edited.mp3."));
        // After the save the document edits the copy, and row 0 changes from a.mp3 to the copy in
        // place. Row 1 is not touched.
        QCOMPARE(document().filePath(), copy);
        QCOMPARE(document().files().at(0).toMap().value("path").toString(), copy);
        QCOMPARE(document().files().at(1).toMap().value("path").toString(), paths.at(1));
        // The close kept since requestClose goes ahead once the save has succeeded and left the
        // document clean.
        QCOMPARE(closeApproved.count(), 1);
        QVERIFY(!document().dirty());
    }

    void savedCopyAlsoRenamesTheListOfAPendingOpen()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3"});
        QVERIFY(document().setField("title", "Edited"));
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // The document is dirty, so this open of b.mp3 waits for an answer. It was asked for while
        // the list still held a.mp3.
        document().selectFile(1);
        document().resolvePending("save");
        const QString copy = dir() + "/copy.mp3";
        document().saveCopy(QUrl::fromLocalFile(copy));
        // The save and the open that follows each emit operationFinished, and the two waits read
        // them in that order.
        QCOMPARE(fixtures::waitFinished(finished).at(0).toString(), QString("save"));
        // The pending open of b.mp3 starts once the copy is installed.
        QCOMPARE(fixtures::waitFinished(finished).at(0).toString(), QString("open"));
        QCOMPARE(document().filePath(), paths.at(1));
        QStringList listed;
        for (const QVariant& row : document().files())
            listed.append(row.toMap().value("path").toString());
        // Row 0 must be the copy although the open was requested before the copy existed. If the
        // rename missed the list of the pending open, installing b.mp3 would bring a.mp3 back.
        QCOMPARE(listed, (QStringList{copy, paths.at(1)}));
    }

    void closeRequests()
    {
        QSignalSpy closeApproved(m_document.get(), &AudioDocument::closeApproved);
        // With no file open there is nothing to lose, so the close is approved within the call.
        document().requestClose();
        QCOMPARE(closeApproved.count(), 1);

        openList({"a.mp3"});
        QVERIFY(document().setField("artist", "Someone"));
        QSignalSpy unsaved(m_document.get(), &AudioDocument::unsavedChanges);
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        document().requestClose();
        QCOMPARE(unsaved.count(), 1);
        // The count is still the 1 from the first request: the dirty document asks and does not
        // approve.
        QCOMPARE(closeApproved.count(), 1);
        // Discard reverts the edits first and then approves the close that was waiting, which
        // brings the count to 2 with the document clean.
        document().resolvePending("discard");
        QCOMPARE(document().status(), QString("Edits reverted."));
        QCOMPARE(closeApproved.count(), 2);
        QVERIFY(!document().dirty());

        // Audio edits count as unsaved work too.
        document().setAudioEditsPending(true);
        document().requestClose();
        QCOMPARE(unsaved.count(), 2);
        // Has the same effect on the pending action as answering with cancel.
        document().cancelPending();
        QCOMPARE(document().pendingAction(), AudioDocument::PendingAction::None);
    }

    void closeWhileOpeningCancelsTheJobThenProceeds()
    {
        const QStringList paths = openList({"a.mp3"});
        const QStringList other = fixtures::touchFiles(dir(), {"b.mp3"});
        // Set after openList, whose own open would otherwise be held as well.
        m_script->hold = true;
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy preparation(m_document.get(), &AudioDocument::cancelPreparationWork);
        QSignalSpy closeApproved(m_document.get(), &AudioDocument::closeApproved);
        document().requestFiles(fixtures::urlsOf(other), true);
        QVERIFY(document().busy());
        QCOMPARE(document().status(), QString("Reading metadata and checking file identity…"));

        // A close during a job asks no question. It emits cancelPreparationWork at once and
        // cancels the open, but the approval waits until the job has reported its end, so the
        // count is still 0 right after the call.
        document().requestClose();
        QCOMPARE(preparation.count(), 1);
        QCOMPARE(closeApproved.count(), 0);
        // A cancelled open finishes like a failed one, with false as its second argument.
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"open", false}));
        QCOMPARE(document().status(), QString("Cancelled. Files were preserved."));
        QCOMPARE(document().error(), QString("Cancelled."));
        QCOMPARE(closeApproved.count(), 1);
        // The incoming list was dropped with the cancelled open.
        QCOMPARE(document().files().size(), 1);
        QCOMPARE(document().filePath(), paths.first());
    }

    void cancelOperationDuringOpen()
    {
        openList({"a.mp3"});
        const QStringList other = fixtures::touchFiles(dir(), {"b.mp3"});
        m_script->hold = true;
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // This selection would replace the list with b.mp3 alone, so until the open ends the
        // document has a second list in hand.
        document().requestFiles(fixtures::urlsOf(other), false);
        document().cancelOperation();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"open", false}));
        QCOMPARE(document().status(), QString("Cancelled. Files were preserved."));
        QVERIFY(!document().busy());
        // The list handed to the cancelled open is gone: a later installation keeps the list.
        sablecrest::FileResult batch;
        batch.ok = true;
        batch.snapshot = fixtures::fakeSnapshot(document().filePath(), {{"title", "Batch"}});
        // Adopting a batch result for the open file installs a new snapshot without a new
        // selection. A list left over from the cancelled open could be taken up at this point.
        document().adoptBatchWrite(batch);
        QCOMPARE(document().files().size(), 1);
        // The cancelled list also had one row, b.mp3, so the size alone could not tell the two
        // lists apart. The index shows that the open a.mp3 is still in the one that is kept.
        QCOMPARE(document().currentFileIndex(), 0);
        // Cancelling with no job running has no visible effect.
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        document().cancelOperation();
        QCOMPARE(status.count(), 0);
    }

    void screeningLeavesOutRefusedFiles_data()
    {
        QTest::addColumn<QStringList>("refused");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");

        // The accepted files keep their order in the list. One refusal is named on a single line,
        // while two or more get a line with the count and are grouped under their shared reason.
        QTest::newRow("none") << QStringList{} << QStringList{"a.mp3", "b.mp3", "c.mp3"} << "Ready to edit."
                              << QString();
        QTest::newRow("one in the middle") << QStringList{"b.mp3"} << QStringList{"a.mp3", "c.mp3"}
                                           << "Ready to edit." << "b.mp3: Video inside.";
        QTest::newRow("first and last") << QStringList{"a.mp3", "c.mp3"} << QStringList{"b.mp3"} << "Ready to edit."
                                        << "2 files could not be opened.\na.mp3, c.mp3: Video inside.";
        // With nothing left to list the status changes to a failure, and the finished signal still
        // comes because the screening itself was the job.
        QTest::newRow("all") << QStringList{"a.mp3", "b.mp3", "c.mp3"} << QStringList{} << "Could not open the file."
                             << "3 files could not be opened.\na.mp3, b.mp3, c.mp3: Video inside.";
    }

    // Every file of a selection is screened before the list is taken: the
    // refused ones are never listed nor opened, and each is named.
    void screeningLeavesOutRefusedFiles()
    {
        QFETCH(QStringList, refused);
        QFETCH(QStringList, listed);
        QFETCH(QString, status);
        QFETCH(QString, error);
        const QStringList paths = fixtures::touchFiles(dir(), {"a.mp3", "b.mp3", "c.mp3"});
        // The list of refused names is captured by value, so the script function does not depend
        // on the test's local variables.
        m_script->screen = [refused](const QString& path) {
            if (refused.contains(QFileInfo(path).fileName()))
                return sablecrest::FileResult(QStringLiteral("Video inside."), false);
            sablecrest::FileResult passed;
            passed.ok = true;
            return passed;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().requestFiles(fixtures::urlsOf(paths), false);
        QTRY_VERIFY(!finished.isEmpty() && !document().busy());
        QStringList names;
        for (const QVariant& row : document().files())
            names.append(row.toMap().value(QStringLiteral("name")).toString());
        QCOMPARE(names, listed);
        QStringList opened;
        for (const QString& path : std::as_const(m_script->openedPaths))
            opened.append(QFileInfo(path).fileName());
        // Only the first listed file is opened. For an empty list mid(0, 1) is empty too, so the
        // row that refuses everything also expects no open.
        QCOMPARE(opened, listed.mid(0, 1));
        QCOMPARE(document().status(), status);
        QCOMPARE(document().error(), error);
    }

    void selectionLeavesOutWhatItCannotOpen_data()
    {
        QTest::addColumn<QStringList>("given");  // names in the folder, or a remote URL
        QTest::addColumn<QStringList>("screenRefuses");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");

        // Begins with the colon because it is appended straight to the last file name of a group.
        const QString regular = ": Choose a regular audio file, not a shortcut or symbolic link.";
        const QString refused = "Choose readable local audio files.";
        // Of eight entries three are listed and five refused. The FIFO, link, folder and absent
        // file share one reason and form one line; notes.txt has another reason and gets its own.
        QTest::newRow("odd entries among good files")
            << QStringList{"a.mp3", "fifo.mp3", "b.flac", "link.mp3", "folder.mp3", "gone.mp3", "notes.txt", "c.ogg"}
            << QStringList{} << QStringList{"a.mp3", "b.flac", "c.ogg"} << "Ready to edit."
            << "5 files could not be opened.\nfifo.mp3, link.mp3, folder.mp3, gone.mp3" + regular
                   + "\nnotes.txt: Choose a supported audio file.";
        // The groups follow the first file of each in the selection, whichever check refused it:
        // fifo.mp3, then a.mp3, then notes.txt. The later c.ogg joins the line of a.mp3 because
        // the reason is the same, which puts it ahead of notes.txt.
        QTest::newRow("with files the screening refuses, in their order")
            << QStringList{"fifo.mp3", "a.mp3", "b.flac", "notes.txt", "c.ogg"} << QStringList{"a.mp3", "c.ogg"}
            << QStringList{"b.flac"} << "Ready to edit."
            << "4 files could not be opened.\nfifo.mp3" + regular
                   + "\na.mp3, c.ogg: Video inside.\nnotes.txt: Choose a supported audio file.";
        QTest::newRow("one file left") << QStringList{"link.mp3", "a.mp3"} << QStringList{} << QStringList{"a.mp3"}
                                       << "Ready to edit." << "link.mp3" + regular;
        // Four entries give two refusals and one listed file, as the second fifo.mp3 is not
        // counted again. The remote entry is named by the last part of its URL and has a reason of
        // its own.
        QTest::newRow("a remote entry and a FIFO given twice")
            << QStringList{"https://example.com/x.mp3", "fifo.mp3", "a.mp3", "fifo.mp3"} << QStringList{}
            << QStringList{"a.mp3"} << "Ready to edit."
            << "2 files could not be opened.\nx.mp3: Choose readable local audio files.\nfifo.mp3" + regular;
        // With no entry left the status is that of a refused selection, but the files are still
        // named because several were given.
        QTest::newRow("nothing to open") << QStringList{"fifo.mp3", "folder.mp3"} << QStringList{} << QStringList{}
                                         << refused
                                         << "2 files could not be opened.\nfifo.mp3, folder.mp3" + regular;
        // A lone entry keeps the general text that admissionTable expects, without a name or a
        // count.
        QTest::newRow("a FIFO alone") << QStringList{"fifo.mp3"} << QStringList{} << QStringList{} << refused
                                      << "The selection includes an unsupported, missing or symbolic-link file.";
    }

    // Of several entries, each one that names no file to open (a FIFO, a
    // link, a folder, a missing or unsupported file, a remote URL) is left
    // out, read from its entry alone, and named beside the files the
    // screening refuses; the rest are listed and the first opens. No entry is
    // opened to be checked (the FIFO least of all), and the screening never
    // sees one that was left out.
    void selectionLeavesOutWhatItCannotOpen()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, screenRefuses);
        QFETCH(QStringList, listed);
        QFETCH(QString, status);
        QFETCH(QString, error);
        const QStringList good = fixtures::touchFiles(dir(), {"a.mp3", "b.flac", "c.ogg", "notes.txt"});
        QVERIFY(QDir().mkpath(dir() + "/folder.mp3"));
        QVERIFY(QFile::link(good.first(), dir() + "/link.mp3"));
        // Opening a FIFO to read normally blocks until something opens it for writing, so a check
        // that opened the entries could hang here. The call returns 0 on success; otherwise the
        // test stops before it relies on the FIFO.
        QCOMPARE(::mkfifo(QFile::encodeName(dir() + "/fifo.mp3").constData(), 0600), 0);
        m_script->screen = [screenRefuses](const QString& path) {
            if (screenRefuses.contains(QFileInfo(path).fileName()))
                return sablecrest::FileResult(QStringLiteral("Video inside."), false);
            sablecrest::FileResult passed;
            passed.ok = true;
            return passed;
        };
        QVariantList urls;
        // A colon marks a full URL. The local names in the table contain none, so they are joined
        // to the test folder instead.
        for (const QString& name : given)
            urls.append(name.contains(QLatin1Char(':')) ? QUrl(name) : QUrl::fromLocalFile(dir() + "/" + name));

        // Started after the files and the FIFO have been created, so that the opens made by the
        // setup are not recorded.
        fixtures::OpenWatch watch(dir());
        QVERIFY(watch.valid());
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().requestFiles(urls, false);
        // When no entry is left the request is settled without a job and emits no finished signal,
        // so the wait applies only to rows that list something.
        if (!listed.isEmpty())
            QVERIFY(!fixtures::waitFinished(finished).isEmpty());
        QTRY_VERIFY(!document().busy());
        QStringList names;
        for (const QVariant& row : document().files())
            names.append(row.toMap().value(QStringLiteral("name")).toString());
        QCOMPARE(names, listed);
        QStringList opened;
        for (const QString& path : std::as_const(m_script->openedPaths))
            opened.append(QFileInfo(path).fileName());
        QCOMPARE(opened, listed.mid(0, 1));
        // The link, the folder, the FIFO, the absent file and the remote URL are not in good, so
        // screening one of them fails here and prints its path.
        for (const QString& path : std::as_const(m_script->screenedPaths))
            QVERIFY2(good.contains(path), qPrintable(path));
        QCOMPARE(document().status(), status);
        QCOMPARE(document().error(), error);
        // The entries were read without opening any of them. The file that
        // opened is the player's source, whose probe reads it.
        QStringList read = watch.opened();
        // value(0) gives an empty string for an empty list, where at(0) would be out of range. In
        // the rows that list nothing no name is taken away, so no open at all is accepted.
        read.removeAll(listed.value(0));
        QCOMPARE(read, QStringList());
    }

    // The screening of a selection shows that it runs, and a cancel stops it
    // with nothing listed or opened.
    void cancelStopsTheScreening()
    {
        const QStringList paths = fixtures::touchFiles(dir(), {"a.mp3", "b.mp3"});
        // Each file would pass, so the empty list at the end can only come from the cancel.
        m_script->screen = [](const QString&) {
            sablecrest::FileResult passed;
            passed.ok = true;
            return passed;
        };
        m_script->hold = true;
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().requestFiles(fixtures::urlsOf(paths), false);
        QVERIFY(document().busy());
        // The status names the checking stage, unlike the reading message seen in
        // closeWhileOpeningCancelsTheJobThenProceeds.
        QCOMPARE(document().status(), QString("Checking the selected files…"));
        document().cancelOperation();
        // The screening belongs to the open operation, so a cancel at this stage is reported under
        // the same name as a cancelled read.
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"open", false}));
        QCOMPARE(document().status(), QString("Cancelled. Files were preserved."));
        QVERIFY(!document().busy());
        QVERIFY(document().files().isEmpty());
        // The cancel ends the whole request: the first file is not opened after the screening
        // stops.
        QVERIFY(m_script->openedPaths.isEmpty());
    }

    void externalBusyHoldsThePendingClose()
    {
        openList({"a.mp3"});
        QSignalSpy busy(m_document.get(), &AudioDocument::busyChanged);
        QSignalSpy preparation(m_document.get(), &AudioDocument::cancelPreparationWork);
        QSignalSpy closeApproved(m_document.get(), &AudioDocument::closeApproved);
        QSignalSpy navigation(m_document.get(), &AudioDocument::externalNavigationApproved);
        document().setExternalBusy(true);
        // Setting the same value again changes nothing, so busyChanged is emitted once for the two
        // calls.
        document().setExternalBusy(true);
        QCOMPARE(busy.count(), 1);
        QVERIFY(document().busy());
        // Edits are refused while the document is busy, even when the work belongs to something
        // outside it.
        QVERIFY(!document().setField("title", "x"));

        // Navigation asked for while busy is dropped and not kept, so no pending action remains.
        // The close below is treated differently: it is remembered until the work ends.
        document().requestExternalNavigation();
        QCOMPARE(document().pendingAction(), AudioDocument::PendingAction::None);
        document().requestClose();
        QCOMPARE(preparation.count(), 1);
        QCOMPARE(closeApproved.count(), 0);
        // The end of the external work lets the waiting close through, without a second request.
        document().setExternalBusy(false);
        QCOMPARE(busy.count(), 2);
        QCOMPARE(closeApproved.count(), 1);

        document().requestExternalNavigation();
        // The document is now idle and clean, so the request is approved within the call. A count
        // of 1 also shows that the earlier one, made while busy, was not replayed.
        QCOMPARE(navigation.count(), 1);
    }

    void openResultsAndFailures()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
        struct Case {
            const char* name;
            QVariantMap metadata;  // merged into the fake report
            bool ok;
            QString message;
            QString status;
        };
        // The cases run on rows 1, 2 and 3 in turn. The failure comes last so that a file from an
        // earlier case is open to be kept.
        const QList<Case> cases = {
            {"legacy tag", {{"requiresConversion", true}}, true, {},
             "Original tag is read only. Review Compatibility before saving or editing."},
            {"read-only source", {{"sourceReadOnly", true}}, true, {},
             "Metadata is read only. An unchanged Save Copy keeps exact tag bytes."},
            {"failure", {}, false, "Could not read the audio file.", "Could not open the file."},
        };
        int index = 1;
        for (const Case& c : cases) {
            // The case is captured by copy, so the function stays valid after the loop has moved
            // on.
            m_script->open = [c](const QString& path) {
                if (!c.ok)
                    return sablecrest::FileResult(c.message, false);
                sablecrest::FileResult result;
                result.ok = true;
                result.snapshot = fixtures::fakeSnapshot(path);
                // The flags are added to the report of the fake snapshot, and insert replaces a
                // value already stored under the same key.
                for (auto it = c.metadata.begin(); it != c.metadata.end(); ++it)
                    result.snapshot.metadata.insert(it.key(), it.value());
                return result;
            };
            // Remembered because a failed open must leave the file that was open before it in
            // place.
            const QString before = document().filePath();
            QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
            document().selectFile(index);
            QCOMPARE(fixtures::waitFinished(finished).at(1).toBool(), c.ok);
            QCOMPARE(document().status(), c.status);
            // Among several files the refused one is named, and its row
            // keeps the reason.
            const QString name = QFileInfo(paths.at(index)).fileName();
            QCOMPARE(document().error(), c.ok ? QString() : name + QStringLiteral(": ") + c.message);
            QCOMPARE(document().filePath(), c.ok ? paths.at(index) : before);
            QCOMPARE(document().files().size(), 4);
            // A file that opened has no entry here, so value() converts to an empty string and
            // matches the empty message of the successful cases.
            QCOMPARE(document().openFailures().value(paths.at(index)).toString(), c.message);
            // The list position moves to the selected row even when its file fails, unlike the
            // step of navigateFiles, which stays put when nothing opens.
            QCOMPARE(document().listIndex(), index);
            ++index;
        }
        // The open file is still c.mp3 at row 2 while the list position has moved on to the failed
        // d.mp3 at row 3.
        QCOMPARE(document().currentFileIndex(), 2);
        // Comes from c.mp3, the read-only source. The failed open of d.mp3 did not replace the
        // state of the file that stayed open.
        QVERIFY(document().metadataFrozen());
    }

    void failedJobDropsThePendingAction()
    {
        openList({"a.mp3", "b.mp3"});
        QVERIFY(document().setField("title", "Edited"));
        // Leaves a pending close that only a successful save or a discard would let through.
        document().requestClose();
        // The refusal is scripted, so the test covers what the document does with a failed result
        // and not the file check behind it.
        m_script->save = [](const sablecrest::FileSnapshot&, const QVariantMap&, const QString&) {
            return sablecrest::FileResult(QStringLiteral("Choose a new filename. Sablecrest preserves the original and existing files."), false);
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy closeApproved(m_document.get(), &AudioDocument::closeApproved);
        document().saveCopy(QUrl::fromLocalFile(dir() + "/b.mp3"));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"save", false}));
        QCOMPARE(document().status(), QString("Could not save the file."));
        QCOMPARE(document().error(),
                 QString("Choose a new filename. Sablecrest preserves the original and existing files."));
        // After the failure the close is given up. It is not approved, and the edit is still
        // there, so the user has to ask again.
        QCOMPARE(document().pendingAction(), AudioDocument::PendingAction::None);
        QCOMPARE(closeApproved.count(), 0);
        QVERIFY(document().dirty());
    }

    void writeResultsAndBackups()
    {
        openList({"a.mp3"});
        // Without the confirmation step requestWriteMetadata starts the job straight away, which
        // the status check after the first write relies on.
        document().setSetting("confirmWrite", false);
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);

        // A failed write keeps the backup it made and points playback back at the file.
        const QString backup = dir() + "/a.mp3.sablecrest-backup-20240101-000000-000-x.bak";
        m_script->write = [backup](const sablecrest::FileSnapshot&, const QVariantMap&) {
            sablecrest::FileResult failed(QStringLiteral("Could not preserve modification time. The file was not replaced."),
                                          false);
            // A failed result can still carry a backup path, and the document has to keep it,
            // since the backup was made before the write failed.
            failed.backupPath = backup;
            return failed;
        };
        QVERIFY(document().setField("title", "One"));
        document().requestWriteMetadata();
        QCOMPARE(document().status(), QString("Preparing a protected metadata write…"));
        // The player lets go of the file as soon as the write starts, before any result is in. The
        // check after the wait expects the source to be set again.
        QCOMPARE(document().player().source(), QUrl());
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"write", false}));
        QCOMPARE(document().status(), QString("Could not write the file."));
        QCOMPARE(document().error(), QString("Could not preserve modification time. The file was not replaced."));
        QCOMPARE(document().lastBackupPath(), backup);
        QCOMPARE(document().player().source(), QUrl::fromLocalFile(document().filePath()));
        QVERIFY(document().dirty());

        m_script->write = [backup](const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft) {
            sablecrest::FileResult result;
            result.ok = true;
            result.snapshot = snapshot;
            // The document takes its clean values from the returned snapshot. With the draft as
            // those values nothing differs any more, so the document is no longer dirty.
            result.snapshot.values = draft;
            result.backupPath = backup;
            return result;
        };
        // No new edit is needed: the failed write left the title One in the draft, and this call
        // writes it again.
        document().requestWriteMetadata();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"write", true}));
        QCOMPARE(document().status(),
                 QString("Metadata written. Original backup: a.mp3.sablecrest-backup-20240101-000000-000-x.bak"));
        QCOMPARE(document().lastChangeKind(), QString("write"));
        QVERIFY(!document().dirty());
        QCOMPARE(document().fields().value("title").toString(), QString("One"));

        // An empty function returns the script to its default answer, which succeeds here and
        // reports no backup.
        m_script->write = {};
        QVERIFY(document().setField("title", "Two"));
        document().requestWriteMetadata();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"write", true}));
        QCOMPARE(document().status(), QString("Metadata written to the current file."));
        // The backup path belongs to the latest write. Keeping the one from the write before would
        // point to a backup that this write did not make.
        QVERIFY(document().lastBackupPath().isEmpty());
    }

    void writeJobReceivesGuardsAndCopies()
    {
        openList({"a.mp3"});
        document().setSetting("confirmWrite", false);
        document().setSetting("backupBeforeWrite", false);
        document().setSetting("preserveModifiedTime", true);
        QVERIFY(document().setField("album", "Album"));
        // Copied before the write starts, because the result changes the document's state, and
        // compared with the draft the service received.
        const QVariantMap draft = document().fields();
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().requestWriteMetadata();
        fixtures::waitFinished(finished);
        QCOMPARE(m_script->lastDraft, draft);
        // The first two guards follow the settings changed above. The last two were not set in
        // this test, so true is what the document passes by default.
        QCOMPARE(m_script->lastGuards.backupBeforeWrite, false);
        QCOMPARE(m_script->lastGuards.preserveModifiedTime, true);
        QCOMPARE(m_script->lastGuards.verifyAfterWrite, true);
        QCOMPARE(m_script->lastGuards.preventEmptyWrite, true);
    }

    void destroyingWhileAJobRunsAppliesNothing()
    {
        openList({"a.mp3"});
        const QStringList other = fixtures::touchFiles(dir(), {"b.mp3"});
        // Set after openList so that only the open of b.mp3 is held and still running when the
        // document is destroyed.
        m_script->hold = true;
        document().requestFiles(fixtures::urlsOf(other), false);
        QVERIFY(document().busy());
        // The spies keep their recorded signals after the document is gone, so the counts can be
        // read once it has been destroyed.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy documentChanged(m_document.get(), &AudioDocument::documentChanged);
        m_document.reset();  // cancels, waits, applies nothing
        QCOMPARE(finished.count(), 0);
        QCOMPARE(documentChanged.count(), 0);
        // The two opens are a.mp3 from openList and the held b.mp3. The job did reach the file
        // service, so the zero counts above mean that its result was thrown away.
        QCOMPARE(m_script->openedPaths.size(), 2);
        freshDocument();
    }

    void batchWriteAdoption()
    {
        const QStringList paths = openList({"a.mp3"});
        sablecrest::FileResult batch;
        batch.ok = true;
        batch.snapshot = fixtures::fakeSnapshot(paths.first(), {{"title", "From batch"}});
        batch.backupPath = dir() + "/backup.bak";

        // An unsaved edit blocks the adoption, since taking the batch values would overwrite it.
        // The backup path is left alone as well.
        QVERIFY(document().setField("title", "Mine"));
        document().adoptBatchWrite(batch);
        QCOMPARE(document().fields().value("title").toString(), QString("Mine"));
        QVERIFY(document().lastBackupPath().isEmpty());

        // The document must be clean for the next check; otherwise the edit and not the differing
        // path could explain why the result is ignored.
        document().revert();
        // Differs from the batch result in its path alone, so it is turned down because it belongs
        // to a file that is not open.
        sablecrest::FileResult elsewhere = batch;
        elsewhere.snapshot.path = dir() + "/other.mp3";
        document().adoptBatchWrite(elsewhere);
        QCOMPARE(document().fields().value("title").toString(), QString());

        // The same result that was ignored over the edit is now taken, within the call and without
        // a job to wait for.
        document().adoptBatchWrite(batch);
        QCOMPARE(document().fields().value("title").toString(), QString("From batch"));
        QCOMPARE(document().lastChangeKind(), QString("batch-write"));
        QCOMPARE(document().lastBackupPath(), dir() + "/backup.bak");
        QCOMPARE(document().status(), QString("Metadata written and verified by the batch editor."));
        QVERIFY(!document().dirty());
    }

    void renamedPaths()
    {
        const QStringList paths = openList({"a.mp3", "b.mp3"});
        QSignalSpy documentChanged(m_document.get(), &AudioDocument::documentChanged);
        QSignalSpy files(m_document.get(), &AudioDocument::filesChanged);
        // An empty map is no rename, so the list is not announced as changed.
        document().applyRenamedPaths({});
        QCOMPARE(files.count(), 0);

        // Maps old paths to new ones. The renamed row is not the open file, so only the list
        // changes and documentChanged stays at 0. The files on disk are not renamed here; the
        // document takes the new names as given.
        document().applyRenamedPaths({{paths.at(1), dir() + "/B.mp3"}});
        QCOMPARE(files.count(), 1);
        QCOMPARE(documentChanged.count(), 0);
        QCOMPARE(document().status(), QString("File names updated. Metadata and audio bytes were not edited."));
        QCOMPARE(document().files().at(1).toMap().value("path").toString(), dir() + "/B.mp3");

        // The edit is made before the open file is renamed, to show that the new path does not
        // cost the unsaved draft.
        QVERIFY(document().setField("title", "Kept"));
        document().applyRenamedPaths({{paths.at(0), dir() + "/A.mp3"}});
        QCOMPARE(documentChanged.count(), 1);
        QCOMPARE(document().filePath(), dir() + "/A.mp3");
        // The row and the open path change together, so the current file is still found at row 0.
        QCOMPARE(document().currentFileIndex(), 0);
        QCOMPARE(document().lastChangeKind(), QString("rename"));
        QCOMPARE(document().fields().value("title").toString(), QString("Kept"));
    }
};

// Supplies main, which runs the private slots as tests. The generated moc file is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(AudioDocumentJobsTest)
#include "tst_audio_document_jobs.moc"
