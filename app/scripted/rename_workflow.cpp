// The rename run (`rename-report`): smart filename renames of the Files
// workspace, their confirmation, the paired CD+G file and the undo.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QVariantList>

#include "document/audio_document.h"
#include "rename/batch_session.h"
#include "rename/rename_session.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

// Drives the Files workspace through real key presses, clicks and drag events, and checks after
// each move what the rename session, the document and the files on disk show. runRenameWorkflow
// prepares three copies of one fixture plus a CD+G file, opens them and starts the steps.
// renameWorkflowStep then picks the work by phase number, and each phase method starts the next
// action before it enters the following phase, which waits for the result. The original paths and
// bytes kept in RenameRun are the yardstick throughout. A failed lookup, a failed job or the
// watchdog ends the run early.
const QString kSelectedPattern = QStringLiteral("^\\d+_");

ControlMessages renameMessages()
{
    // The %1 in both texts is a placeholder, so a message can name the control it is about.
    ControlMessages messages;
    messages.missingControl = QStringLiteral("Missing rename control: %1");
    messages.clickFailed = QStringLiteral("Cannot click %1");
    return messages;
}

QString rowText(const QVariantList& rows, qsizetype index, const QString& key)
{
    // Tests only the upper bound, so index must not be negative. A row that is not there and a key
    // that is not in the row both give an empty string, which makes a comparison with an expected
    // name fail instead of reading past the list.
    return index < rows.size() ? rows.at(index).toMap().value(key).toString() : QString();
}

// Holds the state of one run and one method for each larger phase. The phase methods return early
// when a control is missing or the run has finished, without entering the next phase. RunControls
// is given finishWorkflow as its error handler, so the early returns carry no message of their
// own.
class RenameRun : public WorkflowContext {
public:
    RenameRun(const RunObjects& runObjects, const QString& report)
        : WorkflowContext(runObjects, report, WorkflowTiming{.stepMs = 80, .watchdogMs = 55000}),
          batch(runObjects.batch),
          renamer(runObjects.renamer),
          controls(window, renameMessages(), [this](const QString& error) { finishWorkflow(error); })
    {
    }

    BatchSession* batch = nullptr;
    RenameSession* renamer = nullptr;
    // The names as first copied, in the order 01, 02, 03. They are not updated when files are
    // renamed, so later checks can compare old and new places.
    QStringList paths;
    QVariantList urls;
    // One value serves for all three audio files, because they are copies of the same fixture.
    QByteArray fixtureBytes;
    // The unrenamed place of the CD+G file. Whether it exists tells if the paired file moved, came
    // back or was left behind.
    QString cdgPath;
    QByteArray cdgBytes;
    // The all-loaded rename's second file, dropped on the window at the end.
    QString secondTarget;

    void renameWorkflowStep();
    void renameWorkflowTimedOut();
    void pressRenameUndoShortcut();
    void failOnRenameJob(const QString& kind, bool succeeded);

private:
    RunControls controls;

    QObject* findRenameControl(const char* name) const { return controls.find(name); }
    QQuickItem* findRenameItem(const char* name) const { return controls.findItem(name); }
    bool clickRenameControl(const char* name) const { return controls.click(name); }
    bool activateRenameChoice(const char* name, int index) const { return controls.choose(name, index); }
    bool editRenameText(const char* name, const QString& text) const { return controls.editText(name, text); }
    bool checkRuleFieldOwnsSelectAll();

    // A file beside the fixtures (where the renames put their results).
    QString besideFixtures(const QString& name) const { return QFileInfo(paths.first()).dir().filePath(name); }
    // Compares the whole content, so one call shows both that the audio is at this path and that
    // the rename did not alter it.
    bool holdsFixtureBytes(const QString& path) const { return readFileBytes(path) == fixtureBytes; }
    bool visibleControl(const char* name, bool& visible) const;

