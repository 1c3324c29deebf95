#include "text/base64.h"

#include <array>

namespace fernlock::text {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_base64_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kNotBase64;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> kBase64Values = make_base64_table();

std::uint8_t base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* dst = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *dst++ = kBase64Alphabet[group >> 18];
        *dst++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *dst++ = kBase64Alphabet[(group >> 6) & 0x3F];
        *dst++ = kBase64Alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
        *dst++ = kBase64Alphabet[group >> 18];
        *dst++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *dst++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        *dst++ = '=';
    }
    return out;
}

std::optional<std::size_t> canonical_base64_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::size_t{0};
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_end = text.size() - padding;
    for (std::size_t i = 0; i < data_end; ++i) {
        if (base64_value(text[i]) == kNotBase64) return std::nullopt;  // also any inner "="
    }
    // The bits that the padding leaves unused must be zero, or two texts
    // would decode to the same bytes.
    if (padding == 2 && (base64_value(text[data_end - 1]) & 0x0F) != 0) return std::nullopt;
    if (padding == 1 && (base64_value(text[data_end - 1]) & 0x03) != 0) return std::nullopt;
    return text.size() / 4 * 3 - padding;
}

std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text) {
    const auto size = canonical_base64_size(text);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(*size);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        accumulator = (accumulator << 6) | base64_value(c);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace fernlock::text
