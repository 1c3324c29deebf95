// The APEv2 tag codec shared by every container that carries one (Monkey's
// Audio, Musepack, WavPack and TAK): the item model in stored order with its
// key case and flags, the item key check, the footer and header rules, the
// item parser, the serialiser and the writer that replaces the tag's byte
// span in place. It lives beside the modules that use it (the APE module
// and the TAK reader), not inside either; its names keep the ape namespace.
//
// Tag flags as written: a tag always has its footer; the header carries
// bit 31 (a header exists) and bit 29 (this is the header), the footer only
// bit 31, and bit 0 marks a read-only tag. Readers also meet footers with
// bit 30 set (and headers with 0xE0000000); that bit means "no footer" in
// the format, so it is accepted when reading and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock::ape {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Bits 1-2 of the item flags.
enum class ApeItemKind : std::uint8_t { Text = 0, Binary = 1, Locator = 2 };

// One item as the tag stores it. `value` holds UTF-8 for text and locator
// items and raw bytes for binary items.
struct ApeItem {
    std::string key;
    ApeItemKind kind = ApeItemKind::Text;
    std::string value;
    bool read_only = false;

    bool operator==(const ApeItem&) const = default;
};

// The item list of one file as the module works on it: items in stored
// order, the tag's read-only flag and the byte span the tag occupies (size 0
// when the file has none: the offset is then where a new tag goes).
struct ApeWorkingTag {
    std::vector<ApeItem> items;
    bool read_only = false;
    std::uint64_t span_offset = 0;
    std::uint64_t span_size = 0;
    // The lowest offset a tag may start at: the end of what precedes the
    // audio (leading tags, the stream header), which no tag write may touch.
    std::uint64_t floor = 0;

    // The first item whose key equals `key` ignoring ASCII case, or null.
    const ApeItem* find(std::string_view key) const;
    // Takes out every item of that key; the others keep their order.
    void remove(std::string_view key);
    // remove(item.key), then the item goes to the end.
    void insert(ApeItem item);
};

inline constexpr std::size_t kApeFooterSize = 32;
inline constexpr std::uint32_t kApeVersion = 2000;
inline constexpr std::uint32_t kMaxApeTagSize = 16777216;  // items plus footer
inline constexpr std::uint32_t kMaxApeItems = 65536;
inline constexpr std::size_t kMinApeKeyLength = 2;
inline constexpr std::size_t kMaxApeKeyLength = 255;

inline constexpr std::uint32_t kApeFlagReadOnly = 0x00000001;
inline constexpr std::uint32_t kApeFlagIsHeader = 0x20000000;
inline constexpr std::uint32_t kApeFlagNoFooter = 0x40000000;
inline constexpr std::uint32_t kApeFlagHasHeader = 0x80000000;
// What this codec writes, plus kApeFlagReadOnly for a read-only tag.
inline constexpr std::uint32_t kApeHeaderFlags = kApeFlagHasHeader | kApeFlagIsHeader;
inline constexpr std::uint32_t kApeFooterFlags = kApeFlagHasHeader;

inline constexpr const char* kUnsupportedFooterMessage = "Unsupported APEv2 footer";
inline constexpr const char* kMissingHeaderMessage = "Missing APEv2 header";
inline constexpr const char* kHeaderMismatchMessage = "APEv2 header/footer mismatch";
inline constexpr const char* kTruncatedItemMessage = "Truncated APEv2 item";
inline constexpr const char* kItemFlagsMessage = "Unsupported APEv2 item flags";
inline constexpr const char* kKeyTerminatorMessage = "Missing APEv2 key terminator";
inline constexpr const char* kKeyLengthMessage = "Invalid APEv2 key length";
inline constexpr const char* kInvalidKeyMessage = "Invalid APEv2 key";
inline constexpr const char* kAmbiguousItemMessage = "Ambiguous/truncated APEv2 item";
inline constexpr const char* kInvalidUtf8Message = "Invalid APEv2 UTF-8";
inline constexpr const char* kInvalidLocatorMessage = "Invalid APEv2 locator";
inline constexpr const char* kUnexpectedBytesMessage = "Unexpected bytes inside APEv2 span";
inline constexpr const char* kTooManyItemsMessage = "APEv2 tag exceeds 65,536 items";
inline constexpr const char* kTagTooLargeMessage = "APE metadata exceeds 16 MiB";
inline constexpr const char* kTailLookalikeMessage =
    "The rewritten APEv2 tag would end the file with bytes read as an ID3v1 tail; original retained";