    void rulesPhase();
    void previewPhase();
    void confirmationPhase();
    void renameResultPhase();
    void undoReviewPhase();
    void undoResultPhase();
    void settingsPhase();
    void allLoadedPreviewPhase();
    void allLoadedResultPhase();
    void compactPhase();
    void filesWorkspacePhase();
    void dropResultPhase();
};

bool RenameRun::visibleControl(const char* name, bool& visible) const
{
    // The return value tells whether the property could be read, not whether the control is shown.
    // On false, visible keeps the value the caller gave it.
    QVariant value;
    if (!controls.read(name, "visible", value))
        return false;
    visible = value.toBool();
    return true;
}

void RenameRun::renameWorkflowTimedOut()
{
    // Adds the session's status, since the time limit alone would not tell which rename step the
    // run was stuck in.
    finishWorkflow(QStringLiteral("Rename workflow timed out: ") + renamer->status());
}

void RenameRun::pressRenameUndoShortcut()
{
    // The key is sent by a delayed call, and the run may have ended in the meantime.
    if (!finished)
        QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
}

void RenameRun::failOnRenameJob(const QString&, bool succeeded)
{
    // The kind of job does not matter here: a failed preview, rename or undo alike ends the run
    // with the session's status as its message.
    if (!succeeded)
        finishWorkflow(renamer->status());
}

// Select All in the focused find field selects its text and leaves the rail
// selection as it was.
bool RenameRun::checkRuleFieldOwnsSelectAll()
{
    QQuickItem* field = findRenameItem("nameRule_find");
    if (!field)
        return false;
    field->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    // Two files are selected when this is called. Had the rail taken Ctrl+A, the count would be 3;
    // had the field not taken it, selectedText would not equal the whole pattern.
    return batch->selectedPaths().size() == 2 && field->property("selectedText").toString() == kSelectedPattern;
}

void RenameRun::rulesPhase()
{
    check("filesTabShortcut", window->property("workspaceIndex").toInt() == 2);
    bool panelVisible = false;
    if (!visibleControl("filesPanel", panelVisible))
        return;
    check("filesTabOpens", window->property("workspaceIndex").toInt() == 2 && panelVisible);

    QQuickItem* fileList = findRenameItem("fileList");
    if (!fileList)
        return;
    // Select All goes to whatever has the focus, so the rail's list must own it before the key is
    // sent.
    fileList->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    check("filesRailSelectAll", batch->selectedPaths().size() == 3);

    QQuickItem* secondBox = findRenameItem("batchSelect_1");
    if (!secondBox)
        return;
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, sceneCentre(secondBox));
    // All three were selected, so the click on the second box takes that file out and leaves the
    // first and third. The comparison also fixes their order.
    check("filesRailSelectSubset", batch->selectedPaths() == QStringList{paths.at(0), paths.at(2)});

    // Index 1 limits the rename to the selected files; the preview must then hold 2 rows. The
    // result is not tested here because finished tells whether the run was ended.
    activateRenameChoice("renameScope", 1);
    if (finished)
        return;
    // The pattern takes the leading digits and underscore off a name once the regex option is on:
    // "01_First.mp3" becomes "First.mp3" with the empty replacement set below.
    editRenameText("nameRule_find", kSelectedPattern);
    if (finished || !clickRenameControl("renameRegex"))
        return;
    editRenameText("nameRule_replace", QString());
    if (finished)
        return;
    // Must come before the change of rule tab below, while the find field is the one in use and
    // holds the pattern.
    const bool ownsSelectAll = checkRuleFieldOwnsSelectAll();
    if (finished)
        return;
    check("renameRulesTextSelectAllOwnership", ownsSelectAll);

    QObject* ruleTabs = findRenameControl("filenameRuleTabs");
    if (!ruleTabs)
        return;
    // Moves to the tab at index 2 before the prefix field is edited.
    ruleTabs->setProperty("currentIndex", 2);
    editRenameText("nameRule_prefix", QStringLiteral("Ready - "));
    if (finished)
        return;
    captureWorkflowScreenshot(QStringLiteral("rules"));
    // Asks for the preview by its shortcut. Phase 2 waits for reviewed(), so a shortcut that did
    // nothing would show up as a timeout.
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    enterPhase(2);
}

