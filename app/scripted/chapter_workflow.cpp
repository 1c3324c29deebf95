// The chapter run (`chapter-report`): chapter editing, hierarchy, write
// review, copies, the structure check and the reviewed repairs, ID3 first,
// then MP4.
//
// The damaged MP4 variants and the duplicate-ID MP3 are made by changing
// bytes at places the input layout fixes: the last "Opening" of
// "chapters.m4a" (the first title of its Nero list, after its length byte),
// its byte 44 (inside the first chapter text sample) and the element ID of
// the second "CHAP" frame of a copy the app has just written. A writer or an
// input that moves those places makes the seeding fail with its message; the
// offsets are never searched for elsewhere.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJSValue>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <initializer_list>

#include "core/save_copy.h"
#include "document/audio_document.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

// An ID3v2.4 header with the sync-safe size 7F 7F 7F 7F, then "garbage".
const QByteArray kBrokenBytes = QByteArray::fromHex("494433040000" "7f7f7f7f") + QByteArray("garbage");

// More than this since the phase began: the dwell of most phases.
constexpr qint64 kDwellMs = 200;
// Used for the phase right after the window shrinks to 760 x 620, which gives the compact layout
// longer to settle before its screenshot.
constexpr qint64 kCompactDwellMs = 300;

const QString kFirstTitle = QStringLiteral("Introduction 日本語");
// The Japanese text makes the read-back in phase 7 fail if a write loses characters outside
// Latin-1.
const QString kWrittenTitle = QStringLiteral("Written chapter 日本語");
// Longer than the "Opening" it replaces and with a dash outside ASCII, so the edited copy has to
// cope with a changed byte length.
const QString kReviewedTitle = QStringLiteral("Opening — Reviewed");

// A map held by a QML property: plain variant maps as they are, JavaScript
// objects converted first.
QVariantMap mapOf(const QVariant& value)
{
    // A value that holds no map converts to an empty one, so an absent plan reads as "ok" false
    // and fails its check.
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return value.value<QJSValue>().toVariant().toMap();
    return value.toMap();
}

QVariantList listOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return value.value<QJSValue>().toVariant().toList();
    return value.toList();
}

bool isVisible(QObject* object)
{
    return object && object->property("visible").toBool();
}

// A null object also counts as disabled. Checks that want a button to be off must therefore rule
// out a missing button first, as they do by returning when the lookup fails.
bool isEnabled(QObject* object)
{
    return object && object->property("enabled").toBool();
}

// State and steps of one run. For the files that later steps could harm it keeps the path together
// with the bytes last known to be right, so a check can compare the whole file with what it should
// still hold. The phases read the document's state afresh on every tick.
struct ChapterWorkflowContext : WorkflowContext {
    // Wires the control lookup to finishWorkflow(): a missing control ends the run from inside the
    // lookup. Code after a lookup must therefore look at the result or at `finished` before it
    // goes on.
    ChapterWorkflowContext(const RunObjects& objects, const QString& report, const WorkflowTiming& timing)
        : WorkflowContext(objects, report, timing),
          controls(objects.window,
                   ControlMessages{.missingControl = QStringLiteral("Missing chapter control %1"),
                                   .missingTextControl = {},
                                   .textOnNonItem = QStringLiteral("Missing chapter text item"),
                                   .clickFailed = {}},
                   [this](const QString& error) { finishWorkflow(error); })
    {
    }

    RunControls controls;
    QString sourcePath;
    // Taken from the copy the run works on. The source is opened and edited as a draft but not
    // saved in place, so these bytes stay valid to the last phase.
    QByteArray sourceBytes;
    QString copyPath;
    // The first saved copy before phase 6 writes into it. The backup made by that write must equal
    // these bytes.
    QByteArray copyBytes;
    QString brokenPath;
    QByteArray brokenBytes;
    QString corruptedPath;
    // The file with the duplicate ID before its repair; phase 16 expects the repair's backup to
    // equal it.
    QByteArray seededBytes;
    // Lies beside the report and not among the run's own fixtures. The phases read it and seed
    // variants from its bytes, but do not write to it.
    QString mp4FixturePath;
    QByteArray mp4Bytes;
    // From here on, a seeded variant keeps path and bytes because it must stay unchanged while it
    // is checked and repaired. The rebuilt, recovered and edited files are results, so their path
    // is enough.
    QString disagreementPath;
    QByteArray disagreementBytes;
    QString rebuiltListPath;
    QString malformedListPath;
    QByteArray malformedListBytes;
    QString recoveredListPath;
    QString damagedTrackPath;
    QByteArray damagedTrackBytes;
    QString rebuiltTrackPath;
    QString editedTitlesPath;

    void chapterWorkflowStep();
    void chapterWorkflowTimedOut()
    {
        finishWorkflow(QStringLiteral("Chapter workflow timed out: ") + document->error());
    }

    // The run's lookup, click and text entry. A missing control ends the
    // run; a click that fails does not (the checks that need it fail).
    QObject* findChapterControl(const char* name) { return controls.find(name); }
    bool clickChapterControl(const char* name) { return controls.click(name); }
    void editChapterText(const char* name, const QString& text) { controls.editText(name, text); }
    // The same, true while the run goes on: a block stops at once when one
    // of them has ended the run.
    bool click(std::initializer_list<const char*> names)
    {
        // Clicks in order, for steps where a later control depends on an earlier click.
        return clickInTurn(names, [this](const char* name) { return clickChapterControl(name); });
    }
    // Clicks and lets the views follow before the next action.
    bool clickAndSettle(const char* name)
    {
        // The answer is taken before the pending events run, so it tells how the click went.
        const bool going = click({name});
        QCoreApplication::processEvents();
        return going;
    }
    bool type(const char* name, const QString& text)
    {
        editChapterText(name, text);
        return !finished;
    }
    void fail(const QString& message) { finishWorkflow(message); }

    void shot(const char* name) { captureWorkflowScreenshot(QLatin1String(name)); }

    // The document's state, as the checks name it.
    QVariantList chapters() const { return document->chapters(); }
    qsizetype chapterCount() const { return chapters().size(); }
    bool clean() const { return !document->dirty(); }
    // Resolves links in `path` before comparing with the document's path, since a temporary folder
    // may itself be reached through a symbolic link.
    bool current(const QString& path) const { return QFileInfo(path).canonicalFilePath() == document->filePath(); }
    static bool intact(const QString& path, const QByteArray& bytes) { return readFileBytes(path) == bytes; }
    bool sourceIntact() const { return intact(sourcePath, sourceBytes); }
    bool fixtureIntact() const { return intact(mp4FixturePath, mp4Bytes); }

