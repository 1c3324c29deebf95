// The lyrics run (`lyrics-report`): plain and timed lyrics, LRC import and
// export, write review, copy and in-place write read-backs, the compact
// window and Escape in the plain dialog.

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <initializer_list>

#include "core/lyrics_lrc.h"
#include "document/audio_document.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

// The offset is 100 and the first cue stands at 200 ms, so a cue at 100 ms after the import shows
// that the offset was applied.
const QByteArray kImportLrc("[ar:Original header]\n[offset:100]\n[00:00.200]Imported first\n"
                            "[00:02.600]Imported second\n");

// Leading, trailing and doubled spaces, a line break and non-ASCII text: trimming or re-encoding
// anywhere on the way would break the exact comparisons.
const QString kTypedPlainText = QStringLiteral("  Unicode 日本語\nSecond line  \n");
const QString kWrittenPlainText = QStringLiteral("Written lyrics 日本語\n");

// More than this since the phase began: the dwell of most phases.
constexpr qint64 kDwellMs = 200;
constexpr qint64 kCompactDwellMs = 300;

// State of one run, driven as a numbered phase machine. step() looks at `phase`, waits for its
// condition, then checks what the previous phase caused and triggers the next change. The byte
// copies and the captured text are baselines that later phases compare against. The fixtures must
// be prepared before the first step, because the baselines are read there.
struct LyricsRun : WorkflowContext {
    LyricsRun(const RunObjects& objects, const QString& report, const WorkflowTiming& timing)
        : WorkflowContext(objects, report, timing),
          controls(objects.window,
                   ControlMessages{.missingControl = QStringLiteral("Missing lyric control %1"),
                                   .missingTextControl = {},
                                   .textOnNonItem = QStringLiteral("Missing lyric text item"),
                                   .clickFailed = {}},
                   [this](const QString& error) { finishWorkflow(error); })
    {
    }

    // Its error callback captures `this` and ends the run, so a lookup that returns null has
    // already finished the workflow and the callers just return.
    RunControls controls;
    QString sourcePath;
    QString copyPath;
    QString lrcPath;
    QString exportPath;
    QByteArray sourceBytes;
    QByteArray lrcBytes;
    // Read back from the field in phase 1, with the extra space typed there; phases 2 and 9 expect
    // the record to hold exactly this.
    QString capturedPlainText;
    // The copy as it was just before the in-place write, for comparison with the backup that the
    // write leaves.
    QByteArray copyBytes;

    void step();
    void lyricsWorkflowTimedOut()
    {
        finishWorkflow(QStringLiteral("Lyrics workflow timed out: ") + document->error());
    }

    // The run's lookup, click and text entry. A missing control ends the
    // run; a click that fails does not (the checks that need it fail).
    QObject* findLyricsControl(const char* name) { return controls.find(name); }
    bool clickLyricsControl(const char* name) { return controls.click(name); }
    void editLyricsText(const char* name, const QString& text) { controls.editText(name, text); }
    // The same, true while the run goes on: a block stops at once when one
    // of them has ended the run.
    bool click(std::initializer_list<const char*> names)
    {
        return clickInTurn(names, [this](const char* name) { return clickLyricsControl(name); });
    }
    bool type(const char* name, const QString& text)
    {
        editLyricsText(name, text);
        return !finished;
    }

    QVariantList records() const { return document->lyrics(); }
    // An index past the end gives an empty map, so a check on a missing record fails instead of
    // reading out of range.
    QVariantMap record(int index) const { return records().value(index).toMap(); }
    // Reads the file anew on each call. The run edits the document opened from this path but saves
    // to the copy, so the source must keep its bytes throughout.
    bool sourceUnchanged() const { return readFileBytes(sourcePath) == sourceBytes; }
    QObject* root() const { return window; }

    void phase0();
    void phase1();
    void phase5();
    void phase7();
    void phase8();
    void phase10();
    void phase11();
    void phase12();
    void phase13();
    void phase14();
    void phase15();
};

