// Constant columns and grouped sections: the two shorter forms of a table.
// A constant column gives its value once in the declaration list; a grouped
// section gives the group column's value once per group subheader.

#include <unordered_set>
#include <utility>

#include "gcf/document.h"
#include "gcf/scalar.h"
#include "gcf/tabular.h"
#include "text/utf8.h"

namespace fernlock::gcf {

namespace {

// Stands for "not found" both for text positions and for field indexes. It is the largest
// std::size_t, which no real index reaches.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// "^" or "^{...}": a marker that stands for a value given elsewhere.
bool is_attachment_marker(std::string_view text) {
    // "^{}" passes with its three characters, while "^{" and "^x" do not count as markers and are
    // read as ordinary text.
    return text == "^" || (text.size() >= 3 && text[0] == '^' && text[1] == '{' && text.back() == '}');
}

// Position of the first "=" outside double quotes.
std::size_t unquoted_equals(std::string_view text) {
    // An empty result becomes npos, so callers test one sentinel. For the text "a=b"=3 with its
    // quotes, the answer is 5, since the sign at 2 lies inside the quotes.
    return find_unquoted(text, [&](std::size_t k) { return text[k] == '='; }).value_or(npos);
}

// The declared number comes first: a head that promises 3 and finds two rows gives
// "count_mismatch: declared 3, got 2".
std::string count_mismatch(std::uint64_t declared, std::size_t got) {
    return "count_mismatch: declared " + std::to_string(declared) + ", got " + std::to_string(got);
}

// The constant values of the declared fields (null where a field has none),
// read in declared order; the first failure ends the reading.
Result<std::vector<Json>> read_constants(const std::vector<DeclaredField>& fields) {
    // One slot per declared field, so a field index also addresses its constant.
    std::vector<Json> values;
    values.reserve(fields.size());
    for (const DeclaredField& field : fields) {
        if (!field.constant) {
            // The null filler keeps later slots aligned. It looks the same as a constant that is
            // itself null, so callers ask field.constant and not the value.
            values.emplace_back();
            continue;
        }
        auto value = parse_constant_value(*field.constant);
        if (!value) return fail(value.take_error());
        values.push_back(std::move(value).value());
    }
    return values;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string format_constant_value(const Json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // A bare '}' would end the declaration list early.
        if (!needs_quotes(text) && text.find('}') == std::string::npos) return text;
        // Reached by text that needs_quotes picks out, and by text such as a}b that passes that
        // test but holds a brace.
        return quote_string(text);
    }
    return format_scalar(value);
}

// Splits a declaration such as {@id,name,unit=kg} at its unquoted commas and reads each piece as
// an optional "@", a name and an optional "=" with a constant. The example gives the key field id,
// the plain field name and the field unit with the constant text kg, in that order. Constant texts
// are stored unread; parse_constant_value judges them later, so a bad constant is not reported
// here.
Result<std::vector<DeclaredField>> parse_declared_fields(std::string_view declaration) {
    std::vector<DeclaredField> fields;
    // Shorter text cannot hold both braces, and the test keeps size() - 2 below from wrapping
    // round.
    if (declaration.size() < 2) return fields;
    const std::string_view inner = declaration.substr(1, declaration.size() - 2);
    // Braces with nothing between them declare no fields. That differs from an empty piece between
    // commas, which is an error below.
    if (inner.empty()) return fields;

    for (const std::string_view piece : split_unquoted(inner, ',')) {
        std::string_view rest = text::trim_white_space(piece);
        DeclaredField field;
        if (!rest.empty() && rest.front() == '@') {
            field.key = true;
            rest.remove_prefix(1);
        }
        // Also catches a lone "@", which leaves nothing once the marker is taken off.
        if (rest.empty()) return fail("malformed_header_field: empty field entry");
        if (rest.front() == '"') {
            // A quoted name may itself hold an "=", so the name ends at its closing quote and not
            // at the first equals sign.
            const auto close = closing_quote(rest);
            if (!close) return fail("unterminated_quote: field name");
            auto name = unquote_string(rest.substr(0, *close + 1));
            if (!name) return fail(name.take_error());
            field.name = std::move(name).value();
            if (*close + 1 < rest.size()) {
                if (rest[*close + 1] != '=') {
                    return fail("malformed_header_field: unexpected characters after quoted field name");
                }
                // Skips the quote and the "=": in "a"=5 the closing quote is at 2, so the value
                // starts at 4. With nothing after the "=" the constant is set but empty, which
                // parse_constant_value refuses.
                field.constant = rest.substr(*close + 2);
            }
        } else {
            // An unquoted name ends at the first "=", and later ones belong to the value: x=a=b
            // declares x with the text a=b.
            const std::size_t equals = rest.find('=');
            if (equals == std::string_view::npos) {
                if (!is_identifier(rest)) return fail("invalid field name: " + std::string(rest));
                field.name.assign(rest);
            } else if (equals == 0) {
                return fail("malformed_header_field: empty field name");
            } else {
                const std::string_view name = rest.substr(0, equals);
                if (!is_identifier(name)) return fail("invalid field name: " + std::string(name));
                field.name.assign(name);
                field.constant = rest.substr(equals + 1);
            }
        }
        fields.push_back(std::move(field));
    }

    // Names are compared after unquoting. The table decoders rely on unique names when they look a
    // field up by its name.
    NameIndex seen;
    for (const DeclaredField& field : fields) {
        if (!seen.add(field.name)) return fail("duplicate_field_name: " + field.name);
    }
    return fields;
}

// Reads the raw text after an "=", both for field constants and for the value of a group
// subheader. The three refused shapes are tested before parse_scalar so that each gets its own
// message.
Result<Json> parse_constant_value(std::string_view text) {
    if (text == "~") return fail("invalid_const_value: absent marker ~ is not valid in a field declaration");
    if (text.empty()) return fail("invalid_const_value: empty constant value (the empty string is always quoted)");
    if (is_attachment_marker(text)) return fail("invalid_const_value: attachment marker is not a scalar");
    auto token = parse_scalar(text, false);
    if (!token) return fail(token.take_error());
    return scalar_to_value(std::move(token).value());
}

// Reads a column name for the group= text and for the left side of a subheader. A quoted name must
// fill the text to its end, and a bare one must be an identifier. Callers put their own error
// prefix in front of the message.
Result<std::string> parse_group_key(std::string_view text) {
    if (text.empty()) return fail("empty key");
    if (text.front() == '"') {
        const auto close = closing_quote(text);
        if (!close || *close + 1 != text.size()) return fail("malformed quoted key: " + std::string(text));
        return unquote_string(text);
    }
    if (!is_identifier(text)) return fail("invalid key: " + std::string(text));
    return std::string(text);
}

// Takes a line such as region=north [2] apart from the right: first the count in the last bracket,
// then the column and the value on either side of the "=". The example gives column region, value
// north and count 2.
Result<GroupSubheader> parse_group_subheader(std::string_view line) {
    constexpr const char* kMissingBracket = "invalid_group_header: subheader missing count bracket";
    if (line.empty() || line.back() != ']') return fail(kMissingBracket);
    // Searching from the right lets the value hold " [" itself: in k="a [b" [3] only the last
    // bracket is the count.
    const std::size_t open = line.rfind(" [");
    if (open == std::string_view::npos) return fail(kMissingBracket);

    GroupSubheader header;
    // For a=x [12] open is 3, so the count starts at 5 and is 8 - 1 - 5 = 2 characters long. The
    // closing bracket lies behind the opening one, so the length cannot go below zero.
    auto count = parse_count(line.substr(open + 2, line.size() - 1 - (open + 2)));
    if (!count) return fail(count.take_error());
    if (count.value() == 0) return fail("invalid_count: a group names at least one record");
    header.count = count.value();

    const std::string_view before = line.substr(0, open);
    const std::size_t equals = unquoted_equals(before);
    if (equals == npos) return fail("invalid_group_header: subheader missing '='");
    auto column = parse_group_key(before.substr(0, equals));
    if (!column) return fail("invalid_group_header: " + column.error());
    header.column = std::move(column).value();
    auto value = parse_constant_value(before.substr(equals + 1));
    if (!value) return fail(value.take_error());
    header.value = std::move(value).value();
    return header;
}

// Separates the constants from the bare columns, fixes the member order and lets decode_table_rows
// read the cells with the constants filled in. The declared count, if there is one, is compared
// with the rows found.
Result<Decoded> decode_constant_table(DecodeContext& ctx, std::size_t head, std::size_t depth,
                                      const std::vector<DeclaredField>& fields, std::optional<std::uint64_t> count,
                                      RootSink* sink) {
    auto values = read_constants(fields);
    if (!values) return fail(values.take_error());
    std::vector<std::string> bare;
    ConstantColumns columns;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].constant) {
            // The last part is the number of bare columns declared before the constant: with a,
            // k=1, b the constant k gets 1.
            columns.constants.push_back({fields[f].name, std::move((*values)[f]), bare.size()});
        } else {
            bare.push_back(fields[f].name);
        }
    }
    if (bare.empty()) return fail("no_bare_column: every field is constant; a row must carry at least one per-record column");

    // The member order: constants by name, path columns by their first
    // segment (once), other bare columns by name. A path column whose first
    // segment is a constant's name would put two values in one member.
    std::optional<std::string> conflict;
    std::vector<std::size_t> entry_field;  // the declared field that placed each entry
    NameIndex index;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const DeclaredField& field = fields[f];
        // A constant keeps its whole name, even one that would read as a path; only bare columns
        // are split into segments.
        const auto segments = field.constant ? std::nullopt : path_segments(field.name);
        const std::string_view name = segments ? segments->front() : std::string_view(field.name);
        const std::size_t existing = index.find(name);
        if (existing == NameIndex::npos) {
            // The index, columns.order and entry_field grow together, so a position found in the
            // index also addresses the other two.
            index.add(name);
            columns.order.emplace_back(name);
            entry_field.push_back(f);
            continue;
        }
        // Names are unique, so only a path column's first segment repeats.
        const DeclaredField& earlier = fields[entry_field[existing]];
        // Repeats among bare columns are not reported here. Only the first conflict is kept, and
        // its message names whichever of the two fields is not the constant.
        if (!conflict && (field.constant || earlier.constant)) {
            const std::string& path = field.constant ? earlier.name : field.name;
            conflict = "path_conflict: column " + path + " collides with a non-object member";
        }
    }

    // The rows are read with the constants in place, which gives the same
    // members in the same order as adding them to finished rows would.
    auto rows = decode_table_rows(ctx, head + 1, depth, bare, count, nullptr, conflict ? nullptr : &columns, sink);
    if (!rows) return fail(rows.take_error());
    const std::size_t found = rows->count();
    if (count && *count != found) return fail(count_mismatch(*count, found));
    // Held back until now, so that a bad row or a wrong count is reported first.
    if (conflict) return fail(std::move(*conflict));
    return Decoded{Json(std::move(rows->rows)), rows->lines + 1};
}

