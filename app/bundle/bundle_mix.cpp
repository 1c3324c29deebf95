/*
 * Renders the audible tracks of a bundle to one stereo 48 kHz float WAV. Tracks with equaliser
 * points are first decoded, filtered and written to raw stage files by renderEqStage;
 * buildBundleMixGraph then describes how ffmpeg splits, aligns, gains and sums the lanes and
 * applies the clip edits. renderBundleMixStaged runs these steps in order, checks the written
 * mix's properties and peak, and verifies the bundle both before reading and after measuring.
 * renderBundleMix puts the plan and destination checks in front of that and the publishing behind
 * it.
 */
#include "bundle/bundle_mix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "bundle/bundle_format.h"
#include "bundle/bundle_open.h"
#include "bundle/eq_bank.h"
#include "core/admission.h"
#include "core/technical.h"
#include "core/tool_runner.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/staged_output.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

constexpr int kMixRate = 48000;
// At 48 kHz this is a little over 3 hours and 6 minutes. A frame takes 8 bytes in a stage file, so
// the bound comes to 4 GiB, the same as kMaxMixBytes.
constexpr qint64 kMaxEqFrames = 536870912;  // 2^29
constexpr qint64 kMaxMixBytes = 4294967296LL;
// Slightly above full scale, so that a peak of 1.0 with a trace of float rounding still passes.
constexpr double kMixClipThreshold = 1.000001;

// The name by which ffmpeg reads the bundle file `relative`: the file is
// opened here, inside the folder the open held, and handed over by its
// descriptor, shown in ffmpeg's messages by its path in the bundle. Empty,
// with `error` set, when the file or its private name is refused.
QString bundleInput(ToolInputs& inputs, const BundleModel& model, const QString& relative, QString& error)
{
    const QString refused = QStringLiteral("Bundle changed or render cancelled. Reopen it.");
    QFile file;
    if (!model.folder || !openBundleFile(*model.folder, relative, file)) {
        error = refused;
        return {};
    }
    const QString input = inputs.add(file.handle(), bundleFilePath(model, relative));
    if (input.isEmpty())
        error = inputs.refusal(refused);
    return input;
}

// Turns a negative zero into a plain one, so that the graph says "0dB" and not "-0dB"; other gains
// keep six significant digits.
QString plainGain(double gainDb)
{
    return QString::number(gainDb == 0.0 ? 0.0 : gainDb, 'g', 6);
}

}  // namespace

bool bundleLaneAudible(const BundleModel& model, const BundlePlan& plan, std::size_t index)
{
    if (index >= model.tracks.size() || index >= plan.mix.size() || !model.tracks[index].available
        || plan.mix[index].mute)
        return false;
    // Solo is looked for in the whole plan, including lanes that are muted or unavailable. If lane
    // 0 is both solo and muted, lane 0 fails the test above and lane 1, not being solo, fails this
    // one, so neither is heard.
    const bool anySolo = std::any_of(plan.mix.begin(), plan.mix.end(), [](const TrackMix& mix) { return mix.solo; });
    return !anySolo || plan.mix[index].solo;
}

