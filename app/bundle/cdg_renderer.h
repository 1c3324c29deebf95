#pragma once

// Karaoke graphics of a recording bundle: a CD+G file (24-byte subcode
// packets, 300 per second) played into a 300 x 216 screen of colour indices
// and composed into an RGBA8888 picture. Periodic snapshots keep a backward
// seek to one interval of packets. Not locked: one thread at a time.

#include <QtGlobal>

#include <array>
#include <string>
#include <vector>

namespace hesk::core {

struct CdgKeyframe {
    quint64 position = 0;
    std::vector<quint8> screen;
    std::array<quint8, 48> colors{};
};

class CdgRenderer {
public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 216;
    static constexpr int kPacketSize = 24;
    static constexpr int kPacketsPerSecond = 300;
    static constexpr qint64 kMaxFileSize = 67108864;
    static constexpr int kMaxKeyframes = 128;
    static constexpr quint64 kMinKeyframeInterval = 1500;

    CdgRenderer();

    // Reads a CD+G file (not through a link, 1 byte to 64 MiB, at least one
    // whole packet). On false nothing is loaded.
    bool load(const std::string& path);
    // The same for the regular file open at `fd`, read from its start
    // without moving the descriptor, which stays the caller's.
    bool load(int fd);
    // Brings the screen to `seconds` and composes the picture when anything
    // changed; false only when nothing is loaded.
    bool renderAt(double seconds);
    const quint8* frameBuffer() const { return m_frame.data(); }
    quint64 frameSerial() const { return m_frameSerial; }

    // What a caller may inspect: packets executed into the screen, the
    // snapshot interval and positions, and the packets run since loading.
    quint64 position() const { return m_position; }
    quint64 packetCount() const { return m_packets.size() / kPacketSize; }
    quint64 keyframeInterval() const { return m_keyframeInterval; }
    std::vector<quint64> keyframePositions() const;
    quint64 executedPackets() const { return m_executed; }
    bool isLoaded() const { return m_loaded; }

private:
    void clear();
    void reset();
    void executePacket(quint64 index);
    void tileBlock(const quint8* data, bool xorMode);
    void loadColorTable(const quint8* data, int first);
    void scroll(const quint8* data, bool copyMode);
    void composeFrame();

    std::vector<CdgKeyframe> m_keyframes;
    quint64 m_keyframeInterval = kMinKeyframeInterval;
    quint64 m_frameSerial = 0;
    std::vector<quint8> m_packets;
    std::vector<quint8> m_screen;
    std::vector<quint8> m_scratch;
    std::vector<quint8> m_frame;
    std::array<quint8, 48> m_colors{};
    quint64 m_position = 0;
    bool m_loaded = false;
    bool m_dirty = true;
    quint64 m_executed = 0;
};

}  // namespace hesk::core
