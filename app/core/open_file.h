#pragma once

// The open job: admits a file, reads its metadata through the engine, checks
// that the content matches the extension, fingerprints the audio, and proves
// the file unchanged while all of that ran.

#include <QString>

#include "core/file_records.h"
#include "core/metadata_base.h"

namespace sablecrest {

// Runs on a pool thread; only reads the file. On success the result holds
// the snapshot of the opened file.
FileResult openAudioFile(const QString& path, const CancelToken& token);

}  // namespace sablecrest
