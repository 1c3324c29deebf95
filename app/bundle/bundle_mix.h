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
#include "platform/staged_output.h"

class QFile;

namespace sablecrest {

// Renders the plan's mix into `destination` (a new 48 kHz stereo float WAV
// outside the bundle), published without replacing anything.
AudioJobResult renderBundleMix(const BundleModel& model, const BundlePlan& plan, const QString& destination,
                               bool allowUnsupported, const CancelToken& token);

class ToolInputs;

// The mix graph and, in `inputs`, the ffmpeg input arguments; `eqFiles` maps
// a lane index to its EQ stage file. With `laneFiles`, each bundle file the
// graph reads is opened inside the folder the bundle's open holds, handed to
// `laneFiles` by its descriptor and named in `inputs` by the name it gives,
// after the arguments that name its format (ToolInputs::formatArguments);
// without, `inputs` name the files by their paths in the bundle.
// Empty with `error` set when no lane is audible or a bundle file is refused.
QString buildBundleMixGraph(const BundleModel& model, const BundlePlan& plan, const QMap<int, QString>& eqFiles,
                            QStringList& inputs, QString& error, ToolInputs* laneFiles = nullptr);

// Decodes the lane's source to 48 kHz stereo float and writes it, equalised
// along the lane's EQ points, into `stagePath`.
bool renderEqStage(const BundleModel& model, const BundleTrack& track, const TrackMix& mix, const QString& stagePath,
                   const CancelToken& token, QString& error);
// The same into the stage file open for writing in `stage`.
bool renderEqStage(const BundleModel& model, const BundleTrack& track, const TrackMix& mix, QFile& stage,
                   const CancelToken& token, QString& error);

// The refusal of a mix render before it looks at its destination: the plan's
// own, or the unapplied effects without consent; empty when it may render.
QString bundleMixRefusal(const BundleModel& model, const BundlePlan& plan, bool allowUnsupported);

// The mix render's steps after its destination checks, up to the mode of
// the verified mix: the EQ stage folder and the mix staging file are made in
// `folder` (or, when `folderFd` is an open folder, in that one, whose path
// `folder` is) and reached only through their descriptors. The mix is left
// unpublished in `staging`, for the caller to publish; `path` stays empty.
AudioJobResult renderBundleMixStaged(const BundleModel& model, const BundlePlan& plan, const QString& folder,
                                     int folderFd, const CancelToken& token, platform::StagedFile& staging);

// True when the plan makes the lane at `index` heard.
bool bundleLaneAudible(const BundleModel& model, const BundlePlan& plan, std::size_t index);

}  // namespace sablecrest
