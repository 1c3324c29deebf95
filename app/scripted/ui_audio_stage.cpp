// The UI run's stage 3: audio edits, processing and export, the compact audio
// layout, full screen and the final gate.
//
// The stage continues phase 17 in the tick the timeline checks end: it takes
// the clipboard snapshot before anything writes to the clipboard, then drives
// the timeline's menu, the audio clipboard and history, the text fields' own
// clipboard, trim, cut and delete, the edit buttons and the unsaved-audio
// guard. Phases 21 to 28 process, normalise, preview and export the edit;
// phases 26, 27, 19 and 20 check the compact layout and full screen, and the
// last one reads the stage's gate and ends the run.

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "scripted/clipboard_guard.h"
#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

namespace {

const QString kSessionClipFormat = QStringLiteral("application/x-hesk-sablecrest-session-clip");

// A state a phase waits for after its dwell (a window resize, full screen,
// a seek while paused) is read at the latest this long after the dwell, so a
// platform that never reaches it fails the check instead of the watchdog.
constexpr qint64 kStateBoundMs = 3000;

// The 84 keys of the final gate, read in this order.
const QStringList& finalGateKeys()
{
    static const QStringList keys{
        QStringLiteral("selectionMetrics"),
        QStringLiteral("calibratedPressure"),
        QStringLiteral("visibleZoomSelection"),
        QStringLiteral("visibleFitTimeline"),
        QStringLiteral("fontDefaultFourPixelsHigher"),
        QStringLiteral("fontPreferenceRangeVisible"),
        QStringLiteral("fontZoomInTwoPixels"),
        QStringLiteral("fontZoomOutTwoPixels"),
        QStringLiteral("fontMaximumAppliedAcrossUi"),
        QStringLiteral("fontMinimumAppliedAcrossUi"),
        QStringLiteral("typedDurationCreatesSelection"),
        QStringLiteral("typedDurationFitsNearEnd"),
        QStringLiteral("typedDurationCapsToTimeline"),
        QStringLiteral("typedDurationLeftAnchor"),
        QStringLiteral("typedDurationRightAnchor"),
        QStringLiteral("typedDurationInteriorAnchor"),
        QStringLiteral("typedDurationRefusal"),
        QStringLiteral("typedDurationEscape"),
        QStringLiteral("selectionMoveReturnsToAnchor"),
        QStringLiteral("selectionMoveHoverCursor"),
        QStringLiteral("selectionMoveGrabCursor"),
        QStringLiteral("selectionInteriorClickPreservesRange"),
        QStringLiteral("selectionMovePreservesLengthAndPlayhead"),
        QStringLiteral("selectionMoveClampsLeft"),
        QStringLiteral("selectionMoveClampsRight"),
        QStringLiteral("zoomedSelectionMove"),
        QStringLiteral("timeRailCursor"),
        QStringLiteral("timeRailSeekPreservesSelection"),
        QStringLiteral("timeRailDragPreservesSelection"),
        QStringLiteral("trackSelectionCursor"),
        QStringLiteral("trackClickOnlySelects"),
        QStringLiteral("keyboardSelectionMenu"),
        QStringLiteral("compactSelectionMenuReachable"),
        QStringLiteral("textUndoKeepsAudioHistory"),
        QStringLiteral("selectionContextMenu"),
        QStringLiteral("audioCopyShortcut"),
        QStringLiteral("audioPasteShortcut"),
        QStringLiteral("audioUndoShortcut"),
        QStringLiteral("audioRedoShortcut"),
        QStringLiteral("textCopyOwnership"),
        QStringLiteral("trimDoesNotStealTextFocus"),
        QStringLiteral("trimShortcut"),
        QStringLiteral("audioCutShortcut"),
        QStringLiteral("deleteKeepsClipboard"),
        QStringLiteral("selectionStartDrag"),
        QStringLiteral("selectionEndDrag"),
        QStringLiteral("selectionHandleKeyboard"),
        QStringLiteral("selectionHandleCannotCross"),
        QStringLiteral("selectionEdgeHandles"),
        QStringLiteral("wheelZoomAnchored"),
        QStringLiteral("shiftWheelPan"),
        QStringLiteral("spaceDragPan"),
        QStringLiteral("zoomedHandleDrag"),
        QStringLiteral("zoomOutClamped"),
        QStringLiteral("spaceKeepsTextOwnership"),
        QStringLiteral("audioFooterSeventyFivePercent"),
        QStringLiteral("timelineMovedUp"),
        QStringLiteral("largeClippingWarning"),
        QStringLiteral("technicalInspector"),
        QStringLiteral("wideMetadataColumns"),
        QStringLiteral("filenameAboveMetadata"),
        QStringLiteral("inspectorRightRail"),
        QStringLiteral("metadataFillsHeight"),
        QStringLiteral("waveformDecoded"),
        QStringLiteral("playerOnlyInAudio"),
        QStringLiteral("waveformPointerSelection"),
        QStringLiteral("cutStaged"),
        QStringLiteral("trimStaged"),
        QStringLiteral("audioUndo"),
        QStringLiteral("audioRedo"),
        QStringLiteral("audioNavigationGuard"),
        QStringLiteral("audioEscapeKeepsDraft"),
        QStringLiteral("processingControls"),
        QStringLiteral("processingModalGuard"),
        QStringLiteral("peakNormalization"),
        QStringLiteral("processedPreview"),
        QStringLiteral("processedPreviewDecoded"),
        QStringLiteral("processedScrubMapping"),
        QStringLiteral("processingUndoInvalidatesPreview"),
        QStringLiteral("processingRedo"),
        QStringLiteral("audioExportVerified"),
        QStringLiteral("compactAudioExportReachable"),
        QStringLiteral("fullscreenEntered"),
        QStringLiteral("fullscreenExited"),
    };
    return keys;
}

// The stage's view of the run: lookups, input and the values its checks read.
class AudioStage {
public:
    explicit AudioStage(UiWorkflowContext& run) : m_run(run) {}

