/*
 * Reads a DFF file's metadata and, when edits are given, works out which byte ranges of the file
 * have to be replaced. inspect_or_edit_dff drives it: it reads the layout and report, splits the
 * native-text policy from the other edits, applies those to an ID3 tag and inspects the result.
 * From that inspection it decides separately whether the native title and artist chunks and the
 * ID3 chunk need rewriting, and collects the replacements as spans for rewrite_dff. If no span
 * results, the answer is the plain report.
 */
#include "dff/dff.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/byte_order.h"
#include "dff/report.h"
#include "id3/tag.h"
#include "media/embedded_id3.h"
#include "rich/edits.h"
#include "rich/inspection.h"

namespace fernlock::dff {

namespace {

using json::Json;

constexpr const char* kReadOnlyChangeMessage = "DFF metadata is read only; unchanged copies preserve exact bytes";
constexpr const char* kAsciiMessage =
    "DFF native title/artist needs one ASCII value; explicitly preserve or remove native text before using "
    "Unicode/lists";

// Ties a field name used in reports to its native chunk and to the ID3 text frame that carries the
// same value.
struct NativeField {
    const char* name;
    const char* chunk;
    const char* frame;
};
constexpr std::array<NativeField, 2> kNativeFields = {{{"title", "DITI", "TIT2"}, {"artist", "DIAR", "TPE1"}}};

const Json kNull;

// A non-object also answers null, so lookups can be chained without checking each level. The
// reference points into `object` or to kNull.
const Json& member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

const Json& report_field(const Json& report, const char* list, std::string_view name) {
    return member_or_null(member_or_null(report, list), name);
}

// explicit_policy tells a requested "sync" from the default one. Only the requested one forces
// native text into line when the edits themselves change nothing.
struct Policy {
    DffNativePolicy action = DffNativePolicy::Sync;
    bool explicit_policy = false;
};

// Takes `__dff` out of the edits and reads it.
Result<Policy> take_policy(Json& edits) {
    auto it = edits.find("__dff");
    if (it == edits.end()) return Policy{};
    const Json value = std::move(*it);
    // Removed before any check, so the ID3 edit steps that receive the remaining edits never meet
    // this key.
    edits.erase("__dff");
    if (!value.is_object()) return fail("DFF policy must be an object");
    if (value.size() != 1 || !value.contains("native")) return fail("Unknown DFF policy key");
    const Json& native = value["native"];
    if (!native.is_string()) return fail("DFF policy needs a native action");
    const auto& text = native.get_ref<const std::string&>();
    if (text == "sync") return Policy{DffNativePolicy::Sync, true};
    if (text == "preserve") return Policy{DffNativePolicy::Preserve, true};
    if (text == "remove") return Policy{DffNativePolicy::Remove, true};
    return fail("Unknown DFF native policy");
}

// Tells whether the native text differs from what the report shows for title or artist. Missing
// native text counts as empty, and several values always conflict because one chunk holds a single
// text.
bool native_conflict(const DffLayout& layout, const Json& report) {
    for (const auto& field : kNativeFields) {
        const std::string* native = layout.native_value(field.name);
        const Json& shown = report_field(report, "fields", field.name);
        if (!json::equal(shown, Json(native ? *native : std::string())) ) return true;
        const Json& values = report_field(report, "multiple", field.name);
        if (values.is_array() && values.size() > 1) return true;
    }
    return false;
}

// The layout's ID3 tag, or for a file without one an empty tag that carries
// the native title and artist as UTF-8 text frames.
Result<id3::Id3Tag> source_tag(const DffLayout& layout) {
    // An existing ID3 tag wins over native text; the two are not merged here.
    if (layout.id3 || layout.native_text.empty()) return id3::parse_id3_tag(layout.id3_payload);
    id3::Bytes body;
    for (const auto& field : kNativeFields) {
        const std::string* native = layout.native_value(field.name);
        if (native == nullptr || native->empty()) continue;
        // 0x03 is the ID3v2.4 encoding byte for UTF-8, of which the ASCII native text is a subset.
        id3::Bytes payload{0x03};
        payload.insert(payload.end(), native->begin(), native->end());
        rich::append_id3_frame(body, field.frame, payload, 4);
    }
    if (body.empty()) return id3::Id3Tag{};
    id3::Bytes tag{'I', 'D', '3', 4, 0, 0};
    const auto size = static_cast<std::uint32_t>(body.size());
    // ID3v2 sizes hold seven bits per byte, highest first, with the top bit clear. A body of 300
    // bytes is 2 * 128 + 44 and is written as 00 00 02 2C.
    for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
    tag.insert(tag.end(), body.begin(), body.end());
    return id3::parse_id3_tag(tag);
}

bool nonempty_array(const Json& report, const char* key) {
    const Json& value = member_or_null(report, key);
    return value.is_array() && !value.empty();
}

// Whether the new tag holds anything the native text cannot carry.
bool needs_id3_chunk(const Json& inspection) {
    if (nonempty_array(inspection, "artwork") || nonempty_array(inspection, "custom") ||
        nonempty_array(inspection, "chapters") || nonempty_array(inspection, "lyrics")) {
        return true;
    }
    const Json& fields = member_or_null(inspection, "fields");
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            if (key == "title" || key == "artist") continue;
            // Anything except an empty string counts as content, a value that is not a string
            // included.
            if (!(value.is_string() && value.get_ref<const std::string&>().empty())) return true;
        }
    }
    for (const char* name : {"title", "artist"}) {
        // A native chunk holds one text, so a second title or artist can only be kept in ID3.
        const Json& values = report_field(inspection, "multiple", name);
        if (values.is_array() && values.size() > 1) return true;
    }
    return false;
}

