// Playback of the current file or the editor's processed preview, and the
// live spectrum fed from the player's PCM tap.

#include "document/audio_document.h"

#include <QAudioBuffer>

#include <cmath>

qlonglong AudioDocument::position() const
{
    return m_player.position();
}

qlonglong AudioDocument::duration() const
{
    return m_player.duration();
}

bool AudioDocument::playing() const
{
    return m_player.playbackState() == QMediaPlayer::PlayingState;
}

bool AudioDocument::paused() const
{
    return m_player.playbackState() == QMediaPlayer::PausedState;
}

bool AudioDocument::seekable() const
{
    return m_player.isSeekable();
}

bool AudioDocument::playbackLoading() const
{
    const QMediaPlayer::MediaStatus status = m_player.mediaStatus();
    return status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::BufferingMedia;
}

double AudioDocument::volume() const
{
    return m_player.volume();
}

void AudioDocument::setVolume(double volume)
{
    // NaN cannot be clamped into a range by comparison, so values that are not finite leave the
    // volume alone. Finite ones are bounded, 1.7 becoming 1.0.
    if (!std::isfinite(volume))
        return;
    m_player.setVolume(float(qBound(0.0, volume, 1.0)));
    emit volumeChanged();
}

void AudioDocument::togglePlayback()
{
    if (busy() || !loaded())
        return;
    if (playing()) {
        m_player.pause();
        return;
    }
    // The old error is cleared and announced before play(), so an error raised by this attempt is
    // not wiped by it.
    m_playbackError.clear();
    emit transportChanged();
    m_player.play();
}

void AudioDocument::stopPlayback()
{
    m_player.stop();
}

void AudioDocument::seek(qlonglong position)
{
    // A duration of zero or less gives no range to clamp the target to.
    if (!loaded() || busy() || !m_player.isSeekable() || m_player.duration() <= 0)
        return;
    // The bands shown belong to the old position. Resetting first also gives buffers from before
    // the jump an outdated generation.
    resetVisualizer();
    m_player.setPosition(qBound<qlonglong>(0, position, m_player.duration()));
}

void AudioDocument::releasePlaybackSource()
{
    m_player.stop();
    m_player.setSource(QUrl());
    resetVisualizer();
    emit transportChanged();
}

// An empty path returns the player to the document's own file; any other path plays the processed
// preview.
void AudioDocument::setPreviewSource(const QString& path)
{
    m_player.stop();
    m_player.setSource(QUrl());
    resetVisualizer();
    m_playbackError.clear();
    m_processedPreview = !path.isEmpty();
    // The technical facts in the snapshot describe the original file, so only that source is given
    // them. With no document loaded the source stays empty.
    if (loaded() && m_processedPreview)
        m_player.setSource(QUrl::fromLocalFile(path));
    else if (loaded())
        m_player.setSource(QUrl::fromLocalFile(m_snapshot.path),
                           sablecrest::KnownAudio::fromTechnical(m_snapshot.technical));
    emit transportChanged();
}

void AudioDocument::handlePlayerError(const QString& text)
{
    m_playbackError = text;
    emit transportChanged();
}

void AudioDocument::handleAudioOutputsChanged()
{
    // Paused or stopped playback needs no action and shows no message.
    if (!playing())
        return;
    m_player.pause();
    setStatus(QStringLiteral("Playback paused because the audio output changed."), QString());
}

void AudioDocument::setVisualizerVisible(bool visible)
{
    m_visualizerVisible = visible;
    updateVisualizer();
}

void AudioDocument::updateVisualizer()
{
    // All four conditions must hold for the timer to run. Otherwise the bands are cleared too, so
    // a paused or hidden display keeps no old levels.
    if (playing() && m_visualizerVisible && settingFlag(QStringLiteral("showSpectrum"))
        && !settingFlag(QStringLiteral("reducedMotion"))) {
        m_spectrumTimer.start();
        return;
    }
    m_spectrumTimer.stop();
    resetVisualizer();
}

void AudioDocument::resetVisualizer()
{
    // Buffers already queued for an older connection carry an older
    // generation and are dropped by the handler.
    QObject::disconnect(m_bufferConnection);
    // The lambda keeps its number by value: after a reset from 4 to 5, a late buffer still arrives
    // as 4 and fails the test in handleBuffer().
    const quint64 generation = ++m_bufferGeneration;
    m_bufferConnection = connect(&m_player, &sablecrest::MediaPlayer::audioBufferReceived, this,
                                 [this, generation](const QAudioBuffer& buffer) { handleBuffer(generation, buffer); });
    m_analyzer.reset();
    m_spectrumAvailable = false;
    m_newAudio = false;
    m_bands.clear();
    emit spectrumChanged();
}

void AudioDocument::handleBuffer(quint64 generation, const QAudioBuffer& buffer)
{
    if (generation != m_bufferGeneration || !m_spectrumTimer.isActive() || !playing())
        return;
    // addBuffer() must stay on the left. With m_newAudio first, the short circuit would skip every
    // buffer after the first one accepted, until the next tick.
    m_newAudio = m_analyzer.addBuffer(buffer) || m_newAudio;
}

void AudioDocument::spectrumTick()
{
    // Without new audio the last bands stay as they are. However many buffers came in since the
    // last tick, the bands are computed once.
    if (!m_newAudio)
        return;
    m_newAudio = false;
    const auto levels = m_analyzer.computeBands();
    m_bands.clear();
    m_bands.reserve(int(levels.size()));
    for (double level : levels)
        m_bands.append(level);
    m_spectrumAvailable = true;
    emit spectrumChanged();
}
