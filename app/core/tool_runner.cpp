#include "core/tool_runner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace sablecrest {

QString findTool(const QString& name)
{
    return QStandardPaths::findExecutable(name);
}

QString toolFileArgument(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token)
{
    ToolRun run;
    if (program.isEmpty()) {
        run.status = ToolStatus::Missing;
        return run;
    }
    if (isCancelled(token)) {
        run.status = ToolStatus::Cancelled;
        return run;
    }

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    QElapsedTimer starting;
    starting.start();
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(bounds.startMs)) {
        run.status = ToolStatus::NotStarted;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(bounds.killWaitMs);
        }
        return run;
    }
    run.startedInMs = starting.elapsed();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        process.waitForFinished(bounds.pollMs);
        run.standardOutput += process.readAllStandardOutput();
        run.standardError += process.readAllStandardError();

        const bool cancelled = isCancelled(token);
        if (cancelled || clock.elapsed() > bounds.timeLimitMs
            || run.standardOutput.size() > bounds.maxStandardOutput
            || run.standardError.size() > bounds.maxStandardError) {
            process.kill();
            process.waitForFinished(bounds.killWaitMs);
            run.ranForMs = clock.elapsed();
            // The token decides the wording at the moment the child is stopped.
            run.status = isCancelled(token) ? ToolStatus::Cancelled : ToolStatus::Exceeded;
            return run;
        }
        if (process.state() != QProcess::NotRunning)
            continue;

        run.standardOutput += process.readAllStandardOutput();
        run.standardError += process.readAllStandardError();
        run.status = ToolStatus::Finished;
        run.ranForMs = clock.elapsed();
        run.normalExit = process.exitStatus() == QProcess::NormalExit;
        run.exitCode = run.normalExit ? process.exitCode() : -1;
        return run;
    }
}

}  // namespace sablecrest