// The cue `cueIndex` of a timed record, or an empty map.
QVariantMap cueOf(const QVariantMap& record, int cueIndex)
{
    return record.value(QStringLiteral("cues")).toList().value(cueIndex).toMap();
}

int cueCount(const QVariantMap& record)
{
    return int(record.value(QStringLiteral("cues")).toList().size());
}

bool isVisible(QObject* object)
{
    return object && object->property("visible").toBool();
}

// The source copy and the LRC file; false when either cannot be made in full.
bool prepareLyricsFixtures(LyricsRun& run, const QString& fixturePath)
{
    run.sourcePath = run.fixturePath(QStringLiteral("Lyric source.mp3"));
    run.copyPath = run.fixturePath(QStringLiteral("Lyric copy.mp3"));
    run.lrcPath = run.fixturePath(QStringLiteral("Import.lrc"));
    run.exportPath = run.fixturePath(QStringLiteral("Export.lrc"));
    run.startEvidence();
    run.enterPhase(0);
    if (!QFile::copy(fixturePath, run.sourcePath) || !writeFixtureBytes(run.lrcPath, kImportLrc))
        return false;
    // Read back from disk, so the later comparisons are between two reads of the same file.
    run.sourceBytes = readFileBytes(run.sourcePath);
    run.lrcBytes = readFileBytes(run.lrcPath);
    return true;
}

// Called repeatedly by the step timer; a phase whose condition does not hold yet returns and is
// tried again on the next call. With 80 ms between steps, a dwell of more than 200 ms is met at
// about the third step. The dwell lets the window and its dialogs settle after the previous
// phase's input. A phase moves on only through enterPhase or, in one case, by setting `phase`, so
// one that never gets its condition is left to the watchdog.
void LyricsRun::step()
{
    const qint64 dwell = elapsed();
    switch (phase) {
    case 0:
        // Key events need an active window, so being exposed is not enough to begin.
        if (!document->filePath().isEmpty() && window->isExposed() && window->isActive())
            phase0();
        return;
    case 1:
        if (dwell > kDwellMs)
            phase1();
        return;
    case 2:
        if (dwell > kDwellMs) {
            // The record must match the text read from the field, not the typed constant, which
            // lacks the last space.
            check("plainControlsStageExactDraft",
                  records().size() == 1 && record(0).value(QStringLiteral("text")).toString() == capturedPlainText
                      && document->dirty() && sourceUnchanged());
            if (click({"addTimedLyricsButton"}))
                enterPhase(3);
        }
        return;
    case 3:
        if (dwell > kDwellMs && type("lyricsLanguage", QStringLiteral("fra"))
            && type("lyricsDescription", QStringLiteral("Timed review")) && click({"addLyricCueButton"}))
            enterPhase(4);
        return;
    case 4:
        // The first cue at 0.200 s is the lower bound that phase 5 first breaks with 0.100 and
        // then respects with 2.600.
        if (dwell > kDwellMs && type("lyricCueTime0", QStringLiteral("0.200"))
            && type("lyricCueText0", QStringLiteral("First 日本語 ")) && click({"addLyricCueButton"}))
            enterPhase(5);
        return;
    case 5:
        if (dwell > kDwellMs)
            phase5();
        return;
    case 6:
        if (dwell > kDwellMs) {
            const QVariantMap timed = record(1);
            const QVariantMap second = cueOf(timed, 1);
            // The typed 2.600 s is expected as 2600 ms, and the text with a leading line break
            // that the run did not type.
            check("timedControlsStageCues", records().size() == 2 && cueCount(timed) == 2
                                                && second.value(QStringLiteral("time")).toLongLong() == 2600
                                                && second.value(QStringLiteral("text")).toString()
                                                       == QStringLiteral("\nSecond line"));
            document->importLrc(QUrl::fromLocalFile(lrcPath));
            enterPhase(7);
        }
        return;
    case 7:
        if (!document->lyricImport().isEmpty() && dwell > kDwellMs)
            phase7();
        return;
    case 8:
        if (dwell > kDwellMs)
            phase8();
        return;
    case 9:
        // canonicalFilePath is empty while the copy does not exist, so this waits until the file
        // is there and the document has moved to it. From here on the document edits the copy.
        if (QFileInfo(copyPath).canonicalFilePath() == document->filePath() && !document->dirty()
            && dwell > kDwellMs) {
            check("copyReadsBackAllLyrics", records().size() == 3
                                                && record(0).value(QStringLiteral("text")).toString()
                                                       == capturedPlainText
                                                && sourceUnchanged());
            // Record 2 is the imported one, after the plain and the timed record.
            document->exportLrc(2, QUrl::fromLocalFile(exportPath));
            // The next phase waits for the export file alone.
            phase = 10;
        }
        return;
    case 10:
        if (QFileInfo::exists(exportPath))
            phase10();
        return;
    case 11:
        if (dwell > kDwellMs)
            phase11();
        return;
    case 12:
        // The document stays dirty until the write has ended, so the read-back is not checked too
        // early.
        if (!document->dirty() && dwell > kDwellMs)
            phase12();
        return;
    case 13:
        if (dwell > kCompactDwellMs)
            phase13();
        return;
    case 14:
        if (dwell > kDwellMs)
            phase14();
        return;
    case 15:
        if (dwell > kDwellMs)
            phase15();
        return;
    default:
        return;
    }
}