    void registerPhases();

private:
    QQuickWindow* window() const { return m_run.window; }
    AudioDocument* document() const { return m_run.document; }
    AudioEditor* editor() const { return m_run.editor; }

    QObject* control(const char* name) const { return findUiControl(window(), name); }
    QQuickItem* item(const char* name) const { return qobject_cast<QQuickItem*>(control(name)); }
    bool shown(const char* name) const
    {
        QObject* found = control(name);
        return found && found->property("visible").toBool();
    }
    void click(const char* name) const { invokeClick(control(name)); }
    void focus(const char* name) const
    {
        if (QQuickItem* found = item(name))
            found->forceActiveFocus();
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QTest::keyClick(window(), key, modifiers);
    }
    void standardKey(QKeySequence::StandardKey standard) const { pressStandardKey(window(), standard); }
    void shot(const QString& name) { m_run.captureUiScreenshot(name); }
    void check(const char* key, bool holds) { m_run.check(key, holds); }

    bool busy() const { return document()->busy(); }
    bool navigationAllowed() const { return window()->property("navigationAllowed").toBool(); }
    qint64 outputIs() const { return editor()->outputDuration(); }
    bool selectionIs(qint64 start, qint64 end) const
    {
        return editor()->selectionStart() == start && editor()->selectionEnd() == end;
    }
    void select(qint64 start, qint64 end) const { editor()->select(start, end); }
    bool fullScreen() const { return window()->visibility() == QWindow::FullScreen; }
    bool fixtureExists(const QString& name) const { return QFileInfo::exists(m_run.fixturePath(name)); }
    QUrl fixtureUrl(const QString& name) const { return QUrl::fromLocalFile(m_run.fixturePath(name)); }
    // The Part's dwell as a minimum, then the state itself (within the bound).
    bool dwelled(qint64 minimumMs, bool reached) const
    {
        const qint64 elapsed = m_run.elapsed();
        return elapsed > minimumMs && (reached || elapsed > minimumMs + kStateBoundMs);
    }
    bool windowSizeIs(int width, int height) const
    {
        QQuickItem* content = window()->contentItem();
        return window()->width() == width && window()->height() == height && content
               && content->width() == width && content->height() == height;
    }
    bool scrubMapped() const
    {
        return std::abs(document()->position() - 1500) < 10 && std::abs(editor()->sourcePosition() - 3500) < 10;
    }
    static QByteArray clipboardBytes(const QString& format)
    {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        return data ? data->data(format) : QByteArray();
    }
    static QString clipboardText() { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }
    // Sets the Flickable's contentY to its bottom (never below 0) or its top.
    void scrollAudio(bool toBottom) const
    {
        QObject* scroll = control("audioScroll");
        if (!scroll)
            return;
        const double bottom = scroll->property("contentHeight").toDouble() - scroll->property("height").toDouble();
        scroll->setProperty("contentY", toBottom ? std::max(0.0, bottom) : 0.0);
    }

