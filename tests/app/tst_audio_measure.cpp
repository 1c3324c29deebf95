/*
 * Checks the audio measuring and peak normalizing functions against short WAV files whose levels
 * are known in advance. Two sources are prepared once before the tests and shared by them; other
 * tests write their own small files. Each snapshot goes with an edit list, a millisecond range and
 * a channel choice into the measurement, and the returned message, channel statistics and spectrum
 * are compared with values worked out by hand. The failure cases alter the snapshot's hash, the
 * search path or the decoder itself, and match the exact message text.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

#include "audio/audio_measure.h"
#include "audio_fixtures.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

// One text covers several refusals: too many channels, too high a rate, a channel index that does
// not exist, and a bad range.
const QString kRange = QStringLiteral("Unsupported channel/rate or invalid analysis range.");

// A single segment from 0 to ms. Its length is also the output length that a range is checked
// against, so whole(1000) accepts an end of 1000 but not 1001.
EditList whole(qint64 ms) { return EditList{{0, ms}}; }

}  // namespace

// Qt Test finds the private slots by name: initTestCase runs first, and a slot ending in _data
// fills the table for the slot it is named after, which then runs once per row.
class AudioMeasureTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    FileSnapshot m_sine;    // full-scale 1 kHz, 48 kHz float stereo, 60.5 s
    FileSnapshot m_stereo;  // left 0.5, right 0.25 constant, 48 kHz float, 1 s

    // Write first, snapshot second: several tests reuse one file name for every row, so a snapshot
    // taken earlier would describe the previous row's bytes. A failed write gives a default
    // snapshot.
    FileSnapshot byteBuilt(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        if (!writeAll(path, bytes))
            return {};
        return audioSnapshot(path);
    }

private slots:
    void initTestCase()
    {
        // A failed check in this slot makes Qt Test skip the test functions, so none runs on
        // half-prepared sources.
        QVERIFY(m_dir.isValid());
        const QString sine = renderLavfi(
            m_dir.path(), QStringLiteral("sine.wav"),
            QStringLiteral("aevalsrc=sin(2*PI*1000*t)|sin(2*PI*1000*t):s=48000:d=60.5"),
            {QStringLiteral("-c:a"), QStringLiteral("pcm_f32le")});
        QVERIFY(!sine.isEmpty());
        m_sine = audioSnapshot(sine);
        QList<float> samples;
        // Interleaved left and right. The right level is negative so that peak, a magnitude
        // (0.25), and DC, which keeps its sign (-0.25), can be told apart.
        for (int i = 0; i < 48000; ++i)
            samples << 0.5f << -0.25f;
        m_stereo = byteBuilt(QStringLiteral("levels.wav"), floatWav(2, 48000, samples));
        QCOMPARE(m_stereo.technical.value(QStringLiteral("channels")).toInt(), 2);
    }

    void fullScaleSineAndItsSpectrum()
    {
        // Range 1000 to 2000 ms is one second, hence 48000 samples per channel. Channel -1 selects
        // all channels, and the last argument asks for the spectrum.
        const AudioJobResult r = measureEditedAudio(m_sine, whole(60500), {}, {}, 1000, 2000, -1, true);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.sampleRate, 48000);
        QVERIFY(std::abs(r.peak - 1.0) < 1e-3);
        QCOMPARE(r.channels.size(), 2);
        for (int c = 0; c < 2; ++c) {
            const QVariantMap m = r.channels[c].toMap();
            QCOMPARE(m.value("channel").toInt(), c + 1);
            QCOMPARE(m.value("samples").toLongLong(), qint64(48000));
            // A full-scale sine has an RMS of 1/√2, about 0.7071, and one second holds 1000 whole
            // cycles, so the mean cancels to zero.
            QVERIFY(std::abs(m.value("rms").toDouble() - std::sqrt(0.5)) < 1e-3);
            QVERIFY(std::abs(m.value("dc").toDouble()) < 1e-4);
        }
        const QVariantMap f = r.frequency;
        QCOMPARE(f.value("bands").toInt(), 128);
        QCOMPARE(f.value("nyquist").toDouble(), 24000.0);
        // Bin width is rate over window: 48000 / 2048 = 23.4375 Hz.
        QCOMPARE(f.value("resolution").toDouble(), 23.4375);
        QCOMPARE(f.value("windowSamples").toInt(), 2048);
        const double dominant = f.value("dominantHz").toDouble();
        // 1000 Hz is 42.67 bins, so the tone falls between two bin centres and the peak can only
        // be expected within one bin width.
        QVERIFY2(std::abs(dominant - 1000.0) <= 23.4375, qPrintable(QString::number(dominant)));
        const QVariantList spectrum = f.value("spectrum").toList();
        QCOMPARE(spectrum.size(), 128);
        // The 1024 bins below Nyquist fold into 128 bands of 8. Bin 42 or 43 divided by 8 gives
        // band 5, which covers 937.5 to 1125 Hz.
        const int band = int(dominant / 23.4375) / 8;
        // Full scale reads near 0 dB; the 1.5 dB margin allows for the tone not sitting on a bin
        // centre.
        QVERIFY2(std::abs(spectrum[band].toDouble()) < 1.5, qPrintable(spectrum[band].toString()));
        // Band 100 begins at 18750 Hz, far from the tone, so a high value there would mean leakage
        // or wrong band mapping.
        QVERIFY(spectrum[100].toDouble() < -60.0);
        const QVariantList spectrogram = f.value("spectrogram").toList();
        QCOMPARE(spectrogram.size(), f.value("columns").toInt());
        for (const QVariant& column : spectrogram)
            QCOMPARE(column.toList().size(), 128);
    }

    void columnsFollowTheRange_data()
    {
        QTest::addColumn<qint64>("end");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("window");
        // 10 ms is 480 frames, less than a full window, so the window shrinks to 480 and there is
        // one column.
        QTest::newRow("10 ms") << qint64(10) << 1 << 480;
        // 48000 / 2048 = 23.4, rounded down to 23 whole windows.
        QTest::newRow("1 s") << qint64(1000) << 23 << 2048;
        // 2880000 / 2048 would be 1406 columns; the count is capped at 256, so the windows no
        // longer cover every frame.
        QTest::newRow("60 s") << qint64(60000) << 256 << 2048;
    }
    void columnsFollowTheRange()
    {
        QFETCH(qint64, end);
        QFETCH(int, columns);
        QFETCH(int, window);
        const AudioJobResult r = measureEditedAudio(m_sine, whole(60500), {}, {}, 0, end, 0, true);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.frequency.value("columns").toInt(), columns);
        QCOMPARE(r.frequency.value("windowSamples").toInt(), window);
        QCOMPARE(r.frequency.value("spectrogram").toList().size(), columns);
    }

    // The accumulator on its own: columns spread evenly up to the last frame,
    // each window placed exactly; a window below 3 frames computes nothing.
    void accumulatorPlacesColumns()
    {
        // 6244 frames hold three windows with 100 frames left over, which must not create a fourth
        // column.
        SpectrumAccumulator spread(1, 48000, 2048 * 3 + 100);
        QCOMPARE(spread.columnCount(), 3);
        for (qint64 f = 0; f < 2048 * 3 + 100; ++f)
            spread.addSample(f, 0, float(std::sin(2 * M_PI * 3000.0 * double(f) / 48000.0)));
        QCOMPARE(spread.columnsDone(), 3);
        // 3000 / 23.4375 is exactly 128, a bin centre, so the frequency can be compared without a
        // tolerance.
        QCOMPARE(spread.frequencyMap().value("dominantHz").toDouble(), 3000.0);

        // With two frames the single column still counts as done, yet the map stays empty.
        SpectrumAccumulator tiny(2, 2000, 2);
        for (qint64 f = 0; f < 2; ++f) {
            tiny.addSample(f, 0, 0.5f);
            tiny.addSample(f, 1, 0.5f);
        }
        QCOMPARE(tiny.columnsDone(), 1);
        QVERIFY(tiny.frequencyMap().isEmpty());
    }

    void fewerThanThreeFramesGiveNoSpectrum()
    {
        QList<float> samples(2000, 0.25f);
        const FileSnapshot slow = byteBuilt(QStringLiteral("slow.wav"), floatWav(1, 2000, samples));
        // At 2000 Hz, 1 ms is two frames: enough for channel statistics, too few for a spectrum.
        // The measurement still succeeds.
        const AudioJobResult r = measureEditedAudio(slow, whole(1000), {}, {}, 0, 1, -1, true);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(r.frequency.isEmpty());
        QCOMPARE(r.channels.first().toMap().value("samples").toLongLong(), qint64(2));
    }

    void singleChannelAndRange_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<QString>("message");
        // The channel argument counts from 0 while the result counts from 1, so argument 1 comes
        // back as channel 2. An end of -1 means the end of the output.
        QTest::newRow("second channel") << 1 << qint64(0) << qint64(-1) << QString();
        QTest::newRow("third of two") << 2 << qint64(0) << qint64(-1) << kRange;
        // Only -1 stands for all channels; other negative values are refused.
        QTest::newRow("channel -2") << -2 << qint64(0) << qint64(-1) << kRange;
        QTest::newRow("empty range") << -1 << qint64(500) << qint64(500) << kRange;
        QTest::newRow("end beyond output") << -1 << qint64(0) << qint64(1001) << kRange;
        QTest::newRow("negative start") << -1 << qint64(-1) << qint64(100) << kRange;
    }
    void singleChannelAndRange()
    {
        QFETCH(int, channel);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(QString, message);
        const AudioJobResult r = measureEditedAudio(m_stereo, whole(1000), {}, {}, start, end, channel, false);
        QCOMPARE(r.message, message);
        if (!message.isEmpty())
            return;
        QCOMPARE(r.channels.size(), 1);
        const QVariantMap m = r.channels.first().toMap();
        QCOMPARE(m.value("channel").toInt(), 2);
        QCOMPARE(m.value("peak").toDouble(), 0.25);
        QCOMPARE(m.value("dc").toDouble(), -0.25);
        // The overall peak covers just the selected channel; the louder left channel would have
        // made it 0.5.
        QCOMPARE(r.peak, 0.25);
        QVERIFY(r.frequency.isEmpty());
    }

    void unsupportedSources_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("ok");
        // The rows sit on both sides of each limit: 32 channels and 384 kHz pass, 33 channels and
        // 768 kHz do not.
        QTest::newRow("32 channels") << 32 << 48000 << true;
        QTest::newRow("33 channels") << 33 << 48000 << false;
        QTest::newRow("384 kHz") << 1 << 384000 << true;
        QTest::newRow("768 kHz") << 1 << 768000 << false;
    }
    void unsupportedSources()
    {
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(bool, ok);
        const int frames = rate / 50;  // 20 ms
        const FileSnapshot s = byteBuilt(QStringLiteral("odd-%1-%2.wav").arg(channels).arg(rate),
                                         floatWav(channels, rate, QList<float>(qsizetype(frames) * channels, 0.125f)));
        const AudioJobResult r = measureEditedAudio(s, whole(20), {}, {}, 0, -1, -1, false);
        QCOMPARE(r.message, ok ? QString() : kRange);
        if (ok) {
            QCOMPARE(r.channels.size(), channels);
            QCOMPARE(r.sampleRate, rate);
        }
    }

    // A NaN anywhere in the decoded range refuses the whole measurement.
    void nonFiniteSamplesRefuse_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<qint64>("index");
        QTest::newRow("NaN at the start") << std::numeric_limits<float>::quiet_NaN() << qint64(0);
        // The index counts interleaved samples: 95001 is odd, so it is the right channel of frame
        // 47500, about 0.99 s in. A check of only the first samples would miss it.
        QTest::newRow("NaN late, right channel") << std::numeric_limits<float>::quiet_NaN() << qint64(95001);
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << qint64(4000);
    }
    void nonFiniteSamplesRefuse()
    {
        QFETCH(float, value);
        QFETCH(qint64, index);
        const FileSnapshot s = byteBuilt(QStringLiteral("nonfinite.wav"),
                                         floatWav(2, 48000, levelSamples(96000, 0.1f, {{index, value}})));
        const AudioJobResult r = measureEditedAudio(s, whole(1000), {}, {}, 0, -1, -1, true);
        QCOMPARE(r.message, QStringLiteral("Non-finite decoded audio. Processing refused."));
        // Channels already scanned before the bad sample are not reported either.
        QVERIFY(r.channels.isEmpty());
    }

    void planSourceAndDecoderFailures()
    {
        // The 5 ms edit list itself is refused here, not the analysis range, since a 1 ms range
        // within a longer output is accepted elsewhere.
        QCOMPARE(measureEditedAudio(m_stereo, whole(5), {}, {}, 0, -1, -1, false).message,
                 QStringLiteral("Invalid processing plan or FFmpeg unavailable."));
        // Works on a copy with one bit of the stored hash flipped, so the file on disk no longer
        // matches it while m_stereo stays usable below.
        FileSnapshot changed = m_stereo;
        changed.sha256[3] = char(changed.sha256[3] ^ 0x40);
        QCOMPARE(measureEditedAudio(changed, whole(1000), {}, {}, 0, -1, -1, false).message,
                 QStringLiteral("Source changed or analysis cancelled. Reopen it."));
        {
            // The directory is not created by this test, so no FFmpeg is found there. The braces
            // end this object's life before the fake decoder's path is set.
            SearchPath path(m_dir.filePath(QStringLiteral("nothing")), true);
            QCOMPARE(measureEditedAudio(m_stereo, whole(1000), {}, {}, 0, -1, -1, false).message,
                     QStringLiteral("Invalid processing plan or FFmpeg unavailable."));
        }
        // Fake decoders: a partial sample, a partial frame of two channels.
        const QString fakes = m_dir.filePath(QStringLiteral("fakes"));
        // The script ignores its arguments and writes FAKE_BYTES zero bytes. Decoded samples take
        // 4 bytes, a stereo frame 8.
        shellScript(fakes, QStringLiteral("ffmpeg"), "head -c \"$FAKE_BYTES\" /dev/zero");
        SearchPath path(fakes);
        // 14 bytes are three samples and two stray bytes.
        qputenv("FAKE_BYTES", "14");
        QCOMPARE(measureEditedAudio(m_stereo, whole(1000), {}, {}, 0, -1, -1, false).message,
                 QStringLiteral("Could not measure decoded audio."));
        // 12 bytes are three whole samples but one and a half frames, which has its own message.
        qputenv("FAKE_BYTES", "12");
        QCOMPARE(measureEditedAudio(m_stereo, whole(1000), {}, {}, 0, -1, -1, false).message,
                 QStringLiteral("Incomplete decoded channel frame."));
        // Empty output counts as a failure, not as silence.
        qputenv("FAKE_BYTES", "0");
        QCOMPARE(measureEditedAudio(m_stereo, whole(1000), {}, {}, 0, -1, -1, false).message,
                 QStringLiteral("Could not measure decoded audio."));
        qunsetenv("FAKE_BYTES");
    }

    void normalisation_data()
    {
        QTest::addColumn<float>("level");
        QTest::addColumn<double>("target");
        QTest::addColumn<double>("gain");
        QTest::addColumn<QString>("message");
        // Gain is the target minus the measured level in dB: 0.5 is about -6.02 dBFS, so reaching
        // -1 takes about +5.02 dB.
        QTest::newRow("half scale to -1") << 0.5f << -1.0 << -1.0 - 20.0 * std::log10(0.5) << QString();
        QTest::newRow("target -24") << 0.5f << -24.0 << -24.0 - 20.0 * std::log10(0.5) << QString();
        QTest::newRow("target -0.1") << 0.5f << -0.1 << -0.1 - 20.0 * std::log10(0.5) << QString();
        const QString target = QStringLiteral("Choose a peak target from −24 to −0.1 dBFS.");
        // Refused rows return before the gain is compared, so their 0.0 is only a filler.
        QTest::newRow("target -0.05") << 0.5f << -0.05 << 0.0 << target;
        QTest::newRow("target -24.01") << 0.5f << -24.01 << 0.0 << target;
        // Every ordered comparison with NaN is false, so a range test written as "below or above
        // the limits" would let it through.
        QTest::newRow("NaN target") << 0.5f << std::nan("") << 0.0 << target;
        // About -141 dBFS would also break the gain bounds; the expected message shows that
        // silence is decided first.
        QTest::newRow("silent") << 9e-8f << -1.0 << 0.0 << QStringLiteral("Silent audio cannot be peak normalized.");
        // 0.05 is about -26.02 dBFS, so -1 needs +25.02 dB, just past the +24 limit.
        QTest::newRow("needs +25 dB") << 0.05f << -1.0 << 0.0
                                      << QStringLiteral("Normalization would exceed the −60 to +24 dB gain bounds.");
    }
    void normalisation()
    {
        QFETCH(float, level);
        QFETCH(double, target);
        QFETCH(double, gain);
        QFETCH(QString, message);
        const FileSnapshot s = byteBuilt(QStringLiteral("level.wav"), floatWav(1, 48000, QList<float>(48000, level)));
        // The plan's own gain is ignored: the peak is measured at unity gain.
        const AudioJobResult r = normalizePeak(s, whole(1000), {-20.0, 100, 100}, target, {});
        QCOMPARE(r.message, message);
        QCOMPARE(r.ok, message.isEmpty());
        if (!r.ok)
            return;
        // Had the plan's -20 dB been applied, a level of 0.5 would read 0.05. Float samples pass
        // through unrounded, so equality is exact.
        QCOMPARE(r.peak, double(level));
        QVERIFY2(std::abs(r.gainDb - gain) < 1e-9, qPrintable(QString::number(r.gainDb)));
        QCOMPARE(r.channels.size(), 1);
    }
};

// Runs without a GUI application, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(AudioMeasureTest)
#include "tst_audio_measure.moc"
