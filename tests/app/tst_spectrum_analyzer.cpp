/*
 * Feeds SpectrumAnalyzer synthetic audio and checks both its ring of recent samples and the band
 * levels computed from it. The helpers build raw interleaved buffers, addBuffer() converts them to
 * float and reports whether a full window of kFrames is available, and computeBands() turns that
 * window into smoothed levels. Smoothing is state held in the analyzer, so the number and order of
 * computeBands() calls decide the expected values. Tests that need an analyzer construct their
 * own, so no levels carry over from one test to another.
 */
#include <QAudioBuffer>
#include <QAudioFormat>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "playback/spectrum_analyzer.h"

using sablecrest::SpectrumAnalyzer;

namespace {

// Values go in unchecked, which lets the rejection tests build formats with a sample rate of 0 or
// an Unknown sample format.
QAudioFormat makeFormat(int rate, int channels, QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(sampleFormat);
    return format;
}

// Interleaved float frames with every channel carrying `sample(frame)`.
template <typename Fn>
QAudioBuffer floatBuffer(int rate, int channels, int frames, Fn sample)
{
    std::vector<float> data(size_t(frames) * channels);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            data[size_t(f) * channels + c] = sample(f);
    // QByteArray copies the samples here, so the returned buffer does not depend on the local
    // vector, which dies at the end of the function.
    const QByteArray bytes(reinterpret_cast<const char*>(data.data()), qsizetype(data.size() * sizeof(float)));
    return QAudioBuffer(bytes, makeFormat(rate, channels, QAudioFormat::Float));
}

// A full-scale sine exactly on FFT bin `bin`.
QAudioBuffer sineBuffer(int rate, int channels, int bin, int frames = SpectrumAnalyzer::kFrames)
{
    // A whole bin number gives a whole number of cycles per kFrames, so the window holds no broken
    // period. The rate is only stored in the format: the same samples stand for another frequency
    // at another rate.
    return floatBuffer(rate, channels, frames, [bin](int f) {
        return float(std::sin(2.0 * std::numbers::pi * bin * f / SpectrumAnalyzer::kFrames));
    });
}

QAudioBuffer silenceBuffer(int rate, int channels)
{
    return floatBuffer(rate, channels, SpectrumAnalyzer::kFrames, [](int) { return 0.0f; });
}

// Neighbouring bands can share a bin, and the lowest band wins: bin 3 at 48 kHz belongs to bands 1
// and 2 and gives 1. A bin outside the bands gives -1, which must not be used as an index.
int bandOfBin(int rate, int bin)
{
    for (int b = 0; b < SpectrumAnalyzer::kBands; ++b) {
        const auto range = SpectrumAnalyzer::bandBins(rate, b);
        if (bin >= range.start && bin <= range.end)
            return b;
    }
    return -1;
}

// Gives the value's bytes in host order. Callers name T explicitly because its size must match the
// sample format: a plain literal such as 128 would otherwise be stored as a four-byte int.
template <typename T>
QByteArray bytesOf(T value)
{
    return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

class TestSpectrumAnalyzer : public QObject {
    Q_OBJECT

private slots:
    void bandBins_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("band");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        // With 2048 frames a bin is 48000 / 2048 = 23.4375 Hz wide, so bin 2 lies at 46.875 Hz.
        // Both ends of a range are inclusive, so start equal to end means one bin, not none.
        QTest::newRow("48k lowest") << 48000 << 0 << 2 << 2;
        QTest::newRow("48k band 1 shares bin 3") << 48000 << 1 << 3 << 3;
        QTest::newRow("48k band 2 shares bin 3") << 48000 << 2 << 3 << 3;
        QTest::newRow("48k highest") << 48000 << 23 << 659 << 853;
        // Bins are only 8000 / 2048 = 3.90625 Hz wide here, so bin 12 lies at the same 46.875 Hz
        // as bin 2 does at 48 kHz.
        QTest::newRow("8k lowest") << 8000 << 0 << 11 << 12;
        // Bin 1024 would be exactly half the sample rate; the range stops one below it.
        QTest::newRow("8k highest reaches Nyquist") << 8000 << 23 << 846 << 1023;
    }

    void bandBins()
    {
        QFETCH(int, rate);
        QFETCH(int, band);
        const auto range = SpectrumAnalyzer::bandBins(rate, band);
        QFETCH(int, start);
        QFETCH(int, end);
        QCOMPARE(range.start, start);
        QCOMPARE(range.end, end);
    }

    void fullScaleSineReachesOneAndSilenceIsZero()
    {
        SpectrumAnalyzer analyzer;
        const int bin = 100;
        const int band = bandOfBin(48000, bin);
        QVERIFY(band >= 0);
        QVERIFY(analyzer.addBuffer(sineBuffer(48000, 1, bin)));
        const auto bands = analyzer.computeBands();
        // From a reset the first computation shows 70 % of the level.
        QVERIFY2(std::abs(bands[band] / 0.7 - 1.0) < 1e-3, qPrintable(QString::number(bands[band])));
        for (int b = 0; b < SpectrumAnalyzer::kBands; ++b)
            QVERIFY(bands[b] >= 0.0 && bands[b] <= 1.0);

        SpectrumAnalyzer quiet;
        QVERIFY(quiet.addBuffer(silenceBuffer(48000, 2)));
        for (double level : quiet.computeBands())
            QCOMPARE(level, 0.0);
    }

    void smoothingRisesFastAndFallsSlowly()
    {
        SpectrumAnalyzer analyzer;
        const int bin = 200;
        const int band = bandOfBin(48000, bin);
        QVERIFY(analyzer.addBuffer(sineBuffer(48000, 1, bin)));
        // Every call moves the level 70 % of the way to its target, even without new audio. For a
        // target of 1: 0.7, then 0.7 + 0.3 * 0.7 = 0.91, then 0.91 + 0.09 * 0.7 = 0.973.
        const double rising[] = {0.7, 0.91, 0.973};
        for (double expected : rising)
            QVERIFY(std::abs(analyzer.computeBands()[band] - expected) < 1e-3);

        QVERIFY(analyzer.addBuffer(silenceBuffer(48000, 1)));
        // A falling level keeps 70 % per call, so the first one after silence gives 0.973 * 0.7 =
        // 0.6811. The silent buffer is a full window, so nothing of the sine is left to hold the
        // level up.
        double previous = analyzer.computeBands()[band];
        QVERIFY(std::abs(previous - 0.973 * 0.7) < 1e-3);
        for (int i = 0; i < 3; ++i) {
            const double next = analyzer.computeBands()[band];
            QVERIFY(std::abs(next - previous * 0.7) < 1e-9);
            previous = next;
        }
    }

    void streamChangeResets_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        // Each row changes one property of the 48000 Hz mono stream that the test starts with, so
        // either change alone has to trigger the reset.
        QTest::newRow("rate") << 44100 << 1;
        QTest::newRow("channels") << 48000 << 2;
    }

