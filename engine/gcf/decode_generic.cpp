// The generic decoder: header, body lines, objects, item lists and array heads.
// Every reader works on the shared line list by index and reports how many
// lines it used, so each line is decoded once.

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gcf/document.h"
#include "gcf/gcf.h"
#include "gcf/scalar.h"
#include "text/utf8.h"

namespace fernlock::gcf {

namespace {

constexpr std::string_view kTabMessage = "tab_indentation: tabs in leading whitespace";
constexpr std::string_view kIndentMessage = "invalid_indent: indentation increases by more than one level";
// Ends in a space because the quoted line content is appended to it.
constexpr std::string_view kInvalidLine = "invalid_line: unexpected content in object body: ";

// Calls `visit` with each run of text between runs of Unicode white space;
// stops early when `visit` answers false.
template <class Visit>
void for_each_field(std::string_view text, Visit&& visit) {
    // While start is npos the walk is between fields; otherwise it holds the first byte of the
    // current one. Moving by whole code points lets white space of several bytes separate fields
    // too.
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t next = pos;
        const bool space = text::is_white_space(text::next_code_point(text, next));
        if (space && start != std::string_view::npos) {
            if (!visit(text.substr(start, pos - start))) return;
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos = next;
    }
    // A field that runs to the end has no space behind it to close it, so it is handed over here.
    if (start != std::string_view::npos) visit(text.substr(start));
}

// A deferred-count section head: "## " and a "[?]" or "[?:]" anywhere.
bool is_deferred_head(std::string_view trimmed) {
    // decode_document counts heads with this test and check_count_summary opens its tallies with
    // it. Both must agree, since the summary entries index the tallies.
    return trimmed.starts_with("## ") &&
           (trimmed.find("[?]") != std::string_view::npos || trimmed.find("[?:]") != std::string_view::npos);
}

// Position of the first space outside double quotes that is directly followed
// by "[": where the key of an array section ends.
std::optional<std::size_t> section_key_end(std::string_view text) {
    // For items [3]{a} the answer is 5: the key lies before it and the array head after it.
    // Without such a space the whole text is the key of a nested object.
    return find_unquoted(text,
                         [&](std::size_t k) { return text[k] == ' ' && k + 1 < text.size() && text[k + 1] == '['; });
}

std::string count_mismatch(std::uint64_t declared, std::size_t got) {
    return "count_mismatch: declared " + std::to_string(declared) + ", got " + std::to_string(got);
}

// Counts one level of array or object nesting for as long as it lives.
class NestingLevel {
public:
    // Counts up even past the limit, so the owner asks too_deep() right after construction. The
    // destructor takes the level back on each way out, errors included.
    explicit NestingLevel(DecodeContext& ctx) : ctx_(ctx) { ++ctx_.nesting; }
    ~NestingLevel() { --ctx_.nesting; }
    // A copy would count down a second time for a single count up.
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    // The new level is already included, so exactly kMaxNesting levels are allowed.
    bool too_deep() const { return ctx_.nesting > kMaxNesting; }

private:
    DecodeContext& ctx_;
};

// Reads the value of a member, of an item line or of a root scalar. Either step can fail: the text
// may not parse, or the token may not convert to a value.
Result<Json> read_scalar_value(std::string_view token) {
    auto scalar = parse_scalar(token, false);
    if (!scalar) return fail(scalar.take_error());
    return scalar_to_value(std::move(scalar).value());
}

// Reads a member key and refuses one the object already holds. The check runs
// before the member's value is read.
Result<std::string> read_new_key(std::string_view raw, const json::ObjectBuilder& members) {
    auto key = parse_member_key(raw);
    if (!key) return key;
    if (members.contains(key.value())) return fail("duplicate_key: " + key.value());
    return key;
}

// The members of one object at `depth` from line `start`; the caller holds
// the nesting level of the object. The root object hands its members to the
// root sink, if one is set, instead of keeping them.
Result<std::size_t> read_members(DecodeContext& ctx, std::size_t start, std::size_t depth, Json& target) {
    // Taking the sink out of the context means that readers called from here find none and build
    // their values whole.
    RootSink* const sink = std::exchange(ctx.root_sink, nullptr);
    json::ObjectBuilder members(target);
    // Keys are checked against the members kept here, so with a sink a
    // repeated key is not refused: the sink must refuse it itself.
    const auto place = [&](std::string&& key, Json&& value) {
        if (sink != nullptr) return sink->member(std::move(key), std::move(value));
        // The result can be ignored, because read_new_key has already refused a key that is
        // present.
        members.try_append(std::move(key), std::move(value));
        return true;
    };
    const auto& lines = ctx.body.lines;
    const std::size_t width = 2 * depth;
    std::size_t i = start;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        // A less indented line belongs to an enclosing reader and is left uncounted. At depth 0
        // this cannot happen, so the root body runs to the last line or to an error.
        if (depth > 0 && !has_indent(line, depth)) break;
        const std::string_view content = line.substr(width);
        // Blank lines are errors inside an object. The test also makes the front() calls below
        // valid.
        if (content.empty()) return fail(std::string(kInvalidLine) + quoted_content(content));
        // Deeper lines that belong to a child were used up by the child's reader, so a space left
        // here means an indent without a parent.
        if (content.front() == ' ') return fail(std::string(kIndentMessage));

        // Section heads: a nested object or an array section.
        if (content.starts_with("## ")) {
            const std::string_view rest = content.substr(3);
            if (const auto space = section_key_end(rest)) {
                auto key = read_new_key(rest.substr(0, *space), members);
                if (!key) return fail(key.take_error());
                auto array = decode_array_head(ctx, i, depth, rest.substr(*space + 1));
                if (!array) return fail(array.take_error());
                // This count includes the head line, while decode_object_body leaves the head out
                // and needs the 1 added below.
                i += array->lines;
                if (!place(std::move(key).value(), std::move(array->value))) return fail(kSinkStopped);
            } else {
                auto key = read_new_key(rest, members);
                if (!key) return fail(key.take_error());
                Json child;
                auto used = decode_object_body(ctx, i + 1, depth + 1, child);
                if (!used) return fail(used.take_error());
                i += 1 + used.value();
                if (!place(std::move(key).value(), std::move(child))) return fail(kSinkStopped);
            }
            continue;
        }

        // Key "=" scalar.
        std::size_t equals = std::string_view::npos;
        // In a quoted key an "=" is plain text, so only one directly behind the closing quote
        // counts. Otherwise equals stays npos and the line is tried as a list.
        if (content.front() == '"') {
            const auto close = closing_quote(content);
            if (close && *close + 1 < content.size() && content[*close + 1] == '=') equals = *close + 1;
        } else {
            // A bracket before the first "=" means that the sign belongs to a list: tags[2]: a=b,c
            // must go on to the list test and not become a member named tags[2]: a.
            const std::size_t first_equals = content.find('=');
            if (first_equals != std::string_view::npos && first_equals > 0 &&
                content.substr(0, first_equals).find('[') == std::string_view::npos) {
                equals = first_equals;
            }
        }
        if (equals != std::string_view::npos) {
            auto key = read_new_key(content.substr(0, equals), members);
            if (!key) return fail(key.take_error());
            auto value = read_scalar_value(content.substr(equals + 1));
            if (!value) return fail(value.take_error());
            if (!place(std::move(key).value(), std::move(value).value())) return fail(kSinkStopped);
            ++i;
            continue;
        }

        // List member: key "[" count "]:" or "]: " and an inline list.
        if (content.front() != '@' && content.size() > 1 && !content.starts_with("##")) {
            std::size_t open = std::string_view::npos;
            if (content.front() == '"') {
                const auto close = closing_quote(content);
                if (close && *close + 1 < content.size() && content[*close + 1] == '[') open = *close + 1;
            } else {
                open = content.find('[');
            }
            if (open != std::string_view::npos && open > 0) {
                const std::size_t close = content.find(']', open + 1);
                if (close != std::string_view::npos) {
                    const std::string_view after = content.substr(close + 1);
                    // With tags[2]{a} neither form matches, and the line falls through to the
                    // errors; a declared table needs a "## " head.
                    if (after == ":" || after.starts_with(": ")) {
                        auto key = read_new_key(content.substr(0, open), members);
                        if (!key) return fail(key.take_error());
                        // Only the inline forms pass the test above, so this call reads no further
                        // lines and a success reports one line.
                        auto list = decode_array_head(ctx, i, depth, content.substr(open));
                        if (!list) return fail(list.take_error());
                        i += list->lines;
                        if (!place(std::move(key).value(), std::move(list->value))) return fail(kSinkStopped);
                        continue;
                    }
                }
            }
        }

        // Chooses only the message; the line is refused either way.
        if (content.find('|') != std::string_view::npos) {
            return fail("orphan_inline_attachment: " + std::string(content));
        }
        return fail(std::string(kInvalidLine) + quoted_content(content));
    }
    // Counts the body alone. A caller with a head line adds that itself.
    return i - start;
}

// Checks the header line: its fields and the generic profile.
Status check_header(std::string_view header) {
    if (!header.starts_with("GCF ")) return fail("missing_header: first line does not begin with GCF");
    // Holds views into the header, which outlives this set.
    std::unordered_set<std::string_view> seen;
    std::optional<std::string_view> profile;
    // The visitor can only answer whether to go on, so it leaves its message here for after the
    // walk.
    std::optional<std::string> failure;
    bool first = true;
    bool any_field = false;
    for_each_field(header, [&](std::string_view field) {
        if (first) {  // the word GCF itself
            first = false;
            return true;
        }
        any_field = true;
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            failure = "malformed_header_field: " + std::string(field);
            return false;
        }
        const std::string_view name = field.substr(0, equals);
        if (!seen.insert(name).second) {
            failure = "duplicate_header_field: " + std::string(name);
            return false;
        }
        // Other names are accepted without a look at their values, as long as each has an "=" and
        // appears once.
        if (name == "profile") profile = field.substr(equals + 1);
        return true;
    });
    if (failure) return fail(std::move(*failure));
    // "GCF profile=" is treated like a header without a profile, because the value is empty.
    if (!any_field || !profile || profile->empty()) return fail("missing_profile");
    if (*profile != "generic") return fail("unknown_profile: " + std::string(*profile));
    return {};
}

