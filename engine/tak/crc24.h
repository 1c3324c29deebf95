// CRC-24 as OpenPGP defines it: polynomial 0x864CFB, initial value 0xB704CE,
// most significant bit first, no final XOR ("123456789" gives 0x21CF02).
// TAK metadata blocks end with it.
#pragma once

#include <cstdint>
#include <span>

namespace fernlock::tak {

std::uint32_t crc24(std::span<const std::uint8_t> bytes);

}  // namespace fernlock::tak
