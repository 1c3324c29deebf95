/*
 * Turns a parsed tag and a JSON object of edits into the bytes of a new tag. The edits first
 * become pending changes: lists of field and custom edits, a flag for replaced artwork, and one
 * frame plan each for lyrics and chapters. Those same pending changes then decide which old frames
 * are left out and which new ones are appended, so both steps must keep reading the same lists.
 * TagBody gathers the result and checks its total size last. The output is a separate buffer, so a
 * refusal at any step simply discards it.
 */
#include "rich/edits.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "chapters/chapter_edit.h"
#include "chapters/chapter_repair.h"
#include "chapters/frame_plan.h"
#include "chapters/lyrics_edit.h"
#include "core/value_checks.h"
#include "id3/standard_fields.h"
#include "id3/text.h"
#include "id3/writer.h"
#include "rich/inspection.h"
#include "rich/picture.h"
#include "text/utf8.h"

namespace fernlock::rich {

namespace {

using id3::Bytes;
using id3::ByteView;
using json::Json;

// One pending standard-field change; no values means the field goes away.
struct FieldEdit {
    // Compared by address when a `__values` list replaces a plain edit of the same field, so it
    // has to be the pointer find_standard_field returns for the key.
    const id3::StandardFieldRow* row;
    // Holds at most one trimmed text when it comes from a plain member, and the complete list when
    // it comes from `__values`.
    std::vector<std::string> values;
};

// One pending change of the TXXX frames with this exact description.
struct CustomEdit {
    // Compared byte for byte with frame descriptions, so "Mood" and "mood" are separate entries.
    std::string name;
    std::vector<std::string> values;
};

// A TXXX frame of the tag, read once when the first custom member is judged.
struct UserTextFrame {
    // Position in tag.frames. The entries are gathered in ascending order, which the copy loop in
    // apply_rich_edits relies on.
    std::size_t index;
    id3::UserText text;
};

// Returned both for a TXXX with flags and for one that does not parse: in either case its
// description cannot be relied on to tell which entry it belongs to.
constexpr const char* kOpaqueUserText = "Opaque/flagged user text prevents custom editing; original preserved";

// The standard-field loop skips these members because later steps read them. A staged member left
// out of this list would be refused there as an unknown field.
bool is_staged_key(std::string_view key) {
    return key == "__values" || key == "__custom" || key == "__lyrics" || key == "__artwork" ||
           key == "__chapters" || key == "__chapterRepair";
}

using text::equals_ignoring_ascii_case;

using json::find_member;

// Frames built here get zero flag bytes, so replacing a frame that has flags would lose them; the
// checks below refuse that case.
bool has_flags(const id3::Id3Frame& frame) { return frame.flags[0] != 0 || frame.flags[1] != 0; }

bool is_chapter_frame(const id3::Id3Frame& frame) { return frame.id == "CHAP" || frame.id == "CTOC"; }

// Puts one NUL between values and none at the end: "a" and "b" become the three bytes a, NUL, b.
// An empty list and a list of one empty string both give an empty text, so callers test for an
// empty list first.
std::string join_values(const std::vector<std::string>& values) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) joined.push_back('\0');
        joined += values[i];
    }
    return joined;
}

// Keeps empty pieces, and returns at least one piece even for an empty text. A TXXX with an empty
// value therefore counts as one empty string, which differs from having no such frame.
std::vector<std::string> split_at_nul(std::string_view joined) {
    std::vector<std::string> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = joined.find('\0', start);
        // For the last piece `end` is npos, and substr clamps the oversized length to the rest of
        // the text.
        values.emplace_back(joined.substr(start, end - start));
        if (end == std::string_view::npos) return values;
        start = end + 1;
    }
}

