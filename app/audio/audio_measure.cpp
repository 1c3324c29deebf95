/*
 * Runs ffmpeg over an edit plan's filter graph and measures the raw float samples it streams back.
 * Both public measuring overloads end in one shared routine, which checks the source's hash,
 * probes it, decodes the chosen range, sums levels per channel and checks the hash again before it
 * answers. When a spectrum is wanted, the same loop feeds each sample to an accumulator that turns
 * selected stretches of the stream into transform columns. That works only if samples arrive
 * interleaved and in frame order. Peak normalisation is one such measurement at zero gain,
 * followed by a subtraction in decibels.
 */
#include "audio/audio_measure.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <optional>

#include "audio/edit_render.h"
#include "core/technical.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

constexpr int kMaxColumns = 256;
// Lowest level reported, which a power of 1e-12 reaches; silence gets this value too, so no
// infinity enters the maps.
constexpr double kFloorDb = -120.0;
// 384 kHz x 32 channels x 12 hours.
constexpr qint64 kMaxMeasuredSamples = 530841600000LL;

// In-place radix-2 forward transform (exponent -2*pi*i*j*k/N) of a power-of-two size.
void forwardTransform(std::vector<std::complex<double>>& x)
{
    const size_t n = x.size();
    // Puts the input into bit-reversed order, which the in-place butterflies below need. j is the
    // bit reversal of i, advanced by a carry that runs from the top bit down. With n = 8, i = 1
    // gives j = 4 and i = 3 gives j = 6, and those pairs are swapped.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        // Swaps each pair only once; without this test the second visit would undo the first.
        if (i < j)
            std::swap(x[i], x[j]);
    }
    // Joins transforms of half the length into transforms of `length`, doubling until the whole
    // array is one. The result is not divided by n; addColumn scales it by the window sum instead.
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / double(length);
        for (size_t i = 0; i < n; i += length) {
            for (size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, angle * double(k));
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + length / 2] * w;
                x[i + k] = u + v;
                x[i + k + length / 2] = u - v;
            }
        }
    }
}

double bandLevel(double value)
{
    // Zero has no finite logarithm and a negative value would give NaN, so both take the floor
    // before log10 is called.
    if (value <= 0.0)
        return kFloorDb;
    return std::max(10.0 * std::log10(value), kFloorDb);
}

// 128 band levels of per-bin powers: band b takes the largest of bins 8b to
// 8b + 7, the last band also the Nyquist bin.
QVariantList bandLevels(const std::vector<double>& power, double scale)
{
    QVariantList levels;
    levels.reserve(SpectrumAccumulator::kBands);
    for (int b = 0; b < SpectrumAccumulator::kBands; ++b) {
        const int first = 8 * b;
        const int last = b == SpectrumAccumulator::kBands - 1 ? SpectrumAccumulator::kBins - 1 : first + 7;
        double value = power[size_t(first)] * scale;
        for (int k = first + 1; k <= last; ++k)
            value = std::max(value, power[size_t(k)] * scale);
        levels.append(bandLevel(value));
    }
    return levels;
}

}  // namespace

// The number of columns is the number of whole 2048-frame blocks, held between 1 and 256: 480000
// frames give 234. A range shorter than one block gets a single, shorter window. The sample buffer
// has one row of 2048 per channel and starts at zero, so the unused tail of a short window acts as
// zero padding.
SpectrumAccumulator::SpectrumAccumulator(int channelCount, int sampleRate, qint64 expectedFrames)
    : m_channelCount(channelCount),
      m_sampleRate(sampleRate),
      m_expectedFrames(expectedFrames),
      m_windowSize(int(std::min<qint64>(expectedFrames, kSize))),
      m_columnCount(int(std::clamp<qint64>(expectedFrames / kSize, 1, kMaxColumns))),
      m_window(size_t(channelCount) * kSize, 0.0f),
      m_binPower(kBins, 0.0)
{
}

// Spreads the columns so that the first starts at frame 0 and the last ends on the last expected
// frame. With 480000 frames and 234 columns, column 1 starts at 477952 / 233 = 2051. As there are
// never more columns than whole blocks, starts lie at least one window apart, so windows do not
// overlap and a single buffer is enough. One column is handled apart because the divisor would be
// zero.
qint64 SpectrumAccumulator::columnStart(int column) const
{
    if (m_columnCount == 1)
        return 0;
    return (m_expectedFrames - m_windowSize) * column / (m_columnCount - 1);
}

