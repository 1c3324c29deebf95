// The executable's command-line face: `data encode|decode|stats` converts
// structured data between JSON and GCF through the engine, and `capabilities`
// reports what the tool offers. Both run before any GUI object exists.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "fernlock.h"

struct DataCommandResult {
    bool handled = false;  // the command line was `data ...` or `capabilities ...`
    int exitCode = 0;      // 0 success, 1 input/conversion/output failure, 2 misuse
};

// Runs the command named by argv[1]; not handled (and silent) for anything else.
DataCommandResult runDataCommand(int argc, char** argv, const QString& tool, const QString& version);

// The engine's transcoding of `input` into `format`, or an empty array on any failure.
QByteArray convertStructuredBytes(const QByteArray& input, StructuredFormat format);

// Sink for fernlock_structured_transcode: copies the bytes into the QByteArray at `context`.
void appendStructuredBytes(const char* data, uint64_t length, void* context);

// Writes the error object for `message` on standard error; returns a handled result with `exitCode`.
DataCommandResult printCommandError(const QString& message, int exitCode);
