#include "core/structured_output.h"

#include "gcf/gcf.h"

namespace fernlock {

namespace {

std::string compact_json(const json::Json& value, std::size_t length) {
    std::string text;
    text.reserve(length);
    json::dump_to(value, text);
    return text;
}

}  // namespace

Result<std::string> encode_structured_output(const json::Json& value, std::uint32_t format) {
    if (format > static_cast<std::uint32_t>(StructuredFormatCode::Automatic)) {
        return fail("Unknown structured format");
    }
    // The JSON text decides the limit for every format, but GCF needs only its
    // length: the text itself is written only when it is the answer.
    const std::size_t json_length = json::compact_length(value);
    if (json_length > kStructuredLimit) return fail("Structured output exceeds byte limit");
    if (format == static_cast<std::uint32_t>(StructuredFormatCode::Json)) return compact_json(value, json_length);

    const bool automatic = format == static_cast<std::uint32_t>(StructuredFormatCode::Automatic);
    auto gcf_text = gcf::encode_gcf_generic(value);
    if (!gcf_text) {
        if (automatic) return compact_json(value, json_length);
        return fail(gcf_text.take_error());
    }
    // A GCF text is kept only when the decoder reads it back as an equal value.
    bool round_trips = false;
    if (gcf_text->size() <= kStructuredLimit) round_trips = gcf::decodes_to(*gcf_text, value);
    if (!round_trips) {
        if (automatic) return compact_json(value, json_length);
        return fail("GCF output cannot round-trip exactly");
    }
    if (automatic && gcf_text->size() >= json_length) return compact_json(value, json_length);
    return std::move(gcf_text).value();
}

Result<std::string> transcode_structured_text(std::string_view text, std::uint32_t format) {
    if (format == static_cast<std::uint32_t>(StructuredFormatCode::Json)) {
        if (auto compact = json::rewrite_compact(text)) {
            if (compact->size() > kStructuredLimit) return fail("Structured output exceeds byte limit");
            return std::move(*compact);
        }
    }
    auto value = json::parse(text);
    if (!value) return fail(value.take_error());
    return encode_structured_output(value.value(), format);
}

}  // namespace fernlock
