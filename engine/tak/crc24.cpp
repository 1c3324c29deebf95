/*
 * Computes a 24-bit checksum with one lookup per input byte, in a table of 256 entries built at
 * compile time.
 */
#include "tak/crc24.h"

#include <array>

namespace fernlock::tak {

namespace {

constexpr std::uint32_t kPolynomial = 0x864CFB;
constexpr std::uint32_t kInitial = 0xB704CE;

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 16;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            // Bit 24 is the bit just shifted out; whatever stays above bit 23 is masked off when
            // the entry is stored.
            if (crc & 0x1000000) crc ^= kPolynomial;
        }
        table[byte] = crc & 0xFFFFFF;
    }
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint32_t crc24(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = kInitial;
    // The register's top byte, mixed with the input, picks the entry; empty input returns
    // kInitial.
    for (const std::uint8_t byte : bytes) crc = ((crc << 8) ^ kTable[((crc >> 16) ^ byte) & 0xFF]) & 0xFFFFFF;
    return crc;
}

}  // namespace fernlock::tak
