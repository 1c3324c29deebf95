// The APEv2 codec: item parsing in stored order with key case and flags, the
// footer and header rules, the serialiser's bytes and flags, and the key
// check of new items.
#include <gtest/gtest.h>

#include "media/apev2.h"
#include "ape_builder.h"
#include "tak/crc24.h"

namespace ape_codec_test {

namespace {

using namespace apetest;
using fernlock::ape::ApeItem;
using fernlock::ape::ApeItemKind;
using fernlock::ape::RepeatedKeys;

Bytes body_of(const std::vector<Item>& items, const Bytes& extra = {}) {
    Bytes out;
    for (const auto& item : items) out = cat({out, item_bytes(item)});
    return cat({out, extra});
}

std::string parse_error(const Bytes& body, std::uint32_t count, RepeatedKeys repeated = RepeatedKeys::Keep) {
    auto parsed = fernlock::ape::parse_ape_items(body, count, repeated);
    return parsed ? "ok" : parsed.error();
}

// The tag at the end of `bytes`, read straight from memory.
fernlock::Result<fernlock::ape::ApeWorkingTag> read_tag(const Bytes& bytes,
                                                        RepeatedKeys repeated = RepeatedKeys::Keep) {
    const fernlock::ape::ApeRangeReader read = [&](std::uint64_t offset, std::uint64_t length)
        -> fernlock::Result<Bytes> {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    return fernlock::ape::read_ape_tag_before(read, bytes.size(), repeated);
}

TEST(ApeCodec, ParsesItemsInStoredOrderWithCaseAndFlags) {
    auto parsed = fernlock::ape::parse_ape_items(
        body_of({{"zeta", "z"}, {"ARTIST", "A\0B"}, {"Cover Art (Front)", std::string("x\0y", 3), 3},
                 {"Link", "http://x", 4}, {"artist", "second", 1}}),
        5, RepeatedKeys::Keep);
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<ApeItem> expected = {
        {"zeta", ApeItemKind::Text, "z", false},
        {"ARTIST", ApeItemKind::Text, "A\0B", false},
        {"Cover Art (Front)", ApeItemKind::Binary, std::string("x\0y", 3), true},
        {"Link", ApeItemKind::Locator, "http://x", false},
        {"artist", ApeItemKind::Text, "second", true},
    };
    EXPECT_EQ(*parsed, expected);
    // The same list with its repeated key is refused where repeats are.
    EXPECT_EQ(parse_error(body_of({{"Artist", "a"}, {"ARTIST", "b"}}), 2, RepeatedKeys::Refuse),
              "Ambiguous/truncated APEv2 item");
}

TEST(ApeCodec, RefusesMalformedItems) {
    struct Case {
        const char* name;
        Bytes body;
        std::uint32_t count;
        const char* error;
    };
    const Case cases[] = {
        {"fewer than 8 bytes", zeros(7), 1, "Truncated APEv2 item"},
        {"count above the items", body_of({{"Title", "a"}}), 2, "Truncated APEv2 item"},
        {"flags 8", body_of({{"Title", "a", 8}}), 1, "Unsupported APEv2 item flags"},
        {"kind 3", body_of({{"Title", "a", 6}}), 1, "Unsupported APEv2 item flags"},
        {"no key byte", cat({le(0, 4), le(0, 4)}), 1, "Missing APEv2 key terminator"},
        {"no terminator", cat({le(0, 4), le(0, 4), ascii("Title")}), 1, "Missing APEv2 key terminator"},
        {"key of 1 byte", body_of({{"T", "a"}}), 1, "Invalid APEv2 key length"},
        {"key of 256 bytes", body_of({{std::string(256, 'k'), "a"}}), 1, "Invalid APEv2 key length"},
        {"key not UTF-8", body_of({{"Ti\xFFle", "a"}}), 1, "Invalid APEv2 key"},
        {"value past the end", cat({le(10, 4), le(0, 4), ascii("Title"), zeros(1), ascii("abc")}), 1,
         "Ambiguous/truncated APEv2 item"},
        {"text not UTF-8", body_of({{"Title", "\xC3("}}), 1, "Invalid APEv2 UTF-8"},
        {"locator not UTF-8", body_of({{"Link", "\xC3(", 4}}), 1, "Invalid APEv2 locator"},
        {"binary need not be UTF-8", body_of({{"Blob", "\xC3(", 2}}), 1, "ok"},
        {"bytes after the last item", body_of({{"Title", "a"}}, zeros(3)), 1, "Unexpected bytes inside APEv2 span"},
        {"format word", body_of({{"tag", "a"}}), 1, "key 'tag' is illegal"},
        {"key outside ASCII", body_of({{"T\xC3\xA9", "a"}}), 1, "item key contains invalid characters"},
        {"key with a control character", body_of({{"T\tx", "a"}}), 1, "item key contains invalid characters"},
        {"repeated keys are kept here", body_of({{"Artist", "a"}, {"ARTIST", "b"}}), 2, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.body, c.count), c.error) << c.name;
}

TEST(ApeCodec, FooterAndHeaderRules) {
    const std::vector<Item> items = {{"Title", "A"}};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;  // "ok" when read
    };
    Bytes bad_tail = tag_bytes(items);
    bad_tail[bad_tail.size() - 1] = 1;
    Bytes bad_header_tail = tag_bytes(items);
    bad_header_tail[31] = 1;
    const Case cases[] = {
        {"written flags", tag_bytes(items), "ok"},
        {"flags with bit 30", tag_bytes(items, {.footer_flags = 0xC0000000}), "ok"},
        {"read-only with bit 30", tag_bytes(items, {.footer_flags = 0xC0000001}), "ok"},
        {"no header", tag_bytes(items, {.footer_flags = 0}), "ok"},
        {"version 1000", tag_bytes(items, {.version = 1000}), "Unsupported APEv2 footer"},
        {"bit 29 in the footer", tag_bytes(items, {.footer_flags = 0xA0000000}), "Unsupported APEv2 footer"},
        {"bit 1 in the footer", tag_bytes(items, {.footer_flags = 0x80000002}), "Unsupported APEv2 footer"},
        {"nonzero footer tail", bad_tail, "Unsupported APEv2 footer"},
        {"count above 65536", tag_bytes(items, {.count = 65537}), "Unsupported APEv2 footer"},
        {"header flags without bit 29", tag_bytes(items, {.header_flags = 0x80000000}), "APEv2 header/footer mismatch"},
        {"nonzero header tail", bad_header_tail, "APEv2 header/footer mismatch"},
    };
    for (const auto& c : cases) {
        const auto got = read_tag(c.bytes);
        EXPECT_EQ(got ? "ok" : got.error(), c.error) << c.name;
    }

    // Sizes: one beyond the region, one below a footer.
    Bytes too_big = tag_bytes(items, {.footer_flags = 0});
    too_big[too_big.size() - 20] += 1;
    EXPECT_EQ(read_tag(too_big).error(), "Unsupported APEv2 footer");
    Bytes header_missing = tag_bytes(items, {.footer_flags = 0});
    header_missing[header_missing.size() - 9] = 0x80;  // bit 31 set, nothing in front
    EXPECT_EQ(read_tag(header_missing).error(), "Missing APEv2 header");

    // The span covers the header; flags and items come back.
    const Bytes with_audio = cat({filler(10), tag_bytes({{"Title", "A"}}, {.footer_flags = 0xC0000001})});
    auto tag = read_tag(with_audio);
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(tag->span_offset, 10u);
    EXPECT_EQ(tag->span_size, with_audio.size() - 10);
    EXPECT_TRUE(tag->read_only);
    ASSERT_EQ(tag->items.size(), 1u);
    EXPECT_EQ(tag->items[0].key, "Title");

    // No footer: nothing, the span empty at the end.
    auto none = read_tag(filler(50));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->items.empty());
    EXPECT_EQ(none->span_offset, 50u);
    EXPECT_EQ(none->span_size, 0u);
}

TEST(ApeCodec, SerialisesWithFooterFlagsThatKeepTheFooter) {
    const std::vector<ApeItem> one = {{"Title", ApeItemKind::Text, "A", false}};
    auto bytes = fernlock::ape::serialise_ape_tag(one, false);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 79u);
    EXPECT_EQ(*bytes, tag_bytes({{"Title", "A"}}));
    EXPECT_EQ(read_le(*bytes, 12, 4), 47u);
    EXPECT_EQ(read_le(*bytes, 20, 4), 0xA0000000u);  // header: has a header, is the header
    EXPECT_EQ(read_le(*bytes, 79 - 32 + 12, 4), 47u);
    EXPECT_EQ(read_le(*bytes, 79 - 32 + 20, 4), 0x80000000u);  // footer: has a header (bit 30 clear: has a footer)