void RenameRun::previewPhase()
{
    const QVariantList rows = renamer->rows();
    check("previewNamesShortcut", renamer->reviewed());
    // A preview must not touch the disk: both selected files still hold their bytes under the old
    // names and the CD+G file is in place.
    check("selectedPreviewOnly", renamer->readyCount() == 2 && rows.size() == 2 && holdsFixtureBytes(paths.at(0))
                                     && holdsFixtureBytes(paths.at(2)) && QFileInfo::exists(cdgPath));
    const QString firstAfter = rowText(rows, 0, QStringLiteral("after"));
    const QString secondAfter = rowText(rows, 1, QStringLiteral("after"));
    // Traces both rules in order: "03_Third.mp3" loses "03_" and gains the prefix, which gives
    // "Ready - Third.mp3".
    check("regexAndPrefixPreview",
          firstAfter == QLatin1String("Ready - First.mp3") && secondAfter == QLatin1String("Ready - Third.mp3"));
    captureWorkflowScreenshot(QStringLiteral("preview"));
    if (clickRenameControl("applyNamesButton"))
        enterPhase(3);
}

void RenameRun::confirmationPhase()
{
    bool dialogVisible = false;
    if (!visibleControl("renameConfirmation", dialogVisible))
        return;
    // The click on apply at the end of the preview phase must only have opened the dialog. While
    // it is pending, navigation is locked.
    check("renameConfirmationDefault", renamer->confirmationPending() && dialogVisible
                                           && !window->property("navigationAllowed").toBool());
    captureWorkflowScreenshot(QStringLiteral("confirmation"));
    if (!clickRenameControl("cancelNamesConfirmation"))
        return;
    // Cancelling keeps the review, so the names can be applied again below without a new preview.
    check("renameCancelPreservesSources",
          QFileInfo::exists(paths.at(0)) && QFileInfo::exists(cdgPath) && renamer->reviewed());
    // The first click opens the dialog again and the second starts the rename. The && keeps the
    // confirm button from being clicked when the apply click failed.
    if (clickRenameControl("applyNamesButton") && clickRenameControl("confirmNamesButton"))
        enterPhase(4);
}

void RenameRun::renameResultPhase()
{
    const QString renamedFirst = besideFixtures(QStringLiteral("Ready - First.mp3"));
    // The second file was not selected, so it must still be at its old path. The open document was
    // the first file, so both its path and the player's source have to follow the rename.
    check("selectedRenameKeepsBytesAndCurrentPath",
          rowText(renamer->rows(), 0, QStringLiteral("status")) == QLatin1String("Renamed")
              && holdsFixtureBytes(renamedFirst) && holdsFixtureBytes(paths.at(1))
              && document->filePath() == renamedFirst && document->player().source().toLocalFile() == renamedFirst);
    // The paired file takes the new base name with its own extension, and nothing may stay under
    // the old name.
    check("pairedCdgRenamed", readFileBytes(besideFixtures(QStringLiteral("Ready - First.cdg"))) == cdgBytes
                                  && !QFileInfo::exists(cdgPath));
    const QStringList selected = batch->selectedPaths();
    check("railSelectionFollowsRename", selected.contains(renamedFirst) && !selected.contains(paths.at(0)));
    captureWorkflowScreenshot(QStringLiteral("results"));
    // No text field may own the undo key.
    QQuickItem* reviewList = findRenameItem("renameReviewList");
    if (!reviewList)
        return;
    reviewList->forceActiveFocus();
    // The key goes out after 100 ms while phase 5 waits more than 200 ms, so the undo has been
    // asked for before its review is checked.
    after(100, [this] { pressRenameUndoShortcut(); });
    enterPhase(5);
}

