// The batch run (`batch-report`): rail selection, the batch editor's review,
// confirmation and writes with backups on three copies of one file.

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantList>

#include "core/open_file.h"
#include "document/audio_document.h"
#include "rename/batch_session.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

// The Japanese characters make the album comparison in selectedWritePhase cover non-ASCII text as
// well; kBatchGenre is compared with what openAudioFile reads back from each file.
const QString kSharedAlbum = QStringLiteral("Shared album 日本語");
const QString kBatchGenre = QStringLiteral("Batch genre");

ControlMessages batchMessages()
{
    ControlMessages messages;
    messages.missingControl = QStringLiteral("Missing batch control %1");
    messages.clickFailed = QStringLiteral("Unable to click %1");
    return messages;
}

// Drives the batch editor as a chain of numbered phases. batchWorkflowStep runs repeatedly and,
// once a phase's conditions hold, calls its handler, which records checks, operates the controls
// and moves on with enterPhase. A failed check does not stop the handler; a control that is
// missing or can't be clicked ends the run through the callback given to `controls`. Later phases
// depend on what earlier ones left behind: the selection, the written album and the changed
// setting.
class BatchRun : public WorkflowContext {
public:
    // The base is built first, so `window` is already set when `controls` takes it. The callback
    // captures `this`, so the object must stay where it was constructed.
    BatchRun(const RunObjects& runObjects, const QString& report)
        : WorkflowContext(runObjects, report, WorkflowTiming{.stepMs = 80, .watchdogMs = 45000}),
          batch(runObjects.batch),
          controls(window, batchMessages(), [this](const QString& error) { finishWorkflow(error); })
    {
    }

    BatchSession* batch = nullptr;
    // Index N is also the rail row batchSelect_N: batchSelect_2 is the check box of paths.at(2).
    QStringList paths;
    QVariantList urls;
    // Bytes of the unmodified copies. One array serves all three because they are copied from the
    // same file.
    QByteArray fixtureBytes;
    // One entry per path, in the order of `paths`, taken after the album write and before the
    // genre write.
    QList<QByteArray> bytesBeforeSecondWrite;

    void batchWorkflowStep();
    void batchWorkflowTimedOut();
    void failOnBatchJob(const QString& kind, bool succeeded);

private:
    RunControls controls;

    QObject* findBatchControl(const char* name) const { return controls.find(name); }
    bool clickBatchControl(const char* name) const { return controls.click(name); }
    bool activateBatchChoice(const char* name, int index) const { return controls.choose(name, index); }
    // A control the run reads or types into as a visual item; one that is
    // not an item counts as missing.
    QQuickItem* findBatchItem(const char* name) const { return controls.findItem(name); }
    bool editBatchText(const char* name, const QString& text);
    bool clickRailRow(const char* name, Qt::KeyboardModifiers modifiers);
    void invokeOn(const char* name, const char* method) const { controls.invoke(name, method); }
    bool propertyOf(const char* name, const char* property, QVariant& value) const
    {
        return controls.read(name, property, value);
    }
    bool reviewSetField(bool allLoaded, const QByteArray& field, const QString& value);

    // List equality compares order too, so {p0, p2} matches only when the session reports the
    // first file before the third.
    bool selectionIs(const QStringList& wanted) const { return batch->selectedPaths() == wanted; }

    void railSelectionPhase();
    void selectedReviewPhase();
    void confirmationPhase();
    void selectedWritePhase();
    void settingsPhase();
    void allLoadedReviewPhase();
    void allLoadedWritePhase();
    void compactPhase();
};

// The item lookup comes first, so a control that is not a visual item counts as missing and no
// text is entered.
bool BatchRun::editBatchText(const char* name, const QString& text)
{
    return findBatchItem(name) && controls.editText(name, text);
}

// The click lands 55 px right of the row's check box, inside the row's own
// mouse area, so it selects rows (plain, Shift, Ctrl) instead of toggling
// the box.
bool BatchRun::clickRailRow(const char* name, Qt::KeyboardModifiers modifiers)
{
    QQuickItem* box = findBatchItem(name);
    if (!box)
        return false;
    // mouseClick takes window coordinates, hence the mapping from the box to the scene. For a box
    // 20 wide and 20 high the point is (75, 10) in the box's own coordinates before mapping.
    const QPoint point = roundedPoint(box->mapToScene(QPointF(box->width() + 55, box->height() * 0.5)));
    QTest::mouseClick(window, Qt::LeftButton, modifiers, point);
    return true;
}