QString buildBundleMixGraph(const BundleModel& model, const BundlePlan& plan, const QMap<int, QString>& eqFiles,
                            QStringList& inputs, QString& error, ToolInputs* laneFiles)
{
    // Lanes that read the same file share one ffmpeg input, so that it is decoded once. An
    // equalised lane is keyed by its stage file and so stands apart from other lanes of the same
    // source.
    std::map<QString, std::vector<int>> groups;  // ordered by path, code unit by code unit
    for (std::size_t lane = 0; lane < model.tracks.size(); ++lane) {
        if (!bundleLaneAudible(model, plan, lane))
            continue;
        const int index = int(lane);
        const QString source =
            eqFiles.contains(index) ? eqFiles.value(index) : bundleFilePath(model, model.tracks[lane].path);
        groups[source].push_back(index);
    }
    if (groups.empty()) {
        error = QStringLiteral("Unmute an available audio track.");
        return {};
    }

    QStringList parts;
    QString labels;
    int lanes = 0;
    int group = 0;
    // The position in this loop is ffmpeg's input number: the arguments added to `inputs` and the
    // [group:a:0] label must advance together, or a lane would read another lane's file.
    for (const auto& [source, members] : groups) {
        // A stage file is this run's own and read by one lane alone.
        const bool stage = eqFiles.contains(members.front());
        QString input = source;
        if (stage) {
            // Raw samples have no header, so their format, rate and channel count must come before
            // the input they describe.
            inputs << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-ar")
                   << QString::number(kMixRate) << QStringLiteral("-ac") << QStringLiteral("2");
            // A stage file is named by this process's descriptor of it.
            if (laneFiles && (input = laneFiles->add(source)).isEmpty()) {
                error = laneFiles->refusal(QStringLiteral("Cannot stage EQ audio."));
                return {};
            }
        } else if (laneFiles) {
            input = bundleInput(*laneFiles, model, model.tracks[std::size_t(members.front())].path, error);
            if (input.isEmpty())
                return {};
        }
        // A lane's file is read in the format its bytes show, the stage's
        // raw audio in the format given above.
        inputs << (laneFiles && !stage ? ffmpegInputArguments(*laneFiles, input) : ffmpegInputArguments(input));
        // If lanes 0 and 2 share the first input, this gives [0:a:0]asplit=2[source0][source2]. An
        // ffmpeg output label can be consumed once, hence one copy for each lane.
        QString split = QStringLiteral("[%1:a:0]asplit=%2").arg(group).arg(members.size());
        for (int lane : members)
            split += QStringLiteral("[source%1]").arg(lane);
        parts << split;
        for (int lane : members) {
            const BundleTrack& track = model.tracks[std::size_t(lane)];
            QString chain = QStringLiteral("[source%1]").arg(lane);
            // For an equalised lane renderEqStage has already picked the channel, and its stage
            // file is stereo; picking again would take a side of the result.
            if (track.channel >= 0 && !eqFiles.contains(lane))
                chain += QStringLiteral("pan=stereo|c0=c%1|c1=c%1,").arg(track.channel);
            chain += QStringLiteral("aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,asetpts=PTS-STARTPTS");
            // The lane is padded with endless silence and then cut to the bundle's duration, so
            // that short and long files end together. Without the cut the padding would never end.
            chain += QStringLiteral(",volume=%1dB,apad,atrim=duration=%2[t%3]")
                         .arg(plainGain(plan.mix[std::size_t(lane)].gainDb), editGraphSeconds(model.durationMs))
                         .arg(lane);
            parts << chain;
            labels += QStringLiteral("[t%1]").arg(lane);
            ++lanes;
        }
        ++group;
    }
    // normalize=0 adds the lanes at their own level instead of scaling them down by their number.
    // The sum can therefore pass full scale, which the peak check after rendering catches.
    parts << labels + QStringLiteral("amix=inputs=%1:normalize=0:duration=longest:dropout_transition=0[mix]").arg(lanes);
    QString edit = buildEditFilterGraph(plan.clips, AudioEffects{});
    // The edit graph is written for a plain file input; its source label is swapped for the mix,
    // so the clips cut the summed lanes and not the first file. Its result is the [out] that the
    // render maps.
    edit.replace(QStringLiteral("[0:a:0]"), QStringLiteral("[mix]"));
    parts << edit;
    return parts.join(QLatin1Char(';'));
}

bool renderEqStage(const BundleModel& model, const BundleTrack& track, const TrackMix& mix, const QString& stagePath,
                   const CancelToken& token, QString& error)
{
    platform::UserFileRequest writing;
    writing.access = platform::UserFileRequest::Access::Write;
    writing.create = platform::UserFileRequest::Create::Truncate;
    QFile stage(stagePath);
    if (!platform::openUserFile(stage, QFile::encodeName(stagePath), writing)) {
        error = QStringLiteral("Cannot stage EQ audio.");
        return false;
    }
    return renderEqStage(model, track, mix, stage, token, error);
}

