// Fuzz target of fernlock_lrc_request: the input is the request text.
// Besides the header's promises (one reply per call, never any bytes) it
// checks the round trip of the two actions: text formatted from cues and
// metadata parses again to the same cues and metadata in the same order,
// not reordered (a cue text that begins with "[" and holds no "]" is the one
// thing formatting accepts and parsing refuses). A parse's cues and metadata
// go through the same round trip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using namespace fuzz;

Reply call(const std::string& request) {
    return check_text_entry(fernlock_lrc_request, ByteView(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                           request.size()));
}

bool has_unclosed_bracket_cue(const Value& cues) {
    for (const Value& cue : cues) {
        const Value* text = member(cue, "text");
        if (text == nullptr || !text->is_string()) continue;
        const std::string& value = text->get_ref<const std::string&>();
        if (value.starts_with("[") && value.find(']') == std::string::npos) return true;
    }
    return false;
}

// `format` is a format request that was answered with `formatted`.
void check_round_trip(const Value& format, const Reply& formatted) {
    const Value* text = member(formatted.value, "text");
    check(text != nullptr && text->is_string(), "format reply without text");
    const Reply parsed = call(Value{{"action", "parse"}, {"text", *text}}.dump());
    const Value& cues = format["cues"];
    if (!parsed.ok) {
        check(has_unclosed_bracket_cue(cues), "formatted LRC does not parse again: " + parsed.error);
        return;
    }
    check(parsed.value["cues"] == cues, "formatted LRC parses to other cues");
    check(parsed.value["metadata"] == format["metadata"], "formatted LRC parses to other metadata");
    check(parsed.value["reordered"] == false, "formatted LRC parses as reordered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const Reply reply = check_text_entry(fernlock_lrc_request, ByteView(bytes, size));
    if (!reply.ok) return 0;

    if (const Value* text = member(reply.value, "text"); text != nullptr && member(reply.value, "cues") == nullptr) {
        // A format request: it decoded, so the engine's JSON form is the value.
        const Value request = Value::parse(fuzz::as_text(ByteView(bytes, size)), nullptr, false);
        if (request.is_object()) check_round_trip(request, reply);
        return 0;
    }
    const Value format = {{"action", "format"}, {"cues", reply.value["cues"]}, {"metadata", reply.value["metadata"]}};
    const Reply formatted = call(format.dump());
    if (formatted.ok) check_round_trip(format, formatted);
    return 0;
}
