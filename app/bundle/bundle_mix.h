#pragma once

// The stereo mix of a recording bundle: equalised lanes are first rendered
// into raw float stage files by our own equalizer, then one ffmpeg graph
// brings every audible lane to 48 kHz stereo, applies its gain, sums the
// lanes and cuts the plan's clips out of the sum.

#include <QMap>
#include <QString>
#include <QStringList>

#include "audio/audio_job.h"
#include "bundle/bundle_model.h"
#include "core/file_records.h"

namespace sablecrest {

// Renders the plan's mix into `destination` (a new 48 kHz stereo float WAV
// outside the bundle), published without replacing anything.
AudioJobResult renderBundleMix(const BundleModel& model, const BundlePlan& plan, const QString& destination,
                               bool allowUnsupported, const CancelToken& token);

class ToolInputs;

// The mix graph and, in `inputs`, the ffmpeg input arguments; `eqFiles` maps
// a lane index to its EQ stage file. With `laneFiles`, each bundle file the
// graph reads is opened there and named in `inputs` by the name it gives.
// Empty with `error` set when no lane is audible or a bundle file is refused.
QString buildBundleMixGraph(const BundleModel& model, const BundlePlan& plan, const QMap<int, QString>& eqFiles,
                            QStringList& inputs, QString& error, ToolInputs* laneFiles = nullptr);

// Decodes the lane's source to 48 kHz stereo float and writes it, equalised
// along the lane's EQ points, into `stagePath`.
bool renderEqStage(const BundleModel& model, const BundleTrack& track, const TrackMix& mix, const QString& stagePath,
                   const CancelToken& token, QString& error);

// True when the plan makes the lane at `index` heard.
bool bundleLaneAudible(const BundleModel& model, const BundlePlan& plan, std::size_t index);

}  // namespace sablecrest
