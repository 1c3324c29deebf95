/*
 * Turns the start of an ASF stream into a tree of objects and turns such a tree back into header
 * bytes. read_asf_layout loads the header bytes, hands them to parse_asf_header, then walks the
 * heads of the objects that follow and compares the Data head with the parsed File Properties.
 * Parsing recurses through parse_asf_objects, with one counter shared by all levels. Malformed
 * input ends in a failed Result, while well-formed content that cannot be rewritten sets
 * source_read_only and adds a warning. Writing runs the other way: encode_asf_descriptor builds
 * single records, write_asf_objects joins objects depth first, and serialize_asf_header adds the
 * 30-byte head.
 */
#include "asf/header.h"

#include <algorithm>
#include <utility>

#include "core/byte_order.h"
#include "text/utf16.h"

namespace fernlock::asf {

namespace {

constexpr const char* kTruncatedValue = "Truncated ASF value";
constexpr const char* kTruncatedWord = "Truncated ASF WORD";
constexpr const char* kTruncatedDword = "Truncated ASF DWORD";
constexpr const char* kTruncatedQword = "Truncated ASF QWORD";
// Raised by the object loop for depth or count; kEntryBounds below is raised when attributes push
// the total over the limit and when a tree is too large to serialise.
constexpr const char* kObjectBounds = "ASF object bounds exceeded";
constexpr const char* kEntryBounds = "ASF object/attribute count exceeds bounds";
constexpr const char* kHeaderTooLarge = "ASF header exceeds 16 MiB";
constexpr std::uint32_t kExpectedFlags = 2;  // seekable, not broadcast
constexpr std::uint16_t kExpectedExtensionReserved2 = 6;
constexpr std::uint16_t kExpectedDataReserved = 0x0101;

// These loads do no bounds check, so the caller must have proved that 2, 4 or 8 bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(read_le(p, 2)); }
std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(read_le(p, 4)); }
std::uint64_t le64(const std::uint8_t* p) { return read_le(p, 8); }

void put16(Bytes& out, std::uint16_t v) { put_le(out, v, 2); }
void put32(Bytes& out, std::uint32_t v) { put_le(out, v, 4); }
void put64(Bytes& out, std::uint64_t v) { put_le(out, v, 8); }
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Guid guid_at(const std::uint8_t* p) {
    Guid g;
    std::copy_n(p, g.size(), g.begin());
    return g;
}

bool is_attribute_list(const Guid& g) {
    return g == guids::kExtendedContentDescription || g == guids::kMetadata || g == guids::kMetadataLibrary;
}

// Falls back to ExtendedContentDescription for any other GUID, so ask is_attribute_list first.
AsfStorage storage_of(const Guid& g) {
    if (g == guids::kMetadata) return AsfStorage::Metadata;
    if (g == guids::kMetadataLibrary) return AsfStorage::MetadataLibrary;
    return AsfStorage::ExtendedContentDescription;
}

// A cursor over one object's bytes whose reads name the field that runs out.
struct Cursor {
    ByteView bytes;
    std::size_t at = 0;

