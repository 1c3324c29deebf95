// The MP4 item-list model: one atom per item identity (a four-character code
// or a freeform mean/name pair) holding its data values in stored order, and
// the rules every MP4 step shares: identity names, the size budget, text
// values, the field table, which stored forms the module can rewrite, and
// custom names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "media/report.h"

namespace fernlock::mp4 {

using Bytes = std::vector<std::uint8_t>;
using FourCc = std::array<std::uint8_t, 4>;

inline constexpr const char* kAppleMean = "com.apple.iTunes";
inline constexpr std::uint64_t kMaxAtoms = 65536;
inline constexpr std::uint64_t kMaxMetadataBytes = 16777216;

inline constexpr const char* kBudgetMessage = "MP4 metadata exceeds 16 MiB/65536 atoms";
inline constexpr const char* kNonTextAtomMessage = "Atom contains non-text data; it is read only";

constexpr FourCc fourcc(const char (&code)[5]) {
    return {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
            static_cast<std::uint8_t>(code[2]), static_cast<std::uint8_t>(code[3])};
}

// The name of one item. `mean` and `name` are the stored bytes of a freeform
// item; they are normally UTF-8 but kept as stored so a rewrite keeps them.
struct Mp4AtomIdentity {
    FourCc code{};
    bool freeform = false;
    std::string mean;
    std::string name;

    static Mp4AtomIdentity four_cc(FourCc code) { return {code, false, {}, {}}; }
    static Mp4AtomIdentity free_form(std::string mean, std::string name) {
        return {fourcc("----"), true, std::move(mean), std::move(name)};
    }

    bool operator==(const Mp4AtomIdentity&) const = default;
};

// One data value. Integers keep the width they were stored with so that a
// rewrite keeps their bytes; the width is not part of their content.
struct Mp4DataValue {
    enum class Kind { Utf8, Utf16, Picture, Signed, Unsigned, Binary };

    Kind kind = Kind::Utf8;
    std::string text;              // Utf8 and Utf16, as UTF-8
    media::PictureMime mime;       // Picture
    Bytes bytes;                   // Picture image, Binary raw bytes
    std::int64_t number = 0;       // Signed (32-bit range) and Unsigned (32-bit range)
    std::uint8_t width = 4;        // Signed and Unsigned: 1 to 4 stored bytes
    std::uint32_t type_code = 0;   // Binary: the stored data type (24 bits)

    static Mp4DataValue utf8(std::string text);
    static Mp4DataValue utf16(std::string text);
    static Mp4DataValue picture(media::PictureMime mime, Bytes image);
    static Mp4DataValue signed_integer(std::int32_t value, std::uint8_t width);
    static Mp4DataValue unsigned_integer(std::uint32_t value, std::uint8_t width);
    static Mp4DataValue binary(std::uint32_t type_code, Bytes bytes);

    bool is_text() const { return kind == Kind::Utf8 || kind == Kind::Utf16; }
    // The data type code a data box stores for this value.
    std::uint32_t data_type() const;

    // Same kind and content (integers by number, not width).
    bool operator==(const Mp4DataValue& other) const;
};

struct Mp4Atom {
    Mp4AtomIdentity identity;
    std::vector<Mp4DataValue> values;

    bool operator==(const Mp4Atom&) const = default;
};

using Mp4AtomList = std::vector<Mp4Atom>;

// "©nam" for a four-character code (bytes read as Latin-1), "----:mean:name"
// for a freeform item (mean and name as UTF-8, or as Latin-1 when they are
// not valid UTF-8).
std::string mp4_atom_name(const Mp4AtomIdentity& identity);

// The rough size of a list; refuses more than 65,536 atoms or 16 MiB.
Status check_mp4_atom_budget(std::span<const Mp4Atom> atoms);

// All values as texts, checked as a value list; a non-text value refuses.
Result<std::vector<std::string>> mp4_atom_text_values(const Mp4Atom& atom);

// ---------------------------------------------------------------------------
// Fields

struct Mp4FieldRow {
    const media::StandardFieldRow* field;
    std::optional<Mp4AtomIdentity> identity;  // none: the field has no MP4 atom
};

// The 22 standard fields in their order with their MP4 identities.
std::span<const Mp4FieldRow> mp4_field_table();
const Mp4FieldRow* find_mp4_field(std::string_view key);

// The 40 freeform names the field map knows, in its order (name parts under
// "com.apple.iTunes").
std::span<const std::string_view> mp4_known_freeform_names();
// Whether an identity is one of them, ignoring the case of ASCII letters.
bool is_known_freeform(const Mp4AtomIdentity& identity);

// The first atom of an identity, or null.
const Mp4Atom* find_atom(std::span<const Mp4Atom> atoms, const Mp4AtomIdentity& identity);

// Whether the module can rewrite the field's present atom faithfully.
bool mp4_field_is_editable(std::span<const Mp4Atom> atoms, const Mp4FieldRow& row);

// The format-independent view of the list that the report's fields and
// value lists are built from.
media::MediaTag mp4_generic_tag(std::span<const Mp4Atom> atoms);

// ---------------------------------------------------------------------------
// Custom names

// A plain name (under "com.apple.iTunes") or "----:namespace:name".
Result<Mp4AtomIdentity> parse_mp4_custom_name(std::string_view name);

}  // namespace fernlock::mp4
