// The selection analysis run (`analysis-report`): zoom and fit, channel
// metrics, pressure calibration, spectrum and spectrogram, staleness and the
// footer, on a copy that must stay unchanged. One synchronous body.

#include <QFile>
#include <QGuiApplication>

#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

struct AnalysisRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QString analysisPath;
    QByteArray fixtureBytes;
    bool analysisFinished = false;
};

bool prepareAnalysisFixture(AnalysisRun& run, const QString& fixturePath)
{
    run.evidence.insert(QStringLiteral("renderPlatform"), QGuiApplication::platformName());
    run.analysisPath = run.fixturePath(QStringLiteral("analysis.mp3"));
    if (!QFile::copy(fixturePath, run.analysisPath))
        return false;
    run.fixtureBytes = readFileBytes(run.analysisPath);
    return true;
}

}  // namespace

int runAnalysisWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixturePath,
                        const QString& reportPath)
{
    {
        AnalysisRun run(RunObjects::of(window, document), reportPath, WorkflowTiming{.stepMs = 0, .watchdogMs = 0});
        if (!prepareAnalysisFixture(run, fixturePath))
            return 2;
    }
    return reportModeUnavailable(QStringLiteral("analysis-report"));
}

}  // namespace sablecrest::scripted
