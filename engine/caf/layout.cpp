/*
 * Walks a CAF file from the 8-byte file header to its end, one 12-byte chunk header at a time, and
 * records where every chunk starts and how long its body is. Bodies are loaded through one
 * seek-and-read helper, and only for the description, the head of the packet table and the
 * information chunks. An information body is decoded into entries plus trailing bytes, and the
 * encoder turns that structure back into a complete chunk. Damage that makes the structure unclear
 * fails the walk, while oddities that only make editing unwise add a warning and set the layout to
 * read only.
 */
#include "caf/layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/byte_order.h"
#include "text/utf8.h"

namespace fernlock::caf {

namespace {

constexpr FourCc kCaff = fourcc("caff");
constexpr FourCc kDesc = fourcc("desc");
constexpr FourCc kData = fourcc("data");
constexpr FourCc kPakt = fourcc("pakt");
constexpr FourCc kMidi = fourcc("midi");
constexpr FourCc kInfo = fourcc("info");

// The largest information body the writer makes: the chunk with its
// 12-byte header stays within 16 MiB.
constexpr std::uint64_t kMaxWrittenInfoBody = kMaxInfoBytes - kChunkHeaderLength;

// Does no bounds check: the caller must hold at least four bytes from `at`. Both uses pass offset
// 0 of a header that was read at full length.
FourCc type_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

// What step after the walk needs of the description.
struct Description {
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
};

// Needs the full description body, as it reads up to byte 28 without checking the size. Packet
// sizes of 0 pass here because they are legal when a packet table exists, which is known only
// after the walk.
Result<Description> check_description(std::span<const std::uint8_t> body) {
    const double rate = std::bit_cast<double>(read_be(body, 0, 8));
    const auto channels = static_cast<std::uint32_t>(read_be(body, 24, 4));
    // Written so that NaN fails as well.
    if (!(rate > 0.0 && rate <= kMaxSampleRate) || channels < 1 || channels > kMaxChannels) {
        return fail("CAF rate/channels exceed supported bounds");
    }
    return Description{static_cast<std::uint32_t>(read_be(body, 16, 4)), static_cast<std::uint32_t>(read_be(body, 20, 4))};
}

// Faulty entries: a key or value that is not UTF-8, or a key already held by
// an earlier entry whose key and value are both UTF-8.
bool has_faulty_entries(const std::vector<CafInfoEntry>& entries) {
    // The views point into the entries' own key strings, so the vector must not change while the
    // set is in use.
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    bool faulty = false;
    for (const auto& entry : entries) {
        const bool valid = is_caf_utf8(entry.key) && is_caf_utf8(entry.value);
        // With ("a", "1") and ("a", "2") the second entry is faulty, since the first put "a" into
        // the set.
        if (!valid || seen.contains(entry.key)) faulty = true;
        if (valid) seen.insert(entry.key);
    }
    return faulty;
}

}  // namespace

// The buffer is allocated before anything is read, so callers must bound `length` first. The walk
// passes fixed header lengths or an information size already held to 16 MiB.
Result<Bytes> read_caf_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length) {
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(offset)); !moved) return fail(moved.take_error());
    Bytes bytes(length);
    if (auto read = caller_stream_read_exact(stream, bytes); !read) return fail(read.take_error());
    return bytes;
}

// For the bytes "ab", 0, "c" and position 0 this returns "ab" and moves the position to 3. On
// failure the position stays where it was.
Result<std::string> read_caf_cstring(std::span<const std::uint8_t> body, std::size_t& position) {
    // A position equal to the size gets past this test and then fails as a missing terminator.
    // Only a larger one would form an iterator outside the body.
    if (position > body.size()) return fail("Truncated CAF string");
    const auto begin = body.begin() + static_cast<std::ptrdiff_t>(position);
    const auto zero = std::find(begin, body.end(), std::uint8_t{0});
    if (zero == body.end()) return fail("Missing CAF string terminator");
    std::string text(begin, zero);
    position = static_cast<std::size_t>(zero - body.begin()) + 1;
    return text;
}

// The validator returns a value when it finds a fault, so an empty result means valid text.
bool is_caf_utf8(std::string_view bytes) { return !text::validate_utf8(bytes).has_value(); }

Result<std::string> decode_caf_utf8(std::string_view bytes) {
    if (!is_caf_utf8(bytes)) return fail(kInvalidUtf8Message);
    return std::string(bytes);
}

