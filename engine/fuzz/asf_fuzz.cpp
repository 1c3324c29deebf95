// libFuzzer target for the ASF module over an in-memory stream: the input is
// a whole file. Besides crashes and sanitizer reports it checks that every
// header the reader accepts serialises back to the very bytes read, that the
// report never fails but for too many pictures, and that an edit through the
// media adapter (one of the common edits, picked by the input's size) holds
// the rule of every edit (fuzz_support.h): refused, the file is unchanged;
// accepted, it reads again to the values reported, with everything after the
// header object unchanged. A read-only source is never written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "asf/asf.h"
#include "asf/header.h"
#include "asf/report.h"
#include "fernlock.h"
#include "fuzz_support.h"
#include "json/json.h"

namespace asf = fernlock::asf;

namespace {

// A file in memory behind the caller stream callback.
struct MemoryFile {
    std::vector<std::uint8_t> data;
    std::uint64_t position = 0;

    static std::int64_t callback(void* self_pointer, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        auto* self = static_cast<MemoryFile*>(self_pointer);
        auto& data = self->data;
        switch (op) {
        case FERNLOCK_STREAM_READ: {
            if (last < 0) return -1;
            const std::uint64_t left = self->position < data.size() ? data.size() - self->position : 0;
            const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), left);
            if (n > 0) std::memcpy(buffer, data.data() + self->position, n);
            self->position += n;
            return static_cast<std::int64_t>(n);
        }
        case FERNLOCK_STREAM_WRITE: {
            if (last < 0) return -1;
            const std::uint64_t end = self->position + static_cast<std::uint64_t>(last);
            if (end > data.size()) data.resize(end);
            if (last > 0) std::memcpy(data.data() + self->position, buffer, static_cast<std::size_t>(last));
            self->position = end;
            return last;
        }
        case FERNLOCK_STREAM_SEEK: {
            const std::int64_t base = last == 0 ? 0 : last == 1 ? static_cast<std::int64_t>(data.size())
                                                                : static_cast<std::int64_t>(self->position);
            if (last < 0 || last > 2 || base + offset < 0) return -1;
            self->position = static_cast<std::uint64_t>(base + offset);
            return base + offset;
        }
        case FERNLOCK_STREAM_LENGTH: return static_cast<std::int64_t>(data.size());
        case FERNLOCK_STREAM_SET_LENGTH:
            if (offset < 0) return -1;
            data.resize(static_cast<std::size_t>(offset));
            return 0;
        case FERNLOCK_STREAM_FLUSH: return 0;
        default: return -1;
        }
    }
};

fernlock::Result<asf::AsfLayout> read_layout(MemoryFile& file, bool writable) {
    file.position = 0;
    fernlock::CallerStream stream(&MemoryFile::callback, &file, writable);
    return asf::read_asf_layout(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    MemoryFile file{std::vector<std::uint8_t>(bytes, bytes + size)};
    auto layout = read_layout(file, false);
    if (!layout) return 0;
    const auto& header_bytes = layout->header_bytes;
    fuzz::check(header_bytes.size() + asf::kDataHeadLength <= size, "header leaves room for the Data Object");
    fuzz::check(std::equal(header_bytes.begin(), header_bytes.end(), bytes), "header bytes are the file's");

    auto written = asf::serialize_asf_header(layout->header);
    fuzz::check(written.ok(), "an accepted header serialises");
    fuzz::check(written.value() == header_bytes, "an accepted header serialises to the bytes read");

    auto report = asf::report_asf(layout->header);
    fuzz::check(report.ok() || report.error() == asf::kTooManyPicturesMessage, "the report fails only for pictures");
    if (!report) return 0;
    fuzz::check((*report)["sourceReadOnly"] == layout->header.source_read_only, "the report carries the flag");

    // An edit through the adapter holds the rule of every edit; a read-only
    // source is never written.
    const std::string_view edits = fuzz::kCommonEdits[size % fuzz::kCommonEdits.size()];
    const fuzz::AdapterRun edited = fuzz::check_adapter_edit(fuzz::ByteView(bytes, size), edits);
    if (layout->header.source_read_only) {
        fuzz::check(!edited.reply.ok || edited.stream.data == std::vector<std::uint8_t>(bytes, bytes + size),
                    "a read-only source is never written");
    }
    return 0;
}
