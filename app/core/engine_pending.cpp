/*
 * Declares three C entry points as weak symbols and returns their addresses without calling them.
 * An undefined weak function has a null address, so callers must test the returned pointer before
 * calling through it. C linkage keeps the names unmangled for the linker.
 */
#include "core/engine_pending.h"

extern "C" {
__attribute__((weak)) void fernlock_id3v1_request(const uint8_t*, uint64_t, const char*, uint64_t,
                                                  sablecrest::pending::ReplyFunction, void*);
__attribute__((weak)) void fernlock_legacy_review(const uint8_t*, uint64_t, const char*, uint64_t,
                                                  sablecrest::pending::ReplyFunction, void*);
__attribute__((weak)) void fernlock_compatibility_plan(const uint8_t*, uint64_t, const char*, uint64_t,
                                                       sablecrest::pending::ReplyFunction, void*);
}

namespace sablecrest::pending {

TagPlanEntry id3v1Request() { return &fernlock_id3v1_request; }
TagPlanEntry legacyReview() { return &fernlock_legacy_review; }
TagPlanEntry compatibilityPlan() { return &fernlock_compatibility_plan; }

}  // namespace sablecrest::pending
