/*
 * Checks value lists, custom names and object members taken from requests, answering the first
 * broken rule as a message.
 */
#include "core/value_checks.h"

#include "text/utf8.h"

namespace fernlock {

Result<std::vector<std::string>> read_value_list(const json::Json& value) {
    if (!value.is_array()) return fail("Values must be an array");
    if (value.size() > kMaxValues) return fail("At most 64 values are supported");
    std::vector<std::string> values;
    values.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return fail("Values must be strings");
        const auto& text = *element.get_ptr<const std::string*>();
        const std::size_t characters = text::count_scalars(text);
        // Length is counted in characters, not bytes, so 4096 two-byte letters (8192 bytes) still
        // pass.
        if (characters == 0 || characters > kMaxValueCharacters || text.find('\0') != std::string::npos) {
            return fail("Each value must contain 1–4096 characters and no NUL");
        }
        values.push_back(text);
    }
    return values;
}

Status validate_custom_name(std::string_view name) {
    const std::size_t characters = text::count_scalars(name);
    // Trimming must change nothing, so a name with outer white space is refused rather than
    // quietly shortened.
    bool ok = characters >= 1 && characters <= kMaxCustomNameCharacters && text::trim_white_space(name) == name;
    for (std::size_t pos = 0; ok && pos < name.size();) {
        const char32_t cp = text::next_code_point(name, pos);
        // Shuts out 0x00 to 0x1F and 0x7F to 0x9F, the two control ranges.
        ok = cp >= 0x20 && (cp < 0x7F || cp >= 0xA0);
    }
    if (!ok) {
        return fail("Custom names must contain 1–128 characters without surrounding spaces or control characters");
    }
    return {};
}

Result<const json::Json*> find_object_member(const json::Json& object, std::string_view key) {
    const auto it = object.find(key);
    // Absence is a success holding a null pointer, so callers test the result first and the
    // pointer second. A member that is present but null fails below.
    if (it == object.end()) return static_cast<const json::Json*>(nullptr);
    if (!it->is_object()) return fail(std::string(key) + " must be an object");
    // The pointer refers into `object` and is valid only while that object lives unchanged.
    return &*it;
}

}  // namespace fernlock