// ffmpeg decodes the track to raw stereo floats on its standard output; `consume` filters each
// block in place and writes it to `stage` from where that stands. On failure the stage may hold
// part of the track, so the caller must not use it.
bool renderEqStage(const BundleModel& model, const BundleTrack& track, const TrackMix& mix, QFile& stage,
                   const CancelToken& token, QString& error)
{
    ToolInputs inputs;
    const QString input = bundleInput(inputs, model, track.path, error);
    if (input.isEmpty())
        return false;
    QStringList args = ffmpegBaseArguments();
    args << ffmpegInputArguments(inputs, input);
    args << QStringLiteral("-map") << QStringLiteral("0:a:0") << QStringLiteral("-vn");
    if (track.channel >= 0)
        args << QStringLiteral("-af") << QStringLiteral("pan=stereo|c0=c%1|c1=c%1").arg(track.channel);
    args << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-ar") << QString::number(kMixRate)
         << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");

    EqBank bank;
    // All bands start at zero gain, which holds until the first point's time is reached.
    bank.configure(kMixRate, 2, std::vector<double>(kEqBands, 0.0));
    std::size_t nextPoint = 0;
    qint64 frames = 0;
    QString stopReason;
    std::vector<float> block;

    ToolStream stream;
    // A frame is two 4-byte floats. The divisions by 8 in `consume` rely on this.
    stream.frameBytes = 8;
    stream.consume = [&](const char* data, qint64 size) {
        const qint64 count = size / 8;
        block.resize(std::size_t(count) * 2);
        // Copied because the incoming bytes need not be aligned for floats, and because the filter
        // works in place.
        std::memcpy(block.data(), data, std::size_t(count) * 8);
        for (qint64 i = 0; i < count; ++i, ++frames) {
            // Source times are in milliseconds, at 48 frames each: a point at 250 takes effect
            // from frame 12000. When several points are due at once they are applied in turn and
            // the last one holds. The points must be in ascending time, since a late one holds
            // back those after it.
            while (nextPoint < mix.eqPoints.size() && mix.eqPoints[nextPoint].sourceTime * 48 <= frames) {
                bank.configure(kMixRate, 2, mix.eqPoints[nextPoint].gains);
                ++nextPoint;
            }
            float* frame = block.data() + i * 2;
            if (!std::isfinite(frame[0]) || !std::isfinite(frame[1])) {
                stopReason = QStringLiteral("Non-finite EQ source.");
                return false;
            }
            bank.process(frame, 2, 2);
        }
        const qint64 bytes = count * 8;
        if (stage.write(reinterpret_cast<const char*>(block.data()), bytes) != bytes) {
            stopReason = QStringLiteral("Cannot write EQ stage.");
            return false;
        }
        return true;
    };
    stream.exceeded = [&frames] { return frames > kMaxEqFrames; };

    const ToolRun run = runBoundedTool(findFfmpegForBundle(QStringLiteral("ffmpeg")), args,
                                       ffmpegJobBounds(30, 600000, 32768), token, stream, &inputs);
    switch (run.status) {
    case ToolStatus::Missing:
    case ToolStatus::NotStarted:
        error = QStringLiteral("Cannot decode EQ input.");
        return false;
    case ToolStatus::Cancelled:
    case ToolStatus::Exceeded:
        // When `consume` stopped the run itself, its reason says more than the general message.
        error = !stopReason.isEmpty() ? stopReason : QStringLiteral("EQ render cancelled or exceeded its bounds.");
        return false;
    case ToolStatus::Finished:
        break;
    }
    // A clean exit is not enough: no frames means nothing was decoded, and pending bytes mean the
    // output ended inside a frame. The flush belongs here because the caller hands the stage to
    // ffmpeg next, through another descriptor.
    if (!run.exitedCleanly() || frames == 0 || run.pendingBytes != 0 || !stage.flush()) {
        error = QStringLiteral("Cannot decode the EQ track.");
        return false;
    }
    return true;
}

QString bundleMixRefusal(const BundleModel& model, const BundlePlan& plan, bool allowUnsupported)
{
    QString error;
    if (!validateBundlePlan(model, plan, error))
        return error;
    // Warnings do not make the plan invalid; they block the mix until the caller states that it
    // accepts them.
    if (!model.warnings.isEmpty() && !allowUnsupported)
        return QStringLiteral("Review the unapplied effects and enable Preview without those effects first.");
    return {};
}

