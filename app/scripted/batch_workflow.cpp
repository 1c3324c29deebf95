// The batch run (`batch-report`): rail selection, the batch editor's review,
// confirmation and writes with backups on three copies of one file.

#include <QFile>
#include <QFileInfo>
#include <QUrl>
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

WorkflowTiming batchTiming()
{
    WorkflowTiming timing;
    timing.stepMs = 80;
    timing.watchdogMs = 45000;
    return timing;
}

bool prepareBatchFixtures(BatchRun& run, const QString& fixturePath)
{
    for (const char* name : {"First song.mp3", "Second song.mp3", "Third song.mp3"}) {
        const QString path = run.fixturePath(QLatin1String(name));
        if (!QFile::copy(fixturePath, path))
            return false;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        run.paths.append(canonical);
        run.urls.append(QUrl::fromLocalFile(canonical));
    }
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
        BatchRun run(RunObjects::of(window, document, batch), reportPath, batchTiming());
        if (!prepareBatchFixtures(run, fixturePath))
            return 1;
    }
    return reportModeUnavailable(QStringLiteral("batch-report"));
}

}  // namespace sablecrest::scripted
