// Fuzz target of fernlock_id3v1_request: the input is the file's last bytes
// (only the last 128 count), then (after a separator) the plan; without a
// separator the tail is only reviewed. Checks the header's promises: one
// reply per call, no bytes for a review, and a plan's bytes that are a whole
// ID3v1 tag (128 bytes beginning with "TAG") the review reads as present, or
// none.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace fuzz;
    const auto parts = split(ByteView(bytes, size), 2);
    const ByteView tail = parts[0].last(std::min<std::size_t>(parts[0].size(), 128));
    const auto replies =
        call_tag_entry(fernlock_id3v1_request, tail, parts.size() > 1 ? std::optional(parts[1]) : std::nullopt);
    if (replies.requested && !replies.requested->bytes.empty()) {
        check_id3v1_tail(replies.requested->bytes, "ID3v1 plan");
    }
    return 0;
}
