// Byte builder for MP4 files in tests: boxes, item lists with data, mean and
// name children, and small whole files with a chunk offset table pointing
// into the media data, plus an independent walker to check a written file.
// It writes every byte itself (no engine code).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_builder.h"

namespace mp4test {

using bytetest::ascii;
using bytetest::be;
using bytetest::Bytes;
using bytetest::cat;
using bytetest::put_be;
using bytetest::read_be;

inline Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `type` is four bytes as stored ("\xA9nam" for ©nam).
inline Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out = be(8 + payload.size(), 4);
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes full_box(std::string_view type, std::uint32_t version_flags, const Bytes& payload) {
    return box(type, cat({be(version_flags, 4), payload}));
}

inline Bytes free_box(std::size_t size) {
    Bytes out = be(size, 4);
    for (char c : std::string_view("free")) out.push_back(static_cast<std::uint8_t>(c));
    out.resize(size, 0);
    return out;
}

// A data box: type indicator byte, 24-bit type, locale, payload.
inline Bytes data(std::uint32_t type, const Bytes& payload, std::uint32_t locale = 0, std::uint8_t indicator = 0) {
    return box("data", cat({be((std::uint32_t{indicator} << 24) | type, 4), be(locale, 4), payload}));
}

inline Bytes utf8_data(std::string_view text) { return data(1, ascii(text)); }

inline Bytes item(std::string_view type, std::initializer_list<Bytes> children) {
    return box(type, cat(children));
}

inline Bytes text_item(std::string_view type, std::string_view text) { return item(type, {utf8_data(text)}); }

inline Bytes freeform(std::string_view mean, std::string_view name, std::initializer_list<Bytes> datas) {
    return box("----", cat({full_box("mean", 0, ascii(mean)), full_box("name", 0, ascii(name)), cat(datas)}));
}

inline Bytes ilst(const std::vector<Bytes>& items) { return box("ilst", cat(items)); }

inline Bytes hdlr_mdir() {
    return full_box("hdlr", 0, cat({be(0, 4), ascii("mdirappl"), Bytes(9, 0)}));
}

// meta with its version/flags word, an mdir handler and the given children.
inline Bytes meta(const Bytes& children, std::uint32_t version_flags = 0) {
    return full_box("meta", version_flags, cat({hdlr_mdir(), children}));
}

inline Bytes ftyp() { return box("ftyp", cat({ascii("M4A "), be(0, 4), ascii("M4A isomiso2")})); }

// A whole file: ftyp, then moov (one trak whose stco or co64 points at three
// chunks of the media data, then udta/meta holding `udta_meta_children`) and
// mdat in either order. Without `udta_meta_children` there is no udta.
struct FileSpec {
    std::optional<Bytes> udta_meta_children;  // children of moov/udta/meta after its hdlr
    bool moov_first = true;
    bool wide_offsets = false;                // co64 instead of stco
    std::size_t free_after_moov = 0;          // a top-level free box right after moov
    Bytes moov_extra;                          // more boxes at the end of moov
    Bytes trailing;                            // top-level boxes after everything
};

inline constexpr std::size_t kChunkCount = 3;
inline constexpr std::size_t kChunkSize = 700;

inline Bytes media_payload() {
    Bytes out(kChunkCount * kChunkSize);
    std::uint32_t x = 0x2545F491u;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

inline Bytes chunk_table(bool wide, std::uint64_t first_chunk) {
    Bytes entries = be(kChunkCount, 4);
    for (std::size_t i = 0; i < kChunkCount; ++i) put_be(entries, first_chunk + i * kChunkSize, wide ? 8 : 4);
    return full_box(wide ? "co64" : "stco", 0, entries);
}

inline Bytes movie(const FileSpec& spec, std::uint64_t first_chunk) {
    const Bytes stbl = box("stbl", cat({full_box("stsz", 0, be(0, 8)), chunk_table(spec.wide_offsets, first_chunk)}));
    const Bytes trak = box("trak", box("mdia", box("minf", stbl)));
    Bytes children = cat({full_box("mvhd", 0, Bytes(96, 0)), trak});
    if (spec.udta_meta_children) children = cat({children, box("udta", meta(*spec.udta_meta_children))});
    return box("moov", cat({children, spec.moov_extra}));
}

inline Bytes build_file(const FileSpec& spec) {
    const Bytes head = ftyp();
    const Bytes media = media_payload();
    const Bytes free = spec.free_after_moov ? free_box(spec.free_after_moov) : Bytes{};
    const std::size_t moov_size = movie(spec, 0).size();
    if (spec.moov_first) {
        const std::uint64_t first = head.size() + moov_size + free.size() + 8;
        return cat({head, movie(spec, first), free, box("mdat", media), spec.trailing});
    }
    const std::uint64_t first = head.size() + 8;
    return cat({head, box("mdat", media), movie(spec, first), free, spec.trailing});
}

// --- an independent walker for checking written files ---

struct FoundBox {
    std::size_t start = 0;
    std::size_t payload = 0;
    std::size_t end = 0;
};

// The first box along a path of types ("moov/udta/meta/ilst"); meta is a
// full box. Nothing when a step is missing.
inline std::optional<FoundBox> find_path(const Bytes& file, std::string_view path) {
    std::size_t start = 0;
    std::size_t end = file.size();
    std::optional<FoundBox> found;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view type = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        found.reset();
        for (std::size_t at = start; at + 8 <= end;) {
            std::uint64_t size = read_be(file, at, 4);
            std::size_t header = 8;
            if (size == 1) size = read_be(file, at + 8, 8), header = 16;
            if (size == 0) size = end - at;
            if (size < header || at + size > end) return std::nullopt;
            if (std::string_view(reinterpret_cast<const char*>(file.data() + at + 4), 4) == type) {
                found = FoundBox{at, at + header, static_cast<std::size_t>(at + size)};
                break;
            }
            at += static_cast<std::size_t>(size);
        }
        if (!found) return std::nullopt;
        start = found->payload + (type == "meta" ? 4 : 0);
        end = found->end;
    }
    return found;
}

// The chunk offsets of the file's first track.
inline std::vector<std::uint64_t> chunk_offsets(const Bytes& file) {
    std::vector<std::uint64_t> out;
    int width = 4;
    auto table = find_path(file, "moov/trak/mdia/minf/stbl/stco");
    if (!table) table = find_path(file, "moov/trak/mdia/minf/stbl/co64"), width = 8;
    if (!table) return out;
    const std::size_t count = read_be(file, table->payload + 4, 4);
    for (std::size_t i = 0; i < count; ++i) out.push_back(read_be(file, table->payload + 8 + i * width, width));
    return out;
}

// The bytes of every chunk the table points at, in order.
inline Bytes chunk_bytes(const Bytes& file) {
    Bytes out;
    for (auto offset : chunk_offsets(file)) {
        if (offset + kChunkSize > file.size()) return {};
        out.insert(out.end(), file.begin() + offset, file.begin() + offset + kChunkSize);
    }
    return out;
}

}  // namespace mp4test