    // The structure report and its entries: `a`/`b` is entry b of the map
    // under a.
    QVariantMap report() const { return document->structureCheck(); }
    // A missing map or key gives an invalid QVariant, which reads as an empty string or list. A
    // check that is absent from the report thus counts as not passed.
    QVariant entry(const char* a, const char* b) const
    {
        return report().value(QLatin1String(a)).toMap().value(QLatin1String(b));
    }
    QString status(const char* a) const { return entry(a, "status").toString(); }
    // Anything other than "passed", including "unverified" and an absent entry, makes this false.
    bool passed(std::initializer_list<const char*> checks) const
    {
        for (const char* name : checks)
            if (status(name) != QLatin1String("passed"))
                return false;
        return true;
    }
    // The report describes the saved copy at `path`.
    bool savedCopyReport(const QString& path) const
    {
        return QFileInfo::exists(path)
               && report().value(QStringLiteral("path")).toString() == QFileInfo(path).absoluteFilePath();
    }

    // One of the structure dialog's plans, read after pending events ran.
    QVariantMap dialogPlan(const char* property)
    {
        QCoreApplication::processEvents();
        QObject* dialog = findChapterControl("structureCheckDialog");
        return dialog ? mapOf(dialog->property(property)) : QVariantMap();
    }
    // The plan's request, marked as reviewed.
    static QVariantMap reviewedRequest(const QVariantMap& plan)
    {
        QVariantMap request = plan.value(QStringLiteral("request")).toMap();
        request.insert(QStringLiteral("reviewed"), true);
        return request;
    }
    // Sets `contentY` on the content item of a scroll view; false when the
    // run has ended.
    bool scrollTo(const char* scrollName, double y)
    {
        QObject* scroll = findChapterControl(scrollName);
        if (!scroll)
            return false;
        // The scroll position belongs to the view's content item, not to the view. A view without
        // one stays where it is, and the result is still true because the run goes on.
        if (auto* content = scroll->property("contentItem").value<QObject*>())
            content->setProperty("contentY", y);
        QCoreApplication::processEvents();
        return true;
    }
    bool acknowledge(const char* name)
    {
        QObject* box = findChapterControl(name);
        if (!box)
            return false;
        // Sets the property instead of clicking; the events after it let bindings follow, so that
        // a caller can test the save button straight away.
        box->setProperty("checked", true);
        QCoreApplication::processEvents();
        return true;
    }
    QVariantList readChapterGraphNodes()
    {
        // An empty list can mean a missing graph, in which case the run has ended; callers test
        // `finished` before they judge the nodes.
        QObject* graph = findChapterControl("checkedChapterStructureGraph");
        return graph ? listOf(graph->property("nodes")) : QVariantList();
    }
    // Writes a seeded variant as a new file; fails the run with `message`
    // unless every byte was written.
    bool seed(const QString& path, const QByteArray& bytes, const QString& message)
    {
        if (writeFixtureBytes(path, bytes))
            return true;
        fail(message);
        return false;
    }
    // Opens the review first and then has it check the file at `path`, which need not be the open
    // document. The document stays as it is.
    bool checkStructureOf(const QString& path)
    {
        if (!click({"chapterCheckStructureButton"}))
            return false;
        document->checkFileStructure(QUrl::fromLocalFile(path));
        return true;
    }

    // What differs between the list repair and the track repair: control names, evidence keys,
    // scroll offset and screenshot name. The pointers are not owned; the callers fill them with
    // string literals.
    struct RepairReview {
        const char* reviewButton;
        // A property of the structure dialog, read through dialogPlan(), not the name of a
        // control.
        const char* plan;
        const char* saveButton;
        const char* listedKey;
        double scrollY;
        const char* shot;
        const char* acknowledgement;
        const char* enabledKey;
    };
    // False when the run has ended on the way.
    bool reviewRepairCopy(const RepairReview& review, QVariantMap& plan);

    // Phases with longer bodies have a method. The short ones, 2, 3, 6, 8, 9, 10, 12 and 14, are
    // written out in chapterWorkflowStep().
    void phase0();
    void phase1();
    void phase4();
    void phase5();
    void phase7();
    void phase11();
    void phase13();
    bool seedDuplicateId();
    void phase15();
    void phase16();
    void phase17();
    void phase18();
    void phase19();
    void phase20();
    void phase21();
    void phase22();
    void phase23();
    void phase24();
    void phase25();
};

// Makes the files the run starts from and records their bytes. The remaining variants are seeded
// later, from files that exist only once earlier phases have saved them or from the MP4 bytes read
// here.
bool prepareChapterFixtures(ChapterWorkflowContext& run, const QString& fixturePath)
{
    run.sourcePath = run.fixturePath(QStringLiteral("Chapter source.mp3"));
    run.copyPath = run.fixturePath(QStringLiteral("Chapter copy.mp3"));
    run.startEvidence();
    run.enterPhase(0);
    run.corruptedPath = run.fixturePath(QStringLiteral("Corrupted chapters.mp3"));
    run.mp4FixturePath = QFileInfo(run.reportPath).dir().filePath(QStringLiteral("chapters.m4a"));
    // An MP4 that cannot be read does not fail here: the empty bytes are noticed in phase 16,
    // after the ID3 half has run.
    run.mp4Bytes = readFileBytes(run.mp4FixturePath);
    // QFile::copy() does not overwrite, so a source file left over from before makes the
    // preparation fail.
    if (!QFile::copy(fixturePath, run.sourcePath))
        return false;
    run.sourceBytes = readFileBytes(run.sourcePath);
    run.brokenPath = run.fixturePath(QStringLiteral("Broken.mp3"));
    run.brokenBytes = kBrokenBytes;
    return writeFixtureBytes(run.brokenPath, run.brokenBytes);
}

