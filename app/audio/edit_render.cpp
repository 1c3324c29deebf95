#include "audio/edit_render.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

#include "audio/audio_measure.h"
#include "core/previews.h"
#include "core/side_output.h"
#include "core/technical.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/staged_output.h"

namespace sablecrest {

namespace {

// Largest staging file an export may write.
constexpr qint64 kMaxExportBytes = 4294967296LL;
// A pre-check peak above this would clip.
constexpr double kClipThreshold = 1.000001;

struct ExportCodec {
    QString codec;       // "-c:a" value and the codec ffprobe must report
    QString probedName;
    qint64 toleranceMs = 0;
    // The encoder puts samples before and after the audio (its delay and
    // padding, which the file's header records) and the probed length
    // counts them: the file is measured by what it decodes to instead.
    bool padded = false;
    // Most channels the encoder writes; 0 for any number.
    int maxChannels = 0;
};

bool exportCodec(const QString& extension, ExportCodec& codec)
{
    if (extension == QLatin1String("wav"))
        codec = {QStringLiteral("pcm_s24le"), QStringLiteral("pcm_s24le"), 5};
    else if (extension == QLatin1String("flac"))
        codec = {QStringLiteral("flac"), QStringLiteral("flac"), 5};
    else if (extension == QLatin1String("mp3"))
        codec = {QStringLiteral("libmp3lame"), QStringLiteral("mp3"), 100, true, 2};
    else
        return false;
    return true;
}

// The length in milliseconds of what a measurement of the whole output
// decoded: the audio the plan keeps of its source, rendered by the graph the
// export renders. A clip may reach past the audio the source decodes to (a
// plan made to an MP3's probed length, which counts its encoder's delay and
// padding); that part renders to nothing, in the export as in the measurement.
qint64 renderedLengthMs(const AudioJobResult& measured)
{
    if (measured.channels.isEmpty() || measured.sampleRate < 1)
        return 0;
    const qint64 frames = measured.channels.first().toMap().value(QStringLiteral("samples")).toLongLong();
    return qint64(std::llround(double(frames) * 1000.0 / measured.sampleRate));
}

// What the plan keeps of a source whose audio decodes to `sourceMs`: the
// length of its clips on the timeline, each cut where the source ends.
qint64 keptOfSourceMs(const EditList& clips, qint64 sourceMs)
{
    qint64 kept = 0;
    for (const ClipRange& clip : clips)
        kept += std::max<qint64>(0, std::min(clip.sourceEnd, sourceMs) - clip.sourceStart);
    return kept;
}

// The length an export of the plan must have, in milliseconds: what its clips
// keep of the timeline, measured without the graph that renders them, so that
// a render that drops or adds audio is seen. The source's decoded length,
// which cuts clips that reach past it, is told by its packets; where they
// tell less than the decoder gives (an AAC track's last frame, shortened in
// its container, decodes whole), the rendered length of the pre-check stands.
qint64 expectedExportMs(const FileSnapshot& source, const EditList& clips, qint64 renderedMs,
                        const CancelToken& token)
{
    const qint64 decodedMs =
        probeDecodedLength(source.path, token, source.format).value(QStringLiteral("decodedMs"), -1).toLongLong();
    if (decodedMs < 0)
        return renderedMs;
    return std::max(renderedMs, keptOfSourceMs(clips, decodedMs));
}

}  // namespace

QString editGraphSeconds(qint64 ms)
{
    const QString sign = ms < 0 ? QStringLiteral("-") : QString();
    const qint64 magnitude = ms < 0 ? -ms : ms;
    return sign + QString::number(magnitude / 1000) + QLatin1Char('.')
        + QString::number(magnitude % 1000).rightJustified(3, QLatin1Char('0'));
}

QString buildSourceEditGraph(const EditList& clips, const AudioEffects& effects)
{
    QString graph = buildEditFilterGraph(clips, effects);
    if (graph.isEmpty())
        return {};
    const QString timeline = QStringLiteral("[timeline]");
    graph.replace(QStringLiteral("[0:a:0]"), timeline);
    return QStringLiteral("[0:a:0]asetpts=N/SR/TB") + timeline + QLatin1Char(';') + graph;
}

QString buildEditFilterGraph(const EditList& clips, const AudioEffects& effects)
{
    const qint64 length = clipListDuration(clips);
    if (clips.isEmpty() || clips.size() > kMaxEditClips || length < kMinEditDurationMs
        || length > kMaxEditDurationMs)
        return {};
    if (!std::isfinite(effects.gainDb) || effects.gainDb < -60.0 || effects.gainDb > 24.0)
        return {};
    if (effects.fadeIn < 0 || effects.fadeIn > length || effects.fadeOut < 0 || effects.fadeOut > length)
        return {};

    const int count = int(clips.size());
    QString graph;
    if (count > 1) {
        graph += QStringLiteral("[0:a:0]asplit=%1").arg(count);
        for (int i = 0; i < count; ++i)
            graph += QStringLiteral("[s%1]").arg(i);
        graph += QLatin1Char(';');
    }
    for (int i = 0; i < count; ++i) {
        graph += count == 1 ? QStringLiteral("[0:a:0]") : QStringLiteral("[s%1]").arg(i);
        graph += QStringLiteral("atrim=start=%1:end=%2,asetpts=PTS-STARTPTS[a%3];")
                     .arg(editGraphSeconds(clips[i].sourceStart), editGraphSeconds(clips[i].sourceEnd))
                     .arg(i);
    }
    for (int i = 0; i < count; ++i)
        graph += QStringLiteral("[a%1]").arg(i);
    graph += count == 1 ? QStringLiteral("anull") : QStringLiteral("concat=n=%1:v=0:a=1").arg(count);
    // QString::number writes the C form whatever the locale; no "-0.000000".
    const double gain = effects.gainDb == 0.0 ? 0.0 : effects.gainDb;
    graph += QStringLiteral(",volume=%1dB:precision=double").arg(QString::number(gain, 'f', 6));
    if (effects.fadeIn != 0)
        graph += QStringLiteral(",afade=t=in:st=0:d=%1").arg(editGraphSeconds(effects.fadeIn));
    if (effects.fadeOut != 0)
        graph += QStringLiteral(",afade=t=out:st=%1:d=%2")
                     .arg(editGraphSeconds(length - effects.fadeOut), editGraphSeconds(effects.fadeOut));
    graph += QStringLiteral("[out]");
    return graph;
}

AudioJobResult renderEditedAudio(const FileSnapshot& source, const QVariantMap& fields, const EditList& clips,
                                 const QString& destination, const CancelToken& token,
                                 const AudioEffects& effects)
{
    const QFileInfo destinationInfo(destination);
    const QString target = destinationInfo.absoluteFilePath();
    if (!admitNewSideFile(destination) || target == source.path)
        return audioJobFailure(
            QStringLiteral("Choose a new filename in an existing folder. Originals and existing files are protected."));
    platform::StagedFile staging;
    AudioJobResult result = renderEditedAudioStaged(source, fields, clips, destinationInfo.suffix(),
                                                    destinationInfo.absolutePath(), -1, token, effects, staging);
    if (!result.ok)
        return result;
    // Published from the descriptor the export was written and verified
    // through, whatever is found at the staging name by now.
    if (!staging.publish(target))
        return audioJobFailure(QStringLiteral("Cannot publish the export without overwriting an existing file."));
    result.path = target;
    return result;
}

AudioJobResult renderEditedAudioStaged(const FileSnapshot& source, const QVariantMap& fields, const EditList& clips,
                                       const QString& suffix, const QString& folder, int folderFd,
                                       const CancelToken& token, const AudioEffects& effects,
                                       platform::StagedFile& staging)
{
    const QString extension = suffix.toLower();
    ExportCodec codec;
    if (!exportCodec(extension, codec))
        return audioJobFailure(QStringLiteral("Export with a .wav, .flac or .mp3 extension."));
    const int sourceChannels = source.technical.value(QStringLiteral("channels")).toInt();
    if (codec.maxChannels > 0 && sourceChannels > codec.maxChannels)
        return audioJobFailure(
            QStringLiteral("This export codec cannot preserve more than two channels. Choose WAV or FLAC."));

    const QString graph = buildSourceEditGraph(clips, effects);
    const qint64 length = clipListDuration(clips);
    if (graph.isEmpty() || length < kMinEditDurationMs)
        return audioJobFailure(QStringLiteral("Keep at least 10 ms of audio, in no more than 64 regions."));
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty())
        return audioJobFailure(QStringLiteral("FFmpeg is required for audio export."));
    if (!verifySourceIdentity(source.path, source.sha256, token))
        return audioJobFailure(QStringLiteral("Source changed or export cancelled. Reopen the file."));

