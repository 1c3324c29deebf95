/*
 * Reviews the removal of chapter records and, on request, replaces the tables of contents with new
 * ones built from the chapters that stay. review_chapter_repair does the work for both entries:
 * one answers the review to the caller, the other runs it again on records freshly read from the
 * tag and turns the result into frames to drop and add. Source records are moved through the
 * steps, each ending in either the kept or the removed list. The kept list must pass
 * check_chapter_graph before a review is answered.
 */
#include "chapters/chapter_repair.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chapters/chapter_graph.h"
#include "chapters/chapters.h"

namespace fernlock::chapters {

namespace {

using json::Json;

constexpr const char* kSourceChanged = "Chapter repair source is incomplete or changed; review again";

bool is_string_value(const Json* value, std::string_view text) {
    return value != nullptr && value->is_string() && *value->get_ptr<const std::string*>() == text;
}

// The ordinal is copied out before the record is moved in. The record must have a sourceIndex,
// since the pointer is used unchecked; the review checks this for its source beforehand.
Json removed_row(Json record, const char* cause) {
    Json row = Json::object();
    row["sourceIndex"] = *find_member(record, "sourceIndex");
    row["record"] = std::move(record);
    row["cause"] = cause;
    return row;
}

// Checks the kept records before contents are rebuilt and answers their
// element IDs, which generated IDs must not repeat.
Result<std::unordered_set<std::string>> check_rebuild_records(const json::Array& kept) {
    // A pass of its own, so that a protected record is reported ahead of a bad or duplicate ID,
    // wherever it stands in the list.
    for (const Json& record : kept) {
        const Json* read_only = find_member(record, "readOnly");
        if (!is_string_value(find_member(record, "kind"), "chapter") || read_only == nullptr ||
            !read_only->is_boolean() || read_only->get<bool>()) {
            return fail("Remove or resolve protected chapter records before rebuilding contents");
        }
    }
    std::unordered_set<std::string> ids;
    ids.reserve(kept.size());
    for (const Json& record : kept) {
        auto id = read_chapter_string_field(record, "elementId");
        if (!id) return fail(id.take_error());
        if (auto checked = check_chapter_id(*id); !checked) return fail(checked.take_error());
        if (!ids.insert(std::move(id).value()).second) {
            return fail("Choose which duplicate chapter ID to retain before rebuilding contents");
        }
        // Tested here because sorting would otherwise take an unreadable start time as 0.
        if (auto start = read_chapter_u32_field(record, "startTime"); !start) return fail(start.take_error());
        if (auto end = read_chapter_u32_field(record, "endTime"); !end) return fail(end.take_error());
    }
    return ids;
}

// Tables of contents a rebuild over `chapters` records adds: none for no
// chapters, one for up to 255, else one per group of 255 plus the top level.
std::size_t rebuilt_table_count(std::size_t chapters) {
    if (chapters == 0) return 0;
    if (chapters <= kMaxTocChildren) return 1;
    // Rounds the group count up, then adds the top level: 256 chapters give 510 / 255 = 2 groups
    // and so 3 tables.
    return (chapters + kMaxTocChildren - 1) / kMaxTocChildren + 1;
}

// Sorts the kept chapters and appends the rebuilt tables of contents.
void rebuild_contents(json::Array& records, std::unordered_set<std::string>& ids) {
    sort_chapter_records(records);
    // Fixed before tables are appended to the same array, so the groups below cover the chapters
    // and not the new tables.
    const std::size_t chapters = records.size();
    if (chapters == 0) return;
    std::int32_t counter = 0;
    if (chapters <= kMaxTocChildren) {
        Json children = Json::array();
        for (const Json& record : records) children.push_back(*find_member(record, "elementId"));
        std::string id = next_contents_toc_id(counter, ids);
        records.push_back(build_contents_toc(std::move(id), true, std::move(children)));
        return;
    }
    Json nested_ids = Json::array();
    // 300 chapters make groups of 255 and 45, hence two nested tables and a top-level one that
    // lists those two IDs.
    for (std::size_t first = 0; first < chapters; first += kMaxTocChildren) {
        const std::size_t last = std::min(chapters, first + kMaxTocChildren);
        Json children = Json::array();
        for (std::size_t i = first; i < last; ++i) children.push_back(*find_member(records[i], "elementId"));
        std::string id = next_contents_toc_id(counter, ids);
        nested_ids.push_back(id);
        records.push_back(build_contents_toc(std::move(id), false, std::move(children)));
    }
    std::string id = next_contents_toc_id(counter, ids);
    records.push_back(build_contents_toc(std::move(id), true, std::move(nested_ids)));
}

}  // namespace

void sort_chapter_records(json::Array& records) {
    // Times are read once, and positions are sorted instead of the records. Starts 50, 10, 10 give
    // the order 1, 2, 0. A start time that cannot be read counts as 0 and so sorts to the front.
    std::vector<std::uint32_t> starts;
    starts.reserve(records.size());
    for (const Json& record : records) {
        auto start = read_chapter_u32_field(record, "startTime");
        starts.push_back(start ? *start : 0);
    }
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
    json::Array sorted;
    sorted.reserve(records.size());
    for (const std::size_t i : order) sorted.push_back(std::move(records[i]));
    records = std::move(sorted);
}

// `counter` holds the last number tried, so a start at 0 yields 1 first. Passing the same counter
// on avoids retrying numbers already taken. If a chapter uses the ID with number 1, the insert
// fails and 2 is tried.
std::string next_contents_toc_id(std::int32_t& counter, std::unordered_set<std::string>& in_use) {
    for (;;) {
        ++counter;
        std::string id = kContentsTocIdPrefix + std::to_string(counter);
        if (in_use.insert(id).second) return id;
    }
}

// Sets no sourceIndex, and check_chapter_repair_edit relies on that to tell new tables from
// retained records.
json::Json build_contents_toc(std::string element_id, bool top_level, json::Json children) {
    Json toc = Json::object();
    toc["kind"] = "toc";
    toc["elementId"] = std::move(element_id);
    toc["title"] = "Contents";
    toc["titlePresent"] = true;
    toc["extraFrames"] = "";
    toc["topLevel"] = top_level;
    toc["ordered"] = true;
    toc["children"] = std::move(children);
    return toc;
}

Result<json::Json> review_chapter_repair(json::Array source, const json::Json& removal, bool rebuild) {
    if (source.size() > kMaxChapterRecords) {
        return fail("Repair requires all chapter records within the 512-record limit");
    }
    // Ordinals must be unique because removals name records by them alone. The checks in this loop
    // also let the later steps dereference sourceIndex without testing it.
    std::unordered_set<std::uint64_t> ordinals;
    ordinals.reserve(source.size());
    for (const Json& record : source) {
        const Json* index = find_member(record, "sourceIndex");
        const auto ordinal = index != nullptr ? non_negative_integer(*index) : std::nullopt;
        if (!ordinal || *ordinal > kMaxChapterOrdinal) return fail("Invalid inspected chapter ordinal");
        if (!ordinals.insert(*ordinal).second) return fail("Invalid inspected repair source");
        const Json* read_only = find_member(record, "readOnly");
        if (read_only == nullptr || !read_only->is_boolean()) return fail("Invalid inspected repair source");
    }

    // An absent removal arrives as null and fails here; removing nothing takes an empty array.
    if (!removal.is_array() || removal.size() > kMaxChapterRecords) {
        return fail("Repair removals must be an array of at most 512 source ordinals");
    }
    std::unordered_set<std::uint64_t> removed_ordinals;
    removed_ordinals.reserve(removal.size());
    for (const Json& element : removal) {
        const auto ordinal = non_negative_integer(element);
        if (!ordinal) return fail("Repair removals must be source ordinals");
        if (ordinals.count(*ordinal) == 0 || !removed_ordinals.insert(*ordinal).second) {
            return fail("Unknown or repeated repair removal ordinal");
        }
    }

    json::Array kept;
    Json removed = Json::array();
    for (Json& record : source) {
        const std::uint64_t ordinal = *non_negative_integer(*find_member(record, "sourceIndex"));
        // An explicit removal is tested first, so a table named by the user keeps that cause even
        // when contents are rebuilt. Protected tables also have kind "toc", so a rebuild takes
        // them out without their being named; a protected chapter has to be named.
        if (removed_ordinals.count(ordinal) != 0) {
            removed.push_back(removed_row(std::move(record), kExplicitRemoval));
        } else if (rebuild && is_string_value(find_member(record, "kind"), "toc")) {
            removed.push_back(removed_row(std::move(record), kContentsReconstruction));
        } else {
            kept.push_back(std::move(record));
        }
    }

    if (rebuild) {
        auto ids = check_rebuild_records(kept);
        if (!ids) return fail(ids.take_error());
        // The target size is known before anything is built.
        if (kept.size() + rebuilt_table_count(kept.size()) > kMaxChapterRecords) {
            // With the limit of 512, 509 chapters still fit with their 2 groups and top level,
            // while 510 would need 513 records.
            return fail("Rebuilt contents would exceed the 512-record limit");
        }
        rebuild_contents(kept, *ids);
    }
    // Applies without a rebuild too: a kept table that lists a removed chapter fails as a missing
    // reference, and a kept protected record fails for its lack of an elementId.
    if (Status graph = check_chapter_graph(kept); !graph) return fail(graph.take_error());

    Json review = Json::object();
    review["records"] = std::move(kept);
    review["removed"] = std::move(removed);
    review["rebuildContents"] = rebuild;
    return review;
}

Result<json::Json> review_chapter_repair_request(json::Json request) {
    if (!request.is_object()) return fail("Chapter repair review must be an object");
    // Three members in total, with each of the three names needed by a later check, leave no room
    // for another name.
    if (json::members(request).size() != 3) return fail("Use source/remove/rebuildContents for repair review");
    Json* source = nullptr;
    for (auto& [name, value] : json::members(request)) {
        if (name == "source") source = &value;
    }
    if (source == nullptr || !source->is_array()) return fail("Complete inspected source records are required");
    const Json* rebuild = find_member(request, "rebuildContents");
    if (rebuild == nullptr || !rebuild->is_boolean()) return fail(kRebuildChoiceNotBoolean);
    const Json* removal = find_member(request, "remove");

    auto review = review_chapter_repair(std::move(*source->get_ptr<json::Array*>()),
                                        removal != nullptr ? *removal : Json(), rebuild->get<bool>());
    if (!review) return review;
    (*review)["ok"] = true;
    return review;
}

Result<ChapterEditPlan> check_chapter_repair_edit(const id3::Id3Tag& tag, const json::Json& repair,
                                                  const json::Json& chapters) {
    if (!repair.is_object()) return fail("Chapter repair must be an object");
    const Json* reviewed = find_member(repair, "reviewed");
    if (json::members(repair).size() != 4 || reviewed == nullptr || !reviewed->is_boolean() ||
        !reviewed->get<bool>()) {
        return fail("Chapter repair requires source/remove/rebuildContents and explicit reviewed approval");
    }

    Json inspection = inspect_chapters(tag);
    // Over the record limit the inspection is cut short, so it cannot stand for the complete
    // source.
    if (inspection["limited"].get<bool>()) return fail(kSourceChanged);
    const Json* source = find_member(repair, "source");
    // Compared before the records are moved into the review below. Null stands in for an absent
    // source and does not equal the array.
    if (!json::equal(source != nullptr ? *source : Json(), inspection["records"])) return fail(kSourceChanged);
    const Json* rebuild = find_member(repair, "rebuildContents");
    if (rebuild == nullptr || !rebuild->is_boolean()) return fail(kRebuildChoiceNotBoolean);
    const Json* removal = find_member(repair, "remove");

    auto review = review_chapter_repair(std::move(*inspection["records"].get_ptr<json::Array*>()),
                                        removal != nullptr ? *removal : Json(), rebuild->get<bool>());
    if (!review) return fail(review.take_error());
    const Json& records = (*review)["records"];
    if (!json::equal(records, chapters)) return fail("Chapter repair differs from the approved complete target");

    ChapterEditPlan plan;
    for (const Json& row : (*review)["removed"]) {
        // An inspected sourceIndex is the position of the frame in tag.frames, so it serves
        // directly as the frame to drop.
        plan.drop.push_back(static_cast<std::size_t>(*non_negative_integer(*find_member(row, "sourceIndex"))));
    }
    std::sort(plan.drop.begin(), plan.drop.end());
    for (const Json& record : records) {
        // Retained records enter neither list, so their frames are not rewritten.
        if (find_member(record, "sourceIndex") != nullptr) continue;
        auto frame = parse_chapter_record(record, nullptr, tag.version);
        if (!frame) return fail(frame.take_error());
        plan.add.push_back(std::move(frame).value());
    }
    return plan;
}

}  // namespace fernlock::chapters
