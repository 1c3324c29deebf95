/*
 * Turns a request into one file name in a fixed order: format, extension and fields are checked,
 * the template is filled, and only then is the text cleaned, trimmed and stripped of a repeated
 * extension. build_filename is the entry and passes smart requests to apply_smart_rules before any
 * of this. fill_template walks the format once, finding field keys through placeholder_field,
 * while append_field collects the text and the empty fields in variables shared across the walk.
 * Cleaning follows filling so that literals and field values meet the same character rules.
 * Failures travel back as a Result.
 */
#include "filename/template.h"

#include <array>
#include <set>

#include "filename/smart_names.h"
#include "text/utf8.h"

namespace fernlock::filename {

namespace {

using json::Json;

// Entries are lower-case without a dot, because is_supported_extension compares exactly. The size
// must match the list: a missing entry would leave an empty view, and an empty extension would
// then pass.
constexpr std::array<std::string_view, 30> kSupportedExtensions = {
    "mp3", "flac", "m4a", "m4b", "mp4", "aac", "wav", "wave", "aif", "aiff", "aifc", "ogg", "oga", "opus", "spx",
    "ape", "mpc", "mp+", "wv",  "wma", "asf", "caf", "dsf", "dff", "mp2", "ac3", "eac3", "ec3", "tta", "tak"};

struct Placeholder {
    std::string_view name;
    std::string_view field;
};

// A field named here must also stand in kFieldKeys; otherwise FieldTable::lookup answers empty for
// it and append_field reports it as missing.
constexpr std::array<Placeholder, 18> kPlaceholders = {{
    {"a", "artist"},
    {"t", "title"},
    {"l", "album"},
    {"y", "year"},
    {"n", "track"},
    {"g", "genre"},
    {"c", "comment"},
    {"p", "karaokeProvider"},
    {"artist", "artist"},
    {"title", "title"},
    {"album", "album"},
    {"year", "year"},
    {"track", "track"},
    {"tracknumber", "track"},
    {"genre", "genre"},
    {"comment", "comment"},
    {"provider", "karaokeProvider"},
    {"karaokeProvider", "karaokeProvider"},
}};

// The distinct field keys a placeholder can name.
constexpr std::array<std::string_view, 8> kFieldKeys = {"artist", "title", "album", "year",
                                                        "track",  "genre", "comment", "karaokeProvider"};

using json::find_member;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// White space trimmed at both ends, then trailing dots and spaces removed.
std::string_view trim_name(std::string_view text) {
    // The loop takes dots and spaces in any mix, so "Song . ." becomes "Song", while leading dots
    // stay.
    text = text::trim_white_space(text);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// The fields object looked up once per key: a request may carry many members
// and many placeholders.
class FieldTable {
public:
    // Keeps pointers into `fields`, so that object must outlive the table and the views lookup
    // hands out. When a key is met twice, the later value wins.
    explicit FieldTable(const Json& fields) {
        for (const auto& [key, value] : json::members(fields)) {
            for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
                if (key == kFieldKeys[i]) values_[i] = &value;
            }
        }
    }
    // The string value of the key, or empty for anything else.
    std::string_view lookup(std::string_view field) const {
        for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
            if (field == kFieldKeys[i]) {
                const Json* value = values_[i];
                // A JSON number such as 2001 for the year is not converted; it counts as empty.
                if (value == nullptr || !value->is_string()) return {};
                return *value->get_ptr<const std::string*>();
            }
        }
        return {};
    }

private:
    std::array<const Json*, kFieldKeys.size()> values_{};
};

// Resolves one placeholder into `built`; an empty value joins the missing set.
Status append_field(const FieldTable& fields, std::string_view field, std::string& built,
                    std::set<std::string>& missing) {
    std::string_view value = fields.lookup(field);
    // The bound applies to the raw value, before the track cut and trimming.
    if (value.size() > kMaxValueBytes || value.find('\0') != std::string_view::npos) {
        return fail("Metadata value exceeds filename input bounds");
    }
    // Keeps the number before a total: "3/12" gives "3", and "/12" gives an empty value that
    // counts as missing. Without a slash, find answers npos and substr keeps the whole value.
    // Sanitising later would turn the slash into "_", so the cut has to happen here.
    if (field == "track") value = value.substr(0, value.find('/'));
    value = text::trim_white_space(value);
    if (value.empty()) {
        // Success is returned so the walk goes on and one message can name all the empty fields;
        // the set drops repeats and sorts the keys.
        missing.emplace(field);
        return {};
    }
    if (field == "karaokeProvider") {
        const auto code = normalize_provider_code(value);
        // The literal is split because a hex escape takes in every hex digit that follows, so the
        // 3 would otherwise become part of it.
        if (!code) return fail("Karaoke provider must be 1\xE2\x80\x93" "3 ASCII letters or digits");
        built += *code;
    } else {
        built += value;
    }
    if (built.size() > kMaxBuiltBytes) {
        return fail("Generated filename is too long. Choose shorter fields or a shorter format");
    }
    return {};
}

// Fills the template; answers the built text before sanitising.
Result<std::string> fill_template(std::string_view format, const FieldTable& fields) {
    std::string built;
    std::set<std::string> missing;
    bool saw_placeholder = false;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c == '$') {
            return fail("Winamp functions are not supported. Brackets are literal characters, not optional groups");
        }
        if (c != '%') {
            built += c;
            ++i;
            continue;
        }
        if (i + 1 == format.size()) return fail("Use %% for a literal percent sign");
        if (format[i + 1] == '%') {
            built += '%';
            i += 2;
            continue;
        }
        std::optional<std::string_view> field;
        const std::size_t close = format.find('%', i + 1);
        // Two or more ASCII letters up to the next percent sign make a long name, so "%artist%" is
        // one placeholder. Anything else is read as a single letter: in "%a - %t" the text between
        // is "a - ", so "a" is taken and " - " stays literal. "%ab%t" fails as unknown "%ab%" and
        // is not read as "%a" followed by "b".
        const std::string_view between =
            close == std::string_view::npos ? std::string_view() : format.substr(i + 1, close - i - 1);
        bool long_name = between.size() >= 2;
        for (char letter : between) long_name = long_name && is_ascii_letter(letter);
        if (long_name) {
            field = placeholder_field(between);
            if (!field) return fail("Unknown filename placeholder: %" + std::string(between) + "%");
            i = close + 1;
        } else {
            std::size_t after = i + 1;
            // Steps over a whole character, so the message for an unknown multi-byte one quotes it
            // complete.
            text::next_code_point(format, after);
            const std::string_view letter = format.substr(i + 1, after - i - 1);
            field = letter.size() == 1 ? placeholder_field(letter) : std::nullopt;
            if (!field) return fail("Unknown filename placeholder: %" + std::string(letter));
            i = after;
        }
        saw_placeholder = true;
        if (auto status = append_field(fields, *field, built, missing); !status) return fail(status.take_error());
    }
    // An escaped "%%" does not count as a field. Both tests wait for the end of the walk, so a
    // syntax error anywhere in the format is reported first.
    if (!saw_placeholder) return fail("Include at least one field, such as %a or %t");
    if (!missing.empty()) {
        std::string message = "Fill these fields before saving: ";
        bool first = true;
        for (const std::string& key : missing) {
            if (!first) message += ", ";
            message += key;
            first = false;
        }
        return fail(std::move(message));
    }
    return built;
}

}  // namespace

