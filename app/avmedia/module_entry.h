#pragma once

// The one symbol the audio-reading module exports, and its name for dlsym.
// The number in the name changes whenever the types of inspection.h change,
// so a stale module is refused instead of misread.

#include "avmedia/inspection.h"

namespace sablecrest::av {

inline constexpr const char kModuleFile[] = "libsablecrest_avmedia.so";
inline constexpr const char kModuleEntry[] = "sablecrest_avmedia_inspect_5";

// Runs inspectHere(*source, *limits, hash, *beforeHash) into *out.
using ModuleEntry = void (*)(const Source* source, const Limits* limits, Hash hash, const BeforeHash* beforeHash,
                             Inspection* out);

}  // namespace sablecrest::av
