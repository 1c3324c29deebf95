// libFuzzer target for the CAF module: the layout walk over an in-memory
// caller stream, the information chunk codec, the report and the edit path.
//
// Input: two control bytes, the file, then (after a separator) the edits.
//   byte 0 % 3   0: layout and report only; 1: one of the common edits
//                (byte 1 picks the row); 2: the input's edits ({} when it
//                has none). Edits go through the media adapter.
// Checks, besides crashes and sanitizer reports:
// - an accepted layout covers the file with contiguous chunks in order, at
//   most 65,536 of them, its information chunk is one of them, and its
//   warnings end with the picture warning;
// - the information taken encodes to a chunk that decodes to the same
//   entries and trailing bytes;
// - the report has 22 fields and at most 512 raw and custom entries;
// - a read never writes; every edit holds the rule of every edit
//   (check_adapter_edit: refused, the file is unchanged; accepted, it reads
//   again to the values reported with the data chunk unchanged), and an
//   accepted one keeps every chunk but the information chunks byte for byte
//   and in order.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caf/caf.h"
#include "caf/layout.h"
#include "caf/report.h"
#include "fuzz/fuzz_support.h"
#include "json/json.h"
#include "stream/caller_stream.h"

namespace caf = fernlock::caf;
namespace json = fernlock::json;

namespace {

using namespace fuzz;

// A stream over `memory` as the modules see it.
fernlock::CallerStream stream_over(MemoryStream& memory) {
    return fernlock::CallerStream(&MemoryStream::callback, &memory, memory.writable);
}

// The chunks other than "info", each with its whole bytes, in file order.
std::vector<Bytes> kept_chunks(const caf::CafLayout& layout, ByteView file) {
    std::vector<Bytes> out;
    for (const auto& chunk : layout.chunks) {
        if (chunk.type == caf::fourcc("info")) continue;
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(chunk.offset);
        out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(caf::kChunkHeaderLength + chunk.size));
    }
    return out;
}

void check_layout(const caf::CafLayout& layout, ByteView file) {
    check(!layout.chunks.empty() && layout.chunks.size() <= caf::kMaxChunks, "chunk count out of bounds");
    std::uint64_t at = caf::kFileHeaderLength;
    for (const auto& chunk : layout.chunks) {
        check(chunk.offset == at, "chunks are not contiguous");
        at += caf::kChunkHeaderLength + chunk.size;
    }
    check(at == file.size(), "the chunks do not end with the file");
    check(layout.chunks.front().type == caf::fourcc("desc"), "the first chunk is not the description");
    if (layout.information_present) {
        check(layout.information_index < layout.chunks.size() &&
                  layout.chunks[layout.information_index].type == caf::fourcc("info"),
              "the information index names another chunk");
    } else {
        check(layout.information.entries.empty() && layout.information.trailing.empty(), "information without a chunk");
    }
    check(!layout.warnings.empty() && layout.warnings.back() == caf::kPictureWarning, "the picture warning is missing");
    check(layout.information.entries.size() <= caf::kMaxInfoEntries, "too many entries");
    for (const auto& entry : layout.information.entries) check(!entry.key.empty(), "an empty key");

    if (auto encoded = caf::encode_caf_information(layout.information)) {
        const ByteView body = ByteView(*encoded).subspan(caf::kChunkHeaderLength);
        auto decoded = caf::decode_caf_information(body);
        check(decoded.ok() && *decoded == layout.information, "the information does not survive its encoding");
    }

    const json::Json report = caf::report_caf_info(layout);
    check(report["fields"].size() == 22 && report["multiple"].size() == 22, "the report lacks fields");
    check(report["raw"].size() <= caf::kMaxReportEntries && report["custom"].size() <= caf::kMaxReportEntries,
          "the report lists too many entries");
    (void)json::dump(report);
}

// The rule of every edit through the adapter, and on top of it: every chunk
// but the information chunks stays byte for byte as it was, in order.
void check_edit(ByteView file, const caf::CafLayout& before, std::string_view edits_text) {
    const AdapterRun edited = check_adapter_edit(file, edits_text);
    if (!edited.reply.ok) return;
    MemoryStream reread{edited.stream.data};
    auto reread_stream = stream_over(reread);
    auto after = caf::read_caf_layout(reread_stream);
    check(after.ok(), "an edited file does not read again");
    check(kept_chunks(*after, edited.stream.data) == kept_chunks(before, file),
          "an edit changed a chunk other than info");
    if (!edited.stream.changed) check(edited.stream.data == Bytes(file.begin(), file.end()), "an unchanged edit moved bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = bytes[0] % 3;
    const auto parts = split(ByteView(bytes + 2, size - 2), 2);
    const ByteView file = parts[0];

    MemoryStream memory{Bytes(file.begin(), file.end())};
    auto stream = stream_over(memory);
    auto layout = caf::read_caf_layout(stream);
    check(!memory.asked_to_change_read_only, "a read asked to write");
    if (!layout) return 0;
    check_layout(*layout, file);

    if (mode == 1) check_edit(file, *layout, kCommonEdits[bytes[1] % kCommonEdits.size()]);
    if (mode == 2) check_edit(file, *layout, parts.size() > 1 ? as_text(parts[1]) : std::string_view("{}"));
    return 0;
}
