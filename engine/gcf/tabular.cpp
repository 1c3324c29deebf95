// Tables and keyed maps: rows of "|"-separated cells under one declaration
// list, attachment lines below tagged rows, inline schemas and path columns.
// Per-row work stays proportional to the row's cells and attachment lines;
// everything a table needs across rows is prepared once per section.

#include "gcf/tabular.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "gcf/document.h"
#include "gcf/scalar.h"
#include "text/utf8.h"

namespace fernlock::gcf {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::string count_mismatch(std::uint64_t declared, std::size_t got) {
    return "count_mismatch: declared " + std::to_string(declared) + ", got " + std::to_string(got);
}

// "^{" field names "}": an inline schema for the cell's field.
bool is_inline_schema_cell(std::string_view cell) {
    return cell.size() >= 2 && cell[0] == '^' && cell[1] == '{' && cell.back() == '}';
}

// Strips a leading row tag ("@", digits, one space); answers whether it did.
bool take_row_tag(std::string_view& text) {
    if (text.empty() || text.front() != '@') return false;
    std::size_t k = 1;
    while (k < text.size() && text::is_ascii_digit(text[k])) ++k;
    if (k == 1 || k >= text.size() || text[k] != ' ') return false;
    text.remove_prefix(k + 1);
    return true;
}

// The same cuts as split_unquoted, into a buffer kept across rows.
void split_cells(std::string_view text, std::vector<std::string_view>& cells) {
    split_unquoted_into(text, '|', cells);
}

Json empty_object() { return Json(json::Object{}); }

// The nested objects that path columns build. Each distinct path prefix is a
// node; a node remembers, by row stamp, whether it was made in the current
// row and whether it is an object (then `object` points at its members).
// A member vector copies its elements when it grows (the const keys make
// moving unsafe for it), so each object is made with room for all of its
// node's children and the pointers stay valid for the whole row.
struct PathNode {
    std::string_view name;
    std::size_t parent = npos;  // npos for the member of the row object
    std::size_t depth = 1;      // levels below the row object
    std::size_t children = 0;
    std::uint64_t stamp = 0;
    json::Members* object = nullptr;
};

struct PathColumnPlan {
    std::size_t field = 0;
    std::vector<std::size_t> nodes;  // from the group's member to the leaf
};

struct PathGroup {
    std::string_view member;           // the first segment
    std::vector<std::size_t> columns;  // indexes into the column plans, declared order
};

enum class Attach : std::uint8_t { None, Plain, Inline };

class TableReader {
public:
    TableReader(DecodeContext& ctx, std::size_t depth, const std::vector<std::string>& fields,
                std::optional<std::uint64_t> count, const SchemaScope* remembered, const ConstantColumns* constants,
                RootSink* sink)
        : ctx_(ctx),
          lines_(ctx.body.lines),
          depth_(depth),
          fields_(fields),
          count_(count),
          constants_(constants),
          sink_(sink) {
        schemas_.parent = remembered;
    }

    Result<TableRows> read(std::size_t start);

private:
    void prepare();
    Status read_row(std::string_view text, bool tagged, std::size_t line, std::size_t& next);
    Status read_attachments(std::size_t from, std::size_t& next);
    Status read_attachment(std::string_view rest, std::size_t line, std::size_t& used);
    Result<Decoded> read_attached_array(const std::string& name, std::string_view value_text, std::size_t line);
    Status read_inline_row(std::size_t field, std::string_view text);
    Status place_path_columns();
    void insert_member(std::string_view name, Json value);
    void push_constants(std::size_t& next, std::size_t before);
    std::size_t rows_read() const { return rows_.size() + taken_; }

    DecodeContext& ctx_;
    const std::vector<std::string_view>& lines_;
    const std::size_t depth_;
    const std::vector<std::string>& fields_;
    const std::optional<std::uint64_t> count_;
    const ConstantColumns* constants_;
    RootSink* const sink_;

