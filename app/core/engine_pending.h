#pragma once

// Engine entries that the public header of some engine builds does not
// declare yet. They are bound weakly, so a build without them still links and
// the caller can refuse the work with a clear message instead. This header
// deliberately avoids fernlock.h: once the engine declares the entries, the
// two declarations must not meet in one translation unit.

#include <cstdint>

namespace sablecrest::pending {

using ReplyFunction = void (*)(const char* json, uint64_t jsonLength, const uint8_t* bytes, uint64_t bytesLength,
                               void* context);

// (tag or tail bytes, length, plan or request bytes, length, reply, context)
using TagPlanEntry = void (*)(const uint8_t* tag, uint64_t tagLength, const char* plan, uint64_t planLength,
                              ReplyFunction callback, void* context);

// Null when the engine build does not export the entry.
TagPlanEntry id3v1Request();
TagPlanEntry legacyReview();
TagPlanEntry compatibilityPlan();

}  // namespace sablecrest::pending
