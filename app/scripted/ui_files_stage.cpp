// The UI run's stage 2: files dropped on the window, the file rail and its
// navigation, the wide metadata layout, then the waveform timeline (the first
// half of the tick that opens stage 3).

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

namespace {

using Range = std::pair<qlonglong, qlonglong>;

QQuickItem* uiItem(const UiWorkflowContext& run, const char* name)
{
    return qobject_cast<QQuickItem*>(findUiControl(run.window, name));
}

// The item-local point (fx x width, fy x height) in the scene, rounded.
QPoint scenePoint(const QQuickItem* item, double fx, double fy)
{
    return roundedPoint(item->mapToScene(QPointF(fx * item->width(), fy * item->height())));
}

// An item-local point in pixels, in the scene, rounded.
QPoint sceneAt(const QQuickItem* item, double x, double y)
{
    return roundedPoint(item->mapToScene(QPointF(x, y)));
}

int fontPixelSize(const QObject* control)
{
    return control ? control->property("font").value<QFont>().pixelSize() : -1;
}

bool visibleControl(const UiWorkflowContext& run, const char* name)
{
    QObject* control = findUiControl(run.window, name);
    return control && control->property("visible").toBool();
}

double widthOf(const QObject* control)
{
    return control ? control->property("width").toDouble() : 0.0;
}

QString canonicalPath(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

void press(QQuickWindow* window, const QPoint& point)
{
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, point);
}

void moveTo(QQuickWindow* window, const QPoint& point, int delay)
{
    QTest::mouseMove(window, point, delay);
}

void release(QQuickWindow* window, const QPoint& point)
{
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, point);
}

// Press at `from`, one move to `to` with `delay`, release there.
void dragBetween(QQuickWindow* window, const QPoint& from, const QPoint& to, int delay)
{
    press(window, from);
    moveTo(window, to, delay);
    release(window, to);
}

void key(QQuickWindow* window, Qt::Key pressed, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(window, pressed, modifiers);
}

// The file rail has slid to the width it is heading for.
bool railAtRest(const UiWorkflowContext& run)
{
    QQuickItem* rail = uiItem(run, "fileRail");
    return !rail || rail->width() == rail->implicitWidth();
}

