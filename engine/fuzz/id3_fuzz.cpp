// libFuzzer target for the ID3v2 byte layer: the strict tag parser, both
// header probes (also through their C entries), unsynchronisation decoding
// and the extended header reader. Besides crashes and sanitizer reports it
// checks a few invariants that must hold for every input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fernlock.h"
#include "id3/legacy_header.h"
#include "id3/tag.h"
#include "id3/unsync.h"
#include "id3/writer.h"

namespace id3 = fernlock::id3;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void fuzz_tag(id3::ByteView data) {
    auto header = id3::parse_id3_header(data);
    auto legacy = id3::probe_legacy_header(data);
    // Whatever the strict header accepts, the legacy probe measures the same.
    if (header) {
        check(legacy.ok() && *legacy == *header);
        check(*header == 0 || (*header >= 10 && *header <= id3::kMaxTagBodySize + 10));
    }
    if (legacy) check(*legacy <= id3::kMaxLegacyExtent);

    auto tag = id3::parse_id3_tag(data);
    if (!tag) return;
    check(tag->size <= data.size());
    check(tag->frames.size() <= id3::kMaxFrames);
    check(tag->fields.size() <= 7);
    id3::Bytes area;
    for (const auto& frame : tag->frames) {
        check(frame.id.size() == 4 && !frame.payload.empty());
        check(frame.raw.size() == frame.payload.size() + 10);
        area.insert(area.end(), frame.raw.begin(), frame.raw.end());
    }
    check(area.size() + 10 <= tag->size || tag->size == 0);
    if (tag->size == 0) return;

    // Frames written back without padding parse to the same frames.
    auto rebuilt = id3::build_id3_tag(tag->version, area);
    check(rebuilt.ok());
    auto again = id3::parse_id3_tag(*rebuilt);
    check(again.ok());
    check(again->frames.size() == tag->frames.size());
    check(again->fields == tag->fields);
    for (std::size_t i = 0; i < tag->frames.size(); ++i) check(again->frames[i].raw == tag->frames[i].raw);
}

void fuzz_layers(id3::ByteView data) {
    auto decoded = id3::decode_unsynchronization(data);
    if (decoded) check(decoded->size() <= data.size());

    for (std::uint8_t version : {2, 3, 4}) {
        auto extended = id3::read_extended_header(data, version, true);
        if (extended) check(extended->frames_start <= data.size());
    }
    auto comment = id3::parse_comment_frame(data);
    if (comment) check(comment->description.size() + comment->text.size() + 5 <= data.size());
    (void)id3::legacy_crc32(data);
}

// The C probes answer what the byte layer measures for the first ten bytes
// at most (-1 for a refusal), and refuse more than ten bytes.
void fuzz_probe_entries(id3::ByteView data) {
    const id3::ByteView head = data.first(std::min<std::size_t>(data.size(), 10));
    const auto expected = [](const auto& extent) { return extent ? static_cast<std::int64_t>(extent.value()) : -1; };
    const std::uint8_t* pointer = data.empty() ? reinterpret_cast<const std::uint8_t*>("") : data.data();
    check(fernlock_id3_header_probe(pointer, head.size()) == expected(id3::parse_id3_header(head)));
    check(fernlock_legacy_header_probe(pointer, head.size()) == expected(id3::probe_legacy_header(head)));
    if (data.size() > 10) {
        check(fernlock_id3_header_probe(data.data(), data.size()) == -1);
        check(fernlock_legacy_header_probe(data.data(), data.size()) == -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const id3::ByteView data(bytes, size);
    fuzz_tag(data);
    fuzz_layers(data);
    fuzz_probe_entries(data);
    return 0;
}