void RenameRun::undoReviewPhase()
{
    check("renameUndoShortcut", renamer->undoing());
    // Undo is not done at once: it produces a review of the same 2 files, which is applied and
    // confirmed through the same buttons as a rename.
    check("undoReviewReady", renamer->undoing() && renamer->readyCount() == 2);
    if (clickRenameControl("applyNamesButton") && clickRenameControl("confirmNamesButton"))
        enterPhase(6);
}

void RenameRun::undoResultPhase()
{
    // The paths are compared with those stored at the start, so a file restored under some other
    // name fails. After the undo there must be nothing left to undo.
    check("undoRestoresAudioAndCdg", document->filePath() == paths.at(0) && holdsFixtureBytes(paths.at(0))
                                         && holdsFixtureBytes(paths.at(2)) && readFileBytes(cdgPath) == cdgBytes
                                         && !renamer->canUndo());
    if (controls.invoke("settingsPanel", "open"))
        enterPhase(7);
}

void RenameRun::settingsPhase()
{
    // Each click flips a setting. The check below expects both to be off, so both have to be on
    // when this phase begins, as the earlier dialog and paired rename require.
    if (!clickRenameControl("setting_confirmRename") || !clickRenameControl("setting_renamePairedCdg"))
        return;
    const QVariantMap settings = document->settings();
    check("renameSettingsToggle", !settings.value(QStringLiteral("confirmRename")).toBool()
                                      && !settings.value(QStringLiteral("renamePairedCdg")).toBool());
    if (!controls.invoke("settingsPanel", "close"))
        return;
    QObject* panel = findRenameControl("filesPanel");
    if (!panel)
        return;
    // Clears the rules of the first round; otherwise its find pattern and prefix would still take
    // part in the new names.
    panel->setProperty("rules", QVariantMap());
    // Phase 8 waits for reviewed(), so the old review is dropped before the new preview is
    // requested.
    renamer->invalidate();
    // Index 2 takes in all loaded files, whatever is selected in the rail, so the next preview has
    // 3 rows.
    activateRenameChoice("renameScope", 2);
    if (finished)
        return;
    editRenameText("nameRule_prefix", QStringLiteral("All - "));
    if (!finished && clickRenameControl("previewNamesButton"))
        enterPhase(8);
}

void RenameRun::allLoadedPreviewPhase()
{
    const QVariantList rows = renamer->rows();
    check("allLoadedRenamePreview", renamer->readyCount() == 3 && rows.size() == 3);
    // Row 0 is the file with a CD+G partner. With pairing off, its row must warn that renaming the
    // audio alone breaks the pair.
    check("disabledCdgPairingWarning",
          rowText(rows, 0, QStringLiteral("sidecar")).contains(QLatin1String("broken"), Qt::CaseSensitive));
    if (!clickRenameControl("applyNamesButton"))
        return;
    // Starts as true, so the check can pass only after the dialog has really been read as hidden.
    bool dialogVisible = true;
    if (!visibleControl("renameConfirmation", dialogVisible))
        return;
    check("renameConfirmationCanBeDisabled", !renamer->confirmationPending() && !dialogVisible);
    enterPhase(9);
}

void RenameRun::allLoadedResultPhase()
{
    const QVariantList rows = renamer->rows();
    // The size is tested first because the loop would find nothing wrong in an empty list.
    bool verified = rows.size() == 3;
    for (const QVariant& entry : rows) {
        const QVariantMap row = entry.toMap();
        verified = verified && row.value(QStringLiteral("status")).toString() == QLatin1String("Renamed")
                   && holdsFixtureBytes(row.value(QStringLiteral("target")).toString());
    }
    // With pairing off, the CD+G file must still be under its original name although its audio
    // file has moved.
    check("allLoadedRenameVerified", verified && QFileInfo::exists(cdgPath));
    // Phase 10 waits until the window reports exactly this size before it measures the layout.
    window->resize(800, 640);
    enterPhase(10);
}