// Multi-file drop: three more files onto the window; the current file is
// among them twice, so a correct merge leaves three.
void dropRailFiles(UiWorkflowContext& run)
{
    if (!QFile::copy(run.smokeFixturePath, run.secondTrackPath)
        || !QFile::copy(run.smokeFixturePath, run.thirdTrackPath)) {
        run.finishUiWorkflow(false, QStringLiteral("Could not create rail fixtures."));
        return;
    }
    // The phase clock keeps running: nothing in phases 10 to 14 reads it.
    run.phase = 10;
    QMimeData data;
    data.setUrls({run.suggestedSaveUrl, QUrl::fromLocalFile(run.secondTrackPath),
                  QUrl::fromLocalFile(run.thirdTrackPath), run.suggestedSaveUrl});
    QDragEnterEvent enter(QPoint(450, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(run.window, &enter);
    QDropEvent drop(QPointF(450.0, 30.0), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier, QEvent::Drop);
    QCoreApplication::sendEvent(run.window, &drop);

    AudioDocument* document = run.document;
    if (document->busy() || document->files().size() != 3)
        return;  // an open runs; its result leads on to the rail steps
    run.check("navigationAllowedAfterDrop", run.window->property("navigationAllowed").toBool());
    QObject* next = findUiControl(run.window, "nextFileAction");
    run.check("nextEnabledAfterDrop", next && next->property("enabled").toBool());
    run.evidence.insert(QStringLiteral("nextIndexAfterDrop"), document->currentFileIndex());
    run.check("multiFileDrop", true);
    run.phase = 11;
    run.after(240, [&run] { checkNavigationFocus(run); });
}

// Phase 15: the rail with one file, the stage's gate, the inspector.
void singleFilePhase(UiWorkflowContext& run)
{
    AudioDocument* document = run.document;
    QObject* rail = findUiControl(run.window, "fileRail");
    run.check("singleFileRailHidden", document->files().size() == 1 && widthOf(rail) < 1);
    run.captureUiScreenshot(QStringLiteral("single-file"));
    static const QStringList gate{
        QStringLiteral("multiFileDrop"),       QStringLiteral("fileRailVisible"),
        QStringLiteral("f2NextFile"),          QStringLiteral("f1PreviousFile"),
        QStringLiteral("fileNavigationGuard"), QStringLiteral("navigationEscapeKeepsDraft"),
        QStringLiteral("railHomeKey"),         QStringLiteral("railEndKey"),
        QStringLiteral("singleFileRailHidden"),
    };
    if (!gateHolds(run.evidence, gate) || !run.editor) {
        run.finishUiWorkflow(false, QStringLiteral("File rail/navigation assertions failed."));
        return;
    }
    const QVariantMap technical = document->technical();
    run.check("technicalInspector", technical.value(QStringLiteral("codec")) == QVariant(QStringLiteral("mp3"))
                                        && technical.value(QStringLiteral("sampleRate")).toInt() > 0);
    run.window->resize(1440, 900);
    run.enterPhase(16);
}

// Phase 16: the wide metadata layout, then the Audio workspace.
void wideMetadataPhase(UiWorkflowContext& run)
{
    run.captureUiScreenshot(QStringLiteral("wide-meta"));
    QObject* workspace = findUiControl(run.window, "workspace");
    run.check("wideMetadataColumns", workspace && workspace->property("wide").toBool());
    QQuickItem* filename = uiItem(run, "filenamePanel");
    QQuickItem* metadata = uiItem(run, "metadataPanel");
    QQuickItem* inspector = uiItem(run, "inspectorRail");
    run.check("filenameAboveMetadata",
              filename && metadata && scenePoint(filename, 0, 0).y() < scenePoint(metadata, 0, 0).y());
    run.check("inspectorRightRail", inspector && metadata && inspector->isVisible()
                                        && scenePoint(inspector, 0, 0).x()
                                               > scenePoint(metadata, 0, 0).x() + metadata->width());
    run.check("metadataFillsHeight", metadata && metadata->height() > 430);
    invokeClick(findUiControl(run.window, "audioTab"));
    // The window leaves the waveform to the run in this mode.
    run.editor->prepare();
    run.enterPhase(17);
}

// Phase 17, first half: the audio layout and the waveform timeline driven
// with the mouse and the keyboard.
class TimelineChecks {
public:
    explicit TimelineChecks(UiWorkflowContext& run)
        : m_run(run),
          m_window(run.window),
          m_document(run.document),
          m_editor(run.editor)
    {
    }

    // False when the run has ended.
    bool run();

private:
    UiWorkflowContext& m_run;
    QQuickWindow* m_window;
    AudioDocument* m_document;
    AudioEditor* m_editor;
    QQuickItem* m_timeline = nullptr;  // waveformTimeline
    QQuickItem* m_strip = nullptr;     // timelineContent
    QQuickItem* m_pointer = nullptr;   // timelinePointerArea
    QQuickItem* m_viewport = nullptr;  // timelineViewport
    // The playhead that the clicks below the rail must leave alone.
    qlonglong m_playhead = 0;
    // The selection the pointer made; the checks return to it.
    Range m_pointerSelection;

    Range selection() const { return {m_editor->selectionStart(), m_editor->selectionEnd()}; }
    bool selectionIs(qlonglong start, qlonglong end) const { return selection() == Range(start, end); }
    int cursorShape() const { return m_pointer ? m_pointer->property("cursorShape").toInt() : -1; }
    double zoom() const { return m_timeline->property("zoom").toDouble(); }
    double contentX() const { return m_viewport->property("contentX").toDouble(); }
    bool popupVisible() const { return visibleControl(m_run, "selectionDurationPopup"); }
    bool navigationAllowed() const { return m_window->property("navigationAllowed").toBool(); }
    bool panHeld() const { return m_window->property("timelinePanHeld").toBool(); }
    void typeDuration() { typeSelectionDuration(m_strip, m_window); }
    void typeDigit(Qt::Key digit)
    {
        m_strip->forceActiveFocus();
        key(m_window, digit);
        QTest::qWait(30);
    }

    void audioLayout();
    void pointerSelectionAndRail();
    void trackClick();
    void selectionMoves();
    void typedDurations();
    bool selectionAnalysis();
    void zoomToSelection();
    bool selectionHandles();
    void wheelAndPan();
};

bool TimelineChecks::run()
{
    m_timeline = uiItem(m_run, "waveformTimeline");
    m_strip = uiItem(m_run, "timelineContent");
    m_pointer = uiItem(m_run, "timelinePointerArea");
    m_viewport = uiItem(m_run, "timelineViewport");
    if (!m_timeline || !m_strip || !m_viewport) {
        m_run.finishUiWorkflow(false, QStringLiteral("Waveform timeline missing."));
        return false;
    }
    audioLayout();
    pointerSelectionAndRail();
    trackClick();
    selectionMoves();
    typedDurations();
    if (!selectionAnalysis())
        return false;
    zoomToSelection();
    if (!selectionHandles())
        return false;
    wheelAndPan();
    return !m_run.finished;
}

void TimelineChecks::audioLayout()
{
    QQuickItem* statusArea = uiItem(m_run, "audioStatusArea");
    const int statusSize = fontPixelSize(findUiControl(m_window, "audioStatusText"));
    const int preservationSize = fontPixelSize(findUiControl(m_window, "audioPreservationText"));
    m_run.check("audioFooterSeventyFivePercent",
                statusSize == 30 && preservationSize == 28 && statusArea && statusArea->height() >= 180);
    m_run.check("timelineMovedUp", scenePoint(m_timeline, 0, 0).y() < 320);
    m_run.check("waveformDecoded",
                m_editor->peaks().size() == 2048 && std::llabs(m_editor->sourceDuration() - 8000) <= 2);
    m_run.check("playerOnlyInAudio", visibleControl(m_run, "audioPanel") && !visibleControl(m_run, "statusFooter"));
}

void TimelineChecks::pointerSelectionAndRail()
{
    dragBetween(m_window, scenePoint(m_timeline, 0.25, 0.5), scenePoint(m_timeline, 0.75, 0.5), 60);
    m_run.check("waveformPointerSelection", m_editor->selectionEnd() - m_editor->selectionStart() > 3000);

    m_pointerSelection = selection();
    // The time rail: 10 pixels below the strip's top edge.
    const QPoint rail = sceneAt(m_strip, 0.6 * m_strip->width(), 10);
    moveTo(m_window, rail, 30);
    m_run.check("timeRailCursor", m_pointer && cursorShape() == Qt::PointingHandCursor);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, rail);
    m_run.check("timeRailSeekPreservesSelection",
                std::llabs(m_editor->timelinePosition() - 4800) < 30 && selection() == m_pointerSelection);
    dragBetween(m_window, rail, sceneAt(m_strip, 0.8 * m_strip->width(), 45), 30);
    m_run.check("timeRailDragPreservesSelection",
                std::llabs(m_editor->timelinePosition() - 6400) < 30 && selection() == m_pointerSelection);
}

void TimelineChecks::trackClick()
{
    m_playhead = m_editor->timelinePosition();
    const QPoint track = scenePoint(m_strip, 0.1, 0.5);
    moveTo(m_window, track, 30);
    m_run.check("trackSelectionCursor", cursorShape() == Qt::CrossCursor);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, track);
    m_run.check("trackClickOnlySelects", std::llabs(m_editor->selectionStart() - 800) < 30
                                             && m_editor->selectionStart() == m_editor->selectionEnd()
                                             && m_editor->timelinePosition() == m_playhead);
}