// Lets lines that end in "\r\n" read like those that end in "\n". A return inside the line stays.
std::string_view drop_trailing_returns(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// Decodes a whole document; with a sink the root's parts go to it (see
// RootSink), and the root is answered without them.
Result<Json> decode_document(std::string_view text, RootSink* sink) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return fail("missing_header: empty input");

    std::size_t end = text.find('\n');
    // Without a line break end is npos: the whole text is the header, the loop below does not run
    // and the body stays empty.
    const std::string_view header = drop_trailing_returns(text.substr(0, end));
    if (Status status = check_header(header); !status) return fail(status.take_error());

    DecodeContext ctx;
    ctx.root_sink = sink;
    auto& lines = ctx.body.lines;
    // Each body line follows one "\n", so the list does not outgrow this reservation. The lines
    // are views, so the text must outlive the context.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::string_view summary;
    bool has_summary = false;
    std::size_t deferred_heads = 0;
    while (end != std::string_view::npos) {
        const std::size_t start = end + 1;
        end = text.find('\n', start);
        const std::string_view line =
            drop_trailing_returns(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // For a line of blanks lead is npos and substr takes the whole line, so a tab there is
        // refused as well.
        const std::size_t lead = line.find_first_not_of(" \t");
        if (line.substr(0, lead).find('\t') != std::string_view::npos) return fail(std::string(kTabMessage));
        const std::string_view trimmed = text::trim_leading_white_space(line);
        if (trimmed.size() >= 2) {
            // Comment and summary lines are left out at whatever indentation they have, so the
            // readers' indexes and line counts run over the remaining lines only.
            if (trimmed.starts_with("# ")) continue;
            if (trimmed.starts_with("##! ")) {
                // A later summary replaces an earlier one.
                summary = trimmed;
                has_summary = true;
                continue;
            }
            if (is_deferred_head(trimmed)) ++deferred_heads;
        }
        lines.push_back(line);
    }

    // Runs before the body is decoded, so a wrong summary is reported ahead of errors in the
    // sections. With no deferred head the summary is not examined.
    if (has_summary && deferred_heads > 0) {
        if (Status status = check_count_summary(summary, deferred_heads, ctx.body); !status) {
            return fail(status.take_error());
        }
    }

    // A header on its own stands for an empty object, and front() below needs at least one line.
    if (lines.empty()) return Json(json::Object{});
    const std::string_view first = text::trim_leading_white_space(lines.front());
    // A root scalar is returned directly and does not pass through the sink; decodes_to notices
    // this by used().
    if (first.starts_with("=")) {
        if (lines.size() > 1) return fail("trailing_characters: extra lines after root scalar");
        return read_scalar_value(first.substr(1));
    }
    // Only a head without a key makes the root an array. With a key, as in "## a [2]", it is a
    // member of a root object.
    if (first.starts_with("## [")) {
        auto root = decode_array_head(ctx, 0, 0, first.substr(3));
        if (!root) return fail(root.take_error());
        if (root->lines < lines.size()) return fail("count_mismatch: declared count is fewer than the rows present");
        return std::move(root->value);
    }
    Json root;
    // No test for leftover lines is needed: at depth 0 read_members stops only at the end or with
    // an error.
    auto used = decode_object_body(ctx, 0, 0, root);
    if (!used) return fail(used.take_error());
    return root;
}

// Compares the parts of the root, as the decoder hands them over, with the
// expected value's, in order. It answers for certain only when the parts
// stand in the expected order; a member key out of that order leaves the
// answer open (and is the only way a repeated key could get past it, since
// the expected keys are distinct).
class Comparison final : public RootSink {
public:
    explicit Comparison(const Json& expected) : expected_(expected) {}

    bool item(Json&& value) override {
        used_ = true;
        if (!expected_.is_array()) return differ();
        const json::Array& items = *expected_.get_ptr<const json::Array*>();
        // The bound is tested first, so a surplus item counts as a difference and is not looked up
        // past the end.
        if (next_ >= items.size() || !json::equal(value, items[next_])) return differ();
        ++next_;
        return true;
    }

    bool member(std::string&& key, Json&& value) override {
        used_ = true;
        if (!expected_.is_object()) return differ();
        const json::Members& members = json::members(expected_);
        if (next_ >= members.size()) return differ();
        if (members[next_].first != key) {
            // Answering false stops the decoding, and open_ tells decodes_to to start again
            // without a sink.
            open_ = true;
            return false;
        }
        if (!json::equal(value, members[next_].second)) return differ();
        ++next_;
        return true;
    }

    bool used() const { return used_; }
    bool differs() const { return differs_; }
    bool open() const { return open_; }
    // Whether every part of the expected root was matched.
    bool complete() const {
        // Each match moves next_ on by one, so it is also the number of parts matched so far.
        if (expected_.is_array()) return next_ == expected_.get_ptr<const json::Array*>()->size();
        return expected_.is_object() && next_ == json::members(expected_).size();
    }

private:
    // The false answer makes the reader stop with kSinkStopped, and the flag records why.
    bool differ() {
        differs_ = true;
        return false;
    }

    const Json& expected_;
    std::size_t next_ = 0;
    bool used_ = false;
    bool differs_ = false;
    bool open_ = false;
};

}  // namespace

