// Private archive frames: PRIV frames carrying this system's owner identifier,
// so that bytes a conversion cannot express are kept instead of dropped. The
// original frame archive holds one frame and comes back byte for byte when a
// later conversion returns to the version it was taken from; the source
// archive (written by the legacy plan) holds a whole source tag and is never
// restored automatically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "id3/tag.h"

namespace fernlock::compat {

inline constexpr std::string_view kOriginalArchiveOwner = "org.hesk.sablecrest.id3.original";
inline constexpr std::string_view kSourceArchiveOwner = "org.hesk.sablecrest.id3.source";
inline constexpr std::string_view kArchiveMagic = "HKS1";

// Owner, its 00 terminator and the magic.
inline constexpr std::size_t kOriginalArchivePrefixSize = 37;
inline constexpr std::size_t kSourceArchivePrefixSize = 35;

// The prefix bytes of the archive payload for `owner`: owner, 00, "HKS1".
id3::Bytes archive_prefix(std::string_view owner);

// Whether the payload begins with the original frame archive's prefix.
bool has_original_archive_prefix(id3::ByteView payload);

// One complete PRIV frame (flags 00 00, encoded for `target_version`) holding
// the prefix, `source_version` and the frame's recorded bytes. An unflagged
// frame that already is an original archive is re-encoded with its payload
// unchanged, so archives never nest.
id3::Bytes archive_original_frame(const id3::Id3Frame& frame, std::uint8_t source_version,
                                  std::uint8_t target_version);

// The frame an unflagged PRIV original archive of `target_version` holds,
// with its archived bytes as its raw bytes; nothing when the frame is not a
// restorable archive (the caller has checked the identifier is PRIV).
std::optional<id3::Id3Frame> restore_archived_frame(const id3::Id3Frame& frame,
                                                    std::uint8_t target_version);

// The legacy plan's PRIV frame holding the complete source tag, encoded for
// `target_version` with flags 00 00.
id3::Bytes build_source_archive_frame(id3::ByteView source_tag, std::uint8_t target_version);

}  // namespace fernlock::compat