    const std::vector<ApeItem> flagged = {{"Cover Art (Back)", ApeItemKind::Binary, std::string("\0ab", 3), true},
                                          {"Site", ApeItemKind::Locator, "http://a", false}};
    auto read_only = fernlock::ape::serialise_ape_tag(flagged, true);
    ASSERT_TRUE(read_only);
    EXPECT_EQ(*read_only, tag_bytes({{"Cover Art (Back)", std::string("\0ab", 3), 3}, {"Site", "http://a", 4}},
                                    {.footer_flags = 0x80000001}));
    // What is written reads back equal.
    auto back = read_tag(*read_only, RepeatedKeys::Refuse);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->items, flagged);
    EXPECT_TRUE(back->read_only);

    auto empty = fernlock::ape::serialise_ape_tag({}, true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ApeCodec, KeyCheckOfNewItems) {
    const std::pair<std::string, const char*> cases[] = {
        {"Mp+", "key 'Mp+' is illegal"},
        {"oggs", "key 'oggs' is illegal"},
        {"x", "item key has an invalid length (< 2 || > 255)"},
        {std::string(256, 'a'), "item key has an invalid length (< 2 || > 255)"},
        {"Caf\xC3\xA9", "item key contains invalid characters"},
        {"Del\x7F", "item key contains invalid characters"},
        {"My Note ~", ""},
        {std::string(255, 'a'), ""},
    };
    for (const auto& [key, error] : cases) {
        const auto checked = fernlock::ape::check_ape_item_key(key);
        EXPECT_EQ(checked ? "" : checked.error(), error) << key;
    }
}

TEST(ApeCodec, Crc24CheckValue) {
    EXPECT_EQ(fernlock::tak::crc24(ascii("123456789")), 0x21CF02u);
    EXPECT_EQ(fernlock::tak::crc24({}), 0xB704CEu);
    const Bytes data = filler(1000, 5);
    EXPECT_EQ(fernlock::tak::crc24(data), crc24_bitwise(data));
}

}  // namespace

}  // namespace ape_codec_test
