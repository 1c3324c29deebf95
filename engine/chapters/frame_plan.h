// The plan that the lyrics and chapter checks hand to the rich edit path:
// which frames of the parsed tag go away and which new frames are written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "id3/tag.h"

namespace fernlock::chapters {

// One new frame: its identifier ("USLT", "SYLT", "CHAP", "CTOC") and its
// body, already encoded for the tag's major version.
struct PlannedFrame {
    std::string id;
    id3::Bytes payload;
};

// `drop`: positions in the tag's frame list, ascending and unique.
// `add`: new frames in record order. An absent or unchanged draft gives an
// empty plan.
struct FrameChangePlan {
    std::vector<std::size_t> drop;
    std::vector<PlannedFrame> add;

    bool empty() const { return drop.empty() && add.empty(); }
};

}  // namespace fernlock::chapters