Result<Json> decode_gcf(std::string_view text) { return decode_document(text, nullptr); }

// Compares the parts of the root as they are read instead of building the root first, so a
// difference can end the decoding early. Text that fails to decode gives false.
bool decodes_to(std::string_view text, const Json& expected) {
    Comparison comparison(expected);
    auto decoded = decode_document(text, &comparison);
    // Asked first, because the stopped decoding has left an error in decoded that says nothing
    // about the text itself.
    if (comparison.open()) {
        auto whole = decode_gcf(text);
        return whole.ok() && json::equal(whole.value(), expected);
    }
    if (!decoded.ok() || comparison.differs()) return false;
    // A root scalar or an empty root hands nothing over, so the decoded value is the complete one.
    if (!comparison.used()) return json::equal(decoded.value(), expected);
    // Every part went to the comparison: what is left is the empty root of
    // the expected kind.
    const Json& root = decoded.value();
    const bool same_kind = (root.is_array() && expected.is_array()) || (root.is_object() && expected.is_object());
    // complete() finds parts that did not come: a text with items 1 and 2 against an expected 1,
    // 2, 3 matches two of three and gives false.
    return same_kind && root.empty() && comparison.complete();
}

// Wraps read_members in one nesting level, which is refused before a line is read. The root object
// counts as a level too. The answer is the number of lines from start, without a head.
Result<std::size_t> decode_object_body(DecodeContext& ctx, std::size_t start, std::size_t depth, Json& target) {
    NestingLevel level(ctx);
    if (level.too_deep()) return fail(kNestingMessage);
    return read_members(ctx, start, depth, target);
}

