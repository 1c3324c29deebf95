#include "mp4/scan.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/kept_buffer.h"
#include "mp4/ilst.h"

namespace fernlock::mp4 {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool all_zero(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

// Counts a header and checks that one fits before the parent's end.
Status count_header(BoxCounter& counter, std::uint64_t position, std::uint64_t parent_end) {
    ++counter.count;
    if (counter.count > kMaxBoxHeaders || position > parent_end || parent_end - position < 8) {
        return fail(kBoxBoundsMessage);
    }
    return {};
}

// The box a header describes: `head` is its first 8 bytes, `large` the 8
// after them when the compact size is 1 (else null).
Result<Mp4Box> header_box(const std::uint8_t* head, const std::uint8_t* large, std::uint64_t position,
                          std::uint64_t parent_end) {
    Mp4Box box;
    std::copy(head + 4, head + 8, box.type.begin());
    box.start = position;
    const std::uint32_t compact = be32(head);
    std::uint64_t size = compact;
    std::uint64_t header = 8;
    if (compact == 0) {
        box.size_form = BoxSize::ToEnd;
        size = parent_end - position;
    } else if (compact == 1) {
        box.size_form = BoxSize::Large;
        size = be64(large);
        header = 16;
    }
    if (size < header || size > parent_end - position) return fail(kBoxOutsideMessage);
    box.payload = position + header;
    box.end = position + size;
    return box;
}

// The scan reads through one of two sources with the same operations: the
// stream itself, or a box read whole into memory.
struct StreamSource {
    CallerStream& stream;
    std::uint64_t length;      // of the stream
    std::uint64_t load_limit;  // boxes up to this size are walked in memory

    Result<Mp4Box> header(std::uint64_t position, std::uint64_t parent_end, BoxCounter& counter) {
        return read_mp4_box_header(stream, position, parent_end, counter);
    }

    // The first `N` payload bytes of `box`; the stream stands at the payload.
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> leading(const Mp4Box&) {
        std::array<std::uint8_t, N> bytes{};
        if (auto read = caller_stream_read_exact(stream, bytes); !read) return fail(read.take_error());
        return bytes;
    }
};

struct MemorySource {
    std::span<const std::uint8_t> bytes;  // the stream's bytes from `base` on
    std::uint64_t base;
    std::uint64_t length;                 // of the stream

    // As read_mp4_box_header, for a parent inside the loaded bytes.
    Result<Mp4Box> header(std::uint64_t position, std::uint64_t parent_end, BoxCounter& counter) {
        if (auto counted = count_header(counter, position, parent_end); !counted) return fail(counted.take_error());
        const std::uint8_t* head = bytes.data() + (position - base);
        const std::uint8_t* large = nullptr;
        if (be32(head) == 1) {
            // The large size can lie past the parent and past the loaded box.
            // Read through the stream it would either come from what follows
            // the box, making the box larger than its parent, or end the
            // stream.
            if (position + 16 > base + bytes.size()) {
                return fail(position + 16 > length ? kFillBufferMessage : kBoxOutsideMessage);
            }
            large = head + 8;
        }
        return header_box(head, large, position, parent_end);
    }

    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> leading(const Mp4Box& box) {
        std::array<std::uint8_t, N> out{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(box.payload - base), N, out.begin());
        return out;
    }
};

// The items of an ilst: only the headers of their children and the first
// bytes of data, mean and name boxes are looked at.
template <class Source>
Status scan_ilst_items(Source& source, const Mp4Box& ilst, Mp4ScanState& state) {
    for (std::uint64_t at = ilst.payload; at < ilst.end;) {
        auto item = source.header(at, ilst.end, state.counter);
        if (!item) return fail(item.take_error());
        at = item->end;
        if (item->is("free") || item->is("skip")) continue;
        for (std::uint64_t child_at = item->payload; child_at < item->end;) {
            auto child = source.header(child_at, item->end, state.counter);
            if (!child) return fail(child.take_error());
            child_at = child->end;
            const std::uint64_t payload_length = child->end - child->payload;
            if (child->is("data")) {
                if (payload_length < 8) return fail("Truncated MP4 data header");
                auto head = source.template leading<8>(*child);
                if (!head) return fail(head.take_error());
                const auto& h = *head;
                if (h[0] != 0 || !all_zero(std::span(h).subspan(4))) state.read_only = true;
            } else if (child->is("mean") || child->is("name")) {
                if (payload_length < 4) return fail("Truncated MP4 freeform header");
                auto head = source.template leading<4>(*child);
                if (!head) return fail(head.take_error());
                if (!all_zero(*head)) state.read_only = true;
            } else {
                state.read_only = true;
            }
        }
    }
    return {};
}

template <class Source>
Status scan_boxes(Source& source, std::uint64_t start, std::uint64_t end, int depth, Mp4ScanState& state);

// Inside a box the scan enters: an ilst's items, or a container's children.
template <class Source>
Status enter_box(Source& source, const Mp4Box& box, int depth, Mp4ScanState& state) {
    if (box.is("ilst")) {
        state.ilst_seen = true;
        state.ilst = box;
        state.ilst_parents = state.path;
        return scan_ilst_items(source, box, state);
    }
    std::uint64_t children = box.payload;
    if (box.is("meta")) {
        if (box.end - box.payload < 4) return fail("Truncated MP4 metadata container");
        auto head = source.template leading<4>(box);
        if (!head) return fail(head.take_error());
        if (!all_zero(*head)) state.read_only = true;
        children += 4;
    }
    state.path.push_back(box);
    auto inner = scan_boxes(source, children, box.end, depth + 1, state);
    state.path.pop_back();
    return inner;
}

// A box the stream walk enters, read whole when it is small enough and
// holds at least one header (so that the walk would have read there too).
Status enter_streamed_box(StreamSource& source, const Mp4Box& box, int depth, Mp4ScanState& state) {
    const std::uint64_t payload_length = box.end - box.payload;
    if (box.size() > source.load_limit || payload_length < 8) return enter_box(source, box, depth, state);

    if (auto moved = caller_stream_seek(source.stream, SeekFrom::start(box.payload)); !moved) {
        return fail(moved.take_error());
    }
    Bytes loaded = take_kept_buffer<Bytes>();
    loaded.resize(static_cast<std::size_t>(payload_length));
    if (auto read = caller_stream_read_exact(source.stream, loaded); !read) return fail(read.take_error());
    MemorySource memory{loaded, box.payload, source.length};
    const bool ilst_before = state.ilst_seen;
    if (auto inside = enter_box(memory, box, depth, state); !inside) return inside;
    if (!ilst_before && state.ilst_seen) {
        state.loaded = std::move(loaded);
        state.loaded_base = box.payload;
    } else {
        keep_buffer(std::move(loaded));
    }
    return {};
}

template <class Source>
Status scan_boxes(Source& source, std::uint64_t start, std::uint64_t end, int depth, Mp4ScanState& state) {
    for (std::uint64_t at = start; at < end;) {
        auto box = source.header(at, end, state.counter);
        if (!box) return fail(box.take_error());
        at = box->end;

        if (box->is("ilst")) {
            // At whatever depth; never searched for further containers.
            if (state.ilst_seen || box->size() > kMaxIlstBytes) return fail(kIlstMessage);
        } else if (depth >= 3 || !(box->is("moov") || box->is("udta") || box->is("meta"))) {
            continue;
        }
        Status inside;
        if constexpr (std::is_same_v<Source, StreamSource>) {
            inside = enter_streamed_box(source, *box, depth, state);
        } else {
            inside = enter_box(source, *box, depth, state);
        }
        if (!inside) return inside;
    }
    return {};
}

}  // namespace

Result<Mp4Box> read_mp4_box_header(CallerStream& stream, std::uint64_t position, std::uint64_t parent_end,
                                   BoxCounter& counter) {
    if (auto counted = count_header(counter, position, parent_end); !counted) return fail(counted.take_error());
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(position)); !moved) return fail(moved.take_error());
    std::array<std::uint8_t, 16> head{};
    if (auto read = caller_stream_read_exact(stream, std::span(head).first(8)); !read) return fail(read.take_error());
    const bool large = be32(head.data()) == 1;
    if (large) {
        if (auto read = caller_stream_read_exact(stream, std::span(head).subspan(8)); !read) {
            return fail(read.take_error());
        }
    }
    return header_box(head.data(), large ? head.data() + 8 : nullptr, position, parent_end);
}