    // Across rows.
    SchemaScope schemas_;
    NameIndex field_index_;
    NameIndex constant_index_;
    std::vector<char> is_path_;
    std::vector<std::size_t> path_slot_;  // field -> index into path_columns_
    std::vector<PathNode> nodes_;
    std::vector<PathColumnPlan> path_columns_;
    std::vector<PathGroup> groups_;
    std::vector<std::vector<std::string>> inline_schemas_;
    std::vector<char> has_inline_schema_;
    bool cells_in_order_ = true;
    std::unique_ptr<RowOrder> order_;
    json::Array rows_;
    std::size_t taken_ = 0;  // rows handed to the sink
    std::uint64_t stamp_ = 0;

    // Per row.
    std::vector<std::string_view> cells_;
    Json row_;
    json::Members* members_ = nullptr;
    std::vector<std::size_t> member_pos_;
    std::vector<Attach> attach_;
    std::vector<char> received_;
    std::vector<std::size_t> attachment_fields_;
    std::vector<std::size_t> inline_fields_;
    std::size_t inline_cursor_ = 0;
    std::unordered_set<std::string> literal_received_;
    std::vector<char> path_missing_;
    std::vector<Json> path_values_;
    bool needs_order_ = false;
};

void TableReader::prepare() {
    const std::size_t n = fields_.size();
    for (const auto& field : fields_) field_index_.add(field);
    is_path_.assign(n, 0);
    path_slot_.assign(n, npos);
    member_pos_.assign(n, npos);
    attach_.assign(n, Attach::None);
    received_.assign(n, 0);
    inline_schemas_.resize(n);
    has_inline_schema_.assign(n, 0);

    // Path columns: one trie of segments, grouped by the first segment.
    std::unordered_map<std::string, std::size_t> node_of;  // parent id and segment -> node
    NameIndex group_index;
    for (std::size_t f = 0; f < n; ++f) {
        auto segments = path_segments(fields_[f]);
        if (!segments) continue;
        is_path_[f] = 1;
        PathColumnPlan plan;
        plan.field = f;
        std::size_t parent = npos;
        for (std::size_t s = 0; s < segments->size(); ++s) {
            std::string key = std::to_string(parent) + '\x1f';
            key.append((*segments)[s]);
            auto [it, fresh] = node_of.emplace(std::move(key), nodes_.size());
            if (fresh) {
                PathNode node;
                node.name = (*segments)[s];
                node.parent = parent;
                node.depth = s + 1;
                nodes_.push_back(node);
                if (parent != npos) ++nodes_[parent].children;
            }
            parent = it->second;
            plan.nodes.push_back(parent);
        }
        const std::string_view first = segments->front();
        std::size_t group = group_index.find(first);
        if (group == NameIndex::npos) {
            group = groups_.size();
            group_index.add(first);
            PathGroup entry;
            entry.member = first;
            groups_.push_back(std::move(entry));
        }
        path_slot_[f] = path_columns_.size();
        groups_[group].columns.push_back(path_columns_.size());
        path_columns_.push_back(std::move(plan));
    }
    path_missing_.assign(path_columns_.size(), 0);
    path_values_.resize(path_columns_.size());

    // Whether rows made of cell values (and constants) alone already stand
    // in member order: their names, in the order they are added, must rank
    // in increasing order.
    NameIndex order_index;
    std::vector<std::string_view> added;
    if (constants_) {
        for (const auto& name : constants_->order) order_index.add(name);
        for (const auto& constant : constants_->constants) constant_index_.add(constant.name);
        std::size_t next = 0;
        for (std::size_t f = 0; f <= n; ++f) {
            for (; next < constants_->constants.size() && constants_->constants[next].before == f; ++next) {
                added.push_back(constants_->constants[next].name);
            }
            if (f < n && !is_path_[f]) added.push_back(fields_[f]);
        }
    } else {
        for (const auto& field : fields_) order_index.add(order_name(field));
        for (std::size_t f = 0; f < n; ++f) {
            if (!is_path_[f]) added.push_back(fields_[f]);
        }
    }
    std::size_t last = 0;
    bool any = false;
    bool unranked_seen = false;
    for (const std::string_view name : added) {
        const std::size_t rank = order_index.find(name);
        if (rank == NameIndex::npos) {
            unranked_seen = true;
        } else {
            if (unranked_seen || (any && rank <= last)) cells_in_order_ = false;
            last = rank;
            any = true;
        }
        if (!cells_in_order_) break;
    }
}

void TableReader::push_constants(std::size_t& next, std::size_t before) {
    const auto& constants = constants_->constants;
    for (; next < constants.size() && constants[next].before == before; ++next) {
        members_->emplace_back(constants[next].name, constants[next].value);
    }
}

void TableReader::insert_member(std::string_view name, Json value) {
    const std::size_t f = field_index_.find(name);
    if (f != NameIndex::npos && member_pos_[f] != npos) {
        (*members_)[member_pos_[f]].second = std::move(value);
        return;
    }
    members_->emplace_back(std::string(name), std::move(value));
    if (f != NameIndex::npos) member_pos_[f] = members_->size() - 1;
    needs_order_ = true;
}

Result<TableRows> TableReader::read(std::size_t start) {
    prepare();
    // The row objects are one level below the section's array or object.
    NestingScope rows_level(ctx_);
    std::size_t i = start;
    while (i < lines_.size() && (!count_ || rows_read() < *count_)) {
        const std::string_view line = lines_[i];
        if (!has_indent(line, depth_)) break;
        std::string_view text = line.substr(2 * depth_);
        if (text.starts_with("## ") || text.starts_with("##!") || text.starts_with(" ")) break;
        if (rows_level.too_deep()) return fail(kNestingMessage);
        const bool tagged = take_row_tag(text);
        std::size_t next = i + 1;
        if (Status status = read_row(text, tagged, i, next); !status) return fail(status.take_error());
        i = next;
    }
    return TableRows{std::move(rows_), taken_, i - start};
}

Status TableReader::read_row(std::string_view text, bool tagged, std::size_t line, std::size_t& next) {
    split_cells(text, cells_);
    if (cells_.size() != fields_.size()) {
        return fail("row_width_mismatch: expected " + std::to_string(fields_.size()) + " fields, got " +
                    std::to_string(cells_.size()));
    }
    ++stamp_;
    row_ = empty_object();
    members_ = &json::members(row_);
    // Room for the members the cells, constants and path columns give (a
    // growing member vector copies its values).
    std::size_t expected = groups_.size() + (constants_ ? constants_->constants.size() : 0);
    for (std::size_t f = 0; f < fields_.size(); ++f) expected += !is_path_[f] && cells_[f] != "~";
    members_->reserve(expected);
    std::size_t next_constant = 0;
    attachment_fields_.clear();
    inline_fields_.clear();
    inline_cursor_ = 0;
    if (!literal_received_.empty()) literal_received_.clear();
    needs_order_ = false;

    for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (constants_) push_constants(next_constant, f);
        const std::string_view cell = cells_[f];
        member_pos_[f] = npos;
        attach_[f] = Attach::None;
        received_[f] = 0;
        if (is_path_[f]) {
            auto token = parse_scalar(cell, true);
            if (!token) return fail(token.take_error());
            const std::size_t slot = path_slot_[f];
            if (token->kind == ScalarToken::Kind::Missing) {
                path_missing_[slot] = 1;
                continue;
            }
            auto value = scalar_to_value(std::move(token).value());
            if (!value) return fail(value.take_error());
            path_missing_[slot] = 0;
            path_values_[slot] = std::move(value).value();
            continue;
        }
        if (is_inline_schema_cell(cell)) {
            auto schema = parse_field_list(cell.substr(1));
            if (!schema) return fail(schema.take_error());
            inline_schemas_[f] = std::move(schema).value();
            has_inline_schema_[f] = 1;
            attach_[f] = Attach::Inline;
            attachment_fields_.push_back(f);
            inline_fields_.push_back(f);
            continue;
        }
        auto token = parse_scalar(cell, true);
        if (!token) return fail(token.take_error());
        switch (token->kind) {
            case ScalarToken::Kind::Missing:
                break;
            case ScalarToken::Kind::AttachmentMarker:
                attachment_fields_.push_back(f);
                if (has_inline_schema_[f]) {
                    attach_[f] = Attach::Inline;
                    inline_fields_.push_back(f);
                } else {
                    attach_[f] = Attach::Plain;
                }
                break;
            default: {
                auto value = scalar_to_value(std::move(token).value());
                if (!value) return fail(value.take_error());
                members_->emplace_back(fields_[f], std::move(value).value());
                member_pos_[f] = members_->size() - 1;
                break;
            }
        }
    }

