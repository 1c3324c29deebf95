/*
 * Reads, changes and writes APEv2 tags. read_ape_tag_before works backwards from the end of a
 * region, through footer, items and optional header, and returns a working tag that remembers
 * which span of the stream it came from. insert and remove change just the item list in memory;
 * write_ape_tag_span serialises the whole list and replaces the remembered span, so that span must
 * still fit the stream when the write happens. A region without a footer is an empty tag, while a
 * footer with bad contents is a failure.
 */
#include "media/apev2.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "core/byte_order.h"
#include "stream/span.h"
#include "text/utf8.h"

namespace fernlock::ape {

namespace {

constexpr std::string_view kPreamble = "APETAGEX";
// A footer with a flag bit outside this set is refused by parse_ape_footer.
constexpr std::uint32_t kAcceptedFooterFlags = kApeFlagReadOnly | kApeFlagNoFooter | kApeFlagHasHeader;

std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(read_le(p, 4)); }

void put_le32(Bytes& out, std::uint32_t value) { put_le(out, value, 4); }

// Tests the eight reserved bytes at the end of a footer or header. It checks no length, so the
// caller must hand it at least 32 bytes.
bool zero_tail(ByteView bytes) {
    return std::all_of(bytes.begin() + 24, bytes.begin() + 32, [](std::uint8_t b) { return b == 0; });
}

// Folds A to Z alone and independently of the locale, so that parse_ape_items takes "Title" and
// "TITLE" for the same key.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Writes the 32-byte block used at both ends of a tag; header and footer differ in their flags
// only. `size` covers the items and the footer but not the header.
void append_footer(Bytes& out, std::uint32_t size, std::uint32_t count, std::uint32_t flags) {
    out.insert(out.end(), kPreamble.begin(), kPreamble.end());
    put_le32(out, kApeVersion);
    put_le32(out, size);
    put_le32(out, count);
    put_le32(out, flags);
    out.insert(out.end(), 8, 0);
}

// Whether a stream whose tag span `tag` holds `bytes` instead would end with
// 128 bytes that begin "TAG": readers that test for an ID3v1 tail first
// would lose the tag. Only a new tag that ends the stream can be lost so;
// the three bytes may lie in the tag or in the bytes before it.
Result<bool> ends_like_id3v1_tail(CallerStream& stream, const ApeWorkingTag& tag, ByteView bytes) {
    // Removing a tag writes no bytes and is not checked.
    if (bytes.empty()) return false;
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    if (tag.span_offset + tag.span_size != *length) return false;  // an ID3v1 tail follows
    const std::uint64_t new_length = tag.span_offset + bytes.size();
    // A stream shorter than 128 bytes has no room for an ID3v1 tail.
    if (new_length < kId3v1TailLength) return false;
    const std::uint64_t tail = new_length - kId3v1TailLength;
    std::uint8_t marker[3] = {};
    // The marker may straddle the start of the new tag. With the span at 1000 and 126 new bytes,
    // the tail starts at 998, so two bytes come from the stream and one from the tag.
    if (tail < tag.span_offset) {
        const std::uint64_t before = std::min<std::uint64_t>(3, tag.span_offset - tail);
        auto old = read_stream_range(stream, tail, before, kTagTooLargeMessage);
        if (!old) return fail(old.take_error());
        std::copy(old->begin(), old->end(), marker);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(3 - before), marker + before);
    } else {
        // Here the whole tail lies in the new tag: for 200 bytes it starts at index 72.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(tail - tag.span_offset), 3, marker);
    }
    return marker[0] == 'T' && marker[1] == 'A' && marker[2] == 'G';
}

}  // namespace

// Returns the first match when a key is repeated. The pointer refers into `items`, so do not keep
// it across insert or remove.
const ApeItem* ApeWorkingTag::find(std::string_view key) const {
    for (const auto& item : items) {
        if (text::equals_ignoring_ascii_case(item.key, key)) return &item;
    }
    return nullptr;
}

// Removes every item with the key, so repeated keys that a read let through go together.
void ApeWorkingTag::remove(std::string_view key) {
    std::erase_if(items, [key](const ApeItem& item) { return text::equals_ignoring_ascii_case(item.key, key); });
}

// A replaced item moves to the end of the list and does not keep its old place. `item` is a
// separate object, so its key stays valid while the old entries are erased.
void ApeWorkingTag::insert(ApeItem item) {
    remove(item.key);
    items.push_back(std::move(item));
}

Status check_ape_item_key(std::string_view key) {
    // Just the whole words are reserved, in any case: "Tag" is refused, "Tagger" is not.
    for (std::string_view word : {"ID3", "TAG", "MP+", "OGGS"}) {
        if (text::equals_ignoring_ascii_case(key, word)) return fail("key '" + std::string(key) + "' is illegal");
    }
    if (key.size() < kMinApeKeyLength || key.size() > kMaxApeKeyLength) {
        return fail("item key has an invalid length (< 2 || > 255)");
    }
    for (char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // Keys are limited to printable ASCII, so a key in valid UTF-8 with other letters passes
        // the UTF-8 test of parse_ape_items but is refused here.
        if (byte < 0x20 || byte > 0x7E) return fail("item key contains invalid characters");
    }
    return {};
}

