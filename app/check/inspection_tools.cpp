/*
 * Runs external inspection tools under fixed limits and hashes files for a check, turning every
 * outcome into a status or message instead of raising an error. A tool run passes from the bounded
 * runner into an `InspectionToolRun`, which `checkStatusRow` then reduces to a report row. Hashing
 * stands apart from this: it opens the file once, works on that handle throughout, and returns an
 * empty digest with `failure` set when anything goes wrong. Both paths take the caller's cancel
 * token and report a cancellation with the same text.
 */
#include "check/inspection_tools.h"

#include <QFile>

#include <sys/stat.h>

#include "core/admission.h"
#include "core/tool_runner.h"

namespace sablecrest {

namespace {

const QString kCancelled = QStringLiteral("Cancelled.");

// Only the run time varies by caller; the start, polling, output and kill limits are the same for
// every tool.
ToolBounds inspectionBounds(int timeLimitMs)
{
    ToolBounds bounds;
    bounds.startMs = 2000;
    bounds.timeLimitMs = timeLimitMs;
    bounds.pollMs = 50;
    bounds.maxStandardOutput = 1048576;
    bounds.maxStandardError = 65536;
    bounds.killWaitMs = 2000;
    return bounds;
}

}  // namespace

QString findInspectionTool(const QString& name)
{
    return findTool(name);
}

InspectionToolRun runInspectionTool(const QString& program, const QStringList& arguments, int timeLimitMs,
                                    const CancelToken& token, const ToolInputs* inputs)
{
    ToolRun tool = runBoundedTool(program, arguments, inspectionBounds(timeLimitMs), token, inputs);
    InspectionToolRun run;
    run.standardOutput = std::move(tool.standardOutput);
    run.standardError = std::move(tool.standardError);
    switch (tool.status) {
    case ToolStatus::Missing:
        run.errorText = QStringLiteral("Required inspection tool is unavailable.");
        break;
    case ToolStatus::NotStarted:
        run.errorText = QStringLiteral("Inspection tool could not start.");
        break;
    case ToolStatus::Cancelled:
        run.errorText = kCancelled;
        break;
    case ToolStatus::Exceeded:
        run.errorText = QStringLiteral("Inspection exceeded its time or diagnostic bounds.");
        break;
    case ToolStatus::Finished:
        run.normalExit = tool.normalExit;
        // A non-zero exit code leaves `errorText` unset, because the tool did run and its own
        // error output explains the result.
        run.exitOk = tool.normalExit && tool.exitCode == 0;
        if (!run.normalExit)
            run.errorText = QStringLiteral("Inspection tool terminated abnormally.");
        break;
    }
    return run;
}

QVariantMap checkStatusRow(const InspectionToolRun& run)
{
    QString status;
    // A tool that did not end normally proves nothing about the file, so this comes first and
    // gives "unverified"; "failed" is kept for a completed run with a non-zero code.
    if (!run.normalExit)
        status = QStringLiteral("unverified");
    else if (run.exitOk)
        status = QStringLiteral("passed");
    else
        status = QStringLiteral("failed");
    const QString detail = run.errorText.isEmpty() ? QString::fromUtf8(run.standardError) : run.errorText;
    return {{QStringLiteral("status"), status}, {QStringLiteral("detail"), detail}};
}

QByteArray hashFileForCheck(const QString& path, const CancelToken& token, QString& failure,
                            const platform::ExpectedFile* expected, platform::UserFile* opened)
{
    const QString unreadable = QStringLiteral("Cannot read this file within the 4 GiB check limit.");
    // The open answers at once for a FIFO, a device or a socket, and refuses
    // them as it refuses a link or another file than the expected one.
    platform::UserFile found;
    QFile file;
    const bool readable = openExpectedForReading(QFile::encodeName(path), expected, file, &found);
    // Handed over before any refusal, so the caller also learns what was found when the open fails
    // or the file is too large.
    if (opened)
        *opened = found;
    if (!readable || found.info.st_size > kMaxAudioFileSize) {
        failure = unreadable;
        return {};
    }
    const qint64 size = found.info.st_size;
    QByteArray digest;
    qint64 counted = 0;
    // The limit, not the size, bounds the reads: bytes appended while hashing
    // are read too and then show as a change.
    switch (hashOpenFile(file, kMaxAudioFileSize, token, digest, counted)) {
    case HashOutcome::Done:
        break;
    case HashOutcome::Cancelled:
        failure = kCancelled;
        return {};
    case HashOutcome::ReadFailed:
        failure = QStringLiteral("File read failed.");
        return {};
    case HashOutcome::Grew:
        failure = QStringLiteral("File grew beyond the check limit.");
        return {};
    }
    struct stat after {};
    // A file of 100 bytes that grows to 120 during hashing gives `counted` 120 and is refused. The
    // second size query catches a change made after the last read.
    if (counted != size || ::fstat(file.handle(), &after) != 0 || after.st_size != size) {
        failure = QStringLiteral("File changed during the check.");
        return {};
    }
    return digest;
}

}  // namespace sablecrest
