// The bytes of an item list: decoding an ilst payload into the atom model and
// encoding an atom list into the boxes the writer places in the file. The two
// are exact inverses on every list the decoder produces, which is what lets
// the writer promise an exact read-back.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "mp4/atoms.h"

namespace fernlock::mp4 {

// The atoms of an ilst payload in item order. Items of one identity are
// joined into the first (values appended in file order), so each identity
// occurs once; "free" and "skip" items and items without data are dropped.
// A "----" item is freeform when it has both a mean and a name.
//
// Data type codes decide a value's kind: 1 UTF-8 and 2 UTF-16 text (when the
// bytes are valid in that encoding), 13 JPEG, 14 PNG, 27 BMP and 12 GIF
// pictures (0 too inside "covr"), 21 signed and 22 unsigned integers of 1 to
// 4 bytes; anything else is kept as binary with its code.
Result<Mp4AtomList> decode_ilst(std::span<const std::uint8_t> payload);

// One "ilst" box holding one item per atom, in list order; every data box
// has a zero type indicator and locale, every mean and name box zero flags.
Bytes encode_ilst_box(std::span<const Mp4Atom> atoms);

// A "free" box of exactly `size` bytes (at least 8), zero-filled.
Bytes encode_free_box(std::uint64_t size);

// Appends an 8-byte header for a box of `size` bytes.
void append_box_header(Bytes& out, std::uint32_t size, const FourCc& type);

}  // namespace fernlock::mp4
