/*
 * Compares a draft list of lyric records with the source records and either refuses it with one
 * message or returns the frames to drop and add. An equal draft returns an empty plan at once.
 * Otherwise one pass over the draft matches records by source index, encodes the changed and new
 * ones and collects identities; a second looks for identity clashes the first could not see; a
 * last pass over the source turns records the draft no longer names into drops. The plan is local
 * until the final return, so a refusal leaves nothing half applied.
 */
#include "chapters/lyrics_edit.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "chapters/lyrics.h"
#include "id3/text.h"

namespace fernlock::chapters {

namespace {

using json::Json;

constexpr std::uint64_t kMaxCueTime = 0xFFFFFFFFu;

using json::find_member;
using json::non_negative_integer;

// A missing member or a non-boolean value counts as false, so only an explicit true protects a
// record.
bool is_true(const Json& object, const char* key) {
    const Json* value = find_member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> source_index_of(const Json& record) {
    const Json* value = find_member(record, "sourceIndex");
    return value == nullptr ? std::nullopt : non_negative_integer(*value);
}

// Orders by the same three members that LyricIdentity's equality compares, so the set treats two
// identities as duplicates exactly when they are equal.
struct IdentityLess {
    bool operator()(const LyricIdentity& a, const LyricIdentity& b) const {
        return std::tie(a.kind, a.language, a.description) < std::tie(b.kind, b.language, b.description);
    }
};

// `reason` is not in either list, so a changed or new record that still carries one is refused.
bool allowed_member(std::string_view name, bool plain) {
    static constexpr std::string_view kShared[] = {"kind", "language", "description", "sourceIndex", "readOnly"};
    if (std::find(std::begin(kShared), std::end(kShared), name) != std::end(kShared)) return true;
    if (plain) return name == "text";
    return name == "timestampFormat" || name == "contentType" || name == "cues";
}

// A text of a new frame: version 4 writes UTF-8, version 3 UTF-16LE with its
// own byte-order mark; `terminated` appends the encoding's terminator.
void append_text(id3::Bytes& body, std::string_view text, std::uint8_t encoding, bool terminated) {
    // value() relies on the text having been checked: each caller runs check_lyric_text on it
    // first. Keep that order when adding a caller.
    const id3::Bytes encoded = id3::encode_id3_text(encoding, text).value();
    body.insert(body.end(), encoded.begin(), encoded.end());
    if (terminated) body.insert(body.end(), encoding == 1 ? 2 : 1, 0);
}

void append_be32(id3::Bytes& body, std::uint32_t value) {
    // Highest byte first: 1000 (0x3E8) is appended as 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The cues of a synchronised record, appended to `body` as they pass.
Status append_cues(const Json& record, std::uint8_t encoding, id3::Bytes& body) {
    const Json* cues = find_member(record, "cues");
    if (cues == nullptr || !cues->is_array()) return fail(kLyricCuesNotArray);
    if (cues->size() > kMaxLyricCues) return fail(kTooManyDraftCues);
    std::uint64_t previous = 0;
    std::size_t text_bytes = 0;
    for (const Json& cue : *cues) {
        if (!is_lyric_cue_object(cue)) return fail(kLyricCueShape);
        const auto time = non_negative_integer(cue.at("time"));
        if (!time || *time > kMaxCueTime) return fail(kLyricCueTime);
        // Equal times are allowed, only a step back fails: 1000, 1000 passes and 1000, 999 does
        // not. Starting `previous` at 0 lets the first cue have any time.
        if (*time < previous) return fail(kLyricCuesUnsorted);
        auto text = read_lyric_string_field(cue, "text");
        if (!text) return fail(text.take_error());
        auto bounded = check_lyric_text(**text, kMaxLyricTextBytes);
        if (!bounded) return bounded;
        // The limit applies to the sum as well as to each cue: two cues of 40000 bytes pass one by
        // one, but their total of 80000 is refused. Terminators and timestamps are not counted.
        text_bytes += (*text)->size();
        if (text_bytes > kMaxLyricTextBytes) return fail(kTooManyLyricTextBytes);
        previous = *time;
        // Within a cue the terminated text comes before its four time bytes; the terminator is
        // what tells a reader where the time starts.
        append_text(body, **text, encoding, true);
        append_be32(body, static_cast<std::uint32_t>(*time));
    }
    return {};
}

// Checks a changed or new record member by member and encodes its frame.
Result<PlannedFrame> plan_record_frame(const Json& record, std::uint8_t version) {
    if (!record.is_object()) return fail(kLyricRecordNotObject);
    auto kind = read_lyric_string_field(record, "kind");
    if (!kind) return fail(kind.take_error());
    const bool plain = **kind == kPlainLyricKind;
    if (!plain && **kind != kSynchronizedLyricKind) return fail(kUnknownLyricsKind);
    for (const auto& [name, value] : json::members(record)) {
        if (!allowed_member(name, plain)) return fail(kLyricRecordProperties);
        // `readOnly` may be absent or false. True or a non-boolean is refused, so a record cannot
        // be written while claiming protection.
        if (name == "readOnly" && !(value.is_boolean() && !value.get<bool>())) return fail(kLyricRecordProperties);
    }
    auto language = read_lyric_string_field(record, "language");
    if (!language) return fail(language.take_error());
    if (auto shape = check_lyric_language(**language); !shape) return fail(shape.take_error());
    auto description = read_lyric_string_field(record, "description");
    if (!description) return fail(description.take_error());
    if (auto bounded = check_lyric_text(**description, kMaxLyricDescriptionBytes); !bounded) {
        return fail(bounded.take_error());
    }

    const std::uint8_t encoding = version == 4 ? 3 : 1;
    PlannedFrame frame{plain ? "USLT" : "SYLT", {}};
    id3::Bytes& body = frame.payload;
    body.push_back(encoding);
    for (const char c : **language) body.push_back(static_cast<std::uint8_t>(c));  // three ASCII letters

    if (plain) {
        auto text = read_lyric_string_field(record, "text");
        if (!text) return fail(text.take_error());
        if (auto bounded = check_lyric_text(**text, kMaxLyricTextBytes); !bounded) return fail(bounded.take_error());
        append_text(body, **description, encoding, true);
        // The lyric text is the last field and runs to the end of the frame, so it needs no
        // terminator, unlike the description before it.
        append_text(body, **text, encoding, false);
        return frame;
    }

    const Json* timestamp_format = find_member(record, "timestampFormat");
    // A value that is no non-negative integer yields an empty optional, which also differs from 2,
    // so this one comparison refuses wrong types and other formats alike.
    if (timestamp_format == nullptr || non_negative_integer(*timestamp_format) != std::uint64_t{2}) {
        return fail(kLyricsNeedMilliseconds);
    }
    const Json* content_type = find_member(record, "contentType");
    const auto type = content_type == nullptr ? std::nullopt : non_negative_integer(*content_type);
    if (!type || *type > (version == 3 ? 6u : 8u)) return fail(kInvalidLyricsContentType);
    body.push_back(2);
    body.push_back(static_cast<std::uint8_t>(*type));
    append_text(body, **description, encoding, true);
    if (auto cues = append_cues(record, encoding, body); !cues) return fail(cues.take_error());
    return frame;
}

}  // namespace

Result<const std::string*> read_lyric_string_field(const json::Json& record, const char* name) {
    const Json* value = find_member(record, name);
    if (value == nullptr || !value->is_string()) return fail(std::string("Lyrics ") + name + " must be a string");
    // The pointer refers to the string inside `record`, so it is valid only while that record
    // lives unmodified.
    return value->get_ptr<const std::string*>();
}

bool is_lyric_cue_object(const json::Json& cue) {
    return cue.is_object() && cue.size() == 2 && cue.contains("time") && cue.contains("text");
}

Result<LyricsEditPlan> validate_lyrics_draft(std::uint8_t version, const json::Json& source_value, bool writable,
                                             const json::Json& draft_value) {
    if (!draft_value.is_array()) return fail(kLyricsDraftNotArray);
    const json::Array no_records;
    const json::Array& source = source_value.is_array() ? *source_value.get_ptr<const json::Array*>() : no_records;
    const json::Array& draft = *draft_value.get_ptr<const json::Array*>();

    // An untouched draft passes even where nothing may be edited.
    if (draft.size() == source.size() &&
        std::equal(draft.begin(), draft.end(), source.begin(), [](const Json& a, const Json& b) {
            return json::equal(a, b);
        })) {
        return LyricsEditPlan{};
    }
    if (!writable || draft.size() > kMaxLyricRecords) return fail(kLyricsNotWritable);

    std::map<std::uint64_t, const Json*> source_by_index;
    bool any_opaque = false;
    for (const Json& record : source) {
        if (!read_lyric_identity(record)) any_opaque = true;
        if (const auto index = source_index_of(record)) source_by_index.emplace(*index, &record);
    }

    std::vector<std::optional<LyricIdentity>> identities;
    identities.reserve(draft.size());
    for (const Json& record : draft) identities.push_back(read_lyric_identity(record));

    LyricsEditPlan plan;
    std::set<std::uint64_t> named;
    std::set<LyricIdentity, IdentityLess> seen_identities;
    std::set<std::uint64_t> removal;
    std::vector<std::size_t> edited;  // draft positions of changed and new records

    for (std::size_t i = 0; i < draft.size(); ++i) {
        const Json& record = draft[i];
        const std::optional<LyricIdentity>& identity = identities[i];
        const Json* source_record = nullptr;
        std::uint64_t index = 0;
        if (const Json* given = find_member(record, "sourceIndex")) {
            const auto value = non_negative_integer(*given);
            if (!value) return fail(kInvalidLyricSourceIndex);
            index = *value;
            if (!named.insert(index).second) return fail(kRepeatedLyricSourceIndex);
            const auto found = source_by_index.find(index);
            if (found == source_by_index.end()) return fail(kUnknownLyricSourceIndex);
            source_record = found->second;
        }

        if (source_record != nullptr && json::equal(record, *source_record)) {
            // Unchanged: only an identity clash between editable copies matters.
            if (identity && !seen_identities.insert(*identity).second && !is_true(record, "readOnly")) {
                return fail(kDuplicateLyricIdentity);
            }
            continue;
        }

        // Protection is read from the source record, so a draft cannot unlock a record by setting
        // its own `readOnly` to false.
        if (source_record != nullptr && is_true(*source_record, "readOnly")) return fail(kProtectedLyricEdited);
        if (any_opaque) {
            // Identities of opaque frames are unknown, so only an edit that
            // keeps its own identity is safe from colliding with them.
            const bool keeps_identity =
                source_record != nullptr && identity && identity == read_lyric_identity(*source_record);
            if (!keeps_identity) return fail(kOpaqueLyricsBlockIdentity);
        }
        auto frame = plan_record_frame(record, version);
        if (!frame) return fail(frame.take_error());
        // Every member check passed, so the record has an identity now.
        if (!seen_identities.insert(*identity).second) return fail(kDuplicateLyricIdentity);
        // A changed record is a drop of its old frame plus an added one; a new record has no old
        // frame and only adds.
        if (source_record != nullptr) removal.insert(index);
        plan.add.push_back(std::move(frame).value());
        edited.push_back(i);
    }

    // A changed or new record may still share its identity with a later
    // unchanged read-only copy, which the pass above let through.
    for (const std::size_t i : edited) {
        // Example: a record renamed to an identity that an unchanged read-only record further down
        // holds passes the first loop, since that copy is exempt there, and is refused here.
        for (std::size_t j = 0; j < draft.size(); ++j) {
            if (j == i || identities[j] != identities[i]) continue;
            if (!json::equal(draft[i], draft[j])) return fail(kDuplicateLyricIdentity);
        }
    }

    for (const Json& record : source) {
        const auto index = source_index_of(record);
        // Any index the draft named was already handled above. With source indexes 0, 1 and 2, all
        // editable, and a draft that keeps 0 and changes 2, the first loop drops 2 and this one
        // adds 1, giving drops 1, 2 and one added frame.
        if (index && named.count(*index) != 0) continue;
        if (is_true(record, "readOnly")) return fail(kProtectedLyricRemoved);
        if (index) removal.insert(*index);
    }

    // The set makes the drop list ascending and free of repeats.
    plan.drop.assign(removal.begin(), removal.end());
    return plan;
}

Result<LyricsEditPlan> check_lyrics_edit(const id3::Id3Tag& tag, const json::Json& lyrics) {
    const Json inspection = inspect_lyrics(tag);
    return validate_lyrics_draft(tag.version, inspection.at("records"), inspection.at("writable").get<bool>(),
                                 lyrics);
}

}  // namespace fernlock::chapters