    // Cannot wrap, because at moves only after a read has been checked against left().
    std::size_t left() const { return bytes.size() - at; }
    Result<std::uint16_t> word() {
        if (left() < 2) return fail(kTruncatedWord);
        const auto v = le16(bytes.data() + at);
        at += 2;
        return v;
    }
    Result<std::uint32_t> dword() {
        if (left() < 4) return fail(kTruncatedDword);
        const auto v = le32(bytes.data() + at);
        at += 4;
        return v;
    }
    // Takes a 64-bit count so that a DWORD length is compared in full before it is narrowed. The
    // view borrows the object's bytes and must be copied to outlive them.
    Result<ByteView> take(std::uint64_t n) {
        if (left() < n) return fail(kTruncatedValue);
        ByteView v = bytes.subspan(at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return v;
    }
};

// Tests for emptiness after decoding, so a name holding just a terminator (00 00) is refused like
// one of zero length.
Result<std::string> attribute_name(ByteView stored) {
    auto name = decode_asf_utf16(stored);
    if (!name) return name;
    if (name->empty()) return fail("Empty ASF attribute name");
    return name;
}

// Needs object.storage set beforehand, since it selects the record layout. Adds the list's
// attribute count to the header-wide counter.
Status parse_attribute_list(ByteView payload, AsfObject& object, std::uint32_t& counter) {
    Cursor c{payload};
    auto count = c.word();
    if (!count) return fail(count.take_error());
    // The stored count is not trusted for the allocation: no record is shorter than 6 bytes, so a
    // 60-byte payload claiming 65535 records reserves room for 10.
    object.attributes.reserve(std::min<std::size_t>(*count, payload.size() / 6));
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t start = c.at;
        AsfAttribute a;
        a.storage = object.storage;
        // Here the name comes before the type and value length; the name length, type and value
        // length are WORDs, so a value holds at most 65535 bytes.
        if (object.storage == AsfStorage::ExtendedContentDescription) {
            auto name_length = c.word();
            if (!name_length) return fail(name_length.take_error());
            auto stored_name = c.take(*name_length);
            if (!stored_name) return fail(stored_name.take_error());
            auto name = attribute_name(*stored_name);
            if (!name) return fail(name.take_error());
            a.name = std::move(name).value();
            auto type = c.word();
            if (!type) return fail(type.take_error());
            auto value_length = c.word();
            if (!value_length) return fail(value_length.take_error());
            auto value = c.take(*value_length);
            if (!value) return fail(value.take_error());
            a.data_type = *type;
            a.value.assign(value->begin(), value->end());
        } else {
            // Metadata and Metadata Library records start with 12 fixed bytes (four WORDs and a
            // DWORD), and the name and value follow. Reading in any other order would misplace
            // every later field.
            auto language = c.word();
            if (!language) return fail(language.take_error());
            auto stream = c.word();
            if (!stream) return fail(stream.take_error());
            auto name_length = c.word();
            if (!name_length) return fail(name_length.take_error());
            auto type = c.word();
            if (!type) return fail(type.take_error());
            auto data_length = c.dword();
            if (!data_length) return fail(data_length.take_error());
            auto stored_name = c.take(*name_length);
            if (!stored_name) return fail(stored_name.take_error());
            auto name = attribute_name(*stored_name);
            if (!name) return fail(name.take_error());
            auto value = c.take(*data_length);
            if (!value) return fail(value.take_error());
            a.name = std::move(name).value();
            a.language = *language;
            a.stream = *stream;
            a.data_type = *type;
            a.value.assign(value->begin(), value->end());
        }
        // Keeps the record's exact bytes from start to the cursor. The serialiser writes these, so
        // details lost in decoding, such as whether the name had a terminator, survive a rewrite.
        a.encoded.assign(payload.begin() + static_cast<std::ptrdiff_t>(start),
                         payload.begin() + static_cast<std::ptrdiff_t>(c.at));
        object.attributes.push_back(std::move(a));
    }
    // Leftover bytes have no place in the tree and would vanish on writing, so they are an error.
    if (c.at != payload.size()) return fail("Unmodeled ASF attribute trailing bytes");
    // Cannot overflow: the counter is at most 65536 on entry and a WORD adds at most 65535.
    counter += *count;
    if (counter > kMaxEntries) return fail(kEntryBounds);
    return {};
}

// All five lengths come first, then the five strings back to back. Lengths 4, 0, 0, 0, 0 therefore
// need a payload of exactly 14 bytes.
Status parse_content_description(ByteView payload, AsfObject& object) {
    Cursor c{payload};
    std::array<std::uint16_t, kContentSlotCount> lengths{};
    for (auto& length : lengths) {
        // Checked here so that a short length table reports a truncated value, and so that value()
        // below is called on a success.
        if (c.left() < 2) return fail(kTruncatedValue);
        length = c.word().value();
    }
    for (std::size_t i = 0; i < kContentSlotCount; ++i) {
        auto s = c.take(lengths[i]);
        if (!s) return fail(s.take_error());
        // Stored undecoded, so invalid UTF-16 does not fail the parse and the bytes go back out as
        // they came.
        object.strings[i].assign(s->begin(), s->end());
    }
    if (c.at != payload.size()) return fail("Unmodeled ASF content description tail");
    return {};
}

// Searches one level without entering children, and returns null when nothing matches. The pointer
// is valid as long as the vector is not changed.
const AsfObject* first_with_guid(const std::vector<AsfObject>& objects, const Guid& guid) {
    for (const auto& o : objects) {
        if (o.guid == guid) return &o;
    }
    return nullptr;
}

// Protected and marker objects make the source read-only wherever they stand.
void check_guid(const Guid& guid, bool& read_only, std::vector<std::string>& warnings) {
    if (is_protected_guid(guid)) {
        read_only = true;
        warnings.emplace_back(kProtectedWarning);
    } else if (guid == guids::kMarker) {
        read_only = true;
        warnings.emplace_back(kMarkerWarning);
    }
}

}  // namespace