void TimelineChecks::selectionMoves()
{
    m_editor->select(2000, 4000);
    const QPoint inside = scenePoint(m_strip, 0.375, 0.5);
    moveTo(m_window, inside, 30);
    m_run.check("selectionMoveHoverCursor", cursorShape() == Qt::OpenHandCursor);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, inside);
    m_run.check("selectionInteriorClickPreservesRange", selectionIs(2000, 4000));
    press(m_window, inside);
    m_run.check("selectionMoveGrabCursor", cursorShape() == Qt::ClosedHandCursor);
    const QPoint middle = scenePoint(m_strip, 0.5, 0.5);
    moveTo(m_window, middle, 30);
    release(m_window, middle);
    m_run.check("selectionMovePreservesLengthAndPlayhead",
                std::llabs(m_editor->selectionStart() - 3000) < 30
                    && m_editor->selectionEnd() - m_editor->selectionStart() == 2000
                    && m_editor->timelinePosition() == m_playhead && !m_editor->edited());

    const Range moved = selection();
    press(m_window, middle);
    moveTo(m_window, middle + QPoint(50, 0), 30);
    moveTo(m_window, middle, 30);
    release(m_window, middle);
    m_run.check("selectionMoveReturnsToAnchor", selection() == moved);

    dragBetween(m_window, middle, scenePoint(m_strip, 0, 0.5), 30);
    m_run.check("selectionMoveClampsLeft", selectionIs(0, 2000));
    const QPoint lastPixel = sceneAt(m_strip, m_strip->width() - 1, 0.5 * m_strip->height());
    dragBetween(m_window, scenePoint(m_strip, 0.125, 0.5), lastPixel, 30);
    m_run.check("selectionMoveClampsRight", selectionIs(6000, 8000));
}

