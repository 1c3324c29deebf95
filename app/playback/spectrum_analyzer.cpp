/*
 * Keeps the newest 2048 frames of each channel in rings and turns them on demand into smoothed
 * band levels. The constructor builds the window, twiddle and bit-reversal tables that every later
 * transform reads. addBuffer converts incoming PCM to floats and advances one write position
 * shared by all channels. computeBands windows each ring, transforms it, averages the channels'
 * power and maps bins to bands through bandBins. Its levels persist between calls, so the result
 * depends on how often it is called.
 */
#include "playback/spectrum_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace sablecrest {

namespace {

// Share of the gap to the new level closed by each computeBands call, when rising and when
// falling.
constexpr double kRise = 0.7;
constexpr double kFall = 0.3;
constexpr double kRangeDb = 60.0;
constexpr double kSilentAmplitude = 0.000001;

template <typename T>
T readSample(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);  // buffers carry no alignment promise
    return value;
}

// Scales by the size of negative full scale, so Int16 -32768 gives -1.0 and 32767 just under 1.0.
float convertSample(const unsigned char* at, QAudioFormat::SampleFormat format)
{
    float value = 0.0f;
    switch (format) {
    case QAudioFormat::UInt8:
        value = float((int(*at) - 128) * (1.0 / 128.0));
        break;
    case QAudioFormat::Int16:
        value = float(readSample<std::int16_t>(at) * (1.0 / 32768.0));
        break;
    case QAudioFormat::Int32:
        value = float(readSample<std::int32_t>(at) * (1.0 / 2147483648.0));
        break;
    case QAudioFormat::Float:
        value = readSample<float>(at);
        break;
    default:
        return 0.0f;
    }
    // A NaN passes through clamp, and a single one in the ring would spread to every bin of its
    // channel's transform.
    if (!std::isfinite(value))
        return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
}

}  // namespace

SpectrumAnalyzer::BinRange SpectrumAnalyzer::bandBins(int sampleRate, int band)
{
    const double rate = sampleRate;
    const double top = std::min(rate / 2.0, 20000.0);
    // Staying at or below half of top keeps the ratio at 2 or more, so band edges still ascend at
    // very low sample rates.
    const double low = std::min(top / 2.0, 40.0);
    const double ratio = top / low;
    const double lowerEdge = low * std::pow(ratio, band / double(kBands)) * kFrames / rate;
    const double upperEdge = low * std::pow(ratio, (band + 1) / double(kBands)) * kFrames / rate;

    BinRange range;
    range.start = int(std::clamp(std::ceil(lowerEdge), 1.0, double(kBins)));
    const double end = std::ceil(upperEdge) - 1.0;
    // A narrow low band may hold no whole bin. At 48000 Hz band 1 spans about 2.21 to 2.86: start
    // is 3 and end would be 2, so it takes bin 3, which band 2 also uses.
    if (end > kBins)
        range.end = kBins;
    else if (end < range.start)
        range.end = range.start;
    else
        range.end = int(end);
    return range;
}

SpectrumAnalyzer::SpectrumAnalyzer()
{
    const double twoPi = 2.0 * std::numbers::pi;
    for (int j = 0; j < kFrames; ++j)
        m_window[j] = 0.5 * (1.0 - std::cos(twoPi * j / (kFrames - 1)));
    // Half a turn is enough, because transform's index m * step stays below kFrames / 2.
    for (int k = 0; k < kBins; ++k) {
        m_cos[k] = std::cos(twoPi * k / kFrames);
        m_sin[k] = std::sin(twoPi * k / kFrames);
    }
    int bits = 0;
    while ((1 << bits) < kFrames)
        ++bits;
    // With 11 bits, index 1 maps to 1024 and index 3 to 1536.
    for (int i = 0; i < kFrames; ++i) {
        int reversed = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b))
                reversed |= 1 << (bits - 1 - b);
        m_bitReversed[i] = reversed;
    }
}

void SpectrumAnalyzer::reset()
{
    // Old samples stay in the rings, but computeBands ignores them until 2048 new frames have
    // replaced them.
    m_filled = 0;
    m_writePosition = 0;
    m_channels = 0;
    m_sampleRate = 0;
    m_levels.fill(0.0);
}

