#pragma once

// Live spectrum of the audio being played: 24 logarithmic bands from the last
// 2048 frames of each channel, with a 60 dB range and fast-rise, slow-fall
// smoothing. Everything lives in fixed arrays filled at construction, so
// feeding buffers and computing bands never allocates.

#include <QAudioBuffer>

#include <array>

namespace sablecrest {

class SpectrumAnalyzer {
public:
    static constexpr int kFrames = 2048;      // FFT size and ring length per channel
    static constexpr int kBins = kFrames / 2;  // highest bin used
    static constexpr int kMaxChannels = 8;
    static constexpr int kBands = 24;

    struct BinRange {
        int start = 0;
        int end = 0;  // inclusive
    };

    // The FFT bins covered by `band` (0..23) at `sampleRate` (positive).
    static BinRange bandBins(int sampleRate, int band);

    SpectrumAnalyzer();

    // Takes the last 2048 frames of `buffer` into the rings; true once a full
    // window per channel is held. Buffers in a format that cannot be read are
    // ignored (false).
    bool addBuffer(const QAudioBuffer& buffer);

    // Band levels 0..1, lowest band first. All zeros (levels untouched) until
    // a full window is held.
    std::array<double, kBands> computeBands();

    // Forgets the stream: filled, write position, channels, rate and levels.
    void reset();

    int filled() const { return m_filled; }
    int writePosition() const { return m_writePosition; }
    int channels() const { return m_channels; }
    int sampleRate() const { return m_sampleRate; }
    // Ring slot `index` (0..2047) of `channel` (0..7).
    float ringSample(int channel, int index) const { return m_ring[channel][index]; }

private:
    void transform();  // in place on m_re/m_im

    std::array<std::array<float, kFrames>, kMaxChannels> m_ring{};
    std::array<double, kBands> m_levels{};
    int m_filled = 0;
    int m_writePosition = 0;
    int m_channels = 0;
    int m_sampleRate = 0;

    // Work space and tables for computeBands.
    std::array<double, kFrames> m_window{};
    std::array<double, kBins> m_cos{};  // cos(2*pi*k/2048), k < 1024
    std::array<double, kBins> m_sin{};  // sin(2*pi*k/2048)
    std::array<int, kFrames> m_bitReversed{};
    std::array<double, kFrames> m_re{};
    std::array<double, kFrames> m_im{};
    std::array<double, kBins + 1> m_power{};
};

}  // namespace sablecrest
