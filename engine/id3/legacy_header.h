// Header check of the legacy path: ID3v2.2 to 2.4 with every header flag the
// version defines, so the extent of such a tag is known even though the
// strict parser refuses it.
#pragma once

#include <cstdint>

#include "id3/tag.h"

namespace fernlock::id3 {

// Largest extent: 16 MiB body, 10 header bytes and a v2.4 footer.
inline constexpr std::uint64_t kMaxLegacyExtent = kMaxTagBodySize + 20;

// The tag's whole extent (header, body and a v2.4 footer), 0 when the bytes
// do not begin with "ID3". Reads at most the first ten bytes; neither the
// footer nor the buffer length is checked against the extent.
Result<std::uint64_t> probe_legacy_header(ByteView bytes);

}  // namespace fernlock::id3