// Checks the group and key columns, then reads subheaders, each followed by as many rows as it
// declares, into one flat array of records. It takes no sink, so the array is returned whole.
Result<Decoded> decode_grouped_section(DecodeContext& ctx, std::size_t head, std::size_t depth,
                                       const std::vector<DeclaredField>& fields, std::optional<std::uint64_t> count,
                                       std::string_view group_text) {
    auto group_column = parse_group_key(text::trim_white_space(group_text));
    if (!group_column) return fail("invalid_group_header: " + group_column.error());
    const std::string& group = group_column.value();

    std::size_t key = npos;
    std::size_t keys = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].key) {
            if (keys++ == 0) key = f;
        }
    }
    if (keys != 1) return fail("invalid_group_header: a grouped section requires exactly one @ key column");

    std::size_t group_field = npos;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name == group) {
            group_field = f;
            break;
        }
    }
    if (group_field == npos) return fail("invalid_group_header: group column " + group + " is not a declared field");
    if (group_field == key) return fail("invalid_group_header: group column " + group + " is the key column");
    if (fields[group_field].constant) {
        return fail("invalid_group_header: group column " + group + " is a constant column");
    }

    // Done before the first line is read, so a bad constant is an error even in a section without
    // groups.
    auto constants = read_constants(fields);
    if (!constants) return fail(constants.take_error());
    std::vector<std::size_t> bare;  // declared fields read from the cells
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f != group_field && !fields[f].constant) bare.push_back(f);
    }
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const DeclaredField& field : fields) names.push_back(field.name);
    RowOrder order(names);

    const auto& lines = ctx.body.lines;
    const std::size_t width = 2 * depth;
    // Whether line i belongs to the section (as a subheader or a row).
    const auto in_section = [&](std::size_t i) {
        // The indent test comes before the substr below, which needs a line at least that wide.
        if (i >= lines.size() || !has_indent(lines[i], depth)) return false;
        const std::string_view text = lines[i].substr(width);
        return !text.starts_with("## ") && !text.starts_with("##!");
    };

    json::Array records;
    std::unordered_set<std::string> groups_seen;
    // Kept across groups, so a key may not come back under another group value.
    std::unordered_set<std::string> keys_seen;
    // Both lists are reused from row to row. Each row sets the flag of each bare field afresh, and
    // a cell is used only when its flag is set, so a value left from an earlier row does not get
    // through.
    std::vector<Json> cells(fields.size());
    std::vector<char> present(fields.size(), 0);
    std::size_t i = head + 1;
    while (in_section(i)) {
        auto subheader = parse_group_subheader(lines[i].substr(width));
        if (!subheader) return fail(subheader.take_error());
        if (subheader->column != group) {
            return fail("invalid_group_header: subheader column " + subheader->column + " does not match group column " +
                        group);
        }
        // The formatted text is the identity of a group: subheaders whose values print alike
        // clash, even with other groups between them.
        const std::string group_value_text = format_scalar(subheader->value);
        if (!groups_seen.insert(group_value_text).second) return fail("duplicate_group: " + group_value_text);
        ++i;

        // The records live one level below the section's array.
        if (ctx.nesting + 1 > kMaxNesting) return fail(kNestingMessage);
        // Both counters advance together, so i ends on the line after the group. A row beyond the
        // declared count is then tried as a subheader.
        for (std::uint64_t r = 0; r < subheader->count; ++r, ++i) {
            if (!in_section(i)) {
                return fail("count_mismatch: group " + group_value_text + " declared " + std::to_string(subheader->count) +
                            " rows, found fewer");
            }
            const auto row_cells = split_unquoted(lines[i].substr(width), '|');
            // The group column and the constants do not appear in a row: five fields, one of them
            // the group and two constant, leave two cells.
            if (row_cells.size() != bare.size()) {
                return fail("row_width_mismatch: expected " + std::to_string(bare.size()) + " fields, got " +
                            std::to_string(row_cells.size()));
            }
            for (std::size_t c = 0; c < row_cells.size(); ++c) {
                const std::size_t f = bare[c];
                if (is_attachment_marker(row_cells[c])) {
                    return fail("invalid_group_header: grouped records must not carry attachments");
                }
                auto token = parse_scalar(row_cells[c], true);
                if (!token) return fail(token.take_error());
                present[f] = token->kind != ScalarToken::Kind::Missing;
                // A missing cell leaves its field out of the record; it is not stored as null.
                if (!present[f]) continue;
                auto value = scalar_to_value(std::move(token).value());
                if (!value) return fail(value.take_error());
                cells[f] = std::move(value).value();
            }

            Json record(json::Object{});
            json::Members& members = json::members(record);
            members.reserve(fields.size());
            // Members are laid down in declared order. The group value and the constants are
            // copied because later records need them, while a cell can be moved out, as the next
            // row fills it again.
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (f == group_field) {
                    members.emplace_back(fields[f].name, subheader->value);
                } else if (fields[f].constant) {
                    members.emplace_back(fields[f].name, (*constants)[f]);
                } else if (present[f]) {
                    members.emplace_back(fields[f].name, std::move(cells[f]));
                }
            }
            // A cell key has been moved into the record by now, so it is looked up there. Its text
            // must be made before order.apply and the final move. A constant key repeats in each
            // record, so such a section can hold only one.
            const Json* key_value = nullptr;
            if (fields[key].constant) {
                key_value = &(*constants)[key];
            } else if (present[key]) {
                for (const auto& member : members) {
                    if (member.first == fields[key].name) {
                        key_value = &member.second;
                        break;
                    }
                }
            }
            if (!key_value) return fail("invalid_group_header: record missing key column " + fields[key].name);
            std::string key_text = format_scalar(*key_value);
            if (keys_seen.count(key_text)) return fail("duplicate_key: " + key_text);
            keys_seen.insert(std::move(key_text));

            order.apply(record);
            records.push_back(std::move(record));
        }
    }

    // This count covers the records of all groups together, while a subheader's count covers only
    // its own rows.
    if (count && *count != records.size()) return fail(count_mismatch(*count, records.size()));
    // Head, subheaders and rows are all counted: with the head at 4 and one group of two rows, i
    // ends at 8 and the result is 4 lines.
    return Decoded{Json(std::move(records)), i - head};
}

}  // namespace fernlock::gcf
