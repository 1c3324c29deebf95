// The DFF module's entry: inspection and edits of DSDIFF files. Edits go to
// the ID3 tag in an "ID3 " chunk (created when needed); the native title and
// artist of the "DIIN" container follow a policy given as `__dff`:
// "sync" (the default, implicit), "preserve" or "remove".
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "dff/layout.h"
#include "dff/rewrite.h"
#include "json/json.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::dff {

enum class DffNativePolicy { Sync, Preserve, Remove };

// Appends a DITI or DIAR chunk holding `text` to `payload`; nothing for an
// empty text.
void build_dff_text_chunk(Bytes& payload, std::string_view id, std::string_view text);

// The span that rewrites the native container under the policy, or none.
Result<std::optional<DffSpan>> build_dff_native_text(CallerStream& stream, const DffLayout& layout,
                                                     const json::Json& report, const json::Json& inspection,
                                                     DffNativePolicy policy, bool explicit_policy);

media::MediaAnswer inspect_or_edit_dff(CallerStream& stream, const json::Json* edits);

}  // namespace fernlock::dff