// Keeps a sample only if it falls in the window now being filled; frames between windows are
// dropped. The last channel of the window's last frame completes the column, so samples out of
// order could close it with stale values left from the previous one. An expected length of zero
// makes the window empty, and no sample is ever taken.
void SpectrumAccumulator::addSample(qint64 frame, int channel, float value)
{
    if (m_columnsDone >= m_columnCount || frame < m_nextStart || frame >= m_nextStart + m_windowSize)
        return;
    m_window[size_t(channel) * kSize + size_t(frame - m_nextStart)] = value;
    if (channel == m_channelCount - 1 && frame == m_nextStart + m_windowSize - 1) {
        addColumn();
        ++m_columnsDone;
        if (m_columnsDone < m_columnCount)
            m_nextStart = columnStart(m_columnsDone);
    }
}

void SpectrumAccumulator::addColumn()
{
    const int m = m_windowSize;
    // One frame would divide by zero in the Hann formula, and two frames both get weight 0, which
    // leaves a window sum of zero. The caller still counts the column as done, which is why
    // frequencyMap also tests for an empty spectrogram.
    if (m < 3)
        return;
    std::vector<double> w(kSize, 0.0);
    double windowSum = 0.0;
    for (int j = 0; j < m; ++j) {
        w[size_t(j)] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / double(m - 1)));
        windowSum += w[size_t(j)];
    }
    std::vector<double> power(kBins, 0.0);
    std::vector<std::complex<double>> x(kSize);
    for (int c = 0; c < m_channelCount; ++c) {
        const float* row = m_window.data() + size_t(c) * kSize;
        for (int j = 0; j < kSize; ++j)
            x[size_t(j)] = {double(row[j]) * w[size_t(j)], 0.0};
        forwardTransform(x);
        for (int k = 0; k < kBins; ++k) {
            // A real signal's energy is split between a bin and its mirror image, so inner bins
            // are doubled; bin 0 and the Nyquist bin have no mirror. Dividing by the window sum
            // makes a full-scale sine centred on an inner bin read about 1.0, or 0 dB. Dividing by
            // the channel count averages power over channels.
            const double s = (k == 0 || k == kBins - 1) ? 1.0 : 2.0;
            const double scale = s / windowSum;
            power[size_t(k)] += std::norm(x[size_t(k)]) * scale * scale / m_channelCount;
        }
    }
    m_spectrogram.append(QVariant(bandLevels(power, 1.0)));
    for (int k = 0; k < kBins; ++k)
        m_binPower[size_t(k)] += power[size_t(k)];
}

QVariantMap SpectrumAccumulator::frequencyMap() const
{
    QVariantMap map;
    if (m_columnsDone == 0 || m_spectrogram.isEmpty())
        return map;
    // Only a strictly larger power replaces the leader, so the lower bin wins a tie. Bin 0 takes
    // part, so a strong DC offset can give a dominant frequency of 0 Hz.
    int strongest = 0;
    for (int k = 1; k < kBins; ++k) {
        if (m_binPower[size_t(k)] > m_binPower[size_t(strongest)])
            strongest = k;
    }
    // The stored bins are sums over columns, so the scale turns them into a mean before the
    // conversion to decibels.
    map.insert(QStringLiteral("spectrum"), bandLevels(m_binPower, 1.0 / m_columnsDone));
    map.insert(QStringLiteral("spectrogram"), m_spectrogram);
    map.insert(QStringLiteral("columns"), m_columnsDone);
    map.insert(QStringLiteral("bands"), kBands);
    map.insert(QStringLiteral("nyquist"), m_sampleRate * 0.5);
    map.insert(QStringLiteral("resolution"), m_sampleRate / double(kSize));
    map.insert(QStringLiteral("windowSamples"), m_windowSize);
    // A bin number times the bin width: at 48000 Hz each bin is 23.4375 Hz wide, so bin 43 reads
    // 1007.8 Hz.
    map.insert(QStringLiteral("dominantHz"), m_sampleRate * double(strongest) / kSize);
    return map;
}