// One tick does at most one phase. A phase waits for its dwell and, where a job must finish, for
// the state that shows it: the open file, a clean document or a report. If that state does not
// come, the phase stays and the watchdog ends the run.
void ChapterWorkflowContext::chapterWorkflowStep()
{
    const qint64 dwell = elapsed();
    // Tells that some report is there, not which file it describes; where that matters the phase
    // compares paths as well.
    const bool reportReady = !report().isEmpty() && dwell > kDwellMs;
    switch (phase) {
    case 0:
        // Waits until the source is open and the window is on screen, because the steps that
        // follow act on visible controls.
        if (!document->filePath().isEmpty() && window->isExposed())
            phase0();
        return;
    case 1:
        if (dwell > kDwellMs)
            phase1();
        return;
    case 2:
        if (dwell > kDwellMs) {
            // The typed end 2.600 must be staged as 2600 ms, in a draft that has not touched the
            // file.
            check("chapterControlsStageExactDraft",
                  chapterCount() == 1 && chapters().first().toMap().value(QStringLiteral("endTime")).toInt() == 2600
                      && document->dirty() && sourceIntact());
            if (click({"addChapterTocButton"}))
                enterPhase(3);
        }
        return;
    case 3:
        if (dwell > kDwellMs) {
            // No record has the ID "missing", so Apply must refuse: the count stays at 1 and the
            // dialog stays open. With the child changed to "intro" the same dialog is then
            // accepted.
            if (!type("chapterIdField", QStringLiteral("root")) || !type("chapterTitleField", QStringLiteral("Contents"))
                || !type("chapterChildrenField", QStringLiteral("missing")) || !click({"chapterApplyButton"}))
                return;
            QObject* dialog = findChapterControl("chapterEditDialog");
            if (!dialog)
                return;
            check("danglingContentsKeepDraft", chapterCount() == 1 && isVisible(dialog));
            if (!type("chapterChildrenField", QStringLiteral("intro")))
                return;
            shot("contents-dialog");
            if (click({"chapterApplyButton"}))
                enterPhase(4);
        }
        return;
    case 4:
        if (dwell > kDwellMs)
            phase4();
        return;
    case 5:
        // Saving the copy makes it the current document. The path and the clean state together
        // show that the save and reopen are done.
        if (current(copyPath) && clean() && dwell > kDwellMs)
            phase5();
        return;
    case 6:
        // Apply stages the title, the write button opens its review and the confirmation starts
        // the write; the next phase waits until the document is clean.
        if (dwell > kDwellMs && type("chapterTitleField", kWrittenTitle)
            && click({"chapterApplyButton", "metaWriteButton", "confirmMetaWriteButton"}))
            enterPhase(7);
        return;
    case 7:
        if (clean() && dwell > kDwellMs)
            phase7();
        return;
    case 8:
        if (dwell > kCompactDwellMs) {
            shot("compact-chapters");
            if (click({"editChapterButton"}))
                enterPhase(9);
        }
        return;
    case 9:
        if (dwell > kDwellMs) {
            QObject* dialog = findChapterControl("chapterEditDialog");
            if (!dialog)
                return;
            // The window is 760 x 620 by now, so the dialog must shrink to fit it.
            check("compactDialogFits", dialog->property("width").toDouble() <= window->width()
                                           && dialog->property("height").toDouble() <= window->height());
            shot("compact-dialog");
            // Text that must vanish: Escape closes the dialog, and the next phase expects a clean
            // document, which a staged title would have made dirty.
            if (!type("chapterTitleField", QStringLiteral("Cancelled draft")))
                return;
            QTest::keyClick(window, Qt::Key_Escape);
            enterPhase(10);
        }
        return;
    case 10:
        if (dwell > kDwellMs) {
            QObject* dialog = findChapterControl("chapterEditDialog");
            if (!dialog)
                return;
            check("escapePreservesDraft", !isVisible(dialog) && clean() && chapterCount() == 2);
            if (click({"chapterCheckStructureButton", "checkCurrentStructureButton"}))
                enterPhase(11);
        }
        return;
    case 11:
        if (reportReady)
            phase11();
        return;
    case 12:
        if (dwell > kDwellMs) {
            QObject* dialog = findChapterControl("structureCheckDialog");
            if (!dialog)
                return;
            check("structureReviewClosesCleanly", !isVisible(dialog) && clean());
            // Checks the broken file while the chapter copy stays open, so phase 13 can show that
            // the open document is unaffected.
            if (checkStructureOf(brokenPath))
                enterPhase(13);
        }
        return;
    case 13:
        if (reportReady)
            phase13();
        return;
    case 14:
        if (current(corruptedPath) && dwell > kDwellMs) {
            // Three records: the two chapters that share an ID and the contents entry. Ordinary
            // editing is refused while the ID is ambiguous.
            check("duplicateIdBlocksOrdinaryEditing", !document->chaptersWritable() && chapterCount() == 3);
            if (click({"chapterRepairButton"}))
                enterPhase(15);
        }
        return;
    case 15:
        if (reportReady)
            phase15();
        return;
    case 16:
        if (clean() && dwell > kDwellMs)
            phase16();
        return;
    case 17:
        if (reportReady)
            phase17();
        return;
    case 18:
        if (reportReady)
            phase18();
        return;
    case 19:
        if (dwell > kDwellMs)
            phase19();
        return;
    case 20:
        if (reportReady)
            phase20();
        return;
    case 21:
        if (dwell > kDwellMs)
            phase21();
        return;
    case 22:
        if (reportReady)
            phase22();
        return;
    case 23:
        if (dwell > kDwellMs)
            phase23();
        return;
    case 24:
        // A report of the last saved copy is still in place when this phase begins, so a non-empty
        // report is not enough; it must be the one for the untouched fixture.
        if (report().value(QStringLiteral("path")).toString() == QFileInfo(mp4FixturePath).absoluteFilePath()
            && dwell > kDwellMs)
            phase24();
        return;
    case 25:
        if (dwell > kDwellMs)
            phase25();
        return;
    default:
        return;
    }
}

void ChapterWorkflowContext::phase0()
{
    check("windowVisible", true);
    // Recorded for the reader and not as a check, since a run may start with its window in the
    // background.
    evidence.insert(QStringLiteral("windowFocusAtStart"),
                    window->isActive() ? QStringLiteral("active") : QStringLiteral("background"));
    check("chaptersAvailable", document->chaptersWritable());
    // Edits a field outside the chapters first, so the draft that is later saved carries both
    // kinds of change.
    document->setField(QStringLiteral("title"), QStringLiteral("Chapter smoke"));
    if (!click({"metaTab"}))
        return;
    QObject* section = findChapterControl("metadataChaptersTab");
    if (!section)
        return;
    // Emits the tab's own signal as a choice by the user would. The direct connection runs its
    // handlers before the next line looks for the button.
    QMetaObject::invokeMethod(section, "triggered", Qt::DirectConnection);
    if (click({"addChapterButton"}))
        enterPhase(1);
}

