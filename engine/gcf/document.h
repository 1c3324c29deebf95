// Operations of the GCF document grammar shared by the decoder's readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gcf/scalar.h"
#include "json/json.h"

namespace fernlock::gcf {

// Whether the line begins with 2 * depth spaces. Only that many bytes are
// looked at, so a line that leaves many levels stays cheap at each of them.
bool has_indent(std::string_view line, std::size_t depth);
// An optional "+" and one or more decimal digits fitting 64 bits unsigned
// (leading zeros allowed).
std::optional<std::uint64_t> read_plain_number(std::string_view text);

// Reads the count text of a count bracket ("0", or digits without a leading
// zero after an optional "+"). Failure: "invalid_count: {text}".
Result<std::uint64_t> parse_count(std::string_view text);
// Trims the key text and unquotes it when it is quoted.
Result<std::string> parse_member_key(std::string_view raw);
// Turns a scalar token into a value; Missing and AttachmentMarker refused.
Result<Json> scalar_to_value(ScalarToken token);
// The quoted form of a content used by the "invalid_line" message.
std::string quoted_content(std::string_view content);

// The body of a document: its lines with their indentation, comment and
// count summary lines removed. Readers work on it by index and report how
// many lines they used.
struct Body {
    std::vector<std::string_view> lines;
};

// A value together with the number of body lines it used.
struct Decoded {
    Json value;
    std::size_t lines = 0;
};

// Takes the parts of the root value one at a time, in document order, in
// place of the decoder collecting them: the rows of a root table, the items
// of a root inline list, the members of a root object or keyed map. Only the
// first array head or object body the decoder reads (the root) claims it;
// a root of another form (an item list, a grouped section) leaves it unused.
// An answer of false stops the decoder with a failure.
class RootSink {
public:
    virtual bool item(Json&& value) = 0;
    virtual bool member(std::string&& key, Json&& value) = 0;

protected:
    ~RootSink() = default;
};

// Shared decoder state of one document: its body, the nesting depth of the
// value being built (bounded by kMaxNesting) and the root sink, if any, not
// yet claimed.
struct DecodeContext {
    Body body;
    std::size_t nesting = 0;
    RootSink* root_sink = nullptr;
};

// The failure a decoder answers when the root sink stops it.
inline constexpr const char* kSinkStopped = "sink_stopped";

// Fills `target` (made an empty object) with the members of an object body
// at `depth`; answers the lines used.
Result<std::size_t> decode_object_body(DecodeContext& ctx, std::size_t start, std::size_t depth, Json& target);
// Reads an array head (text from its count bracket on) held by line `head`,
// whose items or rows stand at `depth`; the lines used include the head line.
Result<Decoded> decode_array_head(DecodeContext& ctx, std::size_t head, std::size_t depth, std::string_view text);
// Reads an item list from `start` at `depth`; with a sink the items go to it
// instead of into the value. `found` receives the number of items either way.
Result<Decoded> decode_item_list(DecodeContext& ctx, std::size_t start, std::size_t depth, RootSink* sink = nullptr,
                                 std::size_t* found = nullptr);

// An array head whose count bracket is followed by a field declaration list,
// checked up to the point where its rows are read: a table, a keyed map, a
// constant-column table or a grouped section.
struct TableHead {
    RootSink* sink = nullptr;             // the claimed root sink, for a root section
    std::size_t line = 0;                 // the line holding the head
    std::size_t depth = 0;                // depth of the rows
    bool keyed = false;                   // the bracket ended ":]"
    std::optional<std::uint64_t> count;   // none for the deferred count "?"
    std::string_view declaration;         // from "{" to its closing "}", both included
    std::string_view group;               // the text after "group=", untrimmed; empty when no clause
    bool grouped = false;                 // a "group=" clause follows the declaration
};
// Reads the rows of such a head; the lines used include the head line.
Result<Decoded> decode_table_section(DecodeContext& ctx, const TableHead& head);

// Checks the count summary line against the deferred-count section heads.
Status check_count_summary(std::string_view summary, std::size_t deferred_heads, const Body& body);

}  // namespace fernlock::gcf