void RenameRun::compactPhase()
{
    QQuickItem* apply = findRenameItem("applyNamesButton");
    QQuickItem* reviewList = apply ? findRenameItem("renameReviewList") : nullptr;
    if (!reviewList)
        return;
    // The button's bottom right corner in scene coordinates. A corner at (780, 630) lies inside
    // the 800 by 640 window; one at (780, 650) would be cut off.
    const QPointF corner = apply->mapToScene(QPointF(apply->width(), apply->height()));
    check("compactRenameActionsReachable",
          corner.x() <= window->width() && corner.y() <= window->height() && reviewList->height() > 60);
    captureWorkflowScreenshot(QStringLiteral("compact"));
    if (!clickRenameControl("metaTab"))
        return;
    check("metaStillAvailable", window->property("workspaceIndex").toInt() == 1);

    const QVariantList rows = renamer->rows();
    // rowText would give an empty target for a missing row, and the drop check below would then
    // work with an empty path.
    if (rows.size() < 2) {
        finishWorkflow(QStringLiteral("Rename results unavailable for Files drop check"));
        return;
    }
    secondTarget = rowText(rows, 1, QStringLiteral("target"));
    // Opens only the first renamed file. Phase 11 waits for a list of exactly 1 file, so the three
    // loaded before must have been replaced.
    document->requestFiles(QVariantList{QUrl::fromLocalFile(rowText(rows, 0, QStringLiteral("target")))}, false);
    enterPhase(11);
}

void RenameRun::filesWorkspacePhase()
{
    QObject* rail = findRenameControl("fileRail");
    if (!rail)
        return;
    auto* railItem = qobject_cast<QQuickItem*>(rail);
    check("singleFileRailVisibleInFiles", railItem && railItem->isVisible() && railItem->width() > 180);
    QObject* currentName = findRenameControl("filesCurrentFileName");
    QObject* currentPath = currentName ? findRenameControl("filesCurrentFilePath") : nullptr;
    // Each lookup runs only if the one before it succeeded, so the single test of dropArea covers
    // the two name controls as well.
    QObject* dropArea = currentPath ? findRenameControl("fileDropArea") : nullptr;
    if (!dropArea)
        return;
    check("filesShowsCurrentDocument", currentName->property("text").toString() == document->fileName()
                                           && currentPath->property("text").toString() == document->filePath());
    check("filesDropTargetAboveWorkspace", dropArea->property("z").toReal() > 0);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(secondTarget)});
    const QPoint centre(window->width() / 2, window->height() / 2);
    // Qt Quick passes a drop on to items that accepted the drag when it entered, so the enter
    // event has to be sent first. sendEvent delivers at once and does not take ownership, which
    // lets the events and their data live on the stack.
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier, QEvent::Drop);
    QCoreApplication::sendEvent(window, &drop);
    check("filesDropAccepted", enter.isAccepted() && drop.isAccepted());
    enterPhase(13);
}

void RenameRun::dropResultPhase()
{
    QObject* currentName = findRenameControl("filesCurrentFileName");
    if (!currentName)
        return;
    // The dropped file was added to the one already open, as phase 13 has waited for 2 files, and
    // it must also have become the current document.
    check("filesDropAppendsAndSelects", document->filePath() == secondTarget
                                            && currentName->property("text").toString() == document->fileName());
    captureWorkflowScreenshot(QStringLiteral("files-drop"));
    // An empty message ends the run without an error; the failing ends pass a text.
    finishWorkflow(QString());
}