    if (constants_) push_constants(next_constant, fields_.size());

    if (tagged) {
        if (Status status = read_attachments(line + 1, next); !status) return status;
        for (const std::size_t f : attachment_fields_) {
            if (!received_[f]) return fail("missing_attachment: " + fields_[f]);
        }
    }

    if (!groups_.empty()) {
        if (Status status = place_path_columns(); !status) return status;
    }

    if (needs_order_ || !cells_in_order_) {
        if (!order_) {
            order_ = constants_ ? std::make_unique<RowOrder>(RowOrder::Names{constants_->order})
                                : std::make_unique<RowOrder>(fields_);
        }
        order_->apply(row_);
    }
    if (sink_ != nullptr) {
        ++taken_;
        if (!sink_->item(std::move(row_))) return fail(kSinkStopped);
        return {};
    }
    rows_.push_back(std::move(row_));
    return {};
}

Status TableReader::read_attachments(std::size_t from, std::size_t& next) {
    std::size_t j = from;
    while (j < lines_.size()) {
        const std::string_view line = lines_[j];
        std::string_view rest;
        if (has_indent(line, depth_ + 1)) {
            rest = line.substr(2 * depth_ + 2);
        } else if (has_indent(line, depth_)) {
            rest = line.substr(2 * depth_);
        } else {
            break;
        }
        if (rest.empty() || rest.front() != '.') {
            // An inline row: the cells of the next inline attachment still
            // waiting for its value.
            while (inline_cursor_ < inline_fields_.size() && received_[inline_fields_[inline_cursor_]]) ++inline_cursor_;
            if (inline_cursor_ == inline_fields_.size()) break;
            if (Status status = read_inline_row(inline_fields_[inline_cursor_], rest); !status) return status;
            ++j;
            continue;
        }
        std::size_t used = 1;
        if (Status status = read_attachment(rest, j, used); !status) return status;
        j += used;
    }
    next = j;
    return {};
}

