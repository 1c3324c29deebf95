#include "dff/rewrite.h"

#include <algorithm>

#include "core/byte_order.h"
#include "dff/report.h"
#include "id3/legacy_header.h"
#include "id3/tag.h"
#include "rich/inspection.h"
#include "stream/span.h"

namespace fernlock::dff {

namespace {

using json::Json;

constexpr std::uint64_t kFormSizeOffset = 4;

void store_be64(Bytes& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

const Json kNull;

const Json& member_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

}  // namespace

Bytes build_dff_chunk(std::string_view id, std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(kDffChunkHeaderLength + payload.size() + 1);
    out.insert(out.end(), id.begin(), id.end());
    put_be(out, payload.size(), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() & 1) out.push_back(0);
    return out;
}

Result<DffSpan> build_dff_id3_chunk(CallerStream& stream, const DffLayout& layout, std::span<const std::uint8_t> tag) {
    Bytes payload(tag.begin(), tag.end());
    if (!layout.id3_payload.empty()) {
        auto extent = id3::probe_legacy_header(layout.id3_payload);
        if (!extent) return fail(extent.take_error());
        const auto kept = std::min<std::uint64_t>(*extent, layout.id3_payload.size());
        payload.insert(payload.end(), layout.id3_payload.begin() + static_cast<std::ptrdiff_t>(kept),
                       layout.id3_payload.end());
    }
    if (!layout.id3) return DffSpan{build_dff_chunk("ID3 ", payload), layout.length, 0};
    const DffChunkRecord& old = *layout.id3;
    if (!layout.id3_in_prop) return DffSpan{build_dff_chunk(old.id, payload), old.offset, old.extent()};

    const DffChunkRecord& prop = layout.prop;
    if (prop.size > kMaxDffMetadata) return fail(kDffMetadataTooLargeMessage);
    DffReader reader(stream);
    auto stored = read_dff_payload(reader, prop.offset, prop.size);
    if (!stored) return fail(stored.take_error());
    const std::uint64_t before = old.offset - (prop.offset + kDffChunkHeaderLength);
    const std::uint64_t after = before + old.extent();
    if (after > stored->size()) return fail("Invalid DFF chunk header/extent");
    Bytes rebuilt(stored->begin(), stored->begin() + static_cast<std::ptrdiff_t>(before));
    const Bytes id3_chunk = build_dff_chunk(old.id, payload);
    rebuilt.insert(rebuilt.end(), id3_chunk.begin(), id3_chunk.end());
    rebuilt.insert(rebuilt.end(), stored->begin() + static_cast<std::ptrdiff_t>(after), stored->end());
    return DffSpan{build_dff_chunk(prop.id, rebuilt), prop.offset, prop.extent()};
}

Result<std::uint64_t> relocate_dff_offset(std::span<const DffRelocation> relocations, std::uint64_t offset) {
    __int128 moved = offset;
    for (const auto& r : relocations) {
        if (r.start + r.old_length <= offset) moved += static_cast<__int128>(r.new_length) - r.old_length;
    }
    if (moved < 0 || moved > static_cast<__int128>(kMaxDffLength)) return fail("DFF relocated offset exceeds bounds");
    return static_cast<std::uint64_t>(moved);
}

Result<Json> rewrite_dff(CallerStream& stream, const DffLayout& layout, std::vector<DffSpan> spans, Bytes tag,
                         const Json& inspection) {
    std::vector<DffRelocation> relocations;
    relocations.reserve(spans.size());
    for (const auto& span : spans) relocations.push_back({span.start, span.old_length, span.bytes.size()});

    std::vector<chapters::DffSoundChunk> sound;
    bool sound_moves = false;
    for (const auto& chunk : layout.chunks) {
        if (chunk.id != "DSD " && chunk.id != "DST ") continue;
        sound.push_back({chunk.offset, chunk.size});
        const std::uint64_t start = chunk.offset + kDffChunkHeaderLength;
        if (auto moved = relocate_dff_offset(relocations, start); moved && *moved != start) sound_moves = true;
    }

    const Json& chapters = member_or_null(inspection, "chapters");
    if (sound_moves && chapters.is_array() && !chapters.empty()) {
        const Bytes before = tag;
        if (auto moved = chapters::relocate_dff_chapter_offsets(tag, sound, relocations); !moved) {
            return fail(moved.take_error());
        }
        if (tag != before) {
            auto span = build_dff_id3_chunk(stream, layout, tag);
            if (!span) return fail(span.take_error());
            auto same = std::find_if(spans.begin(), spans.end(), [&](const DffSpan& s) { return s.start == span->start; });
            if (same != spans.end()) {
                *same = std::move(span).value();
            } else {
                spans.push_back(std::move(span).value());
            }
        }
    }

    auto final_tag = id3::parse_id3_tag(tag);
    if (!final_tag) return fail(final_tag.take_error());
    const Json final_inspection = rich::inspect_rich_metadata(*final_tag);

    auto new_length = relocate_dff_offset(relocations, layout.length);
    if (!new_length) return fail(new_length.take_error());

    if (layout.dst_index) {
        const DffChunkRecord& index_chunk = *layout.dst_index;
        if (index_chunk.size > kMaxDffMetadata) return fail(kDffMetadataTooLargeMessage);
        DffReader reader(stream);
        auto stored = read_dff_payload(reader, index_chunk.offset, index_chunk.size);
        if (!stored) return fail(stored.take_error());
        Bytes index = *stored;
        const std::size_t entries = std::min<std::size_t>(layout.dst_frames.size(), index.size() / 12);
        for (std::size_t i = 0; i < entries; ++i) {
            auto moved = relocate_dff_offset(relocations, layout.dst_frames[i].offset);
            if (!moved) return fail(moved.take_error());
            store_be64(index, 12 * i, *moved);
        }
        if (index != *stored) {
            spans.push_back({build_dff_chunk(index_chunk.id, index), index_chunk.offset, index_chunk.extent()});
        }
    }

    for (const auto& span : spans) {
        if (span.bytes.size() > kMaxDffMetadata) {
            return fail("DFF changed metadata exceeds the complete 16 MiB span budget");
        }
    }
    std::stable_sort(spans.begin(), spans.end(), [](const DffSpan& a, const DffSpan& b) { return a.start > b.start; });
    for (const auto& span : spans) {
        if (auto written = replace_stream_span(stream, span.start, span.old_length, span.bytes); !written) {
            return fail(written.take_error());
        }
    }
    Bytes form_size;
    put_be(form_size, *new_length - 12, 8);
    if (auto written = replace_stream_span(stream, kFormSizeOffset, 8, form_size); !written) {
        return fail(written.take_error());
    }

    auto reread = read_dff_layout(stream);
    if (!reread) return fail(reread.take_error());
    auto report = report_dff(*reread);
    if (!report) return fail(report.take_error());
    bool agrees = !member_or_null(*report, "sourceReadOnly").is_boolean() ||
                  !member_or_null(*report, "sourceReadOnly").get<bool>();
    agrees = agrees && reread->length == *new_length;
    for (const char* key : {"fields", "multiple", "artwork", "custom", "chapters", "lyrics"}) {
        agrees = agrees && json::equal(member_or_null(*report, key), member_or_null(final_inspection, key));
    }
    if (!agrees) return fail("DFF complete metadata/index readback failed");
    return report;
}

}  // namespace fernlock::dff
