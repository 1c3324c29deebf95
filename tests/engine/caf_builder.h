// Byte builder for CAF files in tests: the file header, chunks with any
// stored size, description, packet table and information bodies, and an
// independent walker to check what a write left in a file. It writes every
// byte itself (no engine code).
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mp4_builder.h"

namespace caftest {

// The plain byte helpers are the MP4 builder's.
using mp4test::ascii;
using mp4test::be;
using mp4test::Bytes;
using mp4test::cat;
using mp4test::read_be;

// A chunk whose stored size is `size` whatever the body holds.
inline Bytes chunk_with_size(std::string_view type, std::int64_t size, const Bytes& body) {
    return cat({ascii(type), be(static_cast<std::uint64_t>(size), 8), body});
}

inline Bytes chunk(std::string_view type, const Bytes& body) {
    return chunk_with_size(type, static_cast<std::int64_t>(body.size()), body);
}

struct DescSpec {
    double rate = 44100.0;
    std::uint32_t bytes_per_packet = 4;
    std::uint32_t frames_per_packet = 1;
    std::uint32_t channels = 2;
};

inline Bytes desc(const DescSpec& spec = {}) {
    return chunk("desc", cat({be(std::bit_cast<std::uint64_t>(spec.rate), 8), ascii("lpcm"), be(0, 4),
                              be(spec.bytes_per_packet, 4), be(spec.frames_per_packet, 4), be(spec.channels, 4),
                              be(16, 4)}));
}

// An edit count and `audio` bytes of audio.
inline Bytes data(std::size_t audio = 4) {
    Bytes body = be(0, 4);
    for (std::size_t i = 0; i < audio; ++i) body.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    return chunk("data", body);
}

inline Bytes pakt(std::int64_t packets = 1, std::int64_t frames = 1024, std::int32_t priming = 0,
                  std::int32_t remainder = 0) {
    return chunk("pakt", cat({be(static_cast<std::uint64_t>(packets), 8), be(static_cast<std::uint64_t>(frames), 8),
                              be(static_cast<std::uint32_t>(priming), 4), be(static_cast<std::uint32_t>(remainder), 4),
                              Bytes{0x81, 0x00}}));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An information body: the count, then each key and value with its 0 byte.
inline Bytes info_body(const Pairs& pairs, const Bytes& trailing = {}, std::int64_t count = -1) {
    Bytes body = be(count < 0 ? pairs.size() : static_cast<std::uint64_t>(count), 4);
    for (const auto& [key, value] : pairs) {
        body.insert(body.end(), key.begin(), key.end());
        body.push_back(0);
        body.insert(body.end(), value.begin(), value.end());
        body.push_back(0);
    }
    body.insert(body.end(), trailing.begin(), trailing.end());
    return body;
}

inline Bytes info(const Pairs& pairs, const Bytes& trailing = {}) { return chunk("info", info_body(pairs, trailing)); }

inline Bytes caff(std::initializer_list<Bytes> chunks, std::uint16_t flags = 0, std::uint16_t version = 1) {
    Bytes out = cat({ascii("caff"), be(version, 2), be(flags, 2)});
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// A plain file: description, an optional information chunk and the audio.
inline Bytes simple_file(const Pairs& pairs, std::uint16_t flags = 0) {
    return caff({desc(), chunk("chan", Bytes(12, 0)), info(pairs), data(16)}, flags);
}

struct WalkedChunk {
    std::string type;
    std::size_t offset = 0;
    Bytes whole;  // header and body
};

// The chunks of a well-formed file as stored ("data" with size -1 runs to the end).
inline std::vector<WalkedChunk> walk(const Bytes& file) {
    std::vector<WalkedChunk> out;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::string type(file.begin() + at, file.begin() + at + 4);
        const auto raw = static_cast<std::int64_t>(read_be(file, at + 4, 8));
        const std::size_t size = raw < 0 ? file.size() - at - 12 : static_cast<std::size_t>(raw);
        out.push_back({type, at, Bytes(file.begin() + at, file.begin() + at + 12 + size)});
        at += 12 + size;
    }
    return out;
}

}  // namespace caftest
