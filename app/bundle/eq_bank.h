#pragma once

// The bundle mix's own fifteen-band equalizer: per channel a bank of peaking
// biquads (Q 1.2) whose gains can change while audio flows; each change moves
// the coefficients linearly over 10 ms, and flat bands cost nothing.

#include <QtGlobal>

#include <array>
#include <vector>

namespace sablecrest {

inline constexpr int kEqBands = 15;
inline constexpr std::array<double, kEqBands> kEqFrequencies = {31.5, 50, 80, 125, 200, 315, 500, 800,
                                                                1250, 2000, 3150, 5000, 8000, 12500, 16000};

struct PeakingFilter {
    std::array<double, 5> current{1, 0, 0, 0, 0};  // b0, b1, b2, a1, a2
    std::array<double, 5> target{1, 0, 0, 0, 0};
    std::array<double, 5> step{};
    quint64 rampRemaining = 0;
    bool bypass = true;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    void setTarget(double sampleRate, double centre, double gainDb, quint64 rampLength);
    double process(double sample);
    void clearHistory() { x1 = x2 = y1 = y2 = 0; }
};

struct EqChannel {
    std::array<PeakingFilter, kEqBands> sections{};
    std::vector<int> activeSections;

    void refreshActive();
};

class EqBank {
public:
    EqBank();
    void configure(double sampleRate, unsigned channelCount, const std::vector<double>& gains);
    void process(float* samples, qint64 sampleCount, unsigned channelCount);

    double sampleRate() const { return m_sampleRate; }
    bool isActive() const { return m_active; }
    const std::vector<EqChannel>& channels() const { return m_channels; }

private:
    double m_sampleRate = 44100;
    bool m_configured = false;
    bool m_active = false;
    std::array<double, kEqBands> m_gains{};
    std::vector<EqChannel> m_channels;
};

}  // namespace sablecrest