bool is_protected_guid(const Guid& guid) {
    return guid == guids::kContentEncryption || guid == guids::kDigitalSignature ||
           guid == guids::kExtendedContentEncryption || guid == guids::kDrmNetworkDevices;
}

Result<std::uint64_t> read_asf_qword(ByteView payload, std::size_t offset) {
    // Testing the offset first keeps the unsigned subtraction from wrapping. With an 80-byte
    // payload, offset 72 is the last that succeeds.
    if (offset > payload.size() || payload.size() - offset < 8) return fail(kTruncatedQword);
    return le64(payload.data() + offset);
}

Result<std::string> decode_asf_utf16(ByteView bytes) {
    if (bytes.size() % 2 != 0) return fail("Odd ASF UTF-16 length");
    // Drops a single terminator: 41 00 00 00 becomes "A". With a second NUL unit, 41 00 00 00 00
    // 00, one is left over and the loop below rejects it. Empty input gives empty text.
    if (bytes.size() >= 2 && bytes[bytes.size() - 2] == 0 && bytes[bytes.size() - 1] == 0) {
        bytes = bytes.first(bytes.size() - 2);
    }
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        if (bytes[i] == 0 && bytes[i + 1] == 0) return fail("Embedded ASF text terminator");
    }
    auto text = text::decode_utf16le(bytes);
    if (!text) return fail("Invalid ASF UTF-16");
    return std::move(*text);
}

// Integers become unsigned decimal text. A size that does not fit the type breaks out of the
// switch to the shared failure, as do byte-array and GUID values.
Result<std::string> asf_value_text(const AsfAttribute& a) {
    const Bytes& v = a.value;
    switch (a.data_type) {
    case AsfDataType::kUnicode: return decode_asf_utf16(v);
    case AsfDataType::kBool: {
        // A BOOL takes 4 bytes in an Extended Content Description and 2 in the other storages. Any
        // non-zero byte makes it "1", so 00 01 counts as true.
        const std::size_t want = a.storage == AsfStorage::ExtendedContentDescription ? 4 : 2;
        if (v.size() != want) break;
        return std::string(std::any_of(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; }) ? "1" : "0");
    }
    case AsfDataType::kDword:
        if (v.size() != 4) break;
        return std::to_string(le32(v.data()));
    case AsfDataType::kQword:
        if (v.size() != 8) break;
        return std::to_string(le64(v.data()));
    case AsfDataType::kWord:
        if (v.size() != 2) break;
        return std::to_string(le16(v.data()));
    default: break;
    }
    return fail(kNonTextValueMessage);
}