// The array starts out zeroed and the last two bytes, the flags, stay that way. A payload of 300
// bytes is written as 00 00 02 2C for version 4, with seven bits per byte (2 * 128 + 44), and as
// 00 00 01 2C otherwise.
std::array<std::uint8_t, 10> frame_header(std::string_view id, std::uint64_t payload_size, std::uint8_t version) {
    std::array<std::uint8_t, 10> header{};
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 4), header.begin());
    const auto size = static_cast<std::uint32_t>(payload_size);
    if (version == 4) {
        const auto syncsafe = id3::encode_syncsafe_u32(size);
        std::copy(syncsafe.begin(), syncsafe.end(), header.begin() + 4);
    } else {
        header[4] = static_cast<std::uint8_t>(size >> 24);
        header[5] = static_cast<std::uint8_t>(size >> 16);
        header[6] = static_cast<std::uint8_t>(size >> 8);
        header[7] = static_cast<std::uint8_t>(size);
    }
    return header;
}

// The encoding byte, `prefix`, the description without its encoding byte,
// the description's terminator, then the text without its encoding byte: the
// layout shared by COMM and TXXX frames that the edit path writes.
Bytes described_text_payload(std::string_view prefix, std::string_view description, std::string_view text,
                             std::uint8_t version) {
    const Bytes encoded_description = id3::encode_id3_text_for_version(description, version);
    const Bytes encoded_text = id3::encode_id3_text_for_version(text, version);
    // The terminator width depends on the version alone, so the encoder must use one-byte units
    // for version 4 and two-byte units for version 3.
    const std::size_t terminator = version == 4 ? 1 : 2;
    Bytes payload;
    payload.reserve(prefix.size() + encoded_description.size() + terminator + encoded_text.size());
    // One encoding byte serves both texts, which holds because both were encoded for the same
    // version. The encoder has to return that byte even for an empty text, as comments pass an
    // empty description.
    payload.push_back(encoded_description[0]);
    payload.insert(payload.end(), prefix.begin(), prefix.end());
    payload.insert(payload.end(), encoded_description.begin() + 1, encoded_description.end());
    payload.insert(payload.end(), terminator, 0);
    payload.insert(payload.end(), encoded_text.begin() + 1, encoded_text.end());
    return payload;
}

// The frame a field edit with values becomes: its identifier and payload.
std::pair<std::string_view, Bytes> field_frame(const FieldEdit& edit, std::uint8_t version) {
    // All values share one frame, joined by NUL. A comment gets the language "eng" and an empty
    // description, which is the form the copy loop recognises as the field; a TXXX-backed field
    // uses the row's identifier as its description.
    const id3::StandardFieldRow& row = *edit.row;
    const std::string text = join_values(edit.values);
    const std::string_view id = id3::frame_id_to_write(row, version);
    if (row.key == "comment") return {id, described_text_payload("eng", "", text, version)};
    if (id3::is_user_text_field(row.key)) return {id, described_text_payload("", row.identifier, text, version)};
    return {id, id3::encode_id3_text_for_version(text, version)};
}

// The growing tag: 10 header bytes reserved in front, then the body. Once
// the body would pass the limit nothing more is stored, but the length is
// still counted so that the checks after it keep their order and the call
// fails at the end with the size message, never with an allocation of many
// copies of a large kept frame.
class TagBody {
public:
    // The expected size is only a reservation hint and is capped, so a very large tag size cannot
    // cause a larger allocation than the limit plus the header.
    explicit TagBody(std::uint64_t expected) {
        bytes_.reserve(id3::kHeaderSize + std::min<std::uint64_t>(expected, kMaxRewrittenBody));
        bytes_.resize(id3::kHeaderSize);
    }

    // While length_ is within the limit, bytes_ holds exactly the header space plus length_ bytes.
    // Since length_ only grows, nothing is stored again once the limit is passed.
    void append(ByteView data) {
        length_ += data.size();
        if (length_ <= kMaxRewrittenBody) bytes_.insert(bytes_.end(), data.begin(), data.end());
    }

    // Header and payload are added separately, so the limit can fall between them. The
    // half-written frame never gets out, because finish then fails.
    void append_frame(std::string_view id, ByteView payload, std::uint8_t version) {
        const auto header = frame_header(id, payload.size(), version);
        append(header);
        append(payload);
    }

