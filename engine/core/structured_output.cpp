#include "core/structured_output.h"

#include "gcf/gcf.h"

namespace fernlock {

Result<std::string> encode_structured_output(const json::Json& value, std::uint32_t format) {
    if (format > static_cast<std::uint32_t>(StructuredFormatCode::Automatic)) {
        return fail("Unknown structured format");
    }
    std::string json_text;
    json_text.reserve(json::compact_size_hint(value));
    json::dump_to(value, json_text);
    if (json_text.size() > kStructuredLimit) return fail("Structured output exceeds byte limit");
    if (format == static_cast<std::uint32_t>(StructuredFormatCode::Json)) return json_text;

    const bool automatic = format == static_cast<std::uint32_t>(StructuredFormatCode::Automatic);
    auto gcf_text = gcf::encode_gcf_generic(value);
    if (!gcf_text) {
        if (automatic) return json_text;
        return fail(gcf_text.take_error());
    }
    // A GCF text is kept only when the decoder reads it back as an equal value.
    bool round_trips = false;
    if (gcf_text->size() <= kStructuredLimit) round_trips = gcf::decodes_to(*gcf_text, value);
    if (!round_trips) {
        if (automatic) return json_text;
        return fail("GCF output cannot round-trip exactly");
    }
    if (automatic && gcf_text->size() >= json_text.size()) return json_text;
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