Status TableReader::read_attachment(std::string_view rest, std::size_t line, std::size_t& used) {
    const std::string_view after_dot = rest.substr(1);
    AttachmentName attachment = read_attachment_name(after_dot);
    const std::string& name = attachment.name;
    const std::string_view value_text = text::trim_leading_white_space(attachment.rest);

    const std::size_t f = field_index_.find(name);
    const bool is_field = f != NameIndex::npos;
    if ((!is_field || attach_[f] == Attach::None) && name.find('>') == std::string::npos) {
        return fail("orphan_attachment: " + name);
    }
    const bool already = is_field ? received_[f] != 0 : literal_received_.count(name) != 0;
    if (already) return fail("duplicate_attachment: " + name);

    if (is_field && has_inline_schema_[f] && !value_text.starts_with("{}") && !value_text.starts_with("[")) {
        used = 1;
        return read_inline_row(f, value_text);
    }

    if (name.empty() && !(attachment.quoted && after_dot.size() >= 3)) return fail("invalid attachment");

    Json value;
    if (value_text.starts_with("{}")) {
        auto lines = decode_object_body(ctx_, line + 1, depth_ + 2, value);
        if (!lines) return fail(lines.take_error());
        used = lines.value() + 1;
    } else if (value_text.starts_with("=")) {
        auto token = parse_scalar(value_text.substr(1), true);
        if (!token) return fail(token.take_error());
        if (token->kind == ScalarToken::Kind::Missing) {
            value = nullptr;
        } else {
            auto scalar = scalar_to_value(std::move(token).value());
            if (!scalar) return fail(scalar.take_error());
            value = std::move(scalar).value();
        }
        used = 1;
    } else if (value_text.starts_with("[")) {
        auto array = read_attached_array(name, value_text, line);
        if (!array) return fail(array.take_error());
        value = std::move(array->value);
        used = array->lines;
    } else {
        return fail("invalid attachment form: " + std::string(value_text));
    }

    if (is_field) {
        received_[f] = 1;
    } else {
        literal_received_.insert(name);
        // A constant of the same name keeps its value.
        if (constant_index_.find(name) != NameIndex::npos) return {};
    }
    insert_member(name, std::move(value));
    return {};
}