    void editsAndClipboard();
    void processingDialog();
    void normalised();
    void previewReady();
    void previewPlaying();
    void scrubUndoAndExport();
    void exported();
    void clippingRefused();
    void compactAudio();
    void compactFooter();
    void fullScreenEntered();
    void fullScreenLeftAndGate();

    UiWorkflowContext& m_run;
};

void AudioStage::registerPhases()
{
    // Each block captures the stage by value: it lives as long as the run's
    // phase table.
    auto& phases = m_run.phases;
    m_run.secondHalves[17] = [stage = *this]() mutable { stage.editsAndClipboard(); };
    phases[21] = {[stage = *this] { return stage.m_run.elapsed() > 100; },
                  [stage = *this]() mutable { stage.processingDialog(); }};
    phases[22] = {[stage = *this] { return !stage.busy(); }, [stage = *this]() mutable { stage.normalised(); }};
    phases[23] = {[stage = *this] {
                      return !stage.busy() && stage.document()->processedPreview() && stage.document()->seekable();
                  },
                  [stage = *this]() mutable { stage.previewReady(); }};
    phases[24] = {[stage = *this] { return stage.document()->playing() && stage.document()->position() > 200; },
                  [stage = *this]() mutable { stage.previewPlaying(); }};
    phases[25] = {[stage = *this] { return stage.dwelled(150, stage.scrubMapped()); },
                  [stage = *this]() mutable { stage.scrubUndoAndExport(); }};
    phases[18] = {[stage = *this] { return !stage.busy(); }, [stage = *this]() mutable { stage.exported(); }};
    phases[28] = {[stage = *this] { return !stage.busy(); }, [stage = *this]() mutable { stage.clippingRefused(); }};
    phases[26] = {[stage = *this] { return stage.dwelled(150, stage.windowSizeIs(800, 640)); },
                  [stage = *this]() mutable { stage.compactAudio(); }};
    phases[27] = {[stage = *this] { return stage.m_run.elapsed() > 150; },
                  [stage = *this]() mutable { stage.compactFooter(); }};
    phases[19] = {[stage = *this] { return stage.dwelled(600, stage.fullScreen()); },
                  [stage = *this]() mutable { stage.fullScreenEntered(); }};
    phases[20] = {[stage = *this] { return stage.dwelled(600, !stage.fullScreen()); },
                  [stage = *this]() mutable { stage.fullScreenLeftAndGate(); }};
}

// Phase 17, after the timeline checks, in the same tick.
void AudioStage::editsAndClipboard()
{
    // Nothing below writes to the clipboard before the user's contents are
    // kept; the timeline is looked up first.
    QQuickItem* timeline = item("timelineContent");
    if (!timeline || !snapshotClipboard(m_run.clipboardSnapshot)) {
        m_run.finishUiWorkflow(false, QStringLiteral("Cannot safely preserve clipboard for edit checks."));
        return;
    }

    // The selection's context menu, by the pointer and by the keyboard.
    timeline->forceActiveFocus();
    select(1000, 2000);
    if (QQuickItem* waveform = item("waveformTimeline"))
        QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier,
                          roundedPoint(waveform->mapToScene(QPointF(waveform->width() * 0.5, waveform->height() * 0.5))));
    QTest::qWait(40);
    check("selectionContextMenu", shown("selectionContextMenu") && selectionIs(1000, 2000) && !navigationAllowed());
    shot(QStringLiteral("selection-menu"));
    key(Qt::Key_Escape);
    timeline->forceActiveFocus();
    key(Qt::Key_F10, Qt::ShiftModifier);
    check("keyboardSelectionMenu", shown("selectionContextMenu"));
    key(Qt::Key_Escape);

