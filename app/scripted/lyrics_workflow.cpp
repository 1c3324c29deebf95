// The lyrics run (`lyrics-report`): plain and timed lyrics, LRC import and
// export, write review, copy and in-place write read-backs.

#include <QFile>

#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

const QByteArray kImportLrc("[ar:Original header]\n[offset:100]\n[00:00.200]Imported first\n"
                            "[00:02.600]Imported second\n");

struct LyricsRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QString sourcePath;
    QString copyPath;
    QString lrcPath;
    QString exportPath;
    QByteArray sourceBytes;
    QByteArray lrcBytes;
};

// The source copy and the LRC file; false when either cannot be made in full.
bool prepareLyricsFixtures(LyricsRun& run, const QString& fixturePath)
{
    run.sourcePath = run.fixturePath(QStringLiteral("Lyric source.mp3"));
    run.copyPath = run.fixturePath(QStringLiteral("Lyric copy.mp3"));
    run.lrcPath = run.fixturePath(QStringLiteral("Import.lrc"));
    run.exportPath = run.fixturePath(QStringLiteral("Export.lrc"));
    run.startEvidence();
    run.enterPhase(0);
    if (!QFile::copy(fixturePath, run.sourcePath) || !writeFixtureBytes(run.lrcPath, kImportLrc))
        return false;
    run.sourceBytes = readFileBytes(run.sourcePath);
    run.lrcBytes = readFileBytes(run.lrcPath);
    return true;
}

}  // namespace

int runLyricsWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixturePath,
                      const QString& reportPath)
{
    {
        LyricsRun run(RunObjects::of(window, document), reportPath, WorkflowTiming{.stepMs = 80, .watchdogMs = 40000});
        if (!prepareLyricsFixtures(run, fixturePath))
            return 1;
    }
    return reportModeUnavailable(QStringLiteral("lyrics-report"));
}

}  // namespace sablecrest::scripted
