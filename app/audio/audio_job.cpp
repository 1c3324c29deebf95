#include "audio/audio_job.h"

#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/admission.h"

namespace sablecrest {

namespace {

constexpr int kWaveformOutputValues = 2048;
constexpr size_t kWaveformFoldAt = 4096;
constexpr int kWaveformRate = 8000;

}  // namespace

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

AudioJobResult buildWaveform(const QString& path, const QByteArray& sha256, const CancelToken& token, int channel)
{
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty())
        return audioJobFailure(QStringLiteral("FFmpeg is needed to build waveforms."));
    if (!verifySourceIdentity(path, sha256, token))
        return audioJobFailure(QStringLiteral("Source changed or waveform cancelled. Reopen the file."));
    if (channel < -1 || channel > 31)
        return audioJobFailure(QStringLiteral("Invalid waveform channel."));

    QStringList args = ffmpegBaseArguments();
    args << ffmpegInputArguments(toolFileArgument(path));
    args << QStringLiteral("-map") << QStringLiteral("0:a:0") << QStringLiteral("-vn");
    if (channel >= 0)
        args << QStringLiteral("-af") << QStringLiteral("pan=mono|c0=c%1").arg(channel);
    args << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-ar") << QString::number(kWaveformRate)
         << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");

    WaveformAccumulator waveform;
    ToolStream stream;
    stream.frameBytes = 8;
    stream.consume = [&waveform](const char* data, qint64 size) {
        for (qint64 at = 0; at < size; at += 8) {
            float sample[2];
            std::memcpy(sample, data + at, sizeof sample);
            waveform.addFrame(sample[0], sample[1]);
        }
        return true;
    };
    stream.exceeded = [&waveform] { return waveform.frames() > kMaxWaveformFrames; };
    const ToolRun run = runBoundedTool(ffmpeg, args, ffmpegJobBounds(30, 180000, 8192), token, stream);
    switch (run.status) {
    case ToolStatus::Missing:
    case ToolStatus::NotStarted:
        return audioJobFailure(QStringLiteral("Cannot start waveform decoding."));
    case ToolStatus::Cancelled:
    case ToolStatus::Exceeded:
        return audioJobFailure(QStringLiteral("Waveform cancelled or exceeded the 12-hour/3-minute decoding bounds."));
    case ToolStatus::Finished:
        break;
    }
    if (!run.exitedCleanly() || run.pendingBytes != 0 || waveform.frames() == 0)
        return audioJobFailure(QStringLiteral("Could not decode a waveform for this file."));
    if (!verifySourceIdentity(path, sha256, token))
        return audioJobFailure(QStringLiteral("The source changed while decoding. Reopen it."));

    AudioJobResult result;
    result.ok = true;
    result.durationMs = waveform.frames() * 1000 / kWaveformRate;
    result.peaks = waveform.peaks();
    return result;
}

}  // namespace sablecrest
