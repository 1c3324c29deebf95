// Test-only driver of the jobs that stage a copy beside its destination, and
// of the program's start-up sweep, for the tests that kill a job half way and
// then look at what a later run leaves.
//
//   crash_harness export SOURCE DEST [KILL OPTION]
//       Renders the whole of SOURCE into DEST (WAV, FLAC or MP3 by its
//       suffix) as the editor's export does.
//   crash_harness bundle-copy BUNDLE DEST [KILL OPTION]
//       Opens the recording bundle BUNDLE and saves a copy of it as DEST.
//   crash_harness vault REQUEST [KILL OPTION]
//       Runs the vault process mode on the private request file REQUEST, as
//       the program's --session-vault option does.
//   crash_harness tool PROGRAM [ARGUMENT...]
//       Runs PROGRAM through the tool runner (bounds of ten minutes).
//   crash_harness sweep
//       The program's start-up sweep of what dead runs left staged; prints
//       "swept N" with the number of entries removed.
//
// A job prints "started" when it is about to begin (a kill option of
// kill_switch.h is armed then), then "done job_ms=N" (N: from "started" to
// its end) or "failed: MESSAGE"; the vault mode prints its own result line
// in between. Every command runs under the
// program's own names, so that settings, the vault's device and the records
// of staging folders are where the program keeps them.
// Exit status: 0 on success, 1 when the job failed, 2 for a usage problem.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

#include "audio/edit_render.h"
#include "bundle/bundle_open.h"
#include "bundle/bundle_save.h"
#include "core/admission.h"
#include "core/technical.h"
#include "core/tool_runner.h"
#include "kill_switch.h"
#include "platform/owned_staging.h"
#include "shell/identity_migration.h"
#include "vault/session_vault.h"

using namespace sablecrest;

namespace {

void say(const QString& line)
{
    // Unbuffered so that a reader sees each line the moment it is reached.
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int usage()
{
    std::fputs("usage: crash_harness export SOURCE DEST [--kill-after-ms N | --kill-at STEP]\n"
               "       crash_harness bundle-copy BUNDLE DEST [--kill-after-ms N | --kill-at STEP]\n"
               "       crash_harness vault REQUEST [--kill-after-ms N | --kill-at STEP]\n"
               "       crash_harness tool PROGRAM [ARGUMENT...]\n"
               "       crash_harness sweep\n",
               stderr);
    return 2;
}

QElapsedTimer jobClock;

int finish(bool ok, const QString& message)
{
    say(ok ? QStringLiteral("done job_ms=%1").arg(jobClock.elapsed()) : QStringLiteral("failed: ") + message);
    return ok ? 0 : 1;
}

bool start(QStringList& options)
{
    say(QStringLiteral("started"));
    jobClock.start();
    return harness::armKillSwitch(options);
}

int exportWhole(const QString& path, const QString& destination, QStringList options)
{
    // The source as the document records it when the file is opened.
    FileSnapshot source;
    source.path = QFileInfo(path).canonicalFilePath();
    const std::optional<QByteArray> digest = sha256OfFile(source.path, CancelToken());
    if (source.path.isEmpty() || !digest)
        return finish(false, QStringLiteral("the source cannot be read"));
    source.sha256 = *digest;
    source.technical = probeAudioProperties(source.path, CancelToken());
    const EditList clips{{0, source.technical.value(QStringLiteral("durationMs")).toLongLong()}};
    if (!start(options))
        return usage();
    const AudioJobResult result = renderEditedAudio(source, {}, clips, destination, makeCancelToken(), {});
    return finish(result.ok, result.message);
}

int copyBundle(const QString& path, const QString& destination, QStringList options)
{
    const BundleJobResult opened = openRecordingBundle(path, makeCancelToken());
    if (!opened.ok)
        return finish(false, opened.message);
    if (!start(options))
        return usage();
    const BundleJobResult saved = saveBundleCopy(opened.bundle, opened.bundle.plan, destination, makeCancelToken());
    return finish(saved.ok, saved.message);
}

int runVault(const QString& request, QStringList options)
{
    if (!start(options))
        return usage();
    const int code =
        vault::runSessionVault({QCoreApplication::applicationFilePath(), QStringLiteral("--session-vault"), request})
            .exitCode;
    return finish(code == 0, QStringLiteral("the vault mode ended with %1").arg(code));
}

int runTool(const QStringList& command)
{
    ToolBounds bounds;
    bounds.timeLimitMs = 600000;
    bounds.maxStandardOutput = 1 << 20;
    QStringList none;
    start(none);
    const ToolRun run = runBoundedTool(command.first(), command.mid(1), bounds, makeCancelToken());
    return finish(run.exitedCleanly(), QStringLiteral("the tool did not end cleanly"));
}

}  // namespace

int main(int argc, char** argv)
{
    // The vault mode's network requests need the GUI application's loop.
    const bool vaultMode = argc > 1 && qstrcmp(argv[1], "vault") == 0;
    const std::unique_ptr<QCoreApplication> app =
        vaultMode ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setOrganizationDomain(kOrganizationDomain);
    QCoreApplication::setApplicationName(kApplicationName);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("export") && args.size() >= 3)
        return exportWhole(args[1], args[2], args.mid(3));
    if (command == QLatin1String("bundle-copy") && args.size() >= 3)
        return copyBundle(args[1], args[2], args.mid(3));
    if (command == QLatin1String("vault") && args.size() >= 2)
        return runVault(args[1], args.mid(2));
    if (command == QLatin1String("tool") && args.size() >= 2)
        return runTool(args.mid(1));
    if (command == QLatin1String("sweep") && args.size() == 1) {
        say(QStringLiteral("swept %1").arg(platform::sweepAbandonedStaging()));
        return 0;
    }
    return usage();
}
