#include "dsf/dsf.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "core/byte_order.h"
#include "id3/legacy_header.h"
#include "id3/tag.h"
#include "media/embedded_id3.h"
#include "rich/edits.h"
#include "stream/span.h"

namespace fernlock::dsf {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using json::Json;

constexpr std::uint64_t kMaxDsfLength = 4294967296;
constexpr std::uint64_t kDsdChunkSize = 28;
constexpr std::uint64_t kFmtChunkSize = 52;
constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint64_t kSamplesPerBlock = 32768;
constexpr std::uint32_t kMaxSamplingFrequency = 50000000;
// The total size and the metadata pointer, two 64-bit fields from offset 12.
constexpr std::uint64_t kSizeFieldsOffset = 12;
constexpr std::uint64_t kSizeFieldsLength = 16;
// Channel count expected for each channel type 0 to 7 (type 0 never matches).
constexpr std::array<std::uint32_t, 8> kChannelsOfType = {0, 1, 2, 3, 4, 4, 5, 6};

constexpr const char* kReadOnlyChangeMessage = "DSF metadata is read only; unchanged copies preserve exact bytes";
constexpr const char* kLegacyWarning =
    "Older/special DSF ID3 is read only; container conversion review remains pending";

std::uint64_t le64(const Bytes& b, std::size_t at) { return read_le(b, at, 8); }

std::uint32_t le32(const Bytes& b, std::size_t at) { return static_cast<std::uint32_t>(read_le(b, at, 4)); }

void put_le64(Bytes& out, std::uint64_t v) { put_le(out, v, 8); }

bool has_id(const Bytes& b, std::size_t at, std::string_view id) {
    return std::equal(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t byte) { return static_cast<std::uint8_t>(c) == byte; });
}

void add_warning(std::vector<std::string>& warnings, std::string text) { warnings.push_back(std::move(text)); }

}  // namespace

Result<Bytes> read_dsf_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length) {
    if (!caller_stream_seek(stream, SeekFrom::start(offset))) return fail(kStreamFailedMessage);
    Bytes out(static_cast<std::size_t>(length));
    if (auto read = caller_stream_read_exact(stream, out); !read) return fail(read.take_error());
    return out;
}

Result<DsfLayout> read_dsf_layout(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(kStreamFailedMessage);
    if (*length < kDsfHeaderLength || *length > kMaxDsfLength) return fail("DSF size exceeds bounds");
    auto head = read_dsf_range(stream, 0, kDsfHeaderLength);
    if (!head) return fail(head.take_error());
    const Bytes& h = *head;

    if (!has_id(h, 0, "DSD ") || le64(h, 4) != kDsdChunkSize || !has_id(h, 28, "fmt ") ||
        le64(h, 32) != kFmtChunkSize || !has_id(h, 80, "data")) {
        return fail("Invalid DSF chunk headers");
    }
    const std::uint64_t declared_size = le64(h, 12);
    const std::uint64_t pointer = le64(h, 20);
    const std::uint32_t version = le32(h, 40);
    const std::uint32_t format_id = le32(h, 44);
    const std::uint32_t channel_type = le32(h, 48);
    const std::uint32_t channels = le32(h, 52);
    const std::uint32_t frequency = le32(h, 56);
    const std::uint32_t bits = le32(h, 60);
    const std::uint64_t samples = le64(h, 64);
    const std::uint32_t block_size = le32(h, 72);
    const std::uint32_t reserved = le32(h, 76);
    const std::uint64_t data_size = le64(h, 84);

    if (format_id != 0 || channels < 1 || channels > 6 || (bits != 1 && bits != 8) || block_size != kBlockSize ||
        frequency < 1 || frequency > kMaxSamplingFrequency || samples < 1) {
        return fail("Unsupported DSF audio description");
    }
    if (data_size < 12 || data_size > *length - kDsfDataChunkOffset) return fail("Invalid DSF Data extent");
    if (samples >= ~std::uint64_t{0} - 32766) return fail("DSF sample count overflow");
    const unsigned __int128 padded = static_cast<unsigned __int128>(channels) *
                                     ((samples + kSamplesPerBlock - 1) / kSamplesPerBlock) * kBlockSize;
    if (padded != data_size - 12) return fail("DSF sample count and padded Data size disagree");

    const std::uint64_t audio_end = kDsfDataChunkOffset + data_size;
    if (pointer != 0 && (pointer < audio_end || pointer > *length || *length - pointer < 10)) {
        return fail("Invalid DSF metadata pointer");
    }

    DsfLayout layout;
    layout.length = *length;
    layout.metadataOffset = pointer != 0 ? pointer : audio_end;
    if (declared_size != *length) {
        add_warning(layout.warnings, "Declared DSF size disagrees with physical file; metadata is read only");
    }
    if (version != 1 || reserved != 0) {
        add_warning(layout.warnings, "Unknown DSF version/reserved data retained read only");
    }
    if (channel_type >= kChannelsOfType.size() || kChannelsOfType[channel_type] != channels) {
        add_warning(layout.warnings, "Unknown/mismatched DSF channel type retained read only");
    }
    if ((pointer == 0 && *length != audio_end) || (pointer != 0 && pointer != audio_end)) {
        add_warning(layout.warnings, "Unmodeled DSF bytes outside Data/ID3 retained read only");
    }

    if (pointer != 0) {
        const std::uint64_t region = *length - pointer;
        if (region > kMaxDsfMetadata) return fail("DSF metadata exceeds 16 MiB");
        auto metadata = read_dsf_range(stream, pointer, region);
        if (!metadata) return fail(metadata.take_error());
        const Bytes& m = *metadata;
        if (m.size() < 3 || !has_id(m, 0, "ID3")) return fail("DSF metadata pointer does not reference ID3");
        auto extent = id3::probe_legacy_header(m);
        if (!extent) return fail(extent.take_error());
        if (*extent > m.size()) return fail("Truncated DSF ID3");
        if (std::any_of(m.begin() + static_cast<std::ptrdiff_t>(*extent), m.end(), [](std::uint8_t b) { return b; })) {
            add_warning(layout.warnings, "Additional/unmodeled DSF trailing metadata retained read only");
        }
        layout.tagExtent = *extent;
        layout.metadata = std::move(metadata).value();
    }
    layout.layoutReadOnly = !layout.warnings.empty();
    return layout;
}

