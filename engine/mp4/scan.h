// Reading an MP4 file's layout through the caller stream: box headers, the
// scan that finds the one item list (`ilst`) and decides whether its stored
// forms can be carried by the atom model, and the reading of that list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "mp4/atoms.h"
#include "stream/caller_stream.h"

namespace fernlock::mp4 {

inline constexpr std::uint64_t kMaxBoxHeaders = 65536;
inline constexpr std::uint64_t kMaxIlstBytes = 16777216;

inline constexpr const char* kBoxBoundsMessage = "MP4 box bounds exceeded or truncated header";
inline constexpr const char* kBoxOutsideMessage = "MP4 box extends outside its parent";
inline constexpr const char* kIlstMessage = "MP4 requires one ilst of at most 16 MiB";

// How a box header states its size.
enum class BoxSize { Compact, Large, ToEnd };

// One box as found in the stream.
struct Mp4Box {
    FourCc type{};
    std::uint64_t start = 0;          // the header's first byte
    std::uint64_t payload = 0;        // the first byte after the header
    std::uint64_t end = 0;            // one past the last byte
    BoxSize size_form = BoxSize::Compact;

    std::uint64_t size() const { return end - start; }
    bool is(const char (&code)[5]) const { return type == fourcc(code); }
};

// The box count of one walk; every header read counts.
struct BoxCounter {
    std::uint64_t count = 0;
};

// Reads the header at `position` inside a parent ending at `parent_end`.
// The stream is left at the payload.
Result<Mp4Box> read_mp4_box_header(CallerStream& stream, std::uint64_t position, std::uint64_t parent_end,
                                   BoxCounter& counter);

// What the scan found.
struct Mp4ScanState {
    BoxCounter counter;
    bool ilst_seen = false;
    bool read_only = false;
    std::optional<Mp4Box> ilst;
    std::vector<Mp4Box> ilst_parents;  // the containers around the ilst, outermost first

    // The box the ilst was found in when the scan read that box whole: its
    // bytes from `loaded_base` on, so that the list needs no second read.
    Bytes loaded;
    std::uint64_t loaded_base = 0;

    std::vector<Mp4Box> path;          // containers being walked (internal)
};

// Containers (moov, udta, meta) and item lists up to this size are read whole
// in one bounded read and walked in memory; larger ones header by header.
inline constexpr std::uint64_t kMaxLoadedBoxBytes = kMaxMetadataBytes;

// Walks moov, udta and meta boxes down to three levels below the top,
// checking every ilst it meets and the headers of its items' children. Every
// box it walks is read header by header through the stream.
Status scan_mp4_boxes(CallerStream& stream, std::uint64_t start, std::uint64_t end, int depth,
                      Mp4ScanState& state);

// The whole scan of a stream of `length` bytes: the same walk, with every
// container or item list of at most `load_limit` bytes read whole and walked
// in memory. Bounds, messages and findings are those of scan_mp4_boxes.
Result<Mp4ScanState> scan_mp4_file(CallerStream& stream, std::uint64_t length,
                                   std::uint64_t load_limit = kMaxLoadedBoxBytes);

// The atom list of the ilst the scan found (empty without one), checked
// against the budget.
Result<Mp4AtomList> read_mp4_atoms(CallerStream& stream, const Mp4ScanState& scan);

}  // namespace fernlock::mp4