// Strings are kept as raw bytes without a UTF-8 check, so an entry in another encoding can still
// be stored and written back unchanged.
Result<CafInformation> decode_caf_information(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return fail("Truncated CAF Information count");
    const std::uint64_t count = read_be(body, 0, 4);
    if (body.size() > kMaxInfoBytes || count > kMaxInfoEntries) return fail("CAF Information exceeds bounds");
    CafInformation information;
    // Every pair takes at least three bytes: a key byte and two terminators.
    information.entries.reserve(std::min<std::uint64_t>(count, (body.size() - 4) / 3));
    std::size_t position = 4;
    // A count larger than the pairs present is not trimmed: the string reader runs out of bytes
    // and the whole body is refused.
    for (std::uint64_t i = 0; i < count; ++i) {
        auto key = read_caf_cstring(body, position);
        if (!key) return fail(key.take_error());
        // An empty value is allowed, an empty key is not.
        if (key->empty()) return fail("Empty CAF Information key");
        auto value = read_caf_cstring(body, position);
        if (!value) return fail(value.take_error());
        information.entries.push_back({std::move(key).value(), std::move(value).value()});
    }
    // With a count of 1 and a body of 10 bytes whose pair is "k", 0, "v", 0, the position ends at
    // 8 and the last two bytes are kept here.
    information.trailing.assign(body.begin() + static_cast<std::ptrdiff_t>(position), body.end());
    return information;
}

Result<Bytes> encode_caf_information(const CafInformation& information) {
    if (information.entries.size() > kMaxInfoEntries) return fail("CAF Information count exceeds bounds");
    // Starts with the 4-byte count and the trailing bytes; each entry then adds its two
    // terminators. The single entry "tempo" = "120" gives 4 + 5 + 3 + 2 = 14, so the chunk takes
    // 26 bytes.
    std::uint64_t body = 4 + information.trailing.size();
    for (const auto& entry : information.entries) {
        body += entry.key.size() + entry.value.size() + 2;
        // Stops adding once the limit is passed; the test after the loop reports it, and also
        // catches trailing bytes that are too large on their own.
        if (body > kMaxWrittenInfoBody) break;
    }
    if (body > kMaxWrittenInfoBody) return fail("CAF Information exceeds 16 MiB");
    Bytes out;
    out.reserve(kChunkHeaderLength + body);
    out.insert(out.end(), kInfo.begin(), kInfo.end());
    // The stored size covers the body alone, without the 12 header bytes.
    put_be(out, body, 8);
    put_be(out, information.entries.size(), 4);
    for (const auto& entry : information.entries) {
        out.insert(out.end(), entry.key.begin(), entry.key.end());
        out.push_back(0);
        out.insert(out.end(), entry.value.begin(), entry.value.end());
        out.push_back(0);
    }
    out.insert(out.end(), information.trailing.begin(), information.trailing.end());
    return out;
}

