// Byte builders of ASF files for the engine tests: objects, attribute
// records and whole files whose File Properties and Data Object agree, with
// knobs for what ffmpeg never writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asf/header.h"
#include "byte_builder.h"

namespace asftest {

using bytetest::Bytes;
using bytetest::cat;
using bytetest::le;
using fernlock::asf::Guid;
namespace guids = fernlock::asf::guids;

inline Bytes g(const Guid& guid) { return Bytes(guid.begin(), guid.end()); }

// ASCII text as UTF-16LE, with the terminator unless `terminated` is false.
inline Bytes u16(std::string_view text, bool terminated = true) {
    Bytes out;
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    if (terminated) out.insert(out.end(), {0, 0});
    return out;
}

inline Bytes object(const Guid& guid, const Bytes& payload) {
    return cat({g(guid), le(payload.size() + 24, 8), payload});
}

inline Bytes content_description(const std::vector<Bytes>& strings) {
    Bytes lengths, body;
    for (const auto& s : strings) {
        lengths = cat({lengths, le(s.size(), 2)});
        body = cat({body, s});
    }
    return object(guids::kContentDescription, cat({lengths, body}));
}

// An Extended Content Description descriptor.
inline Bytes descriptor(const Bytes& name, std::uint16_t type, const Bytes& value) {
    return cat({le(name.size(), 2), name, le(type, 2), le(value.size(), 2), value});
}
inline Bytes descriptor(std::string_view name, std::uint16_t type, const Bytes& value) {
    return descriptor(u16(name), type, value);
}
inline Bytes text_descriptor(std::string_view name, std::string_view value) {
    return descriptor(name, 0, u16(value));
}

// A Metadata or Metadata Library record.
inline Bytes record(std::string_view name, std::uint16_t type, const Bytes& value, std::uint16_t language = 0,
                    std::uint16_t stream = 0) {
    const Bytes n = u16(name);
    return cat({le(language, 2), le(stream, 2), le(n.size(), 2), le(type, 2), le(value.size(), 4), n, value});
}

inline Bytes attribute_list(const Guid& guid, const std::vector<Bytes>& records) {
    Bytes body = le(records.size(), 2);
    for (const auto& r : records) body = cat({body, r});
    return object(guid, body);
}
inline Bytes extended(const std::vector<Bytes>& records) {
    return attribute_list(guids::kExtendedContentDescription, records);
}
inline Bytes library(const std::vector<Bytes>& records) { return attribute_list(guids::kMetadataLibrary, records); }
inline Bytes metadata(const std::vector<Bytes>& records) { return attribute_list(guids::kMetadata, records); }

inline Bytes header_extension(const std::vector<Bytes>& children, const Guid& reserved1 = guids::kReserved1,
                              std::uint16_t reserved2 = 6) {
    Bytes body;
    for (const auto& c : children) body = cat({body, c});
    return object(guids::kHeaderExtension, cat({g(reserved1), le(reserved2, 2), le(body.size(), 4), body}));
}

inline Bytes opaque(std::uint8_t tag, std::size_t length) {
    Guid guid{};
    guid.fill(tag);
    return object(guid, Bytes(length, tag));
}

inline Bytes padding(std::size_t length) {
    // ASF_Padding_Object 1806D474-CADF-4509-A4BA-9AABCB96AAE8
    const Guid guid = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                       0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};
    return object(guid, Bytes(length, 0));
}

struct FileSpec {
    std::vector<Bytes> children;              // after the File Properties Object
    bool properties = true;
    std::uint32_t flags = 2;
    std::int64_t size_error = 0;              // added to the declared File Size
    std::uint16_t data_reserved = 0x0101;
    std::uint64_t packets = 3;
    std::uint64_t data_packets_error = 0;     // added to the Data Object's packet count
    std::size_t audio = 64;                   // Data Object bytes after its 50-byte head
    std::vector<Bytes> after_data;            // top-level objects after the Data Object
    std::optional<std::uint32_t> count;       // the header's object count, when not the true one
    std::uint8_t reserved_a = 0x01, reserved_b = 0x02;
};

inline const Bytes kFileId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

inline Bytes file_properties(std::uint64_t file_size, std::uint64_t packets, std::uint32_t flags) {
    return object(guids::kFileProperties, cat({kFileId, le(file_size, 8), le(0, 8), le(packets, 8), Bytes(24, 0),
                                               le(flags, 4), le(0, 4), le(0, 4), le(0, 4)}));
}

inline Bytes data_object(std::uint64_t packets, std::uint16_t reserved, std::size_t audio) {
    Bytes sound(audio);
    for (std::size_t i = 0; i < audio; ++i) sound[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return cat({g(guids::kData), le(50 + audio, 8), kFileId, le(packets, 8), le(reserved, 2), sound});
}

inline Bytes build_file(const FileSpec& spec) {
    Bytes children;
    std::size_t count = spec.children.size() + (spec.properties ? 1 : 0);
    for (const auto& c : spec.children) children = cat({children, c});
    Bytes after;
    for (const auto& a : spec.after_data) after = cat({after, a});
    const std::uint64_t header = 30 + (spec.properties ? 104 : 0) + children.size();
    const std::uint64_t total = header + 50 + spec.audio + after.size();
    const Bytes properties =
        spec.properties ? file_properties(total + spec.size_error, spec.packets, spec.flags) : Bytes{};
    return cat({g(guids::kHeader), le(header, 8), le(spec.count.value_or(static_cast<std::uint32_t>(count)), 4),
                Bytes{spec.reserved_a, spec.reserved_b}, properties, children,
                data_object(spec.packets + spec.data_packets_error, spec.data_reserved, spec.audio), after});
}

inline Bytes build_file(std::vector<Bytes> children) {
    FileSpec spec;
    spec.children = std::move(children);
    return build_file(spec);
}

// A 2x3 PNG head: signature and IHDR, enough for the engine's picture check.
inline const Bytes kPng = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                           0, 0, 0, 2, 0, 0, 0, 3, 8, 2, 0, 0, 0};

// The header's own length, from its size field.
inline std::uint64_t header_length(const Bytes& file) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{file[16 + i]} << (8 * i);
    return v;
}

}  // namespace asftest
