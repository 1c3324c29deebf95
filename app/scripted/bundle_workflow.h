#pragma once

// The bundle run (`bundle-report`): a recording bundle "Studio.hesk" built in
// the run's temporary folder, opened through the main window as a user's open
// request would, and driven through the bundle workspace on a 100 ms step
// timer: metrics, CD+G preview, timeline selection, the track EQ dialog, a
// synchronized trim, mix preview and playback, a bundle copy reopened and
// compared, the compact layout and the unsaved-edits guard.
//
// The run keeps its own overall limit (tested at the start of every tick),
// has no busy gate of the common kind (each phase states its own wait) and
// its finisher takes the verdict from the caller.

#include <QElapsedTimer>

#include <functional>

#include "scripted/workflow.h"

namespace sablecrest::scripted {

class BundleRun : public WorkflowContext {
    Q_OBJECT
public:
    // The run's overall limit, counted from before the fixture is built.
    static constexpr qint64 kRunLimitMs = 180000;
    static constexpr int kStepMs = 100;

    BundleRun(BundleSession* session, QQuickWindow* window, const QString& reportPath);

    BundleSession* session = nullptr;
    QString bundlePath;
    // Idle ticks counted in phase 1, from 0 on each pass.
    int phaseOneTicks = 0;
    bool metricsDone = false;
    QElapsedTimer runClock;
    // Milliseconds since the run started; the run clock unless replaced.
    std::function<qint64()> runElapsed;

    // Starts the run clock and builds the fixture; false when it cannot be
    // made (the short failure report is written then and exitCode is set).
    bool prepareFixture();
    // One tick of the phase machine.
    void step();
    // Ends the run once: stops the steps, records "ok" as given, "error",
    // "phase" and the session's "status", writes the report and ends the
    // event loop with 0 or 1 (2 when the report cannot be written).
    void finishBundleWorkflow(bool ok, const QString& error);
    // The window image beside the report; a failure ends the run.
    bool captureBundleScreenshot(const QString& name);

    // Where the run's time went, in run-clock milliseconds (-1: not reached);
    // the finisher logs it (category "sablecrest.scripted.bundle.timings").
    struct Timings {
        qint64 fixture = -1;
        qint64 mixStarted = -1;
        qint64 mixRender = -1;
        qint64 copyStarted = -1;
        qint64 bundleCopy = -1;
    } timings;

    // The checks whose conjunction is the verdict.
    static const QStringList& checkKeys();

private:
    QObject* rootControl(const char* name) const;
    QObject* panelControl(const char* name) const;
    void openBundle();
    void phaseOne();
    void laneMetrics();
    void mixMetrics();
    void cdgAndTimeline();
    void eqAndTrim();
    void mixPreviewReady();
    void playbackAdvanced();
    void savedCopy();
    void scrollToBottom();
    void compactSave();
    void guardAndVerdict();
    void check(const char* key, bool value);
    qint64 position() const;
    bool selectionIs(qint64 start, qint64 end) const;
};

}  // namespace sablecrest::scripted
