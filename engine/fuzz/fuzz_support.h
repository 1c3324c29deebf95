// What the entry fuzz targets share: splitting one fuzz input into the
// arguments of an entry, recording the replies an entry hands its callback
// and checking the promises of the public header that hold for every entry:
// exactly one reply per call, a compact JSON object in valid UTF-8 whose
// first member `ok` is a boolean, the failure form {"ok":false,"error":...},
// and no output bytes where the entry produces none.
//
// A broken promise prints what broke and aborts, which libFuzzer and the
// replay driver both report as a failure of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fernlock.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Value = nlohmann::ordered_json;

[[noreturn]] void fault(std::string_view what);

inline void check(bool condition, std::string_view what) {
    if (!condition) fault(what);
}

// The separator between the arguments packed into one fuzz input.
inline constexpr std::string_view kSeparator = "\n#|#\n";

// The input cut at each separator, at most `max_parts` pieces (the last one
// keeps any further separators).
std::vector<ByteView> split(ByteView input, std::size_t max_parts);

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A non-null pointer for a span that may be empty: the entries refuse null
// pointers, and an empty fuzz argument is still a valid zero-length buffer.
inline const std::uint8_t* data_or_empty(ByteView bytes) {
    static const std::uint8_t kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}
inline const char* text_or_empty(ByteView bytes) { return reinterpret_cast<const char*>(data_or_empty(bytes)); }

// Every reply an entry call produced, with the pointers as handed over.
struct Reply {
    int calls = 0;
    std::string json;
    Bytes bytes;
    const std::uint8_t* bytes_pointer = nullptr;
    std::uint64_t bytes_length = 0;
    void* context = nullptr;

    // Filled by check_reply.
    Value value;
    bool ok = false;
    std::string error;
};

// The EngineReplyCallback that records into the Reply passed as context.
void record_reply(const char* json, std::uint64_t json_length, const std::uint8_t* bytes,
                  std::uint64_t bytes_length, void* context);

// Where an entry may answer output bytes.
enum class BytesRule {
    Never,      // never any bytes (length 0)
    OnSuccess,  // bytes only with `ok` true
    NullNever,  // never any bytes, and the pointer is null as well
};

// Checks one entry call's replies against the header's promises and fills
// value/ok/error. Answers the reply for further checks.
const Reply& check_reply(Reply& reply, BytesRule rule);

// The ID3v2 tag at the start of `bytes` reads again: the rich inspection of
// exactly these bytes answers ok. Answers that inspection.
Value check_tag_reads_again(ByteView tag, std::string_view what);

// An entry that takes a tag (or a file's tail) and an optional request text:
// fernlock_rich_metadata, fernlock_legacy_review, fernlock_id3v1_request.
using TagEntry = void (*)(const std::uint8_t* tag, std::uint64_t tag_length, const char* request,
                          std::uint64_t request_length, EngineReplyCallback callback, void* context);

// The replies of a tag entry called without a request (never any bytes) and,
// when one is given, with it (bytes only on success); both checked.
struct TagEntryReplies {
    Reply plain;
    std::optional<Reply> requested;
};
TagEntryReplies call_tag_entry(TagEntry entry, ByteView tag, std::optional<ByteView> request);

// A whole ID3v1 tag: 128 bytes beginning with "TAG" that the ID3v1 review
// reads as present.
void check_id3v1_tail(ByteView tail, std::string_view what);

// An entry that takes one request text and never answers bytes.
using TextEntry = void (*)(const char* request, std::uint64_t length, EngineReplyCallback callback, void* context);

// Calls a text entry with the input and checks its reply (never any bytes).
Reply check_text_entry(TextEntry entry, ByteView request);

// A member of a checked reply, or null.
const Value* member(const Value& object, std::string_view key);

}  // namespace fuzz