void TimelineChecks::typedDurations()
{
    m_editor->select(0, 1000);
    typeDuration();
    m_run.check("typedDurationLeftAnchor", selectionIs(0, 2600) && !popupVisible() && !m_document->playing());
    m_editor->select(7000, 8000);
    typeDuration();
    m_run.check("typedDurationRightAnchor", selectionIs(5400, 8000));
    m_editor->select(1000, 2000);
    typeDuration();
    m_run.check("typedDurationInteriorAnchor", selectionIs(1000, 3600));

    typeDigit(Qt::Key_0);
    key(m_window, Qt::Key_Return);
    QTest::qWait(30);
    QObject* popup = findUiControl(m_window, "selectionDurationPopup");
    m_run.check("typedDurationRefusal", selectionIs(1000, 3600) && popupVisible() && popup
                                            && popup->property("invalid").toBool() && !navigationAllowed()
                                            && m_editor->timelinePosition() == m_playhead && !m_editor->edited());
    m_run.captureUiScreenshot(QStringLiteral("selection-duration"));
    key(m_window, Qt::Key_Escape);
    typeDigit(Qt::Key_3);
    key(m_window, Qt::Key_Escape);
    m_run.check("typedDurationEscape", selectionIs(1000, 3600) && !popupVisible());

    m_editor->select(0, 0);
    m_editor->scrubOutput(1000);
    typeDuration();
    m_run.check("typedDurationCreatesSelection", selectionIs(1000, 3600) && m_editor->timelinePosition() == 1000);
    m_editor->select(0, 0);
    m_editor->scrubOutput(7000);
    typeDuration();
    m_run.check("typedDurationFitsNearEnd", selectionIs(5400, 8000) && m_editor->timelinePosition() == 7000);
    typeDigit(Qt::Key_9);
    key(m_window, Qt::Key_Return);
    QTest::qWait(30);
    m_run.check("typedDurationCapsToTimeline", selectionIs(0, 8000)
                                                   && m_editor->status().contains(QLatin1String("8.000"))
                                                   && !popupVisible());
    m_editor->scrubOutput(m_playhead);
    m_editor->select(m_pointerSelection.first, m_pointerSelection.second);
}

bool TimelineChecks::selectionAnalysis()
{
    invokeClick(findUiControl(m_window, "metricsToggle"));
    invokeClick(findUiControl(m_window, "analyzeSelectionButton"));
    QElapsedTimer waited;
    waited.start();
    while (m_document->busy() && waited.elapsed() < 10000)
        QTest::qWait(20);
    if (m_run.finished)
        return false;
    if (m_document->busy()) {
        m_run.finishUiWorkflow(false, QStringLiteral("Selection analysis timed out."));
        return false;
    }
    m_run.check("selectionMetrics", !m_editor->metricsStale()
                                        && !m_editor->metrics().value(QStringLiteral("channels")).toList().isEmpty());
    if (QObject* calibration = findUiControl(m_window, "pressureCalibration")) {
        calibration->setProperty("text", QStringLiteral("1000"));
        QMetaObject::invokeMethod(calibration, "textEdited", Qt::DirectConnection);
    }
    QTest::qWait(30);
    QObject* channels = findUiControl(m_window, "channelMetrics");
    const QString channelText = channels ? channels->property("text").toString() : QString();
    m_run.check("calibratedPressure", channels && channelText.contains(QLatin1String("kPa"))
                                          && !channelText.contains(QLatin1String("unavailable")));
    m_run.captureUiScreenshot(QStringLiteral("selection-metrics"));
    invokeClick(findUiControl(m_window, "metricsToggle"));
    return true;
}

