/*
 * Turns the bytes of a request into a JSON value, accepting either JSON or GCF text. Both public
 * decoders go through one helper that obtains JSON text from structured_request_text and parses
 * it, differing only in which top-level value they expect. GCF input is checked by its header
 * line, decoded and written out again as JSON, so a single parser has the last word on both forms.
 * The byte limit applies to the input and again to the decoded text.
 */
#include "core/request.h"

#include <array>

#include "gcf/gcf.h"
#include "text/utf8.h"

namespace fernlock {

namespace {

// The header of a GCF request must name the generic profile and carry none of
// the fields of partial (delta or session) documents.
bool is_complete_generic_header(std::string_view trimmed) {
    std::string_view line = trimmed.substr(0, trimmed.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    static constexpr std::array<std::string_view, 5> kRefused = {"delta=", "unchanged=", "session=", "base_root=",
                                                                 "new_root="};
    bool first = true;
    bool generic = false;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // Skip a run of white space, then take the piece up to the next one.
        std::size_t next = pos;
        // next_code_point moves the position it is given, so a copy is passed and `pos` advances
        // only when the character was white space.
        if (text::is_white_space(text::next_code_point(line, next))) {
            pos = next;
            continue;
        }
        std::size_t end = pos;
        while (end < line.size()) {
            std::size_t after = end;
            if (text::is_white_space(text::next_code_point(line, after))) break;
            end = after;
        }
        const std::string_view piece = line.substr(pos, end - pos);
        if (first) {
            // The caller tested only the first three letters, so a longer first word such as
            // "GCFX" is turned away here.
            if (piece != "GCF") return false;
            first = false;
        } else {
            if (piece == "profile=generic") generic = true;
            for (std::string_view prefix : kRefused) {
                if (piece.starts_with(prefix)) return false;
            }
        }
        pos = end;
    }
    // An empty line never clears `first`, and a header without the profile never sets `generic`;
    // both are refused.
    return !first && generic;
}

Result<json::Json> decode(const char* bytes, std::uint64_t length, std::uint64_t limit, json::Expect expect) {
    // The text may be a view into this string, so it has to live until the parse is done.
    std::string storage;
    auto text = structured_request_text(bytes, length, limit, storage);
    if (!text) return fail(text.take_error());
    return json::parse(text.value(), expect);
}

}  // namespace

Result<std::string_view> structured_request_text(const char* bytes, std::uint64_t length, std::uint64_t limit,
                                                 std::string& storage) {
    // Checked before the bytes are looked at, so oversized input costs no validation work.
    if (length > limit) return fail("Structured input exceeds byte limit");
    const std::string_view input(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(length));
    if (auto bad = text::validate_utf8(input)) return fail(std::move(*bad));

    const std::string_view trimmed = text::trim_leading_white_space(input);
    // The untrimmed input is returned, so the JSON reader sees the leading white space too. The
    // view points into the caller's bytes, which must outlive it.
    if (!trimmed.starts_with("GCF")) return input;

    if (!is_complete_generic_header(trimmed)) return fail("Expected a complete generic GCF snapshot");
    // The decoded value is released before its text is read as JSON.
    {
        auto decoded = gcf::decode_gcf(trimmed);
        if (!decoded) return fail(decoded.take_error());
        storage = json::dump(decoded.value());
    }
    // A compact snapshot can expand when written as JSON, so the input check alone would not bound
    // this text.
    if (storage.size() > limit) return fail("Decoded input exceeds byte limit");
    return std::string_view(storage);
}

Result<json::Json> decode_structured_request(const char* bytes, std::uint64_t length, std::uint64_t limit) {
    return decode(bytes, length, limit, json::Expect::AnyValue);
}

Result<json::Json> decode_structured_object(const char* bytes, std::uint64_t length, std::uint64_t limit) {
    return decode(bytes, length, limit, json::Expect::ObjectValue);
}

}  // namespace fernlock
