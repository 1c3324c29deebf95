#include "audio/audio_job.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <unistd.h>

#include "core/admission.h"

namespace sablecrest {

namespace {

constexpr int kWaveformOutputValues = 2048;
constexpr size_t kWaveformFoldAt = 4096;
constexpr int kWaveformRate = 8000;
constexpr qint64 kWaveformTimeLimitMs = 180000;

}  // namespace

QString waveformSourceChanged()
{
    return QStringLiteral("Source changed or waveform cancelled. Reopen the file.");
}

AudioJobResult audioJobFailure(const QString& message)
{
    AudioJobResult result;
    result.message = message;
    return result;
}

QString findFfmpeg()
{
    return findFfmpegForBundle(QStringLiteral("ffmpeg"));
}

QString findFfmpegForBundle(const QString& name)
{
    return findTool(name);
}

bool verifySourceIdentity(const QString& path, const QByteArray& expected, const CancelToken& token)
{
    const std::optional<QByteArray> digest = sha256OfFile(path, token);
    return digest && *digest == expected;
}

QStringList ffmpegBaseArguments()
{
    return {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")};
}

QStringList ffmpegInputArguments(const QString& path)
{
    return {QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-i"), path};
}

QStringList ffmpegInputArguments(const ToolInputs& inputs, const QString& name)
{
    return inputs.formatArguments(name) + ffmpegInputArguments(name);
}

ToolBounds ffmpegJobBounds(int pollMs, qint64 timeLimitMs, qint64 maxError)
{
    ToolBounds bounds;
    bounds.startMs = 2000;
    bounds.timeLimitMs = timeLimitMs;
    bounds.pollMs = pollMs;
    bounds.maxStandardError = maxError;
    bounds.killWaitMs = 2000;
    return bounds;
}

AudioJobResult renderToStaging(const QString& ffmpeg, const QStringList& arguments, const ToolInputs* inputs,
                               const platform::StagedFile& staging, qint64 maxBytes, const CancelToken& token,
                               const StagingRenderMessages& messages)
{
    ToolStream stream;  // standard output dropped; the staging file is bounded
    stream.exceeded = [&staging, maxBytes] { return staging.size() > maxBytes; };
    const ToolRun run = runBoundedTool(ffmpeg, arguments, ffmpegJobBounds(50, 600000, 32768), token, stream, inputs);
    switch (run.status) {
    case ToolStatus::Missing:
    case ToolStatus::NotStarted:
        return audioJobFailure(messages.notStarted);
    case ToolStatus::Cancelled:
    case ToolStatus::Exceeded:
        return audioJobFailure(messages.stopped);
    case ToolStatus::Finished:
        break;
    }
    if (!run.exitedCleanly())
        return audioJobFailure(messages.failedWithToolError
                                   ? messages.failed + QString::fromUtf8(run.standardError.left(1024))
                                   : messages.failed);
    AudioJobResult result;
    result.ok = true;
    return result;
}

WaveformAccumulator::WaveformAccumulator(qint64 initialBucket) : m_bucket(initialBucket)
{
    m_values.reserve(kWaveformFoldAt);
}

void WaveformAccumulator::addFrame(float left, float right)
{
    ++m_frames;
    if (std::isfinite(left) && std::isfinite(right))
        m_max = std::max(m_max, std::max(std::fabs(left), std::fabs(right)));
    if (++m_inBucket < m_bucket)
        return;
    m_values.push_back(std::min(m_max, 1.0f));
    m_max = 0.0f;
    m_inBucket = 0;
    if (m_values.size() == kWaveformFoldAt) {
        for (size_t j = 0; j < kWaveformFoldAt / 2; ++j)
            m_values[j] = std::max(m_values[2 * j], m_values[2 * j + 1]);
        m_values.resize(kWaveformFoldAt / 2);
        m_bucket *= 2;
    }
}

QVariantList WaveformAccumulator::peaks() const
{
    std::vector<float> values = m_values;
    if (m_inBucket > 0)
        values.push_back(std::min(m_max, 1.0f));
    QVariantList peaks;
    if (values.empty())
        return peaks;
    peaks.reserve(kWaveformOutputValues);
    const qint64 last = qint64(values.size()) - 1;
    for (qint64 k = 0; k < kWaveformOutputValues; ++k) {
        const qint64 frame = k * m_frames / kWaveformOutputValues;
        peaks.append(values[size_t(std::min(frame / m_bucket, last))]);
    }
    return peaks;
}

namespace {

// True when the file open at `fd` starts as a RIFF WAVE file (RIFF, RIFX,
// RF64 or BW64), which ffmpeg reads with its wav demuxer. Read at its start
// without moving the descriptor.
bool startsAsWave(int fd)
{
    char bytes[12];
    ssize_t got = -1;
    do {
        got = ::pread(fd, bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    const QByteArray head(bytes, got == qint64(sizeof bytes) ? qsizetype(sizeof bytes) : 0);
    static const char* const kRiff[] = {"RIFF", "RIFX", "RF64", "BW64"};
    return head.size() == 12 && head.mid(8, 4) == "WAVE"
           && std::any_of(std::begin(kRiff), std::end(kRiff), [&head](const char* id) { return head.startsWith(id); });
}

// The decode of the waveform job (see decodeWaveforms). `jobArguments` keeps
// the waveform job's own argument list. Without it the run is tuned for
// throughput, with the same samples: PCM in WAV is read in 64 KiB packets
// instead of 4 KiB, which takes a third off ffmpeg's time, and the output
// goes through the pipe in full buffers instead of one write per packet of a
// few hundred bytes.
std::vector<AudioJobResult> runWaveformDecode(const QString& ffmpeg, int source, const QString& path,
                                              const std::vector<int>& channels, bool wideSamples, bool jobArguments,
                                              const CancelToken& token)
{
    const auto lanes = qint64(channels.size());
    const auto failed = [lanes](const QString& message) {
        return std::vector<AudioJobResult>(size_t(lanes), audioJobFailure(message));
    };
    ToolInputs inputs;
    const QString input = inputs.add(source, path);
    if (input.isEmpty())
        return failed(inputs.refusal(waveformSourceChanged()));
    QStringList args = ffmpegBaseArguments();
    if (!jobArguments && startsAsWave(source))
        args << QStringLiteral("-max_size") << QStringLiteral("65536");
    args << ffmpegInputArguments(inputs, input);
    args << QStringLiteral("-map") << QStringLiteral("0:a:0") << QStringLiteral("-vn");
    if (lanes == 1) {
        if (channels.front() >= 0)
            args << QStringLiteral("-af") << QStringLiteral("pan=mono|c0=c%1").arg(channels.front());
        args << QStringLiteral("-ac") << QStringLiteral("2");
    } else {
        // One lane alone is panned to mono and widened to stereo by "-ac 2":
        // the resampler scales the mono samples by 1/sqrt(2) for each side (in
        // float, in double for 64-bit sources) and then resamples both, so the
        // two sides hold equal values. Here pan takes that scaling on the same
        // planar format and each lane is resampled once, as one of N channels:
        // the values are the same to the bit.
        QStringList gains;
        for (qint64 i = 0; i < lanes; ++i)
            gains << QStringLiteral("c%1=0.70710678118654757*c%2").arg(i).arg(channels[size_t(i)]);
        args << QStringLiteral("-af")
             << QStringLiteral("aformat=sample_fmts=%1,pan=%2c|%3")
                    .arg(wideSamples ? QStringLiteral("dblp") : QStringLiteral("fltp"))
                    .arg(lanes)
                    .arg(gains.join(QLatin1Char('|')));
    }
    args << QStringLiteral("-ar") << QString::number(kWaveformRate);
    if (!jobArguments)
        args << QStringLiteral("-flush_packets") << QStringLiteral("0");
    args << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");

    // A lone lane comes as stereo frames (left, right); several lanes come as
    // one float per lane, which stands for both of that lane's equal sides.
    std::vector<WaveformAccumulator> waveforms(static_cast<size_t>(lanes));
    ToolStream stream;
    stream.frameBytes = lanes == 1 ? 8 : 4 * lanes;
    stream.consume = [&waveforms, lanes](const char* data, qint64 size) {
        float sample[2];
        if (lanes == 1) {
            for (qint64 at = 0; at < size; at += 8) {
                std::memcpy(sample, data + at, sizeof sample);
                waveforms.front().addFrame(sample[0], sample[1]);
            }
            return true;
        }
        for (qint64 at = 0; at < size; at += 4 * lanes) {
            for (qint64 lane = 0; lane < lanes; ++lane) {
                std::memcpy(sample, data + at + 4 * lane, sizeof(float));
                waveforms[size_t(lane)].addFrame(sample[0], sample[0]);
            }
        }
        return true;
    };
    stream.exceeded = [&waveforms] { return waveforms.front().frames() > kMaxWaveformFrames; };
    const ToolRun run = runBoundedTool(ffmpeg, args, ffmpegJobBounds(30, kWaveformTimeLimitMs * lanes, 8192), token,
                                       stream, &inputs);
    switch (run.status) {
    case ToolStatus::Missing:
    case ToolStatus::NotStarted:
        return failed(QStringLiteral("Cannot start waveform decoding."));
    case ToolStatus::Cancelled:
    case ToolStatus::Exceeded:
        return failed(QStringLiteral("Waveform cancelled or exceeded the 12-hour/3-minute decoding bounds."));
    case ToolStatus::Finished:
        break;
    }
    if (lanes > 1 && !run.exitedCleanly()) {
        // What failed may concern one lane only (a channel the decoder does
        // not give after all): each lane answers as it does alone.
        std::vector<AudioJobResult> results;
        for (int channel : channels)
            results.push_back(
                runWaveformDecode(ffmpeg, source, path, {channel}, wideSamples, jobArguments, token).front());
        return results;
    }
    if (!run.exitedCleanly() || run.pendingBytes != 0 || waveforms.front().frames() == 0)
        return failed(QStringLiteral("Could not decode a waveform for this file."));

    std::vector<AudioJobResult> results;
    for (const WaveformAccumulator& waveform : waveforms) {
        AudioJobResult result;
        result.ok = true;
        result.durationMs = waveform.frames() * 1000 / kWaveformRate;
        result.peaks = waveform.peaks();
        results.push_back(result);
    }
    return results;
}

}  // namespace

AudioJobResult buildWaveform(const QString& path, const QByteArray& sha256, const CancelToken& token, int channel)
{
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty())
        return audioJobFailure(QStringLiteral("FFmpeg is needed to build waveforms."));
    if (!verifySourceIdentity(path, sha256, token))
        return audioJobFailure(waveformSourceChanged());
    if (channel < -1 || channel > 31)
        return audioJobFailure(QStringLiteral("Invalid waveform channel."));
    QFile source;
    if (!openForReading(path, source))
        return audioJobFailure(waveformSourceChanged());
    AudioJobResult result =
        runWaveformDecode(ffmpeg, source.handle(), QFileInfo(path).absoluteFilePath(), {channel}, false, true, token)
            .front();
    if (result.ok && !verifySourceIdentity(path, sha256, token))
        return audioJobFailure(QStringLiteral("The source changed while decoding. Reopen it."));
    return result;
}

bool decodesToWideSamples(const QString& codec)
{
    return codec.startsWith(QLatin1String("pcm_f64")) || codec.startsWith(QLatin1String("pcm_s64"));
}

std::vector<AudioJobResult> decodeWaveforms(const QString& ffmpeg, int source, const QString& path,
                                            const std::vector<int>& channels, bool wideSamples,
                                            const CancelToken& token)
{
    return runWaveformDecode(ffmpeg, source, path, channels, wideSamples, false, token);
}

}  // namespace sablecrest
