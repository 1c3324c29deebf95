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

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// ---------------------------------------------------------------------------
// The media adapter over bytes in memory

// How an application-side stream misbehaves, if at all.
enum class Trouble : std::uint8_t { None, FailCall, Cancel, OverReport };

// An application-side caller stream over bytes in memory, with the ways a
// real callback can misbehave.
struct MemoryStream {
    Bytes data;
    bool writable = false;
    std::size_t max_transfer = std::numeric_limits<std::size_t>::max();
    Trouble trouble = Trouble::None;
    std::uint32_t trouble_op = 0;  // FailCall: the operation that fails
    std::size_t trouble_at = 0;    // FailCall, OverReport: its nth call (1-based); Cancel: calls before

    std::uint64_t position = 0;
    std::size_t calls = 0;
    std::array<std::size_t, 6> per_op{};
    bool asked_to_change_read_only = false;
    bool changed = false;     // a write or a length change was answered
    bool misbehaved = false;  // an answer was a failure or a count above the one asked

    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last);
    std::int64_t answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last);
};

// One fernlock_media_adapter call and the stream it ran over.
struct AdapterRun {
    Reply reply;
    MemoryStream stream;
};

// One adapter call over `file` (edits null: a read-only call), its reply
// checked; a read-only call must neither ask for a change nor make one.
void run_adapter(AdapterRun& run, ByteView file, const std::optional<std::string_view>& edits);

// The bytes of a file that a tag edit must keep as they are, as each format
// defines them, given the format's report of the file (read-only call):
// MPEG and ADTS everything after the leading tag; FLAC the frames; WAV,
// AIFF and MP4 the sample chunk; CAF the data chunk; ASF everything after
// the header object; DSF the format and data chunks; DFF the sound chunk;
// Monkey's Audio, Musepack and WavPack everything before the APEv2 tag (the
// leading tags and the stream header always among it) and an ID3v1 tail;
// TAK everything before the tag (the metadata always among it) and an
// ID3v1 tail. Nothing for Ogg streams, which renumber their pages, and for
// a file the format does not describe.
std::optional<Bytes> audio_bytes(ByteView file, const Value& report);

// Edits that every format can take or refuse cleanly.
inline constexpr std::array<std::string_view, 10> kCommonEdits = {
    R"({"title":"Fuzzed title"})",
    R"({"title":""})",
    R"({"artist":"A","album":"B","year":"2001","track":"3/12","genre":"Rock"})",
    R"({"comment":"c","disc":"1/2","bpm":"120","albumArtist":"X"})",
    R"({"__custom":{"FUZZ":"value"}})",
    R"({"__values":{"artist":["A","B"]}})",
    R"({"__artwork":[]})",
    R"({"title":"T","__custom":{"FUZZ":["a","b"]},"__values":{}})",
    R"({})",
    "GCF profile=generic\ntitle: GCF title\n",
};

// The rule of every edit through the adapter: a refused edit leaves the
// file byte for byte as it was; an accepted one leaves a file that a
// read-only call answers ok for, with the fields, values, custom entries
// and artwork the edit reported (and the title a plain edit set), and with
// the audio bytes of the format unchanged. Answers the edit's run.
AdapterRun check_adapter_edit(ByteView file, std::string_view edits);

}  // namespace fuzz
