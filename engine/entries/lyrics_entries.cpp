// The lyrics draft check and the LRC import/export entry. Both answer once
// through the reply callback with a JSON envelope and never with bytes.
#include <set>

#include "chapters/lrc.h"
#include "chapters/lyrics.h"
#include "chapters/lyrics_edit.h"
#include "core/entry.h"
#include "core/request.h"
#include "fernlock.h"

namespace {

using fernlock::EntryOutcome;
using fernlock::EntrySuccess;
using fernlock::fail;
using fernlock::json::Json;

constexpr std::uint64_t kLyricsRequestLimit = 33554432;  // 32 MiB
constexpr std::uint64_t kLrcRequestLimit = 2097152;      // 2 MiB
constexpr std::uint64_t kMaxInspectedSourceIndex = 65535;

const Json* find_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An integer of either kind within [0, max]; doubles never qualify.
bool is_integer_up_to(const Json* value, std::uint64_t max, std::uint64_t* out = nullptr) {
    if (value == nullptr || !value->is_number_integer()) return false;
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return false;
    const auto number = value->get<std::uint64_t>();
    if (number > max) return false;
    if (out != nullptr) *out = number;
    return true;
}

EntryOutcome success(Json reply) { return EntrySuccess{std::move(reply), {}}; }

EntryOutcome validate_lyrics_request(const char* request, std::uint64_t length) {
    if (request == nullptr || length > kLyricsRequestLimit) return fail("Invalid lyrics validation span");
    auto decoded = fernlock::decode_structured_request(request, length, kLyricsRequestLimit);
    if (!decoded) return fail(decoded.take_error());
    const Json& value = decoded.value();
    if (!value.is_object()) return fail("Lyrics request must be an object");
    if (value.size() != 4 || !value.contains("records")) {
        return fail("Use version/source/limited/records for lyric draft validation");
    }
    std::uint64_t version = 0;
    if (!is_integer_up_to(find_member(value, "version"), 4, &version) || version < 3) {
        return fail("Lyrics ID3 version must be 3 or 4");
    }
    const Json* source = find_member(value, "source");
    if (source == nullptr || !source->is_array() || source->size() > fernlock::chapters::kMaxLyricRecords) {
        return fail("Invalid inspected lyric source");
    }
    const Json* limited = find_member(value, "limited");
    if (limited == nullptr || !limited->is_boolean()) return fail("Lyrics limited must be a boolean");

    std::set<std::uint64_t> indexes;
    for (const Json& item : *source) {
        std::uint64_t index = 0;
        if (!item.is_object() || !is_integer_up_to(find_member(item, "sourceIndex"), kMaxInspectedSourceIndex, &index)) {
            return fail("Invalid inspected lyric source index");
        }
        const Json* read_only = find_member(item, "readOnly");
        if (!indexes.insert(index).second || read_only == nullptr || !read_only->is_boolean()) {
            return fail("Invalid or duplicated inspected lyric source");
        }
    }

    auto plan = fernlock::chapters::validate_lyrics_draft(static_cast<std::uint8_t>(version), *source,
                                                          !limited->get<bool>(), value.at("records"));
    if (!plan) return fail(plan.take_error());
    Json reply = Json::object();
    reply["ok"] = true;
    return success(std::move(reply));
}

EntryOutcome run_lrc_request(const char* request, std::uint64_t length) {
    if (request == nullptr || length > kLrcRequestLimit) return fail("Invalid LRC request span");
    auto decoded = fernlock::decode_structured_request(request, length, kLrcRequestLimit);
    if (!decoded) return fail(decoded.take_error());
    const Json& value = decoded.value();
    if (!value.is_object()) return fail("LRC request must be an object");

    const Json* action = find_member(value, "action");
    if (action != nullptr && action->is_string()) {
        const std::string& name = *action->get_ptr<const std::string*>();
        if (name == "format" && value.size() == 3) {
            auto text = fernlock::chapters::format_lrc(value);
            if (!text) return fail(text.take_error());
            Json reply = Json::object();
            reply["ok"] = true;
            reply["text"] = std::move(text).value();
            return success(std::move(reply));
        }
        if (name == "parse" && value.size() == 2) {
            const Json* text = find_member(value, "text");
            if (text == nullptr || !text->is_string()) return fail("LRC text must be a string");
            auto parsed = fernlock::chapters::parse_lrc(*text->get_ptr<const std::string*>());
            if (!parsed) return fail(parsed.take_error());
            return success(std::move(parsed).value());
        }
    }
    return fail("Use only action/text for parse, or action/cues/metadata for format");
}

}  // namespace

extern "C" void fernlock_lyrics_validate(const char* request, uint64_t request_length, EngineReplyCallback callback,
                                         void* context) {
    if (callback == nullptr) return;
    fernlock::run_entry(callback, context, "Lyrics validation failed",
                        [&] { return validate_lyrics_request(request, request_length); });
}

extern "C" void fernlock_lrc_request(const char* request, uint64_t request_length, EngineReplyCallback callback,
                                     void* context) {
    if (callback == nullptr) return;
    fernlock::run_entry(callback, context, "LRC processing failed",
                        [&] { return run_lrc_request(request, request_length); });
}