namespace {

// The measurement of measureEditedAudio: of the file `source.path` names,
// or, with `held` at 0 or above, of the file held open there, which
// `source.path` then names as this process's descriptor and ffmpeg reads
// under a private name with the extension of `shown`.
AudioJobResult measureSource(const FileSnapshot& source, int held, const QString& shown, const EditList& clips,
                             const AudioEffects& effects, const CancelToken& token, qint64 start, qint64 end,
                             int channel, bool spectrum)
{
    const QString graph = buildSourceEditGraph(clips, effects);
    const QString ffmpeg = findFfmpeg();
    if (graph.isEmpty() || ffmpeg.isEmpty())
        return audioJobFailure(QStringLiteral("Invalid processing plan or FFmpeg unavailable."));
    if (!verifySourceIdentity(source.path, source.sha256, token))
        return audioJobFailure(QStringLiteral("Source changed or analysis cancelled. Reopen it."));

    const AudioProperties native = probeAudioProperties(source.path, token, source.format);
    const int channels = native.value(QStringLiteral("channels")).toInt();
    const int rate = native.value(QStringLiteral("sampleRate")).toInt();
    const qint64 length = clipListDuration(clips);
    const qint64 rangeEnd = end < 0 ? length : end;
    // Rejects an empty or reversed range as well as one past the plan's end. The channel count
    // checked here later sizes the sums and divides the sample total, so it must be at least 1.
    if (channels < 1 || channels > 32 || rate < 1 || rate > 384000 || channel < -1 || channel >= channels
        || start < 0 || start >= rangeEnd || rangeEnd > length)
        return audioJobFailure(QStringLiteral("Unsupported channel/rate or invalid analysis range."));

    // Continues from the graph's [out] pad. Trimming comes after the edits, so start and end are
    // positions in the edited output and not in the source; asetpts then restarts the timestamps
    // at zero.
    QString filter = graph
        + QStringLiteral(";[out]atrim=start=%1:end=%2,asetpts=PTS-STARTPTS")
              .arg(editGraphSeconds(start), editGraphSeconds(rangeEnd));
    if (channel >= 0)
        filter += QStringLiteral(",pan=mono|c0=c%1").arg(channel);
    filter += QStringLiteral("[analysis]");
    ToolInputs inputs;
    const QString input = held < 0 ? inputs.add(source.path) : inputs.add(held, shown);
    if (input.isEmpty())
        return audioJobFailure(inputs.refusal(QStringLiteral("Source changed or analysis cancelled. Reopen it.")));
    QStringList args = ffmpegBaseArguments();
    args << ffmpegInputArguments(inputs, input);
    // No rate or channel count is requested here, so splitting the stream by `n` relies on the
    // graph delivering the probed layout, or mono after pan.
    args << QStringLiteral("-filter_complex") << filter << QStringLiteral("-map") << QStringLiteral("[analysis]")
         << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");

    const int n = channel >= 0 ? 1 : channels;
    struct ChannelSums {
        double peak = 0.0;
        double sum = 0.0;
        double squares = 0.0;
        qint64 count = 0;
    };
    std::vector<ChannelSums> sums(static_cast<size_t>(n));
    double overall = 0.0;
    qint64 samples = 0;
    qint64 frame = 0;
    int column = 0;
    bool nonFinite = false;
    std::optional<SpectrumAccumulator> accumulator;
    // The range is in milliseconds: 1500 ms at 44100 Hz gives 66150 expected frames.
    if (spectrum)
        accumulator.emplace(n, rate, (rangeEnd - start) * rate / 1000);

    ToolStream stream;
    // The unit is one float and not one channel frame, so a chunk may end between channels;
    // `column` and `frame` therefore live outside the callback and carry the position to the next
    // chunk.
    stream.frameBytes = 4;
    stream.consume = [&](const char* data, qint64 size) {
        for (qint64 at = 0; at < size; at += 4) {
            float x;
            std::memcpy(&x, data + at, sizeof x);
            // A single NaN or infinity would spoil the sums, so the first one ends the
            // measurement.
            if (!std::isfinite(x)) {
                nonFinite = true;
                return false;
            }
            if (accumulator)
                accumulator->addSample(frame, column, x);
            ChannelSums& c = sums[size_t(column)];
            const double value = x;
            const double magnitude = std::fabs(value);
            c.peak = std::max(c.peak, magnitude);
            c.sum += value;
            c.squares += value * value;
            ++c.count;
            overall = std::max(overall, magnitude);
            ++samples;
            if (++column == n) {
                column = 0;
                ++frame;
            }
        }
        return true;
    };
    stream.exceeded = [&samples] { return samples > kMaxMeasuredSamples; };
    const ToolRun run = runBoundedTool(ffmpeg, args, ffmpegJobBounds(30, 600000, 32768), token, stream, &inputs);
    // Tested before the run status, so that stopping on a bad sample reports its real cause and
    // not a general failure.
    if (nonFinite)
        return audioJobFailure(QStringLiteral("Non-finite decoded audio. Processing refused."));
    switch (run.status) {
    case ToolStatus::Missing:
    case ToolStatus::NotStarted:
        return audioJobFailure(QStringLiteral("Cannot start peak measurement."));
    case ToolStatus::Cancelled:
    case ToolStatus::Exceeded:
        return audioJobFailure(QStringLiteral("Peak measurement cancelled or exceeded its bounds."));
    case ToolStatus::Finished:
        break;
    }
    if (!run.exitedCleanly() || run.pendingBytes != 0 || samples == 0)
        return audioJobFailure(QStringLiteral("Could not measure decoded audio."));
    // Repeats the check made before decoding, so that figures are not returned for a file that
    // changed meanwhile.
    if (!verifySourceIdentity(source.path, source.sha256, token))
        return audioJobFailure(QStringLiteral("Source changed during peak measurement."));
    // Together with the test for zero samples, this ensures that every channel has a count of at
    // least 1 before the divisions below.
    if (samples % n != 0)
        return audioJobFailure(QStringLiteral("Incomplete decoded channel frame."));

    AudioJobResult result;
    result.ok = true;
    result.peak = overall;
    result.sampleRate = rate;
    for (int c = 0; c < n; ++c) {
        const ChannelSums& s = sums[size_t(c)];
        QVariantMap map;
        // Channels are numbered from 1 in the answer; a single chosen channel keeps its number in
        // the source, so 0-based channel 3 is reported as 4.
        map.insert(QStringLiteral("channel"), channel >= 0 ? channel + 1 : c + 1);
        map.insert(QStringLiteral("peak"), s.peak);
        map.insert(QStringLiteral("rms"), std::sqrt(s.squares / double(s.count)));
        map.insert(QStringLiteral("dc"), s.sum / double(s.count));
        map.insert(QStringLiteral("samples"), s.count);
        result.channels.append(map);
    }
    if (accumulator)
        result.frequency = accumulator->frequencyMap();
    return result;
}

}  // namespace