void TimelineChecks::zoomToSelection()
{
    invokeClick(findUiControl(m_window, "zoomSelectionButton"));
    QTest::qWait(50);
    m_run.check("visibleZoomSelection", zoom() > 1 && selection() == m_pointerSelection);
    m_run.captureUiScreenshot(QStringLiteral("selection-zoom"));
    invokeClick(findUiControl(m_window, "fitTimelineButton"));
    QTest::qWait(50);
    m_run.check("visibleFitTimeline", zoom() == 1 && selection() == m_pointerSelection);
}

bool TimelineChecks::selectionHandles()
{
    QQuickItem* startGrip = uiItem(m_run, "selectionStartGrip");
    QQuickItem* endGrip = uiItem(m_run, "selectionEndGrip");
    if (!startGrip || !endGrip) {
        m_run.finishUiWorkflow(false, QStringLiteral("Selection handles are missing."));
        return false;
    }
    const auto [start, end] = selection();
    dragUiItem(m_window, "selectionStartGrip", 80);
    m_run.check("selectionStartDrag", start + 100 < m_editor->selectionStart() && m_editor->selectionEnd() == end);
    const qlonglong draggedStart = m_editor->selectionStart();
    dragUiItem(m_window, "selectionEndGrip", -80);
    m_run.check("selectionEndDrag",
                m_editor->selectionEnd() < end - 100 && m_editor->selectionStart() == draggedStart);
    // The end grip's handle has the focus since its drag.
    const qlonglong draggedEnd = m_editor->selectionEnd();
    key(m_window, Qt::Key_Right, Qt::ShiftModifier);
    m_run.check("selectionHandleKeyboard",
                m_editor->selectionEnd() == draggedEnd + 100 && m_editor->selectionStart() == draggedStart);
    dragUiItem(m_window, "selectionStartGrip", 900);
    m_run.check("selectionHandleCannotCross", m_editor->selectionEnd() == m_editor->selectionStart() + 1);

    m_editor->select(0, m_editor->sourceDuration());
    m_run.check("selectionEdgeHandles",
                startGrip->mapToItem(m_viewport, QPointF(0, 0)).x() >= 0
                    && endGrip->mapToItem(m_viewport, QPointF(endGrip->width(), 0)).x() <= m_viewport->width());
    return true;
}

void TimelineChecks::wheelAndPan()
{
    m_editor->select(2000, 6000);
    m_run.captureUiScreenshot(QStringLiteral("audio-handles"));

    wheelOverItem(m_window, m_timeline, 480, Qt::NoModifier);
    const double centre = (contentX() + 0.5 * m_viewport->width()) / m_viewport->property("contentWidth").toDouble();
    m_run.check("wheelZoomAnchored", zoom() > 2 && std::abs(centre - 0.5) < 0.002);

    const double zoomed = zoom();
    double scrolled = contentX();
    wheelOverItem(m_window, m_timeline, -120, Qt::ShiftModifier);
    m_run.check("shiftWheelPan", zoom() == zoomed && contentX() > scrolled + 50);

    scrolled = contentX();
    QTest::keyPress(m_window, Qt::Key_Space);
    const QPoint grab = scenePoint(m_timeline, 0.5, 0.5);
    dragBetween(m_window, grab, grab - QPoint(100, 0), 50);
    QTest::keyRelease(m_window, Qt::Key_Space);
    m_run.check("spaceDragPan",
                contentX() > scrolled + 90 && selectionIs(2000, 6000) && !m_document->playing() && !panHeld());

    const QPoint middle = scenePoint(m_strip, 0.5, 0.5);
    dragBetween(m_window, middle, middle + QPoint(40, 0), 30);
    const qlonglong movedStart = m_editor->selectionStart();
    m_run.check("zoomedSelectionMove", movedStart >= 2001 && movedStart <= 2249
                                           && m_editor->selectionEnd() - movedStart == 4000);

    m_editor->select(2000, 6000);
    const qlonglong zoomedStart = m_editor->selectionStart();
    dragUiItem(m_window, "selectionEndGrip", -40);
    m_run.check("zoomedHandleDrag", m_editor->selectionEnd() < 6000 && m_editor->selectionStart() == zoomedStart);

    wheelOverItem(m_window, m_timeline, -1920, Qt::NoModifier);
    m_run.check("zoomOutClamped", zoom() == 1 && contentX() == 0);

    if (QQuickItem* field = uiItem(m_run, "selectionStart"))
        field->forceActiveFocus();
    key(m_window, Qt::Key_Space);
    m_run.check("spaceKeepsTextOwnership", !panHeld() && !m_document->playing());
}

}  // namespace