    // Adds zero bytes up to the given body length and never shortens: a body that is already as
    // long stays unchanged.
    void pad_to(std::uint64_t length) {
        if (length_ >= length) return;
        const std::uint64_t missing = length - length_;
        length_ = length;
        if (length_ <= kMaxRewrittenBody) bytes_.insert(bytes_.end(), missing, 0);
    }

    // Gives the buffer away, hence the && qualifier: the body is spent afterwards. The size field
    // counts frames and padding but not the ten header bytes. A body of exactly 16,777,216 bytes
    // still passes and is encoded as 08 00 00 00.
    Result<Bytes> finish(std::uint8_t version) && {
        if (length_ > kMaxRewrittenBody) return fail("Rewritten tag exceeds 16 MiB");
        const auto size = id3::encode_syncsafe_u32(static_cast<std::uint32_t>(length_));
        const std::array<std::uint8_t, 10> header{'I', 'D', '3', version, 0, 0, size[0], size[1], size[2], size[3]};
        std::copy(header.begin(), header.end(), bytes_.begin());
        return std::move(bytes_);
    }

private:
    Bytes bytes_;
    std::uint64_t length_ = 0;
};

// The inspected artwork entry with this sourceIndex. Entries stand in frame
// order, so their source indexes ascend.
const Json* artwork_entry_at(const Json& artwork, std::uint64_t source_index) {
    if (!artwork.is_array()) return nullptr;
    const Json::array_t& entries = *artwork.get_ptr<const Json::array_t*>();
    // An entry whose index is missing or not a non-negative integer counts as 0, so the search
    // always has a number to compare.
    const auto index_of = [](const Json& entry) {
        const Json* index = find_member(entry, "sourceIndex");
        const auto value = index == nullptr ? std::nullopt : chapters::non_negative_integer(*index);
        return value.value_or(0);
    };
    // The search stops at the first entry not below the wanted index, so the test after it
    // separates a hit from a gap: with indexes 2, 5 and 9, asking for 4 lands on 5 and returns
    // null.
    const auto it = std::lower_bound(entries.begin(), entries.end(), source_index,
                                     [&](const Json& entry, std::uint64_t wanted) { return index_of(entry) < wanted; });
    if (it == entries.end() || index_of(*it) != source_index) return nullptr;
    return &*it;
}

// The binary search needs plan.drop in ascending order; an unsorted plan could leave a replaced
// frame in the tag beside its successor.
bool is_planned_drop(const chapters::FrameChangePlan& plan, std::size_t index) {
    return std::binary_search(plan.drop.begin(), plan.drop.end(), index);
}

}  // namespace

// Applies no size limit, unlike TagBody, so keeping the body within bounds is up to the caller.
void append_id3_frame(Bytes& body, std::string_view id, ByteView payload, std::uint8_t version) {
    const auto header = frame_header(id, payload.size(), version);
    body.insert(body.end(), header.begin(), header.end());
    body.insert(body.end(), payload.begin(), payload.end());
}

