#include "filename/regex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "text/utf8.h"

namespace fernlock::filename {

namespace {

bool is_ascii_alnum(char32_t cp) {
    return (cp >= U'0' && cp <= U'9') || (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z');
}

void append_class_char(std::string& out, char32_t cp) {
    if (is_ascii_alnum(cp)) {
        out += static_cast<char>(cp);
        return;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(cp));
    out += buffer;
}

// The members of a Perl class as items of an RE2 bracket expression, so that
// they fit both inside a user's class and inside brackets of their own.
// RE2 knows these classes only in their ASCII form, and its property names
// cannot express the complement of a union inside a class; ICU can.
class UnicodeClasses {
public:
    const std::string& items(char letter) {
        const std::size_t slot = slot_of(letter);
        if (!items_[slot]) items_[slot] = build(letter);
        return *items_[slot];
    }

private:
    static std::size_t slot_of(char letter) {
        switch (letter) {
            case 'd': return 0;
            case 'D': return 1;
            case 's': return 2;
            case 'S': return 3;
            case 'w': return 4;
            default: return 5;  // 'W'
        }
    }

    static std::string build(char letter) {
        const char16_t* definition = u"[\\p{Nd}]";
        if (letter == 's' || letter == 'S') definition = u"[\\p{White_Space}]";
        if (letter == 'w' || letter == 'W') {
            definition = u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
        }
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet set(icu::UnicodeString(definition), status);
        if (U_FAILURE(status)) throw std::runtime_error("Unicode class");
        if (letter == 'D' || letter == 'S' || letter == 'W') set.complement();
        std::string out;
        for (int32_t i = 0; i < set.getRangeCount(); ++i) {
            const auto first = static_cast<char32_t>(set.getRangeStart(i));
            const auto last = static_cast<char32_t>(set.getRangeEnd(i));
            append_class_char(out, first);
            if (last != first) {
                out += '-';
                append_class_char(out, last);
            }
        }
        return out;
    }

    std::array<std::optional<std::string>, 6> items_;
};

bool is_perl_class(char c) {
    return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

const char* const kReplacementSyntax = "Use $1, ${name}, or $$ in regex replacement text";

}  // namespace

Result<std::string> prepare_pattern(std::string_view pattern) {
    UnicodeClasses classes;
    std::string out;
    int depth = 0;
    bool in_class = false;
    const auto append = [&](std::string_view piece) -> bool {
        if (out.size() + piece.size() > kMaxPreparedPatternBytes) return false;
        out += piece;
        return true;
    };
    const char* const too_large = "pattern too large - compile failed";

    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size()) {
                out += c;  // RE2 reports the trailing backslash
                ++i;
                continue;
            }
            const char next = pattern[i + 1];
            if (!in_class && next == 'Q') {
                // Quoted text up to \E is literal: nothing in it opens a group.
                const std::size_t end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                if (!append(pattern.substr(i, stop - i))) return fail(too_large);
                i = stop;
                continue;
            }
            if (is_perl_class(next)) {
                const std::string& items = classes.items(next);
                const bool fits = in_class ? append(items) : (append("[") && append(items) && append("]"));
                if (!fits) return fail(too_large);
                i += 2;
                // After a class shorthand a dash is a member, never the end
                // of a range: keep it so once the last item is a character.
                if (in_class && i < pattern.size() && pattern[i] == '-') {
                    if (!append("\\-")) return fail(too_large);
                    ++i;
                }
                continue;
            }
            // Any other escape, with the whole character it escapes.
            std::size_t after = i + 1;
            text::next_code_point(pattern, after);
            if (!append(pattern.substr(i, after - i))) return fail(too_large);
            i = after;
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
                const std::size_t end = pattern.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    if (!append(pattern.substr(i, end + 2 - i))) return fail(too_large);
                    i = end + 2;
                    continue;
                }
            }
            if (c == ']') in_class = false;
            if (!append(std::string_view(&c, 1))) return fail(too_large);
            ++i;
            continue;
        }
        if (c == '[') {
            // A "]" right after the opening (or after "[^") is a member.
            in_class = true;
            std::size_t start = i++;
            if (i < pattern.size() && pattern[i] == '^') ++i;
            if (i < pattern.size() && pattern[i] == ']') ++i;
            if (!append(pattern.substr(start, i - start))) return fail(too_large);
            continue;
        }
        if (c == '(') {
            if (++depth > kMaxPatternNesting) return fail("pattern nesting exceeds 64 levels");
            if (pattern.substr(i + 1, 2) == "?<" && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
                pattern[i + 3] != '!') {
                if (!append("(?P<")) return fail(too_large);
                i += 3;
                continue;
            }
        } else if (c == ')' && depth > 0) {
            --depth;
        }
        if (!append(std::string_view(&c, 1))) return fail(too_large);
        ++i;
    }
    return out;
}

