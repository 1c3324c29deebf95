/*
 * Builds a new filename from a JSON request that holds the original name and a set of rules. The
 * name is split at its last dot, the stem passes through a fixed series of steps, and the original
 * extension is put back at the end. Each step takes the text the previous one returned, reads its
 * own rules through the typed readers and stops the whole request on the first error. Positions
 * and counts in the rules are in characters, while size limits are in UTF-8 bytes, so offsets are
 * converted before the text is cut.
 */
#include "filename/smart_names.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "filename/regex.h"
#include "filename/template.h"
#include "text/utf8.h"

namespace fernlock::filename {

namespace {

using json::Json;

// The complete list of accepted rules: a rule that is read below but not listed here makes the
// whole request fail. The array size must match the list, since spare entries would be empty
// strings and would let an empty key through.
constexpr std::array<std::string_view, 24> kRuleKeys = {
    "template",    "find",        "replace",     "regex",         "matchCase",   "firstOnly",
    "removeFirst", "removeLast",  "removeAt",    "removeCount",   "removeChars", "trimChars",
    "trimSide",    "cleanSpacing", "case",       "prefix",        "suffix",      "insert",
    "insertAt",    "numberSide",  "numberStart", "numberStep",    "numberWidth", "numberSeparator"};

// The pointer refers into `object`, so it is valid only while that object lives unchanged. A
// member holding JSON null is still found, and the readers below then refuse it as the wrong type.
const Json* find_member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string with_key(std::string_view key, std::string_view rest) {
    std::string message(key);
    message += rest;
    return message;
}

// Byte offset of the character at 0-based position `index`, or the size when
// the text has no more characters.
std::size_t offset_of_char(std::string_view text, std::size_t index) {
    // `pos` counts bytes while `index` counts characters: for "éab" and index 2 the result is 3,
    // because "é" takes two bytes.
    std::size_t pos = 0;
    while (index > 0 && pos < text.size()) {
        text::next_code_point(text, pos);
        --index;
    }
    return pos;
}

// Decoding first lets the removal and trimming rules compare whole characters; a search by bytes
// could match part of a multi-byte character.
std::vector<char32_t> to_scalars(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(text::next_code_point(text, pos));
    return out;
}

bool contains(const std::vector<char32_t>& set, char32_t cp) {
    return std::find(set.begin(), set.end(), cp) != set.end();
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU takes a 32-bit length, so the text must be shorter than 2 GiB.
icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Returns a string because one character can map to several: "ß" in upper case is "SS". The root
// locale keeps the result independent of the system language, for example for the Turkish i.
std::string map_char(char32_t cp, bool upper) {
    icu::UnicodeString one(static_cast<UChar32>(cp));
    if (upper) {
        one.toUpper(icu::Locale::getRoot());
    } else {
        one.toLower(icu::Locale::getRoot());
    }
    return to_utf8(one);
}

// The macro gives a mask with the single bit of the character's general category, so one AND tests
// all letter and number categories of every script. Punctuation, spaces and underscores give
// false.
bool is_alphanumeric(char32_t cp) {
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Steps 3 and 4: removal by position.
std::string remove_span(std::string_view text, std::size_t first, std::size_t count) {
    // `first` is 0-based. Removing 3 characters at 2 from "track01" gives begin 2 and end 5,
    // leaving "tr01". A count past the end removes just what is there, since offset_of_char stops
    // at the size.
    const std::size_t begin = offset_of_char(text, first);
    const std::size_t end = begin + offset_of_char(text.substr(begin), count);
    std::string out(text.substr(0, begin));
    out += text.substr(end);
    return out;
}

// The removals run one after another on the shortened text: removeAt counts from the first
// character left after removeFirst, and removeChars comes last. With no rules set, the defaults
// leave the text as it is.
Result<std::string> apply_removals(std::string text, const Json& rules) {
    auto remove_first = read_rule_number(rules, "removeFirst", 0, kMaxSmartNameBytes);
    if (!remove_first) return fail(remove_first.take_error());
    auto remove_last = read_rule_number(rules, "removeLast", 0, kMaxSmartNameBytes);
    if (!remove_last) return fail(remove_last.take_error());
    const std::size_t count = text::count_scalars(text);
    // This test also protects the subtraction below from wrapping around. For "abcde", 2 and 2
    // keep "c", while 3 and 2 reach the count of 5 and leave nothing.
    if (remove_first.value() + remove_last.value() >= count) {
        text.clear();
    } else {
        const std::size_t begin = offset_of_char(text, remove_first.value());
        const std::size_t end = offset_of_char(text, count - remove_last.value());
        text = text.substr(begin, end - begin);
    }

    auto remove_at = read_rule_number(rules, "removeAt", 1, kMaxSmartNameBytes);
    if (!remove_at) return fail(remove_at.take_error());
    auto remove_count = read_rule_number(rules, "removeCount", 0, kMaxSmartNameBytes);
    if (!remove_count) return fail(remove_count.take_error());
    // removeAt is 1-based for the user, and 0 is taken as 1. A start beyond the text removes
    // nothing.
    const std::size_t start = remove_at.value() > 0 ? remove_at.value() - 1 : 0;
    if (remove_count.value() > 0 && start < text::count_scalars(text)) {
        text = remove_span(text, start, remove_count.value());
    }

    auto remove_chars = read_rule_text(rules, "removeChars");
    if (!remove_chars) return fail(remove_chars.take_error());
    if (!remove_chars->empty()) {
        // The rule is a set of single characters, not a substring: "_-" turns "a_b-c" into "abc".
        // Matching is exact, so upper and lower case differ.
        const std::vector<char32_t> set = to_scalars(remove_chars.value());
        std::string kept;
        std::size_t pos = 0;
        while (pos < text.size()) {
            // Remember where the character starts, because next_code_point moves `pos` past it;
            // the original bytes are then copied without encoding them again.
            const std::size_t from = pos;
            if (!contains(set, text::next_code_point(text, pos))) kept.append(text, from, pos - from);
        }
        text = std::move(kept);
    }
    return text;
}

// The edge is checked before the early return for empty trimChars, so an unknown trimSide fails
// even when there is nothing to trim.
Result<std::string> apply_trim(std::string text, const Json& rules) {
    auto trim_chars = read_rule_text(rules, "trimChars");
    if (!trim_chars) return fail(trim_chars.take_error());
    auto trim_side = read_rule_text(rules, "trimSide");
    if (!trim_side) return fail(trim_side.take_error());
    const std::string& side = trim_side.value();
    const bool both = side.empty() || side == "both";
    if (!both && side != "start" && side != "end") return fail("Choose a trim edge");
    if (trim_chars->empty()) return text;

    // One array element per character lets the trim walk backwards from the end, which is awkward
    // in UTF-8. Trimming "_" from both sides of "__ab_" gives begin 2 and end 4, so "ab" stays.
    const std::vector<char32_t> set = to_scalars(trim_chars.value());
    const std::vector<char32_t> chars = to_scalars(text);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    if (both || side == "start") {
        while (begin < end && contains(set, chars[begin])) ++begin;
    }
    // Stopping at `begin` matters when the first loop has consumed everything: the range is then
    // empty and the result is an empty string.
    if (both || side == "end") {
        while (end > begin && contains(set, chars[end - 1])) --end;
    }
    const std::size_t from = offset_of_char(text, begin);
    // The kept length is measured from `from`, so the trimmed start is not decoded a second time.
    const std::size_t to = from + offset_of_char(std::string_view(text).substr(from), end - begin);
    return text.substr(from, to - from);
}

// A run of white space is only noted, and written as one space when the next visible character
// arrives. This drops trailing space without a second pass: "  a   b " becomes "a b".
std::string clean_spacing(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        const std::size_t from = pos;
        if (text::is_white_space(text::next_code_point(text, pos))) {
            // While `out` is empty the space is leading, so it is forgotten.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text, from, pos - from);
    }
    return out;
}

// A missing rule reads as empty and means "keep". A mapping can change the byte length; the size
// is checked again once the prefix and suffix are on.
Result<std::string> apply_case(std::string text, const Json& rules) {
    auto rule = read_rule_text(rules, "case");
    if (!rule) return fail(rule.take_error());
    const std::string& value = rule.value();
    if (value.empty() || value == "keep") return text;
    if (value == "lower") return lower_case(text);
    if (value == "upper") return upper_case(text);
    if (value == "title") return title_case(text);
    return fail("Choose a case rule");
}

Result<std::string> apply_insert(std::string text, const Json& rules) {
    auto insert = read_rule_text(rules, "insert");
    if (!insert) return fail(insert.take_error());
    // The maximum is one higher than for the removals, so that the place after the last character
    // of the longest name can be given.
    auto insert_at = read_rule_number(rules, "insertAt", 1, kMaxSmartNameBytes + 1);
    if (!insert_at) return fail(insert_at.take_error());
    if (insert->empty()) return text;
    // insertAt names the character to insert before: 3 puts "-" into "abc" as "ab-c". Both 0 and 1
    // mean the front, and a position past the end appends.
    const std::size_t before = insert_at.value() > 0 ? insert_at.value() - 1 : 0;
    text.insert(offset_of_char(text, before), insert.value());
    return text;
}

// Without a side the other numbering rules are not even read, so their values cannot cause an
// error. The caller must run this last for the number to stand outside the prefix and suffix.
Result<std::string> apply_numbering(std::string text, const Json& request, const Json& rules) {
    auto side = read_rule_text(rules, "numberSide");
    if (!side) return fail(side.take_error());
    if (side->empty() || side.value() == "none") return text;
    if (side.value() != "prefix" && side.value() != "suffix") return fail("Choose numbering prefix or suffix");

    constexpr std::uint64_t kMaxNumber = 999999;
    auto start = read_rule_number(rules, "numberStart", 1, kMaxNumber);
    if (!start) return fail(start.take_error());
    auto step = read_rule_number(rules, "numberStep", 1, kMaxNumber);
    if (!step) return fail(step.take_error());
    // The index comes from the request, not from the rules, because it differs from file to file
    // while the rules can stay the same. Index 0 gets numberStart itself.
    auto index = read_rule_number(request, "index", 0, kMaxSmartIndex);
    if (!index) return fail(index.take_error());
    auto width = read_rule_number(rules, "numberWidth", 2, 8);
    if (!width) return fail(width.take_error());
    // Start 1, step 5 and index 4 give 21. If the limits are raised, the product must still fit in
    // 64 bits.
    std::string number = std::to_string(start.value() + index.value() * step.value());
    // The width is a minimum: 21 at width 3 becomes "021", while 1234 keeps its four digits. The
    // comparison also keeps the subtraction from wrapping.
    if (number.size() < width.value()) number.insert(0, width.value() - number.size(), '0');
    auto separator = read_rule_text(rules, "numberSeparator");
    if (!separator) return fail(separator.take_error());

    if (side.value() == "prefix") {
        text = number + separator.value() + text;
    } else {
        text = text + separator.value() + number;
    }
    if (auto status = check_intermediate_length(text); !status) return fail(status.take_error());
    return text;
}

}  // namespace

// Returns true when an unknown key is found, so true is the failure case for the caller. An empty
// rule object gives false.
bool check_rule_keys(const Json& rules) {
    for (const auto& member : json::members(rules)) {
        if (std::find(kRuleKeys.begin(), kRuleKeys.end(), member.first) == kRuleKeys.end()) return true;
    }
    return false;
}

// A missing key reads as an empty string, so the steps treat an absent rule and an empty one
// alike. The limit is in bytes, and the message repeats it in figures, so both must change
// together.
Result<std::string> read_rule_text(const Json& rules, std::string_view key) {
    const Json* value = find_member(rules, key);
    if (value == nullptr) return std::string();
    if (!value->is_string()) return fail(with_key(key, " must be text"));
    const std::string& text = *value->get_ptr<const std::string*>();
    if (text.size() > kMaxRuleTextBytes || has_control_char(text)) {
        return fail(with_key(key, " must contain at most 512 UTF-8 bytes and no controls"));
    }
    return text;
}

// Only JSON booleans count: 1 or "true" is an error rather than a guess, and a missing key means
// false.
Result<bool> read_rule_flag(const Json& rules, std::string_view key) {
    const Json* value = find_member(rules, key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return fail(with_key(key, " must be true or false"));
    return value->get<bool>();
}

Result<bool> read_clean_spacing(const Json& rules) { return read_rule_flag(rules, "cleanSpacing"); }

// A missing key returns `fallback` without comparing it to `maximum`, so callers must pass a
// default within range. The maximum itself is allowed.
Result<std::uint64_t> read_rule_number(const Json& object, std::string_view key, std::uint64_t fallback,
                                       std::uint64_t maximum) {
    const Json* value = find_member(object, key);
    if (value == nullptr) return fallback;
    // Integers only: a number written with a fraction or an exponent is
    // refused like any other non-whole value.
    if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
        return fail(with_key(key, " must be a whole nonnegative number"));
    }
    // Reading as unsigned is correct only after the sign check above; otherwise -1 would turn into
    // a huge number.
    const auto number = value->get<std::uint64_t>();
    if (number > maximum) return fail(with_key(key, " exceeds " + std::to_string(maximum)));
    return number;
}

Status check_intermediate_length(std::string_view text) {
    if (text.size() > kMaxIntermediateBytes) return fail("Intermediate filename exceeds 4,096 UTF-8 bytes");
    return {};
}

// Replaces matches from left to right in one pass and does not search the replaced text again. An
// empty `find` returns the stem before the related rules are read, so errors in those stay
// unreported.
Result<std::string> apply_find_replace(std::string_view stem, const Json& rules) {
    auto find = read_rule_text(rules, "find");
    if (!find) return fail(find.take_error());
    if (find->empty()) return std::string(stem);
    auto replace = read_rule_text(rules, "replace");
    if (!replace) return fail(replace.take_error());
    auto regex = read_rule_flag(rules, "regex");
    if (!regex) return fail(regex.take_error());
    auto match_case = read_rule_flag(rules, "matchCase");
    if (!match_case) return fail(match_case.take_error());

    auto pattern = FindPattern::compile(find.value(), regex.value(), match_case.value());
    if (!pattern) return fail(pattern.take_error());
    Replacement replacement;
    if (regex.value()) {
        auto checked = check_regex_replacement(replace.value(), pattern->group_count(), pattern->group_names());
        if (!checked) return fail(checked.take_error());
        replacement = std::move(checked).value();
    } else {
        // Literal mode makes a single piece without a group, so "$1" is inserted as typed.
        replacement.push_back({replace.value(), -1});
    }

    std::string out;
    std::vector<re2::StringPiece> groups;
    // Empty until the first replacement. firstOnly is read once at that point, so a wrong type is
    // reported only if something matched.
    std::optional<bool> first_only;
    std::optional<std::size_t> previous_end;
    std::size_t copied = 0;  // end of the text already carried to `out`
    std::size_t from = 0;
    const int spans = spans_needed(replacement);
    // `from` may equal the size, so that a pattern such as "$" can still match at the very end.
    while (from <= stem.size() && pattern->find(stem, from, spans, groups)) {
        // The span points into `stem`, so the pointer difference is the byte offset of the match.
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - stem.data());
        const std::size_t end = start + groups[0].size();
        // Without this test an empty match would repeat forever at the same place. Replacing "x*"
        // by "-" in "axb" gives "-a-b-": the empty match right after "x" is skipped. An unset
        // `previous_end` equals no position, so an empty match at 0 is accepted once.
        if (start == end && previous_end == start) {
            // An empty match where the last one ended: go on from the next character.
            if (start >= stem.size()) break;
            from = start;
            // Step over a whole character so that the next search does not begin inside one. The
            // skipped character is not lost, because `copied` stays behind and the next append
            // picks it up.
            text::next_code_point(stem, from);
            continue;
        }
        // Measured before anything is appended, so many matches with a long replacement cannot
        // grow `out` past the limit.
        const std::size_t added = (start - copied) + expanded_size(replacement, groups);
        if (out.size() + added > kMaxIntermediateBytes) return fail("Replacement produces an oversized filename");
        out.append(stem, copied, start - copied);
        append_expansion(replacement, groups, out);
        copied = end;
        previous_end = end;
        if (!first_only) {
            auto flag = read_rule_flag(rules, "firstOnly");
            if (!flag) return fail(flag.take_error());
            first_only = flag.value();
        }
        if (*first_only) break;
        from = end;
    }
    // Carries over the text after the last match, or the whole stem if nothing matched. The loop
    // has not counted this tail, hence the check that follows.
    out.append(stem, copied);
    if (auto status = check_intermediate_length(out); !status) return fail(status.take_error());
    return out;
}

// The whole string is mapped at once, so rules that depend on neighbouring letters, such as the
// final Greek sigma, can apply.
std::string lower_case(std::string_view text) {
    icu::UnicodeString mapped = from_utf8(text);
    mapped.toLower(icu::Locale::getRoot());
    return to_utf8(mapped);
}

std::string upper_case(std::string_view text) {
    icu::UnicodeString mapped = from_utf8(text);
    mapped.toUpper(icu::Locale::getRoot());
    return to_utf8(mapped);
}

// Raises the first character of a word and lowers the rest, so "ABBA don't stop-now" becomes "Abba
// Don't Stop-Now". Digits belong to a word, which keeps "2nd" unchanged.
std::string title_case(std::string_view text) {
    std::string out;
    bool word_start = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = text::next_code_point(text, pos);
        out += map_char(cp, word_start);
        // The apostrophe does not end a word; otherwise "don't" would become "Don'T".
        word_start = !is_alphanumeric(cp) && cp != U'\'';
    }
    return out;
}

// Returns true for a bad character. The explicit ranges accept ASCII only, whatever the C locale.
// An empty extension passes here, so the caller must refuse it first.
bool has_invalid_extension_char(std::string_view extension) {
    for (char c : extension) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+';
        if (!ok) return true;
    }
    return false;
}

