// The rename run (`rename-report`): smart filename renames of the Files
// workspace, their confirmation, the paired CD+G file and the undo.

#include <QDir>
#include <QFileInfo>
#include <QVariantList>

#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

struct RenameRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QStringList paths;
    QVariantList urls;
    QByteArray fixtureBytes;
    QString cdgPath;
    QByteArray cdgBytes;
    QString secondTarget;
};

bool prepareRenameFixtures(RenameRun& run, const QString& fixturePath)
{
    const QStringList names{QStringLiteral("01_First.mp3"), QStringLiteral("02_Second.mp3"),
                            QStringLiteral("03_Third.mp3")};
    if (!copyFixtureSet(fixturePath, run.fixtureDir, names, run.paths, run.urls))
        return false;
    run.fixtureBytes = readFileBytes(run.paths.first());
    run.cdgPath = QFileInfo(run.paths.first()).dir().filePath(QStringLiteral("01_First.cdg"));
    run.cdgBytes = QByteArray(24, char(0x09));
    if (!writeFixtureBytes(run.cdgPath, run.cdgBytes))
        return false;
    run.startEvidence();
    run.enterPhase(0);
    return true;
}

}  // namespace

int runRenameWorkflow(QGuiApplication*, AudioDocument* document, BatchSession* batch, RenameSession* renamer,
                      QQuickWindow* window, const QString& fixturePath, const QString& reportPath)
{
    {
        RenameRun run(RunObjects::of(window, document, batch, renamer), reportPath,
                      WorkflowTiming{.stepMs = 80, .watchdogMs = 55000});
        if (!prepareRenameFixtures(run, fixturePath))
            return 1;
    }
    return reportModeUnavailable(QStringLiteral("rename-report"));
}

}  // namespace sablecrest::scripted
