// The generic GCF writer: a header line, then the value laid out as member
// lines, "## " sections, item lists and inline scalar lists. Every token comes
// from the scalar writers so that the decoder reads it back the same way.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcf/gcf.h"
#include "gcf/scalar.h"

namespace fernlock::gcf {
namespace {

using json::Array;
using json::Object;

constexpr std::string_view kHeader = "GCF profile=generic\n";

// ---------------------------------------------------------------------------
// Small appenders

void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

void append_decimal(std::string& out, std::size_t n) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, end);
}

bool is_container(const Json& value) { return value.is_array() || value.is_object(); }

const Array& items_of(const Json& array) { return *array.get_ptr<const Array*>(); }
const Object& members_of(const Json& object) { return *object.get_ptr<const Object*>(); }

bool holds_container(const Array& items) {
    for (const Json& item : items) {
        if (is_container(item)) return true;
    }
    return false;
}

// "[N]: a,b,c" for an array of scalars (at least one).
void append_scalar_list(std::string& out, const Array& items) {
    out += '[';
    append_decimal(out, items.size());
    out += "]: ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        append_scalar(out, items[i], ',');
    }
}

// ---------------------------------------------------------------------------
// Number and nesting check

// Most output the caller keeps; the size hint never reserves more.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

// Rough text size of one scalar or container head, for the size hint.
std::size_t token_estimate(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
    if (value.is_number()) return 8;
    return 4;
}

