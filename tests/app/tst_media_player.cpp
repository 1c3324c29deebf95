/*
 * Plays generated audio through a media player without a sound device and checks its status,
 * position, duration, buffers and errors. The set-up selects the null output and renders the files
 * once into a folder that all tests share, while each test makes its own player. Probing and
 * decoding run as child processes, so tests wait with the event loop running. Some search /proc
 * for decoders left behind or change PATH to swap the tools, which ties the tests to Linux and to
 * running one at a time.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include <unistd.h>

#include "playback/media_player.h"
#include "open_fixtures.h"

using sablecrest::MediaPlayer;

namespace {

// Children of this test process whose command name is `name`.
QList<int> childProcesses(const QByteArray& name)
{
    // A stat line reads like "4242 (ffmpeg) S 4200 ...": process id, command name, state, parent
    // id. A child that has ended but was not reaped still has an entry, so an empty result means
    // that children of this name were reaped as well.
    QList<int> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this open, so a file that cannot be opened is
        // skipped and is no error.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        // The command name may itself contain spaces and brackets, so it reaches to the last
        // closing bracket of the line.
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // Skips the bracket and the space after it. The state is then field 0 and the parent id
        // field 1.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest[1].toInt() == int(::getpid()) && line.mid(open + 1, close - open - 1) == name)
            pids << pid;
    }
    return pids;
}

// Puts `dir` first on the executable search path for the scope.
class PathGuard {
public:
    // The given text replaces the whole of PATH. Callers that still need the other tools append
    // the old value themselves. The old value is saved in the initializer, before the body
    // overwrites it.
    explicit PathGuard(const QString& path) : m_saved(qgetenv("PATH")) { qputenv("PATH", path.toLocal8Bit()); }
    ~PathGuard() { qputenv("PATH", m_saved); }

private:
    QByteArray m_saved;
};

// Collects what a player delivers. Times are in microseconds, and a frame is one sample for each
// channel, so the sum does not depend on the channel count.
struct BufferLog {
    qint64 frames = 0;
    int count = 0;
    QAudioFormat format;
    qint64 nextStartUs = -1;
    bool contiguous = true;

    void add(const QAudioBuffer& buffer)
    {
        // The first buffer has nothing to follow. After that, each must start within 1 ms of the
        // end of the one before: after a buffer from 0 to 20000, a start between 19000 and 21000
        // passes. One gap or overlap clears the flag for good.
        if (count > 0 && std::abs(buffer.startTime() - nextStartUs) > 1000)
            contiguous = false;
        nextStartUs = buffer.startTime() + buffer.duration();
        format = buffer.format();
        frames += buffer.frameCount();
        ++count;
    }
};

}  // namespace

class TestMediaPlayer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_mp3;
    QString m_flac;
    QString m_long;

    // Returns an empty path on failure, because QVERIFY can only leave a function that returns
    // nothing. The caller has to check the result.
    QString tone(const QString& name, const QStringList& arguments)
    {
        const QString path = fixtures::renderTone(m_dir.path(), name, arguments);
        if (path.isEmpty())
            qWarning("could not render %s", qPrintable(name));
        return path;
    }

    // Returns true only if the source ends up loaded; an unreadable file and a timeout both give
    // false. It relies on setSource() having left the previous status by the time it returns,
    // since otherwise the wait would end at once.
    static bool load(MediaPlayer& player, const QString& path)
    {
        player.setSource(QUrl::fromLocalFile(path));
        return QTest::qWaitFor([&] { return player.mediaStatus() != QMediaPlayer::LoadingMedia; }, 60000)
               && player.mediaStatus() == QMediaPlayer::LoadedMedia;
    }

private slots:
    void initTestCase()
    {
        // Set before the first player exists. playsToTheEnd() checks that a player then reports
        // the null sink.
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_mp3 = tone(QStringLiteral("tone.mp3"), {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
        m_flac = tone(QStringLiteral("tone.flac"), {"-c:a", "flac"});
        // A failed check in initTestCase() makes Qt Test skip the other tests, so they can use
        // these paths without checking them again.
        QVERIFY(!m_mp3.isEmpty() && !m_flac.isEmpty());

        // Long enough that its decoder is still running while it plays.
        m_long = fixtures::renderLavfi(m_dir.path(), QStringLiteral("long.flac"),
                                       QStringLiteral("sine=frequency=440:duration=30:sample_rate=8000"),
                                       {"-c:a", "flac"});
        QVERIFY(!m_long.isEmpty());
    }

    // The probe's complaint names the file by its own path, as the user
    // knows it, not by the name the probe was given for it.
    void unreadableSourceIsNamed()
    {
        const QString path = m_dir.filePath(QStringLiteral("broken.flac"));
        QFile file(path);
        // The explicit length keeps the two zero bytes, which would otherwise end the string after
        // "fLaC".
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray("fLaC\0\0", 6)) == 6);
        // Closing writes out the buffered bytes before another process reads the file.
        file.close();
        MediaPlayer player;
        QVERIFY(!load(player, path));
        QCOMPARE(player.mediaStatus(), QMediaPlayer::InvalidMedia);
        QCOMPARE(player.errorString(), QStringLiteral("The file could not be read as audio: %1: Invalid data found when "
                                                      "processing input")
                                           .arg(QFileInfo(path).absoluteFilePath()));
    }

    void playsToTheEnd_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        // initTestCase() has already run when the rows are built, so the paths are filled in. The
        // FLAC was rendered without rate or channel arguments, so its row expects the fixture's
        // own 48000 Hz mono.
        QTest::newRow("mp3") << m_mp3 << 44100 << 2;
        QTest::newRow("flac") << m_flac << 48000 << 1;
    }

    void playsToTheEnd()
    {
        QFETCH(QString, path);
        QFETCH(int, rate);
        QFETCH(int, channels);
        MediaPlayer player;
        QCOMPARE(player.output(), MediaPlayer::Output::NullSink);
        QSignalSpy durations(&player, &MediaPlayer::durationChanged);
        QVERIFY(load(player, path));
        // The tolerance leaves room for the padding of MP3, which is stored in whole frames of
        // 1152 samples, about 26 ms each at 44100 Hz.
        QVERIFY(std::abs(player.duration() - 1000) <= 60);
        QCOMPARE(durations.size(), 1);
        QVERIFY(player.isSeekable());

        BufferLog log;
        connect(&player, &MediaPlayer::audioBufferReceived, this, [&](const QAudioBuffer& b) { log.add(b); });
        QList<qint64> positions;
        connect(&player, &MediaPlayer::positionChanged, this, [&](qint64 p) { positions << p; });
        QElapsedTimer clock;
        clock.start();
        player.play();
        QCOMPARE(player.playbackState(), QMediaPlayer::PlayingState);
        QTRY_COMPARE_WITH_TIMEOUT(player.mediaStatus(), QMediaPlayer::EndOfMedia, 60000);
        const qint64 took = clock.elapsed();

        QVERIFY2(took >= 850, qPrintable(QString::number(took)));  // paced by the clock, not decoded flat out
        QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
        QCOMPARE(player.position(), player.duration());
        QVERIFY(positions.size() >= 5);
        QVERIFY(std::is_sorted(positions.begin(), positions.end()));
        QCOMPARE(positions.last(), player.duration());

        QVERIFY(log.count > 10);
        QCOMPARE(log.format.sampleRate(), rate);
        QCOMPARE(log.format.channelCount(), channels);
        QCOMPARE(log.format.sampleFormat(), QAudioFormat::Float);
        QVERIFY(log.contiguous);
        // For one second at 44100 Hz this is 44100 frames, and the 5% allowed below is 2205 of
        // them.
        const double expectedFrames = rate * player.duration() / 1000.0;
        QVERIFY2(std::abs(log.frames - expectedFrames) <= expectedFrames * 0.05,
                 qPrintable(QStringLiteral("%1 frames").arg(log.frames)));

        // Playing again starts over from the beginning.
        positions.clear();
        player.play();
        // Read straight after play(), with no event loop in between, so the return to the start
        // must happen inside the call.
        QCOMPARE(player.position(), 0);
        QCOMPARE(positions.value(0), 0);
        QCOMPARE(player.playbackState(), QMediaPlayer::PlayingState);
        player.stop();
        QCOMPARE(player.mediaStatus(), QMediaPlayer::LoadedMedia);
    }

    void pauseHoldsThePosition()
    {
        MediaPlayer player;
        // Long enough that the pause lands mid-track however slowly this runs.
        player.setSource(QUrl::fromLocalFile(m_long));
        player.play();  // before the probe has finished: starts once it has
        QCOMPARE(player.playbackState(), QMediaPlayer::PlayingState);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() >= 250, 20000);

        int buffers = 0;
        connect(&player, &MediaPlayer::audioBufferReceived, this, [&] { ++buffers; });
        player.pause();
        QCOMPARE(player.playbackState(), QMediaPlayer::PausedState);
        // Read after pause(), so it is the position that has to stay the same and from which
        // playback must continue.
        const qint64 held = player.position();
        QVERIFY(held >= 250 && held < player.duration());
        buffers = 0;
        // Keeps the event loop running, so a buffer or position change that was still on its way
        // would arrive and be seen.
        QTest::qWait(250);
        QCOMPARE(player.position(), held);
        QCOMPARE(buffers, 0);

        qint64 firstStartUs = -1;
        connect(&player, &MediaPlayer::audioBufferReceived, this, [&](const QAudioBuffer& b) {
            if (firstStartUs < 0)
                firstStartUs = b.startTime();
        });
        player.play();
        QTRY_VERIFY_WITH_TIMEOUT(firstStartUs >= 0, 20000);
        QVERIFY(std::abs(firstStartUs / 1000 - held) <= 25);  // resumes where it held, not from the start

        player.stop();
        QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
        QCOMPARE(player.position(), 0);
        // Follows stop() without a wait, so the decoder has to be gone by the time stop() returns.
        QVERIFY(childProcesses("ffmpeg").isEmpty());
    }

    void setPositionClamps()
    {
        MediaPlayer player;
        QVERIFY(load(player, m_flac));
        // The table reads the duration while it is being built, so the source must be loaded
        // first. Requests below zero end at 0 and those past the end at the duration.
        const struct {
            qint64 requested;
            qint64 expected;
        } cases[] = {{-500, 0}, {400, 400}, {60000, player.duration()}, {player.duration(), player.duration()}};
        for (const auto& c : cases) {
            player.setPosition(c.requested);
            QCOMPARE(player.position(), c.expected);
        }
    }

    void seekWhilePlayingRestartsThere()
    {
        MediaPlayer player;
        QVERIFY(load(player, m_mp3));
        player.play();
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0, 20000);
        qint64 firstStartUs = -1;
        connect(&player, &MediaPlayer::audioBufferReceived, this, [&](const QAudioBuffer& b) {
            if (firstStartUs < 0)
                firstStartUs = b.startTime();
        });
        // The listener is connected just before the seek and keeps only the first start time. A
        // leftover buffer from the old position would be caught and fail the exact comparison with
        // 600 ms, which is 600000 microseconds.
        player.setPosition(600);
        QCOMPARE(player.position(), 600);
        QCOMPARE(player.playbackState(), QMediaPlayer::PlayingState);
        QTRY_VERIFY_WITH_TIMEOUT(firstStartUs >= 0, 20000);
        QCOMPARE(firstStartUs, 600000);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 600, 20000);
    }

    void unplayableSources_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");  // empty: any text
        QTest::newRow("text") << "notes.mp3" << int(QMediaPlayer::FormatError) << QString();
        // A picture can be opened as media but has no audio stream, so it gets a message of its
        // own.
        QTest::newRow("picture") << "cover.png" << int(QMediaPlayer::FormatError)
                                 << QStringLiteral("The file holds no audio that can be played.");
        QTest::newRow("missing") << "gone.flac" << int(QMediaPlayer::ResourceError) << QString();
    }

    void unplayableSources()
    {
        QFETCH(QString, name);
        QFETCH(int, error);
        QFETCH(QString, message);
        const QString path = m_dir.filePath(name);
        // The suffix decides what is written. "gone.flac" matches neither branch and so stays
        // missing.
        if (name.endsWith(QLatin1String(".png"))) {
            QImage picture(16, 16, QImage::Format_RGB32);
            picture.fill(Qt::red);
            QVERIFY(picture.save(path, "PNG"));
        } else if (name.endsWith(QLatin1String(".mp3"))) {
            QVERIFY(fixtures::writeAll(path, "just some words, no audio here\n"));
        }
        MediaPlayer player;
        // Attached before setSource(), so an error raised inside that call is counted too.
        QSignalSpy errors(&player, &MediaPlayer::errorOccurred);
        player.setSource(QUrl::fromLocalFile(path));
        QTRY_COMPARE_WITH_TIMEOUT(player.mediaStatus(), QMediaPlayer::InvalidMedia, 60000);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).value<QMediaPlayer::Error>(), QMediaPlayer::Error(error));
        QCOMPARE(errors.first().at(1).toString(), player.errorString());
        QVERIFY(!player.errorString().isEmpty());
        if (!message.isEmpty())
            QCOMPARE(player.errorString(), message);
        QCOMPARE(player.duration(), 0);
        // Playing a source that failed must leave the player stopped.
        player.play();
        QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
    }

    void emptySourceClearsEverything()
    {
        MediaPlayer player;
        QVERIFY(load(player, m_flac));
        player.play();
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0, 20000);
        QSignalSpy sources(&player, &MediaPlayer::sourceChanged);
        player.setSource(QUrl());
        QCOMPARE(sources.size(), 1);
        QCOMPARE(player.mediaStatus(), QMediaPlayer::NoMedia);
        QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
        QCOMPARE(player.position(), 0);
        QCOMPARE(player.duration(), 0);
        QVERIFY(!player.isSeekable());
        // As after stop(), the decoder must be gone when setSource() returns, although it was in
        // the middle of a track.
        QVERIFY(childProcesses("ffmpeg").isEmpty());
    }

    // What the open of a file already found is handed over: the source is
    // loaded at once and only the decode starts a tool. Without a complete
    // description the player probes the file itself.
    void knownAudioNeedsNoProbe()
    {
        const QString logDir = m_dir.filePath(QStringLiteral("known"));
        const QString tools = fixtures::loggingToolFolder(logDir);
        QVERIFY(!tools.isEmpty());
        PathGuard path(tools + QLatin1Char(':') + QString::fromLocal8Bit(qgetenv("PATH")));

        MediaPlayer player;
        QSignalSpy durations(&player, &MediaPlayer::durationChanged);
        // The braces give the duration in milliseconds, the sample rate and the channel count. The
        // status is checked with no wait after it, so loading must finish within the call.
        player.setSource(QUrl::fromLocalFile(m_flac), {1000, 48000, 1});
        QCOMPARE(player.mediaStatus(), QMediaPlayer::LoadedMedia);
        QCOMPARE(player.duration(), 1000);
        QCOMPARE(durations.size(), 1);
        QVERIFY(player.isSeekable());
        BufferLog log;
        connect(&player, &MediaPlayer::audioBufferReceived, this, [&](const QAudioBuffer& b) { log.add(b); });
        player.play();
        QTRY_COMPARE_WITH_TIMEOUT(player.mediaStatus(), QMediaPlayer::EndOfMedia, 60000);
        QCOMPARE(log.format.sampleRate(), 48000);
        QCOMPARE(log.format.channelCount(), 1);
        QCOMPARE(player.position(), 1000);
        // Only the decoder was started. A probe would appear in this list as well.
        QCOMPARE(fixtures::loggedToolStarts(logDir), QStringList{QStringLiteral("ffmpeg")});

        // A duration alone is not enough: the player probes as before.
        player.setSource(QUrl::fromLocalFile(m_mp3), {1000, 0, 0});
        QCOMPARE(player.mediaStatus(), QMediaPlayer::LoadingMedia);
        QTRY_COMPARE_WITH_TIMEOUT(player.mediaStatus(), QMediaPlayer::LoadedMedia, 60000);
        QVERIFY(std::abs(player.duration() - 1000) <= 60);
        QCOMPARE(fixtures::loggedToolStarts(logDir),
                 (QStringList{QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")}));
    }

    void volumeIsClampedAndReported()
    {
        MediaPlayer player;
        QSignalSpy changes(&player, &MediaPlayer::volumeChanged);
        player.setVolume(0.25f);
        QCOMPARE(player.volume(), 0.25f);
        player.setVolume(1.5f);
        QCOMPARE(player.volume(), 1.0f);
        player.setVolume(std::nanf(""));
        QCOMPARE(player.volume(), 1.0f);
        // The two changes are 0.25 and 1.5, the latter held to 1.0. The NaN neither alters the
        // volume nor sends a signal.
        QCOMPARE(changes.size(), 2);
    }

    void destroyingWhilePlayingReapsTheDecoder()
    {
        // Held by pointer so that the test can destroy the player at a chosen moment and look at
        // the process table afterwards.
        auto player = std::make_unique<MediaPlayer>();
        QVERIFY(load(*player, m_long));
        int buffers = 0;
        connect(player.get(), &MediaPlayer::audioBufferReceived, this, [&] { ++buffers; });
        player->play();
        // A first buffer proves that the decoder is running. The long file keeps it running until
        // the player is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(buffers > 0, 20000);
        const QList<int> children = childProcesses("ffmpeg");
        QCOMPARE(children.size(), 1);
        player.reset();
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(children.first())));  // killed and reaped
    }

    void missingFfmpegIsReported()
    {
        QTemporaryDir tools;
        // The real ffprobe has to be looked up before PATH is narrowed to this folder. With
        // ffprobe as its only tool, the source still loads and only playing fails.
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("ffprobe")), tools.filePath("ffprobe")));
        PathGuard path(tools.path());
        MediaPlayer player;
        QVERIFY(load(player, m_flac));
        QSignalSpy errors(&player, &MediaPlayer::errorOccurred);
        player.play();
        // Counted without a wait, so the missing tool must be reported from within play().
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).value<QMediaPlayer::Error>(), QMediaPlayer::ResourceError);
        QCOMPARE(errors.first().at(1).toString(), QStringLiteral("FFmpeg is needed to play audio."));
        QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
    }

    void decodeFailureReportsFfmpegsFirstLine()
    {
        QTemporaryDir tools;
        const QString fake = tools.filePath(QStringLiteral("ffmpeg"));
        // Stands in for the decoder: 19200 zero bytes of sound, two lines of complaint and a
        // failing exit code. Only the first of the two lines may reach the user.
        QVERIFY(fixtures::writeAll(fake, "#!/bin/sh\n"
                                         "head -c 19200 /dev/zero\n"
                                         "echo 'Error while decoding stream #0:0: Invalid data found' >&2\n"
                                         "echo 'second line' >&2\n"
                                         "exit 1\n"));
        // The script needs the execute right to be started and the read right for the shell to
        // load it.
        QVERIFY(QFile::setPermissions(fake, QFile::ReadOwner | QFile::ExeOwner));
        // The folder comes first, so the script is found in place of the real decoder, while
        // ffprobe is still found further along.
        PathGuard path(tools.path() + QLatin1Char(':') + QString::fromLocal8Bit(qgetenv("PATH")));
        MediaPlayer player;
        QVERIFY(load(player, m_flac));
        BufferLog log;
        connect(&player, &MediaPlayer::audioBufferReceived, this, [&](const QAudioBuffer& b) { log.add(b); });
        QSignalSpy errors(&player, &MediaPlayer::errorOccurred);
        player.play();
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20000);
        QCOMPARE(errors.first().at(0).value<QMediaPlayer::Error>(), QMediaPlayer::FormatError);
        QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Error while decoding stream #0:0: Invalid data found"));
        QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
        // The sound is mono with 4-byte float samples, so 19200 bytes are 4800 frames, or 100 ms
        // at 48000 Hz. They are counted as soon as the error arrives, so they must have been
        // delivered before it.
        QCOMPARE(log.frames, 19200 / 4);  // what was decoded before the failure was still played
    }
};

QTEST_GUILESS_MAIN(TestMediaPlayer)
#include "tst_media_player.moc"