Result<Bytes> apply_rich_edits(const id3::Id3Tag& tag, const Json& edits) {
    if (!edits.is_object()) return fail("Edits must be an object");
    const std::uint8_t version = tag.version;
    // The references taken below point into this object, so it has to live as long as they are
    // used.
    const Json inspection = inspect_rich_metadata(tag);
    // `inspected` returns a reference, so a missing key needs a null value that outlives the call.
    const Json null_value;
    const auto inspected = [&](std::string_view key) -> const Json& {
        const Json* value = find_member(inspection, key);
        return value == nullptr ? null_value : *value;
    };
    const Json& current_fields = inspected("fields");
    const Json& current_multiple = inspected("multiple");
    const Json& multi_writable = inspected("multiWritableFields");

    // Standard fields, in the order of the edits' members.
    std::vector<FieldEdit> field_edits;
    for (const auto& [key, value] : json::members(edits)) {
        if (is_staged_key(key)) continue;
        const id3::StandardFieldRow* row = id3::find_standard_field(key);
        if (row == nullptr) return fail("Unknown metadata field: " + key);
        if (!value.is_string()) return fail("Metadata fields must be strings");
        const std::string& text = *value.get_ptr<const std::string*>();
        // The length is checked in bytes and before trimming, so surrounding white space counts
        // towards the limit.
        if (text.size() > kMaxFieldTextBytes || text.find('\0') != std::string::npos) {
            return fail("Invalid metadata text");
        }
        const std::string_view trimmed = text::trim_white_space(text);
        const Json* current = find_member(current_fields, key);
        // "fields" holds only the first value, so sending back "A" for a field with the values "A"
        // and "B" changes nothing and keeps both. The untrimmed comparison matters too: a stored "
        // A " sent back as it was shown is not rewritten.
        if (current != nullptr && current->is_string()) {
            const std::string& shown = *current->get_ptr<const std::string*>();
            if (shown == text || shown == trimmed) continue;
        }
        FieldEdit edit{row, {}};
        // A text of nothing but white space leaves the list empty, which removes the field.
        if (!trimmed.empty()) edit.values.emplace_back(trimmed);
        field_edits.push_back(std::move(edit));
    }

    // Complete value lists of the fields that accept several values.
    auto values_member = find_object_member(edits, "__values");
    if (!values_member) return fail(values_member.take_error());
    if (const Json* value_lists = *values_member) {
        for (const auto& [key, value] : json::members(*value_lists)) {
            auto list = read_value_list(value);
            if (!list) return fail(list.take_error());
            const bool writable =
                multi_writable.is_array() &&
                std::any_of(multi_writable.begin(), multi_writable.end(),
                            [&key = key](const Json& name) { return name.is_string() && name == key; });
            const id3::StandardFieldRow* row = id3::find_standard_field(key);
            if (!writable || row == nullptr) return fail(key + ": multiple-value editing unavailable for this tag");
            const Json* current = find_member(current_multiple, key);
            // This comparison sees the complete values: a field listed as writable passed the
            // value rule before the inspection cut anything, so the cut left it unchanged.
            if (current != nullptr && json::equal(value, *current)) continue;
            // The list wins over a plain edit of the same field. Keeping both would write the
            // field twice; the replacement also moves to the end of the order.
            std::erase_if(field_edits, [&](const FieldEdit& edit) { return edit.row == row; });
            field_edits.push_back(FieldEdit{row, std::move(list).value()});
        }
    }

    // Custom (TXXX) values by description.
    std::vector<CustomEdit> custom_edits;
    // Filled on the first custom member and left unset without one, so an unreadable TXXX does not
    // block edits that leave custom entries alone.
    std::optional<std::vector<UserTextFrame>> user_texts;
    auto custom_member = find_object_member(edits, "__custom");
    if (!custom_member) return fail(custom_member.take_error());
    if (const Json* customs = *custom_member) {
        if (customs->size() > kMaxCustomEdits) return fail("At most 128 custom edits are supported");
        for (const auto& [name, value] : json::members(*customs)) {
            if (auto status = validate_custom_name(name); !status) return fail(status.take_error());
            if (equals_ignoring_ascii_case(name, "barcode") || equals_ignoring_ascii_case(name, "catalognumber")) {
                return fail("Use the dedicated field for catalog/barcode");
            }
            auto list = read_value_list(value);
            if (!list) return fail(list.take_error());
            if (version == 3 && list->size() >= 2) {
                return fail("ID3v2.3 custom fields support one value; explicit conversion is required for lists");
            }
            // Every TXXX of the tag must be readable and unflagged before any
            // of them is rewritten, or a frame could be lost or duplicated.
            if (!user_texts) {
                std::vector<UserTextFrame> frames;
                for (std::size_t i = 0; i < tag.frames.size(); ++i) {
                    const id3::Id3Frame& frame = tag.frames[i];
                    if (frame.id != "TXXX") continue;
                    if (has_flags(frame)) return fail(kOpaqueUserText);
                    auto parsed = id3::parse_user_text_frame(frame);
                    if (!parsed) return fail(kOpaqueUserText);
                    frames.push_back(UserTextFrame{i, std::move(parsed).value()});
                }
                user_texts = std::move(frames);
            }
            // Collects the values of every TXXX with this name. Two frames holding "a" and "b",
            // NUL, "c" give a, b, c: the same list leaves both frames in place, while a different
            // one replaces them with a single frame.
            std::vector<std::string> current;
            for (const UserTextFrame& frame : *user_texts) {
                if (frame.text.description != name) continue;
                for (std::string& piece : split_at_nul(frame.text.value)) current.push_back(std::move(piece));
            }
            if (current == *list) continue;
            custom_edits.push_back(CustomEdit{name, std::move(list).value()});
        }
    }

    // Frames of an edited field that carry flags cannot be rewritten; for the
    // TXXX-backed fields any flagged TXXX counts, since its description may
    // not be readable.
    for (const FieldEdit& edit : field_edits) {
        const bool user_text = id3::is_user_text_field(edit.row->key);
        for (const id3::Id3Frame& frame : tag.frames) {
            if (!has_flags(frame)) continue;
            const bool concerned = user_text ? frame.id == "TXXX"
                                             : id3::frame_matches_field(frame, edit.row->key, edit.row->identifier);
            if (concerned) return fail("Flagged " + std::string(edit.row->identifier) + " cannot be edited");
        }
    }

    // Artwork equal to the inspection leaves every APIC frame where it is.
    const Json* artwork = find_member(edits, "__artwork");
    // One difference is enough to drop every APIC in the copy loop and rebuild the set from the
    // given items, so a picture missing from the list is removed.
    const bool artwork_replaced = artwork != nullptr && !json::equal(*artwork, inspected("artwork"));
    if (artwork_replaced) {
        if (!artwork->is_array()) return fail("Artwork must be an array");
        if (artwork->size() > kMaxArtworkItems) return fail("At most 64 pictures are supported");
    }

    // Stays empty when the member is absent, so nothing is dropped or added and lyric frames are
    // copied like the others.
    chapters::FrameChangePlan lyrics_plan;
    if (const Json* lyrics = find_member(edits, "__lyrics")) {
        auto plan = chapters::check_lyrics_edit(tag, *lyrics);
        if (!plan) return fail(plan.take_error());
        lyrics_plan = std::move(plan).value();
    }

    chapters::FrameChangePlan chapter_plan;
    const Json* chapter_draft = find_member(edits, "__chapters");
    // With a repair present, the draft is its target and goes through the repair check instead of
    // the ordinary chapter check.
    if (const Json* repair = find_member(edits, "__chapterRepair")) {
        if (chapter_draft == nullptr) return fail("Chapter repair requires its complete approved target");
        auto plan = chapters::check_chapter_repair_edit(tag, *repair, *chapter_draft);
        if (!plan) return fail(plan.take_error());
        chapter_plan = std::move(plan).value();
    } else if (chapter_draft != nullptr) {
        auto plan = chapters::check_chapters_edit(tag, *chapter_draft);
        if (!plan) return fail(plan.take_error());
        chapter_plan = std::move(plan).value();
    }

    // Kept frames, byte for byte.
    std::unordered_set<std::string> custom_names;
    // Edits without values are included: their old frames are dropped in the loop below and
    // nothing is written later, which is how an entry is removed.
    for (const CustomEdit& edit : custom_edits) custom_names.insert(edit.name);
    // A cursor into user_texts. Both it and `i` only move forward, so finding the matching entry
    // takes one pass in total instead of a search per frame.
    std::size_t next_user_text = 0;
    TagBody body(tag.size);
    for (std::size_t i = 0; i < tag.frames.size(); ++i) {
        const id3::Id3Frame& frame = tag.frames[i];
        if (is_planned_drop(lyrics_plan, i) || is_planned_drop(chapter_plan, i)) continue;
        if (artwork_replaced && frame.id == "APIC") continue;
        if (!custom_names.empty() && frame.id == "TXXX" && user_texts) {
            // Custom edits exist, so every TXXX was read above, in frame order.
            while (next_user_text < user_texts->size() && (*user_texts)[next_user_text].index < i) ++next_user_text;
            if (next_user_text < user_texts->size() && (*user_texts)[next_user_text].index == i &&
                custom_names.contains((*user_texts)[next_user_text].text.description)) {
                continue;
            }
        }
        const bool owned = std::any_of(field_edits.begin(), field_edits.end(), [&](const FieldEdit& edit) {
            return id3::frame_matches_field(frame, edit.row->key, edit.row->identifier);
        });
        if (owned && frame.id != "COMM") continue;
        if (owned) {
            // Only the comment without description is the field; described
            // comments are other data and stay.
            auto comment = id3::parse_comment_frame(frame.payload);
            // Without a readable description there is no telling whether this COMM is the edited
            // field, so the whole edit is refused.
            if (!comment) return fail(comment.take_error());
            auto description = id3::decode_id3_text_trimmed(comment->description, frame.payload[0]);
            if (!description) return fail(description.take_error());
            if (description->empty()) continue;
        }
        body.append(frame.raw);
    }

    for (const FieldEdit& edit : field_edits) {
        if (edit.values.empty()) continue;
        const auto [id, payload] = field_frame(edit, version);
        body.append_frame(id, payload, version);
    }

    for (const CustomEdit& edit : custom_edits) {
        if (edit.values.empty()) continue;
        body.append_frame("TXXX", described_text_payload("", edit.name, join_values(edit.values), version), version);
    }

    if (artwork_replaced) {
        const Json& inspected_artwork = inspected("artwork");
        std::uint64_t new_picture_bytes = 0;
        for (const Json& item : *artwork) {
            const Json* source = find_member(item, "sourceIndex");
            const auto source_index = source == nullptr ? std::nullopt : chapters::non_negative_integer(*source);
            // An item equal to its inspected entry is copied as the raw frame, keeping its
            // encoding and flags. This also preserves a picture that could not be read, if its
            // placeholder comes back unchanged. Any other item is read as a new picture.
            if (source_index) {
                const Json* entry = artwork_entry_at(inspected_artwork, *source_index);
                if (entry != nullptr && json::equal(item, *entry)) {
                    if (*source_index >= tag.frames.size()) return fail("Unknown picture source");
                    body.append(tag.frames[*source_index].raw);
                    continue;
                }
            }
            auto picture = read_picture_record(item);
            if (!picture) return fail(picture.take_error());
            // Only re-encoded pictures count here; those copied raw are bounded by the limit on
            // the whole body alone.
            new_picture_bytes += picture->data.size();
            if (new_picture_bytes > kMaxNewArtworkBytes) return fail("Artwork exceeds 16 MiB");
            body.append_frame("APIC", encode_apic_payload(*picture, version), version);
        }
    }

    for (const auto* plan : {&chapter_plan, &lyrics_plan}) {
        for (const chapters::PlannedFrame& frame : plan->add) body.append_frame(frame.id, frame.payload, version);
    }

    // A tag with chapters keeps its size, so the byte offsets its chapters
    // store stay valid unless the frames outgrow it.
    if (std::any_of(tag.frames.begin(), tag.frames.end(), is_chapter_frame)) {
        // tag.size includes the header and the body length does not: a tag of 2,058 bytes is
        // padded to a body of 2,048. The comparison keeps the unsigned subtraction from wrapping.
        // The old frames decide, so a tag that has just lost its last chapter keeps its size too.
        body.pad_to(tag.size >= id3::kHeaderSize ? tag.size - id3::kHeaderSize : 0);
    }

    return std::move(body).finish(version);
}

}  // namespace fernlock::rich
