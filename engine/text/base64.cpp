#include "text/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// Two output characters per 12 input bits.
constexpr auto kBase64Pairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 0x3F]};
    return pairs;
}();

// Encodes `groups` whole 3-byte groups; answers how many it did.
std::size_t encode_groups_scalar(const std::uint8_t* src, std::size_t groups, char* dst) {
    for (std::size_t g = 0; g < groups; ++g, src += 3, dst += 4) {
        const std::uint32_t group = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
        std::memcpy(dst, kBase64Pairs[group >> 12].data(), 2);
        std::memcpy(dst + 2, kBase64Pairs[group & 0xFFF].data(), 2);
    }
    return groups;
}

#if defined(__x86_64__) || defined(__i386__)
// Twelve bytes to sixteen characters per step with SSSE3 byte shuffles (the
// method of Muła and Lemire): the bytes of each 3-byte group are spread over
// a 32-bit lane, the four 6-bit fields moved into separate bytes by two
// masked multiplies, and each field turned into its character by adding the
// offset of its range of the alphabet. Every step loads sixteen bytes, so
// the last group or so is left to the scalar loop.
__attribute__((target("ssse3"))) std::size_t encode_groups_ssse3(const std::uint8_t* src, std::size_t groups,
                                                                 char* dst) {
    // Offsets from a field value to its character: A-Z +65, a-z +71, 0-9 -4,
    // "+" -19, "/" -16, indexed by the range as computed below.
    const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    std::size_t done = 0;
    for (; done + 6 <= groups; done += 4, src += 12, dst += 16) {
        const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i fields = _mm_or_si128(high, low);
        // Range index: 0 for 0-25, 1 for 26-51, 2-11 for 52-61, 12 for 62, 13 for 63.
        __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
        range = _mm_sub_epi8(range, _mm_cmpgt_epi8(fields, _mm_set1_epi8(25)));
        const __m128i characters = _mm_add_epi8(fields, _mm_shuffle_epi8(offsets, range));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), characters);
    }
    return done + encode_groups_scalar(src, groups - done, dst);
}
#endif

std::size_t encode_groups(const std::uint8_t* src, std::size_t groups, char* dst) {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("ssse3")) return encode_groups_ssse3(src, groups, dst);
#endif
    return encode_groups_scalar(src, groups, dst);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    // The whole groups go through a small stack block, so that the text is
    // written once (never zero-filled first) into a string that grows by one
    // reservation at most.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    constexpr std::size_t kBlockGroups = 1024;
    char block[kBlockGroups * 4];
    const std::uint8_t* src = bytes.data();
    std::size_t groups = bytes.size() / 3;
    while (groups != 0) {
        const std::size_t count = groups < kBlockGroups ? groups : kBlockGroups;
        encode_groups(src, count, block);
        out.append(block, count * 4);
        src += count * 3;
        groups -= count;
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest != 0) {
        std::uint32_t group = std::uint32_t{src[0]} << 16;
        if (rest == 2) group |= std::uint32_t{src[1]} << 8;
        const char tail[4] = {kBase64Alphabet[group >> 18], kBase64Alphabet[(group >> 12) & 0x3F],
                              rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=', '='};
        out.append(tail, 4);
    }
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
