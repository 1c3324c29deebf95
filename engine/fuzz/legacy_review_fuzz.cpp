// Fuzz target of fernlock_legacy_review: the input is the tag, then (after a
// separator) the plan; without a separator the tag is only reviewed. Checks
// the header's promises: one reply per call, no bytes for a review, bytes
// exactly when a plan answers ready, and a converted tag that reads again.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace fuzz;
    const auto parts = split(ByteView(bytes, size), 2);
    const auto replies = call_tag_entry(fernlock_legacy_review, parts[0],
                                        parts.size() > 1 ? std::optional(parts[1]) : std::nullopt);
    if (!replies.requested || !replies.requested->ok) return 0;
    const Reply& planned = *replies.requested;
    const Value* ready = member(planned.value, "ready");
    check(ready != nullptr && ready->is_boolean(), "plan reply has no boolean ready");
    check(ready->get<bool>() == !planned.bytes.empty(), "converted tag not answered exactly when ready");
    if (!planned.bytes.empty()) check_tag_reads_again(planned.bytes, "converted legacy tag");
    return 0;
}
