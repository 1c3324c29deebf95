// The DFF module's media report: the inspection of the file's ID3 tag,
// extended with what only a DSDIFF file has (native title and artist, where
// the tag lies, the chunk list) and made read-only when the layout carries
// anything the module will not rewrite.
#pragma once

#include "core/result.h"
#include "dff/layout.h"
#include "json/json.h"

namespace fernlock::dff {

Result<json::Json> report_dff(const DffLayout& layout);

}  // namespace fernlock::dff