void registerUiFilesStage(UiWorkflowContext& run)
{
    // Phase 9 after the first gate: the multi-file drop.
    run.secondHalves[9] = [&run] { dropRailFiles(run); };
    run.phases[15] = UiPhase{
        // The list has shrunk to the one file and the rail has slid out.
        [&run] { return run.elapsed() > 250 && !run.document->busy() && railAtRest(run); },
        [&run] { singleFilePhase(run); },
    };
    run.phases[16] = UiPhase{
        [&run] { return run.elapsed() > 150 && run.window->width() == 1440 && run.window->height() == 900; },
        [&run] { wideMetadataPhase(run); },
    };
    run.phases[17] = UiPhase{
        [&run] { return run.editor && run.editor->sourceDuration() > 0 && !run.document->busy(); },
        [&run] {
            if (TimelineChecks(run).run())
                run.continuePhase(17);
        },
    };
}

void checkFileRailNavigation(UiWorkflowContext& run)
{
    if (run.finished)
        return;
    AudioDocument* document = run.document;
    QQuickWindow* window = run.window;
    switch (run.phase) {
    case 10:
        run.check("multiFileDrop", document->files().size() == 3 && document->currentFileIndex() == 0);
        run.phase = 11;
        key(window, Qt::Key_F2);
        return;
    case 11: {
        run.check("f2NextFile", document->filePath() == canonicalPath(run.secondTrackPath)
                                    && document->currentFileIndex() == 1);
        run.check("fileRailVisible", widthOf(findUiControl(window, "fileRail")) > 190);
        run.captureUiScreenshot(QStringLiteral("multi-file"));
        document->setField(QStringLiteral("title"), QStringLiteral("Navigation draft"));
        key(window, Qt::Key_F1);
        run.check("fileNavigationGuard", visibleControl(run, "unsavedDialog") && document->currentFileIndex() == 1);
        key(window, Qt::Key_Escape);
        run.check("navigationEscapeKeepsDraft", document->dirty() && document->currentFileIndex() == 1
                                                    && !visibleControl(run, "unsavedDialog"));
        run.phase = 12;
        key(window, Qt::Key_F1);
        if (QObject* discard = findUiControl(window, "discardChangesButton"))
            invokeClick(discard);
        return;
    }
    case 12:
        run.check("f1PreviousFile", document->currentFileIndex() == 0);
        run.phase = 13;
        if (QQuickItem* list = uiItem(run, "fileList"))
            list->forceActiveFocus();
        key(window, Qt::Key_End);
        return;
    case 13:
        run.check("railEndKey", document->filePath() == canonicalPath(run.thirdTrackPath)
                                    && document->currentFileIndex() == 2);
        run.phase = 14;
        key(window, Qt::Key_Home);
        return;
    case 14:
        run.check("railHomeKey", document->currentFileIndex() == 0);
        document->requestFiles(QVariantList{QUrl::fromLocalFile(run.suggestedSaveUrl.toLocalFile())}, false);
        run.enterPhase(15);
        return;
    default:
        return;
    }
}

}  // namespace sablecrest::scripted
