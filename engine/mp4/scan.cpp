#include "mp4/scan.h"

#include <string>
#include <unordered_map>
#include <utility>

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

// The first `N` payload bytes of a box; the stream stands at the payload.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_leading(CallerStream& stream) {
    std::array<std::uint8_t, N> bytes{};
    if (auto read = caller_stream_read_exact(stream, bytes); !read) return fail(read.take_error());
    return bytes;
}

// The items of an ilst: only the headers of their children and the first
// bytes of data, mean and name boxes are read.
Status scan_ilst_items(CallerStream& stream, const Mp4Box& ilst, Mp4ScanState& state) {
    for (std::uint64_t at = ilst.payload; at < ilst.end;) {
        auto item = read_mp4_box_header(stream, at, ilst.end, state.counter);
        if (!item) return fail(item.take_error());
        at = item->end;
        if (item->is("free") || item->is("skip")) continue;
        for (std::uint64_t child_at = item->payload; child_at < item->end;) {
            auto child = read_mp4_box_header(stream, child_at, item->end, state.counter);
            if (!child) return fail(child.take_error());
            child_at = child->end;
            const std::uint64_t payload_length = child->end - child->payload;
            if (child->is("data")) {
                if (payload_length < 8) return fail("Truncated MP4 data header");
                auto head = read_leading<8>(stream);
                if (!head) return fail(head.take_error());
                const auto& h = *head;
                if (h[0] != 0 || !all_zero(std::span(h).subspan(4))) state.read_only = true;
            } else if (child->is("mean") || child->is("name")) {
                if (payload_length < 4) return fail("Truncated MP4 freeform header");
                auto head = read_leading<4>(stream);
                if (!head) return fail(head.take_error());
                if (!all_zero(*head)) state.read_only = true;
            } else {
                state.read_only = true;
            }
        }
    }
    return {};
}

}  // namespace

Result<Mp4Box> read_mp4_box_header(CallerStream& stream, std::uint64_t position, std::uint64_t parent_end,
                                   BoxCounter& counter) {
    ++counter.count;
    if (counter.count > kMaxBoxHeaders || position > parent_end || parent_end - position < 8) {
        return fail(kBoxBoundsMessage);
    }
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(position)); !moved) return fail(moved.take_error());
    std::array<std::uint8_t, 8> head{};
    if (auto read = caller_stream_read_exact(stream, head); !read) return fail(read.take_error());

    Mp4Box box;
    std::copy(head.begin() + 4, head.end(), box.type.begin());
    box.start = position;
    const std::uint32_t compact = be32(head.data());
    std::uint64_t size = compact;
    std::uint64_t header = 8;
    if (compact == 0) {
        box.size_form = BoxSize::ToEnd;
        size = parent_end - position;
    } else if (compact == 1) {
        std::array<std::uint8_t, 8> large{};
        if (auto read = caller_stream_read_exact(stream, large); !read) return fail(read.take_error());
        box.size_form = BoxSize::Large;
        size = be64(large.data());
        header = 16;
    }
    if (size < header || size > parent_end - position) return fail(kBoxOutsideMessage);
    box.payload = position + header;
    box.end = position + size;
    return box;
}

Status scan_mp4_boxes(CallerStream& stream, std::uint64_t start, std::uint64_t end, int depth, Mp4ScanState& state) {
    for (std::uint64_t at = start; at < end;) {
        auto box = read_mp4_box_header(stream, at, end, state.counter);
        if (!box) return fail(box.take_error());
        at = box->end;

        if (box->is("ilst")) {
            if (state.ilst_seen || box->size() > kMaxIlstBytes) return fail(kIlstMessage);
            state.ilst_seen = true;
            state.ilst = *box;
            state.ilst_parents = state.path;
            if (auto items = scan_ilst_items(stream, *box, state); !items) return items;
            continue;
        }
        if (depth >= 3) continue;

        std::uint64_t children = 0;
        if (box->is("moov") || box->is("udta")) {
            children = box->payload;
        } else if (box->is("meta")) {
            if (box->end - box->payload < 4) return fail("Truncated MP4 metadata container");
            auto head = read_leading<4>(stream);
            if (!head) return fail(head.take_error());
            if (!all_zero(*head)) state.read_only = true;
            children = box->payload + 4;
        } else {
            continue;
        }
        state.path.push_back(*box);
        auto inner = scan_mp4_boxes(stream, children, box->end, depth + 1, state);
        state.path.pop_back();
        if (!inner) return inner;
    }
    return {};
}

Result<Mp4ScanState> scan_mp4_file(CallerStream& stream, std::uint64_t length) {
    Mp4ScanState state;
    if (auto scanned = scan_mp4_boxes(stream, 0, length, 0, state); !scanned) return fail(scanned.take_error());
    return state;
}

Result<Mp4AtomList> read_mp4_atoms(CallerStream& stream, const Mp4ScanState& scan) {
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    if (!scan.ilst) return Mp4AtomList{};
    const Mp4Box& ilst = *scan.ilst;
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(ilst.payload)); !moved) {
        return fail(moved.take_error());
    }
    // The scan bounded the box to 16 MiB.
    Bytes payload(ilst.end - ilst.payload);
    if (auto read = caller_stream_read_exact(stream, payload); !read) return fail(read.take_error());
    auto atoms = decode_ilst(payload);
    if (!atoms) return atoms;
    if (auto budget = check_mp4_atom_budget(*atoms); !budget) return fail(budget.take_error());
    return atoms;
}

}  // namespace fernlock::mp4
