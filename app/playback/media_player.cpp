/*
 * Plays a local audio file by letting ffprobe measure it and ffmpeg decode its first audio stream
 * to PCM, and reports progress through QMediaPlayer's states and errors. setSource() reaches
 * loaded() at once with known values or after the probe; startDecoder() then runs ffmpeg into a
 * non-blocking pipe that readPipe() empties into `queue`. A timer calls pump(), which hands blocks
 * on at the pace of the clock or of the audio device until finish(). Signals may call back into
 * the player, so code that emits compares `generation`, which stopDecoder() raises, before it goes
 * on with the same decode.
 */
#include "playback/media_player.h"

#include "core/tool_runner.h"
#include "platform/child_process.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

#include <fcntl.h>
#include <unistd.h>

namespace sablecrest {

namespace {

const char kNeedFfmpeg[] = "FFmpeg is needed to play audio.";
const char kCannotRead[] = "The file to play cannot be read.";
const char kNoAudio[] = "The file holds no audio that can be played.";

constexpr int kTickMs = 20;                  // pacing and sink feeding period
constexpr qint64 kPositionNoticeMs = 50;     // positionChanged at most this often while playing
constexpr qint64 kMaxChunkFrames = 2048;     // largest block handed out as one QAudioBuffer
constexpr qint64 kReadBlock = 65536;         // one read from the decoder's pipe
// Lower bound of the queue's limit, which otherwise follows from the format (see startDecoder).
constexpr qint64 kMinQueueBytes = 65536;
constexpr int kProbeLimitMs = 30000;
// A probe that prints more than this is killed.
constexpr qint64 kProbeMaxOutput = 1048576;
constexpr qint64 kMaxErrorText = 4096;
// The calling thread blocks at most this long for each killed child.
constexpr int kKillWaitMs = 3000;
constexpr int kMaxChannels = 8;
constexpr int kDefaultRate = 48000;
constexpr int kDefaultChannels = 2;

// An empty name means that ffmpeg is not asked for this format; openDevice() then gives up the
// device.
QString ffmpegSampleFormat(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8: return QStringLiteral("u8");
    case QAudioFormat::Int16: return QStringLiteral("s16le");
    case QAudioFormat::Int32: return QStringLiteral("s32le");
    case QAudioFormat::Float: return QStringLiteral("f32le");
    default: return {};
    }
}

// Trimming first skips leading blank lines: "\n\nbad header\nmore" gives "bad header". Blank text
// gives an empty string, for which the callers have their own wording.
QString firstLine(const QByteArray& text)
{
    const QByteArray trimmed = text.trimmed();
    const qsizetype end = trimmed.indexOf('\n');
    return QString::fromUtf8(end < 0 ? trimmed : trimmed.left(end)).trimmed();
}

// Keeps the beginning, where firstLine() looks: with 4000 bytes held and 200 more coming, 96 are
// taken and the rest is dropped.
void appendBounded(QByteArray& to, const QByteArray& more)
{
    if (to.size() < kMaxErrorText)
        to += more.left(kMaxErrorText - to.size());
}

// Takes the number from a JSON string: "12.3456" becomes 12346. A missing value, "N/A", zero or a
// negative number gives 0, which stands for an unknown length; the upper bound keeps the product
// well inside qint64.
qint64 secondsToMs(const QJsonValue& value)
{
    bool ok = false;
    const double seconds = value.toString().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9)
        return 0;
    return qint64(std::llround(seconds * 1000.0));
}

}  // namespace

// Processes, notifier and sink are children of `q` and are let go with deleteLater(), because they
// may be ended from within one of their own signals.
struct MediaPlayer::Private {
    explicit Private(MediaPlayer* owner) : q(owner) {}

    MediaPlayer* q;
    // Read when a decode starts.
    Output output = Output::Automatic;

    QUrl source;
    QString path;
    QMediaPlayer::PlaybackState state = QMediaPlayer::StoppedState;
    QMediaPlayer::MediaStatus status = QMediaPlayer::NoMedia;
    QMediaPlayer::Error error = QMediaPlayer::NoError;
    QString errorString;
    qint64 position = 0;           // live value
    qint64 announced = 0;          // last value sent with positionChanged
    qint64 duration = 0;
    bool seekable = false;
    float volume = 1.0f;

    // What the probe found about the first audio stream.
    int sourceRate = 0;
    int sourceChannels = 0;

    // Probe of the current source.
    QProcess* probe = nullptr;
    std::unique_ptr<ToolInputs> probeInput;  // the file the probe reads, open while it runs
    QByteArray probeOutput;
    QByteArray probeError;
    QTimer probeLimit;

    // One decode, from startMs on, in `format`.
    QProcess* decoder = nullptr;
    std::unique_ptr<ToolInputs> decoderInput;  // the file the decode reads, open while it runs
    // -1 when there is no pipe, also after the stream's end while the decoder has yet to exit.
    int pipeFd = -1;
    QSocketNotifier* notifier = nullptr;
    bool streamEnded = false;      // the pipe reached its end
    bool decoderExited = false;
    bool decoderFailed = false;
    QByteArray decoderError;
    // Bytes before `queueOffset` are used up already; they are removed later, in bulk.
    QByteArray queue;              // decoded bytes not yet played (or written to the sink)
    qsizetype queueOffset = 0;
    qsizetype queueLimit = kMinQueueBytes;
    QAudioFormat format;
    qint64 startMs = 0;
    qint64 framesPlayed = 0;
    bool gotData = false;
    quint64 generation = 0;        // changes whenever the running decode is replaced