// Reads a head from its bracket on and picks the form by what follows: an inline list, a field
// declaration or item lines below. For [3]: a,b,c the count is 3 and the tail is ": a,b,c". The
// lines reported include the head.
Result<Decoded> decode_array_head(DecodeContext& ctx, std::size_t head, std::size_t depth, std::string_view text) {
    // Cleared before anything nested is read, so only the parts of this array can reach the sink.
    RootSink* const sink = std::exchange(ctx.root_sink, nullptr);
    NestingLevel level(ctx);
    if (level.too_deep()) return fail(kNestingMessage);

    text = text::trim_leading_white_space(text);
    if (!text.starts_with("[")) return fail("invalid_count");
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("invalid_count");
    std::string_view count_text = text.substr(1, close - 1);
    const std::string_view tail = text.substr(close + 1);

    // In [12:]{a,b} the text between the brackets is "12:"; the colon marks a keyed map and is cut
    // off before the number is parsed.
    const bool keyed = !count_text.empty() && count_text.back() == ':';
    if (keyed) {
        count_text.remove_suffix(1);
        if (!tail.starts_with("{")) return fail("keyed_map: missing field declaration");
    }
    std::optional<std::uint64_t> count;
    // A "?" leaves count empty, which turns off the later comparisons. Such a section is checked
    // only against the summary, if the document has one.
    if (count_text != "?") {
        auto parsed = parse_count(count_text);
        if (!parsed) return fail(parsed.take_error());
        count = parsed.value();
    }
    // An empty optional does not equal 0u, so "[?:]" passes.
    if (keyed && count == 0u) {
        return fail("keyed_map: zero count [0:] is invalid (an empty object uses Section 7.7)");
    }
    // A plain [0] ends here without looking for item lines. "[0]:" and "[0]{a}" go on to their own
    // branches.
    if (!keyed && count == 0u && (tail.empty() || (tail.front() != ':' && tail.front() != '{'))) {
        return Decoded{Json(json::Array{}), 1};
    }

    // Inline scalar list.
    if (tail.size() > 2 && tail.starts_with(": ")) {
        // With a sink the pieces go over one by one and are counted on the way, so a wrong count
        // shows only after the items were delivered. Without one the count is checked before the
        // items are parsed.
        if (sink != nullptr) {
            std::size_t found = 0;
            std::optional<std::string> failure;
            for_each_unquoted_piece(tail.substr(2), ',', [&](std::string_view piece) {
                auto item = parse_scalar_item(piece);
                if (!item) {
                    failure = item.take_error();
                } else if (!sink->item(std::move(item).value())) {
                    // A stopped sink shares the path of a parse error: the walk ends and the
                    // decoding fails.
                    failure = kSinkStopped;
                }
                ++found;
                return !failure;
            });
            if (failure) return fail(std::move(*failure));
            if (count && *count != found) return fail(count_mismatch(*count, found));
            // The items are with the sink, so the array stays empty, as decodes_to expects.
            return Decoded{Json(json::Array{}), 1};
        }
        const auto pieces = split_unquoted(tail.substr(2), ',');
        if (count && *count != pieces.size()) return fail(count_mismatch(*count, pieces.size()));
        auto items = parse_scalar_items(pieces);
        if (!items) return fail(items.take_error());
        return Decoded{Json(std::move(items).value()), 1};
    }
    // An empty list fits "[0]:" and "[?]:", while "[2]:" is a mismatch.
    if (tail == ":" || tail == ": ") {
        if (count && *count > 0) return fail(count_mismatch(*count, 0));
        return Decoded{Json(json::Array{}), 1};
    }

    // Field declaration list: a table, keyed map or grouped section.
    if (tail.starts_with("{")) {
        const auto brace = find_closing_brace(tail);
        if (!brace) return fail("invalid field declaration");
        const std::string_view rest = text::trim_white_space(tail.substr(*brace + 1));
        TableHead table;
        table.sink = sink;
        table.line = head;
        table.depth = depth;
        table.keyed = keyed;
        table.count = count;
        // The braces stay in, as parse_declared_fields strips the first and last character itself.
        table.declaration = tail.substr(0, *brace + 1);
        if (rest.empty()) return decode_table_section(ctx, table);
        // A keyed map cannot be grouped, so group= behind one falls through to the error.
        if (!keyed && rest.size() > 5 && rest.starts_with("group=")) {
            table.grouped = true;
            table.group = rest.substr(6);
            return decode_table_section(ctx, table);
        }
        return fail("malformed_header_field: unexpected content after field declaration: " + std::string(rest));
    }

    // Item lines.
    std::size_t found = 0;
    // Item lines stand at the depth of their head, not below it. The number found comes back
    // separately, because with a sink the returned array is empty.
    auto items = decode_item_list(ctx, head + 1, depth, sink, &found);
    if (!items) return items;
    if (count && *count != found) return fail(count_mismatch(*count, found));
    items->lines += 1;
    return items;
}