// Consumes the whole view: each object must fit in what is left, so the loop ends exactly at n or
// fails. An empty view gives an empty list at any depth.
Result<std::vector<AsfObject>> parse_asf_objects(ByteView bytes, std::uint32_t depth, std::uint32_t& counter) {
    std::vector<AsfObject> objects;
    std::size_t p = 0;
    const std::size_t n = bytes.size();
    while (p < n) {
        // Counted before the test, so entry 65536 is accepted and the next one fails. Depths 0, 1
        // and 2 may hold objects.
        ++counter;
        if (depth >= kMaxDepth || counter > kMaxEntries) return fail(kObjectBounds);
        // Below 16 bytes the GUID is cut off; from 16 to 23 the size field is, which gives the
        // QWORD message.
        if (n - p < 16) return fail(kTruncatedValue);
        if (n - p < kObjectHeadLength) return fail(kTruncatedQword);
        const std::uint64_t size = le64(bytes.data() + p + 16);
        // The size includes the 24-byte head. The lower bound also guarantees that p advances, so
        // a stored size of 0 cannot stall the loop.
        if (size < kObjectHeadLength || size > kMaxHeaderBytes) return fail("Invalid ASF object size");
        // Compared with the remainder rather than as p + size, which keeps a huge stored size out
        // of the addition.
        if (size > n - p) return fail(kTruncatedValue);
        const ByteView whole = bytes.subspan(p, static_cast<std::size_t>(size));
        const ByteView payload = whole.subspan(kObjectHeadLength);

        AsfObject object;
        object.guid = guid_at(whole.data());
        if (is_attribute_list(object.guid)) {
            // 24 bytes of head plus the WORD count is the least a list can have.
            if (size < 26) return fail(kTruncatedWord);
            object.kind = AsfObjectKind::AttributeList;
            // Must precede parse_attribute_list, which reads it to choose the record layout.
            object.storage = storage_of(object.guid);
            if (auto parsed = parse_attribute_list(payload, object, counter); !parsed) return fail(parsed.take_error());
        } else if (object.guid == guids::kHeaderExtension) {
            if (size < 42) return fail("Truncated ASF header extension");
            if (size < 46) return fail(kTruncatedDword);
            // The fixed part is 24 + 16 + 2 + 4 = 46 bytes, and the DWORD at 42 must cover the
            // rest: an object of size 100 must store 54.
            if (le32(whole.data() + 42) != size - 46) return fail("ASF extension extent mismatch");
            object.kind = AsfObjectKind::HeaderExtension;
            object.reserved1 = guid_at(whole.data() + 24);
            object.reserved2 = le16(whole.data() + 40);
            // Children share the counter, so nesting cannot get round the limit on entries.
            auto children = parse_asf_objects(whole.subspan(46), depth + 1, counter);
            if (!children) return fail(children.take_error());
            object.children = std::move(children).value();
        } else if (object.guid == guids::kContentDescription) {
            if (size < 26) return fail(kTruncatedWord);
            object.kind = AsfObjectKind::ContentDescription;
            if (auto parsed = parse_content_description(payload, object); !parsed) return fail(parsed.take_error());
        } else {
            // Everything else stays as raw bytes, File Properties included; parse_asf_header reads
            // that one at fixed offsets.
            object.payload.assign(payload.begin(), payload.end());
        }
        objects.push_back(std::move(object));
        p += static_cast<std::size_t>(size);
    }
    return objects;
}

// Sets read_only but never clears it, so a verdict reached earlier stands. Each matching object
// adds its own warning, so texts can repeat.
void check_asf_object_kinds(const std::vector<AsfObject>& objects, bool& read_only,
                            std::vector<std::string>& warnings) {
    for (const auto& o : objects) {
        check_guid(o.guid, read_only, warnings);
        if (o.kind == AsfObjectKind::HeaderExtension) {
            if (o.reserved1 != guids::kReserved1 || o.reserved2 != kExpectedExtensionReserved2) {
                read_only = true;
                warnings.emplace_back(kExtensionWarning);
            }
            check_asf_object_kinds(o.children, read_only, warnings);
        }
    }
}

