/*
 * Turns the bytes of a leading ID3v2 tag into a list of frames plus a few decoded text fields. The
 * ten-byte header is checked first and gives the tag's total size, which bounds everything after
 * it. One loop then walks the frames in order, decodes those that feed a field, and stops at
 * padding or at the tag's end. The first fault refuses the whole tag, so a caller gets either a
 * complete result or a message. Both public parsers run this loop and differ in which bytes each
 * frame keeps.
 */
#include "id3/tag.h"

#include <cstring>
#include <optional>

#include "id3/text.h"

namespace fernlock::id3 {

namespace {

constexpr std::string_view kTruncatedHeader = "Truncated ID3 header";
constexpr std::string_view kInvalidSyncsafe = "Invalid ID3 syncsafe size";

bool is_frame_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Each byte is widened before the shift; a plain byte would be promoted to int, and a value of
// 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Sets `fields[key]` unless the key is already present: the first frame in
// tag order wins.
void enter_field(Id3Fields& fields, std::string_view key, std::string value) {
    // With TYER "1999" ahead of TDRC "2001", the year stays 1999. An empty first value also counts
    // as present and blocks later ones.
    for (const auto& [k, v] : fields) {
        if (k == key) return;
    }
    fields.emplace_back(std::string(key), std::move(value));
}

// Decodes a standard-field frame's value; no value when the frame feeds no
// field (a COMM with a description).
Result<std::optional<std::string>> standard_value(const Id3Frame& frame) {
    const ByteView payload(frame.payload);
    // Needs a payload of at least one byte. parse_tag ensures this by refusing frames of size zero
    // and by borrowing the payload of APIC alone, which feeds no field.
    const std::uint8_t encoding = payload[0];
    if (frame.id == "COMM") {
        auto comment = parse_comment_frame(payload);
        if (!comment) return fail(comment.take_error());
        auto description = decode_id3_text_trimmed(comment->description, encoding);
        if (!description) return fail(description.take_error());
        // The description was trimmed, so one made of white space counts as empty. A described
        // comment stays in the frame list, and a later plain COMM can still fill the field.
        if (!description->empty()) return std::optional<std::string>{};
        auto text = decode_id3_text_trimmed(comment->text, encoding);
        if (!text) return fail(text.take_error());
        return std::optional<std::string>{std::move(text).value()};
    }
    auto text = decode_id3_text_trimmed(payload.subspan(1), encoding);
    if (!text) return fail(text.take_error());
    return std::optional<std::string>{std::move(text).value()};
}

// Whether every byte is zero, eight at a time.
bool all_zero(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t any = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        // memcpy is used because p may not be aligned for a 64-bit read. Byte order is irrelevant,
        // as the word is only tested for zero.
        std::memcpy(&word, p, 8);
        any |= word;
    }
    for (; n > 0; ++p, --n) any |= *p;
    return any == 0;
}

// How many frames the tag's frame headers chain together before padding, the
// end or anything the parser will refuse: a reservation for the frame list,
// never more than the parser may accept.
std::size_t count_frames(ByteView tag) {
    const std::uint8_t version = tag[3];
    std::size_t count = 0;
    std::uint64_t pos = kHeaderSize;
    // The subtraction cannot wrap: the tag holds at least its 10-byte header, and the size check
    // below keeps pos within the tag.
    while (count < kMaxFrames && tag.size() - pos >= kFrameHeaderSize && tag[pos] != 0) {
        const std::uint8_t* h = tag.data() + pos;
        // High bits are masked off here instead of refused, since the result only sizes a
        // reservation; parse_tag does the strict check. The bytes 00 00 02 01 mean 257 in version
        // 4 and 513 in version 3.
        const std::uint64_t size = version == 4 ? (std::uint64_t{h[4] & 0x7Fu} << 21) | ((h[5] & 0x7Fu) << 14) |
                                                      ((h[6] & 0x7Fu) << 7) | (h[7] & 0x7Fu)
                                                : read_be32(h + 4);
        if (size == 0 || size > tag.size() - pos - kFrameHeaderSize) break;
        ++count;
        pos += kFrameHeaderSize + size;
    }
    return count;
}

}  // namespace

// The pointer refers into `fields`, so it is lost when the tag is destroyed or its fields change.
const std::string* Id3Tag::field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string_view standard_field_key(std::string_view frame_id) {
    struct Entry {
        std::string_view id;
        std::string_view key;
    };
    static constexpr Entry kTable[] = {
        {"TIT2", "title"}, {"TPE1", "artist"}, {"TALB", "album"}, {"TDRC", "year"},
        {"TYER", "year"},  {"TRCK", "track"},  {"TCON", "genre"}, {"COMM", "comment"},
    };
    for (const auto& entry : kTable) {
        if (entry.id == frame_id) return entry.key;
    }
    return {};
}

Result<std::uint32_t> read_syncsafe_u32(ByteView bytes) {
    if (bytes.size() != 4) return fail(std::string(kInvalidSyncsafe));
    std::uint32_t value = 0;
    for (std::uint8_t b : bytes) {
        if (b >= 0x80) return fail(std::string(kInvalidSyncsafe));
        // Each byte adds seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257. The largest result is
        // 0x0FFFFFFF, so the shifts cannot overflow.
        value = (value << 7) | b;
    }
    return value;
}

