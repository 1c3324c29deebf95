#include "core/tool_runner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "platform/child_process.h"

namespace sablecrest {

QString findTool(const QString& name)
{
    return QStandardPaths::findExecutable(name);
}

QString toolFileArgument(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

namespace {

// Largest block read from a streaming child at a time.
constexpr qint64 kStreamBlock = 65536;

// The one process loop of every bounded run. Without `stream` standard output
// is collected whole; with it, output is streamed or dropped (see ToolStream).
ToolRun runTool(const QString& program, const QStringList& arguments, const ToolBounds& bounds,
                const CancelToken& token, const ToolStream* stream)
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
    // This thread waits for the child, so the child ends with the program.
    platform::endWithProgram(process);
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

    const bool streaming = stream && stream->frameBytes > 0;
    QByteArray pending;
    QByteArray block;
    if (streaming)
        block.resize(qsizetype(kStreamBlock));
    const auto overBounds = [&] {
        return isCancelled(token) || clock.elapsed() > bounds.timeLimitMs
            || (stream && stream->exceeded && stream->exceeded());
    };
    // Reads what is available in blocks and hands on whole frames; false when
    // the consumer asked to stop.
    const auto drain = [&] {
        while (process.bytesAvailable() > 0) {
            const qint64 count = process.read(block.data(), kStreamBlock);
            if (count <= 0)
                break;
            pending.append(block.constData(), count);
            const qint64 whole = pending.size() - pending.size() % stream->frameBytes;
            if (whole > 0) {
                const bool more = !stream->consume || stream->consume(pending.constData(), whole);
                pending.remove(0, whole);
                if (!more)
                    return false;
            }
            if (overBounds())
                break;
        }
        return true;
    };

    for (;;) {
        bool consumerStop = false;
        if (streaming) {
            process.waitForReadyRead(bounds.pollMs);
            consumerStop = !drain();
        } else {
            process.waitForFinished(bounds.pollMs);
            if (stream)
                process.readAllStandardOutput();
            else
                run.standardOutput += process.readAllStandardOutput();
        }
        run.standardError += process.readAllStandardError();

        if (consumerStop || overBounds() || run.standardOutput.size() > bounds.maxStandardOutput
            || run.standardError.size() > bounds.maxStandardError) {
            process.kill();
            process.waitForFinished(bounds.killWaitMs);
            run.ranForMs = clock.elapsed();
            run.stoppedByConsumer = consumerStop;
            run.pendingBytes = pending.size();
            // The token decides the wording at the moment the child is stopped.
            run.status = isCancelled(token) ? ToolStatus::Cancelled : ToolStatus::Exceeded;
            return run;
        }
        if (process.state() != QProcess::NotRunning || (streaming && process.bytesAvailable() > 0))
            continue;

        if (!stream)
            run.standardOutput += process.readAllStandardOutput();
        run.standardError += process.readAllStandardError();
        run.status = ToolStatus::Finished;
        run.ranForMs = clock.elapsed();
        run.normalExit = process.exitStatus() == QProcess::NormalExit;
        run.exitCode = run.normalExit ? process.exitCode() : -1;
        run.pendingBytes = pending.size();
        return run;
    }
}

}  // namespace

ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token)
{
    return runTool(program, arguments, bounds, token, nullptr);
}

ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token, const ToolStream& stream)
{
    return runTool(program, arguments, bounds, token, &stream);
}

}  // namespace sablecrest