// Expects the complete Header Object, its size field equal to the view's length. Structural errors
// fail; unexpected flags or file size only mark the result read-only.
Result<AsfHeader> parse_asf_header(ByteView bytes, std::uint64_t physical_length) {
    const std::size_t length = bytes.size();
    // The length test comes first so that the GUID and size reads stay inside the buffer.
    if (length < kHeaderHeadLength || guid_at(bytes.data()) != guids::kHeader || le64(bytes.data() + 16) != length ||
        length > kMaxHeaderBytes) {
        return fail("Invalid ASF header extent");
    }
    if (bytes[28] != 0x01 || bytes[29] != 0x02) return fail("Unsupported ASF header reserved bytes");
    AsfHeader header;
    // The bytes 01 02 checked above read as 0x0201 in little-endian order, the same as the field's
    // default.
    header.reserved = le16(bytes.data() + 28);
    std::uint32_t counter = 0;
    auto objects = parse_asf_objects(bytes.subspan(kHeaderHeadLength), 0, counter);
    if (!objects) return fail(objects.take_error());
    header.objects = std::move(objects).value();
    // The stored count covers top-level objects, so children of a Header Extension are left out of
    // it.
    if (header.objects.size() != le32(bytes.data() + 24)) return fail("ASF header object count mismatch");

    // Just these four are limited to one, and only at the top level; children of the extension are
    // not searched.
    for (const Guid& unique : {guids::kFileProperties, guids::kContentDescription,
                               guids::kExtendedContentDescription, guids::kHeaderExtension}) {
        const auto n = std::count_if(header.objects.begin(), header.objects.end(),
                                     [&](const AsfObject& o) { return o.guid == unique; });
        if (n > 1) return fail("Ambiguous duplicate ASF header object");
    }
    const AsfObject* properties = first_with_guid(header.objects, guids::kFileProperties);
    if (properties == nullptr) return fail("Missing ASF file properties");
    // The exact length keeps the fixed-offset reads in bounds, both here (16 and 64) and in
    // read_asf_layout (0 to 39).
    if (properties->payload.size() != kFilePropertiesPayloadLength) {
        return fail("Unsupported ASF file properties length");
    }
    if (le32(properties->payload.data() + 64) != kExpectedFlags) {
        header.source_read_only = true;
        header.warnings.emplace_back(kFlagsWarning);
    }
    // Payload offset 16 follows the 16-byte file ID and holds the declared file size.
    auto declared = read_asf_qword(properties->payload, 16);
    if (!declared) return fail(declared.take_error());
    if (*declared != physical_length) {
        header.source_read_only = true;
        header.warnings.emplace_back(kFileSizeWarning);
    }
    // Runs after the flag and size checks, which fixes the order of the warnings.
    check_asf_object_kinds(header.objects, header.source_read_only, header.warnings);
    return header;
}