    // The audio clipboard and history through the standard keys.
    timeline->forceActiveFocus();
    standardKey(QKeySequence::Copy);
    check("audioCopyShortcut", editor()->canPaste() && !editor()->edited());
    select(6000, 6000);
    standardKey(QKeySequence::Paste);
    check("audioPasteShortcut",
          outputIs() == 9000 && selectionIs(6000, 7000) && editor()->requiresProcessedPreview());
    shot(QStringLiteral("pasted-audio"));
    standardKey(QKeySequence::Undo);
    check("audioUndoShortcut", outputIs() == 8000);
    standardKey(QKeySequence::Redo);
    check("audioRedoShortcut", outputIs() == 9000);

    // A text field keeps its own clipboard, history and Ctrl+T.
    focus("selectionStart");
    standardKey(QKeySequence::SelectAll);
    standardKey(QKeySequence::Copy);
    check("textCopyOwnership", !editor()->canPaste() && clipboardText().contains(QLatin1String("6.000"))
                                   && outputIs() == 9000);
    standardKey(QKeySequence::Undo);
    check("textUndoKeepsAudioHistory", outputIs() == 9000);
    key(Qt::Key_T, Qt::ControlModifier);
    check("trimDoesNotStealTextFocus", outputIs() == 9000);

    // Trim, cut and delete on the focused timeline.
    timeline->forceActiveFocus();
    select(1000, 2000);
    key(Qt::Key_T, Qt::ControlModifier);
    check("trimShortcut", outputIs() == 1000);
    standardKey(QKeySequence::Undo);
    select(1000, 2000);
    standardKey(QKeySequence::Cut);
    check("audioCutShortcut", outputIs() == 8000 && editor()->canPaste());
    const QByteArray clip = clipboardBytes(kSessionClipFormat);
    select(0, 1000);
    key(Qt::Key_Delete);
    check("deleteKeepsClipboard", outputIs() == 7000 && clipboardBytes(kSessionClipFormat) == clip);

    // The edit buttons, then the guard on leaving unsaved audio edits.
    editor()->reset();
    shot(QStringLiteral("audio-selection"));
    select(1000, 3000);
    click("cutAudioButton");
    check("cutStaged", editor()->edited() && outputIs() == 6000);
    editor()->undo();
    check("audioUndo", outputIs() == 8000);
    editor()->redo();
    check("audioRedo", outputIs() == 6000);
    select(0, 3000);
    click("trimAudioButton");
    check("trimStaged", outputIs() == 3000);
    document()->requestClose();
    check("audioNavigationGuard", shown("audioUnsavedDialog"));
    key(Qt::Key_Escape);
    check("audioEscapeKeepsDraft", editor()->edited() && !shown("audioUnsavedDialog"));

    click("audioProcessingButton");
    m_run.enterPhase(21);
}

void AudioStage::processingDialog()
{
    const bool dialogShown = shown("audioProcessingDialog");
    check("processingModalGuard", dialogShown && !navigationAllowed());
    editUiText(window(), "audioGain", QStringLiteral("-6"));
    editUiText(window(), "audioFadeIn", QStringLiteral("0.250"));
    editUiText(window(), "audioFadeOut", QStringLiteral("0.400"));
    shot(QStringLiteral("audio-processing"));
    click("applyAudioProcessingButton");
    check("processingControls", dialogShown && editor()->gainDb() == -6.0 && editor()->fadeIn() == 250
                                    && editor()->fadeOut() == 400);
    // The dialog again; its Peak Normalize starts the editor's job.
    click("audioProcessingButton");
    click("normalizeAudioButton");
    m_run.enterPhase(22);
}

void AudioStage::normalised()
{
    check("peakNormalization", editor()->gainDb() > 0 && editor()->edited());
    click("previewEditsButton");
    m_run.enterPhase(23);
}

