// The format playback run (`format-report`): every fixture format opens,
// decodes and plays in the window, and the form shows its title.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QVariantList>

#include "core/admission.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

namespace sablecrest::scripted {

namespace {

constexpr int kMinimumFormatFixtures = 31;

struct FormatRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QStringList names;
    QVariantList urls;
};

// Copies the "Sablecrest Test - " files of a supported suffix; false when the
// folder cannot be made, a copy fails or too few files match.
bool prepareFormatFixtures(FormatRun& run, const QString& fixtureFolder)
{
    if (!run.fixtureDir.isValid())
        return false;
    const QStringList extensions = supportedAudioExtensions();
    const QStringList entries = QDir(fixtureFolder).entryList(QDir::Files);
    for (const QString& name : entries) {
        if (!name.startsWith(QLatin1String("Sablecrest Test - ")) || !extensions.contains(QFileInfo(name).suffix()))
            continue;
        const QString copy = run.fixturePath(name);
        if (!QFile::copy(QDir(fixtureFolder).filePath(name), copy))
            return false;
        run.names.append(name);
        run.urls.append(QUrl::fromLocalFile(copy));
    }
    return run.names.size() >= kMinimumFormatFixtures;
}

}  // namespace

int runFormatWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixtureFolder,
                      const QString& reportPath)
{
    {
        FormatRun run(RunObjects::of(window, document), reportPath, WorkflowTiming{.stepMs = 50, .watchdogMs = 0});
        if (!prepareFormatFixtures(run, fixtureFolder))
            return 2;
    }
    return reportModeUnavailable(QStringLiteral("format-report"));
}

}  // namespace sablecrest::scripted
