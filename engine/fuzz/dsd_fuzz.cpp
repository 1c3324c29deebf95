// Fuzz target of the DSF and DFF modules over an in-memory caller stream.
//
// Input: one control byte, the file, then (after a separator) the edits.
//   byte 0 bit 0: 0 only reads, 1 also edits (the input's edits, {} when it
//   has none; "title" from a fixed table when bit 1 is set and no edits
//   follow; bits 2-3 pick the native DFF policy, 0 for none).
// Both readers see every file. Checks:
// - reading never writes and leaves the bytes as they were;
// - a layout stays inside the stream (DSF tag and pointer, DFF chunks, DST
//   frames inside their sound chunk); a report has no audioOffset, and a
//   read-only report offers nothing writable and marks every artwork and
//   custom entry readOnly;
// - an edit that answers ok leaves a file that reads again without
//   warnings, with the sound data unchanged; one that is refused before
//   anything was written leaves every byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "dff/dff.h"
#include "dff/layout.h"
#include "dff/report.h"
#include "dsf/dsf.h"
#include "fuzz/fuzz_support.h"
#include "json/json.h"

namespace {

using namespace fuzz;
using fernlock::json::Json;

struct MemoryStream {
    Bytes data;
    std::uint64_t position = 0;
    bool wrote = false;

    static std::int64_t callback(void* user, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        auto* s = static_cast<MemoryStream*>(user);
        switch (op) {
        case FERNLOCK_STREAM_READ: {
            if (last < 0) return -1;
            if (s->position >= s->data.size()) return 0;
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(last), s->data.size() - s->position));
            std::memcpy(buffer, s->data.data() + s->position, n);
            s->position += n;
            return static_cast<std::int64_t>(n);
        }
        case FERNLOCK_STREAM_WRITE: {
            if (last < 0) return -1;
            s->wrote = true;
            const auto n = static_cast<std::size_t>(last);
            if (s->position + n > s->data.size()) s->data.resize(static_cast<std::size_t>(s->position + n));
            if (n > 0) std::memcpy(s->data.data() + s->position, buffer, n);
            s->position += n;
            return last;
        }
        case FERNLOCK_STREAM_SEEK: {
            std::int64_t base = last == 1 ? static_cast<std::int64_t>(s->data.size())
                                : last == 2 ? static_cast<std::int64_t>(s->position)
                                            : 0;
            if (base + offset < 0) return -1;
            s->position = static_cast<std::uint64_t>(base + offset);
            return static_cast<std::int64_t>(s->position);
        }
        case FERNLOCK_STREAM_LENGTH: return static_cast<std::int64_t>(s->data.size());
        case FERNLOCK_STREAM_SET_LENGTH:
            if (offset < 0) return -1;
            s->wrote = true;
            s->data.resize(static_cast<std::size_t>(offset));
            return 0;
        case FERNLOCK_STREAM_FLUSH: return 0;
        default: return -1;
        }
    }

    fernlock::CallerStream stream(bool writable) { return {&MemoryStream::callback, this, writable}; }
};

void check_report(const Json& report, std::string_view what) {
    check(report.is_object() && !report.contains("audioOffset"), what);
    if (report.value("sourceReadOnly", false)) {
        check(report["writableFields"].empty() && report["multiWritableFields"].empty(), what);
        check(report["artworkWritable"] == false && report["customWritable"] == false, what);
        for (const char* list : {"artwork", "custom"}) {
            for (const auto& entry : report[list]) check(entry.value("readOnly", false), what);
        }
    }
}

// The bytes of the sound data, or nothing when the file does not read.
std::optional<Bytes> dff_sound(const Bytes& file) {
    MemoryStream s{file};
    auto stream = s.stream(false);
    auto layout = fernlock::dff::read_dff_layout(stream);
    if (!layout) return std::nullopt;
    for (const auto& c : layout->chunks) {
        if (c.id == "DSD " || c.id == "DST ") {
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(c.offset + 12),
                         file.begin() + static_cast<std::ptrdiff_t>(c.offset + 12 + c.size));
        }
    }
    return std::nullopt;
}

void read_both(const Bytes& file) {
    MemoryStream s{file};
    auto stream = s.stream(false);
    if (auto layout = fernlock::dsf::read_dsf_layout(stream)) {
        check(layout->metadataOffset <= layout->length && layout->tagExtent <= layout->metadata.size(), "dsf layout");
        check(layout->length == file.size(), "dsf length");
        if (auto report = fernlock::dsf::report_dsf(*layout)) check_report(*report, "dsf report");
    }
    if (auto layout = fernlock::dff::read_dff_layout(stream)) {
        for (const auto& c : layout->chunks) check(c.offset + c.extent() <= file.size(), "dff chunk extent");
        check(layout->read_only == !layout->warnings.empty() && layout->warnings.size() <= 128, "dff warnings");
        if (auto report = fernlock::dff::report_dff(*layout)) check_report(*report, "dff report");
    }
    check(!s.wrote && s.data == file, "reading changed the file");
}

const char* const kTitles[] = {"New Title", "", "Caf\xc3\xa9", "A much longer title than any before it"};
const char* const kPolicies[] = {nullptr, "sync", "preserve", "remove"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    const auto parts = split(ByteView(data + 1, size - 1), 2);
    const Bytes file(parts[0].begin(), parts[0].end());
    if (file.size() > (1u << 22)) return 0;
    read_both(file);
    if (!(control & 1)) return 0;

    Json edits = Json::object();
    if (parts.size() > 1) {
        auto parsed = fernlock::json::parse(as_text(parts[1]));
        if (!parsed) return 0;
        edits = std::move(parsed).value();
    } else if (control & 2) {
        edits["title"] = kTitles[(control >> 4) & 3];
    }
    if (const char* policy = kPolicies[(control >> 2) & 3]; policy != nullptr && edits.is_object()) {
        edits["__dff"] = Json{{"native", policy}};
    }

    const bool is_dsf = file.size() >= 4 && std::memcmp(file.data(), "DSD ", 4) == 0;
    const std::optional<Bytes> sound = is_dsf ? std::nullopt : dff_sound(file);
    MemoryStream s{file};
    auto stream = s.stream(true);
    auto answer = is_dsf ? fernlock::dsf::inspect_or_edit_dsf(stream, &edits)
                         : fernlock::dff::inspect_or_edit_dff(stream, &edits);
    if (!answer) {
        if (!s.wrote) check(s.data == file, "refused edit changed the file");
        return 0;
    }
    check_report(*answer, "edit report");
    if (!s.wrote) {
        check(s.data == file, "edit without writes changed the file");
        return 0;
    }
    MemoryStream again{s.data};
    auto reread = again.stream(false);
    if (is_dsf) {
        auto layout = fernlock::dsf::read_dsf_layout(reread);
        check(layout && !layout->layoutReadOnly, "edited DSF reads cleanly");
        const std::size_t audio_end = std::min<std::size_t>(file.size(), layout->metadataOffset);
        check(std::equal(file.begin() + 28, file.begin() + static_cast<std::ptrdiff_t>(audio_end), s.data.begin() + 28),
              "DSF audio kept");
    } else {
        auto layout = fernlock::dff::read_dff_layout(reread);
        check(layout && !layout->read_only, "edited DFF reads cleanly");
        check(sound && dff_sound(s.data) == sound, "DFF sound kept");
    }
    return 0;
}
