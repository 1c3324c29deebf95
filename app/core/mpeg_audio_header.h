#pragma once

// The length of an MPEG audio frame (MPEG 1, 2 or 2.5, layer I, II or III)
// as its 4-byte header tells it. Plain C++, for the frame walks of the file
// services and for the in-process audio readings alike.

#include <array>
#include <cstdint>

namespace sablecrest {

// Frame length in bytes of the header in `b[0..3]`; 0 when the bytes are no
// MPEG audio frame header, and for the free-format bitrate, whose length no
// header tells.
inline int mpegAudioFrameBytes(const uint8_t* b)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (b[1] >> 3) & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
    const int layer = (b[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int rateIndex = b[2] >> 4;
    const int srIndex = (b[2] >> 2) & 3;
    // Index 0 is the free-format bitrate, whose length no header tells.
    if (version == 1 || layer == 0 || rateIndex == 0 || rateIndex == 15 || srIndex == 3)
        return 0;
    static constexpr std::array<std::array<int, 15>, 3> mpeg1 = {{
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},       // III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // II
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // I
    }};
    static constexpr std::array<std::array<int, 15>, 3> mpeg2 = {{
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // III
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // II
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // I
    }};
    const bool v1 = version == 3;
    const int kbps = (v1 ? mpeg1 : mpeg2)[size_t(layer - 1)][size_t(rateIndex)];
    static constexpr std::array<int, 3> rates = {44100, 48000, 32000};
    const int sampleRate = rates[size_t(srIndex)] / (v1 ? 1 : (version == 2 ? 2 : 4));
    const int padding = (b[2] >> 1) & 1;
    if (layer == 3)
        return (12000 * kbps / sampleRate + padding) * 4;
    // Layer III of MPEG 2 and 2.5 carries half as many samples a frame.
    const int factor = layer == 1 && !v1 ? 72000 : 144000;
    return factor * kbps / sampleRate + padding;
}

}  // namespace sablecrest
