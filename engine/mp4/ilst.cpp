/*
 * Converts between the bytes of an MP4 item list and the atom model, in both directions. Decoding
 * walks the items and, inside each, the child boxes; box_at checks a box against its container
 * before the body is read, and decode_value turns a data body into a typed value. Encoding appends
 * to a single buffer: begin_box writes a header with size 0, the content follows, and end_box
 * fills the size in, so a box has to be ended after everything inside it. Integers in the boxes
 * are big-endian.
 */
#include "mp4/ilst.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mp4/scan.h"
#include "text/utf8.h"

namespace fernlock::mp4 {

namespace {

using Kind = Mp4DataValue::Kind;
using PictureKind = media::PictureMime::Kind;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void patch32(Bytes& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

// A box inside a byte buffer.
struct MemoryBox {
    FourCc type{};
    // Both are offsets into the whole buffer, not into the box, so a child can be looked up with
    // them directly.
    std::size_t payload = 0;
    std::size_t end = 0;

    bool is(const char (&code)[5]) const { return type == fourcc(code); }
};

Result<MemoryBox> box_at(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end) {
    // Callers pass `at` no greater than `end`; the unsigned subtraction would wrap otherwise. One
    // to seven stray bytes after the last box fail here.
    if (end - at < 8) return fail(kBoxBoundsMessage);
    MemoryBox box;
    std::copy(bytes.begin() + at + 4, bytes.begin() + at + 8, box.type.begin());
    std::uint64_t size = be32(bytes.data() + at);
    std::size_t header = 8;
    // Size 0 means the box runs to the end of its container; size 1 means the real size is the
    // 64-bit number after the type, making the header 16 bytes.
    if (size == 0) {
        size = end - at;
    } else if (size == 1) {
        if (end - at < 16) return fail(kBoxOutsideMessage);
        size = (std::uint64_t{be32(bytes.data() + at + 8)} << 32) | be32(bytes.data() + at + 12);
        header = 16;
    }
    // A size no smaller than the header is what moves the walking loops forward. Comparing with
    // `end - at` instead of adding to `at` keeps a huge 64-bit size from wrapping.
    if (size < header || size > end - at) return fail(kBoxOutsideMessage);
    box.payload = at + header;
    box.end = at + static_cast<std::size_t>(size);
    return box;
}

// Strict UTF-16 big-endian: even length, surrogates only in pairs.
std::optional<std::string> decode_utf16be(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t unit = (char32_t{bytes[i]} << 8) | bytes[i + 1];
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low = (char32_t{bytes[i + 2]} << 8) | bytes[i + 3];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of `i`
            // below skips the low half, which would be refused if met alone.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        text::append_utf8(out, unit);
    }
    return out;
}

void append_utf16be(Bytes& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = text::next_code_point(text, pos);
        if (cp >= 0x10000) {
            // The reverse of decode_utf16be: 0x1F600 less 0x10000 is 0xF600, whose top bits 0x3D
            // give D83D and low ten bits 0x200 give DE00.
            cp -= 0x10000;
            const char32_t high = 0xD800 + (cp >> 10);
            const char32_t low = 0xDC00 + (cp & 0x3FF);
            out.push_back(static_cast<std::uint8_t>(high >> 8));
            out.push_back(static_cast<std::uint8_t>(high));
            out.push_back(static_cast<std::uint8_t>(low >> 8));
            out.push_back(static_cast<std::uint8_t>(low));
        } else {
            out.push_back(static_cast<std::uint8_t>(cp >> 8));
            out.push_back(static_cast<std::uint8_t>(cp));
        }
    }
}

// Bytes that do not fit their declared type break out of the switch and are kept as binary with
// the type code, so encoding can write the same value back.
Mp4DataValue decode_value(std::uint32_t type, std::span<const std::uint8_t> bytes, bool in_cover) {
    Bytes raw(bytes.begin(), bytes.end());
    switch (type) {
    case 1: {
        std::string text(raw.begin(), raw.end());
        if (!text::validate_utf8(text)) return Mp4DataValue::utf8(std::move(text));
        break;
    }
    case 2:
        if (auto text = decode_utf16be(bytes)) return Mp4DataValue::utf16(std::move(*text));
        break;
    case 13: return Mp4DataValue::picture({PictureKind::Jpeg, {}}, std::move(raw));
    case 14: return Mp4DataValue::picture({PictureKind::Png, {}}, std::move(raw));
    case 27: return Mp4DataValue::picture({PictureKind::Bmp, {}}, std::move(raw));
    case 12: return Mp4DataValue::picture({PictureKind::Gif, {}}, std::move(raw));
    case 0:
        if (in_cover) return Mp4DataValue::picture({PictureKind::None, {}}, std::move(raw));
        break;
    case 21:
    case 22:
        if (!raw.empty() && raw.size() <= 4) {
            std::uint32_t value = 0;
            for (auto b : raw) value = (value << 8) | b;
            const auto width = static_cast<std::uint8_t>(raw.size());
            if (type == 22) return Mp4DataValue::unsigned_integer(value, width);
            // Sign-extend from the stored width.
            const unsigned shift = 32 - 8 * width;
            // With one byte 0xFE the shift is 24: 0xFE000000 moved back as a signed number is -2.
            // Four bytes give a shift of 0.
            const auto extended = static_cast<std::int32_t>(value << shift) >> shift;
            return Mp4DataValue::signed_integer(extended, width);
        }
        break;
    default: break;
    }
    return Mp4DataValue::binary(type, std::move(raw));
}

void append_value_payload(Bytes& out, const Mp4DataValue& value) {
    switch (value.kind) {
    case Kind::Utf8: out.insert(out.end(), value.text.begin(), value.text.end()); break;
    case Kind::Utf16: append_utf16be(out, value.text); break;
    case Kind::Picture:
    case Kind::Binary: out.insert(out.end(), value.bytes.begin(), value.bytes.end()); break;
    case Kind::Signed:
    case Kind::Unsigned: {
        const auto v = static_cast<std::uint32_t>(value.number);
        // Writes the low `width` bytes, highest first: 300 in two bytes is 1 then 44, and -2 in
        // one byte is 0xFE.
        for (int i = value.width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        break;
    }
    }
}

// The key under which repeated items are joined.
std::string join_key(const Mp4AtomIdentity& identity) {
    std::string key(reinterpret_cast<const char*>(identity.code.data()), 4);
    if (identity.freeform) {
        // The length of the mean keeps the split unambiguous: "ab" with "c" gives 2:abc while "a"
        // with "bc" gives 1:abc, so the two are not joined.
        key += std::to_string(identity.mean.size());
        key += ':';
        key += identity.mean;
        key += identity.name;
    }
    return key;
}

// Starts a box whose size is patched by end_box.
std::size_t begin_box(Bytes& out, const FourCc& type) {
    const std::size_t at = out.size();
    append_box_header(out, 0, type);
    return at;
}

void end_box(Bytes& out, std::size_t at) { patch32(out, at, static_cast<std::uint32_t>(out.size() - at)); }

void append_text_box(Bytes& out, const char (&type)[5], std::string_view text) {
    const std::size_t at = begin_box(out, fourcc(type));
    // The version and flags word that decode_ilst skips before the text.
    put32(out, 0);
    out.insert(out.end(), text.begin(), text.end());
    end_box(out, at);
}

}  // namespace

Result<Mp4AtomList> decode_ilst(std::span<const std::uint8_t> payload) {
    Mp4AtomList atoms;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t at = 0; at < payload.size();) {
        auto item = box_at(payload, at, payload.size());
        if (!item) return fail(item.take_error());
        at = item->end;
        if (item->is("free") || item->is("skip")) continue;

        const bool in_cover = item->is("covr");
        std::optional<std::string> mean;
        std::optional<std::string> name;
        std::vector<Mp4DataValue> values;
        for (std::size_t child_at = item->payload; child_at < item->end;) {
            // Bounded by the item's end, not the payload's, so a child cannot reach into the next
            // item.
            auto child = box_at(payload, child_at, item->end);
            if (!child) return fail(child.take_error());
            child_at = child->end;
            const auto body = payload.subspan(child->payload, child->end - child->payload);
            if (child->is("data")) {
                if (body.size() < 8) return fail("Truncated MP4 data header");
                // Drops the type indicator in the top byte and keeps the 24-bit type code; the
                // next four bytes, the locale, are skipped.
                const std::uint32_t type = be32(body.data()) & 0xFFFFFF;
                values.push_back(decode_value(type, body.subspan(8), in_cover));
            } else if (child->is("mean") || child->is("name")) {
                if (body.size() < 4) return fail("Truncated MP4 freeform header");
                auto& slot = child->is("mean") ? mean : name;
                if (!slot) slot.emplace(body.begin() + 4, body.end());
            }
        }
        if (values.empty()) continue;

        Mp4AtomIdentity identity = item->is("----") && mean && name
                                       ? Mp4AtomIdentity::free_form(std::move(*mean), std::move(*name))
                                       : Mp4AtomIdentity::four_cc(item->type);
        // atoms.size() is the position the atom will take if its key is new. The key has to be
        // built here, before the identity is moved into the list.
        auto [found, inserted] = index.try_emplace(join_key(identity), atoms.size());
        if (inserted) {
            // Only new identities count towards the limit; an item joined to an earlier atom does
            // not.
            if (atoms.size() >= kMaxAtoms) return fail(kBudgetMessage);
            atoms.push_back({std::move(identity), std::move(values)});
        } else {
            auto& joined = atoms[found->second].values;
            for (auto& value : values) joined.push_back(std::move(value));
        }
    }
    return atoms;
}