Result<ApeItem> make_ape_item(std::string key, ApeItemKind kind, std::string value) {
    if (auto checked = check_ape_item_key(key); !checked) return fail(checked.take_error());
    return ApeItem{std::move(key), kind, std::move(value), false};
}

Result<std::vector<ApeItem>> parse_ape_items(ByteView bytes, std::uint32_t count, RepeatedKeys repeated) {
    std::vector<ApeItem> items;
    std::unordered_set<std::string> seen;
    std::size_t at = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
        // `at` never exceeds the size, since each advance below is checked first; the subtraction
        // therefore cannot wrap.
        if (bytes.size() - at < 8) return fail(kTruncatedItemMessage);
        const std::uint32_t value_size = le32(bytes.data() + at);
        const std::uint32_t flags = le32(bytes.data() + at + 4);
        // Bit 0 is the read-only mark and bits 1 and 2 are the kind, of which the value 3 is
        // refused. Flags of 5 mean kind 2 and read-only.
        if (flags >= 8 || ((flags >> 1) & 3) == 3) return fail(kItemFlagsMessage);
        at += 8;
        const auto terminator = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), 0);
        if (at == bytes.size() || terminator == bytes.end()) return fail(kKeyTerminatorMessage);
        const std::size_t key_end = static_cast<std::size_t>(terminator - bytes.begin());
        const std::string_view key(reinterpret_cast<const char*>(bytes.data() + at), key_end - at);
        if (key.size() < kMinApeKeyLength || key.size() > kMaxApeKeyLength) return fail(kKeyLengthMessage);
        // validate_utf8 gives something that tests true when the text is at fault, so a true
        // result is the failure.
        if (text::validate_utf8(key)) return fail(kInvalidKeyMessage);
        at = key_end + 1;
        const bool repeated_key = !seen.insert(lower_ascii(key)).second;
        // The size is checked before the value is copied, which keeps the read inside `bytes`. A
        // key repeated under Refuse and a value that is too long share one message.
        if ((repeated_key && repeated == RepeatedKeys::Refuse) || value_size > bytes.size() - at) {
            return fail(kAmbiguousItemMessage);
        }
        const auto kind = static_cast<ApeItemKind>((flags >> 1) & 3);
        std::string value(reinterpret_cast<const char*>(bytes.data() + at), value_size);
        if (kind == ApeItemKind::Text && text::validate_utf8(value)) return fail(kInvalidUtf8Message);
        if (kind == ApeItemKind::Locator && text::validate_utf8(value)) return fail(kInvalidLocatorMessage);
        auto item = make_ape_item(std::string(key), kind, std::move(value));
        if (!item) return fail(item.take_error());
        item->read_only = (flags & 1) != 0;
        items.push_back(std::move(item).value());
        at += value_size;
    }
    // Count and bytes have to agree exactly: data left over after the last counted item makes the
    // whole list fail.
    if (at != bytes.size()) return fail(kUnexpectedBytesMessage);
    return items;
}

// Looks at the size and the preamble alone. That lets read_ape_tag_before tell a missing tag from
// one whose fields are bad, which parse_ape_footer refuses.
bool is_ape_footer(ByteView bytes) {
    return bytes.size() >= kApeFooterSize && std::equal(kPreamble.begin(), kPreamble.end(), bytes.begin(),
                                                         [](char p, std::uint8_t b) { return std::uint8_t(p) == b; });
}

Result<ApeFooter> parse_ape_footer(ByteView bytes, std::uint64_t region_end) {
    if (!is_ape_footer(bytes)) return fail(kUnsupportedFooterMessage);
    const ApeFooter footer{le32(bytes.data() + 8), le32(bytes.data() + 12), le32(bytes.data() + 16),
                           le32(bytes.data() + 20)};
    // The limits on the size protect the caller's arithmetic: at most region_end, so the start of
    // the items cannot wrap, and at least one footer, so the length of the items cannot.
    if (footer.size > region_end || footer.version != kApeVersion || footer.size < kApeFooterSize ||
        footer.size > kMaxApeTagSize || footer.count > kMaxApeItems || (footer.flags & ~kAcceptedFooterFlags) != 0 ||
        !zero_tail(bytes)) {
        return fail(kUnsupportedFooterMessage);
    }
    return footer;
}