Result<std::uint64_t> parse_id3_header(ByteView bytes) {
    // Having no tag is a success with size 0. Once "ID3" has been seen, any shortfall or unknown
    // value in the header is an error.
    if (bytes.size() < 3 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return std::uint64_t{0};
    if (bytes.size() < kHeaderSize) return fail(std::string(kTruncatedHeader));
    if ((bytes[3] != 3 && bytes[3] != 4) || bytes[4] != 0) return fail("Unsupported ID3 version");
    if (bytes[5] != 0) return fail("ID3 header flags are unsupported; original file was preserved");
    auto size = read_syncsafe_u32(bytes.subspan(6, 4));
    if (!size) return fail(size.take_error());
    if (*size > kMaxTagBodySize) return fail("ID3 tag exceeds the 16 MiB limit");
    // The limit above applies to the size field alone, so the total may reach 16777226 bytes.
    return std::uint64_t{*size} + kHeaderSize;
}

Result<Id3Comment> parse_comment_frame(ByteView payload) {
    // Four bytes cover the encoding and the language. A payload of exactly four passes this test
    // but then fails for want of a terminator.
    if (payload.size() < 4) return fail("Truncated ID3 comment");
    const std::uint8_t encoding = payload[0];
    const std::size_t start = 4;
    std::size_t end = payload.size();       // position of the terminator
    std::size_t terminator_length = 0;
    if (encoding == 1 || encoding == 2) {
        // Stepping by whole units keeps zeros of neighbouring characters apart: in 41 00 00 01 the
        // two middle zeros belong to different units and end nothing.
        for (std::size_t i = start; i + 1 < payload.size(); i += 2) {
            if (payload[i] == 0 && payload[i + 1] == 0) {
                end = i;
                terminator_length = 2;
                break;
            }
        }
    } else {
        for (std::size_t i = start; i < payload.size(); ++i) {
            if (payload[i] == 0) {
                end = i;
                terminator_length = 1;
                break;
            }
        }
    }
    if (terminator_length == 0) return fail("Missing ID3 comment descriptor terminator");
    Id3Comment comment;
    comment.description.assign(payload.begin() + start, payload.begin() + end);
    comment.text.assign(payload.begin() + end + terminator_length, payload.end());
    return comment;
}

namespace {

// `for_reading`: see parse_id3_tag_for_reading.
Result<Id3Tag> parse_tag(ByteView bytes, bool for_reading) {
    auto header = parse_id3_header(bytes);
    if (!header) return fail(header.take_error());

    Id3Tag tag;
    tag.size = *header;
    if (tag.size == 0) return tag;
    tag.version = bytes[3];
    // Refuse a truncated buffer before anything is copied out of it.
    if (bytes.size() < tag.size) return fail("Truncated ID3 tag");

    const std::uint64_t end = tag.size;
    tag.frames.reserve(count_frames(bytes.first(end)));
    std::uint64_t pos = kHeaderSize;
    while (pos < end) {
        // Zero cannot begin a frame identifier, so it marks padding, which must then run to the
        // tag's end. Testing this before the header length lets padding be shorter than ten bytes.
        if (bytes[pos] == 0) {
            if (!all_zero(bytes.subspan(pos, end - pos))) return fail("Nonzero ID3 padding");
            break;
        }
        if (end - pos < kFrameHeaderSize) return fail("Truncated ID3 frame header");
        const std::uint8_t* h = bytes.data() + pos;
        for (int i = 0; i < 4; ++i) {
            if (!is_frame_id_char(h[i])) return fail("Invalid ID3 frame identifier");
        }
        std::uint64_t frame_size = 0;
        if (tag.version == 4) {
            auto syncsafe = read_syncsafe_u32(ByteView(h + 4, 4));
            if (!syncsafe) return fail(syncsafe.take_error());
            frame_size = *syncsafe;
        } else {
            frame_size = read_be32(h + 4);
        }
        // The length check above keeps this from wrapping. Comparing the frame size with what is
        // left also avoids adding an unchecked size to pos.
        const std::uint64_t left = end - pos - kFrameHeaderSize;
        if (frame_size == 0 || frame_size > left) return fail("Invalid or truncated ID3 frame");

        Id3Frame frame;
        frame.id.assign(reinterpret_cast<const char*>(h), 4);
        frame.flags = {h[8], h[9]};
        if (for_reading && frame.id == "APIC") {
            frame.borrowed_payload = ByteView(h + kFrameHeaderSize, frame_size);
        } else {
            frame.payload.assign(h + kFrameHeaderSize, h + kFrameHeaderSize + frame_size);
        }
        if (!for_reading) frame.raw.assign(h, h + kFrameHeaderSize + frame_size);

        // The key refers to static text, not to the frame. An empty key skips the flag and text
        // checks, so other frames are kept undecoded, flagged or not.
        const std::string_view key = standard_field_key(frame.id);
        if (!key.empty()) {
            if (frame.flags[0] != 0 || frame.flags[1] != 0) {
                return fail("Flagged editable ID3 frames are unsupported; original file was preserved");
            }
            auto value = standard_value(frame);
            if (!value) return fail(value.take_error());
            if (value->has_value()) enter_field(tag.fields, key, std::move(**value));
        }

        // Checked before the append, so 65536 frames are accepted and one more fails.
        if (tag.frames.size() >= kMaxFrames) return fail("Too many ID3 frames");
        tag.frames.push_back(std::move(frame));
        pos += kFrameHeaderSize + frame_size;
    }
    return tag;
}

}  // namespace

Result<Id3Tag> parse_id3_tag(ByteView bytes) { return parse_tag(bytes, false); }

Result<Id3Tag> parse_id3_tag_for_reading(ByteView bytes) { return parse_tag(bytes, true); }

}  // namespace fernlock::id3