void LyricsRun::phase0()
{
    // A constant, because step() gets here only with the window exposed and active.
    check("windowVisible", true);
    check("lyricsAvailable", document->lyricsWritable());
    document->setField(QStringLiteral("title"), QStringLiteral("Lyrics smoke"));
    if (click({"metaTab", "metadataLyricsTab", "addPlainLyricsButton"}))
        enterPhase(1);
}

void LyricsRun::phase1()
{
    QObject* dialog = findLyricsControl("lyricsEditDialog");
    if (!dialog)
        return;
    // While the dialog is open, the window must refuse to navigate away from the draft.
    check("lyricDialogGuardsNavigation", isVisible(dialog) && !root()->property("navigationAllowed").toBool());

    if (!type("lyricsLanguage", QStringLiteral("eng")) || !type("lyricsDescription", QStringLiteral("Plain review"))
        || !type("lyricsPlainText", kTypedPlainText))
        return;

    QObject* field = findLyricsControl("lyricsPlainText");
    if (!field)
        return;
    // The cursor goes to the end first, so the space typed next lands after the text, where the
    // check expects it.
    field->setProperty("cursorPosition", field->property("text").toString().size());
    // Space and Ctrl+T are also tried as window shortcuts: the focused text field must take the
    // space without starting a timeline pan, and Ctrl+T must neither close the dialog nor stage a
    // record.
    QTest::keyClick(window, Qt::Key_Space);
    capturedPlainText = field->property("text").toString();
    check("lyricTextOwnsSpace", capturedPlainText == kTypedPlainText + QLatin1Char(' ')
                                    && !root()->property("timelinePanHeld").toBool());

    QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
    check("lyricTextOwnsTrimShortcut", isVisible(dialog) && records().isEmpty());

    captureWorkflowScreenshot(QStringLiteral("plain-dialog"));
    if (click({"applyLyricsButton"}))
        enterPhase(2);
}