Result<ApeWorkingTag> read_ape_tag_before(const ApeRangeReader& read, std::uint64_t region_end,
                                          RepeatedKeys repeated) {
    ApeWorkingTag tag;
    // With no tag found, the span stays at the end of the region, so a later write puts the new
    // tag there.
    tag.span_offset = region_end;
    if (region_end < kApeFooterSize) return tag;
    auto footer_bytes = read(region_end - kApeFooterSize, kApeFooterSize);
    if (!footer_bytes) return fail(footer_bytes.take_error());
    if (!is_ape_footer(*footer_bytes)) return tag;
    auto footer = parse_ape_footer(*footer_bytes, region_end);
    if (!footer) return fail(footer.take_error());

    // The size leaves out the header. With the region ending at 1000 and a size of 132, the items
    // are the 100 bytes from 868, a header starts at 836, and the span is then 164 bytes.
    const std::uint64_t items_start = region_end - footer->size;
    auto item_bytes = read(items_start, footer->size - kApeFooterSize);
    if (!item_bytes) return fail(item_bytes.take_error());

    std::uint64_t start = items_start;
    if (footer->flags & kApeFlagHasHeader) {
        if (items_start < kApeFooterSize) return fail(kMissingHeaderMessage);
        auto header = read(items_start - kApeFooterSize, kApeFooterSize);
        if (!header) return fail(header.take_error());
        const Bytes& h = *header;
        const Bytes& f = *footer_bytes;
        // The first 20 bytes, from preamble to item count, must be the same in both blocks; the
        // header's flags are the footer's plus the header mark.
        if (!std::equal(h.begin(), h.begin() + 20, f.begin()) || le32(h.data() + 20) != (footer->flags | kApeFlagIsHeader) ||
            !zero_tail(h)) {
            return fail(kHeaderMismatchMessage);
        }
        start = items_start - kApeFooterSize;
    }

    auto items = parse_ape_items(*item_bytes, footer->count, repeated);
    if (!items) return fail(items.take_error());
    tag.items = std::move(items).value();
    tag.read_only = (footer->flags & kApeFlagReadOnly) != 0;
    tag.span_offset = start;
    tag.span_size = region_end - start;
    return tag;
}

Result<Bytes> read_stream_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length,
                                std::string_view too_long) {
    // The limit is checked before the buffer is allocated, so an oversized length costs no memory.
    if (length > kMaxApeTagSize) return fail(std::string(too_long));
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(offset)); !moved) return fail(moved.take_error());
    Bytes bytes(static_cast<std::size_t>(length));
    if (auto read = caller_stream_read_exact(stream, bytes); !read) return fail(read.take_error());
    return bytes;
}

// Eight bytes of size and flags plus the zero behind the key make 9: key "Title" with value "Hi"
// takes 16 bytes.
std::uint64_t ape_item_size(const ApeItem& item) { return 9 + item.key.size() + item.value.size(); }

Result<Bytes> serialise_ape_tag(std::span<const ApeItem> items, bool read_only) {
    // An empty list yields no bytes, not even a header and footer, so writing it removes the tag.
    if (items.empty()) return Bytes();
    if (items.size() > kMaxApeItems) return fail(kTooManyItemsMessage);
    std::uint64_t body = 0;
    for (const auto& item : items) body += ape_item_size(item);
    // The sum is kept in 64 bits and limited before it is narrowed to the 32-bit size field.
    if (body + kApeFooterSize > kMaxApeTagSize) return fail(kTagTooLargeMessage);

    const auto size = static_cast<std::uint32_t>(body + kApeFooterSize);
    const auto count = static_cast<std::uint32_t>(items.size());
    const std::uint32_t tag_flag = read_only ? kApeFlagReadOnly : 0;
    Bytes out;
    out.reserve(static_cast<std::size_t>(body) + 2 * kApeFooterSize);
    append_footer(out, size, count, kApeHeaderFlags | tag_flag);
    for (const auto& item : items) {
        put_le32(out, static_cast<std::uint32_t>(item.value.size()));
        // The reverse of the reading in parse_ape_items: a read-only item of kind 2 is written as
        // 5.
        put_le32(out, static_cast<std::uint32_t>(item.kind) * 2 + (item.read_only ? 1 : 0));
        out.insert(out.end(), item.key.begin(), item.key.end());
        out.push_back(0);
        out.insert(out.end(), item.value.begin(), item.value.end());
    }
    append_footer(out, size, count, kApeFooterFlags | tag_flag);
    return out;
}

Status write_ape_tag_span(CallerStream& stream, const ApeWorkingTag& tag) {
    auto bytes = serialise_ape_tag(tag.items, tag.read_only);
    if (!bytes) return fail(bytes.take_error());
    if (bytes->empty() && tag.span_size == 0) return {};  // no tag before, none after
    // Keeps a tag from being written over the bytes in front of `floor`. read_ape_tag_before does
    // not set that field.
    if (tag.span_offset < tag.floor) return fail(kTagOverlapsHeadMessage);
    // A failed check and a positive one both stop the write, each with its own message. All checks
    // come before the replacement, so a refusal leaves the stream's bytes unchanged.
    if (auto lookalike = ends_like_id3v1_tail(stream, tag, *bytes); !lookalike || *lookalike) {
        return lookalike ? fail(kTailLookalikeMessage) : fail(lookalike.take_error());
    }
    return replace_stream_span(stream, tag.span_offset, tag.span_size, *bytes);
}

}  // namespace fernlock::ape
