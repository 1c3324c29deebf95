/*
 * Shapes interleaved float audio with up to fifteen peaking filters in series per channel.
 * configure() compares the wanted gains with the held ones, gives each changed band new
 * coefficients through setTarget() and rebuilds the channel's list of sections that have work to
 * do. process() runs each sample through that list in band order and drops a section once it has
 * faded to flat. Both change the same filter state without a lock, so calls to them must not
 * overlap.
 */
#include "bundle/eq_bank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sablecrest {

namespace {

double saneRate(double rate)
{
    return std::isfinite(rate) && rate > 0 ? rate : 44100.0;
}

// A gain that is not finite counts as flat, so m_gains holds no NaN and configure() can compare it
// with ==.
double saneGain(double gain)
{
    return std::isfinite(gain) ? std::clamp(gain, -12.0, 12.0) : 0.0;
}

double sanitise(double sample)
{
    return std::isfinite(sample) ? std::clamp(sample, -1.0, 1.0) : 0.0;
}

}  // namespace

void PeakingFilter::setTarget(double sampleRate, double centre, double gainDb, quint64 rampLength)
{
    const double rate = saneRate(sampleRate);
    // The centre must stay below half the sample rate. At 22050 Hz the limit is 9922.5 Hz, so the
    // 12500 and 16000 bands both land there.
    if (centre > 0.45 * rate)
        centre = 0.45 * rate;
    else if (centre < 20)
        centre = 20;
    const double gain = saneGain(gainDb);

    const std::array<double, 5> oldTarget = target;
    const bool oldBypass = bypass;
    target = {1, 0, 0, 0, 0};
    bypass = std::fabs(gain) < 0.01;
    if (!bypass) {
        // The square root of the linear gain: +6 dB gives about 1.41, and the response at the
        // centre reaches its square, about 2.
        const double a = std::pow(10.0, gain / 40.0);
        const double w0 = 2 * std::numbers::pi * centre / rate;
        const double alpha = std::sin(w0) / 2.4;
        const double a0 = 1 + alpha / a;
        target = {(1 + alpha * a) / a0, -2 * std::cos(w0) / a0, (1 - alpha * a) / a0, -2 * std::cos(w0) / a0,
                  (1 - alpha / a) / a0};
    }
    if (current == target) {
        rampRemaining = 0;
    } else {
        rampRemaining = rampLength;
        if (rampLength == 0) {
            current = target;
        } else {
            // The steps start from wherever an unfinished ramp stands, so a change in mid-ramp
            // makes no jump in the coefficients.
            for (int i = 0; i < 5; ++i)
                step[i] = (target[i] - current[i]) / double(rampLength);
        }
    }
    if (!oldBypass && !bypass && target != oldTarget)
        clearHistory();
}

double PeakingFilter::process(double sample)
{
    const double x = sanitise(sample);
    if (rampRemaining > 0) {
        // The last step copies the target, so rounding errors of the additions do not remain.
        if (--rampRemaining == 0) {
            current = target;
        } else {
            for (int i = 0; i < 5; ++i)
                current[i] += step[i];
        }
    }
    // A flat band passes samples through only after its ramp has ended; until then it still
    // filters.
    if (bypass && rampRemaining == 0) {
        clearHistory();
        return x;
    }
    const double y = current[0] * x + current[1] * x1 + current[2] * x2 - current[3] * y1 - current[4] * y2;
    if (!std::isfinite(y)) {
        current = target;
        clearHistory();
        rampRemaining = 0;
        return 0;
    }
    // The history keeps the unclamped output, since limiting the feedback would change the
    // filter's response.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return std::clamp(y, -1.0, 1.0);
}

void EqChannel::refreshActive()
{
    activeSections.clear();
    for (int band = 0; band < kEqBands; ++band) {
        if (!sections[band].bypass || sections[band].rampRemaining > 0)
            activeSections.push_back(band);
    }
}

EqBank::EqBank() : m_channels(1) {}

void EqBank::configure(double sampleRate, unsigned channelCount, const std::vector<double>& gains)
{
    const unsigned channels = std::clamp(channelCount, 1u, 16u);
    const double rate = saneRate(sampleRate);
    // A new rate or channel count makes the old coefficients and history useless, so every band is
    // set at once without a ramp.
    const bool reset = !m_configured || m_channels.size() != channels || m_sampleRate != rate;
    std::array<double, kEqBands> wanted{};
    for (int band = 0; band < kEqBands; ++band)
        wanted[band] = std::size_t(band) < gains.size() ? saneGain(gains[std::size_t(band)]) : 0.0;
    if (!reset && wanted == m_gains)
        return;

    m_sampleRate = rate;
    m_channels.resize(channels);
    // Ten milliseconds in samples: 441 at 44100 Hz.
    const quint64 ramp = reset ? 0 : quint64(std::clamp(rate * 0.01, 1.0, 48000.0));
    for (EqChannel& channel : m_channels) {
        for (int band = 0; band < kEqBands; ++band) {
            if (!reset && wanted[band] == m_gains[band])
                continue;
            PeakingFilter& section = channel.sections[band];
            section.setTarget(rate, kEqFrequencies[band], wanted[band], ramp);
            if (reset) {
                section.current = section.target;
                section.rampRemaining = 0;
                section.clearHistory();
            }
        }
        channel.refreshActive();
    }
    m_active = std::any_of(m_channels.begin(), m_channels.end(),
                           [](const EqChannel& channel) { return !channel.activeSections.empty(); });
    m_gains = wanted;
    m_configured = true;
}

void EqBank::process(float* samples, qint64 sampleCount, unsigned channelCount)
{
    if (!samples || sampleCount <= 0)
        return;
    const unsigned channels = std::max(1u, std::min<unsigned>(channelCount, unsigned(m_channels.size())));
    // A partial last frame is left untouched: 7 samples in two channels make 3 frames, and the
    // seventh stays as it was.
    const qint64 frames = sampleCount / channels;
    const qint64 used = frames * channels;
    if (!m_active) {
        for (qint64 i = 0; i < used; ++i)
            samples[i] = float(sanitise(samples[i]));
        return;
    }
    for (qint64 frame = 0; frame < frames; ++frame) {
        for (unsigned c = 0; c < channels; ++c) {
            float& sample = samples[frame * channels + c];
            double value = sanitise(sample);
            EqChannel& channel = m_channels[c];
            bool emptied = false;
            for (auto it = channel.activeSections.begin(); it != channel.activeSections.end();) {
                PeakingFilter& section = channel.sections[*it];
                value = section.process(value);
                if (section.bypass && section.rampRemaining == 0) {
                    // erase() returns the next section, so the loop must not advance as well.
                    it = channel.activeSections.erase(it);
                    emptied = channel.activeSections.empty();
                } else {
                    ++it;
                }
            }
            sample = float(std::clamp(value, -1.0, 1.0));
            if (emptied)
                m_active = std::any_of(m_channels.begin(), m_channels.end(),
                                       [](const EqChannel& ch) { return !ch.activeSections.empty(); });
        }
    }
}

}  // namespace sablecrest
