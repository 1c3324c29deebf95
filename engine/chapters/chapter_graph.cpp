/*
 * Decides whether a list of chapter records can stand as one linked structure, and converts an
 * element ID from UTF-8 to the bytes a frame stores. The graph check first validates the IDs and
 * maps each to its position, then resolves the children of each table of contents into positions,
 * and last searches those positions for cycles. The first two passes must keep this order, since a
 * table may list a record that comes after it, and the top-level table may also follow one that
 * names it.
 */
#include "chapters/chapter_graph.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fernlock::chapters {

namespace {

using json::Json;

const std::string* string_member(const Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

bool is_toc(const Json& record) {
    const std::string* kind = string_member(record, "kind");
    return kind != nullptr && *kind == "toc";
}

// Calls find without testing for an object, so ask is_toc first: it is true only for objects.
bool is_top_level(const Json& record) {
    const auto it = record.find("topLevel");
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<std::vector<std::uint8_t>> check_chapter_id(std::string_view id) {
    std::vector<std::uint8_t> out;
    // Keep scanning past the length bound without storing: a character above
    // U+00FF anywhere is the message that counts first.
    std::size_t count = 0;
    bool has_zero = false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(id[i]);
        std::uint8_t value = 0;
        if (b < 0x80) {
            value = b;
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < id.size() &&
                   (static_cast<std::uint8_t>(id[i + 1]) & 0xC0) == 0x80) {
            // The lead byte gives the top two bits and the continuation byte the low six: C3 A9
            // becomes 3 << 6 | 0x29 = 0xE9.
            value = static_cast<std::uint8_t>((b & 0x1F) << 6 | (static_cast<std::uint8_t>(id[i + 1]) & 0x3F));
            ++i;
        } else {
            return fail(kChapterIdNotLatin1);
        }
        if (value == 0) has_zero = true;
        if (++count <= kMaxChapterIdBytes) out.push_back(value);
    }
    if (count == 0 || count > kMaxChapterIdBytes || has_zero) return fail(kChapterIdBounds);
    return out;
}

Status check_chapter_graph(const json::Array& records) {
    const std::size_t n = records.size();
    // The keys view the ID strings inside `records`, so the map is valid only while the records
    // stay unchanged.
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(n);
    const std::string* top_level = nullptr;

    for (std::size_t i = 0; i < n; ++i) {
        const std::string* id = string_member(records[i], "elementId");
        // Protected records from an inspection carry no elementId, so a single one ends the check
        // here.
        if (id == nullptr) return fail(kOpaqueChapterIdentities);
        auto checked = check_chapter_id(*id);
        if (!checked) return fail(checked.take_error());
        if (!positions.emplace(*id, i).second) return fail("Chapter and TOC IDs must be unique");
        if (is_toc(records[i]) && is_top_level(records[i])) {
            if (top_level != nullptr) return fail("Only one top-level TOC is allowed");
            top_level = id;
        }
    }

    // Child positions of every record, flattened: children of record i are
    // child_positions[first_child[i] .. first_child[i + 1]).
    std::vector<std::size_t> first_child(n + 1, 0);
    std::vector<std::size_t> child_positions;
    for (std::size_t i = 0; i < n; ++i) {
        // Chapters get an empty range. For a chapter, a table listing records 0 and 2, and another
        // chapter, first_child ends as 0, 0, 2, 2 and child_positions as 0, 2.
        first_child[i] = child_positions.size();
        if (!is_toc(records[i])) continue;
        const auto it = records[i].find("children");
        if (it == records[i].end() || !it->is_array()) return fail(kTocChildrenNotArray);
        const json::Array& children = *it->get_ptr<const json::Array*>();
        if (children.empty() || children.size() > kMaxTocChildren) return fail(kTocChildCount);
        // Holds the children of one table, so two tables may share a child.
        std::unordered_set<std::string_view> listed;
        listed.reserve(children.size());
        for (const Json& child : children) {
            if (!child.is_string()) return fail("TOC children must be IDs");
            const std::string& child_id = *child.get_ptr<const std::string*>();
            if (!listed.insert(child_id).second || (top_level != nullptr && child_id == *top_level)) {
                return fail("Repeated child or top-level TOC used as a child");
            }
            const auto found = positions.find(child_id);
            if (found == positions.end()) return fail("TOC references a missing chapter/TOC");
            child_positions.push_back(found->second);
        }
    }
    first_child[n] = child_positions.size();

    // Depth-first search with an explicit stack, so arbitrarily deep nesting
    // costs heap, not call stack.
    enum class Colour : std::uint8_t { Unvisited, OnPath, Finished };
    std::vector<Colour> colour(n, Colour::Unvisited);
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // record, next child slot
    for (std::size_t start = 0; start < n; ++start) {
        if (colour[start] != Colour::Unvisited) continue;
        colour[start] = Colour::OnPath;
        stack.emplace_back(start, first_child[start]);
        while (!stack.empty()) {
            auto& [record, next] = stack.back();
            if (next == first_child[record + 1]) {
                // Finished records lead to no cycle, so a second parent can reach them without a
                // new search or an error.
                colour[record] = Colour::Finished;
                stack.pop_back();
                continue;
            }
            // The slot moves on before emplace_back, which may reallocate the stack and leave
            // `record` and `next` dangling.
            const std::size_t child = child_positions[next++];
            // A child still on the path is an ancestor of this record or the record itself, so a
            // table that lists itself fails here too.
            if (colour[child] == Colour::OnPath) return fail("TOC graph contains a cycle");
            if (colour[child] == Colour::Unvisited) {
                colour[child] = Colour::OnPath;
                stack.emplace_back(child, first_child[child]);
            }
        }
    }
    return {};
}

}  // namespace fernlock::chapters
