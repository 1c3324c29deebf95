// Fuzz target of the APEv2 item parser, the TAK layout reader and the
// trailing-tag reader of Monkey's Audio, Musepack and WavPack files, over an
// in-memory caller stream.
//
// Input: two control bytes, then the data.
//   byte 0 % 3   0: the data is a 4-byte little-endian item count and item
//                   bytes for the item parser;
//                1: the data is a TAK stream;
//                2: the data is a file whose tag ends it or sits before an
//                   ID3v1 tail.
//   byte 1       bit 0: the parser refuses repeated keys (mode 0);
//                bit 1: the rewritten tag is marked read-only (mode 0);
//                modes 1 and 2: picks one of the common edits.
// Checks:
// - items the parser accepts serialise into a tag whose items parse equal
//   (key, kind, value, read-only flag), with the tag flag kept;
// - a stream the readers accept is rewritten with its own items over its
//   tag span: the bytes before the tag are unchanged and an ID3v1 tail
//   still ends it; reading it again gives the same items, flag and tag
//   offset (an empty list removes the tag instead);
// - a stream read never asks for a write;
// - the common edit through the media adapter holds the rule of every edit
//   (check_adapter_edit): refused, the file is unchanged; accepted, it reads
//   again to the values reported, with everything before the tag (leading
//   tags, stream header and metadata among it) and an ID3v1 tail unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "ape/ape.h"
#include "fuzz/fuzz_support.h"
#include "media/apev2.h"
#include "tak/tak.h"

namespace {

using fuzz::Bytes;
using fuzz::ByteView;
using fuzz::check;
using fuzz::fault;
using fernlock::ape::ApeWorkingTag;

// Bytes in memory behind a caller stream.
struct MemoryFile {
    Bytes data;
    bool writable = false;
    std::uint64_t position = 0;
    bool asked_to_change = false;

    fernlock::CallerStream stream() { return fernlock::CallerStream(&MemoryFile::callback, this, writable); }

    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        auto& self = *static_cast<MemoryFile*>(user_data);
        switch (op) {
        case FERNLOCK_STREAM_READ: {
            if (last < 0 || self.position >= self.data.size()) return last < 0 ? -1 : 0;
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(last), self.data.size() - self.position));
            std::memcpy(buffer, self.data.data() + self.position, n);
            self.position += n;
            return static_cast<std::int64_t>(n);
        }
        case FERNLOCK_STREAM_WRITE: {
            if (!self.writable || last < 0) return self.asked_to_change = true, -1;
            const auto n = static_cast<std::size_t>(last);
            if (self.position + n > self.data.size()) self.data.resize(static_cast<std::size_t>(self.position + n));
            std::memcpy(self.data.data() + self.position, buffer, n);
            self.position += n;
            return static_cast<std::int64_t>(n);
        }
        case FERNLOCK_STREAM_SEEK: {
            const std::int64_t base = last == 1 ? static_cast<std::int64_t>(self.data.size())
                                    : last == 2 ? static_cast<std::int64_t>(self.position)
                                                : 0;
            if (last < 0 || last > 2 || base + offset < 0) return -1;
            self.position = static_cast<std::uint64_t>(base + offset);
            return base + offset;
        }
        case FERNLOCK_STREAM_LENGTH: return static_cast<std::int64_t>(self.data.size());
        case FERNLOCK_STREAM_SET_LENGTH:
            if (!self.writable || offset < 0 || static_cast<std::uint64_t>(offset) > self.data.size() + (64u << 20)) {
                return self.asked_to_change = true, -1;
            }
            self.data.resize(static_cast<std::size_t>(offset));
            return 0;
        case FERNLOCK_STREAM_FLUSH: return 0;
        default: return -1;
        }
    }
};