// Opens the batch editor from the rail, chooses "All loaded files" when
// `allLoaded` (else the scope stays as it is), sets `field` to `value` and
// starts the review; false when the run ended on the way.
bool BatchRun::reviewSetField(bool allLoaded, const QByteArray& field, const QString& value)
{
    if (!clickBatchControl("railBatchButton"))
        return false;
    if (allLoaded)
        activateBatchChoice("batchScope", 1);
    if (finished)
        return false;
    // Control names are built from the field: "album" gives batchAction_album and
    // batchValue_album. The temporary QByteArray lives until the call returns, so the pointer
    // stays valid. The result is not used here; the test of `finished` that follows stops the
    // sequence after a failure.
    activateBatchChoice(QByteArray("batchAction_" + field).constData(), 1);
    if (finished)
        return false;
    editBatchText(QByteArray("batchValue_" + field).constData(), value);
    return !finished && clickBatchControl("reviewBatchButton");
}

void BatchRun::batchWorkflowTimedOut()
{
    finishWorkflow(QStringLiteral("Batch workflow timed out: ") + batch->status());
}

// The kind of job makes no difference: a failed review and a failed write both end the run with
// the session's status as the message.
void BatchRun::failOnBatchJob(const QString&, bool succeeded)
{
    if (!succeeded)
        finishWorkflow(batch->status());
}

// The selection goes from row 0 to all three by Shift, to {p0, p2} by Ctrl on row 1, and back to
// all three by Ctrl+A. It has to end as {p0, p2}, because the next review takes its files from it
// and phase 2 expects exactly two rows.
void BatchRun::railSelectionPhase()
{
    const QString& p0 = paths.at(0);
    const QString& p2 = paths.at(2);
    if (!clickRailRow("batchSelect_0", Qt::NoModifier) || !clickRailRow("batchSelect_2", Qt::ShiftModifier))
        return;
    check("shiftClickSelectsRange", batch->selectedPaths().size() == 3);
    if (!clickRailRow("batchSelect_1", Qt::ControlModifier))
        return;
    check("commandClickTogglesSelection", selectionIs({p0, p2}));

    QQuickItem* fileList = findBatchItem("fileList");
    if (!fileList)
        return;
    // Key events go to the item with active focus, so without this the shortcut could reach
    // another control.
    fileList->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    check("railSelectAllShortcut", batch->selectedPaths().size() == 3);

    // Ctrl+A has selected every row, so this click takes the middle one out again and restores
    // {p0, p2} before the check box is tried.
    if (!clickRailRow("batchSelect_1", Qt::ControlModifier))
        return;
    // Two clicks on the check box itself: off, then on again. The test
    // input spaces them beyond the double-click interval.
    QQuickItem* lastBox = findBatchItem("batchSelect_2");
    if (!lastBox)
        return;
    const QPoint centre = sceneCentre(lastBox);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    check("railSelectsExactSubset", selectionIs({p0, p2}));
    captureWorkflowScreenshot(QStringLiteral("rail-selection"));

    if (reviewSetField(false, "album", kSharedAlbum))
        enterPhase(2);
}

// All three files are compared with the fixture, not just the two under review: a review must not
// write, and the unselected file must have no row.
void BatchRun::selectedReviewPhase()
{
    check("selectedReviewOnlyIncludesChosenFiles",
          batch->readyCount() == 2 && batch->rows().size() == 2 && readFileBytes(paths.at(0)) == fixtureBytes
              && readFileBytes(paths.at(1)) == fixtureBytes && readFileBytes(paths.at(2)) == fixtureBytes);
    check("batchModalGuardsNavigation", !window->property("navigationAllowed").toBool());
    captureWorkflowScreenshot(QStringLiteral("selected-review"));
    if (!clickBatchControl("applyBatchButton"))
        return;
    enterPhase(3);
}

// Goes through the confirmation twice. The first time it is cancelled, which must leave the review
// in place and the first file untouched; that is why the second apply needs no new review before
// it is confirmed.
void BatchRun::confirmationPhase()
{
    QVariant visible;
    if (!propertyOf("batchConfirmation", "visible", visible))
        return;
    check("confirmationDefaultsOn", visible.toBool() && readFileBytes(paths.at(0)) == fixtureBytes);
    captureWorkflowScreenshot(QStringLiteral("confirmation"));
    if (!clickBatchControl("cancelBatchConfirmation"))
        return;
    check("cancelConfirmationKeepsReviewAndOriginals",
          batch->reviewed() && !batch->confirmationPending() && readFileBytes(paths.at(0)) == fixtureBytes);
    if (!clickBatchControl("applyBatchButton") || !clickBatchControl("confirmBatchButton"))
        return;
    enterPhase(4);
}

