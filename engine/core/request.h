// Decoding of request texts: JSON, or a complete generic GCF snapshot of the
// same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock {

// The JSON text that the decoders below read: the input itself when it is
// JSON, or the compact JSON text of a complete generic GCF snapshot, kept in
// `storage`. Fails for what the decoders refuse before reading JSON.
Result<std::string_view> structured_request_text(const char* bytes, std::uint64_t length, std::uint64_t limit,
                                                 std::string& storage);
// Any JSON value; the entry then insists on an object itself.
Result<json::Json> decode_structured_request(const char* bytes, std::uint64_t length, std::uint64_t limit);
// Only an object; any other top-level value fails with the reader's type message.
Result<json::Json> decode_structured_object(const char* bytes, std::uint64_t length, std::uint64_t limit);

}  // namespace fernlock