std::uint32_t le32(ByteView b) {
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

void check_items_round_trip(ByteView data, std::uint8_t options) {
    if (data.size() < 4) return;
    const auto repeated =
        (options & 1) ? fernlock::ape::RepeatedKeys::Refuse : fernlock::ape::RepeatedKeys::Keep;
    const bool read_only = (options & 2) != 0;
    auto items = fernlock::ape::parse_ape_items(data.subspan(4), le32(data), repeated);
    if (!items) return;
    auto tag = fernlock::ape::serialise_ape_tag(*items, read_only);
    if (!tag) fault("accepted items do not serialise: " + tag.error());
    const Bytes& bytes = *tag;
    const fernlock::ape::ApeRangeReader read = [&bytes](std::uint64_t offset, std::uint64_t length)
        -> fernlock::Result<Bytes> {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    auto again = fernlock::ape::read_ape_tag_before(read, bytes.size(), repeated);
    if (!again) fault("a serialised tag does not parse: " + again.error());
    check(again->items == *items, "a serialised tag parses to other items");
    check(items->empty() || again->read_only == read_only, "a serialised tag lost its read-only flag");
    check(again->span_offset == 0 && again->span_size == bytes.size(), "a serialised tag is not one span");
}

// Reads the tag of `data` with `read_tag`, then rewrites it with its own
// items and reads again.
template <class Reader>
void check_rewrite(ByteView data, Reader read_tag) {
    MemoryFile source{Bytes(data.begin(), data.end())};
    auto source_stream = source.stream();
    auto tag = read_tag(source_stream);
    check(!source.asked_to_change, "a read asked to change the stream");
    if (!tag) return;
    check(tag->span_offset + tag->span_size <= data.size(), "the tag span passes the end of the stream");
    const std::uint64_t tail = data.size() - tag->span_offset - tag->span_size;
    check(tail == 0 || tail == 128, "the tag is followed by something else than an ID3v1 tail");

    MemoryFile edited{Bytes(data.begin(), data.end()), true};
    auto edited_stream = edited.stream();
    if (auto written = fernlock::ape::write_ape_tag_span(edited_stream, *tag); !written) {
        // Only a tag whose end looks like an ID3v1 tail is refused, untouched.
        check(written.error() == fernlock::ape::kTailLookalikeMessage, "a tag read cannot be written back: " +
                                                                           written.error());
        check(std::equal(data.begin(), data.end(), edited.data.begin(), edited.data.end()),
              "a refused rewrite changed the stream");
        return;
    }
    const Bytes& result = edited.data;
    check(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(tag->span_offset), result.begin()),
          "a rewrite changed the bytes before the tag");
    check(result.size() >= tail && std::equal(data.end() - static_cast<std::ptrdiff_t>(tail), data.end(),
                                              result.end() - static_cast<std::ptrdiff_t>(tail)),
          "a rewrite moved the ID3v1 tail off the end");

    if (tag->items.empty()) {
        // The tag is gone: whatever stood before it now ends the region.
        check(result.size() == data.size() - tag->span_size, "removing a tag left bytes of it");
        return;
    }
    MemoryFile reread{result};
    auto reread_stream = reread.stream();
    auto again = read_tag(reread_stream);
    if (!again) fault("a rewritten tag does not read: " + again.error());
    check(again->items == tag->items, "a rewritten tag reads other items");
    check(again->span_offset == tag->span_offset, "a rewritten tag moved");
    check(again->read_only == tag->read_only, "a rewritten tag lost its read-only flag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const ByteView data(bytes + 2, size - 2);
    switch (bytes[0] % 3) {
    case 0: check_items_round_trip(data, bytes[1]); break;
    case 1:
        check_rewrite(data, fernlock::tak::read_tak_tag);
        fuzz::check_adapter_edit(data, fuzz::kCommonEdits[bytes[1] % fuzz::kCommonEdits.size()]);
        break;
    default:
        check_rewrite(data, fernlock::ape::read_trailing_ape_tag);
        fuzz::check_adapter_edit(data, fuzz::kCommonEdits[bytes[1] % fuzz::kCommonEdits.size()]);
        break;
    }
    return 0;
}
