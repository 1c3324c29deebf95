// What the TagLib anchors of the benchmarks do with what TagLib read: every
// byte of a picture and every text converted to UTF-8, summed into a
// checksum, so that no read can be skipped and the work matches what the
// engine does when it writes the same data into its reply.
#pragma once

#include <cstdint>
#include <cstring>

#include <taglib/tbytevector.h>
#include <taglib/tstring.h>

inline std::uint64_t touch_bytes(const TagLib::ByteVector& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum += w;
    }
    for (; i < n; ++i) sum += p[i];
    return sum;
}

inline std::uint64_t touch_text(const TagLib::String& text) { return text.to8Bit(true).size(); }
