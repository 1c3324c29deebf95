#pragma once

// The symbols the audio-reading module exports, and their names for dlsym.
// The number in a name changes whenever the types it takes change, so a
// stale module is refused instead of misread.

#include "avmedia/inspection.h"

namespace sablecrest::av {

inline constexpr const char kModuleFile[] = "libsablecrest_avmedia.so";
inline constexpr const char kModuleEntry[] = "sablecrest_avmedia_inspect_7";
inline constexpr const char kIdentifyEntry[] = "sablecrest_avmedia_identify_1";

// Runs inspectHere(*source, *limits, hash, *beforeHash) into *out.
using ModuleEntry = void (*)(const Source* source, const Limits* limits, Hash hash, const BeforeHash* beforeHash,
                             Inspection* out);
// Runs identifyHere(*source) into *out.
using IdentifyEntry = void (*)(const Source* source, std::string* out);

}  // namespace sablecrest::av