void append_box_header(Bytes& out, std::uint32_t size, const FourCc& type) {
    put32(out, size);
    out.insert(out.end(), type.begin(), type.end());
}

Bytes encode_ilst_box(std::span<const Mp4Atom> atoms) {
    Bytes out;
    const std::size_t ilst = begin_box(out, fourcc("ilst"));
    for (const auto& atom : atoms) {
        const std::size_t item = begin_box(out, atom.identity.code);
        if (atom.identity.freeform) {
            append_text_box(out, "mean", atom.identity.mean);
            append_text_box(out, "name", atom.identity.name);
        }
        for (const auto& value : atom.values) {
            const std::size_t data = begin_box(out, fourcc("data"));
            put32(out, value.data_type() & 0xFFFFFF);
            put32(out, 0);
            append_value_payload(out, value);
            end_box(out, data);
        }
        end_box(out, item);
    }
    end_box(out, ilst);
    return out;
}

Bytes encode_free_box(std::uint64_t size) {
    // patch32 and the copy fill the first eight bytes, hence the lower limit on `size`; the rest
    // stay zero.
    Bytes out(static_cast<std::size_t>(size), 0);
    patch32(out, 0, static_cast<std::uint32_t>(size));
    const FourCc type = fourcc("free");
    std::copy(type.begin(), type.end(), out.begin() + 4);
    return out;
}

}  // namespace fernlock::mp4