// Walks the value in document order without recursion. Answers the message
// of the first integer that GCF cannot carry, or the nesting message when an
// array or object lies deeper than kMaxNesting levels, whichever comes first.
// On the way it estimates the size of the text, so that the output is
// reserved once rather than grown by repeated copies.
std::optional<std::string> check_gcf_numbers(const Json& value, std::size_t& size_hint) {
    auto refused = [](const Json& v) -> std::optional<std::string> {
        if (!v.is_number_unsigned()) return std::nullopt;
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        auto text = format_number(v);
        if (text.ok()) return std::nullopt;
        return text.take_error();
    };
    size_hint = token_estimate(value);
    if (!is_container(value)) return refused(value);

    struct Frame {
        const Json* container;
        std::size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({&value, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const Json* child = nullptr;
        std::size_t line = 2 * (stack.size() - 1) + 4;  // indentation, "@i =" or "=", line feed
        if (top.container->is_array()) {
            const Array& items = items_of(*top.container);
            if (top.next == items.size()) {
                stack.pop_back();
                continue;
            }
            child = &items[top.next++];
        } else {
            const Object& members = members_of(*top.container);
            if (top.next == members.size()) {
                stack.pop_back();
                continue;
            }
            const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(top.next++));
            child = &member.second;
            line += member.first.size();
        }
        size_hint += line + token_estimate(*child);
        if (is_container(*child)) {
            if (stack.size() >= kMaxNesting) return std::string(kNestingMessage);
            stack.push_back({child, 0});
        } else if (auto failure = refused(*child)) {
            return failure;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Tabular decision points
//
// An array whose items are all objects may be written as a table, and an
// object whose member values are all objects as a keyed map. The tabular
// writer is not in place yet, so both planners answer "none" and every such
// value takes the item-list or member form.

struct KeyedMapPlan {
    const Object* members = nullptr;
    std::string key_column;
    std::vector<std::string> columns;
};

std::optional<std::vector<std::string>> collect_table_columns(const Array& /*items*/) { return std::nullopt; }

std::optional<KeyedMapPlan> plan_keyed_map(const Json& /*object*/) { return std::nullopt; }

void write_item_list(std::string_view prefix, const Array& items, std::string& out, std::size_t depth);
void write_object_members(const Json& object, std::string& out, std::size_t depth);

// Placeholder until tables are written: never reached, since
// collect_table_columns and plan_keyed_map find nothing.
void write_table(std::string_view prefix, const Array& rows, const std::vector<std::string>& /*columns*/,
                 std::string& out, std::size_t depth, bool /*keyed*/, bool /*allow_constants*/) {
    write_item_list(prefix, rows, out, depth);
}

// One row per member: the member object's own members, then the key column
// holding the member key.
void write_keyed_map(std::string_view prefix, const KeyedMapPlan& plan, std::string& out, std::size_t depth) {
    Array rows;
    rows.reserve(plan.members->size());
    for (const auto& [key, member] : *plan.members) {
        Json row = member;
        row[plan.key_column] = key;
        rows.push_back(std::move(row));
    }
    std::vector<std::string> columns;
    columns.reserve(plan.columns.size() + 1);
    columns.push_back(plan.key_column);
    columns.insert(columns.end(), plan.columns.begin(), plan.columns.end());
    write_table(prefix, rows, columns, out, depth, /*keyed=*/true, /*allow_constants=*/false);
}

// ---------------------------------------------------------------------------
// Array and object layout

// An array holding at least one array or object: a table when its items give
// columns, otherwise an item list. The prefix ends in one space.
void write_container_array(std::string_view prefix, const Array& items, std::string& out, std::size_t depth,
                           bool allow_constants) {
    if (auto columns = collect_table_columns(items)) {
        write_table(prefix, items, *columns, out, depth, /*keyed=*/false, allow_constants);
        return;
    }
    write_item_list(prefix, items, out, depth);
}

void write_member(std::string_view key, const Json& value, std::string& out, std::size_t depth) {
    if (value.is_array()) {
        const Array& items = items_of(value);
        if (items.empty()) {
            append_indent(out, depth);
            out += "## ";
            append_key(out, key);
            out += " [0]\n";
        } else if (!holds_container(items)) {
            append_indent(out, depth);
            append_key(out, key);
            append_scalar_list(out, items);
            out += '\n';
        } else {
            std::string prefix(2 * depth, ' ');
            prefix += "## ";
            append_key(prefix, key);
            prefix += ' ';
            write_container_array(prefix, items, out, depth, /*allow_constants=*/true);
        }
        return;
    }
    if (value.is_object()) {
        if (auto plan = plan_keyed_map(value)) {
            std::string prefix(2 * depth, ' ');
            prefix += "## ";
            append_key(prefix, key);
            prefix += ' ';
            write_keyed_map(prefix, *plan, out, depth);
            return;
        }
        append_indent(out, depth);
        out += "## ";
        append_key(out, key);
        out += '\n';
        write_object_members(value, out, depth + 1);
        return;
    }
    append_indent(out, depth);
    append_key(out, key);
    out += '=';
    append_scalar(out, value);
    out += '\n';
}

void write_object_members(const Json& object, std::string& out, std::size_t depth) {
    for (const auto& [key, value] : members_of(object)) write_member(key, value, out, depth);
}

// The line start "@i " of an item at `depth`; also the prefix of an item that
// is written by an array or keyed-map writer.
void append_item_tag(std::string& out, std::size_t position, std::size_t depth) {
    append_indent(out, depth);
    out += '@';
    append_decimal(out, position);
    out += ' ';
}

// One item of an item list whose lines stand at `depth`.
void write_item(std::size_t position, const Json& item, std::string& out, std::size_t depth) {
    if (item.is_array()) {
        const Array& items = items_of(item);
        if (items.empty()) {
            append_item_tag(out, position, depth);
            out += "[0]\n";
        } else if (!holds_container(items)) {
            append_item_tag(out, position, depth);
            append_scalar_list(out, items);
            out += '\n';
        } else {
            std::string prefix;
            append_item_tag(prefix, position, depth);
            write_container_array(prefix, items, out, depth + 1, /*allow_constants=*/false);
        }
        return;
    }
    if (item.is_object()) {
        if (auto plan = plan_keyed_map(item)) {
            std::string prefix;
            append_item_tag(prefix, position, depth);
            write_keyed_map(prefix, *plan, out, depth + 1);
            return;
        }
        append_item_tag(out, position, depth);
        out += "{}\n";
        write_object_members(item, out, depth + 1);
        return;
    }
    append_item_tag(out, position, depth);
    out += '=';
    append_scalar(out, item);
    out += '\n';
}

void write_item_list(std::string_view prefix, const Array& items, std::string& out, std::size_t depth) {
    out += prefix;
    out += '[';
    append_decimal(out, items.size());
    out += "]\n";
    for (std::size_t i = 0; i < items.size(); ++i) write_item(i, items[i], out, depth);
}

}  // namespace

Result<std::string> encode_gcf_generic(const Json& value) {
    std::size_t size_hint = 0;
    if (auto failure = check_gcf_numbers(value, size_hint)) return fail(std::move(*failure));

    std::string out;
    out.reserve(std::min(kHeader.size() + size_hint, kMaxReserve));
    out += kHeader;
    if (value.is_array()) {
        const Array& items = items_of(value);
        if (items.empty()) {
            out += "## [0]\n";
        } else if (!holds_container(items)) {
            out += "## ";
            append_scalar_list(out, items);
            out += '\n';
        } else {
            write_container_array("## ", items, out, 0, /*allow_constants=*/true);
        }
    } else if (value.is_object()) {
        if (auto plan = plan_keyed_map(value)) {
            write_keyed_map("## ", *plan, out, 0);
        } else {
            write_object_members(value, out, 0);
        }
    } else {
        out += '=';
        append_scalar(out, value);
        out += '\n';
    }
    return out;
}

}  // namespace fernlock::gcf