AudioJobResult measureEditedAudio(const FileSnapshot& source, const EditList& clips, const AudioEffects& effects,
                                  const CancelToken& token, qint64 start, qint64 end, int channel, bool spectrum)
{
    return measureSource(source, -1, {}, clips, effects, token, start, end, channel, spectrum);
}

AudioJobResult measureEditedAudio(int fd, const QString& shown, const QByteArray& sha256, const EditList& clips,
                                  const AudioEffects& effects, const CancelToken& token, qint64 start, qint64 end,
                                  int channel, bool spectrum)
{
    FileSnapshot held;
    held.path = platform::descriptorPath(fd);
    held.sha256 = sha256;
    // The descriptor path does not carry the file's own extension, so the format is taken from the
    // shown name: "take.WAV" gives "wav".
    held.format = QFileInfo(shown).suffix().toLower();
    return measureSource(held, fd, shown, clips, effects, token, start, end, channel, spectrum);
}

AudioJobResult normalizePeak(const FileSnapshot& source, const EditList& clips, const AudioEffects& effects,
                             double targetDb, const CancelToken& token)
{
    if (!std::isfinite(targetDb) || targetDb < -24.0 || targetDb > -0.1)
        return audioJobFailure(QStringLiteral("Choose a peak target from −24 to −0.1 dBFS."));
    // Measures with the plan's own gain removed but its other effects kept, so the gain found is
    // counted from 0 dB and is not an addition to the present setting.
    AudioEffects unity = effects;
    unity.gainDb = 0.0;
    AudioJobResult result = measureEditedAudio(source, clips, unity, token, 0, -1, -1, false);
    if (!result.ok)
        return result;
    // A peak of zero has no finite level in decibels; anything at or below 1e-7 (−140 dB) is
    // treated as silence.
    if (result.peak <= 1e-7)
        return audioJobFailure(QStringLiteral("Silent audio cannot be peak normalized."));
    // A peak of 0.5 is −6.02 dB, so a target of −1 dB needs +5.02 dB. A peak of 0.05 would need
    // +25.02 dB and is refused below.
    const double gain = targetDb - 20.0 * std::log10(result.peak);
    if (gain < -60.0 || gain > 24.0)
        return audioJobFailure(QStringLiteral("Normalization would exceed the −60 to +24 dB gain bounds."));
    result.gainDb = gain;
    return result;
}

}  // namespace sablecrest
