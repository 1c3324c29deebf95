/*
 * Turns a parsed ASF header into the JSON media report, and reads and builds the binary picture
 * values that the report describes. The attributes are collected and sorted once, then grouped by
 * name key and decoded to text; standard fields, raw and custom entries and artwork are all filled
 * from those shared tables. The tables refer to each other by pointer and by position, so the
 * attribute list must keep its order and size once they are built. A picture that can't be read
 * becomes a warning, while too many pictures fail the whole report.
 */
#include "asf/report.h"

#include <unordered_map>
#include <utility>

#include "asf/attributes.h"
#include "core/byte_order.h"
#include "core/value_checks.h"
#include "media/report.h"
#include "text/utf8.h"

namespace fernlock::asf {

namespace {

constexpr std::size_t kMaxFieldCharacters = 65536;

// Limits are counted in characters, not bytes, so a cut doesn't fall inside a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t characters) {
    return std::string(text::first_characters(text, characters));
}

// The terminated UTF-16LE string at `at`, whose terminator must lie wholly
// inside the value.
Result<std::string> picture_string(ByteView value, std::size_t& at) {
    // Steps by two from `at`, so code units are paired relative to the string's start, which may
    // be an odd offset. A zero pair that straddles two units is not taken for the terminator.
    for (std::size_t i = at; i + 1 < value.size(); i += 2) {
        if (value[i] == 0 && value[i + 1] == 0) {
            auto text = decode_asf_utf16(value.subspan(at, i - at));
            if (!text) return text;
            // Moves `at` past the terminator, to where the next string or the picture data begins.
            // On failure `at` stays as it was.
            at = i + 2;
            return text;
        }
    }
    return fail("Truncated ASF picture string");
}

// `text` is the decoded value of `a`. When decoding failed, a fixed placeholder is shown instead,
// and size still gives the stored byte count.
json::Json raw_entry(const AsfAttribute& a, const Result<std::string>& text) {
    json::Json entry = json::Json::object();
    auto& m = json::members(entry);
    m.reserve(7);
    m.emplace_back("key", a.name);
    m.emplace_back("value", text ? cut(text.value(), media::kMaxRawValueCharacters) : std::string(media::kNonTextRawValue));
    m.emplace_back("size", a.value.size());
    m.emplace_back("dataType", a.data_type);
    m.emplace_back("stream", a.stream);
    m.emplace_back("language", a.language);
    m.emplace_back("readOnly", a.stream != 0 || a.language != 0 || a.data_type != 0);
    return entry;
}

}  // namespace

Result<AsfPicture> read_asf_picture(const AsfAttribute& attribute) {
    const ByteView value = attribute.value;
    // Nine bytes is the smallest record: one for the type, four for the length and two for each of
    // the two terminators.
    if (attribute.data_type != AsfDataType::kBytes || value.size() < 9) return fail("Invalid ASF picture record");
    AsfPicture picture;
    picture.type = value[0];
    if (picture.type > rich::kMaxPictureType) return fail("Unknown ASF picture type");
    const auto length = static_cast<std::uint32_t>(read_le(value, 1, 4));
    // The strings start after the type byte and the four length bytes. They must be read in this
    // order, because each call moves `at` to the start of the next part.
    std::size_t at = 5;
    auto mime = picture_string(value, at);
    if (!mime) return fail(mime.take_error());
    auto description = picture_string(value, at);
    if (!description) return fail(description.take_error());
    // `at` never passes the end of the value, so the subtraction can't wrap. With nine bytes and
    // two empty strings `at` ends at 9, and only a stored length of 0 is accepted. Trailing bytes
    // are refused as well as missing ones.
    if (value.size() - at != length) return fail("ASF picture data-length mismatch");
    picture.mime = std::move(mime).value();
    picture.description = std::move(description).value();
    picture.data = value.subspan(at);
    return picture;
}

// Writes the layout that read_asf_picture expects. The type goes out as given, so the caller must
// keep it within rich::kMaxPictureType for the value to be readable again.
Bytes encode_asf_picture(const rich::PictureRecord& picture) {
    const Bytes mime = encode_asf_utf16z(picture.mime);
    const Bytes description = encode_asf_utf16z(picture.description);
    Bytes out;
    out.reserve(5 + mime.size() + description.size() + picture.data.size());
    out.push_back(picture.type);
    put_le(out, static_cast<std::uint32_t>(picture.data.size()), 4);
    out.insert(out.end(), mime.begin(), mime.end());
    out.insert(out.end(), description.begin(), description.end());
    out.insert(out.end(), picture.data.begin(), picture.data.end());
    return out;
}