bool has_unsafe_filename_char(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_forbidden_filename_char(text::next_code_point(text, pos))) return true;
    }
    return false;
}

// Looking at the last byte is enough, because in UTF-8 the bytes of a space or dot do not occur
// inside a longer character.
bool ends_with_space_or_dot(std::string_view text) {
    return !text.empty() && (text.back() == ' ' || text.back() == '.');
}

// The order of the steps is part of the result: insertion, prefix, suffix and number come after
// trimming, spacing and case, so they keep the form the user typed.
Result<Json> apply_smart_rules(const Json& request) {
    const Json* name_value = find_member(request, "name");
    if (name_value == nullptr || !name_value->is_string()) return fail("Provide the original filename");
    const std::string& name = *name_value->get_ptr<const std::string*>();
    if (name.size() > kMaxSmartNameBytes || has_control_char(name) || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        return fail("Provide one bounded local filename");
    }
    const std::size_t dot = name.rfind('.');
    // Refuses names without a dot, names whose only dot comes first, such as ".mp3", and names
    // ending in a dot. "a.b.mp3" is split into "a.b" and "mp3".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return fail("An audio extension is required");
    // This view points into the name inside `request`, which must therefore outlive it; it is used
    // again when the final name is put together.
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.size() > kMaxExtensionBytes || has_invalid_extension_char(extension)) {
        return fail("Invalid extension");
    }
    const Json* rules_value = find_member(request, "rules");
    if (rules_value == nullptr || !rules_value->is_object()) return fail("Provide smart filename rules");
    const Json& rules = *rules_value;
    if (check_rule_keys(rules)) return fail("Unknown smart filename rule");

    // 1. Template, or the current stem.
    auto format = read_rule_text(rules, "template");
    if (!format) return fail(format.take_error());
    std::string text;
    if (format->empty()) {
        text = name.substr(0, dot);
    } else {
        // The template builder takes pointers to JSON values, so both strings are wrapped in
        // locals that live through the call.
        const Json format_value = format.value();
        const Json extension_value = std::string(extension);
        auto built = build_template_filename(&format_value, find_member(request, "fields"), &extension_value);
        if (!built) return fail(built.take_error());
        // Cut the extension off the built name again, since the following steps must work on the
        // stem alone.
        text = built->substr(0, built->rfind('.'));
    }

    // 2. Find and replace; 3 to 5. Removals.
    auto replaced = apply_find_replace(text, rules);
    if (!replaced) return fail(replaced.take_error());
    auto removed = apply_removals(std::move(replaced).value(), rules);
    if (!removed) return fail(removed.take_error());

    // 6. Trimming; 7. Spacing; 8. Case; 9. Insertion.
    auto trimmed = apply_trim(std::move(removed).value(), rules);
    if (!trimmed) return fail(trimmed.take_error());
    auto spacing = read_clean_spacing(rules);
    if (!spacing) return fail(spacing.take_error());
    text = spacing.value() ? clean_spacing(trimmed.value()) : std::move(trimmed).value();
    auto cased = apply_case(std::move(text), rules);
    if (!cased) return fail(cased.take_error());
    auto inserted = apply_insert(std::move(cased).value(), rules);
    if (!inserted) return fail(inserted.take_error());

    // 10. Prefix and suffix.
    auto prefix = read_rule_text(rules, "prefix");
    if (!prefix) return fail(prefix.take_error());
    auto suffix = read_rule_text(rules, "suffix");
    if (!suffix) return fail(suffix.take_error());
    // These join the text before numbering: prefix "A", stem "x", suffix "B" and number 1 in front
    // with separator "-" give "01-AxB".
    text = prefix.value() + inserted.value() + suffix.value();
    if (auto status = check_intermediate_length(text); !status) return fail(status.take_error());

    // 11. Numbering.
    auto numbered = apply_numbering(std::move(text), request, rules);
    if (!numbered) return fail(numbered.take_error());
    // The checks wait until here because any step can empty the name or bring in a bad character.
    // The test for an empty stem must stay first, as front() needs at least one character.
    const std::string& stem = numbered.value();

    // 12. Final checks on the new stem.
    if (stem.empty() || stem.front() == '.' || stem.front() == ' ' || ends_with_space_or_dot(stem) ||
        has_unsafe_filename_char(stem)) {
        return fail(
            "Name is empty, hidden, has unsafe characters, or starts/ends with a space or dot. Adjust the rules");
    }
    if (has_reserved_device_stem(stem)) return fail("Name is reserved on Windows");
    std::string filename = stem + "." + std::string(extension);
    // The limit covers the stem, the dot and the extension together: with "mp3", 236 bytes remain
    // for the stem.
    if (filename.size() > kMaxFilenameBytes) return fail("Filename exceeds 240 UTF-8 bytes");

    Json reply = Json::object();
    reply["ok"] = true;
    reply["filename"] = std::move(filename);
    return reply;
}

}  // namespace fernlock::filename