    void streamChangeResets()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        SpectrumAnalyzer analyzer;
        QVERIFY(analyzer.addBuffer(sineBuffer(48000, 1, 150)));
        // Two calls bring the old level to about 0.91. Without a reset the next full window would
        // continue from there to 0.973 instead of starting at 0.7.
        analyzer.computeBands();
        analyzer.computeBands();

        // Only 100 frames, so the result is false and the counters show exactly the new stream.
        // Had the old 2048 frames been kept, the window would still count as full.
        QVERIFY(!analyzer.addBuffer(sineBuffer(rate, channels, 150, 100)));
        QCOMPARE(analyzer.filled(), 100);
        QCOMPARE(analyzer.writePosition(), 100);
        QCOMPARE(analyzer.sampleRate(), rate);
        QCOMPARE(analyzer.channels(), channels);
        for (double level : analyzer.computeBands())
            QCOMPARE(level, 0.0);  // no full window of the new stream yet
        QVERIFY(analyzer.addBuffer(sineBuffer(rate, channels, 150)));
        // Smoothing starts again from zero: 70 %, not the 97 % the old stream was heading for.
        QVERIFY(std::abs(analyzer.computeBands()[bandOfBin(rate, 150)] - 0.7) < 1e-3);
    }

    void onlyTheLastWindowOfABufferIsUsed()
    {
        SpectrumAnalyzer analyzer;
        const int frames = 3000;
        // 3000 - 2048 = 952 frames are dropped from the front, so slot 0 must hold frame 952,
        // which is 0.952. The ramp repeats every 1000 frames, so a shifted start would show up as
        // different values.
        const int skipped = frames - SpectrumAnalyzer::kFrames;
        const auto value = [](int f) { return float(f % 1000) / 1000.0f; };
        QVERIFY(analyzer.addBuffer(floatBuffer(48000, 1, frames, value)));
        QCOMPARE(analyzer.filled(), SpectrumAnalyzer::kFrames);
        QCOMPARE(analyzer.writePosition(), 0);
        for (int j = 0; j < SpectrumAnalyzer::kFrames; ++j)
            QCOMPARE(analyzer.ringSample(0, j), value(skipped + j));

        // Short buffers accumulate, and the window is full exactly at 2048.
        SpectrumAnalyzer pieces;
        QVERIFY(!pieces.addBuffer(floatBuffer(48000, 1, 2047, value)));
        QVERIFY(pieces.addBuffer(floatBuffer(48000, 1, 5, value)));
        // 2047 + 5 = 2052 frames wrap past the end of the ring and leave the next write at 2052 -
        // 2048 = 4.
        QCOMPARE(pieces.writePosition(), 4);
    }

    void tenChannelsKeepTheirStride()
    {
        const int channels = 10;
        const int frames = 64;
        std::vector<qint16> data(size_t(frames) * channels);
        // Each sample encodes its channel and frame, at most 9063, which fits qint16. Frame 1 of
        // channel 0 is at index 10; stepping by the 8 kept channels would read index 8 and find
        // 8000 instead of 1.
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                data[size_t(f) * channels + c] = qint16(c * 1000 + f);
        const QByteArray bytes(reinterpret_cast<const char*>(data.data()), qsizetype(data.size() * sizeof(qint16)));
        SpectrumAnalyzer analyzer;
        QVERIFY(!analyzer.addBuffer(QAudioBuffer(bytes, makeFormat(48000, channels, QAudioFormat::Int16))));
        QCOMPARE(analyzer.channels(), 8);
        QCOMPARE(analyzer.filled(), frames);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < 8; ++c)
                QCOMPARE(analyzer.ringSample(c, f), float((c * 1000 + f) / 32768.0));
    }

    void sampleConversion_data()
    {
        QTest::addColumn<int>("sampleFormat");
        QTest::addColumn<QByteArray>("sample");
        QTest::addColumn<float>("expected");
        const float inf = std::numeric_limits<float>::infinity();
        QTest::newRow("u8 min") << int(QAudioFormat::UInt8) << bytesOf<quint8>(0) << -1.0f;
        QTest::newRow("u8 centre") << int(QAudioFormat::UInt8) << bytesOf<quint8>(128) << 0.0f;
        // Unsigned samples are centred on 128 and divided by 128, so the top value stops just
        // short of 1: (255 - 128) / 128.
        QTest::newRow("u8 max") << int(QAudioFormat::UInt8) << bytesOf<quint8>(255) << 127.0f / 128.0f;
        QTest::newRow("s16 min") << int(QAudioFormat::Int16) << bytesOf<qint16>(-32768) << -1.0f;
        QTest::newRow("s16 half") << int(QAudioFormat::Int16) << bytesOf<qint16>(16384) << 0.5f;
        QTest::newRow("s32 min") << int(QAudioFormat::Int32) << bytesOf<qint32>(std::numeric_limits<qint32>::min()) << -1.0f;
        // 2147483647 / 2147483648 is below 1 but has no exact float, and the nearest one is 1.0f.
        QTest::newRow("s32 max narrows to 1") << int(QAudioFormat::Int32) << bytesOf<qint32>(std::numeric_limits<qint32>::max()) << 1.0f;
        QTest::newRow("s32 quarter") << int(QAudioFormat::Int32) << bytesOf<qint32>(1 << 29) << 0.25f;
        QTest::newRow("float as stored") << int(QAudioFormat::Float) << bytesOf<float>(-0.375f) << -0.375f;
        QTest::newRow("float above full scale") << int(QAudioFormat::Float) << bytesOf<float>(1.5f) << 1.0f;
        QTest::newRow("float below full scale") << int(QAudioFormat::Float) << bytesOf<float>(-3.0f) << -1.0f;
        // Non-finite samples become silence, while finite ones beyond full scale, as in the two
        // rows above, are clamped to 1 or -1.
        QTest::newRow("float NaN") << int(QAudioFormat::Float) << bytesOf<float>(std::nanf("")) << 0.0f;
        QTest::newRow("float infinity") << int(QAudioFormat::Float) << bytesOf<float>(inf) << 0.0f;
        QTest::newRow("float minus infinity") << int(QAudioFormat::Float) << bytesOf<float>(-inf) << 0.0f;
    }

    void sampleConversion()
    {
        QFETCH(int, sampleFormat);
        QFETCH(QByteArray, sample);
        QFETCH(float, expected);
        SpectrumAnalyzer analyzer;
        const auto format = makeFormat(8000, 1, QAudioFormat::SampleFormat(sampleFormat));
        QVERIFY(!analyzer.addBuffer(QAudioBuffer(sample, format)));
        QCOMPARE(analyzer.filled(), 1);
        QCOMPARE(analyzer.ringSample(0, 0), expected);
    }

    void unreadableBuffersAreIgnored_data()
    {
        QTest::addColumn<QAudioBuffer>("buffer");
        QTest::newRow("invalid") << QAudioBuffer();
        QTest::newRow("no frames") << QAudioBuffer(QByteArray(), makeFormat(48000, 1, QAudioFormat::Float));
        QTest::newRow("unknown sample format")
            << QAudioBuffer(QByteArray(64, '\0'), makeFormat(48000, 1, QAudioFormat::Unknown));
        QTest::newRow("no sample rate") << QAudioBuffer(QByteArray(64, '\0'), makeFormat(0, 1, QAudioFormat::Float));
    }

    void unreadableBuffersAreIgnored()
    {
        QFETCH(QAudioBuffer, buffer);
        SpectrumAnalyzer analyzer;
        QVERIFY(analyzer.addBuffer(sineBuffer(48000, 1, 100)));
        // This first call leaves the band near 0.7. The call after the rejected buffer must come
        // out higher, near 0.91, which holds only if both the window and the smoothing state
        // survived.
        const auto before = analyzer.computeBands();
        QVERIFY(!analyzer.addBuffer(buffer));
        QCOMPARE(analyzer.filled(), SpectrumAnalyzer::kFrames);
        QCOMPARE(analyzer.sampleRate(), 48000);
        QVERIFY(analyzer.computeBands()[bandOfBin(48000, 100)] > before[bandOfBin(48000, 100)]);
    }

    void resetForgetsTheStream()
    {
        SpectrumAnalyzer analyzer;
        QVERIFY(analyzer.addBuffer(sineBuffer(48000, 2, 100)));
        analyzer.computeBands();
        analyzer.reset();
        QCOMPARE(analyzer.filled(), 0);
        QCOMPARE(analyzer.writePosition(), 0);
        QCOMPARE(analyzer.channels(), 0);
        QCOMPARE(analyzer.sampleRate(), 0);
        for (double level : analyzer.computeBands())
            QCOMPARE(level, 0.0);
        // Same format as before the reset, so a format change cannot be what clears the smoothing:
        // 0.7 rather than 0.91 shows that reset() did it.
        QVERIFY(analyzer.addBuffer(sineBuffer(48000, 2, 100)));
        QVERIFY(std::abs(analyzer.computeBands()[bandOfBin(48000, 100)] - 0.7) < 1e-3);
    }
};

QTEST_GUILESS_MAIN(TestSpectrumAnalyzer)
#include "tst_spectrum_analyzer.moc"
