// Fuzz target of fernlock_secondary_tag_review: the input is the leading
// tag, the file's last bytes (only the last 128 count) and the plan, apart
// by separators; a missing plan is a plain review ({"__id3v1":{}}). Checks
// the header's promises: one reply per call, and bytes that are a whole
// ID3v1 tag the ID3v1 review reads as present, or none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace fuzz;
    const auto parts = split(ByteView(bytes, size), 3);
    const ByteView leading = parts[0];
    const ByteView given = parts.size() > 1 ? parts[1] : ByteView();
    const ByteView tail = given.last(std::min<std::size_t>(given.size(), 128));
    static constexpr std::string_view kDefaultPlan = R"({"__id3v1":{}})";
    const std::string_view plan = parts.size() > 2 ? as_text(parts[2]) : kDefaultPlan;

    Reply reviewed;
    fernlock_secondary_tag_review(data_or_empty(leading), leading.size(), tail.empty() ? nullptr : tail.data(),
                                  tail.size(), plan.empty() ? "" : plan.data(), plan.size(), record_reply, &reviewed);
    check_reply(reviewed, BytesRule::OnSuccess);
    if (!reviewed.bytes.empty()) check_id3v1_tail(reviewed.bytes, "secondary tag review");
    return 0;
}