Result<CafLayout> read_caf_layout(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    const std::uint64_t file_length = *length;
    if (file_length < kMinFileLength || file_length > kMaxFileLength) return fail("CAF file length exceeds bounds");

    auto header = read_caf_range(stream, 0, kFileHeaderLength);
    if (!header) return fail(header.take_error());
    if (type_at(*header, 0) != kCaff || read_be(*header, 4, 2) != 1) return fail("Unsupported CAF header/version");

    CafLayout layout;
    // Unknown flags do not stop the walk, they only make the metadata read only.
    if (read_be(*header, 6, 2) != 0) {
        layout.warnings.emplace_back(kFlagsWarning);
        layout.read_only = true;
    }

    std::optional<Description> description;
    bool data_seen = false;
    bool packet_table_seen = false;
    std::uint64_t info_total = 0;
    std::uint64_t position = kFileHeaderLength;
    while (position < file_length) {
        // Fewer than 12 bytes left over after a chunk is an error, which also keeps the
        // subtraction for `remaining` from wrapping below zero.
        if (layout.chunks.size() >= kMaxChunks || file_length - position < kChunkHeaderLength) {
            return fail("CAF chunk count/extent exceeds bounds");
        }
        auto chunk_header = read_caf_range(stream, position, kChunkHeaderLength);
        if (!chunk_header) return fail(chunk_header.take_error());
        const FourCc type = type_at(*chunk_header, 0);
        const auto raw_size = static_cast<std::int64_t>(read_be(*chunk_header, 4, 8));
        const std::uint64_t remaining = file_length - position - kChunkHeaderLength;
        const std::uint64_t body_offset = position + kChunkHeaderLength;

        std::uint64_t size = 0;
        // A size of -1 means "up to the end of the file" and is accepted for audio data alone, so
        // such a chunk is the last one in the walk.
        if (raw_size == -1 && type == kData) {
            size = remaining;
        } else if (raw_size < 0) {
            return fail("Unsupported negative CAF chunk extent");
        } else {
            size = static_cast<std::uint64_t>(raw_size);
            // Keeps the next position within the file, so the loop ends exactly at the file
            // length. A chunk of size 0 still advances by its header.
            if (size > remaining) return fail("Truncated CAF chunk");
        }

        if (layout.chunks.empty() && (type != kDesc || size != kDescriptionLength)) {
            return fail("CAF description must be first and 32 bytes");
        }
        if (type == kDesc) {
            // Any later description fails here, so the one that is read is the first chunk, whose
            // size was checked to be 32 just above.
            if (description) return fail("Ambiguous CAF description");
            auto body = read_caf_range(stream, body_offset, kDescriptionLength);
            if (!body) return fail(body.take_error());
            auto checked = check_description(*body);
            if (!checked) return fail(checked.take_error());
            description = *checked;
        } else if (type == kData) {
            if (size < kMinDataLength || data_seen) return fail("CAF requires exactly one Audio Data chunk");
            data_seen = true;
        } else if (type == kMidi) {
            layout.midi_present = true;
        } else if (type == kPakt) {
            // Only the 24-byte head is read; the table behind it stays unread however large it is.
            if (size < kPacketTableHeadLength || packet_table_seen) return fail("Invalid/duplicate CAF Packet Table");
            packet_table_seen = true;
            auto body = read_caf_range(stream, body_offset, kPacketTableHeadLength);
            if (!body) return fail(body.take_error());
            const auto packets = static_cast<std::int64_t>(read_be(*body, 0, 8));
            const auto frames = static_cast<std::int64_t>(read_be(*body, 8, 8));
            const auto priming = static_cast<std::int32_t>(read_be(*body, 16, 4));
            const auto remainder = static_cast<std::int32_t>(read_be(*body, 20, 4));
            // The casts to signed types make a count with its top bit set negative, so it is
            // refused here.
            if (packets < 0 || frames < 0 || priming < 0 || remainder < 0) return fail("Invalid CAF Packet Table counts");
        } else if (type == kInfo) {
            // The total is checked before the body is loaded, so many chunks together cannot make
            // the walk read more than 16 MiB of information.
            info_total += size;
            if (info_total > kMaxInfoBytes) return fail("CAF Information exceeds 16 MiB");
            auto body = read_caf_range(stream, body_offset, size);
            if (!body) return fail(body.take_error());
            auto information = decode_caf_information(*body);
            if (!information) return fail(information.take_error());
            // Later information chunks are decoded too, so a malformed one fails the file, but
            // only the first one's entries are kept.
            if (layout.information_present) {
                layout.warnings.emplace_back(kMultipleInfoWarning);
                layout.read_only = true;
            } else {
                layout.information_present = true;
                // Taken before this chunk is appended, so it equals the index the chunk is about
                // to get.
                layout.information_index = layout.chunks.size();
                layout.information = std::move(information).value();
            }
        }
        layout.chunks.push_back({position, size, type});
        position = body_offset + size;
    }

    if (!description) return fail("Missing CAF Audio Description");
    if (!data_seen) return fail("Missing CAF Audio Data");
    // Without fixed packet sizes only a packet table can tell where packets lie. The check waits
    // until here because the table may come after the audio data.
    if ((description->bytes_per_packet == 0 || description->frames_per_packet == 0) && !packet_table_seen) {
        return fail("Variable CAF packets require a Packet Table");
    }

    if (has_faulty_entries(layout.information.entries)) {
        // Warnings present at this point come from file flags or repeated information chunks, and
        // both have already set read only, so the extra text is added only when neither applies.
        if (layout.warnings.empty()) layout.warnings.emplace_back(kFaultyEntriesWarning);
        layout.read_only = true;
    }
    // MIDI adds a warning and a flag but does not make the whole layout read only.
    if (layout.midi_present) layout.warnings.emplace_back(kMidiWarning);
    layout.warnings.emplace_back(kPictureWarning);
    return layout;
}

}  // namespace fernlock::caf
