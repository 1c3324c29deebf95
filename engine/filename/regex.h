// Find patterns of the smart rename rules, run on RE2: linear-time matching
// with bounded memory, whatever the user types. On top of RE2 we bound the
// group nesting, give \d \s \w (and their negations) their Unicode meaning,
// accept (?<name>...) groups, and parse replacement references ourselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/result.h"

namespace fernlock::filename {

inline constexpr int kMaxPatternNesting = 64;
// RE2 divides one budget: two thirds to the forward program, one third to
// the reverse one; compilation stops once the instructions would take a
// quarter of a program's share, and the rest goes to its lazy DFAs (the
// forward program halves it between its two). With 6 MiB no DFA cache
// exceeds 2 MiB and no program compiles past 1 MiB of instructions.
inline constexpr std::int64_t kPatternMemoryBudget = 6 * 1024 * 1024;
// Bound on a pattern once its Unicode classes are written out.
inline constexpr std::size_t kMaxPreparedPatternBytes = 512 * 1024;

// The pattern RE2 compiles for a user's regular expression: nesting checked,
// Perl classes written as Unicode ranges, (?<name> spelled (?P<name>. Fails
// with the text that follows "Invalid or oversized pattern: ".
Result<std::string> prepare_pattern(std::string_view pattern);

class FindPattern {
public:
    // `find` is a regular expression when `regex` is true, otherwise literal
    // text. Case-insensitive (Unicode simple case folding) unless `match_case`.
    // Fails with "Invalid or oversized pattern: " and the reason.
    static Result<FindPattern> compile(std::string_view find, bool regex, bool match_case);

    // Groups including group 0, the whole match.
    int group_count() const { return re_->NumberOfCapturingGroups() + 1; }
    const std::map<std::string, int>& group_names() const { return re_->NamedCapturingGroups(); }

    // The leftmost match that starts at or after `from` (the whole text stays
    // the context of anchors and word boundaries). `groups` receives the spans
    // of groups 0 to `spans - 1`; a group that did not take part has a null
    // data pointer. Asking only for the whole match lets RE2 answer from its
    // DFAs alone, without the slower submatch engines.
    bool find(std::string_view text, std::size_t from, int spans, std::vector<re2::StringPiece>& groups) const;

private:
    explicit FindPattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
    std::unique_ptr<re2::RE2> re_;
};

// A checked replacement: literal pieces and group references in order.
struct ReplacementPiece {
    std::string literal;
    int group = -1;  // >= 0: the text of that group instead of `literal`
};
using Replacement = std::vector<ReplacementPiece>;

// Parses a regular-expression replacement ($n, ${n}, $name, ${name}, $$)
// against the pattern's groups.
Result<Replacement> check_regex_replacement(std::string_view replacement, int group_count,
                                            const std::map<std::string, int>& group_names);

// How many group spans the expansion needs: the highest group referenced
// plus one, and at least the whole match.
int spans_needed(const Replacement& replacement);

// Size of the expansion of `replacement` for one match, so that the caller can
// check its bound before appending.
std::size_t expanded_size(const Replacement& replacement, const std::vector<re2::StringPiece>& groups);
void append_expansion(const Replacement& replacement, const std::vector<re2::StringPiece>& groups,
                      std::string& out);

}  // namespace fernlock::filename