Result<Decoded> TableReader::read_attached_array(const std::string& name, std::string_view value_text, std::size_t line) {
    const std::size_t close = value_text.find(']');
    if (close == std::string_view::npos) return fail("invalid_count: missing ]");
    const std::string_view after = value_text.substr(close + 1);
    const std::size_t nested_depth = depth_ + 2;

    if (after.starts_with("{")) {
        auto array = decode_array_head(ctx_, line, nested_depth, value_text);
        if (!array) return array;
        // The first row's nested tables teach later rows their field lists.
        if (rows_read() == 0) {
            if (auto schema = parse_field_list(after)) schemas_.own[name] = std::move(schema).value();
        }
        return array;
    }
    if (after == ":" || after.starts_with(": ")) return decode_array_head(ctx_, line, nested_depth, value_text);

    const std::vector<std::string>* schema = schemas_.find(name);
    if (!schema) return decode_array_head(ctx_, line, nested_depth, value_text);

    const std::string_view count_text = value_text.substr(1, close - 1);
    std::optional<std::uint64_t> count;
    if (count_text != "?") {
        auto parsed = parse_count(count_text);
        if (!parsed) return fail(parsed.take_error());
        count = parsed.value();
    }
    if (count == 0u) return Decoded{Json(json::Array{}), 1};

    if (line + 1 < lines_.size()) {
        std::string_view next = lines_[line + 1];
        if (has_indent(next, nested_depth)) next.remove_prefix(2 * nested_depth);
        if (text::trim_leading_white_space(next).starts_with("@")) {
            return decode_array_head(ctx_, line, nested_depth, value_text);
        }
    }

    NestingScope level(ctx_);
    if (level.too_deep()) return fail(kNestingMessage);
    auto rows = decode_table_rows(ctx_, line + 1, nested_depth, *schema, count, &schemas_);
    if (!rows) return fail(rows.take_error());
    if (count && *count != rows->rows.size()) return fail(count_mismatch(*count, rows->rows.size()));
    return Decoded{Json(std::move(rows->rows)), rows->lines + 1};
}

Status TableReader::read_inline_row(std::size_t field, std::string_view text) {
    if (!has_inline_schema_[field]) return fail("missing inline schema for field: " + fields_[field]);
    const std::vector<std::string>& schema = inline_schemas_[field];
    const auto cells = split_unquoted(text, '|');
    if (cells.size() != schema.size()) {
        return fail("inline_width_mismatch: " + fields_[field] + " expected " + std::to_string(schema.size()) +
                    ", got " + std::to_string(cells.size()));
    }
    if (ctx_.nesting + 1 > kMaxNesting) return fail(kNestingMessage);
    Json object = empty_object();
    auto& members = json::members(object);
    members.reserve(schema.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
        auto token = parse_scalar(cells[k], true);
        if (!token) return fail(token.take_error());
        if (token->kind == ScalarToken::Kind::Missing) continue;
        auto value = scalar_to_value(std::move(token).value());
        if (!value) return fail(value.take_error());
        members.emplace_back(schema[k], std::move(value).value());  // schema names are unique
    }
    received_[field] = 1;
    insert_member(fields_[field], std::move(object));
    return {};
}