Result<FindPattern> FindPattern::compile(std::string_view find, bool regex, bool match_case) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_case_sensitive(match_case);
    options.set_max_mem(kPatternMemoryBudget);
    options.set_log_errors(false);

    std::string pattern;
    if (regex) {
        auto prepared = prepare_pattern(find);
        if (!prepared) return fail("Invalid or oversized pattern: " + prepared.error());
        pattern = std::move(prepared).value();
    } else {
        pattern = re2::RE2::QuoteMeta(re2::StringPiece(find.data(), find.size()));
    }

    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern), options);
    if (!re->ok()) {
        std::string reason = re->error();
        if (regex && pattern != find) {
            // Name the problem in the user's own words where the original
            // pattern shows it too, not in the written-out classes.
            re2::RE2 original(re2::StringPiece(find.data(), find.size()), options);
            if (!original.ok()) reason = original.error();
        }
        return fail("Invalid or oversized pattern: " + reason);
    }
    return FindPattern(std::move(re));
}

bool FindPattern::find(std::string_view text, std::size_t from, int spans,
                       std::vector<re2::StringPiece>& groups) const {
    groups.assign(static_cast<std::size_t>(std::max(spans, 1)), re2::StringPiece());
    return re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), re2::RE2::UNANCHORED,
                      groups.data(), static_cast<int>(groups.size()));
}

Result<Replacement> check_regex_replacement(std::string_view replacement, int group_count,
                                            const std::map<std::string, int>& group_names) {
    Replacement pieces;
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) pieces.push_back({std::move(literal), -1});
        literal.clear();
    };

    std::size_t i = 0;
    while (i < replacement.size()) {
        const char c = replacement[i];
        if (c != '$') {
            literal += c;
            ++i;
            continue;
        }
        if (i + 1 < replacement.size() && replacement[i + 1] == '$') {
            literal += '$';
            i += 2;
            continue;
        }
        std::string_view name;
        if (i + 1 < replacement.size() && replacement[i + 1] == '{') {
            std::size_t end = i + 2;
            while (end < replacement.size() && is_name_char(replacement[end])) ++end;
            if (end == i + 2 || end >= replacement.size() || replacement[end] != '}') return fail(kReplacementSyntax);
            name = replacement.substr(i + 2, end - i - 2);
            i = end + 1;
        } else {
            std::size_t end = i + 1;
            while (end < replacement.size() && is_name_char(replacement[end])) ++end;
            if (end == i + 1) return fail(kReplacementSyntax);
            name = replacement.substr(i + 1, end - i - 1);
            i = end;
        }

        int group = -1;
        bool digits = true;
        for (char d : name) digits = digits && d >= '0' && d <= '9';
        if (digits) {
            // Group counts stay far below a billion, so a longer number is
            // unknown without being converted.
            std::size_t number = 0;
            std::size_t significant = 0;
            for (char d : name) {
                if (significant == 0 && d == '0') continue;
                if (++significant > 9) break;
                number = number * 10 + static_cast<std::size_t>(d - '0');
            }
            if (significant <= 9 && number < static_cast<std::size_t>(group_count)) group = static_cast<int>(number);
        } else {
            const auto it = group_names.find(std::string(name));
            if (it != group_names.end()) group = it->second;
        }
        if (group < 0) return fail("Unknown regex capture: " + std::string(name));
        flush();
        pieces.push_back({std::string(), group});
    }
    flush();
    return pieces;
}

int spans_needed(const Replacement& replacement) {
    int spans = 1;
    for (const ReplacementPiece& piece : replacement) spans = std::max(spans, piece.group + 1);
    return spans;
}

std::size_t expanded_size(const Replacement& replacement, const std::vector<re2::StringPiece>& groups) {
    std::size_t size = 0;
    for (const ReplacementPiece& piece : replacement) {
        if (piece.group < 0) {
            size += piece.literal.size();
        } else if (static_cast<std::size_t>(piece.group) < groups.size()) {
            size += groups[static_cast<std::size_t>(piece.group)].size();
        }
    }
    return size;
}

void append_expansion(const Replacement& replacement, const std::vector<re2::StringPiece>& groups,
                      std::string& out) {
    for (const ReplacementPiece& piece : replacement) {
        if (piece.group < 0) {
            out += piece.literal;
        } else if (static_cast<std::size_t>(piece.group) < groups.size()) {
            const re2::StringPiece& span = groups[static_cast<std::size_t>(piece.group)];
            if (span.data() != nullptr) out.append(span.data(), span.size());
        }
    }
}

}  // namespace fernlock::filename
