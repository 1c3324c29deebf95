/*
 * Checks the probes that read a ten-byte ID3v2 header and answer how many bytes the whole tag
 * occupies: header, declared size and, if flagged, a ten-byte footer. The first table compares the
 * C++ function, which explains a refusal with a message, with its C entry point, which answers -1
 * instead. The second runs the same bytes through both C entry points, of which the ordinary one
 * accepts fewer kinds of tag. An extent of 0 means that the data does not start with an ID3 tag
 * and is not an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fernlock.h"
#include "id3/legacy_header.h"
#include "id3_builder.h"

namespace id3_probe_test {

namespace {

using namespace id3test;
using fernlock::id3::probe_legacy_header;

using Expect = std::variant<std::uint64_t, std::string>;

// The type held by expected selects the check: a number is the extent of an accepted header, a
// string the exact message of a refusal.
struct LegacyCase {
    const char* name;
    Bytes input;
    Expect expected;
};

TEST(Id3LegacyProbe, Table) {
    const std::string reserved = "Reserved ID3 header flags";
    const std::string compression = "ID3v2.2 compression has no standardized scheme";
    const std::string version = "Unsupported ID3 version/revision";
    // Each size byte carries seven bits, so 0, 0, 2, 1 is 2 * 128 + 1 = 257, and the ten header
    // bytes make 267. The limit applies to the declared size alone: 8, 0, 0, 0 is 8 * 2^21 =
    // 16777216, exactly 16 MiB, and passes even when header and footer bring the extent to
    // 16777236. Headers with two faults pin the order of the checks: version, then flags, then
    // size; in v2.2, reserved bits come before compression.
    const LegacyCase cases[] = {
        {"empty", {}, std::uint64_t{0}},
        {"TAG", ascii("TAG"), std::uint64_t{0}},
        {"ID3 and two bytes", cat({ascii("ID3"), bytes({3, 0})}), std::string("Truncated ID3 header")},
        {"v2.3 size 257", header(3, 0, 0, bytes({0, 0, 2, 1})), std::uint64_t{267}},
        {"v2.4 footer size 0", header(4, 0, 0x10, syncsafe(0)), std::uint64_t{20}},
        {"v2.3 bit 0x10 reserved", header(3, 0, 0x10, syncsafe(0)), reserved},
        {"v2.3 unsync, extended, experimental", header(3, 0, 0xE0, syncsafe(5)), std::uint64_t{15}},
        {"v2.4 all defined flags", header(4, 0, 0xF0, syncsafe(5)), std::uint64_t{25}},
        {"v2.4 reserved 0x01", header(4, 0, 0x01, syncsafe(0)), reserved},
        {"v2.2 compression", header(2, 0, 0x40, syncsafe(0)), compression},
        {"v2.2 compression and unsync", header(2, 0, 0xC0, syncsafe(0)), compression},
        {"v2.2 unsync accepted", header(2, 0, 0x80, syncsafe(1)), std::uint64_t{11}},
        {"v2.2 reserved before compression", header(2, 0, 0x60, syncsafe(0)), reserved},
        {"v2.2 footer bit is reserved", header(2, 0, 0x10, syncsafe(0)), reserved},
        {"v2.5", header(5, 0, 0, syncsafe(0)), version},
        {"v2.1", header(1, 0, 0, syncsafe(0)), version},
        {"revision 1", header(3, 1, 0, syncsafe(0)), version},
        {"version before flags", header(5, 0, 0x0F, syncsafe(0)), version},
        {"flags before size", header(3, 0, 0x01, bytes({0x80, 0, 0, 0})), reserved},
        {"exactly 16 MiB", header(3, 0, 0, bytes({8, 0, 0, 0})), std::uint64_t{16777226}},
        {"16 MiB with footer", header(4, 0, 0x10, bytes({8, 0, 0, 0})), std::uint64_t{16777236}},
        {"16 MiB + 1", header(4, 0, 0, bytes({8, 0, 0, 1})), std::string("ID3 tag exceeds 16 MiB")},
        {"size byte 0x80", header(4, 0, 0, bytes({0, 0, 0, 0x80})), std::string("Invalid ID3 syncsafe size")},
        {"bytes after the header ignored", cat({header(3, 0, 0, syncsafe(1)), ascii("zzzz")}), std::uint64_t{11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = probe_legacy_header(c.input);
        const std::uint8_t dummy = 0;  // the entry needs a pointer even for no bytes
        // The length is cut to ten because the entry refuses anything longer than a header,
        // whereas the C++ function ignores what follows it.
        const std::int64_t entry = fernlock_legacy_header_probe(c.input.empty() ? &dummy : c.input.data(),
                                                                std::min<std::uint64_t>(c.input.size(), 10));
        if (auto* extent = std::get_if<std::uint64_t>(&c.expected)) {
            // A fatal check, since reading the value of a failed result must not be reached. It
            // ends the whole table, not just this case.
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, *extent);
            EXPECT_EQ(entry, static_cast<std::int64_t>(*extent));
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
            // The entry has one code for every refusal, so the reason can only be checked through
            // the message above.
            EXPECT_EQ(entry, -1);
        }
    }
}

// Holds the answers expected from the two entry points for the same bytes.
struct EntryCase {
    const char* name;
    Bytes input;
    std::int64_t ordinary;
    std::int64_t legacy;
};

TEST(Id3ProbeEntries, Table) {
    // Data that does not begin with the full "ID3" gives 0 however short it is, while "ID3" with
    // fewer than ten bytes gives -1. The columns differ for v2.2, unsynchronisation and the
    // footer, which only the legacy probe accepts: a size of 100 gives 110, or 120 with a footer.
    // Reserved flags, bad size bytes and an eleventh byte are refused by both.
    const EntryCase cases[] = {
        {"no bytes", {}, 0, 0},
        {"ID", ascii("ID"), 0, 0},
        {"TAG", cat({ascii("TAG"), bytes({3, 0, 0, 0, 0, 0, 0})}), 0, 0},
        {"ID3 alone", ascii("ID3"), -1, -1},
        {"ID3 and 6 bytes", cat({ascii("ID3"), bytes({4, 0, 0, 0, 0, 0})}), -1, -1},
        {"plain v2.3", header(3, 0, 0, bytes({0, 0, 2, 1})), 267, 267},
        {"plain v2.4 size 0", header(4, 0, 0, syncsafe(0)), 10, 10},
        {"v2.2 only for the legacy probe", header(2, 0, 0, syncsafe(100)), -1, 110},
        {"unsync v2.3", header(3, 0, 0x80, syncsafe(100)), -1, 110},
        {"v2.4 footer", header(4, 0, 0x10, syncsafe(100)), -1, 120},
        {"v2.4 reserved flag", header(4, 0, 0x01, syncsafe(100)), -1, -1},
        {"largest", header(4, 0, 0, bytes({8, 0, 0, 0})), 16777226, 16777226},
        {"too large", header(4, 0, 0, bytes({8, 0, 0, 1})), -1, -1},
        {"bad syncsafe", header(3, 0, 0, bytes({0, 0x80, 0, 0})), -1, -1},
        {"eleven bytes of a valid header", cat({header(3, 0, 0, syncsafe(0)), bytes({0})}), -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null pointer even for no bytes.
        const std::uint8_t dummy = 0;
        // An empty vector may return a null data pointer, which the entries answer with -1 and not
        // the 0 expected for no bytes.
        const std::uint8_t* data = c.input.empty() ? &dummy : c.input.data();
        EXPECT_EQ(fernlock_id3_header_probe(data, c.input.size()), c.ordinary);
        EXPECT_EQ(fernlock_legacy_header_probe(data, c.input.size()), c.legacy);
    }
}

TEST(Id3ProbeEntries, NullPointerIsRefusedWhateverTheLength) {
    // Covers no bytes, the length of the signature and a full header. Even length 0 gives -1, so a
    // null pointer is told apart from empty input.
    for (std::uint64_t length : {0u, 3u, 10u}) {
        EXPECT_EQ(fernlock_id3_header_probe(nullptr, length), -1);
        EXPECT_EQ(fernlock_legacy_header_probe(nullptr, length), -1);
    }
}

}  // namespace

}  // namespace id3_probe_test