Status TableReader::place_path_columns() {
    for (const PathGroup& group : groups_) {
        bool all_missing = true;
        bool any_missing = false;
        bool all_null = true;
        for (const std::size_t c : group.columns) {
            if (path_missing_[c]) {
                any_missing = true;
            } else {
                all_missing = false;
                if (!path_values_[c].is_null()) all_null = false;
            }
        }
        if (all_missing) continue;
        if (!any_missing && all_null) {
            insert_member(group.member, Json(nullptr));
            continue;
        }

        if (ctx_.nesting + 1 > kMaxNesting) return fail(kNestingMessage);
        Json member = empty_object();
        const std::size_t root = path_columns_[group.columns.front()].nodes.front();
        nodes_[root].stamp = stamp_;
        nodes_[root].object = &json::members(member);
        nodes_[root].object->reserve(nodes_[root].children);
        for (const std::size_t c : group.columns) {
            if (path_missing_[c]) continue;
            const PathColumnPlan& plan = path_columns_[c];
            const std::size_t last = plan.nodes.size() - 1;
            for (std::size_t s = 1; s < last; ++s) {
                PathNode& node = nodes_[plan.nodes[s]];
                if (node.stamp == stamp_) {
                    if (!node.object) {
                        return fail("path_conflict: column " + fields_[plan.field] + " collides with a non-object member");
                    }
                    continue;
                }
                if (ctx_.nesting + node.depth > kMaxNesting) return fail(kNestingMessage);
                auto& parent = *nodes_[node.parent].object;
                parent.emplace_back(std::string(node.name), empty_object());
                node.stamp = stamp_;
                node.object = &json::members(parent.back().second);
                node.object->reserve(node.children);
            }
            PathNode& leaf = nodes_[plan.nodes[last]];
            if (leaf.stamp == stamp_) {
                return fail("path_conflict: column " + fields_[plan.field] + " collides with an object member");
            }
            nodes_[leaf.parent].object->emplace_back(std::string(leaf.name), std::move(path_values_[c]));
            leaf.stamp = stamp_;
            leaf.object = nullptr;
        }
        insert_member(group.member, std::move(member));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------

bool NameIndex::add(std::string_view name) {
    if (find(name) != npos) return false;
    names_.push_back(name);
    if (names_.size() > kLinearLimit) {
        if (map_.empty()) {
            map_.reserve(names_.size() * 2);
            for (std::size_t k = 0; k < names_.size(); ++k) map_.emplace(names_[k], k);
        } else {
            map_.emplace(name, names_.size() - 1);
        }
    }
    return true;
}

std::size_t NameIndex::find(std::string_view name) const {
    if (names_.size() <= kLinearLimit) {
        for (std::size_t k = 0; k < names_.size(); ++k) {
            if (names_[k] == name) return k;
        }
        return npos;
    }
    const auto it = map_.find(name);
    return it == map_.end() ? npos : it->second;
}

std::string_view order_name(std::string_view field) {
    const std::size_t arrow = field.find('>');
    if (arrow == std::string_view::npos || arrow == 0) return field;
    return field.substr(0, arrow);
}

std::optional<std::vector<std::string_view>> path_segments(std::string_view field) {
    if (field.find('>') == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t arrow = field.find('>', start);
        const std::string_view segment = field.substr(start, arrow == std::string_view::npos ? std::string_view::npos : arrow - start);
        if (segment.empty()) return std::nullopt;
        segments.push_back(segment);
        if (arrow == std::string_view::npos) break;
        start = arrow + 1;
    }
    return segments;
}

RowOrder::RowOrder(Names order) : names_(std::move(order.names)) {
    for (const auto& name : names_) index_.add(name);
}

RowOrder::RowOrder(const std::vector<std::string>& fields) {
    NameIndex seen;
    for (const auto& field : fields) {
        const std::string_view name = order_name(field);
        if (seen.add(name)) names_.emplace_back(name);
    }
    // The views point into names_, which no longer changes.
    for (const auto& name : names_) index_.add(name);
}

void RowOrder::apply(Json& object) {
    json::Members& members = json::members(object);
    const std::size_t n = members.size();
    ranks_.resize(n);
    bool ordered = true;
    bool unranked_seen = false;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t rank = index_.find(members[i].first);
        ranks_[i] = rank;
        if (rank == NameIndex::npos) {
            unranked_seen = true;
        } else {
            if (unranked_seen || (any && rank < last)) ordered = false;
            last = rank;
            any = true;
        }
    }
    if (ordered) return;

    slots_.assign(names_.size(), npos);
    for (std::size_t i = 0; i < n; ++i) {
        if (ranks_[i] != NameIndex::npos) slots_[ranks_[i]] = i;
    }
    json::Members sorted;
    sorted.reserve(n);
    for (const std::size_t i : slots_) {
        if (i != npos) sorted.emplace_back(members[i].first, std::move(members[i].second));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (ranks_[i] == NameIndex::npos) sorted.emplace_back(members[i].first, std::move(members[i].second));
    }
    members = std::move(sorted);
}

Json order_row_members(Json object, const std::vector<std::string>& fields) {
    RowOrder order(fields);
    order.apply(object);
    return object;
}

const std::vector<std::string>* SchemaScope::find(const std::string& name) const {
    for (const SchemaScope* scope = this; scope; scope = scope->parent) {
        const auto it = scope->own.find(name);
        if (it != scope->own.end()) return &it->second;
    }
    return nullptr;
}

AttachmentName read_attachment_name(std::string_view text) {
    AttachmentName out;
    if (!text.empty() && text.front() == '"') {
        for (std::size_t k = 1; k < text.size(); ++k) {
            if (text[k] == '\\') {
                ++k;
            } else if (text[k] == '"') {
                auto name = unquote_string(text.substr(0, k + 1));
                if (!name) break;
                out.name = std::move(name).value();
                out.rest = text.substr(k + 1);
                out.quoted = true;
                return out;
            }
        }
        out.rest = text;
        return out;
    }
    const std::size_t space = text.find(' ');
    out.name.assign(text.substr(0, space));
    out.rest = space == std::string_view::npos ? std::string_view() : text.substr(space);
    return out;
}

Result<TableRows> decode_table_rows(DecodeContext& ctx, std::size_t start, std::size_t depth,
                                    const std::vector<std::string>& fields, std::optional<std::uint64_t> count,
                                    const SchemaScope* remembered, const ConstantColumns* constants,
                                    RootSink* sink) {
    // On the heap: nested tables recurse through here, and the reader is large.
    auto reader = std::make_unique<TableReader>(ctx, depth, fields, count, remembered, constants, sink);
    return reader->read(start);
}

namespace {

constexpr std::string_view kKeyedWidth = "keyed_map: header must declare at least two fields";

}  // namespace

Result<std::string> take_row_key(Json& row, const std::string& key_field) {
    if (!row.is_object()) return fail("keyed_map: row is not an object");
    auto& object = *row.get_ptr<json::Object*>();
    const json::Members& members = json::members(row);
    std::size_t at = npos;
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (members[k].first == key_field) {
            at = k;
            break;
        }
    }
    if (at == npos) return fail("keyed_map: row missing key column " + key_field);
    const Json& key_value = members[at].second;
    std::string key = key_value.is_string() ? key_value.get<std::string>() : json::dump(key_value);
    object.erase(object.begin() + static_cast<std::ptrdiff_t>(at));
    return key;
}

