#pragma once

// The file structure check: inspects one audio file completely and reports
// every finding as a check map, without ever writing the file.
//
// The check proves the file's identity at its start and end, admits the
// metadata through the ordinary open job, maps MP4 atoms and chapter
// representations, inspects the referenced chapter text track, asks ffprobe
// for the streams, format and demuxed chapters, compares the chapter
// representations and decodes the single audio stream strictly with ffmpeg.
// Findings never fail the job: only admission, a change of the file and
// cancellation do, and then no partial report is returned.

#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include "core/file_records.h"
#include "platform/user_file.h"

namespace sablecrest {

// Synchronous; runs on the caller's pool thread. On success `structureCheck`
// holds the report (`status` "checks-passed" or "attention"). With
// `expected` given (a file the caller holds open, such as its own staging
// copy), the check reads that file alone: another file or a link found at
// the name from its first open on ends it unread.
FileResult runStructureCheck(const QString& path, const CancelToken& token,
                             const platform::ExpectedFile* expected = nullptr);

// The `chapterTimeline` check map of an MP4 file from ffprobe's top-level
// `chapters` value, compared with the Nero chapter lists of `containerLayout`,
// the referenced chapter track IDs and the text samples of `chapterSamples`.
QVariantMap buildChapterTimeline(const QJsonValue& chapters, const QVariantMap& containerLayout,
                                 const QSet<quint64>& referencedTracks, const QVariantMap& chapterSamples);

}  // namespace sablecrest