void AudioStage::previewReady()
{
    const QString savedCopy = QFileInfo(m_run.suggestedSaveUrl.toLocalFile()).canonicalFilePath();
    check("processedPreview", editor()->edited() && std::abs(document()->duration() - 3000) < 5
                                  && document()->filePath() == savedCopy);
    document()->togglePlayback();
    m_run.phaseMark = m_run.decodedBufferCount();
    m_run.enterPhase(24);
}

void AudioStage::previewPlaying()
{
    check("processedPreviewDecoded", m_run.phaseMark < m_run.decodedBufferCount());
    shot(QStringLiteral("processed-preview"));
    document()->togglePlayback();
    // Source 3500 lies in the kept source range 3000 to 5000, which follows
    // the first second of the output: it plays at output 1500.
    editor()->scrub(3500);
    m_run.enterPhase(25);
}

void AudioStage::scrubUndoAndExport()
{
    check("processedScrubMapping", scrubMapped());
    const double normalisedGain = editor()->gainDb();
    editor()->undo();
    check("processingUndoInvalidatesPreview", !document()->processedPreview() && editor()->gainDb() == -6.0);
    editor()->redo();
    check("processingRedo", editor()->gainDb() == normalisedGain);
    editor()->exportTo(fixtureUrl(QStringLiteral("rendered-cut.wav")));
    m_run.enterPhase(18);
}

void AudioStage::exported()
{
    check("audioExportVerified", fixtureExists(QStringLiteral("rendered-cut.wav")) && !editor()->edited());
    shot(QStringLiteral("audio-edited"));
    editor()->setEffects(24.0, editor()->fadeIn(), editor()->fadeOut());
    editor()->exportTo(fixtureUrl(QStringLiteral("must-not-clip.wav")));
    m_run.enterPhase(28);
}

void AudioStage::clippingRefused()
{
    check("largeClippingWarning", editor()->status().contains(QLatin1String("would clip"))
                                      && !fixtureExists(QStringLiteral("must-not-clip.wav")));
    shot(QStringLiteral("large-warning"));
    editor()->undo();
    window()->setWidth(800);
    window()->setHeight(640);
    m_run.enterPhase(26);
}

void AudioStage::compactAudio()
{
    shot(QStringLiteral("compact-audio"));
    focus("timelineContent");
    key(Qt::Key_F10, Qt::ShiftModifier);
    QTest::qWait(40);
    QObject* menu = control("selectionContextMenu");
    auto* menuContent = menu ? menu->property("contentItem").value<QQuickItem*>() : nullptr;
    check("compactSelectionMenuReachable",
          menuContent && menuContent->mapToScene(QPointF(0, 0)).y() >= 0
              && menuContent->mapToScene(QPointF(menuContent->width(), menuContent->height())).y()
                     <= window()->height());
    shot(QStringLiteral("compact-selection-menu"));
    key(Qt::Key_Escape);
    scrollAudio(true);
    m_run.enterPhase(27);
}

void AudioStage::compactFooter()
{
    QQuickItem* exportButton = item("exportAudioButton");
    check("compactAudioExportReachable",
          exportButton && exportButton->mapToScene(QPointF(0, exportButton->height())).y() <= window()->height());
    shot(QStringLiteral("compact-audio-footer"));
    window()->setWidth(1440);
    window()->setHeight(900);
    scrollAudio(false);
    if (QObject* action = control("fullScreenAction"))
        QMetaObject::invokeMethod(action, "trigger", Qt::DirectConnection);
    m_run.enterPhase(19);
}

void AudioStage::fullScreenEntered()
{
    check("fullscreenEntered", fullScreen());
    shot(QStringLiteral("fullscreen"));
    // The window's Escape shortcut leaves full screen.
    key(Qt::Key_Escape);
    m_run.enterPhase(20);
}

void AudioStage::fullScreenLeftAndGate()
{
    check("fullscreenExited", !fullScreen());
    const bool passed = gateHolds(m_run.evidence, finalGateKeys());
    m_run.finishUiWorkflow(passed, passed ? QString() : QStringLiteral("Audio timeline/workspace assertions failed."));
}

}  // namespace

void registerUiAudioStage(UiWorkflowContext& run)
{
    AudioStage(run).registerPhases();
}

}  // namespace sablecrest::scripted