Status scan_mp4_boxes(CallerStream& stream, std::uint64_t start, std::uint64_t end, int depth, Mp4ScanState& state) {
    // Nothing is loaded: every box is walked through the stream.
    StreamSource source{stream, end, 0};
    return scan_boxes(source, start, end, depth, state);
}

Result<Mp4ScanState> scan_mp4_file(CallerStream& stream, std::uint64_t length, std::uint64_t load_limit) {
    Mp4ScanState state;
    StreamSource source{stream, length, load_limit};
    if (auto scanned = scan_boxes(source, 0, length, 0, state); !scanned) return fail(scanned.take_error());
    return state;
}

Result<Mp4AtomList> read_mp4_atoms(CallerStream& stream, const Mp4ScanState& scan) {
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    if (!scan.ilst) return Mp4AtomList{};
    const Mp4Box& ilst = *scan.ilst;
    Result<Mp4AtomList> atoms = Mp4AtomList{};
    if (!scan.loaded.empty()) {
        atoms = decode_ilst(std::span(scan.loaded).subspan(static_cast<std::size_t>(ilst.payload - scan.loaded_base),
                                                           static_cast<std::size_t>(ilst.end - ilst.payload)));
    } else {
        if (auto moved = caller_stream_seek(stream, SeekFrom::start(ilst.payload)); !moved) {
            return fail(moved.take_error());
        }
        // The scan bounded the box to 16 MiB.
        Bytes payload(ilst.end - ilst.payload);
        if (auto read = caller_stream_read_exact(stream, payload); !read) return fail(read.take_error());
        atoms = decode_ilst(payload);
    }
    if (!atoms) return atoms;
    if (auto budget = check_mp4_atom_budget(*atoms); !budget) return fail(budget.take_error());
    return atoms;
}

}  // namespace fernlock::mp4