Result<AsfLayout> read_asf_layout(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    if (auto sought = caller_stream_seek(stream, SeekFrom::start(0)); !sought) return fail(sought.take_error());

    AsfLayout layout;
    layout.header_bytes.resize(kHeaderHeadLength);
    if (auto read = caller_stream_read_exact(stream, layout.header_bytes); !read) return fail(read.take_error());
    const std::uint64_t h = le64(layout.header_bytes.data() + 16);
    // The test for at least 50 bytes stands before the subtraction, which would otherwise wrap.
    // Bounding h here also caps the resize below at 16 MiB.
    if (h < kHeaderHeadLength || h > kMaxHeaderBytes || *length < kDataHeadLength || h > *length - kDataHeadLength) {
        return fail("ASF header exceeds bounds or missing Data object");
    }
    // Growing the vector keeps the 30 bytes already read, so the next read carries on from there.
    layout.header_bytes.resize(static_cast<std::size_t>(h));
    if (auto read = caller_stream_read_exact(stream, std::span(layout.header_bytes).subspan(kHeaderHeadLength));
        !read) {
        return fail(read.take_error());
    }
    auto header = parse_asf_header(layout.header_bytes, *length);
    if (!header) return fail(header.take_error());
    layout.header = std::move(header).value();
    AsfHeader& parsed = layout.header;

    // g is the absolute offset of the next object. Since h is at most the length minus 50, the
    // loop runs at least once and the Data check cannot be skipped.
    std::uint64_t g = h;
    std::uint32_t count = 0;
    while (g < *length) {
        ++count;
        // This count is separate from the header's own and allows up to 65536 objects after it.
        if (count > kMaxEntries || *length - g < kObjectHeadLength) return fail("ASF trailing object bounds exceeded");
        if (auto sought = caller_stream_seek(stream, SeekFrom::start(g)); !sought) return fail(sought.take_error());
        std::array<std::uint8_t, kDataHeadLength> head{};
        // Reads 24 bytes first because a later object may be no longer than that; the other 26 are
        // read only for Data.
        if (auto read = caller_stream_read_exact(stream, std::span(head).first(kObjectHeadLength)); !read) {
            return fail(read.take_error());
        }
        const Guid guid = guid_at(head.data());
        const std::uint64_t size = le64(head.data() + 16);
        // Keeps g from passing the end of the stream and makes each step at least 24 bytes.
        if (size < kObjectHeadLength || size > *length - g) return fail("Invalid ASF trailing object extent");
        if (g == h) {
            if (guid != guids::kData || size < kDataHeadLength) return fail("ASF Data must follow Header");
            if (auto read = caller_stream_read_exact(stream, std::span(head).subspan(kObjectHeadLength)); !read) {
                return fail(read.take_error());
            }
            // Not null and 80 bytes long, because parse_asf_header fails otherwise.
            const AsfObject* properties = first_with_guid(parsed.objects, guids::kFileProperties);
            // Both objects must carry the same file ID (head bytes 24 to 39) and the same packet
            // count (head offset 40, payload offset 32).
            const bool same_id = std::equal(head.begin() + 24, head.begin() + 40, properties->payload.begin());
            if (!same_id || le64(head.data() + 40) != le64(properties->payload.data() + 32)) {
                return fail("ASF Data/File properties identity mismatch");
            }
            if (le16(head.data() + 48) != kExpectedDataReserved) {
                parsed.source_read_only = true;
                parsed.warnings.emplace_back(kDataReservedWarning);
            }
        } else if (guid == guids::kData) {
            return fail("Multiple ASF Data objects are unsupported");
        } else {
            check_guid(guid, parsed.source_read_only, parsed.warnings);
        }
        // The body is skipped by offset alone; the next pass seeks to the new g.
        g += size;
    }
    return layout;
}

// ---------------------------------------------------------------------------
// Serialiser

std::uint64_t count_asf_entries(const std::vector<AsfObject>& objects) {
    std::uint64_t n = 0;
    for (const auto& o : objects) {
        n += 1;
        if (o.kind == AsfObjectKind::AttributeList) n += o.attributes.size();
        if (o.kind == AsfObjectKind::HeaderExtension) n += count_asf_entries(o.children);
    }
    return n;
}

// Builds each payload before its head, because the head stores the size. The first failure at any
// level discards all the output.
Result<Bytes> write_asf_objects(const std::vector<AsfObject>& objects) {
    Bytes out;
    for (const auto& o : objects) {
        // payload may point into built, so built has to live until the append at the end of the
        // pass.
        Bytes built;
        ByteView payload;
        switch (o.kind) {
        case AsfObjectKind::Opaque: payload = o.payload; break;
        case AsfObjectKind::ContentDescription: {
            // Five WORD lengths take 10 bytes, followed by the strings in the same order.
            std::size_t total = 10;
            for (const auto& s : o.strings) {
                if (s.size() > 65535) return fail("ASF content string exceeds WORD length");
                total += s.size();
            }
            built.reserve(total);
            for (const auto& s : o.strings) put16(built, static_cast<std::uint16_t>(s.size()));
            for (const auto& s : o.strings) append(built, s);
            payload = built;
            break;
        }
        case AsfObjectKind::AttributeList: {
            if (o.attributes.size() > 65535) return fail("Too many ASF attributes");
            std::uint64_t total = 2;
            // Only encoded is written. Changing an attribute's name or value has no effect on the
            // output unless its record is rebuilt too, as encode_asf_descriptor does.
            for (const auto& a : o.attributes) total += a.encoded.size();
            // Checked before reserving, so an oversized list fails without its payload being
            // built.
            if (out.size() + total + kObjectHeadLength > kMaxHeaderBytes) return fail(kHeaderTooLarge);
            built.reserve(static_cast<std::size_t>(total));
            put16(built, static_cast<std::uint16_t>(o.attributes.size()));
            for (const auto& a : o.attributes) append(built, a.encoded);
            payload = built;
            break;
        }
        case AsfObjectKind::HeaderExtension: {
            auto children = write_asf_objects(o.children);
            if (!children) return fail(children.take_error());
            // 16 + 2 + 4 = 22 fixed bytes. The length is taken from the children just written,
            // which satisfies the reader's extent check; their 16 MiB cap makes the DWORD cast
            // lossless.
            built.reserve(22 + children->size());
            append(built, o.reserved1);
            put16(built, o.reserved2);
            put32(built, static_cast<std::uint32_t>(children->size()));
            append(built, *children);
            payload = built;
            break;
        }
        }
        if (out.size() + payload.size() + kObjectHeadLength > kMaxHeaderBytes) return fail(kHeaderTooLarge);
        append(out, o.guid);
        put64(out, payload.size() + kObjectHeadLength);
        append(out, payload);
    }
    return out;
}

