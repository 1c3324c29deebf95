// The MP4 module's media report: standard fields through the generic view of
// the atom list, every atom in the raw listing with its data types, the
// freeform atoms that are custom entries, the cover pictures, what an edit
// may change and warnings about data the module will not rewrite.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "mp4/atoms.h"

namespace fernlock::mp4 {

inline constexpr std::size_t kMaxReportAtoms = 512;
inline constexpr std::size_t kMaxReportPictures = 64;
inline constexpr const char* kReadOnlyWarning =
    "Localized/flagged or unmodeled MP4 child data is read only. Unchanged copies keep exact bytes; editing is "
    "unavailable until its preserving adapter exists.";

// The 80 names a custom edit may not use: each known freeform name in full
// and then alone.
std::vector<std::string> mp4_reserved_custom_names();

// The report of a list, keys in the container order with customNameHint
// after customNameStyle.
Result<json::Json> report_mp4_ilst(std::span<const Mp4Atom> atoms);
// The same for a list that is not used afterwards: its pictures' bytes move
// into the report instead of being copied.
Result<json::Json> report_mp4_ilst(Mp4AtomList&& atoms);

// The form of a report for a source whose stored forms the module cannot
// carry: nothing writable, one more warning, sourceReadOnly as the last key.
json::Json mp4_read_only_report(json::Json report);

}  // namespace fernlock::mp4
