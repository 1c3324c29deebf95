// The bundle mix's fifteen-band equalizer: flat bands, gain limits, the
// 10 ms ramp, channel and rate limits, and the steady state of a boosted band
// compared with ffmpeg's own equalizer on the same input.

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "bundle/eq_bank.h"
#include "bundle_fixtures.h"

using namespace sablecrest;

namespace {

// Gains for a whole bank, 0 dB everywhere except at `band`. The index is not checked, so it must
// lie in 0 to kEqBands - 1.
std::vector<double> bandGains(int band, double gain)
{
    std::vector<double> gains(kEqBands, 0.0);
    gains[std::size_t(band)] = gain;
    return gains;
}

// Interleaved samples with the same value in each channel of a frame. The rate is fixed at 48,000
// Hz, so the tone has the stated frequency only in a bank configured for that rate.
std::vector<float> sine(double frequency, double amplitude, int frames, int channels = 1)
{
    std::vector<float> samples(std::size_t(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[std::size_t(i) * channels + c] =
                float(amplitude * std::sin(2 * std::numbers::pi * frequency * i / 48000.0));
    return samples;
}

// Callers pass a `from` beyond the ramp and the filter's settling, so only the steady state is
// measured. The result is 0 when `from` is at or past the end.
double peakOf(const std::vector<float>& samples, std::size_t from)
{
    double peak = 0;
    for (std::size_t i = from; i < samples.size(); ++i)
        peak = std::max(peak, double(std::fabs(samples[i])));
    return peak;
}

// `count` must be above zero, or the division gives NaN.
double rmsOf(const float* samples, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

}  // namespace

// Qt Test calls a slot's `_data` partner first, then runs the slot once for each row. Every test
// builds its own banks, so no filter state passes from one to another.
class EqBankTest : public QObject {
    Q_OBJECT

private slots:
    void flatBankOnlySanitises()
    {
        EqBank bank;
        bank.configure(48000, 2, std::vector<double>(kEqBands, 0.0));
        QVERIFY(!bank.isActive());
        std::vector<float> samples{0.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 1.5f, 0.25f};
        // The length counts samples, not frames: five samples in two channels are two whole frames
        // and one left over.
        bank.process(samples.data(), qint64(samples.size()), 2);
        QCOMPARE(samples, (std::vector<float>{0.5f, -1.0f, 0.0f, 1.0f, 0.25f}));  // the odd sample is untouched
    }

    void bypassThreshold_data()
    {
        QTest::addColumn<double>("gain");
        QTest::addColumn<bool>("active");
        QTest::newRow("0.005 dB is flat") << 0.005 << false;
        QTest::newRow("0.01 dB is filtered") << 0.01 << true;
        QTest::newRow("-0.01 dB is filtered") << -0.01 << true;
    }
    void bypassThreshold()
    {
        QFETCH(double, gain);
        QFETCH(bool, active);
        EqBank bank;
        bank.configure(48000, 2, bandGains(4, gain));
        QCOMPARE(bank.isActive(), active);
    }

    // +15 dB acts as +12 dB and NaN as 0 dB.
    void limitsGains()
    {
        EqBank limited;
        limited.configure(48000, 1, {15, std::nan("")});
        EqBank exact;
        exact.configure(48000, 1, {12, 0});
        // Targets can be compared straight after configure(), before any sample has been
        // processed.
        QCOMPARE(limited.channels()[0].sections[0].target, exact.channels()[0].sections[0].target);
        QVERIFY(limited.channels()[0].sections[1].bypass);
    }

    void rampsOver480Samples()
    {
        EqBank bank;
        bank.configure(48000, 1, std::vector<double>(kEqBands, 0.0));
        // The ramp starts from the flat state set above and lasts 48,000 x 0.010 = 480 samples.
        bank.configure(48000, 1, bandGains(8, 6));
        // A reference into the bank, so the checks below see its live state after each process()
        // call.
        const PeakingFilter& band = bank.channels()[0].sections[8];
        QCOMPARE(band.rampRemaining, quint64(480));
        std::vector<float> samples(479, 0.1f);
        bank.process(samples.data(), 479, 1);
        QCOMPARE(band.rampRemaining, quint64(1));
        QVERIFY(band.current != band.target);
        float one = 0.1f;
        bank.process(&one, 1, 1);
        QCOMPARE(band.rampRemaining, quint64(0));
        QCOMPARE(band.current, band.target);  // exactly, not within rounding
    }

    void sameConfigurationChangesNothing()
    {
        EqBank bank;
        bank.configure(48000, 2, {});
        bank.configure(48000, 2, bandGains(3, -5));
        std::vector<float> samples(200, 0.2f);
        bank.process(samples.data(), 200, 2);
        const quint64 left = bank.channels()[0].sections[3].rampRemaining;
        // The ramp counts frames: 200 samples in two channels are 100 frames, and 480 - 100 = 380.
        // A restarted ramp would show 480 again below.
        QCOMPARE(left, quint64(380));
        bank.configure(48000, 2, bandGains(3, -5));
        QCOMPARE(bank.channels()[0].sections[3].rampRemaining, left);
    }

    void channelAndRateLimits()
    {
        EqBank many;
        many.configure(48000, 20, {});
        QCOMPARE(many.channels().size(), std::size_t(16));
        EqBank none;
        none.configure(48000, 0, {});
        QCOMPARE(none.channels().size(), std::size_t(1));
        EqBank bad;
        bad.configure(-1, 1, {});
        QCOMPARE(bad.sampleRate(), 44100.0);
    }

    // At 32 kHz the 16 kHz band sits at 0.45 x 32,000 = 14,400 Hz.
    void centreLimitedBelowNyquist()
    {
        EqBank bank;
        bank.configure(32000, 1, bandGains(14, 6));
        PeakingFilter expected;
        // 16,000 Hz would be exactly half of this sample rate; equal targets show that the bank
        // used the limited centre instead.
        expected.setTarget(32000, 14400, 6, 0);
        QCOMPARE(bank.channels()[0].sections[14].target, expected.target);
    }

    void boostsBand8_data()
    {
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        // +12 dB is a factor of 10^(12/20), about 3.98. The full-scale row would therefore peak
        // near 3.98 and has to be held at 1.0.
        QTest::newRow("0.1 to about 0.398") << 0.1 << 0.39 << 0.405;
        QTest::newRow("full scale limited") << 1.0 << 0.999 << 1.0;
    }
    void boostsBand8()
    {
        QFETCH(double, amplitude);
        QFETCH(double, low);
        QFETCH(double, high);
        EqBank bank;
        bank.configure(48000, 1, {});
        bank.configure(48000, 1, bandGains(8, 12));
        std::vector<float> samples = sine(1250, amplitude, 48000);
        bank.process(samples.data(), qint64(samples.size()), 1);
        // Half a second in, far past the 480-sample ramp.
        const double peak = peakOf(samples, 24000);
        QVERIFY2(peak >= low && peak <= high, QByteArray::number(peak).constData());
    }

    // Steady state of +12 dB at 1,250 Hz against ffmpeg's equalizer
    // (t=q, w=1.2) on the same input: RMS within 0.1 dB.
    void matchesFfmpegEqualizer()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("in.wav"));
        QVERIFY(fixtures::writeCaptureWav(input, {1250}, 2.0, 0.1, QStringLiteral("pcm_f32le")));
        QByteArray reference;
        QVERIFY(fixtures::runFfmpeg({QStringLiteral("-i"), input, QStringLiteral("-af"),
                                     QStringLiteral("equalizer=f=1250:t=q:w=1.2:g=12"), QStringLiteral("-f"),
                                     QStringLiteral("f32le"), QStringLiteral("-")},
                                    &reference));
        // The unfiltered input is decoded by ffmpeg too, so both filters start from the same
        // samples.
        QByteArray raw;
        QVERIFY(fixtures::runFfmpeg({QStringLiteral("-i"), input, QStringLiteral("-f"), QStringLiteral("f32le"),
                                     QStringLiteral("-")},
                                    &raw));
        QCOMPARE(raw.size(), reference.size());
        std::vector<float> samples(std::size_t(raw.size()) / 4);
        std::memcpy(samples.data(), raw.constData(), std::size_t(raw.size()));
        EqBank bank;
        bank.configure(48000, 1, bandGains(8, 12));
        bank.process(samples.data(), qint64(samples.size()), 1);
        const auto* ref = reinterpret_cast<const float*>(reference.constData());
        // The second second only, when both filters have settled. It spans 1,250 whole cycles, so
        // phase does not bias the RMS. Both buffers must hold at least 96,000 samples.
        const std::size_t from = 48000, count = 48000;
        const double ours = 20 * std::log10(rmsOf(samples.data() + from, count));
        const double theirs = 20 * std::log10(rmsOf(ref + from, count));
        // A difference of decibel levels is a ratio of amplitudes: 0.1 dB allows about 1.2
        // percent.
        QVERIFY2(std::fabs(ours - theirs) <= 0.1, QByteArray::number(ours - theirs).constData());
    }
};

QTEST_GUILESS_MAIN(EqBankTest)
#include "tst_eq_bank.moc"