// Reads lines of the form "@id value", where the value is "=" and a scalar, "{}" with an object
// body below, or a nested array head. The nesting level for the list is held by decode_array_head,
// not here. The line count leaves out the head.
Result<Decoded> decode_item_list(DecodeContext& ctx, std::size_t start, std::size_t depth, RootSink* sink,
                                 std::size_t* found) {
    const auto& lines = ctx.body.lines;
    const std::size_t width = 2 * depth;
    Json items(json::Array{});
    // Refers into items, so items must not be moved before the last use of array.
    auto& array = *items.get_ptr<json::Array*>();
    std::size_t taken = 0;  // items handed to the sink
    const auto place = [&](Json&& value) {
        if (sink == nullptr) {
            array.push_back(std::move(value));
            return true;
        }
        ++taken;
        return sink->item(std::move(value));
    };
    std::size_t i = start;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        if (depth > 0 && !has_indent(line, depth)) break;
        const std::string_view content = line.substr(width);
        // A line that is not an item ends the list without an error and is left to the caller,
        // whose count check may then fail.
        if (content.empty() || content.front() != '@') break;
        const std::size_t space = content.find(' ');
        if (space == std::string_view::npos) break;

        const std::string_view id = content.substr(1, space - 1);
        // Items go either to the array or to the sink, so one term is zero and the sum is the
        // index of the next item.
        const std::size_t position = array.size() + taken;
        // A numeric id must equal the position, starting at @0. An id that is not a plain number
        // is not compared.
        if (const auto number = read_plain_number(id); number && *number != position) {
            return fail("invalid_item_id: expected @" + std::to_string(position) + ", got @" + std::string(id));
        }

        const std::string_view rest = content.substr(space + 1);
        if (rest.starts_with("=")) {
            auto value = read_scalar_value(rest.substr(1));
            if (!value) return fail(value.take_error());
            if (!place(std::move(value).value())) return fail(kSinkStopped);
            ++i;
        } else if (rest.starts_with("{}")) {
            Json child;
            auto used = decode_object_body(ctx, i + 1, depth + 1, child);
            if (!used) return fail(used.take_error());
            if (!place(std::move(child))) return fail(kSinkStopped);
            i += 1 + used.value();
        } else if (rest.starts_with("[")) {
            // The head shares the item's line, but its own lines belong one level deeper, hence
            // depth + 1 with an unchanged i.
            auto nested = decode_array_head(ctx, i, depth + 1, rest);
            if (!nested) return fail(nested.take_error());
            if (!place(std::move(nested->value))) return fail(kSinkStopped);
            i += nested->lines;
        } else {
            break;
        }
    }
    if (found != nullptr) *found = array.size() + taken;
    return Decoded{std::move(items), i - start};
}

