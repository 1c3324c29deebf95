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
// - every edit goes through the media adapter and holds the rule of every
//   edit (check_adapter_edit: refused, the file is unchanged; accepted, it
//   reads again to the values reported, with the audio unchanged); an
//   accepted edit that wrote leaves a file that reads again without
//   warnings.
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

// A stream over `memory` as the modules see it.
fernlock::CallerStream stream_over(MemoryStream& memory) {
    return fernlock::CallerStream(&MemoryStream::callback, &memory, memory.writable);
}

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
    auto stream = stream_over(s);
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
    auto stream = stream_over(s);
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
    check(!s.asked_to_change_read_only && s.data == file, "reading changed the file");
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
    const AdapterRun edited = check_adapter_edit(file, fernlock::json::dump(edits));
    if (!edited.reply.ok) return 0;
    check_report(edited.reply.value, "edit report");
    const Bytes& result = edited.stream.data;
    if (!edited.stream.changed) {
        check(result == file, "edit without writes changed the file");
        return 0;
    }
    MemoryStream again{result};
    auto reread = stream_over(again);
    if (is_dsf) {
        auto layout = fernlock::dsf::read_dsf_layout(reread);
        check(layout && !layout->layoutReadOnly, "edited DSF reads cleanly");
    } else if (file.size() >= 16 && std::memcmp(file.data(), "FRM8", 4) == 0 && std::memcmp(file.data() + 12, "DSD ", 4) == 0) {
        auto layout = fernlock::dff::read_dff_layout(reread);
        check(layout && !layout->read_only, "edited DFF reads cleanly");
        check(sound && dff_sound(result) == sound, "DFF sound kept");
    }
    return 0;
}
