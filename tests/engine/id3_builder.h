// Byte builder for ID3v2 tags in tests: v2.2/2.3/2.4 headers, frames with
// flags, padding, syncsafe or plain sizes, extended headers, footers and
// unsynchronised bodies. It writes every byte itself (no engine code), so
// tests can compare the engine against an independent encoding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace id3test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes syncsafe(std::uint32_t v) {
    return bytes({int((v >> 21) & 0x7F), int((v >> 14) & 0x7F), int((v >> 7) & 0x7F), int(v & 0x7F)});
}

inline Bytes be32(std::uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

inline Bytes be24(std::uint32_t v) { return bytes({int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// A 10-byte header with the given size field bytes.
inline Bytes header(int major, int revision, int flags, const Bytes& size_field) {
    return cat({ascii("ID3"), bytes({major, revision, flags}), size_field});
}

// Text payloads: the encoding byte followed by the encoded text.
inline Bytes text_payload(int encoding, const Bytes& encoded) { return cat({bytes({encoding}), encoded}); }

// UTF-16 code units of a (BMP or surrogate-pair) text, with an optional mark.
inline Bytes utf16le(std::u16string_view text, bool bom = true) {
    Bytes out = bom ? bytes({0xFF, 0xFE}) : Bytes{};
    for (char16_t u : text) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}
inline Bytes utf16be(std::u16string_view text, bool bom = false) {
    Bytes out = bom ? bytes({0xFE, 0xFF}) : Bytes{};
    for (char16_t u : text) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
    return out;
}

// COMM payload: encoding, language, description, terminator (one zero byte,
// two for encodings 1 and 2), text.
inline Bytes comm_payload(int encoding, std::string_view language, const Bytes& description, const Bytes& text) {
    const Bytes terminator = (encoding == 1 || encoding == 2) ? bytes({0, 0}) : bytes({0});
    return cat({bytes({encoding}), ascii(language), description, terminator, text});
}

// Whole-tag unsynchronisation: a zero byte after every FF that is followed by
// 0x00 or a byte of 0xE0 and above, or that ends the data.
inline Bytes unsynchronise(const Bytes& in) {
    Bytes out;
    out.reserve(in.size() + in.size() / 8);
    for (std::size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0x00 || in[i + 1] >= 0xE0)) out.push_back(0x00);
    }
    return out;
}

class TagBuilder {
public:
    explicit TagBuilder(int major = 4, int revision = 0) : major_(major), revision_(revision) {}

    TagBuilder& flags(int header_flags) {
        flags_ = header_flags;
        return *this;
    }

    // A frame sized the way its version expects: v2.2 3-character id and
    // 24-bit size without flags, v2.3 plain 32-bit, v2.4 syncsafe.
    TagBuilder& frame(std::string_view id, const Bytes& payload, int status = 0, int format = 0) {
        const auto n = static_cast<std::uint32_t>(payload.size());
        if (major_ == 2) return raw(cat({ascii(id), be24(n), payload}));
        return frame_sized(id, major_ == 4 ? syncsafe(n) : be32(n), payload, status, format);
    }

    // A frame whose four size bytes are given as they are stored.
    TagBuilder& frame_sized(std::string_view id, const Bytes& size_field, const Bytes& payload, int status = 0,
                            int format = 0) {
        return raw(cat({ascii(id), size_field, bytes({status, format}), payload}));
    }

    // Any bytes appended to the body (extended headers, broken frames).
    TagBuilder& raw(const Bytes& data) {
        body_.insert(body_.end(), data.begin(), data.end());
        return *this;
    }

    TagBuilder& padding(std::size_t count, std::uint8_t fill = 0) {
        body_.insert(body_.end(), count, fill);
        return *this;
    }

    // Applies whole-tag unsynchronisation to the body and sets flag 0x80.
    TagBuilder& unsynchronised() {
        unsync_ = true;
        flags_ |= 0x80;
        return *this;
    }

    // v2.4 footer ("3DI" mirror of the header); sets flag 0x10.
    TagBuilder& footer() {
        footer_ = true;
        flags_ |= 0x10;
        return *this;
    }

    // Overrides the header's size field (stored as syncsafe unless raw bytes
    // are given with size_field_bytes).
    TagBuilder& declared_size(std::uint32_t size) {
        size_field_ = syncsafe(size);
        return *this;
    }
    TagBuilder& size_field_bytes(const Bytes& field) {
        size_field_ = field;
        return *this;
    }

    Bytes body() const { return unsync_ ? unsynchronise(body_) : body_; }

    Bytes build() const {
        const Bytes b = body();
        const Bytes size = size_field_ ? *size_field_ : syncsafe(static_cast<std::uint32_t>(b.size()));
        Bytes out = cat({header(major_, revision_, flags_, size), b});
        if (footer_) {
            const Bytes f = cat({ascii("3DI"), bytes({major_, revision_, flags_}), size});
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    }

private:
    int major_;
    int revision_;
    int flags_ = 0;
    bool unsync_ = false;
    bool footer_ = false;
    std::optional<Bytes> size_field_;
    Bytes body_;
};

}  // namespace id3test
