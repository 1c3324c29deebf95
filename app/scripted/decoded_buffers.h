#pragma once

// Counts the decoded audio a run's checks rely on: the buffers the
// document's player hands out while it plays.

#include <QObject>

class QAudioBuffer;

namespace sablecrest {
class MediaPlayer;
}

namespace sablecrest::scripted {

class DecodedBufferTally {
public:
    // Counts the player's valid, non-empty buffers from now on; the
    // connection lives as long as `context`.
    void attach(MediaPlayer* player, QObject* context);
    // Counts from zero again. A decode that is running now (the previous
    // playback) no longer counts: only playbacks started later do.
    void restart();
    void add(const QAudioBuffer& buffer);
    int count() const { return m_count; }

private:
    MediaPlayer* m_player = nullptr;
    quint64 m_firstSerial = 0;
    int m_count = 0;
};

}  // namespace sablecrest::scripted
