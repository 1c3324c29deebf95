/*
 * Replaces the item list of an MP4 file in the stream and keeps the rest of the file consistent
 * with it. write_mp4_ilst reads the box layout, lets place_list pick the byte span to replace, and
 * lets choose_plan pick the rewrite that disturbs the least. Container sizes and chunk offsets are
 * then checked against their field widths before the span, the sizes and the offsets are written,
 * in that order. Layout, placement and plan hold positions from before the write; the plan's
 * Relocation maps them to where the bytes lie afterwards, and it serves both for finding a moved
 * table and for correcting its entries.
 */
#include "mp4/writer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "mp4/ilst.h"
#include "stream/span.h"

namespace fernlock::mp4 {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Writes the low `width` bytes of `v`, most significant first: 0x0102 with width 4 becomes 00 00
// 01 02. Higher bits are dropped silently, so callers must check the range before storing into a
// 4-byte field.
void store_be(std::uint8_t* p, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

bool is_free(const Mp4Box& box) { return box.is("free") || box.is("skip"); }

// A chunk offset table: stco (32-bit entries) or co64 (64-bit).
struct ChunkTable {
    Mp4Box box;
    std::size_t entry_size = 4;
    // Taken from the table itself, after read_chunk_tables has checked that this many entries fit
    // in the box.
    std::uint64_t count = 0;
};

// What the writer needs to know of a file beyond the scan.
struct WriteLayout {
    std::uint64_t length = 0;
    std::vector<Mp4Box> top;
    std::optional<Mp4Box> moov;
    std::optional<Mp4Box> udta;      // first udta of moov
    std::optional<Mp4Box> meta;      // first meta of that udta with an "mdir" handler
    std::vector<ChunkTable> tables;
    // Set on meeting moof, mfra, sidx, ssix, saio, or an iloc in one of the metas looked at. None
    // of these is rewritten here, so write_mp4_ilst refuses a plan that moves bytes; an edit that
    // moves nothing still goes through.
    bool fixed_offsets = false;
};

// Reads boxes and raw bytes for the writer. The header count runs on through the life of one
// Walker, so the limit of kMaxBoxHeaders covers its walks together, and a level read twice counts
// twice.
class Walker {
public:
    explicit Walker(CallerStream& stream) : stream_(stream) {}

    // Lists one level without entering the boxes. Each accepted box is at least as long as its
    // header, so the loop advances; 1 to 7 bytes left over before `end` fail as a truncated
    // header, and an empty range gives an empty list.
    Result<std::vector<Mp4Box>> children(std::uint64_t start, std::uint64_t end) {
        std::vector<Mp4Box> boxes;
        for (std::uint64_t at = start; at < end;) {
            auto box = read_mp4_box_header(stream_, at, end, counter_);
            if (!box) return fail(box.take_error());
            at = box->end;
            boxes.push_back(*box);
        }
        return boxes;
    }

    // The children of a full box (meta): after its version and flags.
    Result<std::vector<Mp4Box>> meta_children(const Mp4Box& meta) {
        if (meta.end - meta.payload < 4) return fail("Truncated MP4 metadata container");
        return children(meta.payload + 4, meta.end);
    }

    Result<Bytes> read(std::uint64_t at, std::uint64_t length) {
        if (auto moved = caller_stream_seek(stream_, SeekFrom::start(at)); !moved) return fail(moved.take_error());
        Bytes bytes(static_cast<std::size_t>(length));
        if (auto read = caller_stream_read_exact(stream_, bytes); !read) return fail(read.take_error());
        return bytes;
    }

private:
    CallerStream& stream_;
    BoxCounter counter_;
};

// The result points into `boxes`, so it must not outlive that vector or a change to it. With
// duplicates the first one wins.
const Mp4Box* first_of(const std::vector<Mp4Box>& boxes, const char (&type)[5]) {
    const auto it = std::find_if(boxes.begin(), boxes.end(), [&type](const Mp4Box& b) { return b.is(type); });
    return it == boxes.end() ? nullptr : &*it;
}

bool holds(const std::vector<Mp4Box>& boxes, const char (&type)[5]) { return first_of(boxes, type) != nullptr; }

// The handler type sits at payload bytes 8 to 11, after version and flags (4 bytes) and a
// pre-defined word (4 bytes), hence the 12 bytes read. A missing or shorter hdlr answers false and
// is not an error.
Result<bool> is_mdir_meta(Walker& walker, const Mp4Box& meta) {
    auto kids = walker.meta_children(meta);
    if (!kids) return fail(kids.take_error());
    const Mp4Box* hdlr = first_of(*kids, "hdlr");
    if (hdlr == nullptr || hdlr->end - hdlr->payload < 12) return false;
    auto head = walker.read(hdlr->payload, 12);
    if (!head) return fail(head.take_error());
    return std::equal(head->begin() + 8, head->end(), fourcc("mdir").begin());
}

// Goes down through the first mdia, minf and stbl of a track and adds each offset table found
// there to the layout. A track lacking one of these levels contributes nothing and is not an
// error.
Status read_chunk_tables(Walker& walker, const Mp4Box& trak, WriteLayout& layout) {
    auto level = walker.children(trak.payload, trak.end);
    if (!level) return fail(level.take_error());
    for (const char* step : {"mdia", "minf", "stbl"}) {
        const auto it = std::find_if(level->begin(), level->end(),
                                     [step](const Mp4Box& b) { return std::equal(b.type.begin(), b.type.end(), step); });
        if (it == level->end()) return {};
        // Copied because the next line replaces the vector that `it` points into.
        const Mp4Box box = *it;
        level = walker.children(box.payload, box.end);
        if (!level) return fail(level.take_error());
    }
    for (const auto& box : *level) {
        if (box.is("saio")) layout.fixed_offsets = true;
        if (!box.is("stco") && !box.is("co64")) continue;
        ChunkTable table{box, box.is("co64") ? std::size_t{8} : std::size_t{4}, 0};
        if (box.end - box.payload < 8) return fail(kChunkTableMessage);
        auto head = walker.read(box.payload, 8);
        if (!head) return fail(head.take_error());
        table.count = be32(head->data() + 4);
        // The payload starts with version and flags (4 bytes) and the count (4 bytes). A 24-byte
        // payload therefore has room for 16 / 4 = 4 stco entries or 16 / 8 = 2 co64 entries; a
        // larger count is refused, while spare bytes after the entries are tolerated.
        if (table.count > (box.end - box.payload - 8) / table.entry_size) return fail(kChunkTableMessage);
        layout.tables.push_back(table);
    }
    return {};
}

// Walks the levels the writer depends on, stopping at the first malformed one. Only reads are done
// here, so a failure leaves the file unchanged.
Result<WriteLayout> read_write_layout(CallerStream& stream) {
    WriteLayout layout;
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    layout.length = *length;
    Walker walker(stream);
    auto top = walker.children(0, layout.length);
    if (!top) return fail(top.take_error());
    layout.top = std::move(top).value();

    for (const auto& box : layout.top) {
        if (box.is("moof") || box.is("mfra") || box.is("sidx") || box.is("ssix")) layout.fixed_offsets = true;
        if (box.is("meta")) {
            auto kids = walker.meta_children(box);
            if (!kids) return fail(kids.take_error());
            if (holds(*kids, "iloc")) layout.fixed_offsets = true;
        }
    }
    const Mp4Box* moov = first_of(layout.top, "moov");
    // Not an error yet: a list that already exists outside a moov can still be replaced.
    // place_list refuses when there is neither a list nor a moov.
    if (moov == nullptr) return layout;
    layout.moov = *moov;

    auto in_moov = walker.children(moov->payload, moov->end);
    if (!in_moov) return fail(in_moov.take_error());
    for (const auto& box : *in_moov) {
        if (box.is("trak")) {
            if (auto tables = read_chunk_tables(walker, box, layout); !tables) return fail(tables.take_error());
        } else if (box.is("meta")) {
            auto kids = walker.meta_children(box);
            if (!kids) return fail(kids.take_error());
            if (holds(*kids, "iloc")) layout.fixed_offsets = true;
        } else if (box.is("udta") && !layout.udta) {
            layout.udta = box;
        }
    }
    if (layout.udta) {
        auto in_udta = walker.children(layout.udta->payload, layout.udta->end);
        if (!in_udta) return fail(in_udta.take_error());
        for (const auto& box : *in_udta) {
            if (!box.is("meta")) continue;
            auto kids = walker.meta_children(box);
            if (!kids) return fail(kids.take_error());
            if (holds(*kids, "iloc")) layout.fixed_offsets = true;
            // Later metas are still searched for an iloc above, so this skip has to come after
            // that test; only the choice of the target meta ends with the first match.
            if (layout.meta) continue;
            auto mdir = is_mdir_meta(walker, box);
            if (!mdir) return fail(mdir.take_error());
            if (*mdir) layout.meta = box;
        }
    }
    return layout;
}

// Where the new list goes and which boxes enclose it.
struct Placement {
    // When start equals end nothing is replaced and the new bytes are inserted.
    std::uint64_t start = 0;        // old bytes [start, end) are replaced
    std::uint64_t end = 0;
    std::vector<Mp4Box> parents;    // containers around the span, outermost first
    int wrap = 0;                   // 0: the ilst alone, 1: inside a new meta, 2: inside a new udta and meta
    bool existing = false;
};

// The free/skip boxes that follow `from` inside a parent ending at `end`.
Result<std::uint64_t> free_run_end(Walker& walker, std::uint64_t from, std::uint64_t end) {
    auto siblings = walker.children(from, end);
    if (!siblings) return fail(siblings.take_error());
    std::uint64_t run = from;
    for (const auto& box : *siblings) {
        if (!is_free(box)) break;
        run = box.end;
    }
    return run;
}

Result<Placement> place_list(CallerStream& stream, const Mp4ScanState& scan, const WriteLayout& layout) {
    Placement place;
    if (scan.ilst) {
        Walker walker(stream);
        // A list at the top level has no parents, and the file's end then bounds the free run.
        const std::uint64_t parent_end = scan.ilst_parents.empty() ? layout.length : scan.ilst_parents.back().end;
        auto run = free_run_end(walker, scan.ilst->end, parent_end);
        if (!run) return fail(run.take_error());
        place.start = scan.ilst->start;
        // Free boxes right behind the old list belong to the span, which gives a longer list room
        // to grow without moving anything.
        place.end = *run;
        place.parents = scan.ilst_parents;
        place.existing = true;
        return place;
    }
    if (!layout.moov) return fail(kNoMovieMessage);
    // The new boxes go at the end of the innermost container that exists. A
    // last child that runs to its parent's end (size 0) would take them in;
    // the read-back then refuses the result.
    place.parents.push_back(*layout.moov);
    if (layout.udta) {
        place.parents.push_back(*layout.udta);
        if (layout.meta) place.parents.push_back(*layout.meta);
    }
    place.start = place.end = place.parents.back().end;
    // A moov with a udta but no "mdir" meta gives 1: the new meta is added at the end of that
    // udta. With no udta at all it is 2, and both containers are added at the end of the moov.
    place.wrap = layout.meta ? 0 : layout.udta ? 1 : 2;
    return place;
}

// `prefix` goes between header and body and counts towards the size; for a meta it carries the
// version and flags.
Bytes wrap_box(const char (&type)[5], const Bytes& prefix, const Bytes& body) {
    Bytes out;
    append_box_header(out, static_cast<std::uint32_t>(8 + prefix.size() + body.size()), fourcc(type));
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The bytes placed at the span: the list, padding, and the containers a file
// without a list lacks.
Bytes placed_content(const Bytes& ilst, std::uint64_t padding, int wrap) {
    Bytes content = ilst;
    if (padding > 0) {
        // The padding directly follows the list inside the same container, where free_run_end will
        // count it as part of the span on a later write.
        const Bytes free = encode_free_box(padding);
        content.insert(content.end(), free.begin(), free.end());
    }
    if (wrap == 0) return content;
    // The iTunes metadata handler: pre-defined 0, "mdir", "appl", two zero
    // words and an empty name.
    Bytes hdlr;
    // 33 is the 8-byte header plus the 25 handler bytes below; the two must change together.
    append_box_header(hdlr, 33, fourcc("hdlr"));
    const Bytes handler = {0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r', 'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    hdlr.insert(hdlr.end(), handler.begin(), handler.end());
    hdlr.insert(hdlr.end(), content.begin(), content.end());
    Bytes meta = wrap_box("meta", {0, 0, 0, 0}, hdlr);
    return wrap == 1 ? meta : wrap_box("udta", {}, meta);
}

// Positions in [from, to) move by delta; all others stay.
struct Relocation {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::int64_t delta = 0;

    std::uint64_t operator()(std::uint64_t position) const {
        if (position < from || position >= to) return position;
        // A negative delta works through unsigned wraparound: position 1000 with delta -40 gives
        // 960.
        return position + static_cast<std::uint64_t>(delta);
    }
};

// The rewrite chosen for a placement.
struct Plan {
    // One replacement does the main write: `old_length` bytes from `start` give way to `bytes`,
    // which may also carry shifted container content and free space from behind the list.
    std::uint64_t start = 0;
    std::uint64_t old_length = 0;
    Bytes bytes;
    std::int64_t growth = 0;        // change of every enclosing container's size
    Relocation moved;
};

std::int64_t difference(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b); }

Result<Plan> choose_plan(CallerStream& stream, const Placement& place, const WriteLayout& layout, const Bytes& ilst) {
    const std::uint64_t span = place.end - place.start;

    // 1. In place, the rest as a free box.
    if (place.existing && (ilst.size() == span || (ilst.size() < span && span - ilst.size() >= 8))) {
        Plan plan{place.start, span, ilst, 0, {}};
        if (span > ilst.size()) {
            const Bytes free = encode_free_box(span - ilst.size());
            plan.bytes.insert(plan.bytes.end(), free.begin(), free.end());
        }
        return plan;
    }

    // 2. Absorbed by top-level free space after the outermost container.
    const Bytes content = placed_content(ilst, 0, place.wrap);
    const std::int64_t growth = difference(content.size(), span);
    if (!place.parents.empty() && place.parents.front().size_form != BoxSize::ToEnd) {
        const Mp4Box& outer = place.parents.front();
        std::uint64_t free_end = outer.end;
        for (const auto& box : layout.top) {
            if (box.start < outer.end) continue;
            if (box.start != free_end || !is_free(box)) break;
            free_end = box.end;
        }
        // If the outermost container ends at 5000, free space runs to 6000 and the growth is 300,
        // then 700 bytes stay free from 5300 on and everything from 6000 keeps its place. A
        // negative result means too little room, and 1 to 7 cannot form a box.
        const std::int64_t left = static_cast<std::int64_t>(free_end - outer.end) - growth;
        const std::uint64_t carried = outer.end - place.end;
        // The sign of `left` is tested before its cast to unsigned. A replacement over
        // kMaxSpanReplacement falls through to the third way.
        if (free_end > outer.end && (left == 0 || left >= 8) &&
            content.size() + carried + static_cast<std::uint64_t>(left) <= kMaxSpanReplacement) {
            Walker walker(stream);
            // The containers' content behind the span is overwritten by this plan, so it has to be
            // read now and written again after the new list.
            auto tail = walker.read(place.end, carried);
            if (!tail) return fail(tail.take_error());
            // Only the carried tail moves, so the relocation ends at the outermost container's old
            // end. Chunk offsets to media behind the free space keep their values, but tables
            // lying in the tail are found at their new place.
            Plan plan{place.start, free_end - place.start, content, growth, {place.end, outer.end, growth}};
            plan.bytes.insert(plan.bytes.end(), tail->begin(), tail->end());
            if (left > 0) {
                const Bytes free = encode_free_box(static_cast<std::uint64_t>(left));
                plan.bytes.insert(plan.bytes.end(), free.begin(), free.end());
            }
            return plan;
        }
    }

    // 3. Rebuilt with padding; everything behind moves.
    Bytes padded = placed_content(ilst, kMetadataPadding, place.wrap);
    const std::int64_t padded_growth = difference(padded.size(), span);
    // The open upper bound shifts every offset from the span's end on: with a growth of 2000,
    // media at 10000 is found at 12000, while media in front of the list stays.
    return Plan{place.start, span, std::move(padded), padded_growth,
                {place.end, std::numeric_limits<std::uint64_t>::max(), padded_growth}};
}

// The new size field of a container, or nothing when it keeps its form
// (a box running to the end of its parent).
struct SizePatch {
    std::uint64_t at = 0;
    Bytes bytes;
};

// Computes the fields without writing them, so that an overflow is found in time. The form of a
// size is kept: a compact size that would pass 32 bits is refused, not turned into a large one.
Result<std::vector<SizePatch>> size_patches(const std::vector<Mp4Box>& parents, std::int64_t growth) {
    std::vector<SizePatch> patches;
    if (growth == 0) return patches;
    for (const auto& box : parents) {
        const std::uint64_t size = box.size() + static_cast<std::uint64_t>(growth);
        if (box.size_form == BoxSize::ToEnd) continue;
        SizePatch patch;
        if (box.size_form == BoxSize::Compact) {
            if (size > std::numeric_limits<std::uint32_t>::max()) return fail(kOffsetOverflowMessage);
            patch.at = box.start;
            patch.bytes.resize(4);
            store_be(patch.bytes.data(), size, 4);
        } else {
            // A large size is stored in the 8 bytes after the compact size field and the type.
            patch.at = box.start + 8;
            patch.bytes.resize(8);
            store_be(patch.bytes.data(), size, 8);
        }
        patches.push_back(std::move(patch));
    }
    return patches;
}

// Entries per read of a chunk table: 1 MiB at a time.
constexpr std::uint64_t kTableBlockBytes = 1048576;

// Relocates the entries of one block in place; answers whether any changed.
Result<bool> relocate_block(Bytes& block, std::size_t entry_size, const Relocation& moved) {
    bool changed = false;
    for (std::size_t at = 0; at < block.size(); at += entry_size) {
        const std::uint64_t old = entry_size == 4 ? be32(block.data() + at) : be64(block.data() + at);
        const std::uint64_t now = moved(old);
        if (now == old) continue;
        if (entry_size == 4 && now > std::numeric_limits<std::uint32_t>::max()) return fail(kOffsetOverflowMessage);
        store_be(block.data() + at, now, entry_size);
        changed = true;
    }
    return changed;
}

// Walks a table block by block at `base` (its entries' first byte); with
// `write` the changed blocks are written back.
Status relocate_table(CallerStream& stream, const ChunkTable& table, std::uint64_t base, const Relocation& moved,
                      bool write) {
    // 262144 entries of 4 bytes or 131072 of 8, so an entry is never split between two blocks.
    const std::uint64_t per_block = kTableBlockBytes / table.entry_size;
    Walker walker(stream);
    for (std::uint64_t first = 0; first < table.count; first += per_block) {
        const std::uint64_t entries = std::min(per_block, table.count - first);
        const std::uint64_t at = base + first * table.entry_size;
        auto block = walker.read(at, entries * table.entry_size);
        if (!block) return fail(block.take_error());
        auto changed = relocate_block(*block, table.entry_size, moved);
        if (!changed) return fail(changed.take_error());
        // The replacement has the length of what it replaces, so the blocks and tables still to
        // come keep their positions.
        if (write && *changed) {
            if (auto replaced = replace_stream_span(stream, at, block->size(), *block); !replaced) return replaced;
        }
    }
    return {};
}

}  // namespace

Status write_mp4_ilst(CallerStream& stream, const Mp4ScanState& scan, std::span<const Mp4Atom> atoms) {
    auto layout = read_write_layout(stream);
    if (!layout) return fail(layout.take_error());
    auto place = place_list(stream, scan, *layout);
    if (!place) return fail(place.take_error());
    const Bytes ilst = encode_ilst_box(atoms);
    auto plan = choose_plan(stream, *place, *layout, ilst);
    if (!plan) return fail(plan.take_error());

    // Everything that could refuse is checked before the first write.
    const bool moves = plan->moved.delta != 0 && plan->moved.from < plan->moved.to;
    if (moves && layout->fixed_offsets) return fail(kFixedOffsetsMessage);
    auto sizes = size_patches(place->parents, plan->growth);
    if (!sizes) return fail(sizes.take_error());
    if (moves) {
        for (const auto& table : layout->tables) {
            const std::uint64_t base = table.box.payload + 8;
            // A trial run over the old tables: it reads and converts each entry, so an offset that
            // outgrows 32 bits is refused while the file is still untouched.
            if (auto checked = relocate_table(stream, table, base, plan->moved, false); !checked) return checked;
        }
    }

    if (auto replaced = replace_stream_span(stream, plan->start, plan->old_length, plan->bytes); !replaced) {
        return replaced;
    }
    // The enclosing containers start before the span, so their size fields
    // have not moved.
    for (const auto& patch : *sizes) {
        if (auto replaced = replace_stream_span(stream, patch.at, patch.bytes.size(), patch.bytes); !replaced) {
            return replaced;
        }
    }
    if (moves) {
        for (const auto& table : layout->tables) {
            // The span is already replaced, so a table behind it, such as one in a trak after the
            // udta, has moved along, while one in front has not. Its entries still hold old
            // positions and are relocated here exactly once.
            const std::uint64_t base = plan->moved(table.box.payload + 8);
            if (auto patched = relocate_table(stream, table, base, plan->moved, true); !patched) return patched;
        }
    }
    return {};
}

}  // namespace fernlock::mp4
