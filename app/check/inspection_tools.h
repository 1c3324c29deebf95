#pragma once

// The two external inspection tools of the structure check (ffprobe and
// ffmpeg) and the fingerprint of the file under inspection.
//
// All four services are plain functions that block the calling pool thread.
// Every failure is a value: a run with an error text, an empty digest with a
// message.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "core/file_records.h"
#include "platform/user_file.h"

namespace sablecrest {

class ToolInputs;

// The outcome of one bounded run of an inspection tool.
struct InspectionToolRun {
    bool normalExit = false;    // ran to its end and exited normally; false on every failure
    bool exitOk = false;        // normalExit and exit code 0
    QByteArray standardOutput;  // the two channels are read separately, never merged
    QByteArray standardError;
    QString errorText;          // why the run did not complete; empty when the tool ran to its end
};

// Absolute path of the executable `name` on the search path, or empty.
// Nothing else is searched and nothing is cached.
QString findInspectionTool(const QString& name);

// Runs `program` (empty when the tool was not found) with `arguments`, no
// shell, under the inspection bounds: 2 s to start, `timeLimitMs` from the
// start, 1 MiB of standard output and 64 KiB of standard error (exactly the
// cap is still inside), the token read at every 50 ms poll. `inputs` are
// the user's files the arguments name.
InspectionToolRun runInspectionTool(const QString& program, const QStringList& arguments, int timeLimitMs,
                                    const CancelToken& token, const ToolInputs* inputs = nullptr);

// The check map {status, detail} of a run: "unverified" when it did not run
// to a normal end, "passed" on exit code 0, "failed" on another exit code;
// the detail is the error text, or else the tool's standard error.
QVariantMap checkStatusRow(const InspectionToolRun& run);

// The raw 32-byte SHA-256 of the whole file (at most 4 GiB), or empty with
// `failure` set to the reason; `failure` is left alone on success. The file
// is opened through platform::openUserFile, never following a link at its
// name: with `expected`, only that very file is read. `opened`, when given,
// receives what the open found (the file's status, or why it was refused;
// its descriptor is closed again before the hash returns).
QByteArray hashFileForCheck(const QString& path, const CancelToken& token, QString& failure,
                            const platform::ExpectedFile* expected = nullptr, platform::UserFile* opened = nullptr);

}  // namespace sablecrest
