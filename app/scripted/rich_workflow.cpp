// The rich metadata run (`rich-report`): extended ID3 fields, values, custom
// fields, artwork, conversions, trailing and legacy tags, then MP4, WMA, CAF,
// DSF, DFF, the elementary streams and TAK.

#include <QColor>
#include <QFile>
#include <QImage>

#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

struct RichWorkflowContext : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QString richPath;
    QString frontArtworkPath;
    QString backArtworkPath;
    QString extractedArtworkPath;
    QString taggedCopyPath;
    QByteArray originalBytes;
    bool operationFailed = false;
};

// The rich run's finisher has the common contract.
void finishRichWorkflow(RichWorkflowContext& run, const QString& message)
{
    run.finishWorkflow(message);
}

bool saveArtwork(const QString& path, const char* colour)
{
    QImage image(128, 128, QImage::Format_RGB32);
    image.fill(QColor(QLatin1String(colour)));
    return image.save(path);
}

// The fixture copy (0 when made), or the exit code of a run that could not
// make it: the failure is reported through the finisher first.
int prepareRichFixtures(RichWorkflowContext& run, const QString& fixturePath)
{
    run.richPath = run.fixturePath(QStringLiteral("Artist - Rich Metadata.mp3"));
    run.frontArtworkPath = run.fixturePath(QStringLiteral("front.png"));
    run.backArtworkPath = run.fixturePath(QStringLiteral("back.jpg"));
    run.extractedArtworkPath = run.fixturePath(QStringLiteral("extracted.jpg"));
    run.taggedCopyPath = run.fixturePath(QStringLiteral("Artist - Tagged Copy.mp3"));
    run.startEvidence();
    run.enterPhase(0);
    if (!QFile::copy(fixturePath, run.richPath)) {
        finishRichWorkflow(run, QStringLiteral("Cannot isolate fixture"));
        // 1, or 2 when not even the report could be written.
        return run.exitCode == 2 ? 2 : 1;
    }
    if (!saveArtwork(run.frontArtworkPath, "#6FE7BC") || !saveArtwork(run.backArtworkPath, "#477CE8"))
        return 1;
    run.originalBytes = readFileBytes(run.richPath);
    return 0;
}

}  // namespace

int runRichMetadataWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window,
                            const QString& fixturePath, const QString& reportPath)
{
    {
        RichWorkflowContext run(RunObjects::of(window, document), reportPath,
                                WorkflowTiming{.stepMs = 60, .watchdogMs = 120000});
        if (const int failed = prepareRichFixtures(run, fixturePath))
            return failed;
    }
    return reportModeUnavailable(QStringLiteral("rich-report"));
}

}  // namespace sablecrest::scripted