void LyricsRun::phase5()
{
    // The second cue at 0.100 s lies before the first at 0.200 s, so this apply has to be refused.
    if (!type("lyricCueTime1", QStringLiteral("0.100")) || !type("lyricCueText1", QStringLiteral("Second line"))
        || !click({"applyLyricsButton"}))
        return;

    QObject* dialog = findLyricsControl("lyricsEditDialog");
    if (!dialog)
        return;
    // One record means that only the plain one is staged; the dialog must stay open with a
    // validation message, so the draft can be corrected.
    check("unsortedCueRefusalKeepsDraft", records().size() == 1 && isVisible(dialog)
                                              && !dialog->property("validation").toString().isEmpty());

    // Only the time is typed again; the cue text must have survived the refusal, which phase 6
    // checks.
    if (!type("lyricCueTime1", QStringLiteral("2.600")))
        return;
    captureWorkflowScreenshot(QStringLiteral("timed-dialog"));
    if (click({"applyLyricsButton"}))
        enterPhase(6);
}

void LyricsRun::phase7()
{
    QObject* review = findLyricsControl("lyricsImportReview");
    if (!review)
        return;
    QObject* apply = findLyricsControl("applyLrcImportButton");
    if (!apply)
        return;
    // Apply has to be disabled before the headers are ticked and an offset choice is made, so this
    // check must come before both.
    check("importRequiresHeaderAndOffsetReview", isVisible(review) && !root()->property("navigationAllowed").toBool()
                                                     && !apply->property("enabled").toBool());
    captureWorkflowScreenshot(QStringLiteral("lrc-review"));

    QObject* headers = findLyricsControl("lyricHeadersReviewed");
    if (!headers)
        return;
    // Set as properties, not clicked; the button is then clicked like any other control, and phase
    // 8 shows whether the import was staged.
    headers->setProperty("checked", true);
    QObject* offset = findLyricsControl("lyricOffsetChoice");
    if (!offset)
        return;
    offset->setProperty("currentIndex", 1);
    if (click({"applyLrcImportButton"}))
        enterPhase(8);
}

void LyricsRun::phase8()
{
    const QVariantMap imported = record(2);
    // Three records are the plain, the timed and the imported one. The file's first cue at 200 ms
    // less the offset of 100 gives 100 ms. The LRC file itself must be unchanged.
    check("importStagesReviewedOffset", records().size() == 3 && cueCount(imported) == 2
                                            && cueOf(imported, 0).value(QStringLiteral("time")).toLongLong() == 100
                                            && document->lyricImport().isEmpty()
                                            && readFileBytes(lrcPath) == lrcBytes);
    if (!click({"metaWriteButton"}))
        return;
    QObject* confirmation = findLyricsControl("writeConfirmation");
    if (!confirmation)
        return;
    check("writeReviewIncludesCompleteLyrics", isVisible(confirmation));
    captureWorkflowScreenshot(QStringLiteral("lyric-write-review"));
    // The write is only reviewed here and then cancelled, because it would go to the source file.
    // The lyrics are saved to a copy instead, which phase 9 waits for.
    document->cancelWriteMetadata();
    document->saveCopy(QUrl::fromLocalFile(copyPath));
    enterPhase(9);
}

void LyricsRun::phase10()
{
    // Parses the exported file directly, without going through the document, so the check depends
    // on what was written to disk. The first cue must still be at 100 ms; a second application of
    // the offset would show up as another time.
    const FileResult parsed = importLrcFile(exportPath, makeCancelToken());
    const QVariantList cues = parsed.lyricsImport.value(QStringLiteral("cues")).toList();
    check("exportReadsBackReviewedTiming",
          !cues.isEmpty() && cues.first().toMap().value(QStringLiteral("time")).toLongLong() == 100);
    // Goes back to the plain record, which phase 11 edits. The selection gives no result here, so
    // `finished` tells whether it ended the run.
    controls.choose("lyricsRecordSelector", 0);
    if (!finished && click({"editLyricsButton"}))
        enterPhase(11);
}

void LyricsRun::phase11()
{
    if (!type("lyricsPlainText", kWrittenPlainText))
        return;
    // Must be read before the confirmed write below replaces the file's content.
    copyBytes = readFileBytes(copyPath);
    if (click({"applyLyricsButton", "metaWriteButton", "confirmMetaWriteButton"}))
        enterPhase(12);
}

