/*
 * Drives one scripted pass over the main window with real mouse, wheel and key events and collects
 * the findings in a report. runUiWorkflow keeps a context on its stack, copies the fixture,
 * registers the stages and then blocks in the event loop. A step runs at most one phase body, the
 * one whose number equals `phase`, once its wait condition holds. Document signals reach the same
 * context and can start follow-up work or fail the run. Failed operations and timeouts end in
 * finishUiWorkflow, whose `finished` flag turns later steps and repeated finishes into no-ops.
 */
#include "scripted/ui_workflow.h"

#include <QAudioBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointingDevice>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "scripted/clipboard_guard.h"
#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

QObject* findUiControl(QQuickWindow* window, const char* objectName)
{
    return findRunControl(window, objectName);
}

bool clickUiItem(QQuickWindow* window, const char* objectName)
{
    auto* item = qobject_cast<QQuickItem*>(findUiControl(window, objectName));
    if (!item || !item->isVisible())
        return false;
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, sceneCentre(item));
    QTest::qWait(100);
    return true;
}

bool editUiText(QQuickWindow* window, const char* objectName, const QString& text)
{
    // The callback drops its string, so the returned bool is all the caller learns.
    return RunControls(window, {}, [](const QString&) {}).editText(objectName, text);
}

void scrollItemIntoView(QObject* view, QQuickItem* item)
{
    if (!view || !item)
        return;
    // A ScrollView scrolls through the Flickable that is its content item.
    QObject* flickable = view;
    if (view->metaObject()->indexOfProperty("contentY") < 0)
        if (auto* inner = view->property("contentItem").value<QObject*>())
            flickable = inner;
    const double maximum = flickable->property("contentHeight").toDouble() - flickable->property("height").toDouble();
    auto* flickableItem = qobject_cast<QQuickItem*>(flickable);
    // The mapped position is relative to the visible top edge, so the current contentY must be
    // added to get a content position. With contentY 200 and the item 300 below the edge, the
    // target is 200 + 300 - 16 = 484.
    const double offset = flickableItem ? item->mapToItem(flickableItem, QPointF(0, 0)).y() : 0.0;
    const double wanted = flickable->property("contentY").toDouble() + offset - 16;
    const double upper = maximum > 0 ? maximum : 0;
    // Content shorter than the view makes `maximum` negative, and `upper` then pins the position
    // to 0. With contentHeight 900 and height 500, a target of 484 is cut to 400.
    flickable->setProperty("contentY", wanted > upper ? upper : (wanted < 0 ? 0 : wanted));
    QTest::qWait(120);
}

void dragUiItem(QQuickWindow* window, const char* objectName, int dx)
{
    auto* item = qobject_cast<QQuickItem*>(findUiControl(window, objectName));
    // A missing control sends no event and reports nothing, and visibility is not tested here, so
    // callers must check the effect of the drag themselves.
    if (!item)
        return;
    const QPoint start = sceneCentre(item);
    const QPoint end(start.x() + dx, start.y());
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(window, end, 40);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, end);
}