void ChapterWorkflowContext::phase1()
{
    QObject* dialog = findChapterControl("chapterEditDialog");
    if (!dialog)
        return;
    check("chapterDialogGuardsNavigation", isVisible(dialog) && !window->property("navigationAllowed").toBool());

    // The end 0.500 lies before the start 1.000, so Apply must refuse: nothing staged, dialog
    // open, validation text shown.
    if (!type("chapterIdField", QStringLiteral("intro")) || !type("chapterTitleField", kFirstTitle)
        || !type("chapterStartField", QStringLiteral("1.000")) || !type("chapterEndField", QStringLiteral("0.500"))
        || !click({"chapterApplyButton"}))
        return;
    check("invalidTimesKeepDraft", chapters().isEmpty() && isVisible(dialog)
                                       && !dialog->property("validation").toString().isEmpty());

    // Corrects the end alone. The other fields keep what was typed, which is the point of a
    // refused Apply leaving the draft in place.
    if (!type("chapterEndField", QStringLiteral("2.600")))
        return;
    shot("chapter-dialog");
    if (click({"chapterApplyButton"}))
        enterPhase(2);
}

void ChapterWorkflowContext::phase4()
{
    const QVariantList records = chapters();
    // The contents entry was added last, so it is the last record, and its children must be
    // exactly "intro".
    check("contentsControlsStageLinks",
          records.size() == 2
              && records.last().toMap().value(QStringLiteral("children")).toStringList()
                     == QStringList{QStringLiteral("intro")});
    QObject* hierarchy = findChapterControl("chapterHierarchy");
    if (!hierarchy)
        return;
    // The lookup above is the test: without the hierarchy the run has ended before this line.
    check("hierarchyPresent", true);
    shot("hierarchy");

    if (!click({"metaWriteButton"}))
        return;
    QObject* confirmation = findChapterControl("writeConfirmation");
    if (!confirmation)
        return;
    check("writeReviewVisible", isVisible(confirmation));
    shot("write-review");
    // The write review has been seen, so it is cancelled and the draft goes to a copy instead.
    // Confirming here would write into the source, which later checks expect unchanged.
    document->cancelWriteMetadata();
    document->saveCopy(QUrl::fromLocalFile(copyPath));
    enterPhase(5);
}

void ChapterWorkflowContext::phase5()
{
    check("copyReadbackAndOriginalPreserved", chapterCount() == 2 && sourceIntact());
    // Must be read before phase 6 writes to this file, as the backup of that write is compared
    // with it.
    copyBytes = readFileBytes(copyPath);

    const QVariantList records = chapters();
    // Finds the chapter by its ID because the records may come back from disk in another order
    // than they were staged. With no match the first record is chosen.
    int index = 0;
    for (int i = 0; i < records.size(); ++i)
        if (records.at(i).toMap().value(QStringLiteral("elementId")).toString() == QLatin1String("intro"))
            index = i;
    controls.choose("chapterRecordSelector", index);
    if (!finished && click({"editChapterButton"}))
        enterPhase(6);
}

void ChapterWorkflowContext::phase7()
{
    QObject* preview = findChapterControl("chapterPreview");
    if (!preview)
        return;
    // The backup must hold the file as it was before the write, while the preview shows the new
    // title and the source is still the first one.
    check("writeBackupAndChapterReadback", readFileBytes(document->lastBackupPath()) == copyBytes
                                               && chapterCount() == 2
                                               && preview->property("text").toString().startsWith(kWrittenTitle)
                                               && sourceIntact());
    // The contents entry still links to "intro", so removing it must be refused and leave the
    // document clean with both records.
    if (!click({"removeChapterButton"}))
        return;
    check("referencedRemovalRefuses", clean() && chapterCount() == 2);
    window->resize(760, 620);
    enterPhase(8);
}

void ChapterWorkflowContext::phase11()
{
    // A check only reads: the backup path still leads to the backup of the earlier write, and
    // nothing became dirty.
    check("structureCheckPreservesDocumentAndBackup", clean() && chapterCount() == 2
                                                          && readFileBytes(document->lastBackupPath()) == copyBytes
                                                          && sourceIntact());
    check("completeDecodeAndContainerCheck",
          passed({"container", "audioDecode"}) && report().value(QStringLiteral("chapters")).toList().size() == 2);
    QObject* dialog = findChapterControl("structureCheckDialog");
    if (!dialog)
        return;
    check("structureReviewGuardsNavigation", isVisible(dialog) && !window->property("navigationAllowed").toBool());
    shot("structure-review");
    if (click({"closeStructureCheckButton"}))
        enterPhase(12);
}

void ChapterWorkflowContext::phase13()
{
    // The tag header announces four groups of seven set bits, 2^28 - 1 = 268435455 bytes, in a
    // file of 10 + 7 = 17 bytes. The report must therefore ask for attention and must not claim
    // decoded audio.
    check("malformedFileReviewIsNotHealthy", report().value(QStringLiteral("status")).toString()
                                                     == QLatin1String("attention")
                                                 && status("metadata") == QLatin1String("unverified")
                                                 && status("audioDecode") != QLatin1String("passed"));
    check("separateMalformedCheckPreservesCurrentDocument", current(copyPath) && clean() && chapterCount() == 2
                                                                && intact(brokenPath, brokenBytes) && sourceIntact());
    shot("malformed-structure");
    // The seed is built from the current document's snapshot, so it has to be made before the
    // request that opens the seeded file replaces that document.
    if (!click({"closeStructureCheckButton"}) || !seedDuplicateId())
        return;
    document->requestOpen(QUrl::fromLocalFile(corruptedPath));
    enterPhase(14);
}

