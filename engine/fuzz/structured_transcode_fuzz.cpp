// Fuzz target of fernlock_structured_transcode. The first input byte picks
// the requested format (0-3, where 3 stands for every refused code); the
// rest is the input text. Besides the header's promises (the sink is called
// at most once, and exactly when the entry answers true) it checks what the
// formats guarantee of each other:
// - JSON output is compact JSON that transcodes to itself;
// - GCF output decodes to the same value as the JSON form;
// - the automatic format answers the GCF text when that is strictly shorter,
//   otherwise the JSON text;
// - a JSON input the engine accepts reads as the same value in an
//   independent reader, and one the independent reader accepts within the
//   nesting limit is accepted by the engine, unless it holds an integer
//   beyond 64 bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "json/json.h"

namespace {

using fuzz::check;

struct Sink {
    int calls = 0;
    std::string output;
};

void record_output(const char* data, std::uint64_t length, void* context) {
    auto* sink = static_cast<Sink*>(context);
    ++sink->calls;
    fuzz::check(data != nullptr || length == 0, "sink got a null pointer");
    sink->output.assign(data, static_cast<std::size_t>(length));
}

std::optional<std::string> transcode(std::string_view input, StructuredFormat format) {
    Sink sink;
    const bool answered = fernlock_structured_transcode(input.empty() ? "" : input.data(), input.size(), format,
                                                        record_output, &sink);
    check(sink.calls <= 1, "sink called more than once");
    check(answered == (sink.calls == 1), "result does not say whether the sink was called");
    if (!answered) return std::nullopt;
    return sink.output;
}

fernlock::json::Json engine_value(const std::string& json_text) {
    auto parsed = fernlock::json::parse(json_text);
    check(parsed.ok(), "JSON output does not read again");
    return std::move(parsed).value();
}

// Deepest nesting of arrays and objects, without recursion.
std::size_t nesting(const fuzz::Value& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const fuzz::Value*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) pending.push_back({&child, depth + 1});
    }
    return deepest;
}

bool starts_like_gcf(std::string_view input) {
    // The engine skips Unicode white space before "GCF"; a JSON text never
    // contains those letters outside a string, so any "GCF" ahead of the
    // first structural byte marks the GCF path.
    const std::size_t at = input.find("GCF");
    if (at == std::string_view::npos) return false;
    return input.substr(0, at).find_first_of("{[\"-0123456789tfn") == std::string_view::npos;
}

// The reference reader takes an integer beyond both 64-bit kinds for the
// nearest double, where the engine refuses it.
bool refuses_oversized_integer(std::string_view input) {
    const auto read = fernlock::json::parse(input);
    return !read.ok() && read.error().find("is outside the 64-bit range") != std::string::npos;
}

void compare_with_reference_reader(std::string_view input, const std::optional<std::string>& json_form) {
    if (starts_like_gcf(input)) return;
    // A leading byte-order mark is refused by the engine only, and the
    // reference reader ends its input at a NUL byte.
    if (input.starts_with("\xEF\xBB\xBF") || input.find('\0') != std::string_view::npos) return;
    const fuzz::Value reference = fuzz::Value::parse(input, nullptr, false);
    if (json_form) {
        check(!reference.is_discarded(), "engine accepts JSON the reference reader refuses");
        check(fernlock::json::equal(reference, engine_value(*json_form)),
              "engine reads another value than the reference reader");
        return;
    }
    if (!reference.is_discarded() && nesting(reference) <= fernlock::json::kMaxReadNesting &&
        !refuses_oversized_integer(input)) {
        fuzz::fault("engine refuses JSON the reference reader accepts");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t requested = bytes[0] & 3u;
    const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    const std::optional<std::string> json_form = transcode(input, FERNLOCK_FORMAT_JSON);
    if (requested == 3) {
        check(!transcode(input, 3 + bytes[0] / 4u), "a refused format code answered");
        return 0;
    }
    if (requested == FERNLOCK_FORMAT_JSON) compare_with_reference_reader(input, json_form);
    if (!json_form) {
        // Every format refuses what cannot be decoded.
        check(!transcode(input, requested), "a format answered input that JSON refused");
        return 0;
    }

    const fernlock::json::Json value = engine_value(*json_form);
    check(fernlock::json::dump(value) == *json_form, "JSON output is not compact");
    check(transcode(*json_form, FERNLOCK_FORMAT_JSON) == json_form, "JSON output does not transcode to itself");
    if (requested == FERNLOCK_FORMAT_JSON) return 0;

    const std::optional<std::string> gcf = transcode(input, FERNLOCK_FORMAT_GCF);
    if (gcf) {
        const std::optional<std::string> back = transcode(*gcf, FERNLOCK_FORMAT_JSON);
        check(back.has_value(), "GCF output does not decode");
        check(fernlock::json::equal(engine_value(*back), value), "GCF output decodes to another value");
    }
    const std::optional<std::string> automatic = transcode(input, FERNLOCK_FORMAT_AUTO);
    check(automatic.has_value(), "automatic format refused a decodable input");
    const bool gcf_shorter = gcf && gcf->size() < json_form->size();
    check(*automatic == (gcf_shorter ? *gcf : *json_form), "automatic format did not pick the shorter exact form");
    return 0;
}