inline constexpr const char* kTagOverlapsHeadMessage =
    "APEv2 tag overlaps the leading ID3v2 tags or the stream header";
// An ID3v1 tail: 128 bytes beginning with "TAG".
inline constexpr std::uint64_t kId3v1TailLength = 128;

// The key check every new item passes, in this order: a format word ("ID3",
// "TAG", "MP+", "OGGS" in any ASCII case), then 2 to 255 bytes, then only
// printable ASCII (0x20 to 0x7E).
Status check_ape_item_key(std::string_view key);
// An item through the key check; its read-only flag is clear.
Result<ApeItem> make_ape_item(std::string key, ApeItemKind kind, std::string value);

// ---------------------------------------------------------------------------
// Reading

// Whether the item parser accepts a key repeated in any ASCII case.
enum class RepeatedKeys { Keep, Refuse };

// Parses exactly `count` items filling `bytes`: item flags below 8 and not
// kind 3, a key of 2 to 255 UTF-8 bytes ended by a zero byte, a value inside
// the bytes (UTF-8 for text and locator items), and the key check.
Result<std::vector<ApeItem>> parse_ape_items(ByteView bytes, std::uint32_t count, RepeatedKeys repeated);

// The fields of a footer (or header).
struct ApeFooter {
    std::uint32_t version = 0;
    std::uint32_t size = 0;   // items plus footer
    std::uint32_t count = 0;
    std::uint32_t flags = 0;
};

// Whether 32 bytes begin with "APETAGEX".
bool is_ape_footer(ByteView bytes);
// The footer at the end of a region of `region_end` bytes: version 2000, a
// size of 32 to 16 MiB that fits the region, at most 65,536 items, flags
// within bits 0, 30 and 31, and a zero tail.
Result<ApeFooter> parse_ape_footer(ByteView bytes, std::uint64_t region_end);

// Reads `length` bytes at `offset`; the one way the tag reader touches a
// stream, so that each container sets its own limits and messages.
using ApeRangeReader = std::function<Result<Bytes>(std::uint64_t offset, std::uint64_t length)>;

// The tag that ends at `region_end`, or none: its items, read-only flag and
// span (header included). Without a footer there the span is empty at
// `region_end`.
Result<ApeWorkingTag> read_ape_tag_before(const ApeRangeReader& read, std::uint64_t region_end,
                                          RepeatedKeys repeated);

// `length` bytes at `offset` of the stream (one seek, one exact read);
// a length above 16 MiB fails with `too_long` before the stream is asked.
Result<Bytes> read_stream_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length,
                                std::string_view too_long);

// ---------------------------------------------------------------------------
// Writing

// The size an item takes in a tag: 8 header bytes, the key, its zero byte
// and the value.
std::uint64_t ape_item_size(const ApeItem& item);

// The whole tag: header, items in list order, footer. An empty list gives no
// bytes at all. More than 65,536 items, or more than 16 MiB of items and
// footer, fail.
Result<Bytes> serialise_ape_tag(std::span<const ApeItem> items, bool read_only);

// Serialises the working tag and puts it in place of its span
// (replace_stream_span): the bytes before and after keep their place and
// order, and an empty list removes the tag. A tag that would end the stream
// with "TAG" 128 bytes before its end is refused before anything is written:
// readers that look for an ID3v1 tail first would not find the tag.
Status write_ape_tag_span(CallerStream& stream, const ApeWorkingTag& tag);

}  // namespace fernlock::ape
