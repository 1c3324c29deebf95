// The chapter run (`chapter-report`): chapter editing, hierarchy, write
// review, copies, the structure check and the reviewed repairs, ID3 first,
// then MP4.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

// An ID3v2.4 header with the sync-safe size 7F 7F 7F 7F, then "garbage".
const QByteArray kBrokenBytes = QByteArray::fromHex("494433040000" "7f7f7f7f") + QByteArray("garbage");

struct ChapterWorkflowContext : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QString sourcePath;
    QByteArray sourceBytes;
    QString copyPath;
    QByteArray copyBytes;
    QString brokenPath;
    QByteArray brokenBytes;
    QString corruptedPath;
    QByteArray seededBytes;
    QString mp4FixturePath;
    QByteArray mp4Bytes;
};

bool prepareChapterFixtures(ChapterWorkflowContext& run, const QString& fixturePath)
{
    run.sourcePath = run.fixturePath(QStringLiteral("Chapter source.mp3"));
    run.copyPath = run.fixturePath(QStringLiteral("Chapter copy.mp3"));
    run.startEvidence();
    run.enterPhase(0);
    run.corruptedPath = run.fixturePath(QStringLiteral("Corrupted chapters.mp3"));
    run.mp4FixturePath = QFileInfo(run.reportPath).dir().filePath(QStringLiteral("chapters.m4a"));
    run.mp4Bytes = readFileBytes(run.mp4FixturePath);
    if (!QFile::copy(fixturePath, run.sourcePath))
        return false;
    run.sourceBytes = readFileBytes(run.sourcePath);
    run.brokenPath = run.fixturePath(QStringLiteral("Broken.mp3"));
    run.brokenBytes = kBrokenBytes;
    return writeFixtureBytes(run.brokenPath, run.brokenBytes);
}

}  // namespace

int runChapterWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixturePath,
                       const QString& reportPath)
{
    {
        ChapterWorkflowContext run(RunObjects::of(window, document), reportPath,
                                   WorkflowTiming{.stepMs = 80, .watchdogMs = 60000});
        if (!prepareChapterFixtures(run, fixturePath))
            return 1;
    }
    return reportModeUnavailable(QStringLiteral("chapter-report"));
}

}  // namespace sablecrest::scripted