bool is_control_char(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control_char(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding matters: "À" is the bytes C3 80, and a bytewise test would take 80 for a
        // control character.
        if (is_control_char(text::next_code_point(text, pos))) return true;
    }
    return false;
}

bool is_forbidden_filename_char(char32_t cp) {
    switch (cp) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return is_control_char(cp);
    }
}

bool has_reserved_device_stem(std::string_view name) {
    // Cutting at the first dot catches "nul.live" as well as "NUL", and the trim catches "CON .x".
    std::string_view stem = text::trim_trailing_white_space(name.substr(0, name.find('.')));
    std::string upper;
    for (char c : stem) upper += ascii_upper(c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // Exactly four characters with a final 1 to 9, so "COM0" and "COM10" are not reserved.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool is_supported_extension(std::string_view lower_extension) {
    for (std::string_view known : kSupportedExtensions) {
        if (known == lower_extension) return true;
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    // Only A to Z change, so the length stays the same.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string_view> placeholder_field(std::string_view name) {
    for (const Placeholder& placeholder : kPlaceholders) {
        if (placeholder.name == name) return placeholder.field;
    }
    return std::nullopt;
}

std::string sanitize_filename_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (is_forbidden_filename_char(text::next_code_point(text, pos))) {
            out += '_';
        } else {
            // Copies the original bytes. A two-byte control character such as U+0085 becomes one
            // "_", so the text never grows.
            out.append(text, start, pos - start);
        }
    }
    return out;
}