Result<json::Json> report_asf(const AsfHeader& header) {
    std::vector<AsfAttribute> all = collect_asf_attributes(header.objects);
    sort_asf_attributes(all);
    const bool read_only = header.source_read_only;

    // Names compared once: attributes grouped by their name key, in storage order.
    std::vector<std::string> keys;
    keys.reserve(all.size());
    std::unordered_map<std::string, std::vector<const AsfAttribute*>> by_name;
    // The groups hold pointers into `all`, so nothing may be added to it or reordered from here
    // on. `keys` runs parallel to `all`.
    for (const auto& a : all) {
        keys.push_back(asf_name_key(a.name));
        by_name[keys.back()].push_back(&a);
    }
    // Each value is decoded once, at the same index as its attribute. A failed decode is kept as
    // an error, so the positions still match.
    std::vector<Result<std::string>> texts;
    texts.reserve(all.size());
    for (const auto& a : all) texts.push_back(asf_value_text(a));
    const auto text_of = [&](const AsfAttribute* a) -> const Result<std::string>& {
        // The pointer's distance from the start of `all` is its index in `texts`; only pointers
        // into `all` may be passed.
        return texts[static_cast<std::size_t>(a - all.data())];
    };
    // `named` returns a reference, so a missing name needs an empty list that outlives the call.
    static const std::vector<const AsfAttribute*> kNone;
    const auto named = [&](std::string_view name) -> const std::vector<const AsfAttribute*>& {
        auto it = by_name.find(asf_name_key(name));
        return it == by_name.end() ? kNone : it->second;
    };

    media::MediaReport report;
    report.format = "Asf";
    report.tag_type = "Asf";
    report.warnings = header.warnings;

    // Standard fields. Members reserved up front: a growing member list
    // would copy its values.
    json::members(report.fields).reserve(kAsfFieldTable.size());
    json::members(report.multiple).reserve(kAsfFieldTable.size());
    for (const auto& row : kAsfFieldTable) {
        const std::string key(row.key);
        const auto& attributes = named(row.attribute);
        json::Json values = json::Json::array();
        std::string first;
        std::size_t count = 0;
        for (const AsfAttribute* a : attributes) {
            const auto& text = text_of(a);
            // Scoped, undecodable and empty values are neither shown nor counted here, but
            // asf_native_values_of below still gets the full attribute list and can make the field
            // read only because of them.
            if (is_scoped(*a) || !text || text.value().empty()) continue;
            if (count == 0) first = cut(text.value(), kMaxFieldCharacters);
            if (count < media::kMaxMultipleValues) values.push_back(cut(text.value(), media::kMaxMultipleValueCharacters));
            // Counts past the listing limit too. The first value is kept apart because the plain
            // field has its own, separate length limit.
            ++count;
        }
        json::members(report.fields).emplace_back(key, std::move(first));
        json::members(report.multiple).emplace_back(key, std::move(values));
        // A read-only source sends each row to the else branch, so each field then gets the
        // warning.
        if (!read_only && asf_native_values_of(attributes, row.numeric)) {
            report.writable_fields.push_back(key);
            if (row.multiple_value) report.multi_writable_fields.push_back(key);
        } else {
            report.warnings.push_back(key + ": scoped/typed or over-limit ASF values; read only");
        }
        if (count > 1) report.warnings.push_back(key + ": multiple values; use Values to retain every entry");
    }

    // Raw and custom entries.
    std::unordered_map<std::string, bool> seen;
    // The limit also decides which names can start a custom entry, since both come from this loop.
    const std::size_t listed = std::min(all.size(), media::kMaxRawEntries);
    for (std::size_t i = 0; i < listed; ++i) {
        const AsfAttribute& a = all[i];
        report.raw.push_back(raw_entry(a, texts[i]));
        // Names that share a key form one custom entry, placed and spelled as the first of them.
        // Reserved names are skipped before they reach `seen`.
        if (is_reserved_asf_name(a.name) || !seen.emplace(keys[i], true).second) continue;
        const auto& attributes = by_name[keys[i]];
        json::Json values = json::Json::array();
        // Runs over the whole group, including attributes beyond the raw limit. Unlike the
        // standard fields, scoped values are listed here.
        for (const AsfAttribute* other : attributes) {
            const auto& text = text_of(other);
            if (!text || text.value().empty()) continue;
            if (values.size() >= media::kMaxMultipleValues) break;
            values.push_back(cut(text.value(), media::kMaxMultipleValueCharacters));
        }
        const bool entry_read_only = read_only || !validate_custom_name(a.name) ||
                                     !asf_native_values_of(attributes, false);
        json::Json entry = json::Json::object();
        auto& m = json::members(entry);
        m.reserve(4);
        m.emplace_back("key", a.name);
        m.emplace_back("values", std::move(values));
        m.emplace_back("value", texts[i] ? cut(texts[i].value(), media::kMaxRawValueCharacters)
                                         : std::string(media::kNonTextRawValue));
        m.emplace_back("readOnly", entry_read_only);
        report.custom.push_back(std::move(entry));
    }

    // Artwork.
    const auto& pictures = named(kPictureName);
    // Counts unreadable pictures too: 64 pass, 65 fail the report.
    if (pictures.size() > kMaxReportPictures) return fail(kTooManyPicturesMessage);
    report.artwork_writable = !read_only;
    for (std::size_t index = 0; index < pictures.size(); ++index) {
        const AsfAttribute& a = *pictures[index];
        auto picture = read_asf_picture(a);
        if (!picture) {
            report.warnings.push_back("WM/Picture: " + picture.error() + "; retained without editing");
            report.artwork_writable = false;
            continue;
        }
        // The index is the position among the stored pictures, including those skipped as
        // unreadable. If picture 0 can't be read, the next one is still reported with index 1.
        json::Json entry =
            rich::picture_to_json(picture->mime, picture->type, picture->description, picture->data, index);
        if (is_scoped(a)) entry["readOnly"] = true;
        // One read-only picture closes the whole artwork list to editing, because the flag covers
        // the list and not a single picture.
        if (entry["readOnly"].get<bool>()) report.artwork_writable = false;
        report.artwork.push_back(std::move(entry));
    }

    report.custom_name_style = "asf";
    report.reserved_custom_names = asf_reserved_names();
    report.custom_writable = !read_only;
    report.custom_multiple = true;

    // The shared members, then sourceReadOnly, in a member list of their
    // final size (growing it would copy every value).
    json::Json shared = media::media_report_to_json(std::move(report), media::kContainerReportOrder);
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    members.reserve(media::kContainerReportOrder.size() + 1);
    for (auto& [key, value] : json::members(shared)) members.emplace_back(key, std::move(value));
    members.emplace_back("sourceReadOnly", read_only);
    return out;
}

}  // namespace fernlock::asf
