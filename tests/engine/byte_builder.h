// Plain byte helpers shared by the test builders: integers written and read
// in either byte order at any width, ASCII text as bytes, and concatenation.
// Every byte is written here, without engine code, so the engine is checked
// against an independent encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace bytetest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void put_le(Bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_be(Bytes& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes le(std::uint64_t v, int width) {
    Bytes out;
    put_le(out, v, width);
    return out;
}

inline Bytes be(std::uint64_t v, int width) {
    Bytes out;
    put_be(out, v, width);
    return out;
}

inline std::uint64_t read_le(const Bytes& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes.at(at + i);
    return v;
}

inline std::uint64_t read_be(const Bytes& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | bytes.at(at + i);
    return v;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace bytetest