Result<Json> build_keyed_map(json::Array rows, const std::vector<std::string>& fields) {
    if (fields.size() < 2) return fail(std::string(kKeyedWidth));
    const std::string& key_field = fields.front();
    Json map;
    json::ObjectBuilder builder(map);
    json::members(map).reserve(rows.size());  // rows already read, not a declared count
    for (Json& row : rows) {
        auto key = take_row_key(row, key_field);
        if (!key) return fail(key.take_error());
        if (builder.contains(key.value())) return fail("keyed_map: duplicate member key " + key.value());
        builder.try_append(std::move(key).value(), std::move(row));
    }
    return map;
}

namespace {

// The rows of a root keyed map, handed on to the root sink as members. A
// repeated key is not refused here: the sink must refuse it itself.
class KeyedRowSink final : public RootSink {
public:
    KeyedRowSink(RootSink& target, const std::string& key_field) : target_(target), key_field_(key_field) {}

    bool item(Json&& row) override {
        auto key = take_row_key(row, key_field_);
        if (!key) {
            failure_ = key.take_error();
            return false;
        }
        return target_.member(std::move(key).value(), std::move(row));
    }
    bool member(std::string&&, Json&&) override { return false; }

    // The failure of a row that stopped the reader, or kSinkStopped.
    std::string failure() { return failure_.empty() ? std::string(kSinkStopped) : std::move(failure_); }

private:
    RootSink& target_;
    const std::string& key_field_;
    std::string failure_;
};

}  // namespace