Result<Bytes> serialize_asf_header(const AsfHeader& header) {
    // Applies the reader's own limit, so an edit that adds too many entries fails here and not
    // when the file is next opened.
    if (count_asf_entries(header.objects) > kMaxEntries) return fail(kEntryBounds);
    auto children = write_asf_objects(header.objects);
    if (!children) return fail(children.take_error());
    // Leaves room for the head: children may take up to 16777186 bytes.
    if (children->size() > kMaxHeaderBytes - kHeaderHeadLength) return fail(kHeaderTooLarge);
    Bytes out;
    out.reserve(kHeaderHeadLength + children->size());
    append(out, guids::kHeader);
    put64(out, children->size() + kHeaderHeadLength);
    // Top-level objects only, matching the reader's count check.
    put32(out, static_cast<std::uint32_t>(header.objects.size()));
    put16(out, header.reserved);
    append(out, *children);
    return out;
}

Bytes encode_asf_utf16z(std::string_view text) {
    Bytes out;
    // Enough for UTF-8 input, where no byte grows to more than two: one byte gives 2, and a
    // four-byte sequence gives 4 as a surrogate pair. The last 2 are the terminator.
    out.reserve(2 * text.size() + 2);
    text::append_utf16le(out, text);
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Fills the decoded fields and the stored record together, so the two agree. The value must
// already be in its stored form; it is not checked against data_type.
Result<AsfAttribute> encode_asf_descriptor(std::string_view name, std::uint16_t data_type, Bytes value,
                                           AsfStorage storage) {
    const Bytes stored_name = encode_asf_utf16z(name);
    // The length includes the terminator and is even, so the longest name has 32766 UTF-16 units
    // before the NUL.
    if (stored_name.size() >= 65536) return fail("ASF name exceeds WORD length");
    AsfAttribute a;
    a.name = std::string(name);
    a.data_type = data_type;
    a.storage = storage;
    Bytes& r = a.encoded;
    if (storage == AsfStorage::ExtendedContentDescription) {
        // The value length is a WORD in this layout; the other one has a DWORD, so a larger value
        // has to go there.
        if (value.size() > 65535) return fail("ASF value needs metadata-library storage");
        r.reserve(6 + stored_name.size() + value.size());
        put16(r, static_cast<std::uint16_t>(stored_name.size()));
        append(r, stored_name);
        put16(r, data_type);
        put16(r, static_cast<std::uint16_t>(value.size()));
        append(r, value);
    } else {
        r.reserve(12 + stored_name.size() + value.size());
        // Language and stream are written as zero, in line with the defaults left in a.
        put16(r, 0);
        put16(r, 0);
        put16(r, static_cast<std::uint16_t>(stored_name.size()));
        put16(r, data_type);
        put32(r, static_cast<std::uint32_t>(value.size()));
        append(r, stored_name);
        append(r, value);
    }
    // Moved last, because the record above is built from value and its size.
    a.value = std::move(value);
    return a;
}

}  // namespace fernlock::asf
