#pragma once

// Lyric records of the open file and LRC text files: the check that lets the
// views stage edited records, the import of an LRC file into timed cues for
// the document's review, and the export of one synchronized record as a new
// .lrc file. The lyric rules and the LRC grammar belong to the engine.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"
#include "core/side_output.h"

namespace sablecrest {

// Largest LRC file the import admits (inclusive).
inline constexpr qint64 kLrcFileLimit = 262144;

// How many characters at the start of a timed cue mark the start of a new
// line: a line feed, or a carriage return with or without a line feed after
// it, as other programs store it; 0 for a cue that goes on the line before.
qsizetype newLineMarkLength(const QString& cueText);

// Whether `records` may be staged for the file whose engine metadata is
// `metadata`: the engine's validation reply, or a local refusal when the
// source's lyrics are read-only. Runs on the calling thread.
QVariantMap lyricsEditState(const QVariantMap& metadata, const QVariantList& records);

// Has the engine parse LRC `text`; the reply as a map (empty when the engine
// never answered).
QVariantMap requestLrcParse(const QString& text);

// Reads the UTF-8 LRC file at `path` and parses it; `lyricsImport` holds the
// parse reply and `sourcePath`. Nothing is written.
FileResult importLrcFile(const QString& path, const CancelToken& token, const SideFileHooks& hooks = {});

// Formats the synchronized lyric `record` as LRC text and publishes it as
// the new file `destination`; `outputPath` is its absolute path. Never
// replaces a file.
FileResult exportLrcFile(const QVariantMap& record, const QString& destination, const CancelToken& token,
                         const SideFileHooks& hooks = {});

}  // namespace sablecrest