// A metadata copy of the current file with a second chapter "later" linked
// from the contents, whose written element ID is then changed to "intro":
// two chapter frames with one ID, which no editor would write.
bool ChapterWorkflowContext::seedDuplicateId()
{
    QVariantMap fields = document->snapshot().values;
    QVariantList records = chapters();
    QVariantMap seedRecord;
    bool seeded = false;
    // Iterates by reference so that the changed contents entry can be put back into the list. The
    // last chapter found serves as the template for the new one.
    for (QVariant& record : records) {
        QVariantMap map = record.toMap();
        const QString kind = map.value(QStringLiteral("kind")).toString();
        if (kind == QLatin1String("chapter")) {
            seedRecord = map;
            seeded = true;
        } else if (kind == QLatin1String("toc")) {
            map.insert(QStringLiteral("children"), QStringList{QStringLiteral("intro"), QStringLiteral("later")});
            record = map;
        }
    }
    if (!seeded) {
        fail(QStringLiteral("Could not find seed chapter"));
        return false;
    }
    // Dropping the source index makes the record a new one instead of a second version of the
    // template; its own ID and a later time range keep the list valid.
    seedRecord.remove(QStringLiteral("sourceIndex"));
    seedRecord.insert(QStringLiteral("elementId"), QStringLiteral("later"));
    seedRecord.insert(QStringLiteral("title"), QStringLiteral("Later"));
    seedRecord.insert(QStringLiteral("startTime"), 3000);
    seedRecord.insert(QStringLiteral("endTime"), 4000);
    records.append(seedRecord);
    fields.insert(QStringLiteral("__chapters"), records);

    // Written under the distinct ID "later", which an ordinary writer accepts. The duplicate comes
    // from the byte change below.
    const FileResult copy = saveMetadataCopy(document->snapshot(), fields, corruptedPath, makeCancelToken());
    if (!copy.ok) {
        fail(QStringLiteral("Could not seed chapter repair workflow: ") + copy.message);
        return false;
    }

    // The second frame's element ID follows its 10-byte header. When the
    // writer put anything else there, the seed cannot be placed.
    QByteArray bytes = readFileBytes(corruptedPath);
    const qsizetype first = bytes.indexOf("CHAP");
    const qsizetype second = first < 0 ? -1 : bytes.indexOf("CHAP", first + 4);
    // The header is 4 bytes of ID, 4 of size and 2 of flags, so for a frame at 180 the element ID
    // starts at 190. Six bytes are compared to include the terminating zero, and the explicit
    // length keeps that zero in the QByteArray.
    if (first < 0 || second < 0 || bytes.mid(second + 10, 6) != QByteArray("later\0", 6)) {
        fail(QStringLiteral("Could not locate second chapter record"));
        return false;
    }
    // "intro" is as long as "later", so the frame and tag sizes stay right and the duplicate ID is
    // the sole damage.
    bytes.replace(second + 10, 5, "intro");
    if (!writeFixtureBytes(corruptedPath, bytes)) {
        fail(QStringLiteral("Could not seed duplicate-ID chapter"));
        return false;
    }
    seededBytes = bytes;
    return true;
}

void ChapterWorkflowContext::phase15()
{
    check("repairChecksWholeFile", passed({"container", "audioDecode"}));
    QObject* dialog = findChapterControl("chapterRepairDialog");
    if (!dialog)
        return;

    // Keeps the index of the last chapter record, since each match overwrites the one before. It
    // names the tick box to press: index 1 gives "chapterRepairSource1".
    int ordinal = -1;
    const QVariantList inspected = document->originalMetadata().value(QStringLiteral("chapters")).toList();
    for (const QVariant& record : inspected) {
        const QVariantMap map = record.toMap();
        if (map.value(QStringLiteral("kind")).toString() == QLatin1String("chapter"))
            ordinal = map.value(QStringLiteral("sourceIndex")).toInt();
    }
    if (ordinal < 0) {
        fail(QStringLiteral("No inspected chapter ordinal for repair"));
        return;
    }
    const QByteArray sourceBox = "chapterRepairSource" + QByteArray::number(ordinal);
    // Uses the plain click because a box that cannot be pressed must end the run here. If the box
    // was missing, the lookup has already ended it with its own message, which must stand.
    if (!clickChapterControl(sourceBox.constData())) {
        if (!finished)
            fail(QStringLiteral("Could not select inspected repair record"));
        return;
    }
    if (!click({"chapterRepairPreviewButton"}))
        return;

    const QVariantMap plan = mapOf(dialog->property("plan"));
    // Written whether or not the plan is good, so a failed check below can be explained from the
    // report.
    evidence.insert(QStringLiteral("repairPlanError"), plan.value(QStringLiteral("error")).toString());
    evidence.insert(QStringLiteral("repairPlanKeys"), QStringList(plan.keys()).join(QLatin1Char(',')));
    // Both chapters with the shared ID are listed for removal, and two records remain: one chapter
    // and the contents entry.
    check("repairReviewListsCompleteRemovals", plan.value(QStringLiteral("ok")).toBool()
                                                   && plan.value(QStringLiteral("removed")).toList().size() == 2
                                                   && plan.value(QStringLiteral("records")).toList().size() == 2);
    shot("repair-source");
    if (!scrollTo("chapterRepairScroll", 420))
        return;
    shot("repair-review");

    QObject* acknowledgement = findChapterControl("chapterRepairAcknowledge");
    if (!acknowledgement)
        return;
    acknowledgement->setProperty("checked", true);
    if (!click({"chapterRepairStageButton"}))
        return;
    // Staging changes the draft, not the file, and freezes the other metadata so that the write
    // contains the reviewed repair.
    check("repairStagesReviewedDraft",
          document->chapterRepairStaged() && document->metadataFrozen() && document->dirty());

    if (!click({"metaWriteButton"}))
        return;
    QObject* confirmation = findChapterControl("writeConfirmation");
    if (!confirmation)
        return;
    check("repairForcesFinalWriteReview", isVisible(confirmation));
    shot("repair-write-review");
    // Even a reviewed repair needs the ordinary write confirmation; phase 16 waits for the
    // document to become clean again.
    if (click({"confirmMetaWriteButton"}))
        enterPhase(16);
}

void ChapterWorkflowContext::phase16()
{
    // The backup must be the damaged file byte for byte, and with the ID unique again the chapters
    // are writable.
    check("repairBackupAndCleanReadback", readFileBytes(document->lastBackupPath()) == seededBytes
                                              && document->chaptersWritable() && chapterCount() == 2
                                              && sourceIntact());
    if (mp4Bytes.isEmpty()) {
        fail(QStringLiteral("Missing MP4 chapter smoke fixture"));
        return;
    }
    // Back to the wide layout for the structure graphs and tables of the MP4 half.
    window->resize(1440, 900);
    if (checkStructureOf(mp4FixturePath))
        enterPhase(17);
}

