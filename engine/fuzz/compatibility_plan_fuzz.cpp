// Fuzz target of fernlock_compatibility_plan: the input is the leading tag,
// then (after a separator) the plan: the draft's rich edits with "__id3";
// without a separator a plain conversion to version 4. Checks the header's
// promises: one reply per call, the converted tag answered exactly when no
// issue is left, and a converted tag of the chosen version that reads again
// as the review's target shows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace fuzz;
    const auto parts = split(ByteView(bytes, size), 2);
    const ByteView tag = parts[0];
    static constexpr std::string_view kDefaultPlan = R"({"__id3":{"version":4}})";
    const std::string_view plan = parts.size() > 1 ? as_text(parts[1]) : kDefaultPlan;

    Reply converted;
    fernlock_compatibility_plan(data_or_empty(tag), tag.size(), plan.empty() ? "" : plan.data(), plan.size(),
                                record_reply, &converted);
    check_reply(converted, BytesRule::OnSuccess);
    if (!converted.ok) return 0;
    const Value* ready = member(converted.value, "ready");
    check(ready != nullptr && ready->is_boolean(), "conversion review has no boolean ready");
    check(ready->get<bool>() == !converted.bytes.empty(), "converted tag not answered exactly when ready");
    if (converted.bytes.empty()) return 0;

    const Value reading = check_tag_reads_again(converted.bytes, "converted tag");
    const Value* target = member(converted.value, "target");
    check(target != nullptr && *target == reading, "review's target is not the reading of the converted tag");
    const Value* version = member(converted.value, "targetVersion");
    check(version != nullptr && version->is_number_unsigned() && converted.bytes.size() > 3 &&
              converted.bytes[3] == version->get<std::uint64_t>(),
          "converted tag is not of the target version");
    return 0;
}
