/*
 * Checks how buildWaveform turns an audio file into 2048 peak values: the command it runs, the
 * limits it enforces, the messages it fails with and the source checks around the decoding. One
 * short stereo WAV is rendered and hashed first, and most tests pass that snapshot on. A few
 * decode with the real ffmpeg; others put a shell script named ffmpeg on the search path, whose
 * output, exit status or delay produces the outcome under test. WaveformAccumulator is also fed
 * directly, without a process. The tests share one temporary folder, so the names of their files
 * and script folders must stay distinct.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <csignal>

#include "audio/audio_job.h"
#include "audio_fixtures.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

// One text covers several stops: a cancel while decoding, too much error output and a stream
// beyond the frame limit. A test that expects it cannot tell these apart, so its setup must cause
// just one of them.
const QString kBounds = QStringLiteral("Waveform cancelled or exceeded the 12-hour/3-minute decoding bounds.");
const QString kUndecodable = QStringLiteral("Could not decode a waveform for this file.");

// Builds one frame as the decoder is asked to emit it: two 4-byte floats, left first, 8 bytes in
// all. The floats are copied in the host's byte order, which equals the requested f32le only on a
// little-endian machine.
QByteArray frameBytes(float left, float right)
{
    QByteArray bytes(8, '\0');
    std::memcpy(bytes.data(), &left, 4);
    std::memcpy(bytes.data() + 4, &right, 4);
    return bytes;
}

}  // namespace

class AudioWaveformTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_source;  // 100 ms of a stereo tone, 48 kHz s24 WAV
    FileSnapshot m_snapshot;

    // A fake ffmpeg in its own folder; `body` runs with the arguments.
    QString fakeFolder(const QString& name, const QByteArray& body)
    {
        const QString folder = m_dir.filePath(name);
        shellScript(folder, QStringLiteral("ffmpeg"), body);
        return folder;
    }

private slots:
    // Qt Test runs this before the other tests and skips them if it fails, so they can use
    // m_source and m_snapshot without checking them again.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_source = renderLavfi(m_dir.path(), QStringLiteral("tone.wav"),
                               QStringLiteral("sine=frequency=440:duration=0.1:sample_rate=48000"),
                               {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                                QStringLiteral("pcm_s24le")});
        QVERIFY(!m_source.isEmpty());
        m_snapshot = audioSnapshot(m_source);
        QCOMPARE(m_snapshot.sha256.size(), 32);
    }

    void realDecodeOfAShortFile()
    {
        // An empty token means that nothing can cancel the run, and channel -1 decodes without a
        // pan filter.
        const AudioJobResult r = buildWaveform(m_snapshot.path, m_snapshot.sha256, {}, -1);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.durationMs, qint64(100));
        // The tone gives only 800 frames at 8 kHz, fewer than the 2048 values, so the size does
        // not depend on the length and short files repeat their peaks.
        QCOMPARE(r.peaks.size(), 2048);
        for (const QVariant& v : r.peaks) {
            QCOMPARE(v.typeId(), QMetaType::Float);
            // A bucket of 64 frames lasts 8 ms, about three and a half cycles of the 440 Hz tone,
            // and the last one of 32 frames still spans more than one. Each therefore contains a
            // crest, and none may read close to zero.
            QVERIFY(v.toFloat() > 0.05f && v.toFloat() <= 1.0f);
        }
        QVERIFY(r.message.isEmpty() && r.path.isEmpty() && r.channels.isEmpty());
    }

    // 800 frames: 12 buckets of 64 and one of 32, each at its own level, are
    // repeated in order over the 2048 values; above full scale reads 1.0 and
    // a non-finite sample counts as a frame without raising the maximum.
    void bucketsRepeatInOrder()
    {
        QByteArray stream;
        for (int frame = 0; frame < 800; ++frame) {
            const int bucket = frame / 64;
            float level = float(bucket + 1) / 16.0f;
            if (bucket == 12)
                level = 7.5f;  // shown as 1.0
            // Only odd frames reach the full level, and they are negative, while the right channel
            // stays at zero. The expected values thus come out only if the peak is the largest
            // magnitude of either channel: a signed maximum or an average of the channels would
            // read lower.
            stream += frameBytes(frame % 2 ? -level : level / 2, 0.0f);
        }
        // Bucket 3 also holds frames with a NaN and an infinite sample.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // Frames 200 and 201 lie in bucket 3, which spans 192 to 255. Its other odd frames still
        // reach 4/16, so 0.25 is expected there although one sample is infinite. Replacing 8 bytes
        // by 8 keeps the later frames aligned.
        stream.replace(8 * 200, 8, frameBytes(nan, 0.0f));
        stream.replace(8 * 201, 8, frameBytes(0.1f, -inf));
        QVERIFY(writeAll(m_dir.filePath(QStringLiteral("frames.raw")), stream));
        const QString folder = fakeFolder(QStringLiteral("cat"), "cat '" + QFile::encodeName(m_dir.filePath("frames.raw")) + "'");
        SearchPath path(folder);

        const AudioJobResult r = buildWaveform(m_snapshot.path, m_snapshot.sha256, {}, -1);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.durationMs, qint64(100));
        QCOMPARE(r.peaks.size(), 2048);
        for (int k = 0; k < 2048; ++k) {
            // Maps a value back to its frame and then to its bucket. For k = 1000, 1000 * 800 /
            // 2048 is frame 390, which is in bucket 6 and so expects 7/16. The last, k = 2047,
            // gives frame 799 in bucket 12.
            const int bucket = std::min(k * 800 / 2048 / 64, 12);
            const float expected = bucket == 12 ? 1.0f : float(bucket + 1) / 16.0f;
            QCOMPARE(r.peaks[k].toFloat(), expected);
        }
    }

    // Folding 4096 values into 2048 gives exactly the values of buckets twice
    // as large from the start, however often it happens.
    void halvingMatchesLargerBuckets_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::newRow("just folded") << qint64(4096 * 64);
        QTest::newRow("folded with a partial bucket") << qint64(4096 * 64 + 77);
        // 787432 frames: the 64-frame side folds at 262144 and again at 524288, the 128-frame side
        // only at 524288. Both end with buckets of 256 frames, the last one partly filled.
        QTest::newRow("folded twice") << qint64(3 * 4096 * 64 + 1000);
    }
    void halvingMatchesLargerBuckets()
    {
        QFETCH(qint64, frames);
        WaveformAccumulator small(64);
        WaveformAccumulator large(128);
        quint32 state = 12345;
        for (qint64 i = 0; i < frames; ++i) {
            // A fixed seed with wrapping 32-bit arithmetic gives the same samples in each run. The
            // upper 24 bits divided by 2^24 fit a float exactly and stay below 1.0, so clipping at
            // full scale cannot hide a difference between the two sides.
            state = state * 1664525u + 1013904223u;
            const float left = float(state >> 8) / float(1 << 24);
            const float right = -left * 0.5f;
            small.addFrame(left, right);
            large.addFrame(left, right);
        }
        QCOMPARE(small.peaks(), large.peaks());
        QCOMPARE(small.peaks().size(), 2048);
    }

    void silenceGivesZeros()
    {
        const QString silent = renderLavfi(m_dir.path(), QStringLiteral("silent.flac"),
                                           QStringLiteral("anullsrc=r=44100:cl=mono"),
                                           {QStringLiteral("-t"), QStringLiteral("1")});
        QVERIFY(!silent.isEmpty());
        const FileSnapshot s = audioSnapshot(silent);
        const AudioJobResult r = buildWaveform(s.path, s.sha256, {}, -1);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.durationMs, qint64(1000));
        QCOMPARE(r.peaks.size(), 2048);
        // Silence must stay at zero: scaling the peaks to the loudest one would have to divide by
        // zero here.
        for (const QVariant& v : r.peaks)
            QCOMPARE(v.toFloat(), 0.0f);
    }

    void channelIsCheckedAndPanned_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("pan");
        // The accepted range is -1 to 31, so the rows take both ends and the first value beyond
        // each.
        QTest::newRow("-2") << -2 << false << QString();
        QTest::newRow("32") << 32 << false << QString();
        QTest::newRow("-1") << -1 << true << QString();
        QTest::newRow("0") << 0 << true << QStringLiteral("-af|pan=mono|c0=c0|");
        QTest::newRow("31") << 31 << true << QStringLiteral("-af|pan=mono|c0=c31|");
    }
    void channelIsCheckedAndPanned()
    {
        QFETCH(int, channel);
        QFETCH(bool, accepted);
        QFETCH(QString, pan);
        const QString log = m_dir.filePath(QStringLiteral("args.log"));
        // The rows reuse both log files. One left from an earlier row would look like a decoder
        // start in a refused row, or like a matching input in an accepted one.
        QFile::remove(log);
        // The decoder also tells whether its input holds the source's bytes.
        const QString read = m_dir.filePath(QStringLiteral("read.log"));
        QFile::remove(read);
        // The script's 11th argument is the input path, the same one that is read below at index
        // 10. A failed cmp only leaves read.log missing; the exit status is that of head, so the
        // decoding itself still succeeds.
        const QString folder = fakeFolder(QStringLiteral("args"), "printf '%s|' \"$@\" > '" + QFile::encodeName(log)
                                                                      + "'; cmp -s \"${11}\" '"
                                                                      + QFile::encodeName(m_snapshot.path) + "' && : > '"
                                                                      + QFile::encodeName(read)
                                                                      + "'; head -c 800 /dev/zero");
        SearchPath path(folder);
        const AudioJobResult r = buildWaveform(m_snapshot.path, m_snapshot.sha256, {}, channel);
        if (!accepted) {
            QCOMPARE(r.message, QStringLiteral("Invalid waveform channel."));
            QVERIFY(!QFile::exists(log));  // refused before any process
            return;
        }
        QVERIFY2(r.ok, qPrintable(r.message));
        // 800 bytes are 100 frames, or 12.5 ms at 8 kHz, and the fraction is dropped.
        QCOMPARE(r.durationMs, qint64(12));
        // The input is named by a link of this run's own, which keeps the
        // source's extension, reaches the source's bytes, and is gone
        // afterwards; it is read as the WAV file its bytes show.
        QStringList arguments = QString::fromUtf8(readAll(log)).split('|');
        const QFileInfo input(arguments.value(10));
        QCOMPARE(input.fileName(), QStringLiteral("input-0.wav"));
        QVERIFY(input.dir().dirName().startsWith(QStringLiteral("sablecrest-tool-input-")));
        QVERIFY(!input.dir().exists());
        QVERIFY(QFile::exists(read));
        // The folder name differs in each run, so the path is replaced by a fixed word before the
        // whole command is compared. The pan filter contains the separator itself, but splitting
        // and joining with the same character restores it.
        arguments[10] = QStringLiteral("INPUT");
        const QString expected = QStringLiteral("-nostdin|-v|error|-f|wav|-format_whitelist|wav|-protocol_whitelist|file|"
                                                "-i|INPUT|-map|0:a:0|-vn|%1"
                                                "-ac|2|-ar|8000|-f|f32le|-|")
                                     .arg(pan);
        QCOMPARE(arguments.join('|'), expected);
    }

    // Fake decoders that misbehave in each way a real one can.
    void failuresOfTheDecoder_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("no frame") << QByteArray("exit 0") << kUndecodable;
        // 812 bytes are 101 whole frames and 4 bytes of another. The leftover half frame fails the
        // run instead of being dropped.
        QTest::newRow("truncated frame") << QByteArray("head -c 812 /dev/zero") << kUndecodable;
        QTest::newRow("non-zero exit") << QByteArray("head -c 800 /dev/zero; exit 1") << kUndecodable;
        QTest::newRow("killed by a signal") << QByteArray("head -c 800 /dev/zero; kill -9 $$") << kUndecodable;
        // One byte beyond the 8192 that the next row accepts. The sleep keeps the decoder running,
        // so the run has to be ended from outside and not by the script's own exit.
        QTest::newRow("error output above the cap")
            << QByteArray("head -c 8193 /dev/zero >&2; head -c 800 /dev/zero; exec sleep 60") << kBounds;
        QTest::newRow("error output at the cap") << QByteArray("head -c 8192 /dev/zero >&2; head -c 800 /dev/zero")
                                                 << QString();
        QTest::newRow("does not start") << QByteArray("#!/nonexistent/interpreter") << QStringLiteral("Cannot start waveform decoding.");
    }
    void failuresOfTheDecoder()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QString folder = m_dir.filePath(QStringLiteral("bad"));
        QDir().mkpath(folder);
        QFile script(QDir(folder).filePath(QStringLiteral("ffmpeg")));
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A body that begins with #! supplies its own first line. The row with a missing
        // interpreter relies on this: the file exists and is executable, yet cannot be started.
        script.write(body.startsWith("#!") ? body + "\n" : "#!/bin/sh\n" + body + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        SearchPath path(folder);
        const AudioJobResult r = buildWaveform(m_snapshot.path, m_snapshot.sha256, {}, -1);
        QCOMPARE(r.message, message);
        QCOMPARE(r.ok, message.isEmpty());
        if (!r.ok)
            QVERIFY(r.peaks.isEmpty());
    }

    void cancelStopsTheDecoder()
    {
        const QString started = m_dir.filePath(QStringLiteral("decoder.pid"));
        // The script writes its process id first, and exec lets sleep take over that same id. The
        // id in the file thus still names the running decoder when the cancel comes.
        SearchPath path(fakeFolder(QStringLiteral("slow"), "echo $$ > '" + QFile::encodeName(started)
                                                               + "'; head -c 800 /dev/zero; exec sleep 30"));
        const CancelToken token = makeCancelToken();
        CancelWhenStarted canceller(token, started);
        QElapsedTimer clock;
        clock.start();
        const AudioJobResult r = buildWaveform(m_snapshot.path, m_snapshot.sha256, token, -1);
        canceller.join();
        QCOMPARE(r.message, kBounds);
        QVERIFY(clock.elapsed() < 20000);  // the fake decoder lasts 30 s
        const int decoder = waitForLine(started, 0).toInt();
        // Must come before the kill: an unreadable id converts to 0, and kill with 0 addresses the
        // test's own process group.
        QVERIFY(decoder > 0);
        // Signal 0 sends nothing and only asks whether the process exists. A killed child that
        // nobody has waited for still counts as existing, so a failure here shows that it was also
        // reaped.
        QVERIFY(::kill(decoder, 0) != 0);  // killed and reaped
    }

    // A fast stream of zero frames stands in for 12 hours of audio.
    void twelveHoursIsTheFrameBound_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<bool>("ok");
        QTest::newRow("exactly 12 hours") << kMaxWaveformFrames << true;
        QTest::newRow("one frame more") << kMaxWaveformFrames + 1 << false;
    }
    void twelveHoursIsTheFrameBound()
    {
        QFETCH(qint64, frames);
        QFETCH(bool, ok);
        // At 8 bytes a frame, 12 hours at 8 kHz are 345600000 frames or 2764800000 bytes. That is
        // more than a signed 32-bit number holds, so the count stays 64-bit.
        SearchPath path(fakeFolder(QStringLiteral("long"), "head -c " + QByteArray::number(frames * 8) + " /dev/zero"));
        const AudioJobResult r = buildWaveform(m_snapshot.path, m_snapshot.sha256, {}, -1);
        QCOMPARE(r.ok, ok);
        if (ok) {
            QCOMPARE(r.durationMs, qint64(43200000));
            QCOMPARE(r.peaks.size(), 2048);
        } else {
            QCOMPARE(r.message, kBounds);
        }
    }

    void sourceIdentityIsCheckedBeforeAndAfter()
    {
        QByteArray wrong = m_snapshot.sha256;
        // Flips a single bit, so the hash keeps its length and only its value is wrong.
        wrong[0] = char(wrong[0] ^ 1);
        QCOMPARE(buildWaveform(m_snapshot.path, wrong, {}, -1).message,
                 QStringLiteral("Source changed or waveform cancelled. Reopen the file."));
        const CancelToken cancelled = makeCancelToken();
        cancelled->store(true);
        QCOMPARE(buildWaveform(m_snapshot.path, m_snapshot.sha256, cancelled, -1).message,
                 QStringLiteral("Source changed or waveform cancelled. Reopen the file."));

        // The decoder succeeds, but the file changed while it ran.
        const QString copy = m_dir.filePath(QStringLiteral("changing.wav"));
        // The script below appends to its source, so it works on a copy; changing m_source would
        // break the tests that use its snapshot.
        QVERIFY(QFile::copy(m_source, copy));
        const FileSnapshot s = audioSnapshot(copy);
        // Has to be found before the search path changes, or the lookup could return the script
        // itself, which would then run itself again and again.
        const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        SearchPath path(fakeFolder(QStringLiteral("changer"), "printf x >> '" + QFile::encodeName(s.path) + "'; exec '"
                                                                   + QFile::encodeName(real) + "' \"$@\""));
        const AudioJobResult r = buildWaveform(s.path, s.sha256, {}, -1);
        QCOMPARE(r.message, QStringLiteral("The source changed while decoding. Reopen it."));
        QVERIFY(!r.ok);
    }

    void missingFfmpeg()
    {
        SearchPath path(m_dir.filePath(QStringLiteral("empty")), true);
        // Confirms that no ffmpeg can be found here. The refusal that follows then comes from the
        // lookup, as the path and hash passed are the right ones.
        QCOMPARE(findFfmpeg(), QString());
        QCOMPARE(buildWaveform(m_snapshot.path, m_snapshot.sha256, {}, -1).message,
                 QStringLiteral("FFmpeg is needed to build waveforms."));
    }

    void identityRefusesLinksAndChangedFiles()
    {
        QVERIFY(verifySourceIdentity(m_snapshot.path, m_snapshot.sha256, {}));
        const QString link = m_dir.filePath(QStringLiteral("link.wav"));
        QVERIFY(QFile::link(m_snapshot.path, link));
        // The link leads to the same bytes and the hash is correct, so it is refused for being a
        // link and not for its content.
        QVERIFY(!verifySourceIdentity(link, m_snapshot.sha256, {}));
        QVERIFY(!verifySourceIdentity(m_dir.filePath(QStringLiteral("missing.wav")), m_snapshot.sha256, {}));
        const QString empty = m_dir.filePath(QStringLiteral("empty.bin"));
        QVERIFY(writeAll(empty, {}));
        // An empty file is no special case for this check: it passes when the digest given is that
        // of its content.
        QVERIFY(verifySourceIdentity(empty, QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), {}));
    }
};

QTEST_GUILESS_MAIN(AudioWaveformTest)
#include "tst_audio_waveform.moc"