void ChapterWorkflowContext::phase17()
{
    bool listModel = false;
    bool trackReference = false;
    // The two models may be listed in either order. The Nero list counts its two entries, while
    // the track reference counts as one however many chapters the track holds.
    for (const QVariant& model : entry("containerLayout", "chapterModels").toList()) {
        const QVariantMap map = model.toMap();
        const QString kind = map.value(QStringLiteral("kind")).toString();
        const int count = map.value(QStringLiteral("count")).toInt();
        listModel = listModel || (kind == QLatin1String("nero-chpl") && count == 2);
        trackReference = trackReference || (kind == QLatin1String("quicktime-track-reference") && count == 1);
    }
    const QVariantList streams = report().value(QStringLiteral("streams")).toList();
    check("mp4ChapterModelsDistinguished",
          status("containerLayout") == QLatin1String("passed") && listModel && trackReference && streams.size() == 2
              && streams.last().toMap().value(QStringLiteral("chapterTrack")).toBool());
    check("mp4ChapterTimelineAgrees",
          passed({"chapterTimeline"}) && entry("chapterTimeline", "entries").toList().size() == 2);
    // These titles come from the text track's samples, the second place where the file stores
    // them, and must match the list.
    const QVariantList samples = entry("chapterSamples", "samples").toList();
    check("mp4TextSamplesReadFromMedia",
          passed({"chapterSamples"}) && samples.size() == 2
              && samples.first().toMap().value(QStringLiteral("title")).toString() == QLatin1String("Opening")
              && samples.last().toMap().value(QStringLiteral("title")).toString() == QLatin1String("Middle"));

    const QVariantList nodes = readChapterGraphNodes();
    if (finished)
        return;
    // A parent is an index into this same list. The single pass works because the sample map is
    // listed before its samples: with the map at 12, a later "Chapter 1: Opening" must name 12 as
    // its parent.
    int sampleMap = -1;
    bool nested = false;
    for (int i = 0; i < nodes.size(); ++i) {
        const QVariantMap node = nodes.at(i).toMap();
        const QString label = node.value(QStringLiteral("label")).toString();
        if (label.startsWith(QLatin1String("Chapter sample map")))
            sampleMap = i;
        if (sampleMap >= 0 && label.startsWith(QLatin1String("Chapter 1: Opening"))
            && node.value(QStringLiteral("parent")).toInt() == sampleMap)
            nested = true;
    }
    check("mp4SamplesNestedInAtomTree", sampleMap >= 0 && nested);
    // Container and audio pass, yet the metadata is unverified and the whole report asks for
    // attention, without making the open document dirty.
    check("mp4WholeFileChecksAndWriteGuard",
          passed({"container", "audioDecode"}) && status("metadata") == QLatin1String("unverified")
              && report().value(QStringLiteral("status")).toString() == QLatin1String("attention") && clean());
    // The repaired MP3 differs from the seeded bytes because phase 16 followed a write to it; the
    // fixture and the source must be unchanged.
    check("mp4InspectPreservesAllFiles",
          fixtureIntact() && readFileBytes(corruptedPath) != seededBytes && sourceIntact());

    shot("mp4-hierarchy");
    if (!clickAndSettle("showChapterSamplesButton"))
        return;
    shot("mp4-text-samples");
    if (!clickAndSettle("showChapterTimelineButton"))
        return;
    shot("mp4-timeline");
    if (!click({"closeStructureCheckButton"}))
        return;

    // The first Nero list title is the file's last "Opening".
    QByteArray bytes = mp4Bytes;
    const qsizetype title = bytes.lastIndexOf("Opening");
    if (title < 0) {
        fail(QStringLiteral("Missing chapter-list title in M4A fixture"));
        return;
    }
    // The replacement has the same seven letters' length, so no size or offset in the file moves.
    // The text track still says "Opening", so the two models now disagree on chapter 1 and on
    // nothing else.
    bytes.replace(title, 7, "Changed");
    disagreementPath = fixturePath(QStringLiteral("MP4 chapter disagreement.m4a"));
    if (!seed(disagreementPath, bytes, QStringLiteral("Could not seed MP4 chapter disagreement")))
        return;
    disagreementBytes = bytes;
    if (checkStructureOf(disagreementPath))
        enterPhase(18);
}

void ChapterWorkflowContext::phase18()
{
    // The timeline alone must fail, naming chapter 1. The layout and the audio still pass, as each
    // model is well formed by itself.
    check("mp4DisagreementDetectedWithoutMutation",
          status("chapterTimeline") == QLatin1String("failed")
              && entry("chapterTimeline", "detail").toString().contains(QLatin1String("chapter 1"))
              && passed({"containerLayout", "audioDecode"})
              && report().value(QStringLiteral("status")).toString() == QLatin1String("attention") && fixtureIntact()
              && intact(disagreementPath, disagreementBytes));
    if (!clickAndSettle("showChapterTimelineButton"))
        return;
    shot("mp4-disagreement");
    if (!clickAndSettle("showChapterLocationsButton"))
        return;
    shot("mp4-disagreement-list");

    QVariantMap plan;
    if (!reviewRepairCopy({.reviewButton = "reviewMp4ChapterListRepairButton",
                           .plan = "mp4RepairPlan",
                           .saveButton = "saveMp4ChapterListCopyButton",
                           .listedKey = "mp4ReviewListsRemovalAndRebuild",
                           .scrollY = 240,
                           .shot = "mp4-rebuild-review",
                           .acknowledgement = "mp4RepairAcknowledge",
                           .enabledKey = "mp4ReviewAcknowledgementEnablesSave"},
                          plan))
        return;
    rebuiltListPath = fixturePath(QStringLiteral("MP4 rebuilt copy.m4a"));
    // The save goes to a new file; the disagreeing file stays behind and phase 19 compares its
    // bytes.
    document->saveReviewedMp4ChapterListCopy(reviewedRequest(plan), QUrl::fromLocalFile(rebuiltListPath));
    enterPhase(19);
}

// The list and track repair reviews: the review lists two entries to remove
// and two to rebuild, its request is not yet reviewed and Save stays off
// until the acknowledgement is ticked.
bool ChapterWorkflowContext::reviewRepairCopy(const RepairReview& review, QVariantMap& plan)
{
    if (!click({review.reviewButton}))
        return false;
    // Stored before the first check so that the caller can build its request from it; it is filled
    // even when a later step returns false.
    plan = dialogPlan(review.plan);
    QObject* save = findChapterControl(review.saveButton);
    if (!save)
        return false;
    // Taken before the acknowledgement, so the disabled button and the unreviewed request belong
    // to the same state. The button is known to exist at this point.
    check(review.listedKey,
          plan.value(QStringLiteral("ok")).toBool() && plan.value(QStringLiteral("removed")).toList().size() == 2
              && plan.value(QStringLiteral("rebuilt")).toList().size() == 2
              && !plan.value(QStringLiteral("request")).toMap().value(QStringLiteral("reviewed")).toBool()
              && !isEnabled(save));
    if (!scrollTo("structureReviewScroll", review.scrollY))
        return false;
    shot(review.shot);
    if (!acknowledge(review.acknowledgement))
        return false;
    // Compares the same button after the tick. Together with the check above, it shows that the
    // acknowledgement is what enables saving.
    check(review.enabledKey, isEnabled(save));
    return true;
}

