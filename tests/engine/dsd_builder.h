// Byte builders for DSD files in tests: DSF (fixed chunks, sample data, a
// tag at the metadata pointer) and DFF (DSDIFF chunks at any level, DSD or
// DST sound data with its frame index, native text). Every byte is written
// here, without engine code, so the engine is checked against an
// independent encoding. Used by the engine tests and the application tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_builder.h"

namespace dsdtest {

using bytetest::be;
using bytetest::Bytes;
using bytetest::le;
using bytetest::read_be;

inline Bytes text(std::string_view s) { return bytetest::ascii(s); }

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes join(std::initializer_list<Bytes> parts) { return bytetest::cat(parts); }

// Sample bytes that differ from each other, so moved audio is noticed.
inline Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
}

// ---------------------------------------------------------------------------
// DSF

struct DsfSpec {
    std::uint32_t channels = 2;
    std::uint32_t channel_type = 2;
    std::uint64_t samples = 4096;  // per channel
    std::uint32_t frequency = 2822400;
    std::uint32_t bits = 1;
    std::uint32_t version = 1;
    std::uint32_t reserved = 0;
    Bytes tag;                                  // placed right after the sample data
    Bytes trailing;                             // after the tag (or after the data without one)
    std::optional<std::uint64_t> total_size;    // default: the real length
    std::optional<std::uint64_t> pointer;       // default: the tag's offset, 0 without a tag
    std::optional<std::uint64_t> data_size;     // default: 12 + the padded sample bytes
};

inline std::uint64_t dsf_sample_bytes(const DsfSpec& s) {
    return std::uint64_t{s.channels} * ((s.samples + 32767) / 32768) * 4096;
}

inline Bytes build_dsf(const DsfSpec& s) {
    const std::uint64_t sample_bytes = dsf_sample_bytes(s);
    const std::uint64_t data_size = s.data_size.value_or(12 + sample_bytes);
    const std::uint64_t audio_end = 80 + 12 + sample_bytes;
    const std::uint64_t length = audio_end + s.tag.size() + s.trailing.size();
    const std::uint64_t pointer = s.pointer.value_or(s.tag.empty() ? 0 : audio_end);
    Bytes out = join({text("DSD "), le(28, 8), le(s.total_size.value_or(length), 8), le(pointer, 8),
                      text("fmt "), le(52, 8), le(s.version, 4), le(0, 4), le(s.channel_type, 4),
                      le(s.channels, 4), le(s.frequency, 4), le(s.bits, 4), le(s.samples, 8), le(4096, 4),
                      le(s.reserved, 4), text("data"), le(data_size, 8), pattern(sample_bytes)});
    append(out, s.tag);
    append(out, s.trailing);
    return out;
}

// ---------------------------------------------------------------------------
// DFF

// ID, big-endian 64-bit size, payload, and a pad byte for an odd size.
inline Bytes chunk(std::string_view id, const Bytes& payload, std::uint8_t pad = 0) {
    Bytes out = join({text(id), be(payload.size(), 8), payload});
    if (payload.size() & 1) out.push_back(pad);
    return out;
}

// "FRM8", the form size (default: body + 4), "DSD ", the body.
inline Bytes form(const Bytes& body, std::optional<std::uint64_t> form_size = std::nullopt) {
    return join({text("FRM8"), be(form_size.value_or(body.size() + 4), 8), text("DSD "), body});
}

inline Bytes fver(std::uint32_t version = 0x01050000) { return chunk("FVER", be(version, 4)); }

// PROP with FS, CHNL and CMPR, then any further local chunks.
inline Bytes prop(std::uint16_t channels = 2, std::string_view compression = "DSD ", const Bytes& extra = {},
                  std::uint32_t rate = 2822400) {
    Bytes chnl = be(channels, 2);
    for (std::uint16_t i = 0; i < channels; ++i) append(chnl, text(i % 2 ? "SRGT" : "SLFT"));
    const std::string name = compression == "DST " ? "DST Encoded" : "not compressed";
    // The name as writers store it: count, text, and a zero when the two are odd.
    Bytes cmpr = join({text(compression), Bytes{static_cast<std::uint8_t>(name.size())}, text(name)});
    if (name.size() % 2 == 0) cmpr.push_back(0);
    return chunk("PROP", join({text("SND "), chunk("FS  ", be(rate, 4)), chunk("CHNL", chnl), chunk("CMPR", cmpr),
                               extra}));
}

inline Bytes native_text(std::string_view id, std::string_view value) {
    return chunk(id, join({be(value.size(), 4), text(value)}));
}

// DIIN with DITI and DIAR (each left out when nullopt), then `extra`.
inline Bytes diin(std::optional<std::string_view> title, std::optional<std::string_view> artist,
                  const Bytes& extra = {}) {
    Bytes payload;
    if (title) append(payload, native_text("DITI", *title));
    if (artist) append(payload, native_text("DIAR", *artist));
    append(payload, extra);
    return chunk("DIIN", payload);
}

inline Bytes dsd_sound(std::size_t size = 4096 * 2) { return chunk("DSD ", pattern(size)); }

// FVER, PROP (with `prop_extra` inside), DSD sound data, then `after`.
inline Bytes dsd_file(const Bytes& after = {}, const Bytes& prop_extra = {}) {
    return form(join({fver(), prop(2, "DSD ", prop_extra), dsd_sound(), after}));
}

// A DST sound chunk whose header will lie at `offset` in the file: FRTE,
// then per frame DSTF (odd sizes get their pad byte) and, with `crc`, DSTC.
// `index` receives the matching DSTI payload (offset u64, length u32).
struct DstSound {
    Bytes chunk;
    Bytes index;
};

inline DstSound dst_sound(std::uint64_t offset, std::uint32_t frames, std::size_t frame_size = 5, bool crc = true) {
    DstSound out;
    Bytes payload = chunk("FRTE", join({be(frames, 4), be(75, 2)}));
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t data_at = offset + 12 + payload.size() + 12;
        append(out.index, join({be(data_at, 8), be(frame_size, 4)}));
        append(payload, chunk("DSTF", pattern(frame_size, i)));
        if (crc) append(payload, chunk("DSTC", be(i * 2654435761u, 4)));
    }
    out.chunk = chunk("DST ", payload);
    return out;
}

// A DST file: FVER, PROP, the chunks of `before`, the DST chunk, DSTI, then
// the chunks of `after`.
inline Bytes dst_file(std::uint32_t frames, const Bytes& before = {}, const Bytes& after = {},
                      std::size_t frame_size = 5) {
    const Bytes head = join({fver(), prop(2, "DST "), before});
    const DstSound sound = dst_sound(16 + head.size(), frames, frame_size);
    return form(join({head, sound.chunk, chunk("DSTI", sound.index), after}));
}

}  // namespace dsdtest
