// libFuzzer target for the CAF module: the layout walk over an in-memory
// caller stream, the information chunk codec, the report and the edit path.
//
// Input: two control bytes, the file, then (after a separator) the edits.
//   byte 0 % 3   0: layout and report only; 1: fixed edits from a small
//                table (byte 1 picks the row); 2: the input's edits ({}
//                when it has none).
// Checks, besides crashes and sanitizer reports:
// - an accepted layout covers the file with contiguous chunks in order, at
//   most 65,536 of them, its information chunk is one of them, and its
//   warnings end with the picture warning;
// - the information taken encodes to a chunk that decodes to the same
//   entries and trailing bytes;
// - the report has 22 fields and at most 512 raw and custom entries;
// - a read never writes; an edit that answers ok leaves a file whose layout
//   reads again, with every chunk but the information chunks byte for byte
//   as before and in the same order; a refused edit before any write leaves
//   the file as it was.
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

constexpr std::uint64_t kFourGiB = 4294967296;

// An application-side caller stream over bytes in memory.
struct MemoryStream {
    Bytes data;
    bool writable = false;
    std::uint64_t position = 0;
    bool wrote = false;

    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        return static_cast<MemoryStream*>(user_data)->answer(op, offset, buffer, last);
    }

    std::int64_t answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last) {
        switch (op) {
        case FERNLOCK_STREAM_READ: {
            if (last < 0 || position >= data.size()) return last < 0 ? -1 : 0;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(last),
                                                                             data.size() - position));
            std::memcpy(buffer, data.data() + position, n);
            position += n;
            return static_cast<std::int64_t>(n);
        }
        case FERNLOCK_STREAM_WRITE: {
            check(writable, "a read-only call asked to write");
            if (last < 0 || position + static_cast<std::uint64_t>(last) > kFourGiB) return -1;
            wrote = true;
            const auto n = static_cast<std::size_t>(last);
            if (position + n > data.size()) data.resize(static_cast<std::size_t>(position + n));
            if (n > 0) std::memcpy(data.data() + position, buffer, n);
            position += n;
            return last;
        }
        case FERNLOCK_STREAM_SEEK: {
            std::int64_t base = 0;
            if (last == 1) base = static_cast<std::int64_t>(data.size());
            else if (last == 2) base = static_cast<std::int64_t>(position);
            else if (last != 0) return -1;
            if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return -1;
            const std::int64_t target = base + offset;
            if (target < 0 || static_cast<std::uint64_t>(target) > kFourGiB) return -1;
            position = static_cast<std::uint64_t>(target);
            return target;
        }
        case FERNLOCK_STREAM_LENGTH: return static_cast<std::int64_t>(data.size());
        case FERNLOCK_STREAM_SET_LENGTH:
            check(writable, "a read-only call asked to change the length");
            if (offset < 0 || static_cast<std::uint64_t>(offset) > data.size() + (64u << 20)) return -1;
            wrote = true;
            data.resize(static_cast<std::size_t>(offset));
            return 0;
        case FERNLOCK_STREAM_FLUSH: return 0;
        default: return -1;
        }
    }

    fernlock::CallerStream stream() { return fernlock::CallerStream(&MemoryStream::callback, this, writable); }
};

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

constexpr std::array<std::string_view, 8> kFixedEdits = {
    R"({"title":"Fuzzed title"})",
    R"({"title":"","comment":"a, b"})",
    R"({"year":"2001","track":"3","key":"C","bpm":"120"})",
    R"({"__values":{"artist":["A","B"],"genre":[]}})",
    R"({"__custom":{"Mood":["calm","warm"],"Gone":[]}})",
    R"({"__artwork":[]})",
    R"({"title":"A,B"})",
    R"({})",
};

void check_edit(ByteView file, const caf::CafLayout& before, std::string_view edits_text) {
    auto edits = json::parse(edits_text);
    if (!edits) return;
    MemoryStream memory{Bytes(file.begin(), file.end()), true};
    auto stream = memory.stream();
    auto answer = caf::inspect_or_edit_caf(stream, &*edits);
    if (!answer) {
        // Every refusal but those of the write and the read-back comes first.
        if (!memory.wrote) check(memory.data == Bytes(file.begin(), file.end()), "a refused edit changed the file");
        return;
    }
    MemoryStream reread{memory.data, false};
    auto reread_stream = reread.stream();
    auto after = caf::read_caf_layout(reread_stream);
    check(after.ok(), "an edited file does not read again");
    check(kept_chunks(*after, memory.data) == kept_chunks(before, file), "an edit changed a chunk other than info");
    if (!memory.wrote) check(memory.data == Bytes(file.begin(), file.end()), "an unchanged edit moved bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = bytes[0] % 3;
    const auto parts = split(ByteView(bytes + 2, size - 2), 2);
    const ByteView file = parts[0];

    MemoryStream memory{Bytes(file.begin(), file.end()), false};
    auto stream = memory.stream();
    auto layout = caf::read_caf_layout(stream);
    if (!layout) return 0;
    check_layout(*layout, file);

    if (mode == 1) check_edit(file, *layout, kFixedEdits[bytes[1] % kFixedEdits.size()]);
    if (mode == 2) check_edit(file, *layout, parts.size() > 1 ? as_text(parts[1]) : std::string_view("{}"));
    return 0;
}