Result<Decoded> decode_table_section(DecodeContext& ctx, const TableHead& head) {
    if (head.grouped) {
        auto fields = parse_declared_fields(head.declaration);
        if (!fields) return fail(fields.take_error());
        return decode_grouped_section(ctx, head.line, head.depth, fields.value(), head.count, head.group);
    }
    if (!head.keyed && head.declaration.find_first_of("=@") != std::string_view::npos) {
        auto fields = parse_declared_fields(head.declaration);
        if (!fields) return fail(fields.take_error());
        bool constant = false;
        for (const DeclaredField& field : fields.value()) {
            if (field.key) {
                return fail("invalid field name: @" + field.name +
                            " (an @ key column is valid only in a grouped section)");
            }
            if (field.constant) constant = true;
        }
        if (constant) return decode_constant_table(ctx, head.line, head.depth, fields.value(), head.count, head.sink);
    }

    auto names = parse_field_list(head.declaration);
    if (!names) return fail(names.take_error());
    if (head.keyed && head.sink != nullptr) {
        // A root keyed map: each row becomes a member as soon as it is read.
        if (names->size() < 2) return fail(std::string(kKeyedWidth));
        KeyedRowSink keyed(*head.sink, names->front());
        auto rows = decode_table_rows(ctx, head.line + 1, head.depth, names.value(), head.count, nullptr, nullptr,
                                      &keyed);
        if (!rows) return fail(rows.error() == kSinkStopped ? keyed.failure() : rows.take_error());
        if (head.count && *head.count != rows->count()) return fail(count_mismatch(*head.count, rows->count()));
        return Decoded{Json(json::Object{}), rows->lines + 1};
    }
    auto rows =
        decode_table_rows(ctx, head.line + 1, head.depth, names.value(), head.count, nullptr, nullptr, head.sink);
    if (!rows) return fail(rows.take_error());
    const std::size_t found = rows->count();
    if (head.count && *head.count != found) return fail(count_mismatch(*head.count, found));
    const std::size_t lines = rows->lines + 1;
    if (head.keyed) {
        auto map = build_keyed_map(std::move(rows->rows), names.value());
        if (!map) return fail(map.take_error());
        return Decoded{std::move(map).value(), lines};
    }
    return Decoded{Json(std::move(rows->rows)), lines};
}

}  // namespace fernlock::gcf
