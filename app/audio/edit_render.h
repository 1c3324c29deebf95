#pragma once

// Turning an edit plan into audio: the ffmpeg filter graph that cuts, joins,
// amplifies and fades the first audio stream of an input, and the export that
// renders a plan from an opened source into a new WAV, FLAC or MP3 file.

#include <QString>
#include <QVariantMap>

#include "audio/audio_job.h"
#include "audio/edit_state.h"
#include "core/file_records.h"
#include "platform/staged_output.h"

namespace sablecrest {

// Milliseconds as seconds with exactly three decimals, C form ("1.500").
QString editGraphSeconds(qint64 ms);

// The filter graph of a plan (output label "[out]"), or an empty text when the
// plan is not renderable: 1 to 64 well-formed clips, 10 ms to 12 hours of
// output, a finite gain from -60 to +24 dB and fades within the output.
QString buildEditFilterGraph(const EditList& clips, const AudioEffects& effects);

// The graph of a plan as a render of the source runs it: the edit graph over
// the first audio stream of input 0 timed as the timeline counts it, each
// decoded sample at its place in the decoded stream, whatever timestamps the
// source's packets carry (negative ones after a cut by stream copy, a first
// granule that is not zero, gaps). Empty when the plan is not renderable.
QString buildSourceEditGraph(const EditList& clips, const AudioEffects& effects);

// Renders the plan into `destination` (a new .wav, .flac or .mp3 file): the
// clip pre-check, a hidden staging file beside it, ffprobe verification, the
// source identity re-checked and publication that never replaces a file.
// Only the seven secondary tag keys of `fields` are written ("year" as date).
AudioJobResult renderEditedAudio(const FileSnapshot& source, const QVariantMap& fields, const EditList& clips,
                                 const QString& destination, const CancelToken& token,
                                 const AudioEffects& effects);

// The export's steps from the extension check to the mode of the verified
// file, with the staging file made in `folder` (or, when `folderFd` is an
// open folder, in that folder, whose path `folder` is) and held in `staging`,
// unpublished: the caller publishes it (StagedFile::publish). `suffix` is
// the destination's suffix; the result's `path` is left empty.
AudioJobResult renderEditedAudioStaged(const FileSnapshot& source, const QVariantMap& fields, const EditList& clips,
                                       const QString& suffix, const QString& folder, int folderFd,
                                       const CancelToken& token, const AudioEffects& effects,
                                       platform::StagedFile& staging);

}  // namespace sablecrest