void ChapterWorkflowContext::phase19()
{
    // The report now describes the rebuilt copy, while the open document is still the repaired
    // MP3: a repair copy is checked but not opened.
    check("mp4ReviewedCopyReadbackAndSourcePreservation",
          savedCopyReport(rebuiltListPath)
              && passed({"chapterTimeline", "chapterSamples", "containerLayout", "audioDecode"})
              && current(corruptedPath) && intact(disagreementPath, disagreementBytes) && fixtureIntact()
              && sourceIntact());
    shot("mp4-rebuilt-copy");
    if (!click({"closeStructureCheckButton"}))
        return;

    // The byte before the first list title is that entry's title length.
    QByteArray bytes = mp4Bytes;
    const qsizetype title = bytes.lastIndexOf("Opening");
    // Asks for at least 1 and not 0, because the byte before the title is changed.
    if (title < 1) {
        fail(QStringLiteral("Missing MP4 list title for malformed repair"));
        return;
    }
    // Makes the title claim 250 bytes instead of 7, so the list can no longer be read entry by
    // entry. The file's size is unchanged.
    bytes[title - 1] = char(0xFA);
    malformedListPath = fixturePath(QStringLiteral("MP4 malformed list.m4a"));
    if (!seed(malformedListPath, bytes, QStringLiteral("Could not seed malformed MP4 list")))
        return;
    malformedListBytes = bytes;
    if (checkStructureOf(malformedListPath))
        enterPhase(20);
}

void ChapterWorkflowContext::phase20()
{
    // Damage in the list must not spill over: the layout fails on the list, but the atom topology,
    // the text samples and the audio pass. The timeline fails because one of the two sides it
    // compares is unreadable.
    check("mp4MalformedListIsolatedFromTrack",
          status("containerLayout") == QLatin1String("failed")
              && entry("containerLayout", "topologyStatus").toString() == QLatin1String("passed")
              && passed({"chapterSamples"}) && status("chapterTimeline") == QLatin1String("failed")
              && entry("chapterTimeline", "detail").toString().contains(QLatin1String("malformed"))
              && passed({"audioDecode"}) && intact(malformedListPath, malformedListBytes));

    if (!click({"reviewMp4ChapterListRepairButton"}))
        return;
    const QVariantMap plan = dialogPlan("mp4RepairPlan");
    if (finished)
        return;
    // An unreadable list has no entries to show as removed, so the review describes the removal of
    // the whole atom. That is why this phase does not go through reviewRepairCopy(), which expects
    // two removed entries.
    check("mp4MalformedReviewShowsWholeAtomRemoval",
          plan.value(QStringLiteral("ok")).toBool() && plan.value(QStringLiteral("removedCorrupt")).toBool()
              && plan.value(QStringLiteral("removedDetail")).toString().contains(
                  QLatin1String("entire malformed chpl atom"))
              && plan.value(QStringLiteral("rebuilt")).toList().size() == 2);
    shot("mp4-malformed-review");
    if (!acknowledge("mp4RepairAcknowledge"))
        return;

    recoveredListPath = fixturePath(QStringLiteral("MP4 recovered list.m4a"));
    document->saveReviewedMp4ChapterListCopy(reviewedRequest(plan), QUrl::fromLocalFile(recoveredListPath));
    enterPhase(21);
}

void ChapterWorkflowContext::phase21()
{
    // All four checks pass on the recovered copy, with its two entries rebuilt, while the
    // malformed file keeps its bytes.
    check("mp4MalformedCopyRecoveredAndSourcePreserved",
          savedCopyReport(recoveredListPath)
              && passed({"containerLayout", "chapterSamples", "chapterTimeline", "audioDecode"})
              && intact(malformedListPath, malformedListBytes) && fixtureIntact() && sourceIntact());
    shot("mp4-malformed-recovered");
    if (!click({"closeStructureCheckButton"}))
        return;

    // Byte 44 lies inside the first chapter text sample.
    if (mp4Bytes.size() < 45) {
        fail(QStringLiteral("Missing MP4 chapter text sample fixture"));
        return;
    }
    QByteArray bytes = mp4Bytes;
    // Overwrites one byte in place, so the sample table still points at the right spots and only
    // the text found there is bad.
    bytes[44] = char(0x7F);
    damagedTrackPath = fixturePath(QStringLiteral("MP4 damaged text track.m4a"));
    if (!seed(damagedTrackPath, bytes, QStringLiteral("Could not seed damaged chapter text sample")))
        return;
    damagedTrackBytes = bytes;
    if (checkStructureOf(damagedTrackPath))
        enterPhase(22);
}

void ChapterWorkflowContext::phase22()
{
    const QVariantList samples = entry("chapterSamples", "samples").toList();
    // The table of sample positions passes and the second sample is readable, so the failure is
    // pinned to the first sample. This is the reverse of phase 20, where the list was bad and the
    // track good.
    check("mp4DamagedTextSampleIsolated",
          status("chapterSamples") == QLatin1String("failed")
              && entry("chapterSamples", "sampleTable").toMap().value(QStringLiteral("status")).toString()
                     == QLatin1String("passed")
              && samples.size() == 2
              && samples.first().toMap().value(QStringLiteral("status")).toString() == QLatin1String("failed")
              && samples.last().toMap().value(QStringLiteral("status")).toString() == QLatin1String("passed")
              && passed({"containerLayout", "audioDecode"}) && intact(damagedTrackPath, damagedTrackBytes));

    const QVariantList nodes = readChapterGraphNodes();
    if (finished)
        return;
    // The damaged sample must also show in the graph, as a node labelled with the damage and
    // flagged as a problem.
    bool marked = false;
    for (const QVariant& node : nodes) {
        const QVariantMap map = node.toMap();
        if (map.value(QStringLiteral("label")).toString().startsWith(QLatin1String("Chapter 1: Damaged text"))
            && map.value(QStringLiteral("problem")).toBool())
            marked = true;
    }
    check("mp4DamagedSampleMarkedInAtomTree", marked);
    if (!clickAndSettle("showSampleMapButton"))
        return;
    shot("mp4-damaged-text-samples");

    QVariantMap plan;
    if (!reviewRepairCopy({.reviewButton = "reviewMp4ChapterTrackRepairButton",
                           .plan = "mp4TrackPlan",
                           .saveButton = "saveMp4ChapterTrackCopyButton",
                           .listedKey = "mp4TrackReviewShowsRetirementAndRebuild",
                           .scrollY = 560,
                           .shot = "mp4-track-rebuild-review",
                           .acknowledgement = "mp4TrackAcknowledge",
                           .enabledKey = "mp4TrackReviewAcknowledgementEnablesSave"},
                          plan))
        return;
    rebuiltTrackPath = fixturePath(QStringLiteral("MP4 rebuilt text track.m4a"));
    document->saveReviewedMp4ChapterTrackCopy(reviewedRequest(plan), QUrl::fromLocalFile(rebuiltTrackPath));
    enterPhase(23);
}