    // Pacing.
    QTimer tick;
    QElapsedTimer clock;
    // The value of `framesPlayed` when `clock` was last started; the clock adds to it.
    qint64 clockBaseFrames = 0;
    QElapsedTimer positionNotice;

    // Device output; null while the null sink paces playback.
    QAudioSink* sink = nullptr;
    // Belongs to `sink` and goes with it.
    QIODevice* sinkDevice = nullptr;
    // `startFrame` counts from the start of this decode, not of the file; `startMs` is added when
    // the block is handed out.
    struct Chunk {
        qint64 startFrame;
        QByteArray bytes;
    };
    std::deque<Chunk> unheard;     // written to the device, not yet reached by it
    qint64 framesWritten = 0;

    // LoadingMedia counts as media, so play(), pause() and setPosition() work while the probe
    // runs.
    bool hasMedia() const
    {
        return status != QMediaPlayer::NoMedia && status != QMediaPlayer::InvalidMedia;
    }

    // The field changes before the signal, so a slot that asks the player already sees the new
    // state.
    void setState(QMediaPlayer::PlaybackState next)
    {
        if (state == next)
            return;
        state = next;
        emit q->playbackStateChanged(state);
    }

    void setStatus(QMediaPlayer::MediaStatus next)
    {
        if (status == next)
            return;
        status = next;
        emit q->mediaStatusChanged(status);
    }

    // `position` is stored even when no signal follows, since pump() moves it silently: with 1040
    // reached and 1000 announced, a call with 1000 takes it back without a signal.
    void setPositionValue(qint64 next)
    {
        position = next;
        if (announced == next)
            return;
        announced = next;
        positionNotice.restart();
        emit q->positionChanged(next);
    }

    // A length of 0 means unknown, and such a source is not seekable.
    void setDuration(qint64 next)
    {
        if (duration != next) {
            duration = next;
            emit q->durationChanged(duration);
        }
        const bool canSeek = duration > 0;
        if (seekable != canSeek) {
            seekable = canSeek;
            emit q->seekableChanged(seekable);
        }
    }

    // Changes neither state nor status. Callers set those first, so a slot of errorOccurred finds
    // the player already settled.
    void fail(QMediaPlayer::Error kind, const QString& text)
    {
        error = kind;
        errorString = text;
        emit q->errorOccurred(kind, text);
    }

    // At 44100 Hz, 66150 frames give 1500 ms. Before any format is chosen the rate is not positive
    // and the answer is 0.
    qint64 framesToMs(qint64 frames) const
    {
        return format.sampleRate() > 0 ? frames * 1000 / format.sampleRate() : 0;
    }

    // A decode may yield a little more than the stated length, so the result is capped at
    // `duration` where that is known.
    qint64 playedPosition() const
    {
        const qint64 reached = startMs + framesToMs(framesPlayed);
        return duration > 0 ? std::min(reached, duration) : reached;
    }

    qsizetype queued() const { return queue.size() - queueOffset; }

    // ---- probe ----

