// The bundle run (`bundle-report`): a recording bundle built in the fixture
// folder, opened and driven through the bundle workspace.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "scripted/bundle_fixture.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

struct BundleRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QString bundlePath;
    int phaseOneTicks = 0;
    bool metricsDone = false;
    QElapsedTimer runClock;
};

// The bundle folder (0 when made), or the exit code of a run that could not
// make it: a short report with the failure is written first.
int prepareBundleFixture(BundleRun& run)
{
    run.bundlePath = run.fixturePath(QStringLiteral("Studio.hesk"));
    QDir().mkpath(QFileInfo(run.reportPath).absolutePath());
    run.startEvidence();
    run.enterPhase(0);
    run.runClock.start();
    if (buildBundleFixture(run.bundlePath))
        return 0;
    run.evidence.insert(QStringLiteral("ok"), false);
    run.evidence.insert(QStringLiteral("error"), QStringLiteral("Cannot make isolated bundle fixture"));
    run.exitCode = writeEvidenceFile(run.reportPath, run.evidence) ? 1 : 2;
    return run.exitCode;
}

}  // namespace

int runBundleWorkflow(QGuiApplication*, BundleSession* bundle, QQuickWindow* window, const QString& reportPath)
{
    {
        BundleRun run(RunObjects::of(window, nullptr, nullptr, nullptr, bundle), reportPath,
                      WorkflowTiming{.stepMs = 100, .watchdogMs = 0});
        if (const int failed = prepareBundleFixture(run))
            return failed;
    }
    return reportModeUnavailable(QStringLiteral("bundle-report"));
}

}  // namespace sablecrest::scripted
