// Unsigned integers of 1 to 8 bytes in either byte order, read from bytes
// the caller has already checked to be there and appended to a byte vector.
// The format modules share these instead of keeping loops of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fernlock {

// The `width` bytes at `p`, least significant first.
constexpr std::uint64_t read_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}

// The `width` bytes at `p`, most significant first.
constexpr std::uint64_t read_be(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

constexpr std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    return read_le(bytes.data() + at, width);
}

constexpr std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    return read_be(bytes.data() + at, width);
}

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
}

}  // namespace fernlock
