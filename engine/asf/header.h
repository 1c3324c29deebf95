// The ASF Header Object as a tree: the reader that takes it from the caller
// stream (checking every size, count and depth before memory is taken), and
// the serialiser that writes the tree back. Objects the module does not model
// are carried as opaque payloads, so a header that was read and not changed
// serialises to exactly the bytes that were read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock::asf {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// A GUID as its 16 bytes stand in the file.
using Guid = std::array<std::uint8_t, 16>;

// Bounds of a header: bytes per header and per object, objects and
// attributes in all, nesting depth.
inline constexpr std::uint64_t kMaxHeaderBytes = 16777216;
inline constexpr std::uint32_t kMaxEntries = 65536;
inline constexpr std::uint32_t kMaxDepth = 3;
inline constexpr std::uint64_t kHeaderHeadLength = 30;
inline constexpr std::uint64_t kObjectHeadLength = 24;
inline constexpr std::uint64_t kDataHeadLength = 50;
inline constexpr std::uint64_t kFilePropertiesPayloadLength = 80;

namespace guids {
// Text form 75B22630-668E-11CF-A6D9-00AA0062CE6C and so on, stored with the
// first three groups little-endian.
inline constexpr Guid kHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr Guid kData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr Guid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kContentDescription = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr Guid kExtendedContentDescription = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                                     0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
inline constexpr Guid kHeaderExtension = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                          0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kReserved1 = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kMetadata = {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48,
                                   0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA};
inline constexpr Guid kMetadataLibrary = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49,
                                          0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};
inline constexpr Guid kContentEncryption = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                            0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
inline constexpr Guid kDigitalSignature = {0xFC, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                           0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
inline constexpr Guid kExtendedContentEncryption = {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C,
                                                    0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
inline constexpr Guid kDrmNetworkDevices = {0xB6, 0x9B, 0x07, 0x7A, 0xA4, 0xDA, 0x12, 0x4E,
                                            0xA5, 0xCA, 0x91, 0xD3, 0x8D, 0xC1, 0x1A, 0x8D};
inline constexpr Guid kMarker = {0x01, 0xCD, 0x87, 0xF4, 0x51, 0xA9, 0xCF, 0x11,
                                 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
}  // namespace guids

enum class AsfObjectKind : std::uint8_t { Opaque, ContentDescription, AttributeList, HeaderExtension };

enum class AsfStorage : std::uint8_t {
    ExtendedContentDescription = 0,
    Metadata = 1,
    MetadataLibrary = 2,
    ContentDescription = 3,
};

// Data types of attribute values.
namespace AsfDataType {
inline constexpr std::uint16_t kUnicode = 0;
inline constexpr std::uint16_t kBytes = 1;
inline constexpr std::uint16_t kBool = 2;
inline constexpr std::uint16_t kDword = 3;
inline constexpr std::uint16_t kQword = 4;
inline constexpr std::uint16_t kWord = 5;
inline constexpr std::uint16_t kGuid = 6;
}  // namespace AsfDataType

// One attribute record of an attribute list (or a Content Description string
// presented as one, storage ContentDescription).
struct AsfAttribute {
    std::string name;  // decoded, never empty
    Bytes value;       // as stored
    Bytes encoded;     // the whole record as it stands in its list
    std::uint16_t language = 0;
    std::uint16_t stream = 0;
    std::uint16_t data_type = 0;
    AsfStorage storage = AsfStorage::ExtendedContentDescription;

    bool operator==(const AsfAttribute&) const = default;
};

// The Content Description strings, in stored order.
enum class ContentSlot : std::uint8_t { Title, Author, Copyright, Description, Rating };
inline constexpr std::size_t kContentSlotCount = 5;

struct AsfObject {
    Guid guid{};
    AsfObjectKind kind = AsfObjectKind::Opaque;
    Bytes payload;                                    // Opaque: everything after the head
    std::array<Bytes, kContentSlotCount> strings;     // ContentDescription: stored bytes
    AsfStorage storage = AsfStorage::ExtendedContentDescription;  // AttributeList
    std::vector<AsfAttribute> attributes;             // AttributeList
    Guid reserved1{};                                 // HeaderExtension
    std::uint16_t reserved2 = 0;                      // HeaderExtension
    std::vector<AsfObject> children;                  // HeaderExtension

    bool operator==(const AsfObject&) const = default;
};

struct AsfHeader {
    std::vector<AsfObject> objects;
    std::vector<std::string> warnings;
    std::uint16_t reserved = 0x0201;
    bool source_read_only = false;

    bool operator==(const AsfHeader&) const = default;
};

struct AsfLayout {
    Bytes header_bytes;
    AsfHeader header;
};

// Warnings of a source the module will not rewrite, in the order they are raised.
inline constexpr const char* kFlagsWarning = "Broadcast/non-seekable or unmodeled ASF flags are read only";
inline constexpr const char* kFileSizeWarning = "ASF declared file size differs from its physical size; read only";
inline constexpr const char* kProtectedWarning = "Protected/signed ASF is read only";
inline constexpr const char* kMarkerWarning = "ASF markers need offset-aware review; retained read only";
inline constexpr const char* kExtensionWarning = "Unmodeled ASF extension version; read only";
inline constexpr const char* kDataReservedWarning = "Unmodeled ASF Data reserved bytes; read only";

inline constexpr const char* kNonTextValueMessage = "Non-text/invalid typed ASF value";

// ---------------------------------------------------------------------------
// Reader

// The Header Object and the heads of the objects after it (26 more bytes of
// the Data Object); the audio is never read.
Result<AsfLayout> read_asf_layout(CallerStream& stream);
// The Header Object's bytes; `physical_length` is the stream length.
Result<AsfHeader> parse_asf_header(ByteView bytes, std::uint64_t physical_length);
// A run of objects at `depth`; `counter` counts objects and attributes of
// the whole header.
Result<std::vector<AsfObject>> parse_asf_objects(ByteView bytes, std::uint32_t depth, std::uint32_t& counter);
// Protected, marker and extension-version checks over a list and the
// Header Extension children.
void check_asf_object_kinds(const std::vector<AsfObject>& objects, bool& read_only,
                            std::vector<std::string>& warnings);
Result<std::uint64_t> read_asf_qword(ByteView payload, std::size_t offset);
// Strict UTF-16LE; one trailing NUL unit is dropped.
Result<std::string> decode_asf_utf16(ByteView bytes);
// The text of a typed value, or "Non-text/invalid typed ASF value".
Result<std::string> asf_value_text(const AsfAttribute& attribute);

bool is_protected_guid(const Guid& guid);

// ---------------------------------------------------------------------------
// Serialiser

Result<Bytes> serialize_asf_header(const AsfHeader& header);
Result<Bytes> write_asf_objects(const std::vector<AsfObject>& objects);
std::uint64_t count_asf_entries(const std::vector<AsfObject>& objects);
Result<AsfAttribute> encode_asf_descriptor(std::string_view name, std::uint16_t data_type, Bytes value,
                                           AsfStorage storage);
Bytes encode_asf_utf16z(std::string_view text);

}  // namespace fernlock::asf
