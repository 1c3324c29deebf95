// Applying an edits object to a working copy of an MP4 atom list. Every edit
// the atom model cannot carry is refused here, before anything is written;
// an edit equal to the present state changes nothing.
#pragma once

#include <span>
#include <string>

#include "core/result.h"
#include "json/json.h"
#include "mp4/atoms.h"

namespace fernlock::mp4 {

// Largest plain field value in bytes.
inline constexpr std::size_t kMaxFieldBytes = 65536;
inline constexpr std::size_t kMaxCustomEdits = 128;
inline constexpr std::size_t kMaxEditPictures = 64;

// Removes every atom of the identity and, when `texts` is not empty, appends
// one atom holding them as UTF-8 text values.
void replace_mp4_field_atoms(Mp4AtomList& atoms, const Mp4AtomIdentity& identity,
                             std::span<const std::string> texts);

// The working list after the edits: standard fields, then "__values", then
// "__custom", then "__artwork", then the budget. The first refusal is the
// answer.
Result<Mp4AtomList> apply_mp4_edits(const json::Json& edits, const Mp4AtomList& as_read);

}  // namespace fernlock::mp4