// Empty text passes, which is what allows a title or artist to be cleared.
bool is_printable_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<std::uint8_t>(c);
        return b >= 0x20 && b <= 0x7E;
    });
}

}  // namespace

void build_dff_text_chunk(Bytes& payload, std::string_view id, std::string_view text) {
    // Writing nothing for an empty text is how a cleared field loses its chunk instead of leaving
    // an empty one.
    if (text.empty()) return;
    Bytes body;
    // The body is a four-byte big-endian count followed by the text: "Blue" is stored as 00 00 00
    // 04 and its four letters.
    put_be(body, static_cast<std::uint32_t>(text.size()), 4);
    body.insert(body.end(), text.begin(), text.end());
    const Bytes chunk = build_dff_chunk(id, body);
    payload.insert(payload.end(), chunk.begin(), chunk.end());
}

// Builds the replacement for the container of native text, or no span when it can stay as it is.
// First the changed fields are gathered in `updates`, then the stored payload is walked chunk by
// chunk, copying, replacing or dropping each. Chunks other than title and artist are copied byte
// for byte.
Result<std::optional<DffSpan>> build_dff_native_text(CallerStream& stream, const DffLayout& layout,
                                                     const Json& report, const Json& inspection,
                                                     DffNativePolicy policy, bool explicit_policy) {
    using NoSpan = std::optional<DffSpan>;
    if (!layout.native || policy == DffNativePolicy::Preserve) return NoSpan();
    if (policy == DffNativePolicy::Remove && layout.native_text.empty()) return NoSpan();

    std::vector<std::pair<std::string, std::string>> updates;
    if (policy == DffNativePolicy::Sync) {
        for (const auto& field : kNativeFields) {
            const Json& old_value = report_field(report, "fields", field.name);
            const Json& new_value = report_field(inspection, "fields", field.name);
            const Json& new_values = report_field(inspection, "multiple", field.name);
            // By default a field that the edits left alone is skipped, so older native text that
            // cannot meet the ASCII rule does not block an unrelated edit. An explicit "sync"
            // checks both fields.
            if (!explicit_policy && json::equal(old_value, new_value) &&
                json::equal(report_field(report, "multiple", field.name), new_values)) {
                continue;
            }
            const std::string text = new_value.is_string() ? new_value.get<std::string>() : std::string();
            if ((new_values.is_array() && new_values.size() > 1) || !is_printable_ascii(text)) {
                return fail(kAsciiMessage);
            }
            const std::string* native = layout.native_value(field.name);
            // Native text that already matches needs no update, even when the ID3 side changed.
            if (native != nullptr && *native == text) continue;
            updates.emplace_back(field.name, text);
        }
        if (updates.empty()) return NoSpan();
    }

    const DffChunkRecord& container = *layout.native;
    // The size comes from the file, so it is bounded before that much is read into memory.
    if (container.size > kMaxDffMetadata) return fail(kDffMetadataTooLargeMessage);
    DffReader reader(stream);
    auto stored = read_dff_payload(reader, container.offset, container.size);
    if (!stored) return fail(stored.take_error());
    const Bytes& old_payload = *stored;

    Bytes payload;
    std::size_t at = 0;
    while (at + kDffChunkHeaderLength <= old_payload.size()) {
        const std::string id(old_payload.begin() + static_cast<std::ptrdiff_t>(at),
                             old_payload.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint64_t size = read_be(old_payload, at + 4, 8);
        // Chunks are padded to an even length and the pad byte is not part of the stored size:
        // size 5 takes the header plus 6 bytes. Cutting to the bytes left covers a last chunk
        // without its pad byte.
        const std::uint64_t extent = std::min<std::uint64_t>(kDffChunkHeaderLength + size + (size & 1),
                                                             old_payload.size() - at);
        const bool text_chunk = id == "DITI" || id == "DIAR";
        if (text_chunk && policy == DffNativePolicy::Remove) {
            // left out
        } else if (text_chunk) {
            const char* name = id == "DITI" ? "title" : "artist";
            auto update = std::find_if(updates.begin(), updates.end(), [&](const auto& u) { return u.first == name; });
            if (update != updates.end()) {
                build_dff_text_chunk(payload, id, update->second);
                // Used updates are erased, so those still in the list after the walk belong to
                // fields that had no chunk, and they are appended.
                updates.erase(update);
            } else {
                payload.insert(payload.end(), old_payload.begin() + static_cast<std::ptrdiff_t>(at),
                               old_payload.begin() + static_cast<std::ptrdiff_t>(at + extent));
            }
        } else {
            payload.insert(payload.end(), old_payload.begin() + static_cast<std::ptrdiff_t>(at),
                           old_payload.begin() + static_cast<std::ptrdiff_t>(at + extent));
        }
        at += extent;
    }
    for (const auto& [name, text] : updates) build_dff_text_chunk(payload, name == "title" ? "DITI" : "DIAR", text);

    // Comparing the finished payload catches updates that came to nothing, such as clearing a
    // title that had no chunk.
    if (payload == old_payload) return NoSpan();
    DffSpan span;
    span.start = container.offset;
    span.old_length = container.extent();
    // An emptied container gets no bytes at all, so the span takes out its header as well.
    if (!payload.empty()) span.bytes = build_dff_chunk(container.id, payload);
    return NoSpan(std::move(span));
}

// Without edits this answers the report alone. With edits, every step that can refuse runs before
// rewrite_dff is called, so a refusal here comes before any output is built.
media::MediaAnswer inspect_or_edit_dff(CallerStream& stream, const Json* edits) {
    auto layout = read_dff_layout(stream);
    if (!layout) return fail(layout.take_error());
    auto report = report_dff(*layout);
    if (!report || edits == nullptr) return report;
    if (!edits->is_object()) return fail("Edits must be an object");

    // Worked on as a copy, because taking the policy out changes the object and the caller's edits
    // are const.
    Json changes = *edits;
    auto policy = take_policy(changes);
    if (!policy) return fail(policy.take_error());
    // Lets an explicit "sync" go ahead on a file whose native text disagrees with its ID3 tag,
    // even if the edits change no field.
    const bool conflict = policy->explicit_policy && policy->action == DffNativePolicy::Sync && layout->native &&
                          native_conflict(*layout, *report);

    static constexpr media::EmbeddedEditMessages kMessages{"Unknown DFF value field", "Unknown/invalid DFF field"};
    auto changed = media::embedded_id3_edits_change(changes, *report, kMessages);
    if (!changed) return fail(changed.take_error());
    const bool removes_native = policy->action == DffNativePolicy::Remove && !layout->native_text.empty();
    if (!conflict && !*changed && !removes_native) return report;
    // Tested only once a change is certain, so edits that change nothing still get the report for
    // a read-only source.
    if (member_or_null(*report, "sourceReadOnly") == true) return fail(kReadOnlyChangeMessage);

    auto source = source_tag(*layout);
    if (!source) return fail(source.take_error());
    auto tag_bytes = rich::apply_rich_edits(*source, changes);
    if (!tag_bytes) return fail(tag_bytes.take_error());
    // The tag is parsed back from the bytes just built, so the decisions below rest on what would
    // be stored rather than on the edits.
    auto new_tag = id3::parse_id3_tag(*tag_bytes);
    if (!new_tag) return fail(new_tag.take_error());
    const Json inspection = rich::inspect_rich_metadata(*new_tag);

    std::vector<DffSpan> spans;
    auto native_span =
        build_dff_native_text(stream, *layout, *report, inspection, policy->action, policy->explicit_policy);
    if (!native_span) return fail(native_span.take_error());
    if (*native_span) spans.push_back(std::move(**native_span));

    // For a file without an ID3 chunk, `source` was built from the native text, so unchanged then
    // means that the title and artist frames are the same as that text.
    const bool unchanged = media::same_id3_frames(*source, *new_tag);
    bool write_id3 = false;
    if (layout->id3) {
        // An existing chunk is rewritten only when its frames differ; a change to native text
        // alone leaves it untouched.
        write_id3 = !unchanged;
    } else if (needs_id3_chunk(inspection)) {
        write_id3 = true;
    } else {
        const bool has_native = !layout->native_text.empty();
        // Only a single title and artist at most are left to store here. With Sync, existing
        // native text carries them and no ID3 chunk is added. With Preserve the native text stays
        // old, so a change has to go into ID3. With Remove the native text disappears, so its
        // values move into ID3 even if they were not edited.
        switch (policy->action) {
        case DffNativePolicy::Sync: write_id3 = !(unchanged || has_native); break;
        case DffNativePolicy::Preserve: write_id3 = !unchanged; break;
        case DffNativePolicy::Remove: write_id3 = !(unchanged && !has_native); break;
        }
    }
    if (write_id3) {
        auto span = build_dff_id3_chunk(stream, *layout, *tag_bytes);
        if (!span) return fail(span.take_error());
        spans.push_back(std::move(span).value());
    }
    if (spans.empty()) return report;
    // The tag bytes are given away here, so this must come after build_dff_id3_chunk has used
    // them.
    return rewrite_dff(stream, *layout, std::move(spans), std::move(tag_bytes).value(), inspection);
}

}  // namespace fernlock::dff
