#pragma once

// The UI run: the whole main window in one pass (`smoke-report`). Its state,
// the real-input helpers its phases use, its finisher and its entry.

#include <QHash>
#include <QKeySequence>
#include <QMimeData>
#include <QUrl>

#include <functional>
#include <memory>

#include "scripted/decoded_buffers.h"
#include "scripted/workflow.h"

class QAudioBuffer;
class QGuiApplication;

namespace sablecrest::scripted {

// Lookup only (window descendants, then the visual tree); null when missing.
QObject* findUiControl(QQuickWindow* window, const char* objectName);
// A real left click at the visible item's centre, then 100 ms for what it
// opens to lay out; false (and no event) for a missing, non-visual or hidden
// control.
bool clickUiItem(QQuickWindow* window, const char* objectName);
// Focus, `text`, `textEdited`; false when the control is missing or has no
// `textEdited` (its text is set all the same).
bool editUiText(QQuickWindow* window, const char* objectName, const QString& text);
// Scrolls `view` (a Flickable, or a ScrollView through its Flickable) so
// that the top of `item` shows 16 pixels below its top edge, within the
// content's range, then waits 120 ms.
void scrollItemIntoView(QObject* view, QQuickItem* item);
// Press at the item's centre, move `dx` to the right, release.
void dragUiItem(QQuickWindow* window, const char* objectName, int dx);
// One wheel event at the item's centre, then 30 ms.
void wheelOverItem(QQuickWindow* window, QQuickItem* item, int delta, Qt::KeyboardModifiers modifiers);
// A key click of the platform's first binding of `standardKey`.
void pressStandardKey(QQuickWindow* window, QKeySequence::StandardKey standardKey);

// A phase of the step function: its wait condition and its body.
struct UiPhase {
    std::function<bool()> ready;
    std::function<void()> body;
};

// The order in which the step function tests the phases.
const QList<int>& uiPhaseOrder();

class UiWorkflowContext : public WorkflowContext {
    Q_OBJECT
public:
    // The UI run's fixed durations.
    static WorkflowTiming defaultTiming();

    UiWorkflowContext(const RunObjects& objects, const QString& reportPath, const WorkflowTiming& timing);
    ~UiWorkflowContext() override;

    AudioEditor* editor = nullptr;
    DecodedBufferTally decodedBuffers;
    QUrl suggestedSaveUrl;
    qint64 phaseMark = 0;
    std::unique_ptr<QMimeData> clipboardSnapshot;
    QString absoluteReportPath;
    // The `smoke-fixture` file: only read, copied into the fixture folder.
    QString smokeFixturePath;
    QString workingPath;
    QString secondTrackPath;
    QString thirdTrackPath;
    // The phases the step function runs, by number.
    QHash<int, UiPhase> phases;
    // Second halves of the phases two stages share, by phase number.
    QHash<int, std::function<void()>> secondHalves;
    // The step functions a finished document operation starts.
    std::function<void(const QString& kind)> afterOperation;

    int decodedBufferCount() const { return decodedBuffers.count(); }

    // Saves the window image beside the report as "<report>.<name>.png" and
    // records "screenshot_<name>".
    void captureUiScreenshot(const QString& name);
    // Once only: stops playback, restores the clipboard, records the closing
    // keys, checks the Close key when the run passed, writes the report and
    // ends the loop (2 when the report could not be written).
    void finishUiWorkflow(bool passed, const QString& error);

    void startUiWorkflow();
    void failUiFixtureCopy();
    void uiWorkflowTimedOut();
    void countUiDecodedBuffer(const QAudioBuffer& buffer);
    void captureSuggestedSaveUrl(const QUrl& url);
    void checkOpenSaveCopyResult(const QString& kind, bool succeeded);
    void uiWorkflowStep();
    // Runs the second half of shared phase `n` in this tick.
    void continuePhase(int n);
};

int runUiWorkflow(QGuiApplication* application, AudioDocument* document, QQuickWindow* window,
                  const QString& fixturePath, const QString& reportPath);

}  // namespace sablecrest::scripted