// Expects the album in the open document without leaving it dirty, and the unselected middle file
// still byte for byte the fixture. Each backup must hold the fixture bytes, since this is the
// first write to these copies.
void BatchRun::selectedWritePhase()
{
    const QVariantList rows = batch->rows();
    bool written = rows.size() == 2;
    for (const QVariant& entry : rows) {
        const QVariantMap row = entry.toMap();
        written = written && row.value(QStringLiteral("status")).toString() == QLatin1String("Written")
                  && readFileBytes(row.value(QStringLiteral("backupPath")).toString()) == fixtureBytes;
    }
    check("selectedWriteBackupsAndCurrentProjection",
          written && document->fields().value(QStringLiteral("album")).toString() == kSharedAlbum
              && readFileBytes(paths.at(1)) == fixtureBytes && !document->dirty());
    captureWorkflowScreenshot(QStringLiteral("results"));
    invokeOn("batchEditor", "close");
    if (finished)
        return;
    invokeOn("settingsPanel", "open");
    if (finished)
        return;
    enterPhase(5);
}

// The click is a toggle, so it turns the confirmation off only because it was on until now, as
// confirmationPhase checked.
void BatchRun::settingsPhase()
{
    if (!clickBatchControl("setting_confirmBatchWrite"))
        return;
    check("settingsCanDisableBatchConfirmation",
          !document->settings().value(QStringLiteral("confirmBatchWrite")).toBool());
    captureWorkflowScreenshot(QStringLiteral("settings"));
    invokeOn("settingsPanel", "close");
    if (!finished && reviewSetField(true, "genre", kBatchGenre))
        enterPhase(6);
}

void BatchRun::allLoadedReviewPhase()
{
    check("allLoadedReviewIncludesThreeFiles", batch->readyCount() == 3 && batch->rows().size() == 3);
    captureWorkflowScreenshot(QStringLiteral("all-review"));
    // The fixture bytes no longer serve as the reference: the first and third files now carry the
    // new album, while the second is unchanged. The backups of the genre write must match these
    // states.
    for (const QString& path : std::as_const(paths))
        bytesBeforeSecondWrite.append(readFileBytes(path));
    if (!clickBatchControl("applyBatchButton"))
        return;
    // Read straight after the click, in the same step, so a dialog opened by the click itself
    // would be seen here.
    QVariant visible;
    if (!propertyOf("batchConfirmation", "visible", visible))
        return;
    check("disabledConfirmationAppliesWithoutDialog", !batch->confirmationPending() && !visible.toBool());
    enterPhase(7);
}

void BatchRun::allLoadedWritePhase()
{
    const QVariantList rows = batch->rows();
    bool allPass = rows.size() == 3;
    // Every file is read back, also after one has failed.
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // Rows are matched to paths by position. A missing row becomes an empty map, whose status
        // is not "Written", so that file fails instead of being read out of range.
        const QVariantMap row = i < rows.size() ? rows.at(i).toMap() : QVariantMap();
        // Opens the file anew from disk, so the genre is confirmed independently of what the
        // session reports in its row.
        const FileResult readBack = openAudioFile(paths.at(i), CancelToken(), TechnicalProbe::Skip);
        const bool passes = row.value(QStringLiteral("status")).toString() == QLatin1String("Written")
                            && readFileBytes(row.value(QStringLiteral("backupPath")).toString())
                                   == bytesBeforeSecondWrite.value(i)
                            && readBack.ok
                            && readBack.snapshot.values.value(QStringLiteral("genre")).toString() == kBatchGenre;
        // `passes` is computed before it is combined; putting the calls behind `allPass &&` would
        // skip the remaining files after the first failure.
        allPass = allPass && passes;
    }
    check("allLoadedWriteReadbackAndBackups", allPass);
    window->resize(800, 640);
    enterPhase(8);
}

