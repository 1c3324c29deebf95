/*
 * Plays a CD+G packet stream into an RGBA picture for a requested time. Loading keeps the packets
 * in memory; renderAt then executes them in order up to the target, changing a screen of colour
 * indexes and a 16-entry colour table, and composeFrame turns the two into pixels when something
 * was marked dirty. Because the picture depends on all earlier packets, playback saves keyframes
 * as it advances, and a backward seek restarts from one of them or from a blank screen.
 */
#include "bundle/cdg_renderer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_file.h"

namespace hesk::core {

namespace {

// One byte per pixel, holding a colour index from 0 to 15; the composed frame needs four bytes per
// pixel.
constexpr int kScreenBytes = CdgRenderer::kWidth * CdgRenderer::kHeight;

enum Instruction : quint8 {
    MemoryPreset = 1,
    BorderPreset = 2,
    TileNormal = 6,
    ScrollPreset = 20,
    ScrollCopy = 24,
    ColorsLow = 30,
    ColorsHigh = 31,
    TileXor = 38,
};

}  // namespace

CdgRenderer::CdgRenderer()
    : m_screen(kScreenBytes, 0), m_scratch(kScreenBytes, 0), m_frame(std::size_t(kScreenBytes) * 4, 0)
{
}

std::vector<quint64> CdgRenderer::keyframePositions() const
{
    // Positions come out in ascending order, because renderAt only appends a keyframe that lies
    // beyond the last one.
    std::vector<quint64> positions;
    positions.reserve(m_keyframes.size());
    for (const CdgKeyframe& key : m_keyframes)
        positions.push_back(key.position);
    return positions;
}

void CdgRenderer::clear()
{
    // Clearing and then shrinking asks the vector to give its memory back, which resize or clear
    // alone would not do.
    m_packets.clear();
    m_packets.shrink_to_fit();
    m_keyframes.clear();
    m_loaded = false;
    reset();
    // Composing at once replaces the old picture with the blank one, so nothing is left dirty.
    composeFrame();
    m_dirty = false;
}

void CdgRenderer::reset()
{
    m_position = 0;
    std::fill(m_screen.begin(), m_screen.end(), quint8(0));
    m_colors.fill(0);
    // Entry 15 starts at byte 45, so the table begins as black with white as its last colour.
    m_colors[45] = m_colors[46] = m_colors[47] = 255;
    m_dirty = true;
}

bool CdgRenderer::load(const std::string& path)
{
    // Opened without waiting and never through a link: a FIFO or a link put
    // at the name is refused unread.
    const int fd = path.empty() ? -1 : sablecrest::platform::openUserFile(path.c_str()).fd;
    // A failed open also drops the previously loaded stream, as the other failures do.
    if (fd < 0) {
        clear();
        return false;
    }
    const bool loaded = load(fd);
    ::close(fd);
    return loaded;
}

bool CdgRenderer::load(int fd)
{
    // The old stream goes first, so the early return below already leaves an empty renderer. The
    // descriptor stays open and remains the caller's.
    clear();
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 1 || opened.st_size > kMaxFileSize)
        return false;
    const auto size = std::size_t(opened.st_size);
    m_packets.resize(size);
    std::size_t got = 0;
    while (got < size) {
        // Reading at explicit offsets starts from the beginning of the file wherever the
        // descriptor's own position is, and does not move it.
        const ssize_t n = ::pread(fd, m_packets.data() + got, size - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    struct stat again {};
    // A short read, or a size that differs after reading, means the file changed underneath, and
    // the partial data is thrown away.
    if (got != size || ::fstat(fd, &again) != 0 || again.st_size != opened.st_size) {
        clear();
        return false;
    }
    // A trailing partial packet is cut off, so executePacket can read a full packet at any index
    // below packetCount().
    m_packets.resize(size - size % kPacketSize);
    const quint64 n = packetCount();
    if (n == 0) {
        clear();
        return false;
    }
    // Rounding the division up spreads the keyframes over the whole stream within the limit: with
    // a limit of 100, 1050 packets would give an interval of 11, unless the minimum is larger.
    m_keyframeInterval = std::max<quint64>(kMinKeyframeInterval, (n + kMaxKeyframes - 1) / kMaxKeyframes);
    m_loaded = true;
    reset();
    return true;
}

bool CdgRenderer::renderAt(double seconds)
{
    if (!m_loaded)
        return false;
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    const quint64 n = packetCount();
    quint64 target = n;
    // Packet i runs once its start time is reached, so time 0 already executes one packet.
    // Comparing as doubles first keeps a huge time from overflowing the integer conversion; it
    // simply plays to the end.
    if (seconds < double(n) / kPacketsPerSecond)
        target = std::min<quint64>(quint64(std::floor(seconds * kPacketsPerSecond)) + 1, n);

    // Keyframes are sorted, so this finds the last one at or before the target.
    const CdgKeyframe* key = nullptr;
    for (const CdgKeyframe& candidate : m_keyframes) {
        if (candidate.position > target)
            break;
        key = &candidate;
    }
    if (!key) {
        // The state is replaced only when seeking backward or when the keyframe lies ahead of the
        // current position; otherwise playing on from here is shorter.
        if (target < m_position)
            reset();
    } else if (target < m_position || m_position < key->position) {
        m_position = key->position;
        m_screen = key->screen;
        m_colors = key->colors;
        m_dirty = true;
    }

    while (m_position < target) {
        executePacket(m_position);
        ++m_position;
        ++m_executed;
        // Replaying a stretch after a seek passes the same multiples again; the position test
        // prevents duplicates and keeps the list sorted.
        if (m_position % m_keyframeInterval == 0 && m_keyframes.size() < std::size_t(kMaxKeyframes)
            && (m_keyframes.empty() || m_keyframes.back().position < m_position))
            m_keyframes.push_back(CdgKeyframe{m_position, m_screen, m_colors});
    }
    if (m_dirty) {
        composeFrame();
        m_dirty = false;
    }
    return true;
}

void CdgRenderer::executePacket(quint64 index)
{
    const quint8* packet = m_packets.data() + index * kPacketSize;
    // Only the low six bits of each byte carry data here. Packets with another command leave the
    // picture alone but still count as a position, which keeps the timing right.
    if ((packet[0] & 63) != 9)
        return;
    // The instruction's data begins after the first four bytes.
    const quint8* data = packet + 4;
    switch (packet[1] & 63) {
    case MemoryPreset:
        std::fill(m_screen.begin(), m_screen.end(), quint8(data[0] & 15));
        m_dirty = true;
        break;
    case BorderPreset: {
        const quint8 colour = data[0] & 15;
        for (int y = 0; y < kHeight; ++y) {
            quint8* row = m_screen.data() + y * kWidth;
            if (y < 12 || y >= 204) {
                std::fill(row, row + kWidth, colour);
            } else {
                std::fill(row, row + 6, colour);
                std::fill(row + 294, row + kWidth, colour);
            }
        }
        m_dirty = true;
        break;
    }
    case TileNormal:
        tileBlock(data, false);
        break;
    case TileXor:
        tileBlock(data, true);
        break;
    case ScrollPreset:
        scroll(data, false);
        break;
    case ScrollCopy:
        scroll(data, true);
        break;
    case ColorsLow:
        loadColorTable(data, 0);
        break;
    case ColorsHigh:
        loadColorTable(data, 8);
        break;
    default:
        break;
    }
}

void CdgRenderer::tileBlock(const quint8* data, bool xorMode)
{
    const quint8 colour0 = data[0] & 15;
    const quint8 colour1 = data[1] & 15;
    const int row = data[2] & 31;
    const int column = data[3] & 63;
    // Columns 0 to 49 are six pixels wide, so column 49 ends at pixel 299; a larger one would run
    // into the next line.
    if (column >= 50)
        return;
    bool wrote = false;
    for (int j = 0; j < 12; ++j) {
        const int y = 12 * row + j;
        if (y >= kHeight)
            break;
        quint8* pixel = m_screen.data() + y * kWidth + 6 * column;
        for (int bit = 0; bit < 6; ++bit) {
            // Bit 5 is the leftmost pixel. In XOR mode the colour indexes are combined, not the
            // RGB values: 5 with 3 gives 6, and the same tile again restores 5.
            const quint8 chosen = (data[4 + j] >> (5 - bit)) & 1 ? colour1 : colour0;
            pixel[bit] = xorMode ? quint8((pixel[bit] ^ chosen) & 15) : chosen;
        }
        wrote = true;
    }
    if (wrote)
        m_dirty = true;
}

void CdgRenderer::loadColorTable(const quint8* data, int first)
{
    for (int i = 0; i < 8; ++i) {
        const quint8 h = data[2 * i];
        const quint8 l = data[2 * i + 1];
        quint8* entry = m_colors.data() + (first + i) * 3;
        // Two six-bit bytes hold four bits each of red, green and blue, with green split across
        // them. For 0x2B and 0x15 the levels are 10, 13 and 5; times 17, which maps 15 to 255,
        // they become 170, 221 and 85.
        entry[0] = quint8(((h >> 2) & 15) * 17);
        entry[1] = quint8((((h & 3) << 2) | ((l >> 4) & 3)) * 17);
        entry[2] = quint8((l & 15) * 17);
    }
    m_dirty = true;
}

// A scroll moves whole rows, then runs within each row, in place: only the
// 12 rows or 6 columns that leave the screen are kept aside (for wrapping),
// so a scroll costs one pass over the screen whatever its direction.
void CdgRenderer::scroll(const quint8* data, bool copyMode)
{
    const int horizontal = data[1] & 0x30;
    const int vertical = data[2] & 0x30;
    // Two bits select the direction: 1 moves right or down, 2 moves left or up, and other values
    // do not move that axis.
    const int dx = horizontal == 0x10 ? 6 : horizontal == 0x20 ? -6 : 0;
    const int dy = vertical == 0x10 ? 12 : vertical == 0x20 ? -12 : 0;
    if (dx == 0 && dy == 0)
        return;
    const quint8 fill = data[0] & 15;
    quint8* screen = m_screen.data();
    if (dy != 0) {
        const std::size_t band = std::size_t(12) * kWidth;
        const std::size_t rest = std::size_t(kHeight - 12) * kWidth;
        quint8* leaving = dy > 0 ? screen + rest : screen;
        quint8* uncovered = dy > 0 ? screen : screen + rest;
        // The leaving band must be saved before the move overwrites it. The move itself needs
        // memmove because source and target overlap.
        std::memcpy(m_scratch.data(), leaving, band);
        if (dy > 0)
            std::memmove(screen + band, screen, rest);
        else
            std::memmove(screen, screen + band, rest);
        // Copy mode wraps the saved band round to the opposite edge; otherwise the uncovered band
        // takes the fill colour.
        if (copyMode)
            std::memcpy(uncovered, m_scratch.data(), band);
        else
            std::memset(uncovered, fill, band);
    }
    if (dx != 0) {
        const int shift = dx > 0 ? dx : -dx;
        // Six bytes are enough because dx is only ever 6 or -6.
        quint8 kept[6];
        for (int y = 0; y < kHeight; ++y) {
            quint8* row = screen + y * kWidth;
            quint8* leaving = dx > 0 ? row + kWidth - shift : row;
            quint8* uncovered = dx > 0 ? row : row + kWidth - shift;
            std::memcpy(kept, leaving, std::size_t(shift));
            if (dx > 0)
                std::memmove(row + shift, row, std::size_t(kWidth - shift));
            else
                std::memmove(row, row + shift, std::size_t(kWidth - shift));
            if (copyMode)
                std::memcpy(uncovered, kept, std::size_t(shift));
            else
                std::memset(uncovered, fill, std::size_t(shift));
        }
    }
    m_dirty = true;
}

void CdgRenderer::composeFrame()
{
    quint8 palette[16][4];
    for (int i = 0; i < 16; ++i) {
        palette[i][0] = m_colors[i * 3];
        palette[i][1] = m_colors[i * 3 + 1];
        palette[i][2] = m_colors[i * 3 + 2];
        palette[i][3] = 255;
    }
    bool changed = false;
    quint8* out = m_frame.data();
    for (int i = 0; i < kScreenBytes; ++i, out += 4) {
        const quint8* value = palette[m_screen[i] & 15];
        // Comparing stops at the first difference, but copying goes on. The serial therefore rises
        // only when the visible pixels differ, not when a packet merely repeats what is shown.
        if (!changed && std::memcmp(out, value, 4) != 0)
            changed = true;
        std::memcpy(out, value, 4);
    }
    if (changed)
        ++m_frameSerial;
}

}  // namespace hesk::core
