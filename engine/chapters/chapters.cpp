/*
 * Reads the CHAP and CTOC frames of a tag into JSON records and reports whether they can be
 * edited. inspect_chapters pulls records one at a time through next_chapter_record, which hands
 * each frame to decode_chapter_frame; a ByteView cursor moves through the payload from the element
 * ID over the kind's own fields to the subframes. A frame that fails to decode is not skipped but
 * becomes a read-only record with the reason. check_chapter_graph then judges the list as a whole.
 */
#include "chapters/chapters.h"

#include <algorithm>
#include <utility>

#include "chapters/chapter_graph.h"
#include "id3/text.h"
#include "text/base64.h"

namespace fernlock::chapters {

namespace {

using json::Json;

// Uses the first four bytes and tests no length; callers make sure they are there.
std::uint32_t read_be32(ByteView bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

bool is_frame_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Json offset_value(std::uint32_t stored) {
    if (stored == kChapterOffsetIgnored) return Json(nullptr);
    return Json(static_cast<std::uint64_t>(stored));
}

// A subframe's content size: syncsafe for version 4, plain otherwise.
Result<std::uint32_t> subframe_size(ByteView field, std::uint8_t version) {
    if (version != 4) return read_be32(field);
    std::uint32_t size = 0;
    for (const std::uint8_t b : field) {
        if (b & 0x80) return fail("Invalid ID3 syncsafe size");
        // Each byte carries seven bits: 00 00 02 01 gives 2 << 7 | 1 = 257.
        size = size << 7 | b;
    }
    return size;
}

// `content` must not be empty; read_chapter_subframes refuses size 0 before calling.
Result<std::string> read_title(ByteView content, std::uint8_t version) {
    const std::uint8_t encoding = content[0];
    // Version 3 takes only encodings 0 and 1, other versions 0 to 3.
    if (encoding > 3 || (encoding > 1 && version == 3)) return fail("Invalid chapter title encoding");
    auto title = id3::decode_id3_text_inheriting_bom(content.subspan(1), encoding);
    if (!title) return title;
    if (title->size() > kMaxChapterTitleBytes || title->find('\0') != std::string::npos) {
        return fail(kChapterTitleBounds);
    }
    return title;
}

}  // namespace

bool is_chapter_frame_id(std::string_view id) { return id == "CHAP" || id == "CTOC"; }

// Moves the cursor past the ID and its zero byte, and only on success: "ch1" advances it by 4.
// Repeated calls therefore read the child list of a table of contents one entry after another.
Result<std::string> read_chapter_element_id(ByteView& cursor) {
    const auto zero = std::find(cursor.begin(), cursor.end(), std::uint8_t{0});
    if (zero == cursor.end()) return fail("Unterminated chapter ID");
    const auto length = static_cast<std::size_t>(zero - cursor.begin());
    // Refuse an over-long ID before converting it.
    if (length == 0 || length > kMaxChapterIdBytes) return fail(kChapterIdBounds);
    std::string id = id3::latin1_to_string(cursor.first(length));
    auto checked = check_chapter_id(id);
    if (!checked) return fail(checked.take_error());
    cursor = cursor.subspan(length + 1);
    return id;
}

// Separates the title from everything else. Other subframes go to `extra` whole, 10-byte header
// included and in their stored order, without a look at their flags or content.
Result<ChapterSubframes> read_chapter_subframes(ByteView bytes, std::uint8_t version) {
    ChapterSubframes result;
    std::size_t p = 0;
    std::size_t count = 0;
    while (p < bytes.size()) {
        const ByteView rest = bytes.subspan(p);
        // A tail of zeros is kept as part of `extra`. Testing for it before the header checks lets
        // through a tail shorter than 10 bytes, and also one that follows the last permitted
        // subframe.
        if (std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) {
            result.extra.insert(result.extra.end(), rest.begin(), rest.end());
            break;
        }
        if (count == kMaxChapterSubframes || rest.size() < 10) {
            return fail("Truncated/over-limit chapter subframes");
        }
        if (!std::all_of(rest.begin(), rest.begin() + 4, is_frame_id_char)) {
            return fail("Invalid chapter subframe ID");
        }
        auto size = subframe_size(rest.subspan(4, 4), version);
        if (!size) return fail(size.take_error());
        if (*size == 0 || *size > rest.size() - 10) return fail("Invalid chapter subframe extent");
        ++count;
        const std::string_view id(reinterpret_cast<const char*>(rest.data()), 4);
        const ByteView raw = rest.first(10 + std::size_t{*size});
        if (id != "TIT2") {
            if (is_chapter_frame_id(id)) return fail("Nested chapter frames require explicit structural review");
            result.extra.insert(result.extra.end(), raw.begin(), raw.end());
        } else {
            // An empty first title still fills the optional, so a second TIT2 is refused either
            // way.
            if (result.title || rest[8] != 0 || rest[9] != 0) {
                return fail("Multiple/flagged chapter titles require explicit resolution");
            }
            auto title = read_title(raw.subspan(10), version);
            if (!title) return fail(title.take_error());
            result.title = std::move(title).value();
        }
        p += raw.size();
    }
    return result;
}

// Expects a frame accepted by is_chapter_frame_id, since an ID other than CHAP is read as a table
// of contents. An error here makes next_chapter_record answer a protected record instead.
Result<ChapterRecord> decode_chapter_frame(const id3::Id3Frame& frame, std::uint64_t ordinal,
                                           std::uint8_t version) {
    if (frame.flags[0] != 0 || frame.flags[1] != 0) return fail("Flagged chapter frames remain protected");
    ByteView cursor(frame.payload);
    auto id = read_chapter_element_id(cursor);
    if (!id) return fail(id.take_error());

    const bool chapter = frame.id == "CHAP";
    Json record = Json::object();
    record["sourceIndex"] = ordinal;
    record["readOnly"] = false;
    record["elementId"] = std::move(id).value();
    record["kind"] = chapter ? "chapter" : "toc";

    if (chapter) {
        if (cursor.size() < 16) return fail("Truncated chapter timing/offsets");
        const std::uint32_t start = read_be32(cursor);
        const std::uint32_t end = read_be32(cursor.subspan(4));
        if (end < start) return fail(kChapterEndBeforeStart);
        record["startTime"] = static_cast<std::uint64_t>(start);
        record["endTime"] = static_cast<std::uint64_t>(end);
        record["startOffset"] = offset_value(read_be32(cursor.subspan(8)));
        record["endOffset"] = offset_value(read_be32(cursor.subspan(12)));
        cursor = cursor.subspan(16);
    } else {
        // Only the two low flag bits are accepted: 3 means top-level and ordered, 4 or more fails.
        // At least one child is required.
        if (cursor.size() < 2 || cursor[0] >= 4 || cursor[1] == 0) return fail("Invalid TOC flags or child count");
        const std::uint8_t flags = cursor[0];
        const std::size_t entries = cursor[1];
        cursor = cursor.subspan(2);
        record["topLevel"] = (flags & 2) != 0;
        record["ordered"] = (flags & 1) != 0;
        Json children = Json::array();
        for (std::size_t i = 0; i < entries; ++i) {
            auto child = read_chapter_element_id(cursor);
            if (!child) return fail(child.take_error());
            children.push_back(std::move(child).value());
        }
        record["children"] = std::move(children);
    }

    auto subframes = read_chapter_subframes(cursor, version);
    if (!subframes) return fail(subframes.take_error());
    // A missing title and an empty one both give "", and titlePresent tells them apart.
    const bool title_present = subframes->title.has_value();
    record["title"] = title_present ? std::move(*subframes->title) : std::string();
    record["titlePresent"] = title_present;
    record["extraFrames"] = text::base64_encode(subframes->extra);
    return record;
}

// Leaves out elementId, so check_chapter_graph fails on a list that holds such a record and the
// inspection comes out not writable.
ChapterRecord protected_chapter_record(std::uint64_t ordinal, std::string_view frame_id, std::string reason) {
    Json record = Json::object();
    record["sourceIndex"] = ordinal;
    record["kind"] = frame_id == "CHAP" ? "chapter" : "toc";
    record["readOnly"] = true;
    record["reason"] = std::move(reason);
    return record;
}

std::optional<ChapterRecord> next_chapter_record(const id3::Id3Tag& tag, ChapterRecordCursor& cursor) {
    if (cursor.yielded >= kMaxChapterRecords) return std::nullopt;
    while (cursor.frame < tag.frames.size()) {
        // The ordinal counts all frames of the tag, not just chapter frames: a CHAP after two
        // others gets 2.
        const std::size_t ordinal = cursor.frame++;
        const id3::Id3Frame& frame = tag.frames[ordinal];
        if (!is_chapter_frame_id(frame.id)) continue;
        ++cursor.yielded;
        auto decoded = decode_chapter_frame(frame, ordinal, tag.version);
        if (decoded) return std::move(decoded).value();
        return protected_chapter_record(ordinal, frame.id, decoded.take_error());
    }
    return std::nullopt;
}

json::Json inspect_chapters(const id3::Id3Tag& tag) {
    // Counted over the whole tag, because the records stop at kMaxChapterRecords and could not
    // show that more exist.
    const auto count = static_cast<std::uint64_t>(
        std::count_if(tag.frames.begin(), tag.frames.end(),
                      [](const id3::Id3Frame& frame) { return is_chapter_frame_id(frame.id); }));
    Json records = Json::array();
    ChapterRecordCursor cursor;
    while (auto record = next_chapter_record(tag, cursor)) records.push_back(std::move(*record));

    // Must run before the records are moved into the result. An empty list passes, so a tag
    // without chapters is writable.
    const Status graph = check_chapter_graph(*records.get_ptr<const json::Array*>());
    Json inspection = Json::object();
    inspection["records"] = std::move(records);
    inspection["writable"] = count <= kMaxChapterRecords && graph.ok();
    inspection["limited"] = count > kMaxChapterRecords;
    inspection["recordCount"] = count;
    // Holds the graph's message only; going over the limit shows in `limited`.
    inspection["reason"] = graph.ok() ? std::string() : graph.error();
    return inspection;
}

}  // namespace fernlock::chapters