AudioJobResult renderBundleMix(const BundleModel& model, const BundlePlan& plan, const QString& destination,
                               bool allowUnsupported, const CancelToken& token)
{
    if (const QString refusal = bundleMixRefusal(model, plan, allowUnsupported); !refusal.isEmpty())
        return audioJobFailure(refusal);

    // The destination's folder is compared by its canonical path, so a folder
    // reached through a link into the bundle counts as inside it.
    const QFileInfo destinationInfo(destination);
    const QString target = destinationInfo.absoluteFilePath();
    const QString folder = QFileInfo(destinationInfo.absolutePath()).canonicalFilePath();
    // An empty `folder` means the destination's folder does not exist. The slash added to the
    // bundle's path keeps a neighbour apart: /a/song.hesk2 is not inside /a/song.hesk, though the
    // text begins the same.
    if (destination.isEmpty() || platform::pathOccupied(target) || folder.isEmpty()
        || !QFileInfo(folder).isDir() || folder == model.path || folder.startsWith(model.path + QLatin1Char('/')))
        return audioJobFailure(QStringLiteral("Choose a new mix file outside the bundle."));

    platform::StagedFile staging;
    // With -1 the callee opens the staging folder itself.
    AudioJobResult result = renderBundleMixStaged(model, plan, folder, -1, token, staging);
    if (!result.ok)
        return result;
    // Published from the descriptor it was written, verified and measured
    // through, whatever is found at the staging name by now.
    if (!staging.publish(target))
        return audioJobFailure(QStringLiteral("Cannot publish the new mix without replacing a file."));
    result.path = target;
    return result;
}

