// Tabular sections of the GCF decoder: plain tables, keyed maps, tables with
// constant columns and grouped sections, plus the constant text the encoder
// writes into a declaration list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "gcf/document.h"
#include "gcf/gcf.h"
#include "json/json.h"

namespace fernlock::gcf {

// --- Writing -----------------------------------------------------------------

// The text written after "=" for a constant column in a declaration list;
// it reads back through parse_constant_value to the same value.
std::string format_constant_value(const Json& value);

// --- Shared pieces of the section readers --------------------------------------

// Counts one level of array or object nesting for as long as it lives.
class NestingScope {
public:
    explicit NestingScope(DecodeContext& ctx) : ctx_(ctx) { ++ctx_.nesting; }
    ~NestingScope() { --ctx_.nesting; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    bool too_deep() const { return ctx_.nesting > kMaxNesting; }

private:
    DecodeContext& ctx_;
};

// Position of a name in a fixed list of names (the first one wins when a name
// repeats). Short lists are searched directly, longer ones through a hash, so
// a lookup stays cheap whatever the width of a table. The names are views:
// their owner must outlive the index.
class NameIndex {
public:
    NameIndex() = default;
    // Answers false when the name is already there.
    bool add(std::string_view name);
    std::size_t find(std::string_view name) const;
    std::size_t size() const { return names_.size(); }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Hash {
        std::size_t operator()(std::string_view key) const { return static_cast<std::size_t>(json::seeded_hash(key)); }
    };
    static constexpr std::size_t kLinearLimit = 8;
    std::vector<std::string_view> names_;
    std::unordered_map<std::string_view, std::size_t, Hash> map_;
};

// The member a declared field fills in declared order: the text before the
// field's first ">" when that text is not empty, otherwise the whole name.
std::string_view order_name(std::string_view field);

// The segments of a path column ("geo>lat" gives geo and lat): a name holding
// ">" whose segments are all non-empty. Other names answer nothing.
std::optional<std::vector<std::string_view>> path_segments(std::string_view field);

// Puts the members of row objects in declared order: for each declared field
// the member it fills (order_name), each once, then every other member in its
// previous order. Built once per section and applied to each row.
class RowOrder {
public:
    // An explicit member order: each name once.
    struct Names {
        std::vector<std::string> names;
    };
    explicit RowOrder(const std::vector<std::string>& fields);
    explicit RowOrder(Names order);
    RowOrder(const RowOrder&) = delete;
    RowOrder& operator=(const RowOrder&) = delete;
    void apply(Json& object);

private:
    std::vector<std::string> names_;
    NameIndex index_;
    std::vector<std::size_t> ranks_;  // scratch, per member
    std::vector<std::size_t> slots_;  // scratch, per name
};

// The object with the same members in declared order.
Json order_row_members(Json object, const std::vector<std::string>& fields);

// --- Tables and keyed maps -----------------------------------------------------

// Field lists remembered by attachment name. A nested table sees the schemas of
// the table it was read for through `parent` and adds its own without
// changing that table's.
struct SchemaScope {
    const SchemaScope* parent = nullptr;
    std::unordered_map<std::string, std::vector<std::string>> own;
    const std::vector<std::string>* find(const std::string& name) const;
};

// The name of an attachment line and the text after it.
struct AttachmentName {
    std::string name;
    std::string_view rest;
    bool quoted = false;  // written as a quoted string that read without error
};
// Reads the text after the "." of an attachment line.
AttachmentName read_attachment_name(std::string_view text);

// Row objects and the number of body lines they used. Rows handed to a sink
// are counted in `taken` instead of kept.
struct TableRows {
    json::Array rows;
    std::size_t taken = 0;
    std::size_t lines = 0;

    std::size_t count() const { return rows.size() + taken; }
};

// Constant members given to every row of a constant-column table, and the
// member order of its finished rows (constants by name, path columns by
// their first segment, other columns by name).
struct ConstantColumns {
    struct Constant {
        std::string name;
        Json value;
        std::size_t before = 0;  // index of the row field it precedes (the field count: after all)
    };
    std::vector<Constant> constants;  // in declared order
    std::vector<std::string> order;
};

// Reads the rows standing at `depth` from line `start`, with the declared
// fields, stopping after `count` rows when a count is given. `remembered`
// holds the schemas of an enclosing table, or is null. With `constants`,
// each row also receives the constant members and is put in their order.
// With a sink, each finished row goes to its item() instead of the result.
Result<TableRows> decode_table_rows(DecodeContext& ctx, std::size_t start, std::size_t depth,
                                    const std::vector<std::string>& fields, std::optional<std::uint64_t> count,
                                    const SchemaScope* remembered, const ConstantColumns* constants = nullptr,
                                    RootSink* sink = nullptr);

// One object member per row, named by the row's key-column value (the first
// declared field) and holding the rest of the row.
Result<Json> build_keyed_map(json::Array rows, const std::vector<std::string>& fields);
// The member key of one keyed-map row (`key_field` is the first declared
// field), which loses its key-column member.
Result<std::string> take_row_key(Json& row, const std::string& key_field);

// --- Constant columns and grouped sections ---------------------------------------

// One entry of a declaration list that may hold constants and a key marker.
// `constant` views the declaration text it was read from.
struct DeclaredField {
    std::string name;
    std::optional<std::string_view> constant;
    bool key = false;
};

// Reads a declaration list from its "{" through its closing "}".
Result<std::vector<DeclaredField>> parse_declared_fields(std::string_view declaration);
// Reads the constant text of a declared field (not trimmed).
Result<Json> parse_constant_value(std::string_view text);
// Reads the column name of a group clause or subheader (not trimmed).
Result<std::string> parse_group_key(std::string_view text);

struct GroupSubheader {
    std::string column;
    Json value;
    std::uint64_t count = 0;
};
// Reads "<column>=<value> [<count>]", the line without its indentation.
Result<GroupSubheader> parse_group_subheader(std::string_view line);

// A table whose declaration holds constant columns; the head is line `head`,
// the rows stand at `depth`. The lines used include the head line. With a
// sink the rows go to it (see decode_table_rows).
Result<Decoded> decode_constant_table(DecodeContext& ctx, std::size_t head, std::size_t depth,
                                      const std::vector<DeclaredField>& fields, std::optional<std::uint64_t> count,
                                      RootSink* sink = nullptr);
// A grouped section; `group_text` is the clause after "group=" (untrimmed).
Result<Decoded> decode_grouped_section(DecodeContext& ctx, std::size_t head, std::size_t depth,
                                       const std::vector<DeclaredField>& fields, std::optional<std::uint64_t> count,
                                       std::string_view group_text);

}  // namespace fernlock::gcf