void ChapterWorkflowContext::phase23()
{
    // The track copy passes where its source failed, and both damaged variants made so far are
    // still as they were seeded.
    check("mp4TrackCopyRecoveredAndSourcePreserved",
          savedCopyReport(rebuiltTrackPath)
              && passed({"containerLayout", "chapterSamples", "chapterTimeline", "audioDecode"})
              && intact(damagedTrackPath, damagedTrackBytes) && intact(malformedListPath, malformedListBytes)
              && fixtureIntact() && sourceIntact());
    shot("mp4-rebuilt-text-track");
    // Goes back to the undamaged fixture, since editing titles starts from a file whose two models
    // agree.
    if (click({"closeStructureCheckButton"}) && checkStructureOf(mp4FixturePath))
        enterPhase(24);
}

void ChapterWorkflowContext::phase24()
{
    QObject* review = findChapterControl("reviewMp4ChapterTitlesButton");
    if (!review)
        return;
    check("mp4HealthyTitleEditOffered", isVisible(review));
    // The draft starts with two chapters: two inserts make four and one delete leaves three. The
    // events run between clicks because the numbered buttons belong to rows that the previous
    // click has changed.
    for (const char* name :
         {"reviewMp4ChapterTitlesButton", "insertMp4ChapterButton0", "insertMp4ChapterButton1", "deleteMp4ChapterButton1"})
        if (!clickAndSettle(name))
            return;
    QObject* dialog = findChapterControl("structureCheckDialog");
    if (!dialog)
        return;
    check("mp4ChapterAddDeleteControls", listOf(dialog->property("mp4TitleDraft")).size() == 3);

    // Rewrites the three rows by position: the first keeps its start, the second starts at 2
    // seconds and the third at 4.
    if (!type("mp4ChapterTitleField0", kReviewedTitle) || !type("mp4ChapterTitleField1", QStringLiteral("Inserted"))
        || !type("mp4ChapterStartField1", QStringLiteral("2.000")) || !type("mp4ChapterTitleField2", QStringLiteral("Mid"))
        || !type("mp4ChapterStartField2", QStringLiteral("4.000")))
        return;
    // Lets the typed text reach the dialog's draft before the preview reads it.
    QCoreApplication::processEvents();

    if (!click({"previewMp4ChapterTitlesButton"}))
        return;
    const QVariantMap plan = dialogPlan("mp4TitlePlan");
    QObject* save = findChapterControl("saveMp4ChapterTitlesButton");
    if (!save)
        return;
    const QVariantList rebuilt = plan.value(QStringLiteral("rebuilt")).toList();
    // Two old entries go and three come, so the samples need a new map as well, not just new text
    // in place. The last start reads back as 4.0 seconds, and saving is still off.
    check("mp4TitleReviewShowsBothRepresentations",
          plan.value(QStringLiteral("ok")).toBool() && plan.value(QStringLiteral("removed")).toList().size() == 2
              && rebuilt.size() == 3
              && plan.value(QStringLiteral("request")).toMap().value(QStringLiteral("rebuildSampleMap")).toBool()
              && rebuilt.first().toMap().value(QStringLiteral("title")).toString() == kReviewedTitle
              && rebuilt.last().toMap().value(QStringLiteral("startTime")).toDouble() == 4.0 && !isEnabled(save));
    if (!scrollTo("structureReviewScroll", 260))
        return;
    shot("mp4-title-edit-review");
    if (!acknowledge("mp4TitleAcknowledge"))
        return;
    // The button existed and was disabled a moment ago, so this shows the effect of the tick.
    check("mp4TitleAcknowledgementEnablesCopy", isEnabled(save));

    editedTitlesPath = fixturePath(QStringLiteral("MP4 edited chapter titles.m4a"));
    document->saveReviewedMp4ChapterEditCopy(reviewedRequest(plan), QUrl::fromLocalFile(editedTitlesPath));
    enterPhase(25);
}

void ChapterWorkflowContext::phase25()
{
    const QVariantList samples = entry("chapterSamples", "samples").toList();
    const QVariantList entries = entry("chapterTimeline", "entries").toList();
    // value() returns a default for an index past the end, so a short list gives empty fields and
    // not an assertion.
    const auto field = [](const QVariantList& list, int index, const char* key) {
        return list.value(index).toMap().value(QLatin1String(key));
    };
    // Samples and timeline must tell the same story: the inserted chapter starts at 2.0, which is
    // also where the first one ends, and "Mid" starts at 4.0. The fixture, the damaged track file
    // and the source must still hold their recorded bytes.
    check("mp4TitleCopyReadbackAndSourcePreservation",
          savedCopyReport(editedTitlesPath)
              && passed({"chapterSamples", "chapterTimeline", "containerLayout", "audioDecode"})
              && samples.size() == 3 && entries.size() == 3 && field(samples, 0, "title").toString() == kReviewedTitle
              && field(samples, 1, "title").toString() == QLatin1String("Inserted")
              && field(samples, 1, "startTime").toDouble() == 2.0 && field(entries, 0, "endTime").toDouble() == 2.0
              && field(entries, 2, "startTime").toDouble() == 4.0
              && field(entries, 2, "title").toString() == QLatin1String("Mid") && fixtureIntact()
              && intact(damagedTrackPath, damagedTrackBytes) && sourceIntact());
    shot("mp4-edited-titles-copy");
    // Reached once the last dialog is closed; the empty message ends the run without an error.
    if (click({"closeStructureCheckButton"}))
        finishWorkflow(QString());
}

}  // namespace

int runChapterWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixturePath,
                       const QString& reportPath)
{
    // A tick every 80 ms means the usual dwell of more than 200 ms passes on about the third tick
    // of a phase. The watchdog's 60 seconds cover the whole chain of phases.
    ChapterWorkflowContext run(RunObjects::of(window, document), reportPath,
                               WorkflowTiming{.stepMs = 80, .watchdogMs = 60000});
    if (!prepareChapterFixtures(run, fixturePath))
        return 1;
    if (!run.document || !window)
        return 1;

    // Both callbacks hold `run` by reference, so it has to stay alive for as long as they can be
    // called.
    return runOnOpenedDocument(run, run.sourcePath, [&run] { run.chapterWorkflowStep(); }, [&run] { run.chapterWorkflowTimedOut(); });
}

}  // namespace sablecrest::scripted
