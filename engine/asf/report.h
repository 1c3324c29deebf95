// The ASF module's media report: standard fields with all their values, the
// custom attributes, the "WM/Picture" pictures, every attribute as stored,
// and what an edit may change. Also the byte layout of a "WM/Picture" value.
#pragma once

#include <cstdint>
#include <string>

#include "asf/header.h"
#include "core/result.h"
#include "json/json.h"
#include "rich/picture.h"

namespace fernlock::asf {

inline constexpr std::size_t kMaxReportPictures = 64;
inline constexpr const char* kTooManyPicturesMessage = "ASF exceeds 64 pictures";

struct AsfPicture {
    std::uint8_t type = 0;
    std::string mime;
    std::string description;
    ByteView data;  // points into the value it was read from
};

// A "WM/Picture" value: type byte, DWORD data length, MIME and description
// as NUL-terminated UTF-16LE, then the picture bytes.
Result<AsfPicture> read_asf_picture(const AsfAttribute& attribute);
Bytes encode_asf_picture(const rich::PictureRecord& picture);

// The report of a parsed header, or "ASF exceeds 64 pictures".
Result<json::Json> report_asf(const AsfHeader& header);

}  // namespace fernlock::asf
