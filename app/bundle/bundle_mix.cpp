#include "bundle/bundle_mix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "bundle/bundle_format.h"
#include "bundle/bundle_open.h"
#include "bundle/eq_bank.h"
#include "core/technical.h"
#include "core/tool_runner.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

constexpr int kMixRate = 48000;
constexpr qint64 kMaxEqFrames = 536870912;  // 2^29
constexpr qint64 kMaxMixBytes = 4294967296LL;
constexpr double kMixClipThreshold = 1.000001;

QString joinBundle(const BundleModel& model, const QString& relative)
{
    return model.path + QLatin1Char('/') + relative;
}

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
    const bool anySolo = std::any_of(plan.mix.begin(), plan.mix.end(), [](const TrackMix& mix) { return mix.solo; });
    return !anySolo || plan.mix[index].solo;
}

QString buildBundleMixGraph(const BundleModel& model, const BundlePlan& plan, const QMap<int, QString>& eqFiles,
                            QStringList& inputs, QString& error, ToolInputs* laneFiles)
{
    std::map<QString, std::vector<int>> groups;  // ordered by path, code unit by code unit
    for (std::size_t lane = 0; lane < model.tracks.size(); ++lane) {
        if (!bundleLaneAudible(model, plan, lane))
            continue;
        const int index = int(lane);
        const QString source = eqFiles.contains(index) ? eqFiles.value(index) : joinBundle(model, model.tracks[lane].path);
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
    for (const auto& [source, members] : groups) {
        // A stage file is this run's own and read by one lane alone.
        const bool stage = eqFiles.contains(members.front());
        QString input = source;
        if (stage) {
            inputs << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-ar")
                   << QString::number(kMixRate) << QStringLiteral("-ac") << QStringLiteral("2");
        } else if (laneFiles) {
            input = laneFiles->add(source);
            if (input.isEmpty()) {
                error = laneFiles->refusal(QStringLiteral("Bundle changed or render cancelled. Reopen it."));
                return {};
            }
        }
        inputs << ffmpegInputArguments(input);
        QString split = QStringLiteral("[%1:a:0]asplit=%2").arg(group).arg(members.size());
        for (int lane : members)
            split += QStringLiteral("[source%1]").arg(lane);
        parts << split;
        for (int lane : members) {
            const BundleTrack& track = model.tracks[std::size_t(lane)];
            QString chain = QStringLiteral("[source%1]").arg(lane);
            if (track.channel >= 0 && !eqFiles.contains(lane))
                chain += QStringLiteral("pan=stereo|c0=c%1|c1=c%1,").arg(track.channel);
            chain += QStringLiteral("aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,asetpts=PTS-STARTPTS");
            chain += QStringLiteral(",volume=%1dB,apad,atrim=duration=%2[t%3]")
                         .arg(plainGain(plan.mix[std::size_t(lane)].gainDb), editGraphSeconds(model.durationMs))
                         .arg(lane);
            parts << chain;
            labels += QStringLiteral("[t%1]").arg(lane);
            ++lanes;
        }
        ++group;
    }
    parts << labels + QStringLiteral("amix=inputs=%1:normalize=0:duration=longest:dropout_transition=0[mix]").arg(lanes);
    QString edit = buildEditFilterGraph(plan.clips, AudioEffects{});
    edit.replace(QStringLiteral("[0:a:0]"), QStringLiteral("[mix]"));
    parts << edit;
    return parts.join(QLatin1Char(';'));
}

bool renderEqStage(const BundleModel& model, const BundleTrack& track, const TrackMix& mix, const QString& stagePath,
                   const CancelToken& token, QString& error)
{
    ToolInputs inputs;
    const QString input = inputs.add(joinBundle(model, track.path));
    if (input.isEmpty()) {
        error = inputs.refusal(QStringLiteral("Bundle changed or render cancelled. Reopen it."));
        return false;
    }
    QStringList args = ffmpegBaseArguments();
    args << ffmpegInputArguments(input);
    args << QStringLiteral("-map") << QStringLiteral("0:a:0") << QStringLiteral("-vn");
    if (track.channel >= 0)
        args << QStringLiteral("-af") << QStringLiteral("pan=stereo|c0=c%1|c1=c%1").arg(track.channel);
    args << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-ar") << QString::number(kMixRate)
         << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");

    platform::UserFileRequest writing;
    writing.access = platform::UserFileRequest::Access::Write;
    writing.create = platform::UserFileRequest::Create::Truncate;
    QFile stage(stagePath);
    if (!platform::openUserFile(stage, QFile::encodeName(stagePath), writing)) {
        error = QStringLiteral("Cannot stage EQ audio.");
        return false;
    }

    EqBank bank;
    bank.configure(kMixRate, 2, std::vector<double>(kEqBands, 0.0));
    std::size_t nextPoint = 0;
    qint64 frames = 0;
    QString stopReason;
    std::vector<float> block;

    ToolStream stream;
    stream.frameBytes = 8;
    stream.consume = [&](const char* data, qint64 size) {
        const qint64 count = size / 8;
        block.resize(std::size_t(count) * 2);
        std::memcpy(block.data(), data, std::size_t(count) * 8);
        for (qint64 i = 0; i < count; ++i, ++frames) {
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
        error = !stopReason.isEmpty() ? stopReason : QStringLiteral("EQ render cancelled or exceeded its bounds.");
        return false;
    case ToolStatus::Finished:
        break;
    }
    if (!run.exitedCleanly() || frames == 0 || run.pendingBytes != 0 || !stage.flush()) {
        error = QStringLiteral("Cannot decode the EQ track.");
        return false;
    }
    return true;
}

AudioJobResult renderBundleMix(const BundleModel& model, const BundlePlan& plan, const QString& destination,
                               bool allowUnsupported, const CancelToken& token)
{
    QString error;
    if (!validateBundlePlan(model, plan, error))
        return audioJobFailure(error);
    if (!model.warnings.isEmpty() && !allowUnsupported)
        return audioJobFailure(QStringLiteral("Review the unapplied effects and enable Preview without those effects first."));

    // The destination's folder is compared by its canonical path, so a folder
    // reached through a link into the bundle counts as inside it.
    const QFileInfo destinationInfo(destination);
    const QString target = destinationInfo.absoluteFilePath();
    const QString folder = QFileInfo(destinationInfo.absolutePath()).canonicalFilePath();
    if (destination.isEmpty() || platform::pathOccupied(target) || folder.isEmpty()
        || !QFileInfo(folder).isDir() || folder == model.path || folder.startsWith(model.path + QLatin1Char('/')))
        return audioJobFailure(QStringLiteral("Choose a new mix file outside the bundle."));

    if (!verifyBundleFingerprints(model, token))
        return audioJobFailure(QStringLiteral("Bundle changed or render cancelled. Reopen it."));
    const QString ffmpeg = findFfmpegForBundle(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return audioJobFailure(QStringLiteral("FFmpeg is required for bundle playback."));

    QTemporaryDir eqFolder(platform::ownedStagingTemplate(folder, platform::StagingKind::MixEqualiser));
    if (!eqFolder.isValid())
        return audioJobFailure(QStringLiteral("Cannot stage EQ processing."));
    QMap<int, QString> eqFiles;
    for (std::size_t lane = 0; lane < model.tracks.size(); ++lane) {
        if (!bundleLaneAudible(model, plan, lane) || plan.mix[lane].eqPoints.empty())
            continue;
        const QString stagePath = eqFolder.filePath(QStringLiteral("track-%1.f32").arg(lane));
        if (!renderEqStage(model, model.tracks[lane], plan.mix[lane], stagePath, token, error))
            return audioJobFailure(error);
        eqFiles.insert(int(lane), stagePath);
    }

    // ffmpeg reads the bundle's files through the descriptors opened here.
    QStringList inputs;
    ToolInputs laneFiles;
    const QString graph = buildBundleMixGraph(model, plan, eqFiles, inputs, error, &laneFiles);
    if (graph.isEmpty())
        return audioJobFailure(error);

    QTemporaryFile staging(platform::ownedStagingTemplate(folder, platform::StagingKind::Mix));
    if (!staging.open())
        return audioJobFailure(QStringLiteral("Cannot stage the mix."));
    const QString stagingPath = staging.fileName();
    staging.close();

    QStringList args = ffmpegBaseArguments();
    args << QStringLiteral("-y") << inputs << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map")
         << QStringLiteral("[out]") << QStringLiteral("-map_metadata") << QStringLiteral("-1")
         << QStringLiteral("-c:a") << QStringLiteral("pcm_f32le") << QStringLiteral("-f") << QStringLiteral("wav")
         << stagingPath;
    const AudioJobResult rendered = renderToStaging(
        ffmpeg, args, &laneFiles, stagingPath, kMaxMixBytes, token,
        {.notStarted = QStringLiteral("Cannot start bundle rendering."),
         .stopped = QStringLiteral("Bundle rendering cancelled or exceeded its bounds."),
         .failed = QStringLiteral("Bundle mix failed: "),
         .failedWithToolError = true});
    if (!rendered.ok)
        return rendered;

    const qint64 length = clipListDuration(plan.clips);
    const AudioProperties written = probeAudioProperties(stagingPath, token, QStringLiteral("wav"));
    if (std::abs(written.value(QStringLiteral("durationMs")).toLongLong() - length) > 5
        || written.value(QStringLiteral("channels")).toInt() != 2
        || written.value(QStringLiteral("sampleRate")).toInt() != kMixRate
        || written.value(QStringLiteral("codec")).toString() != QLatin1String("pcm_f32le"))
        return audioJobFailure(QStringLiteral("Bundle mix properties failed verification."));

    FileSnapshot mixed;
    mixed.path = stagingPath;
    mixed.sha256 = fileSha256(stagingPath, token);
    const AudioJobResult level =
        measureEditedAudio(mixed, EditList{{0, length}}, AudioEffects{}, token, 0, -1, -1, false);
    if (!level.ok)
        return level;
    if (level.peak > kMixClipThreshold)
        return audioJobFailure(QStringLiteral("Mix would clip. Lower track gains or EQ boosts before playback/export."));

    if (!verifyBundleFingerprints(model, token))
        return audioJobFailure(QStringLiteral("Bundle changed before mix publication."));
    // ffmpeg rewrote the reserved file, which keeps a temporary file's 0600;
    // the published mix gets the mode a new file would get.
    const QString unpublished = QStringLiteral("Cannot publish the new mix without replacing a file.");
    if (!staging.open() || !platform::applyPublishedMode(staging))
        return audioJobFailure(unpublished);
    staging.close();
    if (!platform::moveWithoutReplace(stagingPath, target))
        return audioJobFailure(unpublished);
    staging.setAutoRemove(false);

    AudioJobResult result;
    result.ok = true;
    result.path = target;
    result.durationMs = length;
    result.peak = level.peak;
    return result;
}

}  // namespace sablecrest
