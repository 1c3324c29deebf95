#pragma once

// The document's player. Qt 6.4 offers no buffer output on its media player,
// so playback is our own pipeline: an ffmpeg child decodes the source's first
// audio stream to interleaved PCM, which goes to a QAudioSink when an audio
// output device exists and otherwise to a null sink paced by the clock. The
// same PCM is handed out as QAudioBuffers (the spectrum's tap). The surface is
// the part of QMediaPlayer + QAudioOutput the document uses, with the same
// state and status enums.

#include <QAudioBuffer>
#include <QMediaPlayer>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

#include <memory>

namespace sablecrest {

// What is already known of a source's audio, such as the technical
// properties its open found.
struct KnownAudio {
    qint64 durationMs = 0;
    int sampleRate = 0;
    int channels = 0;
    bool complete() const { return durationMs > 0 && sampleRate > 0 && channels > 0; }
    // From a file's technical properties (`durationMs`, `sampleRate`,
    // `channels`); incomplete when they carry a warning instead.
    static KnownAudio fromTechnical(const QVariantMap& technical);
};

class MediaPlayer : public QObject {
    Q_OBJECT
public:
    enum class Output {
        Automatic,  // the default audio output device when one exists, else the null sink
        NullSink,   // never touch an audio device (tests, headless machines)
    };

    explicit MediaPlayer(QObject* parent = nullptr);
    ~MediaPlayer() override;

    // Automatic unless the environment variable SABLECREST_AUDIO_OUTPUT is "null".
    void setOutput(Output output);
    Output output() const;

    QUrl source() const;
    // A new source stops playback and starts probing its duration; an empty
    // URL leaves the player without a source (NoMedia). With `known` complete
    // the source is loaded from it at once and no probe runs.
    void setSource(const QUrl& source, const KnownAudio& known = {});

    void play();
    void pause();
    void stop();

    qint64 position() const;  // milliseconds
    void setPosition(qint64 position);
    qint64 duration() const;  // milliseconds, 0 while unknown
    bool isSeekable() const;

    QMediaPlayer::PlaybackState playbackState() const;
    QMediaPlayer::MediaStatus mediaStatus() const;
    QMediaPlayer::Error error() const;
    QString errorString() const;

    float volume() const;  // 0..1
    void setVolume(float volume);

    // Changes whenever a decode starts or ends (a new source, play from a
    // stop, a seek). audioBufferReceived is emitted while the buffer's own
    // decode is current, so a receiver that reads the serial in its slot
    // knows which playback the buffer came from.
    quint64 decodeSerial() const;

signals:
    void sourceChanged(const QUrl& source);
    void positionChanged(qint64 position);
    void durationChanged(qint64 duration);
    void playbackStateChanged(QMediaPlayer::PlaybackState state);
    void mediaStatusChanged(QMediaPlayer::MediaStatus status);
    void seekableChanged(bool seekable);
    void errorOccurred(QMediaPlayer::Error error, const QString& errorString);
    void volumeChanged(float volume);
    // Every block of PCM as it is played, in the played format.
    void audioBufferReceived(const QAudioBuffer& buffer);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace sablecrest
