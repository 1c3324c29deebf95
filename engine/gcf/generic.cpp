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
#include <unordered_map>
#include <vector>

#include "gcf/gcf.h"
#include "gcf/scalar.h"
#include "gcf/tabular.h"
#include "json/json.h"

namespace fernlock::gcf {
namespace {

using json::Array;
using json::Members;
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
// Tables and keyed maps
//
// An array whose items are all objects is written as a table, and an object
// whose member values are all objects as a keyed map: one head line declaring
// the columns, one row line per record with its cells joined by "|", and the
// values that do not fit in a cell on attachment lines below their row.
//
// Rows are never copied: a table row is an item of the array, a keyed-map row
// is a member value whose key stands in for the key column. Column names are
// views into the keys of the value being written, which outlives the call.

// No caller keeps a text longer than this (64 MiB). Table rows stop being
// written once the text has grown past it: a sparse table writes a cell for
// every row and every column, which could otherwise grow with the product of
// the two rather than with the value.
constexpr std::size_t kTextBudget = std::size_t{64} << 20;

struct KeyHash {
    std::size_t operator()(std::string_view key) const noexcept {
        return static_cast<std::size_t>(json::seeded_hash(key));
    }
};

// A column list: names in order of first appearance, and their positions
// hashed, since rows may hold their members in any order.
struct Columns {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::vector<std::string_view> names;
    std::unordered_map<std::string_view, std::uint32_t, KeyHash> index;

    // Position of `name`, trying `hint` first (rows usually follow the column
    // order, which then costs one comparison per member); npos when absent.
    std::size_t find(std::string_view name, std::size_t hint) const {
        if (hint < names.size() && names[hint] == name) return hint;
        const auto it = index.find(name);
        return it == index.end() ? npos : it->second;
    }
    std::size_t add(std::string_view name) {
        index.emplace(name, static_cast<std::uint32_t>(names.size()));
        names.push_back(name);
        return names.size() - 1;
    }
};

bool is_path_name(std::string_view name) { return name.find('>') != std::string_view::npos; }

// Adds the member names of one object not yet in the list.
void add_member_names(Columns& columns, const Members& members) {
    std::size_t hint = 0;
    for (const auto& member : members) {
        std::size_t position = columns.find(member.first, hint);
        if (position == Columns::npos) position = columns.add(member.first);
        hint = position + 1;
    }
}

// The column list of an array's items: none when there is no item, when an
// item is not an object, or when the items hold no member at all.
std::optional<Columns> collect_table_columns(const Array& items) {
    if (items.empty()) return std::nullopt;
    for (const Json& item : items) {
        if (!item.is_object()) return std::nullopt;
    }
    Columns columns;
    for (const Json& item : items) add_member_names(columns, json::members(item));
    if (columns.names.empty()) return std::nullopt;
    return columns;
}

struct KeyedMapPlan {
    const Members* members = nullptr;
    std::string key_column;
    Columns columns;  // the member values' column list, without the key column
};

// A keyed map needs two or more members, every member value an object, and
// among those objects at least one member name without ">". The key column is
// "key" with as many "_" in front as keep it apart from the other columns.
std::optional<KeyedMapPlan> plan_keyed_map(const Json& object) {
    const Members& members = json::members(object);
    if (members.size() < 2) return std::nullopt;
    for (const auto& member : members) {
        if (!member.second.is_object()) return std::nullopt;
    }
    KeyedMapPlan plan;
    plan.members = &members;
    for (const auto& member : members) add_member_names(plan.columns, json::members(member.second));
    const auto& names = plan.columns.names;
    if (std::all_of(names.begin(), names.end(), is_path_name)) return std::nullopt;  // also when empty
    plan.key_column = "key";
    while (plan.columns.index.count(plan.key_column) != 0) plan.key_column.insert(0, 1, '_');
    return plan;
}

void write_item_list(std::string_view prefix, const Array& items, std::string& out, std::size_t depth);
void write_object_members(const Json& object, std::string& out, std::size_t depth);
void write_keyed_map(std::string_view prefix, const KeyedMapPlan& plan, std::string& out, std::size_t depth);
void write_array_attachment(std::string_view indent, std::string_view name, const Array& items, std::string& out,
                            std::size_t depth);
void write_container_array(std::string_view prefix, const Array& items, std::string& out, std::size_t depth,
                           bool allow_constants);

// The rows of a table: the items of an array, or the member values of a
// keyed map, whose keys fill the key column (column 0).
struct Rows {
    const Array* items = nullptr;
    const Members* map = nullptr;

