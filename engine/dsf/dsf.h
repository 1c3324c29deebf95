// The DSF module: the metadata of DSD stream files. A DSF file is three fixed
// chunks ('DSD ', 'fmt ', 'data') and an optional ID3v2 tag that the 'DSD '
// chunk points to. The fixed part is checked strictly; what the module does
// not model is reported and keeps the file read-only. An edit rewrites the
// tag and the 16 header bytes holding the total size and the metadata
// pointer, then reads the whole layout back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::dsf {

// The fixed chunks end here; the sample data starts at 92.
inline constexpr std::uint64_t kDsfHeaderLength = 92;
inline constexpr std::uint64_t kDsfDataChunkOffset = 80;
// A metadata region may hold a 16 MiB tag with its header.
inline constexpr std::uint64_t kMaxDsfMetadata = 16777226;

struct DsfLayout {
    std::vector<std::uint8_t> metadata;  // from the pointer to the end; empty without a tag
    std::vector<std::string> warnings;   // read-only causes in the order found
    std::uint64_t length = 0;
    std::uint64_t metadataOffset = 0;    // the pointer, or where a new tag would go (80 + D)
    std::uint64_t tagExtent = 0;         // 0 without a tag
    bool layoutReadOnly = false;
};

// Exactly `length` bytes from `offset`.
Result<std::vector<std::uint8_t>> read_dsf_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length);

Result<DsfLayout> read_dsf_layout(CallerStream& stream);

// The embedded tag's report with the DSF members set.
Result<json::Json> report_dsf(const DsfLayout& layout);

// Without edits the report; with edits (the stream is then writable) the tag
// is rewritten when they change it, and the report of the file read back.
media::MediaAnswer inspect_or_edit_dsf(CallerStream& stream, const json::Json* edits);

}  // namespace fernlock::dsf