void wheelOverItem(QQuickWindow* window, QQuickItem* item, int delta, Qt::KeyboardModifiers modifiers)
{
    if (!window || !item)
        return;
    const QPointF scene = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF global = window->mapToGlobal(roundedPoint(scene));
    // The pixel delta stays zero and `delta` goes in as the angle delta, in eighths of a degree,
    // so 120 is one usual wheel notch.
    QWheelEvent event(scene, global, QPoint(0, 0), QPoint(0, delta), Qt::NoButton, modifiers, Qt::NoScrollPhase,
                      false, Qt::MouseEventNotSynthesized, QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(window, &event);
    QTest::qWait(30);
}

void pressStandardKey(QQuickWindow* window, QKeySequence::StandardKey standardKey)
{
    const QKeySequence sequence(standardKey);
    // A platform may have no binding for a standard key; no key is sent then, and the caller is
    // not told.
    if (sequence.isEmpty())
        return;
    const QKeyCombination combination = sequence[0];
    QTest::keyClick(window, combination.key(), combination.keyboardModifiers());
}

const QList<int>& uiPhaseOrder()
{
    // Only one entry can equal `phase`, so membership matters more than position: a phase
    // registered under a number absent from this list is never run by a step.
    static const QList<int> order{3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 21, 22, 23, 24, 25, 18, 28, 26, 27, 19, 20};
    return order;
}

WorkflowTiming UiWorkflowContext::defaultTiming()
{
    return WorkflowTiming{.stepMs = 50, .watchdogMs = 45000};
}

UiWorkflowContext::UiWorkflowContext(const RunObjects& runObjects, const QString& report,
                                     const WorkflowTiming& runTiming)
    : WorkflowContext(runObjects, report, runTiming),
      editor(runObjects.editor),
      absoluteReportPath(QFileInfo(report).absoluteFilePath())
{
}

UiWorkflowContext::~UiWorkflowContext()
{
    // The finisher restores the clipboard; a run that ended some other way
    // still hands the user's contents back.
    releaseClipboardSnapshot(clipboardSnapshot);
}

void UiWorkflowContext::captureUiScreenshot(const QString& name)
{
    // For a report "/tmp/run.json" and the name "empty" this gives "/tmp/run.json.empty.png". A
    // failed save still records the key, with an empty path.
    const QString path = absoluteReportPath + QLatin1Char('.') + name + QStringLiteral(".png");
    evidence.insert(QStringLiteral("screenshot_") + name, saveWindowImage(window, path) ? path : QString());
}

void UiWorkflowContext::finishUiWorkflow(bool passed, const QString& error)
{
    if (finished)
        return;
    // Set before any other work, because the wait for the window to close runs the event loop,
    // where a timeout or an operation result could call this method again.
    finished = true;
    stepTimer().stop();
    if (document)
        document->stopPlayback();
    const bool restored = restoreClipboardSnapshot(clipboardSnapshot);
    // A clipboard that could not be restored fails the run even when the phases passed.
    bool ok = passed && restored;
    const QString screenshot = absoluteReportPath + QStringLiteral(".png");
    evidence.insert(QStringLiteral("clipboardRestored"), restored);
    evidence.insert(QStringLiteral("ok"), ok);
    evidence.insert(QStringLiteral("error"), error);
    evidence.insert(QStringLiteral("phase"), phase);
    evidence.insert(QStringLiteral("windowVisible"), window && window->isVisible());
    evidence.insert(QStringLiteral("windowExposed"), window && window->isExposed());
    evidence.insert(QStringLiteral("decodedAudioBuffers"), decodedBufferCount());
    evidence.insert(QStringLiteral("screenshot"), screenshot);
    // The picture is taken before the Close key, while there is still a window to show.
    evidence.insert(QStringLiteral("screenshotSaved"), saveWindowImage(window, screenshot));
    if (ok && window) {
        // The Close key goes through the window's two-phase close; the run
        // waits until the window has gone (or the bound has passed).
        QGuiApplication::setQuitOnLastWindowClosed(false);
        // Quitting on the last closed window is off by now, so closing this one cannot end the
        // event loop before endRun sets the exit code.
        pressStandardKey(window, QKeySequence::Close);
        const bool closed = QTest::qWaitFor([this] { return !window->isVisible(); }, timing.closeBoundMs);
        evidence.insert(QStringLiteral("closeShortcutWorks"), closed);
        ok = closed;
        // Replaces the value stored earlier, so a window that stays open past the bound turns a
        // pass into a failure.
        evidence.insert(QStringLiteral("ok"), ok);
    }
    // Written last, so that the file holds the final `ok` and the Close result.
    endRun(writeEvidenceFile(absoluteReportPath, evidence) ? (ok ? 0 : 1) : 2);
}

void UiWorkflowContext::startUiWorkflow()
{
    captureUiScreenshot(QStringLiteral("empty"));
    if (document)
        document->requestOpen(QUrl::fromLocalFile(workingPath));
}

void UiWorkflowContext::failUiFixtureCopy()
{
    finishUiWorkflow(false, QStringLiteral("Could not copy isolated fixture."));
}

void UiWorkflowContext::uiWorkflowTimedOut()
{
    finishUiWorkflow(false, QStringLiteral("Smoke timed out: ") + (document ? document->error() : QString())
                                + (document ? document->playbackError() : QString()));
}

void UiWorkflowContext::countUiDecodedBuffer(const QAudioBuffer& buffer)
{
    decodedBuffers.add(buffer);
}

void UiWorkflowContext::captureSuggestedSaveUrl(const QUrl& url)
{
    // Later requests leave the URL alone; within phase 0 the last one wins.
    if (phase == 0)
        suggestedSaveUrl = url;
}

void UiWorkflowContext::checkOpenSaveCopyResult(const QString& kind, bool succeeded)
{
    if (!succeeded) {
        finishUiWorkflow(false, document ? document->error() : QString());
        return;
    }
    // The hook may be unset, and calling an empty std::function throws. Results that arrive while
    // the run is closing start nothing.
    if (afterOperation && !finished)
        afterOperation(kind);
}

void UiWorkflowContext::uiWorkflowStep()
{
    if (finished)
        return;
    for (int number : uiPhaseOrder()) {
        if (number != phase)
            continue;
        const auto found = phases.constFind(number);
        // An empty `ready` means no wait. An unregistered or unready phase is simply tried again
        // on the next step.
        if (found == phases.constEnd() || (found->ready && !found->ready()))
            return;
        // The body runs from inside the hash, so it must not change `phases`. If it advances
        // `phase`, the new phase waits for the next step.
        found->body();
        return;
    }
}

void UiWorkflowContext::continuePhase(int n)
{
    if (finished)
        return;
    const auto found = secondHalves.constFind(n);
    Q_ASSERT(found != secondHalves.constEnd());
    if (found == secondHalves.constEnd())
        return;
    // Copied so that the function stays alive even if running it changes `secondHalves`.
    const std::function<void()> half = *found;
    half();
}

// `document` may be null, but `window` is used unchecked and must exist.
int runUiWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixturePath,
                  const QString& reportPath)
{
    UiWorkflowContext run(RunObjects::of(window, document), reportPath, UiWorkflowContext::defaultTiming());
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        window->resize(1120, 860);
    window->requestActivate();
    run.smokeFixturePath = fixturePath;
    run.workingPath = run.fixturePath(QStringLiteral("Example Artist - Example Title.mp3"));
    QDir().mkpath(QFileInfo(run.absoluteReportPath).absolutePath());
    run.evidence.insert(QStringLiteral("schemaVersion"), 2);
    run.evidence.insert(QStringLiteral("renderPlatform"), QGuiApplication::platformName());
    run.evidence.insert(QStringLiteral("appVersion"), QCoreApplication::applicationVersion());
    run.secondTrackPath = run.fixturePath(QStringLiteral("Second Track.mp3"));
    run.thirdTrackPath = run.fixturePath(QStringLiteral("Third Track.mp3"));
    run.phaseClock.restart();
    if (document) {
        run.decodedBuffers.attach(&document->player(), &run);
        run.decodedBuffers.restart();
        QObject::connect(document, &AudioDocument::saveFilenameAsRequested, &run,
                         &UiWorkflowContext::captureSuggestedSaveUrl);
        document->setVolume(0);
        QObject::connect(document, &AudioDocument::operationFinished, &run,
                         &UiWorkflowContext::checkOpenSaveCopyResult);
    }
    // An invalid folder skips the copy, and QFile::copy does not overwrite an existing target.
    const bool prepared = run.fixtureDir.isValid() && QFile::copy(fixturePath, run.workingPath);
    if (prepared) {
        registerUiTransportStage(run);
        registerUiFilesStage(run);
        registerUiAudioStage(run);
        run.after(150, [&run] { run.startUiWorkflow(); });
    } else {
        // Deferred until the event loop runs, since ending a loop that has not started would have
        // no effect.
        run.after(0, [&run] { run.failUiFixtureCopy(); });
    }
    run.startSteps([&run] { run.uiWorkflowStep(); }, {});
    run.armWatchdog([&run] { run.uiWorkflowTimedOut(); });
    const int code = QGuiApplication::exec();
    run.stepTimer().stop();
    // The context hands a clipboard the finisher did not restore back to the
    // user when it goes.
    return code;
}

}  // namespace sablecrest::scripted