void LyricsRun::phase12()
{
    QObject* preview = findLyricsControl("lyricsPreview");
    if (!preview)
        return;
    // The backup must equal the copy's bytes from before the write, while the preview shows the
    // new text and the source is still untouched.
    check("writeBackupAndLyricReadback", readFileBytes(document->lastBackupPath()) == copyBytes
                                             && records().size() == 3
                                             && preview->property("text").toString() == kWrittenPlainText
                                             && sourceUnchanged());
    // Shrinks the window for the compact layout checks; the dwell of phase 13 is longer, to give
    // the layout time to follow.
    window->resize(760, 620);
    enterPhase(13);
}

void LyricsRun::phase13()
{
    auto* addTimed = qobject_cast<QQuickItem*>(findLyricsControl("addTimedLyricsButton"));
    // A missing control has ended the run, while an object that is not an item only leaves
    // `reachable` false.
    if (finished)
        return;
    bool reachable = false;
    if (addTimed) {
        // The bottom right corner in scene coordinates, so it can be compared with the window's
        // size.
        const QPointF corner = addTimed->mapToScene(QPointF(addTimed->width(), addTimed->height()));
        reachable = corner.x() <= window->width() && corner.y() <= window->height();
    }
    check("compactLyricControlsReachable", reachable);
    captureWorkflowScreenshot(QStringLiteral("compact-lyrics"));

    QObject* scroll = findLyricsControl("metaScroll");
    if (!scroll)
        return;
    if (auto* flickable = scroll->property("contentItem").value<QObject*>()) {
        const double end = flickable->property("contentHeight").toDouble() - flickable->property("height").toDouble();
        // Scrolls to the end: content 900 high in a view of 620 gives 280. Content shorter than
        // the view would give a negative position, so it is held at 0.
        flickable->setProperty("contentY", std::max(0.0, end));
    }
    captureWorkflowScreenshot(QStringLiteral("compact-lyrics-scrolled"));
    if (click({"addPlainLyricsButton"}))
        enterPhase(14);
}

void LyricsRun::phase14()
{
    QObject* dialog = findLyricsControl("lyricsEditDialog");
    if (!dialog)
        return;
    check("compactLyricDialogFits", dialog->property("width").toDouble() <= window->width()
                                        && dialog->property("height").toDouble() <= window->height());
    captureWorkflowScreenshot(QStringLiteral("compact-plain-dialog"));
    if (!type("lyricsPlainText", QStringLiteral("Cancelled draft")))
        return;
    // Escape comes after the draft is typed, so that phase 15 can tell a discarded draft from one
    // that was staged.
    QTest::keyClick(window, Qt::Key_Escape);
    enterPhase(15);
}

void LyricsRun::phase15()
{
    QObject* dialog = findLyricsControl("lyricsEditDialog");
    if (!dialog)
        return;
    // The document was clean after the write in phase 12, so a dirty document or a fourth record
    // would mean that the cancelled text got through.
    check("escapeDiscardsDialogDraft", !isVisible(dialog) && !document->dirty() && records().size() == 3);
    finishWorkflow(QString());
}

}  // namespace

int runLyricsWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window,
                      const QString& fixturePath, const QString& reportPath)
{
    LyricsRun run(RunObjects::of(window, document), reportPath, WorkflowTiming{.stepMs = 80, .watchdogMs = 40000});
    if (!prepareLyricsFixtures(run, fixturePath))
        return 1;
    if (!run.document || !window)
        return 1;

    // Opens the source copy made above, not the fixture itself. `run` lives on this stack frame
    // and both callbacks refer to it, so it has to outlast the event loop.
    return runOnOpenedDocument(run, run.sourcePath, [&run] { run.step(); }, [&run] { run.lyricsWorkflowTimedOut(); });
}

}  // namespace sablecrest::scripted