Result<Json> report_dsf(const DsfLayout& layout) {
    auto inspected = media::inspect_embedded_id3(layout.metadata);
    if (!inspected) return fail(inspected.take_error());
    Json report = std::move(inspected->report);
    const bool read_only = layout.layoutReadOnly || inspected->legacy;

    media::set_report_member(report, "format", "Dsf");
    media::set_report_member(report, "tagType", "Id3v2");
    media::set_report_member(report, "sourceReadOnly", read_only);
    media::set_report_member(report, "requiresConversion", false);
    media::set_report_member(report, "artworkWritable", !read_only);
    report.erase("audioOffset");

    Json& warnings = report["warnings"];
    if (!warnings.is_array()) warnings = Json::array();
    for (const auto& warning : layout.warnings) warnings.push_back(warning);
    if (inspected->legacy) warnings.push_back(kLegacyWarning);
    if (read_only) media::apply_embedded_read_only(report);
    return report;
}

media::MediaAnswer inspect_or_edit_dsf(CallerStream& stream, const Json* edits) {
    auto layout = read_dsf_layout(stream);
    if (!layout) return fail(layout.take_error());
    auto report = report_dsf(*layout);
    if (!report || edits == nullptr) return report;
    if (!edits->is_object()) return fail("Edits must be an object");

    static constexpr media::EmbeddedEditMessages kMessages{"Unknown DSF value field",
                                                           "Unknown/invalid DSF field edit"};
    auto changed = media::embedded_id3_edits_change(*edits, *report, kMessages);
    if (!changed) return fail(changed.take_error());
    if (!*changed) return report;
    if ((*report)["sourceReadOnly"].get<bool>()) return fail(kReadOnlyChangeMessage);

    auto old_tag = id3::parse_id3_tag(layout->metadata);
    if (!old_tag) return fail(old_tag.take_error());
    auto new_bytes = rich::apply_rich_edits(*old_tag, *edits);
    if (!new_bytes) return fail(new_bytes.take_error());
    auto new_tag = id3::parse_id3_tag(*new_bytes);
    if (!new_tag) return fail(new_tag.take_error());
    if (media::same_id3_frames(*old_tag, *new_tag)) return report;

    const std::uint64_t new_length = layout->length + new_bytes->size() - layout->tagExtent;
    if (new_length > kMaxDsfLength) return fail("Edited DSF exceeds 4 GiB");
    if (auto written = replace_stream_span(stream, layout->metadataOffset, layout->tagExtent, *new_bytes); !written) {
        return fail(written.take_error());
    }
    Bytes fields;
    put_le64(fields, new_length);
    put_le64(fields, layout->metadataOffset);
    if (auto written = replace_stream_span(stream, kSizeFieldsOffset, kSizeFieldsLength, fields); !written) {
        return fail(written.take_error());
    }

    auto reread = read_dsf_layout(stream);
    if (!reread) return fail(reread.take_error());
    if (reread->metadataOffset != layout->metadataOffset || reread->length != new_length ||
        reread->metadata.size() < new_bytes->size() ||
        !std::equal(new_bytes->begin(), new_bytes->end(), reread->metadata.begin())) {
        return fail("Exact DSF ID3/header readback failed");
    }
    return report_dsf(*reread);
}

}  // namespace fernlock::dsf