    void stopProbe()
    {
        probeLimit.stop();
        if (!probe) {
            probeInput.reset();
            return;
        }
        // The pointer is cleared and the signals are cut before the kill, so that
        // waitForFinished() cannot lead back into probeFinished().
        QProcess* process = probe;
        probe = nullptr;
        process->disconnect(q);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kKillWaitMs);
        }
        process->deleteLater();
        // Released after the child was dealt with, since the child reads the file through it.
        probeInput.reset();
    }

    // The name by which a tool reads the file to play, opened in `inputs`
    // (links followed, as the source's own check follows them); empty when
    // no regular file is there now.
    QString playedFile(std::unique_ptr<ToolInputs>& inputs)
    {
        // Made anew even when the open then fails, because the callers ask this object for the
        // text of the refusal.
        inputs = std::make_unique<ToolInputs>();
        platform::UserFileRequest reading;
        reading.followLinks = true;
        return inputs->add(path, reading);
    }

    void startProbe(const QString& ffprobe)
    {
        probeOutput.clear();
        probeError.clear();
        const QString input = playedFile(probeInput);
        if (input.isEmpty()) {
            probeFailed(QMediaPlayer::ResourceError, probeInput->refusal(QString::fromLatin1(kCannotRead)));
            return;
        }
        // A file that is in none of the formats the program reads, by its
        // bytes or its name (a picture), is not handed to the probe at all.
        if (probeInput->demuxer(input).isEmpty()) {
            probeFailed(QMediaPlayer::FormatError, QString::fromLatin1(kNoAudio));
            return;
        }
        probe = new QProcess(q);
        QProcess* process = probe;
        process->setStandardInputFile(QProcess::nullDevice());
        probeInput->prepare(*process);
        QObject::connect(process, &QProcess::readyReadStandardOutput, q, [this, process] {
            if (process != probe)
                return;
            probeOutput += process->readAllStandardOutput();
            if (probeOutput.size() > kProbeMaxOutput)
                process->kill();  // reported as a failed probe when it has ended
        });
        QObject::connect(process, &QProcess::readyReadStandardError, q, [this, process] {
            if (process == probe)
                appendBounded(probeError, process->readAllStandardError());
        });
        // QProcess sends no finished() for a program that did not start, so this is where that
        // case ends.
        QObject::connect(process, &QProcess::errorOccurred, q, [this, process](QProcess::ProcessError e) {
            if (process == probe && e == QProcess::FailedToStart)
                probeFailed(QMediaPlayer::ResourceError, QString::fromLatin1(kNeedFfmpeg));
        });
        QObject::connect(process, &QProcess::finished, q, [this, process](int code, QProcess::ExitStatus exit) {
            if (process != probe)
                return;
            // Takes what is still buffered before the JSON is judged.
            probeOutput += process->readAllStandardOutput();
            appendBounded(probeError, process->readAllStandardError());
            probeFinished(exit == QProcess::NormalExit && code == 0);
        });
        // Started before the process: if start() reports its failure at once, probeFailed() stops
        // the timer, and starting it afterwards would leave it running without a probe.
        probeLimit.start(kProbeLimitMs);
        // "a:0" picks the same stream that the decode maps with "0:a:0", so rate and channels
        // describe what will be played.
        process->start(ffprobe, QStringList{QStringLiteral("-v"), QStringLiteral("error")}
                                    + probeInput->formatArguments(input)
                                    + QStringList{QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                                                  QStringLiteral("-select_streams"), QStringLiteral("a:0"),
                                                  QStringLiteral("-show_entries"),
                                                  QStringLiteral("format=duration:stream=sample_rate,channels,duration"),
                                                  QStringLiteral("-of"), QStringLiteral("json"), input});
    }

    // Status and state change before the error is announced. Also called with no process running,
    // where stopProbe() merely drops the input.
    void probeFailed(QMediaPlayer::Error kind, const QString& text)
    {
        stopProbe();
        setStatus(QMediaPlayer::InvalidMedia);
        setState(QMediaPlayer::StoppedState);
        fail(kind, text);
    }

    void probeFinished(bool exitedCleanly)
    {
        // Output and message are taken out first, because stopProbe() destroys `probeInput`, which
        // shownAsGiven() needs.
        const QByteArray output = probeOutput;
        const QString detail = firstLine(probeInput->shownAsGiven(probeError));
        stopProbe();
        if (!exitedCleanly) {
            probeFailed(QMediaPlayer::FormatError,
                        detail.isEmpty() ? QStringLiteral("The file could not be read as audio.")
                                         : QStringLiteral("The file could not be read as audio: %1").arg(detail));
            return;
        }
        const QJsonObject root = QJsonDocument::fromJson(output).object();
        const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
        // Output that is not valid JSON parses to an empty object and ends here too.
        if (streams.isEmpty()) {
            probeFailed(QMediaPlayer::FormatError, QString::fromLatin1(kNoAudio));
            return;
        }
        const QJsonObject stream = streams.first().toObject();
        qint64 ms = secondsToMs(root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")));
        // The container's length comes first, then the stream's own; with neither, `ms` is 0 and
        // the source plays without seeking.
        if (ms <= 0)
            ms = secondsToMs(stream.value(QStringLiteral("duration")));
        // The rate is read from a JSON string and the channels from a number. A missing one
        // becomes 0, which sourceFormat() replaces.
        loaded(stream.value(QStringLiteral("sample_rate")).toString().toInt(),
               stream.value(QStringLiteral("channels")).toInt(), ms);
    }

    // The source's audio is known: ready to play from here on.
    void loaded(int rate, int channels, qint64 ms)
    {
        sourceRate = rate;
        sourceChannels = channels;
        // Length and seekability are set before the status, so a slot that reacts to LoadedMedia
        // can read them.
        setDuration(ms);
        setStatus(QMediaPlayer::LoadedMedia);
        // play() may have been called while the probe ran.
        if (state == QMediaPlayer::PlayingState)
            startDecoder(std::clamp<qint64>(position, 0, duration), true);
        else if (state == QMediaPlayer::PausedState)
            setPositionValue(std::clamp<qint64>(position, 0, duration));
    }

    // ---- decode ----

    QAudioFormat sourceFormat() const
    {
        // Values out of range are replaced: rate 0 and 0 channels become 48000 Hz stereo, and 12
        // channels are cut to 8.
        QAudioFormat f;
        f.setSampleRate(sourceRate >= 1000 && sourceRate <= 384000 ? sourceRate : kDefaultRate);
        f.setChannelCount(sourceChannels >= 1 ? std::min(sourceChannels, kMaxChannels) : kDefaultChannels);
        f.setSampleFormat(QAudioFormat::Float);
        return f;
    }

    // Opens the default output device in a format ffmpeg can produce; false
    // (and no sink) when there is none or it does not start.
    bool openDevice()
    {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull())
            return false;
        // Tried in turn: the source's rate and channels as Float, the same as Int16, then what the
        // device prefers. ffmpeg converts to whichever is chosen.
        QAudioFormat wanted = sourceFormat();
        if (!device.isFormatSupported(wanted)) {
            wanted.setSampleFormat(QAudioFormat::Int16);
            if (!device.isFormatSupported(wanted))
                wanted = device.preferredFormat();
        }
        if (!wanted.isValid() || ffmpegSampleFormat(wanted.sampleFormat()).isEmpty()
            || wanted.channelCount() > kMaxChannels)
            return false;
        // Kept in a local until it runs, so that a failure leaves `sink`, `sinkDevice` and
        // `format` untouched.
        auto* candidate = new QAudioSink(device, wanted, q);
        candidate->setVolume(volume);
        QIODevice* io = candidate->start();
        if (!io || candidate->error() != QAudio::NoError) {
            candidate->stop();
            candidate->deleteLater();
            return false;
        }
        sink = candidate;
        sinkDevice = io;
        format = wanted;
        // The sink may still report after this decode was replaced; the number tells such a report
        // apart.
        const quint64 expected = generation;
        QObject::connect(sink, &QAudioSink::stateChanged, q, [this, expected](QAudio::State s) {
            if (expected != generation || !sink || s != QAudio::StoppedState)
                return;
            const QAudio::Error e = sink->error();
            // An underrun only means that data came late. Other errors are handled from the event
            // loop, because the fallback stops and releases the sink, which must not happen inside
            // its own signal.
            if (e != QAudio::NoError && e != QAudio::UnderrunError)
                QTimer::singleShot(0, q, [this, expected] {
                    if (expected == generation)
                        fallBackToNullSink();
                });
        });
        return true;
    }

    // Goes on from the last position, paced by the clock. When paused, the decode is just dropped
    // and the position kept; play() then starts a new one.
    void fallBackToNullSink()
    {
        const qint64 at = position;
        const bool playing = state == QMediaPlayer::PlayingState;
        stopDecoder();
        if (playing)
            startDecoder(at, false);
    }

    // Returns false after it has stopped and reported the error itself. On success the state is
    // left to the caller. stopDecoder() comes first, as it raises the `generation` that
    // openDevice() and the lambdas below capture.
    bool startDecoder(qint64 fromMs, bool allowDevice)
    {
        stopDecoder();
        const QString ffmpeg = findTool(QStringLiteral("ffmpeg"));
        if (ffmpeg.isEmpty()) {
            stopWithError(QMediaPlayer::ResourceError, QString::fromLatin1(kNeedFfmpeg));
            return false;
        }
        const QString input = playedFile(decoderInput);
        if (input.isEmpty()) {
            stopWithError(QMediaPlayer::ResourceError, decoderInput->refusal(QString::fromLatin1(kCannotRead)));
            return false;
        }
        // openDevice() sets `format` when it succeeds; without a device the source's own format is
        // used.
        if (!(allowDevice && output == Output::Automatic && openDevice()))
            format = sourceFormat();

        int fds[2];
        // Close-on-exec keeps both ends out of other children; an end left open there would hold
        // back the end of the stream.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            closeSink();
            stopWithError(QMediaPlayer::ResourceError, QStringLiteral("Playback could not be started."));
            return false;
        }
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

        // Frames are counted from 0 in each decode; `startMs` is what places them in the file.
        startMs = fromMs;
        setPositionValue(fromMs);
        QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-v"),
                              QStringLiteral("error")};
        arguments << decoderInput->formatArguments(input) << QStringLiteral("-protocol_whitelist")
                  << QStringLiteral("file");
        // Given before "-i", the seek applies to the input, so the first frame that comes out
        // belongs to `fromMs`: 12345 becomes "12.345".
        if (fromMs > 0)
            arguments << QStringLiteral("-ss") << QString::number(fromMs / 1000.0, 'f', 3);
        arguments << QStringLiteral("-i") << input << QStringLiteral("-map") << QStringLiteral("0:a:0")
                  << QStringLiteral("-vn") << QStringLiteral("-sn") << QStringLiteral("-dn")
                  << QStringLiteral("-f") << ffmpegSampleFormat(format.sampleFormat())
                  << QStringLiteral("-ac") << QString::number(format.channelCount())
                  << QStringLiteral("-ar") << QString::number(format.sampleRate()) << QStringLiteral("-");

        // The PCM goes through a pipe of our own rather than QProcess's
        // channel: QProcess drains its channels without limit, while a pipe we
        // read only as fast as we play keeps ffmpeg blocked a few blocks ahead.
        decoder = new QProcess(q);
        QProcess* process = decoder;
        process->setStandardInputFile(QProcess::nullDevice());
        process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        const int writeEnd = fds[1];
        // Makes the pipe's write end standard output, where "-" sends the PCM. The copy made by
        // dup2 does not carry close-on-exec, so it stays open in ffmpeg.
        decoderInput->prepare(*process, [writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
        const quint64 expected = generation;
        QObject::connect(process, &QProcess::readyReadStandardError, q, [this, process] {
            if (process == decoder)
                appendBounded(decoderError, process->readAllStandardError());
        });
        // Put off to the event loop: start() may report the failure at once, before `pipeFd` and
        // `notifier` are set, and stopDecoder() would then miss them.
        QObject::connect(process, &QProcess::errorOccurred, q, [this, expected](QProcess::ProcessError e) {
            if (expected == generation && e == QProcess::FailedToStart)
                QTimer::singleShot(0, q, [this, expected] {
                    if (expected == generation)
                        stopWithError(QMediaPlayer::ResourceError, QString::fromLatin1(kNeedFfmpeg));
                });
        });
        QObject::connect(process, &QProcess::finished, q, [this, process](int code, QProcess::ExitStatus exit) {
            if (process != decoder)
                return;
            appendBounded(decoderError, process->readAllStandardError());
            // An exit ends nothing by itself: the queue may still hold audio, so finish() judges
            // the failure once that was played.
            decoderExited = true;
            decoderFailed = exit != QProcess::NormalExit || code != 0;
            // The late call needs no `generation` check, since pump() does nothing unless a decode
            // is playing.
            if (state == QMediaPlayer::PlayingState)
                QTimer::singleShot(0, q, [this] { pump(); });
        });
        process->start(ffmpeg, arguments);
        ::close(writeEnd);

        // Our copy of the write end is closed by now. While it stayed open, read() would not
        // return 0 after ffmpeg's exit and the stream would not end.
        pipeFd = fds[0];
        notifier = new QSocketNotifier(pipeFd, QSocketNotifier::Read, q);
        QObject::connect(notifier, &QSocketNotifier::activated, q, [this] { readPipe(); });
        // Half a second of audio: 48000 Hz stereo Float has 8 bytes a frame, so 192000 bytes. 8000
        // Hz mono Int16 gives 8000, and the minimum of 65536 applies.
        const qsizetype halfSecond = qsizetype(format.sampleRate()) * format.bytesPerFrame() / 2;
        queueLimit = std::max<qsizetype>(kMinQueueBytes, halfSecond);
        if (sink)
            sink->setVolume(volume);
        // Stays so until pump() sees the first decoded bytes.
        setStatus(QMediaPlayer::BufferingMedia);
        startPacing();
        return true;
    }

    // The members are cleared and the signals cut before stop(), which changes the sink's state
    // and would otherwise call the handler.
    void closeSink()
    {
        if (!sink)
            return;
        QAudioSink* old = sink;
        sink = nullptr;
        sinkDevice = nullptr;
        old->disconnect(q);
        old->stop();
        old->deleteLater();
    }

    // Ends the running decode (if any) and reaps its child.
    void stopDecoder()
    {
        // Raised first and on every call, even with nothing running, so that whatever was queued
        // for the old decode finds a different number.
        ++generation;
        tick.stop();
        if (notifier) {
            // Switched off before the descriptor is closed: the number may be given to another
            // file, which the notifier must not watch.
            notifier->setEnabled(false);
            notifier->disconnect(q);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (pipeFd >= 0) {
            ::close(pipeFd);
            pipeFd = -1;
        }
        if (decoder) {
            QProcess* process = decoder;
            decoder = nullptr;
            process->disconnect(q);
            // ffmpeg may be blocked on a full pipe or still have much to decode, so it is killed
            // rather than waited for.
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kKillWaitMs);
            }
            process->deleteLater();
        }
        // After the child, which reads the file through it.
        decoderInput.reset();
        closeSink();
        queue.clear();
        queueOffset = 0;
        unheard.clear();
        streamEnded = false;
        decoderExited = false;
        decoderFailed = false;
        decoderError.clear();
        // `position`, state and status are left alone; callers restart from them or set them.
        framesPlayed = 0;
        framesWritten = 0;
        gotData = false;
    }

    // Unlike a failed probe this leaves the file loaded, so play() may try again.
    void stopWithError(QMediaPlayer::Error kind, const QString& text)
    {
        stopDecoder();
        if (status == QMediaPlayer::BufferingMedia || status == QMediaPlayer::BufferedMedia)
            setStatus(QMediaPlayer::LoadedMedia);
        setState(QMediaPlayer::StoppedState);
        fail(kind, text);
    }

    void readPipe()
    {
        if (pipeFd < 0)
            return;
        char block[kReadBlock];
        // The limit is checked before each read, so the queue can pass it by almost one block:
        // with 65535 bytes held and a limit of 65536, a full read makes 131071.
        while (queued() < queueLimit) {
            const ssize_t n = ::read(pipeFd, block, sizeof block);
            if (n > 0) {
                // Used bytes are dropped once they make up half of the array, so a removal never
                // moves more bytes than it frees.
                if (queueOffset > 0 && queueOffset >= queue.size() / 2) {
                    queue.remove(0, queueOffset);
                    queueOffset = 0;
                }
                queue.append(block, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The pipe is empty for now; the notifier calls again when more arrives.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // End of the stream (or a broken pipe, which ends it too).
            streamEnded = true;
            notifier->setEnabled(false);
            ::close(pipeFd);
            pipeFd = -1;
            return;
        }
        notifier->setEnabled(false);  // full: ffmpeg waits on the pipe until we play some
    }

    void consumed(qsizetype bytes)
    {
        queueOffset += bytes;
        if (queueOffset == queue.size()) {
            queue.clear();
            queueOffset = 0;
        }
        // Reading resumes below half the limit, not just below it, so the notifier does not switch
        // at every block: with a limit of 192000 it starts again under 96000.
        if (notifier && pipeFd >= 0 && queued() < queueLimit / 2 && !notifier->isEnabled())
            notifier->setEnabled(true);
    }

    // Used for a new decode and after a pause. Restarting the clock from the frames already played
    // keeps the paused time out of the count.
    void startPacing()
    {
        clockBaseFrames = framesPlayed;
        clock.start();
        positionNotice.start();
        tick.start(kTickMs);
    }

    // The caller makes sure that so many whole frames are queued.
    QAudioBuffer takeBlock(qint64 frames, qint64 startFrame)
    {
        const qsizetype bytes = qsizetype(frames) * format.bytesPerFrame();
        // A copy of its own, as consumed() may clear the queue in the next step.
        const QByteArray data(queue.constData() + queueOffset, bytes);
        consumed(bytes);
        // Microseconds in the file: `startMs` 2000 and frame 24000 at 48000 Hz give 2500000.
        const qint64 startUs = startMs * 1000 + startFrame * 1000000 / format.sampleRate();
        return QAudioBuffer(data, format, startUs);
    }

    // One pacing step: plays what the clock (or the device) has reached.
    void pump()
    {
        if (state != QMediaPlayer::PlayingState || !decoder)
            return;
        // Kept to notice a slot that stops or seeks during one of the signals below; the rest of
        // this step would then mix two decodes.
        const quint64 expected = generation;
        if (pipeFd >= 0 && notifier && notifier->isEnabled())
            readPipe();
        if (queued() > 0 && !gotData) {
            gotData = true;
            setStatus(QMediaPlayer::BufferedMedia);
            if (expected != generation)
                return;
        }
        const bool done = sink ? pumpDevice(expected) : pumpNullSink(expected);
        if (expected != generation)
            return;
        // Updated at every step, though announced less often: with steps of 20 ms and a limit of
        // 50, about every third one.
        position = playedPosition();
        if (position != announced && positionNotice.elapsed() >= kPositionNoticeMs)
            setPositionValue(position);
        // Compared once more because positionChanged was perhaps just sent.
        if (done && expected == generation)
            finish();
    }

    // True when the stream is over and everything was played.
    bool pumpNullSink(quint64 expected)
    {
        const qint64 rate = format.sampleRate();
        const qint64 frameBytes = format.bytesPerFrame();
        // Where playback should be by now: 20 ms at 48000 Hz are 960 frames after the base.
        const qint64 target = clockBaseFrames + clock.nsecsElapsed() * rate / 1000000000;
        while (framesPlayed < target) {
            const qint64 available = queued() / frameBytes;
            if (available == 0) {
                // The queue is empty, but whether the decode failed is known only when the process
                // has exited, so the end waits for that.
                if (streamEnded)
                    return decoderExited;
                // Starved: the clock waits for the decoder rather than run ahead.
                clockBaseFrames = framesPlayed;
                clock.restart();
                return false;
            }
            // A late step catches up in blocks: 24000 frames due go out as eleven of 2048 and one
            // of 1472, if that many are queued.
            const qint64 frames = std::min({available, target - framesPlayed, kMaxChunkFrames});
            const QAudioBuffer buffer = takeBlock(frames, framesPlayed);
            // Counted before the signal, so a slot that calls pause() gets a position that
            // includes this block.
            framesPlayed += frames;
            emit q->audioBufferReceived(buffer);
            if (expected != generation || state != QMediaPlayer::PlayingState)
                return false;
        }
        // Fewer bytes than one frame can never be played and do not hold up the end.
        return streamEnded && decoderExited && queued() < frameBytes;
    }

    bool pumpDevice(quint64 expected)
    {
        const qint64 rate = format.sampleRate();
        const qint64 frameBytes = format.bytesPerFrame();
        // Write what the device has room for, in blocks remembered until heard.
        for (;;) {
            const qint64 room = sink->bytesFree() / frameBytes;
            const qint64 frames = std::min({room, queued() / frameBytes, kMaxChunkFrames});
            if (frames <= 0)
                break;
            const qint64 written = sinkDevice->write(queue.constData() + queueOffset, frames * frameBytes);
            if (written <= 0)
                break;
            const qint64 writtenFrames = written / frameBytes;
            // Copied before consumed() lets the queue drop these bytes.
            unheard.push_back({framesWritten, QByteArray(queue.constData() + queueOffset, writtenFrames * frameBytes)});
            consumed(writtenFrames * frameBytes);
            framesWritten += writtenFrames;
        }
        // What the device has processed, as frames: 500000 µs at 48000 Hz are 24000. It is capped
        // at what was written.
        const qint64 heard = std::min(framesWritten, sink->processedUSecs() * rate / 1000000);
        // The idle state counts as well, so a device whose count stays a little short of the
        // written frames does not keep playback from ending.
        const bool drained = streamEnded && decoderExited && queued() < frameBytes
                             && (heard >= framesWritten || sink->state() == QAudio::IdleState);
        // A block is announced when the device reaches its first frame, which keeps listeners in
        // step with the sound; at the end the remaining ones follow at once.
        while (!unheard.empty() && (drained || unheard.front().startFrame <= heard)) {
            // Taken out of the list before the signal, since a slot that stops playback clears
            // `unheard`.
            const Chunk chunk = std::move(unheard.front());
            unheard.pop_front();
            const qint64 startUs = startMs * 1000 + chunk.startFrame * 1000000 / rate;
            emit q->audioBufferReceived(QAudioBuffer(chunk.bytes, format, startUs));
            if (expected != generation || state != QMediaPlayer::PlayingState)
                return false;
        }
        framesPlayed = drained ? framesWritten : heard;
        return drained;
    }

    void finish()
    {
        // Read before stopDecoder(), which resets the flag, the error text and `decoderInput`.
        const bool failed = decoderFailed;
        const QString detail = firstLine(decoderInput ? decoderInput->shownAsGiven(decoderError) : decoderError);
        stopDecoder();
        if (failed) {
            stopWithError(QMediaPlayer::FormatError,
                          detail.isEmpty() ? QStringLiteral("The audio could not be decoded.") : detail);
            return;
        }
        // Ends on the exact length, so 179980 reached of 180000 is announced as 180000; with an
        // unknown length the reached position stays.
        setPositionValue(duration > 0 ? duration : position);
        setStatus(QMediaPlayer::EndOfMedia);
        setState(QMediaPlayer::StoppedState);
    }
};

// A missing or unusable entry becomes 0.
KnownAudio KnownAudio::fromTechnical(const QVariantMap& technical)
{
    KnownAudio known;
    known.durationMs = technical.value(QStringLiteral("durationMs")).toLongLong();
    known.sampleRate = technical.value(QStringLiteral("sampleRate")).toInt();
    known.channels = technical.value(QStringLiteral("channels")).toInt();
    return known;
}

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    // Compared without outer blanks and without regard to case. With the variable unset the text
    // is empty and the output stays Automatic.
    if (qEnvironmentVariable("SABLECREST_AUDIO_OUTPUT").trimmed().compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
        d->output = Output::NullSink;
    d->tick.setTimerType(Qt::PreciseTimer);
    connect(&d->tick, &QTimer::timeout, this, [this] { d->pump(); });
    d->probeLimit.setSingleShot(true);
    connect(&d->probeLimit, &QTimer::timeout, this, [this] {
        d->probeFailed(QMediaPlayer::ResourceError, QStringLiteral("The file took too long to open for playback."));
    });
}

// Done here because the signal handlers use `d`, which is destroyed before QObject deletes the
// child processes.
MediaPlayer::~MediaPlayer()
{
    d->stopProbe();
    d->stopDecoder();
}

// A decode that is already running keeps its output; the next start or seek uses the new one.
void MediaPlayer::setOutput(Output output)
{
    d->output = output;
}

MediaPlayer::Output MediaPlayer::output() const
{
    return d->output;
}

QUrl MediaPlayer::source() const
{
    return d->source;
}

// Ends all work on the old source before judging the new one. The same URL loads again, just
// without sourceChanged.
void MediaPlayer::setSource(const QUrl& source, const KnownAudio& known)
{
    d->stopProbe();
    d->stopDecoder();
    const bool changed = d->source != source;
    d->source = source;
    d->path.clear();
    d->sourceRate = 0;
    d->sourceChannels = 0;
    d->error = QMediaPlayer::NoError;
    d->errorString.clear();
    d->setState(QMediaPlayer::StoppedState);
    d->setPositionValue(0);
    d->setDuration(0);
    if (changed)
        emit sourceChanged(d->source);

    if (source.isEmpty()) {
        d->setStatus(QMediaPlayer::NoMedia);
        return;
    }
    if (!source.isLocalFile()) {
        d->setStatus(QMediaPlayer::InvalidMedia);
        d->fail(QMediaPlayer::ResourceError, QStringLiteral("Only local files can be played."));
        return;
    }
    d->path = source.toLocalFile();
    // An early answer for the caller. The file is opened again for the probe and for each decode,
    // so those can still refuse it.
    const QFileInfo info(d->path);
    if (!info.isFile() || !info.isReadable()) {
        d->setStatus(QMediaPlayer::InvalidMedia);
        d->fail(QMediaPlayer::ResourceError, QString::fromLatin1(kCannotRead));
        return;
    }
    // No probe is run, but LoadingMedia is still announced before LoadedMedia, as with one.
    if (known.complete()) {
        d->setStatus(QMediaPlayer::LoadingMedia);
        d->loaded(known.sampleRate, known.channels, known.durationMs);
        return;
    }
    const QString ffprobe = findTool(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty()) {
        d->setStatus(QMediaPlayer::InvalidMedia);
        d->fail(QMediaPlayer::ResourceError, QString::fromLatin1(kNeedFfmpeg));
        return;
    }
    d->setStatus(QMediaPlayer::LoadingMedia);
    d->startProbe(ffprobe);
}

void MediaPlayer::play()
{
    if (!d->hasMedia() || d->state == QMediaPlayer::PlayingState)
        return;
    if (d->status == QMediaPlayer::LoadingMedia) {
        d->setState(QMediaPlayer::PlayingState);  // the probe starts the decode
        return;
    }
    // A decoder while not playing means a pause: its queue and pipe are still there, so nothing is
    // decoded twice.
    if (d->decoder) {
        // Resume the paused decode where it stopped.
        if (d->sink)
            d->sink->resume();
        d->startPacing();
        d->setState(QMediaPlayer::PlayingState);
        return;
    }
    // At the end, playing starts over from 0.
    if (d->status == QMediaPlayer::EndOfMedia || (d->duration > 0 && d->position >= d->duration)) {
        d->setStatus(QMediaPlayer::LoadedMedia);
        d->setPositionValue(0);
    }
    // When the start fails the error has been reported already and the state stays as
    // startDecoder() left it.
    if (d->startDecoder(d->position, true))
        d->setState(QMediaPlayer::PlayingState);
}

void MediaPlayer::pause()
{
    if (!d->hasMedia() || d->state == QMediaPlayer::PausedState)
        return;
    if (d->state == QMediaPlayer::PlayingState) {
        // The notifier stays active, so the queue still fills to its limit while paused; after
        // that ffmpeg waits on the pipe.
        d->tick.stop();
        if (d->sink)
            d->sink->suspend();
        // Announces the exact place reached, which the last step may have held back.
        if (d->decoder)
            d->setPositionValue(d->playedPosition());
    }
    // Pausing at the end rewinds, so the next play() starts from the beginning.
    if (d->status == QMediaPlayer::EndOfMedia) {
        d->setStatus(QMediaPlayer::LoadedMedia);
        d->setPositionValue(0);
    }
    d->setState(QMediaPlayer::PausedState);
}

void MediaPlayer::stop()
{
    // While the source is loading, the probe runs on; as the state becomes Stopped, loaded() will
    // not start a decode.
    d->stopDecoder();
    d->setPositionValue(0);
    if (d->status == QMediaPlayer::BufferingMedia || d->status == QMediaPlayer::BufferedMedia
        || d->status == QMediaPlayer::EndOfMedia)
        d->setStatus(QMediaPlayer::LoadedMedia);
    d->setState(QMediaPlayer::StoppedState);
}

qint64 MediaPlayer::position() const
{
    return d->position;
}

void MediaPlayer::setPosition(qint64 position)
{
    if (!d->hasMedia())
        return;
    // Kept within the file: with a length of 180000, 200000 becomes 180000. With an unknown length
    // each target becomes 0.
    const qint64 target = std::clamp<qint64>(position, 0, std::max<qint64>(d->duration, 0));
    if (d->status == QMediaPlayer::LoadingMedia) {
        d->setPositionValue(target);
        return;
    }
    if (d->status == QMediaPlayer::EndOfMedia)
        d->setStatus(QMediaPlayer::LoadedMedia);
    // A seek replaces the decode. When not playing, none is started here; play() starts one from
    // the stored position.
    d->stopDecoder();
    d->setPositionValue(target);
    if (d->state == QMediaPlayer::PlayingState && !d->startDecoder(target, true))
        return;
    // The decode behind these two states was just stopped, so the source is merely loaded again.
    if (d->state != QMediaPlayer::PlayingState
        && (d->status == QMediaPlayer::BufferingMedia || d->status == QMediaPlayer::BufferedMedia))
        d->setStatus(QMediaPlayer::LoadedMedia);
}

qint64 MediaPlayer::duration() const
{
    return d->duration;
}

bool MediaPlayer::isSeekable() const
{
    return d->seekable;
}

QMediaPlayer::PlaybackState MediaPlayer::playbackState() const
{
    return d->state;
}

QMediaPlayer::MediaStatus MediaPlayer::mediaStatus() const
{
    return d->status;
}

QMediaPlayer::Error MediaPlayer::error() const
{
    return d->error;
}

QString MediaPlayer::errorString() const
{
    return d->errorString;
}

float MediaPlayer::volume() const
{
    return d->volume;
}

// Compare for equality only: a seek while playing raises it twice, once here in setPosition() and
// once in startDecoder().
quint64 MediaPlayer::decodeSerial() const
{
    return d->generation;
}

void MediaPlayer::setVolume(float volume)
{
    // std::clamp would let a NaN through, and it would then be stored and sent to the sink.
    if (!std::isfinite(volume))
        return;
    volume = std::clamp(volume, 0.0f, 1.0f);
    if (volume == d->volume)
        return;
    d->volume = volume;
    if (d->sink)
        d->sink->setVolume(volume);
    emit volumeChanged(volume);
}

}  // namespace sablecrest