std::optional<std::string> normalize_provider_code(std::string_view text) {
    const std::string_view code = text::trim_white_space(text);
    if (code.empty() || code.size() > 3) return std::nullopt;
    std::string out;
    for (char c : code) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return std::nullopt;
        out += ascii_upper(c);
    }
    return out;
}

Result<std::string> build_template_filename(const Json* format, const Json* fields, const Json* extension) {
    if (format == nullptr || !format->is_string()) return fail("Provide a filename format");
    const std::string& pattern = *format->get_ptr<const std::string*>();
    if (pattern.empty() || pattern.size() > kMaxTemplateBytes || has_control_char(pattern)) {
        return fail("Filename formats must contain 1\xE2\x80\x93" "512 UTF-8 bytes and no control characters");
    }
    // An absent or non-string extension means mp3, while an empty string is looked up as it is and
    // refused.
    const std::string lower_extension =
        ascii_lower(extension != nullptr && extension->is_string() ? *extension->get_ptr<const std::string*>()
                                                                   : std::string("mp3"));
    if (!is_supported_extension(lower_extension)) return fail("Unsupported audio extension");
    const std::string suffix = "." + lower_extension;
    if (fields == nullptr || !fields->is_object()) return fail("Provide metadata fields");

    auto built = fill_template(pattern, FieldTable(*fields));
    if (!built) return fail(built.take_error());

    const std::string sanitized = sanitize_filename_chars(built.value());
    std::string_view name = trim_name(sanitized);
    // With mp3, "Song.MP3" loses its ending here and comes out as "Song.mp3", not "Song.MP3.mp3".
    // Only one ending is removed. The trim before lets the ending be found behind trailing spaces;
    // the one after cleans up "Song .mp3".
    if (name.size() >= suffix.size() && ascii_lower(name.substr(name.size() - suffix.size())) == suffix) {
        name.remove_suffix(suffix.size());
    }
    name = trim_name(name);
    if (name.empty()) return fail("The format produces an empty filename");

    std::string result;
    if (has_reserved_device_stem(name)) result += '_';
    result += name;
    result += suffix;
    // Measures the whole name, with any added "_" and the extension; a long name is refused, not
    // shortened.
    if (result.size() > kMaxFilenameBytes) {
        return fail("Generated filename exceeds 240 UTF-8 bytes. Choose shorter fields or a shorter format");
    }
    return result;
}

Result<Json> build_filename(const Json& request) {
    const Json* action = find_member(request, "action");
    // Any other action, or one that is not a string, falls through to the template path.
    if (action != nullptr && action->is_string() && *action->get_ptr<const std::string*>() == "smart") {
        return apply_smart_rules(request);
    }
    auto name = build_template_filename(find_member(request, "template"), find_member(request, "fields"),
                                        find_member(request, "extension"));
    if (!name) return fail(name.take_error());
    Json reply = Json::object();
    reply["ok"] = true;
    reply["filename"] = std::move(name).value();
    return reply;
}

}  // namespace fernlock::filename