void RenameRun::renameWorkflowStep()
{
    // A case whose condition is not met returns without changing phase, so the next step tests it
    // again until the watchdog ends the run.
    switch (phase) {
    case 0:
        // The first shortcut needs an open file and a window that is on screen and active.
        if (document->filePath().isEmpty() || !window->isExposed() || !window->isActive())
            return;
        QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        enterPhase(1);
        return;
    case 1:
        // The rail's rows have taken their places before one is clicked.
        if (elapsed() > 250 && fileRailSettled(window))
            rulesPhase();
        return;
    case 2:
        if (renamer->reviewed() && elapsed() > 200)
            previewPhase();
        return;
    case 3:
        if (elapsed() > 200)
            confirmationPhase();
        return;
    case 4:
        if (elapsed() > 200)
            renameResultPhase();
        return;
    case 5:
        if (renamer->reviewed() && elapsed() > 200)
            undoReviewPhase();
        return;
    case 6:
        if (elapsed() > 200)
            undoResultPhase();
        return;
    case 7:
        if (elapsed() > 200)
            settingsPhase();
        return;
    case 8:
        if (renamer->reviewed() && elapsed() > 200)
            allLoadedPreviewPhase();
        return;
    case 9:
        if (elapsed() > 200)
            allLoadedResultPhase();
        return;
    case 10:
        // The compact size has reached the window.
        if (elapsed() > 250 && window->width() == 800 && window->height() == 640)
            compactPhase();
        return;
    case 11:
        // The click comes last in the condition, so the tab is not clicked on each step while the
        // file is still opening. Phase 12 is entered only when the click worked.
        if (!document->filePath().isEmpty() && document->files().size() == 1 && elapsed() > 150
            && clickRenameControl("filesTab"))
            enterPhase(12);
        return;
    case 12:
        // The rail slides in again for the Files workspace.
        if (elapsed() > 200 && fileRailSettled(window))
            filesWorkspacePhase();
        return;
    case 13:
        if (!document->filePath().isEmpty() && document->files().size() == 2 && elapsed() > 200)
            dropResultPhase();
        return;
    default:
        return;
    }
}

bool prepareRenameFixtures(RenameRun& run, const QString& fixturePath)
{
    const QStringList names{QStringLiteral("01_First.mp3"), QStringLiteral("02_Second.mp3"),
                            QStringLiteral("03_Third.mp3")};
    if (!copyFixtureSet(fixturePath, run.fixtureDir, names, run.paths, run.urls))
        return false;
    run.fixtureBytes = readFileBytes(run.paths.first());
    run.cdgPath = QFileInfo(run.paths.first()).dir().filePath(QStringLiteral("01_First.cdg"));
    run.cdgBytes = QByteArray(24, char(0x09));
    // The CD+G file shares the base name "01_First" with the first audio file, which is what makes
    // the two a pair. The other two files have no partner.
    if (!writeFixtureBytes(run.cdgPath, run.cdgBytes))
        return false;
    // Reached only with every fixture in place. On false the caller returns before the window is
    // touched and before the event loop starts.
    run.startEvidence();
    run.enterPhase(0);
    return true;
}

}  // namespace

int runRenameWorkflow(QGuiApplication*, AudioDocument* document, BatchSession* batch, RenameSession* renamer,
                      QQuickWindow* window, const QString& fixturePath, const QString& reportPath)
{
    RenameRun run(RunObjects::of(window, document, batch, renamer), reportPath);
    // The objects are tested before the fixtures are prepared, so nothing is copied for a run that
    // cannot start.
    if (!run.document || !run.batch || !run.renamer || !run.window || !prepareRenameFixtures(run, fixturePath))
        return 1;
    // A failed open or rename job ends the run with its message.
    QObject::connect(run.document, &AudioDocument::operationFinished, &run,
                     &WorkflowContext::failWorkflowOnOperationError);
    // The connections are made before the files are requested, so a failure while opening is
    // caught too.
    QObject::connect(run.renamer, &RenameSession::operationFinished, &run,
                     [&run](const QString& kind, bool succeeded) { run.failOnRenameJob(kind, succeeded); });

    run.window->resize(1440, 900);
    run.window->requestActivate();
    run.document->setVolume(0);
    run.document->requestFiles(run.urls, false);
    run.startSteps([&run] { run.renameWorkflowStep(); },
                   StepGate::Document | StepGate::RenameSession);
    run.armWatchdog([&run] { run.renameWorkflowTimedOut(); });
    // The run lives on this stack frame and the callbacks refer to it. It stays valid because
    // exec() returns only when the event loop has ended.
    return QGuiApplication::exec();
}

}  // namespace sablecrest::scripted
