// GCF, the indented text form of the engine's JSON values (generic profile).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::gcf {

using json::Json;

// Decodes one complete GCF text of the generic profile. The text is known to
// be UTF-8. Failures are "code: detail" texts without positions.
Result<Json> decode_gcf(std::string_view text);

// Whether decode_gcf(text) succeeds with a value equal to `expected`
// (json::equal). Where the parts of the root stand in the expected order (as
// the encoder writes them) they are compared as they are read, without
// building the decoded value whole.
bool decodes_to(std::string_view text, const Json& expected);

// Writes a value as a generic GCF document, beginning with the header line
// "GCF profile=generic". Refuses a value holding a non-negative integer above
// the signed 64-bit range (the out_of_range message). Table rows stop being
// written once the text has passed 64 MiB, the most any caller keeps.
Result<std::string> encode_gcf_generic(const Json& value);

// Deepest nesting of arrays and objects that the decoder builds and the
// encoder writes; deeper documents and values are refused with
// kNestingMessage rather than exhausting the stack.
inline constexpr std::size_t kMaxNesting = 512;
inline constexpr const char* kNestingMessage = "nesting_too_deep: more than 512 levels of arrays and objects";

}  // namespace fernlock::gcf
