/*
 * Checks an edited list of chapter records against the records found in the tag and turns the
 * differences into a plan: which source ordinals to drop and which newly encoded CHAP or CTOC
 * frames to add. Records that equal their source do not enter the plan, so their frames stay as
 * they are. A changed record is dropped and added again, and a source record that the draft no
 * longer names is dropped. One entry point inspects a real tag; the other takes the source records
 * from a request and reports only whether the draft would be accepted.
 */
#include "chapters/chapter_edit.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chapters/chapter_graph.h"
#include "chapters/chapters.h"
#include "id3/text.h"
#include "id3/writer.h"
#include "text/base64.h"

namespace fernlock::chapters {

namespace {

using json::Json;

constexpr const char* kKeepOffsets = "Keep chapter byte offsets or explicitly clear them to use timestamps";
constexpr const char* kUnknownProperties = "Unknown/protected chapter properties";

// Together with the two lists below these are the only keys a record may have. "children" on a
// chapter or "startTime" on a table of contents is refused, so no property is silently lost on
// encoding.
constexpr std::array<std::string_view, 7> kCommonKeys = {"kind",        "title",       "readOnly",    "elementId",
                                                         "sourceIndex", "extraFrames", "titlePresent"};
constexpr std::array<std::string_view, 4> kChapterKeys = {"startTime", "endTime", "startOffset", "endOffset"};
constexpr std::array<std::string_view, 3> kTocKeys = {"topLevel", "ordered", "children"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Highest byte first: 1500 is 0x5DC and becomes 00 00 05 DC.
void append_be32(id3::Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Compares one field of two records; a missing key counts as null.
bool same_field(const Json& a, const Json& b, std::string_view key) {
    const Json* x = find_member(a, key);
    const Json* y = find_member(b, key);
    if (x == nullptr && y == nullptr) return true;
    if (x == nullptr) return y->is_null();
    if (y == nullptr) return x->is_null();
    return json::equal(*x, *y);
}

// A missing or non-boolean value counts as false.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// One offset field of a chapter, paired with its time field.
Status append_offset(id3::Bytes& body, const Json& record, const Json* source, std::string_view offset_key,
                     std::string_view time_key) {
    const Json* value = find_member(record, offset_key);
    // A missing key is not taken as cleared; the caller has to send an explicit null.
    if (value == nullptr) return fail(kKeepOffsets);
    if (value->is_null()) {
        // Cleared: the time alone locates the chapter.
        append_be32(body, kChapterOffsetIgnored);
        return {};
    }
    // A number may only be repeated from the source, never chosen, so a new chapter has to use
    // null.
    if (source == nullptr || !same_field(record, *source, offset_key)) return fail(kKeepOffsets);
    // The stored offset belongs to the old time. Moving startTime from 1000 to 2000 while keeping
    // startOffset fails; with startOffset set to null the record is accepted and the ignore value
    // is written.
    if (!same_field(record, *source, time_key)) {
        return fail("Changing an indexed chapter time requires explicitly clearing its byte offset");
    }
    auto offset = read_chapter_u32_field(record, offset_key);
    if (!offset) return fail(offset.take_error());
    append_be32(body, *offset);
    return {};
}

Status append_toc_fields(id3::Bytes& body, const Json& record) {
    auto top_level = read_chapter_bool_field(record, "topLevel");
    if (!top_level) return fail(top_level.take_error());
    auto ordered = read_chapter_bool_field(record, "ordered");
    if (!ordered) return fail(ordered.take_error());
    // Bit 0 is "ordered" and bit 1 is "top level", so a record with both gives 3.
    body.push_back(static_cast<std::uint8_t>((*ordered ? 1 : 0) + (*top_level ? 2 : 0)));

    const Json* children = find_member(record, "children");
    if (children == nullptr || !children->is_array()) return fail(kTocChildrenNotArray);
    const json::Array& list = *children->get_ptr<const json::Array*>();
    // The size is stored in a single byte, so it must be checked before the cast below.
    if (list.empty() || list.size() > kMaxTocChildren) return fail(kTocChildCount);
    body.push_back(static_cast<std::uint8_t>(list.size()));
    for (const Json& child : list) {
        if (!child.is_string()) return fail("TOC child must be an ID");
        // Checks the ID's form here; links between records are the concern of the graph check that
        // runs before encoding.
        auto id = check_chapter_id(*child.get_ptr<const std::string*>());
        if (!id) return fail(id.take_error());
        body.insert(body.end(), id->begin(), id->end());
        body.push_back(0);
    }
    return {};
}

// Writes the four numbers in the order a CHAP frame needs: start time, end time, start offset, end
// offset. Each offset is tied to its own time, so moving only the end leaves the start offset
// usable.
Status append_chapter_fields(id3::Bytes& body, const Json& record, const Json* source) {
    auto start = read_chapter_u32_field(record, "startTime");
    if (!start) return fail(start.take_error());
    auto end = read_chapter_u32_field(record, "endTime");
    if (!end) return fail(end.take_error());
    // Equal times are accepted, so a chapter may have no length.
    if (*end < *start) return fail(kChapterEndBeforeStart);
    append_be32(body, *start);
    append_be32(body, *end);
    if (auto s = append_offset(body, record, source, "startOffset", "startTime"); !s) return s;
    return append_offset(body, record, source, "endOffset", "endTime");
}

}  // namespace

// Scans in order and returns the first match, or null when the value is not an object. The pointer
// refers into the object and is valid only while that object stays unchanged.
const json::Json* find_member(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& [name, value] : json::members(object)) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const json::Json& value) {
    // Tested before the signed case so that values above the int64 range do not go through a
    // signed conversion. A number stored as floating point, such as 5.0, gives no result.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

// A missing key, a wrong type, a negative number and a value above 4294967295 all end in the same
// message.
Result<std::uint32_t> read_chapter_u32_field(const json::Json& record, std::string_view key) {
    const Json* value = find_member(record, key);
    if (value != nullptr) {
        const auto number = non_negative_integer(*value);
        if (number && *number <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*number);
    }
    return fail("Chapter " + std::string(key) + " must be a uint32");
}

// Nothing is converted: 1 or "true" is refused just like a missing key.
Result<bool> read_chapter_bool_field(const json::Json& record, std::string_view key) {
    const Json* value = find_member(record, key);
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
    return fail("Chapter " + std::string(key) + " must be boolean");
}

Result<std::string> read_chapter_string_field(const json::Json& record, std::string_view key) {
    const Json* value = find_member(record, key);
    if (value != nullptr && value->is_string()) return *value->get_ptr<const std::string*>();
    return fail("Chapter " + std::string(key) + " must be a string");
}

// Appends a complete TIT2 subframe: ID, four size bytes, two zero flag bytes and the encoded text.
void encode_chapter_title(id3::Bytes& body, id3::ByteView encoded_title, std::uint8_t version) {
    const auto size = static_cast<std::uint32_t>(encoded_title.size());
    body.insert(body.end(), {'T', 'I', 'T', '2'});
    // Version 4 stores sizes with seven bits per byte and version 3 stores plain ones. A title of
    // 200 bytes gives 00 00 01 48 in version 4, as 1 * 128 + 72, and 00 00 00 C8 in version 3.
    if (version == 4) {
        const auto syncsafe = id3::encode_syncsafe_u32(size);
        body.insert(body.end(), syncsafe.begin(), syncsafe.end());
    } else {
        append_be32(body, size);
    }
    body.push_back(0);
    body.push_back(0);
    body.insert(body.end(), encoded_title.begin(), encoded_title.end());
}

// Builds the frame body in its stored order: element ID with terminator, the fields of the kind,
// the title, then the opaque subframes. `source` is null for a new record. A failure at any step
// discards the partly built body.
Result<PlannedChapterFrame> parse_chapter_record(const json::Json& record, const json::Json* source,
                                                 std::uint8_t version) {
    if (!record.is_object()) return fail("Chapter records must be objects");
    auto kind = read_chapter_string_field(record, "kind");
    if (!kind) return fail(kind.take_error());
    const bool chapter = *kind == "chapter";
    if (!chapter && *kind != "toc") return fail("Unknown chapter kind");

    for (const auto& member : json::members(record)) {
        const std::string_view key = member.first;
        if (!listed(kCommonKeys, key) && !(chapter ? listed(kChapterKeys, key) : listed(kTocKeys, key))) {
            return fail(kUnknownProperties);
        }
    }
    // The key may be missing or false; true, null and any other type are refused.
    if (const Json* read_only = find_member(record, "readOnly");
        read_only != nullptr && !(read_only->is_boolean() && !read_only->get<bool>())) {
        return fail(kUnknownProperties);
    }

    auto element_id = read_chapter_string_field(record, "elementId");
    if (!element_id) return fail(element_id.take_error());
    auto id_bytes = check_chapter_id(*element_id);
    if (!id_bytes) return fail(id_bytes.take_error());
    id3::Bytes body = std::move(id_bytes).value();
    body.push_back(0);

    // These subframes are carried without being interpreted, so an edit must return them exactly
    // as inspected, and a chapter cannot turn into a table of contents.
    if (source != nullptr && (!same_field(record, *source, "kind") || !same_field(record, *source, "extraFrames"))) {
        return fail("Original chapter kind and opaque subframes must be retained");
    }

    if (Status fields = chapter ? append_chapter_fields(body, record, source) : append_toc_fields(body, record);
        !fields) {
        return fail(fields.take_error());
    }

    // The key is required even when there is nothing to carry; a new record must send text that
    // decodes to no bytes.
    auto extra_text = read_chapter_string_field(record, "extraFrames");
    if (!extra_text) return fail(extra_text.take_error());
    auto extra = text::base64_decode_canonical(*extra_text);
    if (!extra) return fail("Invalid opaque chapter subframe encoding");
    if (source == nullptr && !extra->empty()) return fail("New chapters cannot inject opaque subframes");

    auto title = read_chapter_string_field(record, "title");
    if (!title) return fail(title.take_error());
    // The limit counts UTF-8 bytes, not characters, and is applied before the text is encoded for
    // the tag.
    if (title->size() > kMaxChapterTitleBytes || title->find('\0') != std::string::npos) {
        return fail(kChapterTitleBounds);
    }
    auto title_present = read_chapter_bool_field(record, "titlePresent");
    if (!title_present) return fail(title_present.take_error());
    // An empty title with titlePresent set still writes a subframe, without it none is written,
    // and a non-empty title without it is an error.
    if (*title_present) {
        encode_chapter_title(body, id3::encode_id3_text_for_version(*title, version), version);
    } else if (!title->empty()) {
        return fail("A named chapter needs titlePresent");
    }

    body.insert(body.end(), extra->begin(), extra->end());
    return PlannedChapterFrame{chapter ? "CHAP" : "CTOC", std::move(body)};
}

// Take source ordinals 0, 1 and 2 and a draft that keeps 0, edits 1, leaves out 2 and has one new
// record: the plan adds two frames and drops 1 and 2.
Result<ChapterEditPlan> validate_chapter_draft(std::uint8_t version, const json::Array& source, bool writable,
                                               const json::Json& draft) {
    if (!draft.is_array()) return fail("__chapters must be an array");
    const json::Array& entries = *draft.get_ptr<const json::Array*>();
    // Must come before the limits below, so that sending back the records of a protected or
    // oversized graph unchanged is accepted with an empty plan.
    if (entries.size() == source.size() &&
        std::equal(entries.begin(), entries.end(), source.begin(),
                   [](const Json& a, const Json& b) { return json::equal(a, b); })) {
        return ChapterEditPlan{};
    }
    if (!writable || entries.size() > kMaxChapterRecords) {
        return fail("Chapter graph is protected or exceeds 512 records");
    }
    // Covers the whole draft, unchanged records included, because an edit or removal elsewhere can
    // break a link to them.
    if (Status graph = check_chapter_graph(entries); !graph) return fail(graph.take_error());

    // Source positions by ordinal; the first record with an ordinal wins.
    std::unordered_map<std::uint64_t, std::size_t> by_ordinal;
    by_ordinal.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Source records without a usable ordinal are left out, so a draft cannot refer to them.
        if (const Json* index = find_member(source[i], "sourceIndex")) {
            if (const auto ordinal = non_negative_integer(*index)) by_ordinal.emplace(*ordinal, i);
        }
    }

    ChapterEditPlan plan;
    // Holds every ordinal the draft has claimed. It refuses a second claim and later shows which
    // source records were left out.
    std::unordered_set<std::uint64_t> used;
    used.reserve(entries.size());
    for (const Json& entry : entries) {
        const Json* original = nullptr;
        std::optional<std::uint64_t> ordinal;
        // No sourceIndex key means a new record. A key that is present but null or negative is an
        // error, not a new record.
        if (const Json* index = find_member(entry, "sourceIndex")) {
            ordinal = non_negative_integer(*index);
            if (!ordinal) return fail("Invalid chapter source index");
            if (!used.insert(*ordinal).second) return fail("Repeated chapter source index");
            const auto found = by_ordinal.find(*ordinal);
            if (found == by_ordinal.end()) return fail("Unknown chapter source index");
            original = &source[found->second];
            // The ordinal is already marked as used, so the removal pass skips it as well. A draft
            // that only changes the order of its records therefore gives an empty plan.
            if (json::equal(entry, *original)) continue;
            // Comes after the comparison, so a protected record may stay in an edited draft as
            // long as it is unchanged.
            if (is_true(find_member(*original, "readOnly"))) return fail("Protected chapter cannot be edited");
        }
        auto frame = parse_chapter_record(entry, original, version);
        if (!frame) return fail(frame.take_error());
        plan.add.push_back(std::move(frame).value());
        // Replacing means dropping the old frame as well; a new record has nothing to drop.
        if (ordinal) plan.drop.push_back(static_cast<std::size_t>(*ordinal));
    }

    for (const Json& record : source) {
        const Json* index = find_member(record, "sourceIndex");
        const auto ordinal = index != nullptr ? non_negative_integer(*index) : std::nullopt;
        if (!ordinal || used.count(*ordinal) != 0) continue;
        // Leaving a protected record out of the draft counts as an edit and fails the whole draft.
        if (is_true(find_member(record, "readOnly"))) return fail("Protected chapter cannot be removed");
        plan.drop.push_back(static_cast<std::size_t>(*ordinal));
    }
    // Puts the ordinals in ascending order without repeats. A repeat arises when several source
    // records share an ordinal that the draft does not claim.
    std::sort(plan.drop.begin(), plan.drop.end());
    plan.drop.erase(std::unique(plan.drop.begin(), plan.drop.end()), plan.drop.end());
    return plan;
}

Result<ChapterEditPlan> check_chapters_edit(const id3::Id3Tag& tag, const json::Json& chapters) {
    // Must stay a named local, since the array passed on below is a pointer into it.
    const Json inspection = inspect_chapters(tag);
    return validate_chapter_draft(tag.version, *inspection["records"].get_ptr<const json::Array*>(),
                                  inspection["writable"].get<bool>(), chapters);
}

Status check_chapter_validation_request(const json::Json& request) {
    if (!request.is_object()) return fail("Chapter validation needs an object");
    // The exact count, together with the lookups by name below, leaves no room for a member that
    // is not known.
    if (json::members(request).size() != 4) return fail("Use version/source/writable/records for chapter validation");

    const Json* version_value = find_member(request, "version");
    const auto version = version_value != nullptr ? non_negative_integer(*version_value) : std::nullopt;
    if (!version || (*version != 3 && *version != 4)) return fail("Chapter version must be 3 or 4");

    constexpr const char* kInvalidSource = "Invalid inspected chapter source";
    const Json* source = find_member(request, "source");
    if (source == nullptr || !source->is_array()) return fail(kInvalidSource);
    const json::Array& records = *source->get_ptr<const json::Array*>();
    if (records.size() > kMaxChapterRecords) return fail(kInvalidSource);
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(records.size());
    for (const Json& record : records) {
        const Json* index = find_member(record, "sourceIndex");
        const auto ordinal = index != nullptr ? non_negative_integer(*index) : std::nullopt;
        // Stricter than the draft check, which skips source records without an ordinal: here each
        // one needs an ordinal from 0 to 65535.
        if (!ordinal || *ordinal > 65535) return fail("Invalid inspected chapter ordinal");
        // Repeated ordinals are refused here, so the "first record wins" rule of the lookup never
        // has to decide for a request.
        if (!seen.insert(*ordinal).second) return fail(kInvalidSource);
        const Json* read_only = find_member(record, "readOnly");
        // The flag must be present, because the draft check reads a missing one as "not
        // protected".
        if (read_only == nullptr || !read_only->is_boolean()) return fail(kInvalidSource);
    }

    const Json* writable = find_member(request, "writable");
    if (writable == nullptr || !writable->is_boolean()) return fail("Chapter writable must be boolean");

    const Json* draft = find_member(request, "records");
    // A missing "records" member is passed on as null and fails there as not being an array. The
    // plan serves only to show that the draft can be encoded and is then thrown away.
    auto plan = validate_chapter_draft(static_cast<std::uint8_t>(*version), records, writable->get<bool>(),
                                       draft != nullptr ? *draft : Json());
    if (!plan) return fail(plan.take_error());
    return {};
}

}  // namespace fernlock::chapters
