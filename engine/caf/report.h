// The CAF module's media report: every standard field with its first value
// and its comma list, what may be changed, the custom and raw views of the
// information entries, and the layout's warnings followed by per-field ones.
#pragma once

#include "caf/layout.h"
#include "json/json.h"

namespace fernlock::caf {

inline constexpr const char* kArtworkWarning =
    "CAF has no standard embedded-picture field. Other chunks remain preserved.";
inline constexpr const char* kPrivateValue = "[private CAF value retained]";
inline constexpr const char* kInvalidKeyText = "[invalid key]";
inline constexpr const char* kInvalidValueText = "[invalid UTF-8]";
inline constexpr std::size_t kMaxReportEntries = 512;
inline constexpr std::size_t kMaxFirstValueCharacters = 65536;

json::Json report_caf_info(const CafLayout& layout);

}  // namespace fernlock::caf
