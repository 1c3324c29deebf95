// Fuzz target of fernlock_rich_metadata: the input is the leading tag, then
// (after a separator) the edits; without a separator the tag is only
// inspected. Checks the header's promises: one reply per call, no bytes
// without edits or on failure, the reply to an edit is the inspection of the
// tag as given, and a rewritten tag (header included) reads again.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace fuzz;
    const auto parts = split(ByteView(bytes, size), 2);
    const auto replies = call_tag_entry(fernlock_rich_metadata, parts[0],
                                        parts.size() > 1 ? std::optional(parts[1]) : std::nullopt);
    if (!replies.requested || !replies.requested->ok) return 0;
    const Reply& edited = *replies.requested;
    check(replies.plain.ok && edited.json == replies.plain.json, "edit reply is not the inspection of the tag as given");
    check(!edited.bytes.empty(), "edit answered ok without the rewritten tag");
    check_tag_reads_again(edited.bytes, "rewritten tag");
    return 0;
}