AudioJobResult renderBundleMixStaged(const BundleModel& model, const BundlePlan& plan, const QString& folder,
                                     int folderFd, const CancelToken& token, platform::StagedFile& staging)
{
    // Comes before anything is staged, so a changed bundle is refused before any decoding. The
    // same check runs again after the mix has been measured.
    if (!verifyBundleFingerprints(model, token))
        return audioJobFailure(QStringLiteral("Bundle changed or render cancelled. Reopen it."));
    const QString ffmpeg = findFfmpegForBundle(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return audioJobFailure(QStringLiteral("FFmpeg is required for bundle playback."));

    // Everything staged here is made in the folder held open now, named as
    // this run's staging (the folder swept and recorded first, unless it is
    // a staging folder of this run already), and then reached only through
    // the descriptors it was made with.
    const auto pattern = [&](platform::StagingKind kind) {
        return folderFd < 0 ? QFileInfo(platform::ownedStagingTemplate(folder, kind)).fileName()
                            : platform::stagingNamePattern(kind);
    };
    // `opened` is a descriptor of our own or -1, and `place` is the one to work in. The guard
    // closes just `opened`, so a folder descriptor passed in by the caller stays open.
    const int opened = folderFd < 0 ? platform::openStagingFolder(folder) : -1;
    const int place = folderFd < 0 ? opened : folderFd;
    const auto closeOpened = qScopeGuard([opened] {
        if (opened >= 0)
            ::close(opened);
    });

    platform::StagedFolder eqFolder;
    if (place < 0 || !eqFolder.create(place, folder, pattern(platform::StagingKind::MixEqualiser)))
        return audioJobFailure(QStringLiteral("Cannot stage EQ processing."));
    // Keeps each stage file open until the function returns. `eqFiles` names the stages by their
    // descriptors, so dropping one before ffmpeg has run would leave its name pointing at nothing.
    std::vector<std::unique_ptr<platform::StagedFile>> stages;
    QMap<int, QString> eqFiles;
    QString error;
    for (std::size_t lane = 0; lane < model.tracks.size(); ++lane) {
        if (!bundleLaneAudible(model, plan, lane) || plan.mix[lane].eqPoints.empty())
            continue;
        auto stage = std::make_unique<platform::StagedFile>();
        QFile writing;
        // The QFile gets a duplicate because it closes its descriptor at the end of this pass,
        // while the stage's own must stay open for the mix.
        const int writer = stage->create(eqFolder.fd(), eqFolder.path(), QStringLiteral("track-%1.f32").arg(lane))
                               ? ::fcntl(stage->fd(), F_DUPFD_CLOEXEC, 0)
                               : -1;
        if (writer < 0 || !writing.open(writer, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            if (writer >= 0)
                ::close(writer);
            return audioJobFailure(QStringLiteral("Cannot stage EQ audio."));
        }
        if (!renderEqStage(model, model.tracks[lane], plan.mix[lane], writing, token, error))
            return audioJobFailure(error);
        eqFiles.insert(int(lane), stage->descriptorPath());
        stages.push_back(std::move(stage));
    }

    // ffmpeg reads the bundle's files and the stages through the
    // descriptors opened here, and writes the mix through its own.
    QStringList inputs;
    ToolInputs laneFiles;
    // Fills `inputs` as well as returning the graph; the two go into the same command, as the
    // graph refers to the inputs by their position.
    const QString graph = buildBundleMixGraph(model, plan, eqFiles, inputs, error, &laneFiles);
    if (graph.isEmpty())
        return audioJobFailure(error);

    if (!staging.create(place, folder, pattern(platform::StagingKind::Mix)))
        return audioJobFailure(QStringLiteral("Cannot stage the mix."));
    const QString output = laneFiles.addOutput(staging);
    if (output.isEmpty())
        return audioJobFailure(laneFiles.refusal(QStringLiteral("Cannot stage the mix.")));

    QStringList args = ffmpegBaseArguments();
    // The output already exists as the empty staging file, so -y is needed for ffmpeg to write to
    // it. Discarding metadata keeps the tags of the source files out of the mix.
    args << QStringLiteral("-y") << inputs << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map")
         << QStringLiteral("[out]") << QStringLiteral("-map_metadata") << QStringLiteral("-1")
         << QStringLiteral("-c:a") << QStringLiteral("pcm_f32le") << QStringLiteral("-f") << QStringLiteral("wav")
         << output;
    const AudioJobResult rendered = renderToStaging(
        ffmpeg, args, &laneFiles, staging, kMaxMixBytes, token,
        {.notStarted = QStringLiteral("Cannot start bundle rendering."),
         .stopped = QStringLiteral("Bundle rendering cancelled or exceeded its bounds."),
         .failed = QStringLiteral("Bundle mix failed: "),
         .failedWithToolError = true});
    if (!rendered.ok)
        return rendered;

    // The clips decide the length, not model.durationMs: the edit comes after the lanes are
    // summed.
    const qint64 length = clipListDuration(plan.clips);
    const QString mixed = staging.descriptorPath();
    const AudioProperties written = probeAudioProperties(mixed, token, QStringLiteral("wav"));
    // A clip list of 10000 ms accepts a mix of 9995 to 10005 ms. A property missing from the probe
    // reads as zero or empty, so a failed probe is refused here as well.
    if (std::abs(written.value(QStringLiteral("durationMs")).toLongLong() - length) > 5
        || written.value(QStringLiteral("channels")).toInt() != 2
        || written.value(QStringLiteral("sampleRate")).toInt() != kMixRate
        || written.value(QStringLiteral("codec")).toString() != QLatin1String("pcm_f32le"))
        return audioJobFailure(QStringLiteral("Bundle mix properties failed verification."));

    FileSnapshot mix;
    mix.path = mixed;
    mix.format = QStringLiteral("wav");
    mix.sha256 = sha256OfFile(mixed, token).value_or(QByteArray());
    // The edits are already in the written file, so it is measured as one clip from 0 to its full
    // length with no effects.
    const AudioJobResult level =
        measureEditedAudio(mix, EditList{{0, length}}, AudioEffects{}, token, 0, -1, -1, false);
    if (!level.ok)
        return level;
    // Two lanes that both peak at 0.7 at the same instant add up to 1.4 and are refused here. The
    // float samples keep such values instead of cutting them at 1.0, which is why they can still
    // be seen after rendering.
    if (level.peak > kMixClipThreshold)
        return audioJobFailure(QStringLiteral("Mix would clip. Lower track gains or EQ boosts before playback/export."));

    // ffmpeg read the files after the first check, so this one confirms that they still have the
    // contents the plan was made for.
    if (!verifyBundleFingerprints(model, token))
        return audioJobFailure(QStringLiteral("Bundle changed before mix publication."));
    // The staging file keeps the 0600 it was made with until here; the
    // published mix gets the mode a new file would get.
    if (!staging.setPublishedMode())
        return audioJobFailure(QStringLiteral("Cannot publish the new mix without replacing a file."));

    // The path stays empty, because the mix still stands under its staging name; the caller
    // publishes `staging` and sets the path.
    AudioJobResult result;
    result.ok = true;
    result.durationMs = length;
    result.peak = level.peak;
    return result;
}

}  // namespace sablecrest
