#include "scripted/decoded_buffers.h"

#include <QAudioBuffer>

#include "playback/media_player.h"

namespace sablecrest::scripted {

void DecodedBufferTally::attach(MediaPlayer* player, QObject* context)
{
    m_player = player;
    if (player)
        QObject::connect(player, &MediaPlayer::audioBufferReceived, context,
                         [this](const QAudioBuffer& buffer) { add(buffer); });
}

void DecodedBufferTally::restart()
{
    m_count = 0;
    m_firstSerial = m_player ? m_player->decodeSerial() + 1 : 0;
}

void DecodedBufferTally::add(const QAudioBuffer& buffer)
{
    if (!buffer.isValid() || buffer.frameCount() <= 0)
        return;
    // The player emits while the buffer's decode is current, so its serial
    // names the playback the buffer belongs to.
    if (m_player && m_player->decodeSerial() < m_firstSerial)
        return;
    ++m_count;
}

}  // namespace sablecrest::scripted