// Compares the counts= entry of the summary with the sections whose count was deferred, in
// document order. counts=2,3 asks for two such sections with 2 and 3 lines. A summary without the
// entry, or with an empty one, passes.
Status check_count_summary(std::string_view summary, std::size_t deferred_heads, const Body& body) {
    std::optional<std::string_view> counts;
    for_each_field(summary, [&](std::string_view field) {
        if (!field.starts_with("counts=")) return true;
        counts = field.substr(7);
        // Ends the walk, so the first counts= field is the one used.
        return false;
    });
    if (!counts || counts->empty()) return {};

    // One more than the commas: "4,0,7" has two commas and three entries.
    const std::size_t pieces = static_cast<std::size_t>(std::count(counts->begin(), counts->end(), ',')) + 1;
    if (pieces != deferred_heads) {
        return fail("count_mismatch: summary has " + std::to_string(pieces) + " count entries but " +
                    std::to_string(deferred_heads) + " deferred sections");
    }

    // The actual size of each deferred section: every line after its head up
    // to the next section head, whatever its depth, attachment lines left out.
    std::vector<std::uint64_t> tallies;
    tallies.reserve(deferred_heads);
    bool open = false;
    for (const std::string_view line : body.lines) {
        const std::string_view trimmed = text::trim_leading_white_space(line);
        if (trimmed.starts_with("## ")) {
            // Each section head closes the tally before it, and only a deferred one opens another,
            // so lines under a head with a known count are not added anywhere.
            open = is_deferred_head(trimmed);
            if (open) tallies.push_back(0);
        } else if (open && !trimmed.starts_with(".")) {
            // A tally exists here, since open is set only together with a new one.
            ++tallies.back();
        }
    }

    std::size_t index = 0;
    std::size_t from = 0;
    while (index < pieces) {
        const std::size_t comma = counts->find(',', from);
        const std::string_view piece = counts->substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        const auto value = read_plain_number(piece);
        if (!value) return fail("count_mismatch: invalid count value '" + std::string(piece) + "'");
        if (*value != tallies[index]) {
            return fail("count_mismatch: section " + std::to_string(index) + " declared " + std::to_string(*value) +
                        " in summary, actual " + std::to_string(tallies[index]));
        }
        ++index;
        // After the last entry comma is npos and the sum wraps to 0, which does no harm because
        // index has reached pieces and the loop ends.
        from = comma + 1;
    }
    return {};
}

}  // namespace fernlock::gcf
