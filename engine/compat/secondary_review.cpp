#include "compat/secondary_review.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chapters/relocate.h"
#include "id3/text.h"
#include "rich/edits.h"

namespace fernlock::compat {

namespace {

struct SyncSource {
    std::string_view field;
    std::string_view frame;
    std::string_view second_frame;  // year is fed by two identifiers
};

constexpr std::array<SyncSource, 7> kSyncSources{{
    {"title", "TIT2", ""},
    {"artist", "TPE1", ""},
    {"album", "TALB", ""},
    {"year", "TDRC", "TYER"},
    {"track", "TRCK", ""},
    {"genre", "TCON", ""},
    {"comment", "COMM", ""},
}};

// The plan refuses any field of more than 64 values whatever they hold, so
// one value beyond that carries the same refusal; the rest of a huge draft
// (up to 16 MiB of one-character values) is never held.
constexpr std::size_t kKeptValuesPerField = 65;

bool feeds(const SyncSource& source, std::string_view id) {
    return id == source.frame || (!source.second_frame.empty() && id == source.second_frame);
}

// Every value of a text frame, in order.
Result<std::vector<std::string>> text_frame_values(const id3::Id3Frame& frame) {
    if (frame.payload.empty()) return std::vector<std::string>{std::string()};
    const id3::ByteView payload(frame.payload);
    return id3::split_text_values(payload.subspan(1), payload[0]);
}

// The whole text of a COMM frame whose description is empty, or nothing for
// a described comment.
Result<std::vector<std::string>> comment_frame_values(const id3::Id3Frame& frame) {
    auto parts = id3::parse_comment_frame(frame.payload);
    if (!parts) return fail(parts.take_error());
    const std::uint8_t encoding = frame.payload[0];
    auto description = id3::decode_id3_text_inheriting_bom(parts->description, encoding, parts->description);
    if (!description) return fail(description.take_error());
    if (!description->empty()) return std::vector<std::string>{};
    auto text = id3::decode_id3_text_inheriting_bom(parts->text, encoding, parts->description);
    if (!text) return fail(text.take_error());
    return std::vector<std::string>{std::move(text).value()};
}

}  // namespace

Result<json::Json> secondary_sync_fields(const id3::Id3Tag& draft) {
    json::Json fields = json::Json::object();
    for (const SyncSource& source : kSyncSources) {
        json::Json values = json::Json::array();
        for (const id3::Id3Frame& frame : draft.frames) {
            if (!feeds(source, frame.id)) continue;
            // A flagged frame may be compressed or encrypted: its payload is
            // not the text a reader would show, so it cannot be copied.
            if (frame.flags[0] != 0 || frame.flags[1] != 0) {
                return fail("Flagged primary fields cannot be synchronized");
            }
            auto found = source.frame == "COMM" ? comment_frame_values(frame) : text_frame_values(frame);
            if (!found) return fail(found.take_error());
            for (std::string& value : *found) {
                if (values.size() >= kKeptValuesPerField) break;
                values.push_back(std::move(value));
            }
        }
        fields[std::string(source.field)] = std::move(values);
    }
    return fields;
}

Result<Id3v1PlanOutcome> review_secondary_tag(id3::ByteView leading_tag, id3::ByteView tail, json::Json plan) {
    // What remains after taking the ID3v1 plan out are the draft's edits.
    auto plan_member = plan.find("__id3v1");
    if (plan_member == plan.end()) return fail("Secondary-tag plan required");
    json::Json id3v1_plan = std::move(*plan_member);
    plan.erase(plan_member);
    if (plan.contains("__id3")) return fail("Save or clear ID3v2 conversion before secondary-tag review");

    // The draft tag lives only inside this block: its fields are all that is
    // kept of it.
    json::Json fields;
    {
        auto current = id3::parse_id3_tag(leading_tag);
        if (!current) return fail(current.take_error());
        auto draft_bytes = rich::apply_rich_edits(*current, plan);
        if (!draft_bytes) return fail(draft_bytes.take_error());
        if (auto moved = chapters::relocate_chapter_offsets(*current, std::span<std::uint8_t>(*draft_bytes)); !moved) {
            return fail(moved.take_error());
        }
        auto draft = id3::parse_id3_tag(*draft_bytes);
        if (!draft) return fail(draft.take_error());

        if (!id3v1_plan.is_object()) return fail("Secondary-tag plan must be an object");
        if (id3v1_plan.contains("fields")) return fail("Draft review obtains fields from the actual leading tag");

        const auto action = id3v1_plan.find("action");
        const bool sync =
            action != id3v1_plan.end() && action->is_string() && action->get_ref<const std::string&>() == "sync";
        if (sync) {
            auto derived = secondary_sync_fields(*draft);
            if (!derived) return fail(derived.take_error());
            fields = std::move(derived).value();
        }
    }
    if (!fields.is_null()) id3v1_plan["fields"] = std::move(fields);
    return apply_id3v1_plan(tail, id3v1_plan);
}

}  // namespace fernlock::compat
