/*
 * Holds the MP4 item model's shared rules: value construction and comparison, atom naming, the
 * size estimate, the mapping between standard fields and atom identities, and custom-name parsing.
 * One constant field table, built on first use, drives both the generic tag view and the check
 * whether a field can be rewritten. The display name of an identity is a working value as well:
 * the size estimate counts its bytes, and the reserved-name check compares against it. Apart from
 * that table there is no shared state, so the functions can be called in any order on an atom list
 * the caller owns.
 */
#include "mp4/atoms.h"

#include <algorithm>
#include <utility>

#include "core/value_checks.h"
#include "json/json.h"
#include "text/utf8.h"

namespace fernlock::mp4 {

namespace {

using G = media::GenericItem;
using Kind = Mp4DataValue::Kind;

// Field keys and their identities; a freeform identity is written as its name
// part under "com.apple.iTunes".
struct FieldIdentity {
    // Not read when the table is built, since rows are joined to the standard fields by position.
    // It only shows which field a row is meant for.
    std::string_view key;
    const char* code;      // four-character code, or null
    const char* freeform;  // name part, or null
};

// Row order must match media::standard_field_table(), because build_field_table pairs the two by
// index; the assertion below checks the length, not the order. Literals such as "\xA9" "ART" are
// split because a hex escape swallows every hex digit after it, so an unsplit "\xA9ART" would take
// the A into the escape. "\xA9nam" needs no split, as n is not a hex digit.
constexpr FieldIdentity kFieldIdentities[] = {
    {"title", "\xA9nam", nullptr},
    {"artist", "\xA9" "ART", nullptr},
    {"album", "\xA9" "alb", nullptr},
    {"year", "\xA9" "day", nullptr},
    {"track", "trkn", nullptr},
    {"genre", "\xA9gen", nullptr},
    {"comment", "\xA9" "cmt", nullptr},
    {"albumArtist", "aART", nullptr},
    {"composer", "\xA9wrt", nullptr},
    {"conductor", nullptr, "CONDUCTOR"},
    {"lyricist", nullptr, "LYRICIST"},
    {"publisher", nullptr, nullptr},
    {"copyright", "cprt", nullptr},
    {"language", nullptr, "LANGUAGE"},
    {"disc", "disk", nullptr},
    {"isrc", nullptr, "ISRC"},
    {"key", nullptr, "initialkey"},
    {"bpm", "tmpo", nullptr},
    {"grouping", "\xA9grp", nullptr},
    {"subtitle", nullptr, "SUBTITLE"},
    {"catalog", nullptr, "CATALOGNUMBER"},
    {"barcode", nullptr, "BARCODE"},
};
static_assert(std::size(kFieldIdentities) == media::kStandardFieldCount);

// Names a custom edit may not use. Each freeform name in kFieldIdentities also appears here, which
// keeps a custom name from addressing the same atom as a standard field; a freeform name added
// there belongs here too.
constexpr std::string_view kKnownFreeformNames[] = {
    "DISCSUBTITLE", "SUBTITLE", "ALBUMARTISTS", "ARTISTS", "CONDUCTOR", "ENGINEER", "LYRICIST", "DJMIXER",
    "MIXER", "PRODUCER", "LABEL", "REMIXER", "RELEASEDATE", "ORIGINALDATE", "ISRC", "BARCODE", "Acoustid Id",
    "Acoustid Fingerprint", "CATALOGNUMBER", "MusicBrainz Album Release Country", "MusicBrainz Track Id",
    "MusicBrainz Release Track Id", "MusicBrainz Album Id", "MusicBrainz Release Group Id",
    "MusicBrainz Artist Id", "MusicBrainz Album Artist Id", "MusicBrainz Work Id", "MusicBrainz Album Type",
    "MEDIA", "replaygain_album_gain", "replaygain_album_peak", "replaygain_track_gain",
    "replaygain_track_peak", "initialkey", "COLOR", "MOOD", "BPM", "LICENSE", "LANGUAGE", "SCRIPT",
};
static_assert(std::size(kKnownFreeformNames) == 40);

// Needs at least four readable bytes behind the pointer. The cast keeps 0xA9 as that byte value
// whether char is signed or not.
FourCc code_of(const char* code) {
    FourCc out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(code[i]);
    return out;
}

std::array<Mp4FieldRow, media::kStandardFieldCount> build_field_table() {
    std::array<Mp4FieldRow, media::kStandardFieldCount> rows{};
    const auto fields = media::standard_field_table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Keeps a pointer into the standard field table, so that table must outlive these rows.
        rows[i].field = &fields[i];
        const auto& entry = kFieldIdentities[i];
        // A row with neither a code nor a freeform name, as for publisher, keeps an empty
        // identity: it matches no atom and is never editable.
        if (entry.code != nullptr) rows[i].identity = Mp4AtomIdentity::four_cc(code_of(entry.code));
        if (entry.freeform != nullptr) rows[i].identity = Mp4AtomIdentity::free_form(kAppleMean, entry.freeform);
    }
    return rows;
}

const std::array<Mp4FieldRow, media::kStandardFieldCount>& field_rows() {
    // Built once on the first call and kept until the program ends, so the spans and row pointers
    // handed out stay valid.
    static const auto rows = build_field_table();
    return rows;
}

using text::equals_ignoring_ascii_case;

bool is_known_freeform_text(std::string_view identity_text) {
    constexpr std::string_view prefix = "----:com.apple.iTunes:";
    // An identity text that is only the prefix, with an empty name part, is refused here, so the
    // substr below always leaves at least one character.
    if (identity_text.size() <= prefix.size() ||
        !equals_ignoring_ascii_case(identity_text.substr(0, prefix.size()), prefix)) {
        return false;
    }
    const std::string_view rest = identity_text.substr(prefix.size());
    // Case is ignored here, while atom lookup by identity compares exactly. A stored name "isrc"
    // is therefore known, yet it does not match the isrc field's "ISRC" identity.
    return std::any_of(std::begin(kKnownFreeformNames), std::end(kKnownFreeformNames),
                       [rest](std::string_view known) { return equals_ignoring_ascii_case(rest, known); });
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The cast to unsigned char stops bytes from 0x80 up from turning negative. Byte 0xA9 becomes
    // the two bytes C2 A9, which is also why twice the input size is reserved.
    for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// Stored freeform text as shown: UTF-8 when it is, Latin-1 otherwise.
std::string shown_text(std::string_view bytes) {
    return text::validate_utf8(bytes) ? latin1_to_utf8(bytes) : std::string(bytes);
}

// The caller must have checked that at + 1 is inside the buffer.
unsigned be16(const Bytes& bytes, std::size_t at) { return (unsigned{bytes[at]} << 8) | bytes[at + 1]; }

bool is_integer(const Mp4DataValue& value) { return value.kind == Kind::Signed || value.kind == Kind::Unsigned; }

bool is_binary_of_length(const Mp4Atom& atom, std::initializer_list<std::size_t> lengths) {
    if (atom.values.size() != 1 || atom.values[0].kind != Kind::Binary) return false;
    const std::size_t size = atom.values[0].bytes.size();
    return std::find(lengths.begin(), lengths.end(), size) != lengths.end();
}

// Items of a number/total pair ("trkn", "disk").
void add_pair_items(media::MediaTag& tag, const Mp4Atom& atom, G number_item, G total_item) {
    for (const auto& value : atom.values) {
        // The number sits in bytes 2 and 3 and the total in bytes 4 and 5, both big-endian. For
        // example 00 00 00 03 00 0C 00 00 gives number "3" and total "12". A value of 4 or 5 bytes
        // has a number but no total.
        if (value.kind == Kind::Binary && value.bytes.size() >= 4) {
            tag.items.push_back({number_item, std::to_string(be16(value.bytes, 2))});
            const unsigned total = value.bytes.size() >= 6 ? be16(value.bytes, 4) : 0;
            // A zero total counts as absent and adds no item, whereas a zero number is still added
            // as "0".
            if (total != 0) tag.items.push_back({total_item, std::to_string(total)});
        } else if (value.is_text()) {
            tag.items.push_back({number_item, value.text});
        } else {
            // A value that cannot be read still leaves an item without text, so the tag shows that
            // something is stored there.
            tag.items.push_back({number_item, std::nullopt});
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

Mp4DataValue Mp4DataValue::utf8(std::string text) {
    Mp4DataValue v;
    v.kind = Kind::Utf8;
    v.text = std::move(text);
    return v;
}

Mp4DataValue Mp4DataValue::utf16(std::string text) {
    Mp4DataValue v;
    v.kind = Kind::Utf16;
    v.text = std::move(text);
    return v;
}

Mp4DataValue Mp4DataValue::picture(media::PictureMime mime, Bytes image) {
    Mp4DataValue v;
    v.kind = Kind::Picture;
    v.mime = std::move(mime);
    v.bytes = std::move(image);
    return v;
}

Mp4DataValue Mp4DataValue::signed_integer(std::int32_t value, std::uint8_t width) {
    Mp4DataValue v;
    v.kind = Kind::Signed;
    v.number = value;
    v.width = width;
    return v;
}

Mp4DataValue Mp4DataValue::unsigned_integer(std::uint32_t value, std::uint8_t width) {
    Mp4DataValue v;
    v.kind = Kind::Unsigned;
    v.number = value;
    v.width = width;
    return v;
}

Mp4DataValue Mp4DataValue::binary(std::uint32_t type_code, Bytes bytes) {
    Mp4DataValue v;
    v.kind = Kind::Binary;
    // A data type has 24 bits, so higher bits are dropped here and cannot make two equal values
    // compare as different.
    v.type_code = type_code & 0xFFFFFF;
    v.bytes = std::move(bytes);
    return v;
}

std::uint32_t Mp4DataValue::data_type() const {
    switch (kind) {
    case Kind::Utf8: return 1;
    case Kind::Utf16: return 2;
    case Kind::Picture:
        switch (mime.kind) {
        case media::PictureMime::Kind::Png: return 14;
        case media::PictureMime::Kind::Jpeg: return 13;
        case media::PictureMime::Kind::Bmp: return 27;
        case media::PictureMime::Kind::Gif: return 12;
        // A picture of any other MIME kind is stored with type 0, so its format cannot be told
        // from the type code alone.
        default: return 0;
        }
    case Kind::Signed: return 21;
    case Kind::Unsigned: return 22;
    case Kind::Binary: return type_code;
    }
    return 0;
}

bool Mp4DataValue::operator==(const Mp4DataValue& other) const {
    // Kinds must match first: the same text as Utf8 and as Utf16 is unequal, and so are a Signed 5
    // and an Unsigned 5. Among integers of one kind the width is ignored, so 120 stored in one
    // byte equals 120 stored in two.
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::Utf8:
    case Kind::Utf16: return text == other.text;
    case Kind::Picture: return mime.kind == other.mime.kind && mime.other == other.mime.other && bytes == other.bytes;
    case Kind::Signed:
    case Kind::Unsigned: return number == other.number;
    case Kind::Binary: return type_code == other.type_code && bytes == other.bytes;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Names, budget, texts

std::string mp4_atom_name(const Mp4AtomIdentity& identity) {
    if (!identity.freeform) {
        // A code byte of 0x80 or above takes two bytes in the name, so the result can be longer
        // than four bytes.
        return latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(identity.code.data()), 4));
    }
    return "----:" + shown_text(identity.mean) + ":" + shown_text(identity.name);
}

Status check_mp4_atom_budget(std::span<const Mp4Atom> atoms) {
    std::uint64_t estimate = 0;
    std::uint64_t count = 0;
    for (const auto& atom : atoms) {
        // Fixed overheads stand in for the box structure: 64 per atom and 32 per value. A "trkn"
        // atom with one 8-byte binary value counts 64 + 4 + 32 + 8 = 108.
        estimate += 64 + mp4_atom_name(atom.identity).size();
        for (const auto& value : atom.values) {
            estimate += 32;
            switch (value.kind) {
            case Kind::Utf8: estimate += value.text.size(); break;
            // The text is held as UTF-8, and doubling its length covers the UTF-16 form: an ASCII
            // character grows from one byte to two, and no character needs more than twice its
            // UTF-8 size.
            case Kind::Utf16: estimate += 2 * value.text.size(); break;
            case Kind::Picture:
            case Kind::Binary: estimate += value.bytes.size(); break;
            case Kind::Signed:
            case Kind::Unsigned: estimate += 16; break;
            }
        }
        // Tested after each atom, so an oversized list stops early. Exactly 65536 atoms or exactly
        // 16777216 estimated bytes still pass.
        if (++count > kMaxAtoms || estimate > kMaxMetadataBytes) return fail(kBudgetMessage);
    }
    return {};
}

Result<std::vector<std::string>> mp4_atom_text_values(const Mp4Atom& atom) {
    json::Json list = json::Json::array();
    for (const auto& value : atom.values) {
        // Runs over all values before the count is tested, so an atom that is both non-text and
        // too long reports the non-text message.
        if (!value.is_text()) return fail(kNonTextAtomMessage);
    }
    // The count is judged before the texts are copied.
    if (atom.values.size() > kMaxValues) return fail("At most 64 values are supported");
    for (const auto& value : atom.values) list.push_back(value.text);
    return read_value_list(list);
}

// ---------------------------------------------------------------------------
// Fields

std::span<const Mp4FieldRow> mp4_field_table() { return field_rows(); }

const Mp4FieldRow* find_mp4_field(std::string_view key) {
    for (const auto& row : field_rows()) {
        if (row.field->key == key) return &row;
    }
    return nullptr;
}

std::span<const std::string_view> mp4_known_freeform_names() { return kKnownFreeformNames; }

bool is_known_freeform(const Mp4AtomIdentity& identity) {
    return identity.freeform && is_known_freeform_text(mp4_atom_name(identity));
}

const Mp4Atom* find_atom(std::span<const Mp4Atom> atoms, const Mp4AtomIdentity& identity) {
    for (const auto& atom : atoms) {
        if (atom.identity == identity) return &atom;
    }
    return nullptr;
}

bool mp4_field_is_editable(std::span<const Mp4Atom> atoms, const Mp4FieldRow& row) {
    // The order of these tests matters: a field without an identity can never be written, while
    // one that has an identity but no atom yet is free to be created.
    if (!row.identity) return false;
    const Mp4Atom* atom = find_atom(atoms, *row.identity);
    if (atom == nullptr) return true;
    const std::string_view key = row.field->key;
    // Stricter than the generic view, which also shows a text bpm or several values; those are
    // displayed but stay read-only.
    if (key == "bpm") return atom->values.size() == 1 && is_integer(atom->values[0]);
    if (key == "track") return is_binary_of_length(*atom, {8});
    // Disc pairs are accepted in both the 6-byte and the 8-byte form, track pairs in the 8-byte
    // form only.
    if (key == "disc") return is_binary_of_length(*atom, {6, 8});
    return mp4_atom_text_values(*atom).ok();
}

media::MediaTag mp4_generic_tag(std::span<const Mp4Atom> atoms) {
    media::MediaTag tag;
    tag.type = media::MediaTagType::Mp4;
    for (const auto& atom : atoms) {
        const Mp4FieldRow* row = nullptr;
        // Matches by exact identity. Several atoms with the same identity all add their items, in
        // stored order, although find_atom sees only the first of them.
        for (const auto& candidate : field_rows()) {
            if (candidate.identity && *candidate.identity == atom.identity) {
                row = &candidate;
                break;
            }
        }
        if (row == nullptr) continue;
        const std::string_view key = row->field->key;
        if (key == "track") {
            add_pair_items(tag, atom, G::TrackNumber, G::TrackTotal);
            continue;
        }
        if (key == "disc") {
            add_pair_items(tag, atom, G::DiscNumber, G::DiscTotal);
            continue;
        }
        for (const auto& value : atom.values) {
            if (value.is_text()) {
                tag.items.push_back({row->field->item, value.text});
            } else if (key == "bpm" && is_integer(value)) {
                tag.items.push_back({row->field->item, std::to_string(value.number)});
            } else {
                // Keeps one item per stored value, without text, when the value is neither text
                // nor a bpm integer.
                tag.items.push_back({row->field->item, std::nullopt});
            }
        }
    }
    return tag;
}

// ---------------------------------------------------------------------------
// Custom names

Result<Mp4AtomIdentity> parse_mp4_custom_name(std::string_view name) {
    if (auto valid = validate_custom_name(name); !valid) return fail(valid.take_error());
    constexpr std::string_view kEdgeMessage = "MP4 namespace/name must be nonempty and have no edge spaces";
    constexpr std::string_view kFullPrefix = "----:";

    std::string_view mean;
    std::string_view part;
    if (name.size() > 4 && name.substr(0, kFullPrefix.size()) == kFullPrefix) {
        const std::string_view rest = name.substr(kFullPrefix.size());
        // Splits at the first colon after the prefix, so later colons belong to the name:
        // "----:org.example:a:b" gives the namespace "org.example" and the name "a:b".
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return fail("Use ----:namespace:name for MP4 freeform tags");
        mean = rest.substr(0, colon);
        part = rest.substr(colon + 1);
        if (mean.empty() || part.empty()) return fail(std::string(kEdgeMessage));
    } else {
        if (name.find(':') != std::string_view::npos) return fail("Use a plain name or ----:namespace:name");
        mean = kAppleMean;
        part = name;
    }
    // Edge white space is refused, not trimmed, so an accepted name is used exactly as given.
    if (text::trim_white_space(mean) != mean || text::trim_white_space(part) != part) {
        return fail(std::string(kEdgeMessage));
    }
    auto identity = Mp4AtomIdentity::free_form(std::string(mean), std::string(part));
    // Plain "isrc" is refused because it lands under the Apple namespace and matches "ISRC" there.
    // "----:org.example:ISRC" passes, as the known names count only under that namespace.
    if (is_known_freeform(identity)) return fail("Reserved MP4 name; use its dedicated field");
    return identity;
}

}  // namespace fernlock::mp4