    const AudioJobResult check = measureEditedAudio(source, clips, effects, token, 0, -1, -1, false);
    if (!check.ok)
        return check;
    if (check.peak > kClipThreshold)
        return audioJobFailure(QStringLiteral("Export would clip. Lower Gain or use Peak Normalize. Original preserved."));
    // What the written file is measured against.
    const qint64 kept = expectedExportMs(source, clips, renderedLengthMs(check), token);

    // Made under its own name in the folder (the name carries this run, so
    // that a later run removes it should this one die), and from then on
    // reached only through its descriptor: ffmpeg writes it through a
    // private link to that descriptor, and it is verified, given its mode
    // and published through it. The name goes on every path but publication.
    const platform::StagingKind kind = platform::StagingKind::AudioExport;
    const bool staged = folderFd < 0 ? staging.create(folder, kind)
                                     : staging.create(folderFd, folder, platform::stagingNamePattern(kind));
    if (!staged)
        return audioJobFailure(QStringLiteral("Cannot stage the audio export."));

    ToolInputs inputs;
    const QString input = inputs.add(source.path);
    if (input.isEmpty())
        return audioJobFailure(inputs.refusal(QStringLiteral("Source changed or export cancelled. Reopen the file.")));
    const QString output = inputs.addOutput(staging);
    if (output.isEmpty())
        return audioJobFailure(inputs.refusal(QStringLiteral("Cannot stage the audio export.")));
    QStringList args = ffmpegBaseArguments();
    args << QStringLiteral("-y") << ffmpegInputArguments(inputs, input);
    args << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map") << QStringLiteral("[out]")
         << QStringLiteral("-map_metadata") << QStringLiteral("-1");
    const QStringList keys = secondaryTagFieldKeys();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (!keys.contains(it.key()))
            continue;
        const QString key = it.key() == QLatin1String("year") ? QStringLiteral("date") : it.key();
        args << QStringLiteral("-metadata") << key + QLatin1Char('=') + it.value().toString();
    }
    args << QStringLiteral("-c:a") << codec.codec;
    if (extension == QLatin1String("mp3"))
        args << QStringLiteral("-q:a") << QStringLiteral("2");
    args << QStringLiteral("-f") << extension << output;

    const AudioJobResult rendered = renderToStaging(
        ffmpeg, args, &inputs, staging, kMaxExportBytes, token,
        {.notStarted = QStringLiteral("Cannot start audio export."),
         .stopped = QStringLiteral("Audio export cancelled or exceeded its bounds. Original preserved."),
         .failed = QStringLiteral("Audio export failed. Original preserved.")});
    if (!rendered.ok)
        return rendered;

    const AudioProperties written = codec.padded ? probeDecodedLength(staging.descriptorPath(), token, extension)
                                                 : probeAudioProperties(staging.descriptorPath(), token, extension);
    const qint64 durationMs = written.value(QStringLiteral("durationMs")).toLongLong();
    // Both lengths are of decoded audio: a file that came out short is refused.
    const qint64 decodedMs = codec.padded ? written.value(QStringLiteral("decodedMs"), -1).toLongLong() : durationMs;
    if (durationMs < 1 || decodedMs < 1 || std::abs(decodedMs - kept) > codec.toleranceMs)
        return audioJobFailure(QStringLiteral("Export duration verification failed. Original preserved."));
    if (sourceChannels >= 1 && written.value(QStringLiteral("channels")).toInt() != sourceChannels)
        return audioJobFailure(QStringLiteral("Export channel verification failed."));
    const int sourceRate = source.technical.value(QStringLiteral("sampleRate")).toInt();
    if (sourceRate >= 1 && written.value(QStringLiteral("sampleRate")).toInt() != sourceRate)
        return audioJobFailure(
            QStringLiteral("This export codec cannot preserve the source sample rate. Choose WAV or FLAC."));
    if (written.value(QStringLiteral("codec")).toString() != codec.probedName)
        return audioJobFailure(QStringLiteral("Export codec verification failed."));

    if (!verifySourceIdentity(source.path, source.sha256, token))
        return audioJobFailure(QStringLiteral("The source changed before publication. Export cancelled."));

    // The staging file keeps the 0600 it was made with until here; the
    // published file gets the mode a new file would get.
    if (!staging.setPublishedMode())
        return audioJobFailure(QStringLiteral("Cannot publish the export without overwriting an existing file."));

    AudioJobResult result;
    result.ok = true;
    result.durationMs = durationMs;
    return result;
}

}  // namespace sablecrest
