/*
 * Sends "smart" requests to fernlock_filename_request as JSON and compares the complete reply,
 * either a new filename or an error text. The helpers smart and smart_rules build the request,
 * call sends it, and named and refused build the expected answer. The rules work on the stem, the
 * part before the last dot, and the extension is put back as it was. A template comes first, then
 * find and replace, with later steps working on the result before it is checked as a filename.
 * Rule values are validated when their step reads them, so the order of the steps also decides
 * which error is reported.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fernlock.h"
#include "json/json.h"

namespace smart_names_test {

namespace {

using fernlock::json::Json;

// Copies the text by its explicit length, so it stays valid whatever happens to the engine's
// buffer after the callback returns. A second reply would overwrite the first unnoticed, since
// calls are not counted here.
void on_reply(const char* json, uint64_t json_length, const uint8_t*, uint64_t, void* context) {
    static_cast<std::string*>(context)->assign(json, json_length);
}

// If the callback were never called, the result would be an empty string, which equals none of the
// expected replies.
std::string call(const Json& request) {
    const std::string text = fernlock::json::dump(request);
    std::string reply;
    fernlock_filename_request(text.data(), text.size(), on_reply, &reply);
    return reply;
}

// The expected replies go through the engine's own dump, so escaping and key order follow the same
// rules on both sides of the comparison.
std::string named(const std::string& filename) {
    return fernlock::json::dump(Json{{"ok", true}, {"filename", filename}});
}
std::string refused(const std::string& message) {
    return fernlock::json::dump(Json{{"ok", false}, {"error", message}});
}

// Also used for the rule texts while the case tables are being built. A mistyped rule text is
// therefore reported here with its parse error, and not just as a puzzling refusal by the engine.
Json parse(const std::string& text) {
    auto value = fernlock::json::parse(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error();
    return value ? value.value() : Json();
}

// A smart request for `name` with the rules given as JSON text, plus any
// further top-level members.
Json smart(const std::string& name, const std::string& rules, const Json& extra = Json::object()) {
    // The extra members, such as "fields" and "index", go beside "rules" and not inside it. One
    // with the name of an existing member replaces it.
    Json out = {{"action", "smart"}, {"name", name}, {"rules", parse(rules)}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// The same with the rules as a value, for texts that JSON would need escaped.
Json smart_rules(const std::string& name, const Json& rules) {
    // Patterns with backslashes and strings of repeated characters can be written as ordinary C++
    // strings here; dump does the JSON escaping when the request is sent.
    return Json{{"action", "smart"}, {"name", name}, {"rules", rules}};
}

// `what` only labels the case in the failure output.
struct Case {
    const char* what;
    Json request;
    std::string expected;  // the whole reply
};

// Uses EXPECT and not ASSERT, so one wrong reply does not hide the cases after it.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(call(c.request), c.expected) << c.what;
}

// One message covers several faults, so a case expecting it cannot tell on its own whether, for
// example, an empty stem or a forbidden character was the cause.
const std::string kUnsafe =
    "Name is empty, hidden, has unsafe characters, or starts/ends with a space or dot. Adjust the rules";
// Answers a dollar sign that starts no valid reference. A well-formed reference to a group that
// does not exist gets "Unknown regex capture" and its name instead.
const std::string kReplacementSyntax = "Use $1, ${name}, or $$ in regex replacement text";
const std::string kPatternPrefix = "Invalid or oversized pattern: ";

// The placeholder stands in when the reply has no error, and cannot be mistaken for a message that
// begins with kPatternPrefix.
std::string error_of(const std::string& reply) {
    const Json value = parse(reply);
    return value.value("error", std::string("<ok>"));
}

}  // namespace

// Values are checked lazily. With find, removeLast and case all wrong, the reply names find;
// without the bad find it names removeLast. Options that belong to an unused step are not looked
// at: "replace":5 passes when there is no find, and an index of 500 passes when there is no
// numbering. Validating all rules up front would break these cases.
TEST(SmartNameRequest, NameRulesAndValues) {
    // The long name is 1,021 + 4 = 1,025 bytes. The extension is what follows the last dot, which
    // is why "My.Song.MP3" is accepted, and a name with its only dot at either end has no usable
    // extension.
    run_cases({
        {"empty rules keep the name", smart("My.Song.MP3", "{}"), named("My.Song.MP3")},
        {"no name", Json{{"action", "smart"}, {"rules", Json::object()}}, refused("Provide the original filename")},
        {"name not text", Json{{"action", "smart"}, {"name", 3}, {"rules", Json::object()}},
         refused("Provide the original filename")},
        {"slash", smart("a/b.mp3", "{}"), refused("Provide one bounded local filename")},
        {"backslash", smart("a\\b.mp3", "{}"), refused("Provide one bounded local filename")},
        {"control", smart("a\x7F.mp3", "{}"), refused("Provide one bounded local filename")},
        {"1,025 bytes", smart(std::string(1021, 'a') + ".mp3", "{}"), refused("Provide one bounded local filename")},
        {"no dot", smart("noext", "{}"), refused("An audio extension is required")},
        {"dot first", smart(".mp3", "{}"), refused("An audio extension is required")},
        {"dot last", smart("song.", "{}"), refused("An audio extension is required")},
        {"odd but valid extension", smart("a.mp3x1", "{}"), named("a.mp3x1")},
        {"dash in extension", smart("a.flac-1", "{}"), refused("Invalid extension")},
        {"nine-byte extension", smart("a.abcdefghi", "{}"), refused("Invalid extension")},
        {"non-ASCII extension", smart("a.m\xC3\xA9", "{}"), refused("Invalid extension")},
        {"no rules", Json{{"action", "smart"}, {"name", "a.mp3"}}, refused("Provide smart filename rules")},
        {"rules not an object", Json{{"action", "smart"}, {"name", "a.mp3"}, {"rules", Json::array()}},
         refused("Provide smart filename rules")},
        {"rule keys are case-sensitive", smart("a.mp3", R"j({"Find":"a"})j"), refused("Unknown smart filename rule")},
        {"text rule not text", smart("a.mp3", R"j({"find":5})j"), refused("find must be text")},
        {"null text rule", smart("a.mp3", R"j({"prefix":null})j"), refused("prefix must be text")},
        {"control in text rule", smart_rules("a.mp3", Json{{"suffix", "x\ty"}}),
         refused("suffix must contain at most 512 UTF-8 bytes and no controls")},
        {"513-byte text rule", smart_rules("a.mp3", Json{{"insert", std::string(513, 'x')}}),
         refused("insert must contain at most 512 UTF-8 bytes and no controls")},
        {"flag not a boolean", smart("a.mp3", R"j({"cleanSpacing":1})j"), refused("cleanSpacing must be true or false")},
        {"number above its maximum", smart("a.mp3", R"j({"removeAt":1025})j"), refused("removeAt exceeds 1024")},
        {"negative number", smart("a.mp3", R"j({"removeFirst":-1})j"),
         refused("removeFirst must be a whole nonnegative number")},
        {"fraction", smart("a.mp3", R"j({"removeFirst":1.5})j"),
         refused("removeFirst must be a whole nonnegative number")},
        {"number as text", smart("a.mp3", R"j({"removeCount":"2"})j"),
         refused("removeCount must be a whole nonnegative number")},
        {"rules read in step order", smart("a.mp3", R"j({"case":"Title","removeLast":-1,"find":7})j"),
         refused("find must be text")},
        {"later step read later", smart("a.mp3", R"j({"case":"Title","removeLast":-1})j"),
         refused("removeLast must be a whole nonnegative number")},
        {"unread when find is empty", smart("a.mp3", R"j({"replace":5,"regex":"x","matchCase":0,"firstOnly":[]})j"),
         named("a.mp3")},
        {"index unread without numbering", smart("a.mp3", "{}", {{"index", 500}}), named("a.mp3")},
    });
}

TEST(SmartNameTemplate, TemplateReplacesTheStem) {
    // One member named "fields" that holds an object; smart merges it into the request beside the
    // rules.
    const Json fields = {{"fields", {{"artist", "Artist"}, {"title", "Title"}}}};
    // The old stem disappears entirely and just the extension survives, in its own case. Using a
    // template also narrows the accepted extensions: "a.xyz" is fine with empty rules but refused
    // with a template. A reserved stem coming out of the template gets an underscore in front,
    // whereas one produced by find and replace is refused.
    run_cases({
        {"filled", smart("old.flac", R"j({"template":"%a - %t"})j", fields), named("Artist - Title.flac")},
        {"extension keeps its case", smart("old.FLAC", R"j({"template":"%t"})j", fields), named("Title.FLAC")},
        {"later steps run on the result", smart("old.mp3", R"j({"template":"%t","case":"upper"})j", fields),
         named("TITLE.mp3")},
        {"unsupported extension", smart("a.xyz", R"j({"template":"%t"})j", fields), refused("Unsupported audio extension")},
        {"any extension without a template", smart("a.xyz", "{}"), named("a.xyz")},
        {"no fields", smart("a.mp3", R"j({"template":"%t"})j"), refused("Provide metadata fields")},
        {"template messages pass through", smart("a.mp3", R"j({"template":"%t %q"})j", fields),
         refused("Unknown filename placeholder: %q")},
        {"reserved stem prefixed by the template", smart("a.mp3", R"j({"template":"%t"})j", {{"fields", {{"title", "con"}}}}),
         named("_con.mp3")},
    });
}

// Without "regex" both texts are literal, so a "." matches only a dot and "$1" is inserted as
// written. With it, the replacement is checked before any match is sought, so "$9" is refused even
// when the pattern is not found. The firstOnly flag is the opposite: it is read at the first
// match, and a bad value goes unnoticed without one. Raw strings with the j delimiter are needed
// here because patterns contain a parenthesis followed by a quote; the doubled backslashes are
// JSON's escaping.
TEST(SmartNameFindReplace, PlainAndRegex) {
    // For "a*" on "baaa", the empty match before "b" gives X, "b" is kept and "aaa" gives one X;
    // no further empty match is taken right after it, hence "XbX". A bare reference takes the
    // longest run of name characters, so "$1a" asks for a group called "1a", and "${1}" is the way
    // to put a letter after a group. In "[\d--0]" the range runs from "-" to "0" and so includes
    // "." but not ",", which turns "a,.-7" into "a,###".
    run_cases({
        {"every match", smart("Banana.mp3", R"j({"find":"a","replace":"o"})j"), named("Bonono.mp3")},
        {"first only", smart("Banana.mp3", R"j({"find":"a","replace":"o","firstOnly":true})j"), named("Bonana.mp3")},
        {"case-insensitive by default", smart("Banana.mp3", R"j({"find":"A","replace":"o"})j"), named("Bonono.mp3")},
        {"match case", smart("Banana.mp3", R"j({"find":"A","replace":"o","matchCase":true})j"), named("Banana.mp3")},
        {"Unicode case folding", smart("\xC3\x89t\xC3\xA9.mp3", R"j({"find":"\u00e9","replace":"e"})j"), named("ete.mp3")},
        {"plain dot", smart("a.b.c.mp3", R"j({"find":".","replace":"_"})j"), named("a_b_c.mp3")},
        {"plain dollar", smart("a.b.mp3", R"j({"find":".","replace":"$1"})j"), named("a$1b.mp3")},
        {"regex dot", smart("a.b.mp3", R"j({"find":".","replace":"_","regex":true})j"), named("___.mp3")},
        {"groups swapped", smart("01 Intro.mp3", R"j({"find":"(\\d+) (.+)","replace":"$2 - $1","regex":true})j"),
         named("Intro - 01.mp3")},
        {"braced and named", smart("01 Intro.mp3", R"j({"find":"(?P<n>\\d+) (?<t>.+)","replace":"${t}_${1}$n","regex":true})j"),
         named("Intro_0101.mp3")},
        {"whole match and dollar", smart("ab.mp3", R"j({"find":"b","replace":"[$0]$$5","regex":true})j"), named("a[b]$5.mp3")},
        {"group that did not take part", smart("ab.mp3", R"j({"find":"(x)|b","replace":"[$1]","regex":true})j"),
         named("a[].mp3")},
        {"empty matches", smart("baaa.mp3", R"j({"find":"a*","replace":"X","regex":true})j"), named("XbX.mp3")},
        {"empty matches between characters", smart("\xC3\xA9z.mp3", R"j({"find":"x*","replace":"-","regex":true})j"),
         named("-\xC3\xA9-z-.mp3")},
        {"Unicode word class", smart("Bj\xC3\xB6rk Caf\xC3\xA9.mp3", R"j({"find":"(\\w+) (\\w+)","replace":"$2 $1","regex":true})j"),
         named("Caf\xC3\xA9 Bj\xC3\xB6rk.mp3")},
        {"Unicode digits", smart("a\xD9\xA3.mp3", R"j({"find":"\\d","replace":"#","regex":true})j"), named("a#.mp3")},
        {"negated class inside brackets", smart("\xC3\xA9-x.mp3", R"j({"find":"[\\W]","replace":"_","regex":true})j"),
         named("\xC3\xA9_x.mp3")},
        {"dash after a class in brackets", smart("a_-b c.mp3", R"j({"find":"[\\s-_]+","replace":" ","regex":true})j"),
         named("a b c.mp3")},
        {"dash range after a class", smart("a,.-7.mp3", R"j({"find":"[\\d--0]","replace":"#","regex":true})j"),
         named("a,###.mp3")},
        {"Unicode space class", smart("a\xC2\xA0" "b.mp3", R"j({"find":"\\s","replace":"_","regex":true})j"), named("a_b.mp3")},
        {"quoted text", smart("a(b.mp3", R"j({"find":"\\Q(\\E","replace":"-","regex":true})j"), named("a-b.mp3")},
        {"unknown group number", smart("01 Intro.mp3", R"j({"find":"(\\d+) (.+)","replace":"$3","regex":true})j"),
         refused("Unknown regex capture: 3")},
        {"longest name run", smart("a.mp3", R"j({"find":"(a)","replace":"$1a","regex":true})j"),
         refused("Unknown regex capture: 1a")},
        {"unknown name", smart("a.mp3", R"j({"find":"(?P<x>a)","replace":"${y}","regex":true})j"),
         refused("Unknown regex capture: y")},
        {"unclosed brace", smart("a.mp3", R"j({"find":"a","replace":"${x","regex":true})j"), refused(kReplacementSyntax)},
        {"empty brace", smart("a.mp3", R"j({"find":"a","replace":"${}","regex":true})j"), refused(kReplacementSyntax)},
        {"trailing dollar", smart("a.mp3", R"j({"find":"a","replace":"cost $","regex":true})j"), refused(kReplacementSyntax)},
        {"dollar before a sign", smart("a.mp3", R"j({"find":"a","replace":"$-","regex":true})j"), refused(kReplacementSyntax)},
        {"replacement checked without a match", smart("a.mp3", R"j({"find":"z","replace":"$9","regex":true})j"),
         refused("Unknown regex capture: 9")},
        {"firstOnly read at the first match", smart("a.mp3", R"j({"find":"a","firstOnly":"yes"})j"),
         refused("firstOnly must be true or false")},
        {"firstOnly unread without a match", smart("a.mp3", R"j({"find":"z","firstOnly":"yes"})j"), named("a.mp3")},
    });
}

TEST(SmartNameFindReplace, OutputBounds) {
    // Each match of "a" grows to 512 bytes, so 8 × 512 = 4,096 passes the limit on replacement and
    // fails only at the final limit of 240. The message shows which of the limits stopped the
    // name.
    const std::string piece(512, 'r');
    // Eight replacements fill 4,096 bytes exactly; nine go past.
    EXPECT_EQ(call(smart_rules("aaaaaaaa.mp3", Json{{"find", "a"}, {"replace", piece}})),
              refused("Filename exceeds 240 UTF-8 bytes"));
    // 9 × 512 = 4,608 bytes, stopped during the replacement, so the message differs from the one
    // for eight matches.
    EXPECT_EQ(call(smart_rules("aaaaaaaaa.mp3", Json{{"find", "a"}, {"replace", piece}})),
              refused("Replacement produces an oversized filename"));

    // 3,100 bytes after find and replace: a 512-byte prefix and suffix pass
    // 4,096 bytes; 3,072 bytes stay exactly at the bound.
    const Json rules = {{"find", "a"}, {"replace", piece}, {"prefix", piece}, {"suffix", piece}};
    // Six matches give 3,072 bytes and the 28 letters "b" make 3,100. Prefix and suffix add 1,024,
    // for a total of 4,124.
    EXPECT_EQ(call(smart_rules("aaaaaa" + std::string(28, 'b') + ".mp3", rules)),
              refused("Intermediate filename exceeds 4,096 UTF-8 bytes"));
    // Without the extra letters the total is 3,072 + 1,024 = 4,096, which this step still accepts,
    // leaving the refusal to the final length check.
    EXPECT_EQ(call(smart_rules("aaaaaa.mp3", rules)), refused("Filename exceeds 240 UTF-8 bytes"));
}

TEST(SmartNamePattern, RefusedPatterns) {
    struct PatternCase {
        const char* what;
        std::string find;
    };
    // The last row is a feature that is not supported rather than a mistake in the pattern. The
    // two before it are sound in syntax but too large or too deep.
    const PatternCase cases[] = {
        {"unbalanced group", "(a"},
        {"bad escape", "\\j"},
        {"bad class range", "[z-a]"},
        {"repeat too large", "a{2000}"},
        {"program too large", "\\w{500}"},
        {"nesting of 65", std::string(65, '(') + "a" + std::string(65, ')')},
        {"lookbehind", "(?<=a)b"},
    };
    for (const PatternCase& c : cases) {
        // A pattern accepted by mistake gives "<ok>" here and so fails the prefix test below.
        const std::string error = error_of(call(smart_rules("a.mp3", Json{{"find", c.find}, {"regex", true}})));
        // Requires some explanation after the prefix but leaves its wording open, so a change in
        // the text of an individual pattern error does not break these cases.
        EXPECT_TRUE(error.starts_with(kPatternPrefix) && error.size() > kPatternPrefix.size()) << c.what << ": " << error;
    }
    // The user's own pattern is named, not the Unicode ranges it expands to.
    EXPECT_EQ(call(smart("a.mp3", R"j({"find":"\\w(","regex":true})j")), refused(kPatternPrefix + "missing ): \\w("));
    // 64 levels are fine; a literal parenthesis in a class or quote does not nest.
    const std::string deep = std::string(64, '(') + "a" + std::string(64, ')');
    // All 64 groups wrap the same single "a", so the match is one character and "ab" becomes "xb".
    EXPECT_EQ(call(smart_rules("ab.mp3", Json{{"find", deep}, {"replace", "x"}, {"regex", true}})), named("xb.mp3"));
    // The class matches one parenthesis, the quoted part two more and the nested groups the "a",
    // which together cover the whole stem "(((a". If the three literal parentheses were counted as
    // groups, the depth would be 67 and the pattern refused.
    const std::string quoted = "[(]\\Q((\\E" + deep;
    EXPECT_EQ(call(smart_rules("(((a.mp3", Json{{"find", quoted}, {"replace", "x"}, {"regex", true}})), named("x.mp3"));
    // Without regex every metacharacter is literal.
    EXPECT_EQ(call(smart("a(b.mp3", R"j({"find":"(","replace":"-"})j")), named("a-b.mp3"));
}

// These patterns can split the same run of letters in a huge number of ways, which makes a
// backtracking matcher take exponential time. Each request has to finish within a second, so
// replacing the matcher with one that backtracks would show up here.
TEST(SmartNamePattern, PathologicalPatternsStayLinear) {
    // The stem has none of the letters b, c, x or z that the patterns require after their repeats,
    // so each match must fail, the case in which a backtracking matcher would try every split.
    const std::string name = std::string(1000, 'a') + ".mp3";
    const std::string patterns[] = {"(a*)*b", "(a|aa)*c", "(a+)+$x", "((a?){20}a{20})*b", "(.*a){12}z"};
    for (const std::string& find : patterns) {
        // The steady clock never goes backwards, so an adjustment of the system time during the
        // test cannot distort the measurement.
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = call(smart_rules(name, Json{{"find", find}, {"replace", "-"}, {"regex", true}}));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << find;
        // No match leaves the 1,000-byte stem, which is too long for a name.
        EXPECT_EQ(reply, refused("Filename exceeds 240 UTF-8 bytes")) << find;
    }
}

TEST(SmartNameEdits, RemovalsTrimSpacingInsert) {
    // Two code points shown as one letter. The removal steps count code points, so in "x" + this +
    // "y" the mark is the third character and can be removed alone, leaving "xey".
    const std::string combining = "e\xCC\x81";  // e and U+0301
    // Positions count from 1, and 0 is treated as 1. On "abcdef", removing 2 at position 2 takes
    // "bc", and removing 9 at position 5 takes only "ef". An insertion goes in front of the given
    // position, so "X" at 3 turns "abc" into "abXc", and a position past the end appends. Unlike
    // the options of find, trimSide and insertAt are checked even when there is nothing to trim or
    // insert.
    run_cases({
        {"first and last take everything", smart("abcdef.mp3", R"j({"removeFirst":3,"removeLast":3})j"), refused(kUnsafe)},
        {"first and last", smart("abcdef.mp3", R"j({"removeFirst":1,"removeLast":2})j"), named("bcd.mp3")},
        {"counted in characters", smart("\xC3\xA9\xC3\xA9x.mp3", R"j({"removeFirst":1})j"), named("\xC3\xA9x.mp3")},
        {"run inside", smart("abcdef.mp3", R"j({"removeAt":2,"removeCount":2})j"), named("adef.mp3")},
        {"position 0 acts as 1", smart("abcdef.mp3", R"j({"removeAt":0,"removeCount":2})j"), named("cdef.mp3")},
        {"position past the end", smart("abcdef.mp3", R"j({"removeAt":7,"removeCount":2})j"), named("abcdef.mp3")},
        {"run cut at the end", smart("abcdef.mp3", R"j({"removeAt":5,"removeCount":9})j"), named("abcd.mp3")},
        {"combining mark is a character", smart("x" + combining + "y.mp3", R"j({"removeAt":3,"removeCount":1})j"),
         named("xey.mp3")},
        {"characters removed", smart("a_b-c.mp3", R"j({"removeChars":"_-"})j"), named("abc.mp3")},
        {"non-ASCII characters removed", smart("\xC3\xA9" "a\xC3\xA9.mp3", R"j({"removeChars":"\u00e9"})j"), named("a.mp3")},
        {"trim end", smart("__a b__.mp3", R"j({"trimChars":"_ ","trimSide":"end"})j"), named("__a b.mp3")},
        {"trim start", smart("__a b__.mp3", R"j({"trimChars":"_ ","trimSide":"start"})j"), named("a b__.mp3")},
        {"trim both by default", smart("__a b__.mp3", R"j({"trimChars":"_ "})j"), named("a b.mp3")},
        {"unknown trim edge", smart("__a.mp3", R"j({"trimChars":"_","trimSide":"left"})j"), refused("Choose a trim edge")},
        {"edge checked without characters", smart("a.mp3", R"j({"trimSide":"left"})j"), refused("Choose a trim edge")},
        {"clean spacing", smart("  a \xE3\x80\x80 b\xC2\xA0 .mp3", R"j({"cleanSpacing":true})j"), named("a b.mp3")},
        {"insert at start", smart("abc.mp3", R"j({"insert":"X","insertAt":1})j"), named("Xabc.mp3")},
        {"insert at 0", smart("abc.mp3", R"j({"insert":"X","insertAt":0})j"), named("Xabc.mp3")},
        {"insert inside", smart("abc.mp3", R"j({"insert":"X","insertAt":3})j"), named("abXc.mp3")},
        {"insert past the end", smart("abc.mp3", R"j({"insert":"X","insertAt":99})j"), named("abcX.mp3")},
        {"insert after a two-byte character", smart("\xC3\xA9z.mp3", R"j({"insert":"X","insertAt":2})j"),
         named("\xC3\xA9Xz.mp3")},
        {"insertAt read without insert", smart("abc.mp3", R"j({"insertAt":1026})j"), refused("insertAt exceeds 1025")},
        {"forbidden prefix", smart("abc.mp3", R"j({"prefix":"<"})j"), refused(kUnsafe)},
        {"prefix and suffix", smart("abc.mp3", R"j({"prefix":"(","suffix":")"})j"), named("(abc).mp3")},
    });
}

// Title case raises the first letter after anything that is neither a letter nor a number, and
// lowers the others. That is why "3rd" keeps its small "r" while the "n" after a curly apostrophe
// is raised.
TEST(SmartNameEdits, UnicodeCase) {
    run_cases({
        {"title", smart("hello wORLD-foo.mp3", R"j({"case":"title"})j"), named("Hello World-Foo.mp3")},
        {"title after symbols", smart("rock&roll 3rd.mp3", R"j({"case":"title"})j"), named("Rock&Roll 3rd.mp3")},
        {"apostrophes", smart("don't rock\xE2\x80\x99n.mp3", R"j({"case":"title"})j"), named("Don't Rock\xE2\x80\x99N.mp3")},
        {"title with full mapping", smart("\xC3\x9F" "a.mp3", R"j({"case":"title"})j"), named("SSa.mp3")},
        // A combining mark is neither a letter nor a number: a word starts after it.
        {"title after a combining mark", smart("e\xCC\x81" "cole.mp3", R"j({"case":"title"})j"), named("E\xCC\x81" "Cole.mp3")},
        {"title sigma stays medial", smart("\xCE\xA3\xCE\xA3.mp3", R"j({"case":"title"})j"), named("\xCE\xA3\xCF\x83.mp3")},
        {"final sigma", smart("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\xA3\xCE\x9F.mp3", R"j({"case":"lower"})j"),
         named("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCE\xBF\xCF\x83\xCE\xBF.mp3")},
        {"final sigma before a combining mark", smart("\xCE\x91\xCE\xA3\xCC\x81.mp3", R"j({"case":"lower"})j"),
         named("\xCE\xB1\xCF\x82\xCC\x81.mp3")},
        {"dotted capital I", smart("\xC4\xB0.mp3", R"j({"case":"lower"})j"), named("i\xCC\x87.mp3")},
        {"sharp s", smart("stra\xC3\x9F" "e.mp3", R"j({"case":"upper"})j"), named("STRASSE.mp3")},
        {"j with caron", smart("\xC7\xB0.mp3", R"j({"case":"upper"})j"), named("J\xCC\x8C.mp3")},
        {"keep", smart("aB.mp3", R"j({"case":"keep"})j"), named("aB.mp3")},
        {"unknown case rule", smart("a.mp3", R"j({"case":"Title"})j"), refused("Choose a case rule")},
    });
}

// The number is numberStart + index × numberStep, padded with zeros to numberWidth but never
// shortened. Index 4 with the defaults of start 1, step 1 and width 2 gives "05"; start 998 gives
// 1002, which keeps its four digits. With step 10, index 3 gives 1 + 30 = 31, and width 8 makes it
// "00000031".
TEST(SmartNameNumbering, SequenceNumbers) {
    // Supplies a separator because the default is empty, as the suffix case shows, where the
    // digits follow "Song" directly.
    const char* dash = R"j({"numberSide":"prefix","numberSeparator":" - "})j";
    // The index starts at 0 and may reach 127. It is read after numberStep, so a request with both
    // out of range reports the step. With the side "none" the other numbering rules are not read,
    // and a start of -1 passes.
    run_cases({
        {"defaults", smart("Song.mp3", dash, {{"index", 4}}), named("05 - Song.mp3")},
        {"width 0", smart("Song.mp3", R"j({"numberSide":"prefix","numberSeparator":" - ","numberWidth":0})j", {{"index", 4}}),
         named("5 - Song.mp3")},
        {"never cut", smart("Song.mp3", R"j({"numberSide":"prefix","numberSeparator":" - ","numberStart":998})j", {{"index", 4}}),
         named("1002 - Song.mp3")},
        {"suffix with step and width",
         smart("Song.mp3", R"j({"numberSide":"suffix","numberStep":10,"numberWidth":8})j", {{"index", 3}}),
         named("Song00000031.mp3")},
        {"none", smart("Song.mp3", R"j({"numberSide":"none","numberStart":-1})j"), named("Song.mp3")},
        {"index bound", smart("Song.mp3", dash, {{"index", 128}}), refused("index exceeds 127")},
        {"index type", smart("Song.mp3", dash, {{"index", "1"}}), refused("index must be a whole nonnegative number")},
        {"index read after the step", smart("Song.mp3", R"j({"numberSide":"prefix","numberStep":1000000})j", {{"index", 128}}),
         refused("numberStep exceeds 999999")},
        {"width bound", smart("Song.mp3", R"j({"numberSide":"suffix","numberWidth":9})j"), refused("numberWidth exceeds 8")},
        {"unknown side", smart("Song.mp3", R"j({"numberSide":"middle"})j"), refused("Choose numbering prefix or suffix")},
    });
}

// These checks apply to the finished name, even when no rule has changed it, so an original that
// is already unsafe is refused with empty rules. Reserved names are compared without regard to
// case, using only the part before the first dot and ignoring spaces at its end: "LPT1.old.mp3"
// and "aux .x.mp3" are both refused.
TEST(SmartNameFinalChecks, SafeNamesOnly) {
    // The limit counts the extension too: 236 + 4 = 240 bytes is accepted, and two more letters
    // make 242.
    const std::string stem_236 = std::string(236, 'a');
    run_cases({
        {"reserved", smart("x.mp3", R"j({"find":"x","replace":"con"})j"), refused("Name is reserved on Windows")},
        {"reserved before a dot", smart("LPT1.old.mp3", "{}"), refused("Name is reserved on Windows")},
        {"reserved with trailing space", smart("aux .x.mp3", "{}"), refused("Name is reserved on Windows")},
        {"ends with a dot", smart("Intro..mp3", "{}"), refused(kUnsafe)},
        {"hidden", smart(".hidden.mp3", "{}"), refused(kUnsafe)},
        {"leading space", smart(" a.mp3", "{}"), refused(kUnsafe)},
        {"trailing space", smart("a .mp3", "{}"), refused(kUnsafe)},
        {"forbidden character", smart("a?.mp3", "{}"), refused(kUnsafe)},
        {"forbidden from a rule", smart("a.mp3", R"j({"suffix":":"})j"), refused(kUnsafe)},
        {"240 bytes", smart(stem_236 + ".mp3", "{}"), named(stem_236 + ".mp3")},
        {"242 bytes", smart(stem_236 + "aa.mp3", "{}"), refused("Filename exceeds 240 UTF-8 bytes")},
    });
}

}  // namespace smart_names_test