void BatchRun::compactPhase()
{
    QQuickItem* apply = findBatchItem("applyBatchButton");
    // Looked up only if the button was found, so one missing control does not lead to a second
    // lookup after the run has ended.
    QObject* editor = apply ? findBatchControl("batchEditor") : nullptr;
    if (!editor)
        return;
    // The button's bottom right corner in scene coordinates. In the 800 by 640 window a corner at
    // (790, 630) passes, while (810, 630) fails on its x.
    const QPointF corner = apply->mapToScene(QPointF(apply->width(), apply->height()));
    const double width = window->width();
    const double height = window->height();
    check("compactBatchFitsAndActionsReachable",
          editor->property("width").toDouble() <= width && editor->property("height").toDouble() <= height
              && corner.y() <= height && corner.x() <= width);
    captureWorkflowScreenshot(QStringLiteral("compact"));
    QTest::keyClick(window, Qt::Key_Escape, Qt::NoModifier);
    enterPhase(9);
}

// Returning without enterPhase keeps the phase, so its conditions are tested again on the next
// step. A condition that never comes true is left to the watchdog armed in runBatchWorkflow.
void BatchRun::batchWorkflowStep()
{
    switch (phase) {
    case 0:
        // Activation is requested in runBatchWorkflow but takes effect later, and the phases that
        // follow send mouse and key input to this window.
        if (document->filePath().isEmpty() || !window->isExposed() || !window->isActive())
            return;
        if (clickBatchControl("metaTab"))
            enterPhase(1);
        return;
    case 1:
        // The rail slides in once a second file is loaded; its rows take
        // their places when the slide has ended.
        if (elapsed() > 200 && fileRailSettled(window))
            railSelectionPhase();
        return;
    case 2:
        if (batch->reviewed() && elapsed() > 200)
            selectedReviewPhase();
        return;
    case 3:
        if (elapsed() > 200)
            confirmationPhase();
        return;
    case 4:
        if (elapsed() > 200)
            selectedWritePhase();
        return;
    case 5:
        if (elapsed() > 200)
            settingsPhase();
        return;
    case 6:
        if (batch->reviewed() && elapsed() > 200)
            allLoadedReviewPhase();
        return;
    case 7:
        if (elapsed() > 200)
            allLoadedWritePhase();
        return;
    case 8:
        // The compact size has reached the window.
        if (elapsed() > 250 && window->width() == 800 && window->height() == 640)
            compactPhase();
        return;
    case 9:
        if (elapsed() > 150) {
            QVariant visible;
            if (!propertyOf("batchEditor", "visible", visible))
                return;
            check("escapeClosesCompletedBatch", !visible.toBool());
            finishWorkflow(QString());
        }
        return;
    default:
        return;
    }
}

// Fills paths and urls, then reads the reference bytes before anything can write to the copies. It
// must succeed before the run is started, since the phases index three paths without checking.
bool prepareBatchFixtures(BatchRun& run, const QString& fixturePath)
{
    const QStringList names{QStringLiteral("First song.mp3"), QStringLiteral("Second song.mp3"),
                            QStringLiteral("Third song.mp3")};
    if (!copyFixtureSet(fixturePath, run.fixtureDir, names, run.paths, run.urls))
        return false;
    run.fixtureBytes = readFileBytes(run.paths.first());
    run.startEvidence();
    run.enterPhase(0);
    return true;
}

}  // namespace

int runBatchWorkflow(QGuiApplication*, AudioDocument* document, BatchSession* batch, QQuickWindow* window,
                     const QString& fixturePath, const QString& reportPath)
{
    // `run` lives on this stack frame and the lambdas below hold references to it; that works
    // because exec() does not return until the event loop ends.
    BatchRun run(RunObjects::of(window, document, batch), reportPath);
    if (!run.document || !run.batch || !run.window || !prepareBatchFixtures(run, fixturePath))
        return 1;
    // A failed open, review or write ends the run with its message.
    QObject::connect(run.document, &AudioDocument::operationFinished, &run,
                     &WorkflowContext::failWorkflowOnOperationError);
    // Connected before the files are requested, so a job that fails early is not missed. `&run` as
    // context object drops the connection when the run is destroyed.
    QObject::connect(run.batch, &BatchSession::operationFinished, &run,
                     [&run](const QString& kind, bool succeeded) { run.failOnBatchJob(kind, succeeded); });

    run.window->resize(1440, 900);
    run.window->requestActivate();
    run.document->setVolume(0);
    run.document->requestFiles(run.urls, false);
    run.startSteps([&run] { run.batchWorkflowStep(); }, StepGate::Document | StepGate::BatchSession);
    run.armWatchdog([&run] { run.batchWorkflowTimedOut(); });
    return QGuiApplication::exec();
}

}  // namespace sablecrest::scripted
