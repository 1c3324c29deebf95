// The ASF module: reads and rewrites the attributes of the ASF Header Object
// of WMA and other ASF files through the caller stream, and answers its
// media report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "asf/header.h"
#include "json/json.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::asf {

inline constexpr const char* kReadbackMismatchMessage = "Complete ASF header readback mismatch; do not publish staging";
inline constexpr std::uint64_t kMaxEditedLength = 4294967296;

// Without edits: the report of the file. With edits (the stream is then
// writable): the edits are applied to a copy of the header tree; only a real
// change rewrites the Header Object in place (one span replacement at offset
// 0, File Size patched), which is then read back twice.
media::MediaAnswer inspect_or_edit_asf(CallerStream& stream, const json::Json* edits);

// Replaces every value of one attribute name in the tree: the first value in
// its Content Description slot or as a descriptor, the others as Metadata
// Library records.
Status set_asf_named_value(AsfHeader& header, std::string_view name, const std::vector<std::string>& values);
// Removes every attribute of that name at any depth and empties its Content
// Description slot.
void clear_asf_named_value(std::vector<AsfObject>& objects, std::string_view name);
// Appends an attribute to its storage, creating the objects that hold it.
void add_asf_attribute(AsfHeader& header, AsfAttribute attribute);

}  // namespace fernlock::asf
