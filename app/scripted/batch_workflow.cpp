// The batch run (`batch-report`): rail selection, the batch editor's review,
// confirmation and writes with backups on three copies of one file.

#include <QFileInfo>
#include <QVariantList>

#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

struct BatchRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QStringList paths;
    QVariantList urls;
    QByteArray fixtureBytes;
    QList<QByteArray> bytesBeforeSecondWrite;
};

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
    {
        BatchRun run(RunObjects::of(window, document, batch), reportPath,
                     WorkflowTiming{.stepMs = 80, .watchdogMs = 45000});
        if (!prepareBatchFixtures(run, fixturePath))
            return 1;
    }
    return reportModeUnavailable(QStringLiteral("batch-report"));
}

}  // namespace sablecrest::scripted