    std::size_t size() const { return items != nullptr ? items->size() : map->size(); }
    const Members& members(std::size_t i) const {
        return json::members(items != nullptr ? (*items)[i] : (*map)[i].second);
    }
    const std::string* key(std::size_t i) const { return map != nullptr ? &(*map)[i].first : nullptr; }
    // Column of a row's first member: keyed-map members start after the key.
    std::size_t first_hint() const { return map != nullptr ? 1 : 0; }
};

// Calls visit(column, value) for each member of row `r`.
template <typename Visit>
void for_each_cell(const Rows& rows, const Columns& columns, std::size_t r, Visit&& visit) {
    std::size_t hint = rows.first_hint();
    for (const auto& member : rows.members(r)) {
        const std::size_t column = columns.find(member.first, hint);
        visit(column, member.second);
        hint = column + 1;
    }
}

void append_cell(std::string& out, const Json& value) {
    if (value.is_null()) {
        out += '-';
    } else {
        append_scalar(out, value, '|');
    }
}

// A string cell, as append_scalar writes it with the delimiter "|".
void append_string_cell(std::string& out, std::string_view text) {
    if (needs_quotes(text) || text.find('|') != std::string_view::npos) {
        append_quoted(out, text);
    } else {
        out += text;
    }
}

// What the planning steps decide per column before anything is written.
struct ColumnPlan {
    bool detached = false;  // name holds ">": attachment lines only, no cell
    // Inline schema: the first row's object, whose member names the later
    // rows' objects repeat in the same order.
    const Members* inline_schema = nullptr;
    // Remembered schema: index into TablePlan::remembered.
    std::size_t remembered = Columns::npos;
    bool constant = false;
    std::string constant_text;
};

struct TablePlan {
    std::vector<ColumnPlan> columns;
    std::vector<Columns> remembered;
};

// Reference value of a candidate constant column and its text, made once.
struct ConstantCandidate {
    const Json* value = nullptr;
    std::string text;
    std::size_t rows = 0;  // rows holding the column
    bool alive = false;
};

// Constant texts are equal when the values are of one kind and equal; only
// otherwise (an integer against an integral double, say) are the texts made.
bool same_constant_text(const Json& value, ConstantCandidate& candidate) {
    const Json& reference = *candidate.value;
    if (value.type() == reference.type() && value == reference) return true;
    if (candidate.text.empty()) candidate.text = format_constant_value(reference);
    return format_constant_value(value) == candidate.text;
}

bool all_scalar_members(const Members& members) {
    for (const auto& member : members) {
        if (is_container(member.second)) return false;
    }
    return true;
}

// Whether an array's items are objects of scalars whose column list is
// exactly `expected`. `seen` has one entry per expected column, all zero on
// entry and again on return.
bool matches_remembered(const Array& items, const Columns& expected, std::vector<char>& seen) {
    if (items.empty()) return false;
    std::size_t next = 0;  // columns met so far, in order of first appearance
    bool ok = true;
    for (const Json& item : items) {
        if (!item.is_object()) {
            ok = false;
            break;
        }
        std::size_t hint = 0;
        for (const auto& member : json::members(item)) {
            const std::size_t column = expected.find(member.first, hint);
            if (column == Columns::npos || is_container(member.second)) {
                ok = false;
                break;
            }
            if (!seen[column]) {
                if (column != next) {
                    ok = false;
                    break;
                }
                seen[column] = 1;
                ++next;
            }
            hint = column + 1;
        }
        if (!ok) break;
    }
    std::fill(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(next), 0);
    return ok && next == expected.names.size();
}

TablePlan plan_table(const Rows& rows, const Columns& columns, bool keyed, bool allow_constants) {
    const std::size_t width = columns.names.size();
    TablePlan plan;
    plan.columns.resize(width);
    for (std::size_t c = 0; c < width; ++c) plan.columns[c].detached = is_path_name(columns.names[c]);

    // Candidates come from the first row: an object of three or more members
    // in a declared column may give an inline schema, an array may give a
    // remembered schema, a scalar may be a constant.
    std::vector<ConstantCandidate> constants(width);
    std::vector<std::vector<char>> seen;  // per remembered schema
    const bool constants_possible = allow_constants && !keyed && rows.size() >= 2;
    bool any_candidate = false;
    for_each_cell(rows, columns, 0, [&](std::size_t c, const Json& value) {
        ColumnPlan& column = plan.columns[c];
        if (value.is_object()) {
            const Members& members = json::members(value);
            if (!column.detached && members.size() >= 3 && all_scalar_members(members)) {
                column.inline_schema = &members;
                any_candidate = true;
            }
        } else if (value.is_array()) {
            auto schema = collect_table_columns(*value.get_ptr<const Array*>());
            // The first row's nested table declares only the names without
            // ">"; the later rows' short form would write a cell for every
            // name, so a column list holding one gets no remembered schema
            // (the two would not read back alike).
            if (!schema || std::any_of(schema->names.begin(), schema->names.end(), is_path_name)) return;
            seen.emplace_back(schema->names.size(), 0);
            if (!matches_remembered(items_of(value), *schema, seen.back())) {
                seen.pop_back();
                return;
            }
            column.remembered = plan.remembered.size();
            plan.remembered.push_back(std::move(*schema));
            any_candidate = true;
        } else if (constants_possible && !column.detached) {
            constants[c] = {&value, std::string(), 1, true};
            any_candidate = true;
        }
    });

    if (any_candidate) {
        for (std::size_t r = 1; r < rows.size(); ++r) {
            for_each_cell(rows, columns, r, [&](std::size_t c, const Json& value) {
                ColumnPlan& column = plan.columns[c];
                if (column.inline_schema != nullptr && !value.is_null()) {
                    const Members* schema = column.inline_schema;
                    bool ok = value.is_object() && json::members(value).size() == schema->size();
                    if (ok) {
                        const Members& members = json::members(value);
                        for (std::size_t k = 0; ok && k < members.size(); ++k) {
                            ok = members[k].first == (*schema)[k].first && !is_container(members[k].second);
                        }
                    }
                    if (!ok) column.inline_schema = nullptr;
                }
                if (column.remembered != Columns::npos && !value.is_null()) {
                    const std::size_t s = column.remembered;
                    if (!value.is_array() || !matches_remembered(items_of(value), plan.remembered[s], seen[s])) {
                        column.remembered = Columns::npos;
                    }
                }
                ConstantCandidate& constant = constants[c];
                if (constant.alive) {
                    ++constant.rows;
                    if (is_container(value) || !same_constant_text(value, constant)) constant.alive = false;
                }
            });
        }
    }

    if (constants_possible) {
        std::size_t last_declared = Columns::npos;
        bool all_constant = true;
        for (std::size_t c = 0; c < width; ++c) {
            if (plan.columns[c].detached) continue;
            last_declared = c;
            ConstantCandidate& constant = constants[c];
            if (!constant.alive || constant.rows != rows.size()) {
                all_constant = false;
                continue;
            }
            plan.columns[c].constant = true;
            plan.columns[c].constant_text =
                constant.text.empty() ? format_constant_value(*constant.value) : std::move(constant.text);
        }
        // Every row keeps at least one cell: the reader refuses a declaration
        // list in which every field is constant.
        if (all_constant && last_declared != Columns::npos) plan.columns[last_declared].constant = false;
    }
    return plan;
}

// The items of an array attachment whose columns the first row's nested
// table declared: one line of cells per item, at `depth`.
void write_remembered_rows(const Array& items, const Columns& columns, std::string& out, std::size_t depth) {
    std::vector<const Json*> slots(columns.names.size(), nullptr);
    for (const Json& item : items) {
        if (out.size() > kTextBudget) return;
        std::size_t hint = 0;
        for (const auto& member : json::members(item)) {
            const std::size_t column = columns.find(member.first, hint);
            slots[column] = &member.second;
            hint = column + 1;
        }
        append_indent(out, depth);
        for (std::size_t c = 0; c < slots.size(); ++c) {
            if (c != 0) out += '|';
            if (slots[c] == nullptr) {
                out += '~';
            } else {
                append_cell(out, *slots[c]);
            }
        }
        out += '\n';
        std::fill(slots.begin(), slots.end(), nullptr);
    }
}

// An attachment of a row: a column's value written below the row.
struct Attachment {
    std::size_t column;
    const Json* value;
    bool inline_row;
};

// Writes the rows of a table (items) or keyed map (map). Column 0 of a keyed
// map is the key column.
void write_table(std::string_view prefix, const Rows& rows, const Columns& columns, std::string& out,
                 std::size_t depth, bool keyed, bool allow_constants) {
    const std::size_t width = columns.names.size();
    std::vector<std::size_t> declared;
    for (std::size_t c = 0; c < width; ++c) {
        if (!is_path_name(columns.names[c])) declared.push_back(c);
    }
    if (declared.empty()) {
        // Only path names: nothing to declare, so the items are listed.
        write_item_list(prefix, *rows.items, out, depth);
        return;
    }

    const TablePlan plan = plan_table(rows, columns, keyed, allow_constants);

    out += prefix;
    out += '[';
    append_decimal(out, rows.size());
    out += keyed ? ":]{" : "]{";
    std::vector<std::size_t> cell_columns;  // declared columns that are not constant
    std::vector<std::string> schema_cells(width);  // "^{...}" of the inline-schema columns
    for (std::size_t k = 0; k < declared.size(); ++k) {
        const std::size_t c = declared[k];
        const ColumnPlan& column = plan.columns[c];
        if (k != 0) out += ',';
        append_key(out, columns.names[c]);
        if (column.constant) {
            out += '=';
            out += column.constant_text;
            continue;
        }
        cell_columns.push_back(c);
        if (column.inline_schema != nullptr) {
            std::string& cell = schema_cells[c];
            cell = "^{";
            bool first = true;
            for (const auto& member : *column.inline_schema) {
                if (!first) cell += ',';
                first = false;
                append_key(cell, member.first);
            }
            cell += '}';
        }
    }
    out += "}\n";

    const std::string indent(2 * depth, ' ');
    std::vector<const Json*> slots(width, nullptr);
    std::vector<Attachment> attachments;
    std::vector<Attachment> detached;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (out.size() > kTextBudget) return;
        bool tagged = false;
        for_each_cell(rows, columns, r, [&](std::size_t c, const Json& value) {
            if (plan.columns[c].detached) {
                detached.push_back({c, &value, false});
            } else {
                slots[c] = &value;
                tagged = tagged || is_container(value);
            }
        });
        tagged = tagged || !detached.empty();

        out += indent;
        if (tagged) {
            out += '@';
            append_decimal(out, r);
            out += ' ';
        }
        bool first = true;
        for (const std::size_t c : cell_columns) {
            if (!first) out += '|';
            first = false;
            if (keyed && c == 0) {
                append_string_cell(out, *rows.key(r));
                continue;
            }
            const Json* value = slots[c];
            if (value == nullptr) {
                out += '~';
            } else if (!is_container(*value)) {
                append_cell(out, *value);
            } else if (value->is_object() && plan.columns[c].inline_schema != nullptr) {
                if (r == 0) {
                    out += schema_cells[c];
                } else {
                    out += '^';
                }
                attachments.push_back({c, value, true});
            } else {
                out += '^';
                attachments.push_back({c, value, false});
            }
        }
        out += '\n';

        // Detached columns follow in column order, whatever the row's order.
        std::sort(detached.begin(), detached.end(),
                  [](const Attachment& a, const Attachment& b) { return a.column < b.column; });
        attachments.insert(attachments.end(), detached.begin(), detached.end());
        for (const Attachment& attachment : attachments) {
            const Json& value = *attachment.value;
            const ColumnPlan& column = plan.columns[attachment.column];
            if (attachment.inline_row) {
                out += indent;
                bool first_cell = true;
                for (const auto& member : json::members(value)) {
                    if (!first_cell) out += '|';
                    first_cell = false;
                    append_cell(out, member.second);
                }
                out += '\n';
                continue;
            }
            const std::string name = format_key(columns.names[attachment.column]);
            if (value.is_array()) {
                const Array& items = items_of(value);
                if (column.remembered != Columns::npos && r != 0) {
                    // The first row's nested table declared the columns.
                    out += indent;
                    out += '.';
                    out += name;
                    out += " [";
                    append_decimal(out, items.size());
                    out += "]\n";
                    write_remembered_rows(items, plan.remembered[column.remembered], out, depth + 2);
                } else {
                    write_array_attachment(indent, name, items, out, depth + 2);
                }
            } else if (value.is_object()) {
                std::string nested_prefix = indent;
                nested_prefix += '.';
                nested_prefix += name;
                nested_prefix += ' ';
                if (auto keyed_plan = plan_keyed_map(value)) {
                    write_keyed_map(nested_prefix, *keyed_plan, out, depth + 2);
                } else {
                    out += nested_prefix;
                    out += "{}\n";
                    write_object_members(value, out, depth + 2);
                }
            } else {
                out += indent;
                out += '.';
                out += name;
                out += " =";
                append_scalar(out, value);
                out += '\n';
            }
        }

        attachments.clear();
        detached.clear();
        for (const std::size_t c : declared) slots[c] = nullptr;
    }
}

void write_table(std::string_view prefix, const Array& items, const Columns& columns, std::string& out,
                 std::size_t depth, bool allow_constants) {
    Rows rows;
    rows.items = &items;
    write_table(prefix, rows, columns, out, depth, /*keyed=*/false, allow_constants);
}

// One row per member: the member object's own members, then the key column
// holding the member key (written first, as column 0).
void write_keyed_map(std::string_view prefix, const KeyedMapPlan& plan, std::string& out, std::size_t depth) {
    Columns columns;
    columns.names.reserve(plan.columns.names.size() + 1);
    columns.add(plan.key_column);
    for (const std::string_view name : plan.columns.names) columns.add(name);
    Rows rows;
    rows.map = plan.members;
    write_table(prefix, rows, columns, out, depth, /*keyed=*/true, /*allow_constants=*/false);
}

// ---------------------------------------------------------------------------
// Array and object layout

// An array holding at least one array or object: a table when its items give
// columns, otherwise an item list. The prefix ends in one space.
void write_container_array(std::string_view prefix, const Array& items, std::string& out, std::size_t depth,
                           bool allow_constants) {
    if (auto columns = collect_table_columns(items)) {
        write_table(prefix, items, *columns, out, depth, allow_constants);
        return;
    }
    write_item_list(prefix, items, out, depth);
}

// An array below a table row, by the same decision as any other array.
void write_array_attachment(std::string_view indent, std::string_view name, const Array& items, std::string& out,
                            std::size_t depth) {
    std::string prefix(indent);
    prefix += '.';
    prefix += name;
    prefix += ' ';
    if (items.empty()) {
        out += prefix;
        out += "[0]\n";
    } else if (!holds_container(items)) {
        out += prefix;
        append_scalar_list(out, items);
        out += '\n';
    } else {
        write_container_array(prefix, items, out, depth, /*allow_constants=*/false);
    }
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
