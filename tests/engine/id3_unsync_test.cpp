/*
 * Checks three ID3 reading helpers against hand-written bytes: undoing unsynchronisation, reading
 * the extended header and computing a CRC-32. Tables hold input and outcome side by side, and each
 * row runs under a SCOPED_TRACE so that a failure names it. Refusal rows compare the exact error
 * text, so rewording a message in the engine breaks them. Two tests add random data from a fixed
 * seed, one as a round trip through the builder's unsynchronise and one against a bitwise CRC kept
 * here.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "id3/unsync.h"
#include "id3_builder.h"

namespace id3_unsync_test {

namespace {

using namespace id3test;
using fernlock::id3::decode_unsynchronization;
using fernlock::id3::legacy_crc32;
using fernlock::id3::LegacyExtendedHeader;
using fernlock::id3::read_extended_header;

using Decoded = std::variant<Bytes, std::string>;

// An expected Bytes value means success, an expected string means refusal with that text. A 00
// after FF is dropped when the next byte is 00 or at least E0, or when the data ends there: FF 00
// FF 00 FB becomes FF FF FB. FF 00 41 is refused because 41 after FF needs no escape, and FF E0
// because a sync pattern must not remain in flagged data. FF 41 passes through unchanged.
TEST(Id3Unsync, DecodeTable) {
    const std::string ambiguous = "Ambiguous unsynchronization escape";
    const std::string unescaped = "Unescaped synchronization in flagged ID3 data";
    const struct {
        const char* name;
        Bytes input;
        Decoded expected;
    } cases[] = {
        {"empty", {}, Bytes{}},
        {"no FF", bytes({1, 0, 0xE0}), bytes({1, 0, 0xE0})},
        {"escaped sync", bytes({0xFF, 0x00, 0xE0}), bytes({0xFF, 0xE0})},
        {"escaped zero", bytes({0xFF, 0x00, 0x00}), bytes({0xFF, 0x00})},
        {"escaped FF then escape again", bytes({0xFF, 0x00, 0xFF, 0x00, 0xFB}), bytes({0xFF, 0xFF, 0xFB})},
        {"escape then low byte", bytes({0xFF, 0x00, 0x41}), ambiguous},
        {"escape then DF", bytes({7, 0xFF, 0x00, 0xDF}), ambiguous},
        {"unescaped E0", bytes({0xFF, 0xE0}), unescaped},
        {"unescaped FF FF", bytes({0x10, 0xFF, 0xFF}), unescaped},
        {"FF before a low byte is kept", bytes({0xFF, 0x41}), bytes({0xFF, 0x41})},
        {"FF DF is kept", bytes({0xFF, 0xDF, 0xFF}), bytes({0xFF, 0xDF, 0xFF})},
        {"last FF kept", bytes({1, 0xFF}), bytes({1, 0xFF})},
        {"FF 00 at the end", bytes({1, 0xFF, 0x00}), bytes({1, 0xFF})},
        {"only FF 00", bytes({0xFF, 0x00}), bytes({0xFF})},
        {"zero without FF stays", bytes({0x00, 0x00}), bytes({0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode_unsynchronization(c.input);
        if (auto* out = std::get_if<Bytes>(&c.expected)) {
            // ASSERT ends the test here, before the next line could dereference a failed result.
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, *out);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
        }
    }
}

// Whatever the test builder escapes, the decoder must accept and restore byte for byte.
TEST(Id3Unsync, UndoesTheBuildersUnsynchronisation) {
    // mt19937 with a fixed seed gives the same sequence in each run, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 63, which includes empty input.
        Bytes data(rng() % 64);
        // Bias towards FF, 00 and E0+ so escapes are frequent.
        for (auto& b : data) {
            const unsigned pick = rng() % 4;
            // Pick 2 gives E0 to FF, since rng() % 32 adds at most 31; pick 3 can give any byte.
            b = pick == 0 ? 0xFF : pick == 1 ? 0x00 : pick == 2 ? static_cast<std::uint8_t>(0xE0 + rng() % 32)
                                                                : static_cast<std::uint8_t>(rng());
        }
        auto decoded = decode_unsynchronization(unsynchronise(data));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, data);
    }
}

// Leads the notes of each accepted header below; an absent header must leave the notes empty.
const char* kRemovedNote = "Extended header is removed from the ordinary target";

// One accepted header and what reading it must yield. An empty padding or crc means that the
// header declares none, which differs from a declared zero: the v2.3 row with a CRC expects
// padding 0.
struct ExtendedOk {
    const char* name;
    int version;
    Bytes body;
    std::optional<std::uint32_t> padding;
    std::optional<std::uint32_t> crc;
    // Offset in body of the first byte after the header. The v2.3 size leaves out its own four
    // bytes, so size 6 gives 10; the v2.4 size counts them, so size 6 gives 6.
    std::uint64_t frames_start;
    std::vector<std::string> notes;
};

// A v2.4 CRC takes five bytes, a 4-bit part and four 7-bit parts: 0C 5F 50 72 26 is 0xC0000000 +
// 0x0BE00000 + 0x140000 + 0x3900 + 0x26 = 0xCBF43926. The size of 12 in that row is four size
// bytes, the flag count, the flags, the length byte and these five.
TEST(Id3ExtendedHeader, AcceptedLayouts) {
    const Bytes frames = ascii("TIT2");
    const ExtendedOk cases[] = {
        {"v2.3 without CRC", 3, cat({be32(6), bytes({0, 0}), be32(300), frames}), 300u, std::nullopt, 10,
         {kRemovedNote}},
        {"v2.3 with CRC", 3, cat({be32(10), bytes({0x80, 0}), be32(0), be32(0xCBF43926), frames}), 0u, 0xCBF43926u, 14,
         {kRemovedNote}},
        {"v2.4 no flags", 4, cat({syncsafe(6), bytes({1, 0}), frames}), std::nullopt, std::nullopt, 6, {kRemovedNote}},
        {"v2.4 restrictions", 4, cat({syncsafe(8), bytes({1, 0x10, 1, 0x0A}), frames}), std::nullopt, std::nullopt, 8,
         {kRemovedNote, "Target removes original tag restrictions 0x0a"}},
        {"v2.4 CRC", 4, cat({syncsafe(12), bytes({1, 0x20, 5, 0x0C, 0x5F, 0x50, 0x72, 0x26}), frames}), std::nullopt,
         0xCBF43926u, 12, {kRemovedNote}},
        {"v2.4 CRC and restrictions, exactly the body", 4,
         cat({syncsafe(14), bytes({1, 0x30, 5, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F, 1, 0xFF})}), std::nullopt, 0xFFFFFFFFu, 14,
         {kRemovedNote, "Target removes original tag restrictions 0xff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_extended_header(c.body, static_cast<std::uint8_t>(c.version), true);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->declared_padding, c.padding);
        EXPECT_EQ(result->crc, c.crc);
        EXPECT_EQ(result->frames_start, c.frames_start);
        EXPECT_EQ(result->notes, c.notes);
    }
}

// One FF byte is too short for a header, so success shows that a false flag keeps the reader from
// parsing the body. Frames then start at 0.
TEST(Id3ExtendedHeader, AbsentHeaderReadsNothing) {
    for (int version : {2, 3, 4}) {
        auto result = read_extended_header(bytes({0xFF}), static_cast<std::uint8_t>(version), false);
        ASSERT_TRUE(result.ok());
        EXPECT_FALSE(result->declared_padding);
        EXPECT_FALSE(result->crc);
        EXPECT_TRUE(result->notes.empty());
        EXPECT_EQ(result->frames_start, 0u);
    }
}

// The message also shows which check fires first: the last row has both an update flag and a
// leftover byte, and the leftover is what gets reported.
TEST(Id3ExtendedHeader, Refusals) {
    // Covers a size that is neither 6 nor 10, and a body shorter than 4 + size, such as 9 bytes
    // for size 6.
    const std::string v23size = "Invalid v2.3 extended header size";
    // The CRC bit 0x80 and the size must agree: size 10 with the bit, size 6 without it.
    const std::string v23flags = "Invalid v2.3 extended flags/CRC";
    const std::string v24 = "Invalid v2.4 extended header";
    // Flag data is bounded by the declared size, not by the body: with size 7 the restrictions
    // byte at offset 7 lies outside, although the body holds it.
    const std::string flagdata = "Invalid extended flag data";
    const struct {
        const char* name;
        int version;
        Bytes body;
        std::string message;
    } cases[] = {
        {"five bytes", 3, bytes({0, 0, 0, 6, 0}), "Truncated extended header"},
        {"five bytes v2.4", 4, bytes({0, 0, 0, 6, 1}), "Truncated extended header"},
        {"v2.3 size 8", 3, cat({be32(8), Bytes(10, 0)}), v23size},
        {"v2.3 body one short", 3, cat({be32(6), bytes({0, 0, 0, 0, 0})}), v23size},
        {"v2.3 CRC body short", 3, cat({be32(10), bytes({0x80, 0}), be32(0), bytes({1, 2, 3})}), v23size},
        {"v2.3 size 6 with CRC bit", 3, cat({be32(6), bytes({0x80, 0}), be32(0)}), v23flags},
        {"v2.3 size 10 without CRC bit", 3, cat({be32(10), bytes({0, 0}), be32(0), be32(0)}), v23flags},
        {"v2.3 other flag bit", 3, cat({be32(6), bytes({0x40, 0}), be32(0)}), v23flags},
        {"v2.3 second flag byte", 3, cat({be32(6), bytes({0, 1}), be32(0)}), v23flags},
        {"v2.4 size byte 0x80", 4, cat({bytes({0, 0, 0, 0x86}), bytes({1, 0})}), "Invalid ID3 syncsafe size"},
        {"v2.4 size 5", 4, cat({syncsafe(5), bytes({1, 0})}), v24},
        {"v2.4 size beyond body", 4, cat({syncsafe(7), bytes({1, 0})}), v24},
        {"v2.4 two flag bytes", 4, cat({syncsafe(6), bytes({2, 0})}), v24},
        {"v2.4 reserved 0x80", 4, cat({syncsafe(6), bytes({1, 0x80})}), v24},
        {"v2.4 reserved 0x01", 4, cat({syncsafe(6), bytes({1, 0x01})}), v24},
        {"restrictions missing", 4, cat({syncsafe(6), bytes({1, 0x10})}), flagdata},
        {"restrictions length 2", 4, cat({syncsafe(9), bytes({1, 0x10, 2, 0, 0})}), flagdata},
        {"restrictions beyond size", 4, cat({syncsafe(7), bytes({1, 0x10, 1, 0x0A})}), flagdata},
        {"CRC length 4", 4, cat({syncsafe(11), bytes({1, 0x20, 4, 0, 0, 0, 0})}), flagdata},
        {"CRC first byte 0x10", 4, cat({syncsafe(12), bytes({1, 0x20, 5, 0x10, 0, 0, 0, 0})}), "Invalid syncsafe CRC"},
        {"CRC later byte 0x80", 4, cat({syncsafe(12), bytes({1, 0x20, 5, 0, 0, 0, 0x80, 0})}), "Invalid syncsafe CRC"},
        {"update with data", 4, cat({syncsafe(8), bytes({1, 0x40, 1, 0})}), flagdata},
        {"leftover byte", 4, cat({syncsafe(7), bytes({1, 0, 0})}), "Unexpected extended-header data"},
        {"update flag", 4, cat({syncsafe(7), bytes({1, 0x40, 0})}),
         "Update tags require complete multi-tag resolution before conversion"},
        {"update flag with restrictions", 4, cat({syncsafe(9), bytes({1, 0x50, 0, 1, 0})}),
         "Update tags require complete multi-tag resolution before conversion"},
        {"leftover before update", 4, cat({syncsafe(8), bytes({1, 0x40, 0, 0})}), "Unexpected extended-header data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_extended_header(c.body, static_cast<std::uint8_t>(c.version), true);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.message);
    }
}

// CRC-32 reference computed bit by bit, the way the checksum is defined.
std::uint32_t bitwise_crc32(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // For empty data this inversion cancels the start value and gives 0, as the test below
    // expects.
    return ~crc;
}

TEST(Id3Crc, StandardCheckValues) {
    EXPECT_EQ(legacy_crc32(ascii("123456789")), 0xCBF43926u);
    EXPECT_EQ(legacy_crc32(Bytes{}), 0u);
    EXPECT_EQ(legacy_crc32(ascii("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    std::mt19937 rng(3);
    // 4099 is 3 more than a multiple of 4, 8 and 16, so code working in such blocks has leftover
    // bytes to handle.
    Bytes data(4099);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(legacy_crc32(data), bitwise_crc32(data));
}

}  // namespace

}  // namespace id3_unsync_test