bool SpectrumAnalyzer::addBuffer(const QAudioBuffer& buffer)
{
    if (!buffer.isValid() || buffer.frameCount() <= 0)
        return false;
    const QAudioFormat format = buffer.format();
    const int channels = std::min(format.channelCount(), kMaxChannels);
    if (channels <= 0 || format.sampleRate() <= 0 || format.sampleFormat() == QAudioFormat::Unknown)
        return false;

    // One window must not mix rates or channel layouts, so a change starts filling again.
    if (channels != m_channels || format.sampleRate() != m_sampleRate) {
        m_filled = 0;
        m_writePosition = 0;
        m_levels.fill(0.0);
    }
    m_channels = channels;
    m_sampleRate = format.sampleRate();

    const qsizetype bytesPerSample = format.bytesPerSample();
    // Channels past the eighth are skipped but still part of every frame.
    const qsizetype frameBytes = bytesPerSample * format.channelCount();
    const qsizetype frames = std::min<qsizetype>(buffer.frameCount(), buffer.byteCount() / frameBytes);
    // Earlier frames would only be overwritten: a 5000-frame buffer starts at frame 2952.
    const qsizetype first = frames > kFrames ? frames - kFrames : 0;
    const auto* bytes = buffer.constData<unsigned char>();

    for (qsizetype frame = first; frame < frames; ++frame) {
        const unsigned char* at = bytes + frame * frameBytes;
        for (int c = 0; c < channels; ++c)
            m_ring[c][m_writePosition] = convertSample(at + c * bytesPerSample, format.sampleFormat());
        // Once the ring is full, this position is also its oldest frame, where computeBands starts
        // reading.
        m_writePosition = (m_writePosition + 1) % kFrames;
        m_filled = std::min(m_filled + 1, kFrames);
    }
    return m_filled == kFrames;
}

void SpectrumAnalyzer::transform()
{
    for (int i = 0; i < kFrames; ++i) {
        const int j = m_bitReversed[i];
        // Swapping only when j > i exchanges each pair once; a second swap would undo the first.
        if (j > i) {
            std::swap(m_re[i], m_re[j]);
            std::swap(m_im[i], m_im[j]);
        }
    }
    for (int length = 2; length <= kFrames; length <<= 1) {
        const int half = length / 2;
        const int step = kFrames / length;  // twiddle m of this pass is table entry m * step
        for (int base = 0; base < kFrames; base += length) {
            for (int m = 0; m < half; ++m) {
                const double wr = m_cos[m * step];
                const double wi = -m_sin[m * step];
                const int a = base + m;
                const int b = a + half;
                const double tr = wr * m_re[b] - wi * m_im[b];
                const double ti = wr * m_im[b] + wi * m_re[b];
                // Entry b is written first because it needs the old value of entry a.
                m_re[b] = m_re[a] - tr;
                m_im[b] = m_im[a] - ti;
                m_re[a] += tr;
                m_im[a] += ti;
            }
        }
    }
}

std::array<double, SpectrumAnalyzer::kBands> SpectrumAnalyzer::computeBands()
{
    std::array<double, kBands> out{};
    if (m_filled < kFrames || m_sampleRate < 1 || m_channels < 1)
        return out;

    m_power.fill(0.0);
    for (int c = 0; c < m_channels; ++c) {
        for (int j = 0; j < kFrames; ++j) {
            m_re[j] = m_window[j] * m_ring[c][(m_writePosition + j) % kFrames];  // oldest first
            m_im[j] = 0.0;
        }
        transform();
        for (int k = 1; k <= kBins; ++k)
            m_power[k] += (m_re[k] * m_re[k] + m_im[k] * m_im[k]) / m_channels;
    }

    for (int b = 0; b < kBands; ++b) {
        const BinRange bins = bandBins(m_sampleRate, b);
        double peak = 0.0;
        for (int k = bins.start; k <= bins.end; ++k)
            peak = std::max(peak, m_power[k]);
        // The window halves a sine's sum and its energy splits between two mirrored bins, so 4 /
        // kFrames restores the amplitude.
        const double amplitude = std::sqrt(peak) * 4.0 / kFrames;
        double level = 0.0;
        if (amplitude > kSilentAmplitude)
            level = std::clamp((20.0 * std::log10(amplitude) + kRangeDb) / kRangeDb, 0.0, 1.0);
        // From 0, an amplitude of 0.1 (-20 dB) targets 0.667 and reaches 0.467; silence next
        // brings it to 0.327.
        const double factor = level > m_levels[b] ? kRise : kFall;
        m_levels[b] += (level - m_levels[b]) * factor;
        out[b] = m_levels[b];
    }
    return out;
}

}  // namespace sablecrest
