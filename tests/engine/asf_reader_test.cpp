// The ASF header reader and serialiser: what reads, what is refused with
// which message, which conditions make a source read-only, and the exact
// round trip of a header that was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asf/header.h"
#include "asf_builder.h"
#include "fake_stream.h"

namespace asf_reader_test {

namespace asf = fernlock::asf;
using fernlock::testing::FakeStream;
using namespace asftest;

namespace {

fernlock::Result<asf::AsfLayout> read(const Bytes& file) {
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    return asf::read_asf_layout(stream);
}

std::string error_of(const Bytes& file) {
    auto layout = read(file);
    return layout ? std::string("(read)") : layout.error();
}

// A header that holds every modelled kind and some opaque objects.
Bytes rich_file() {
    return build_file({
        opaque(0x11, 7),
        content_description({u16("Title"), u16("Someone"), {}, u16("x", false), {}}),
        extended({text_descriptor("WM/AlbumTitle", "Album"), descriptor("WM/TrackNumber", 3, le(7, 4)),
                  descriptor("IsVBR", 2, le(1, 4))}),
        header_extension({metadata({record("WM/Composer", 0, u16("C"), 0, 1)}),
                          library({record("WM/Picture", 1, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0}),
                                   record("Author", 0, u16("Second"))}),
                          padding(10), opaque(0x22, 0)}),
        padding(33),
    });
}

}  // namespace

TEST(AsfReader, UneditedHeaderSerialisesToTheBytesRead) {
    const Bytes file = rich_file();
    auto layout = read(file);
    ASSERT_TRUE(layout.ok()) << layout.error();
    const auto h = header_length(file);
    EXPECT_EQ(layout->header_bytes, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(h)));
    EXPECT_FALSE(layout->header.source_read_only);
    EXPECT_TRUE(layout->header.warnings.empty());

    const auto& objects = layout->header.objects;
    ASSERT_EQ(objects.size(), 6u);
    EXPECT_EQ(objects[0].kind, asf::AsfObjectKind::Opaque);  // File Properties
    EXPECT_EQ(objects[2].kind, asf::AsfObjectKind::ContentDescription);
    EXPECT_EQ(objects[2].strings[3], u16("x", false));
    ASSERT_EQ(objects[3].attributes.size(), 3u);
    EXPECT_EQ(objects[3].attributes[1].name, "WM/TrackNumber");
    EXPECT_EQ(objects[3].attributes[1].data_type, 3);
    ASSERT_EQ(objects[4].kind, asf::AsfObjectKind::HeaderExtension);
    ASSERT_EQ(objects[4].children.size(), 4u);
    EXPECT_EQ(objects[4].children[0].attributes[0].stream, 1);
    EXPECT_EQ(objects[4].children[1].storage, asf::AsfStorage::MetadataLibrary);

    auto written = asf::serialize_asf_header(layout->header);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, layout->header_bytes);
}

TEST(AsfReader, ReadsOnlyTheHeaderAndObjectHeads) {
    FileSpec spec;
    spec.audio = 3 * 1048576;
    spec.after_data = {opaque(0x33, 100000), opaque(0x34, 10)};
    const Bytes file = build_file(spec);
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    auto layout = asf::read_asf_layout(stream);
    ASSERT_TRUE(layout.ok()) << layout.error();
    std::uint64_t read_bytes = 0;
    for (const auto& call : fake.calls) {
        if (call.op == FERNLOCK_STREAM_READ && call.answer > 0) read_bytes += static_cast<std::uint64_t>(call.answer);
    }
    EXPECT_EQ(read_bytes, header_length(file) + 50 + 24 + 24);
}

TEST(AsfReader, BadInputGetsItsMessage) {
    const auto with = [](auto change) {
        FileSpec spec;
        change(spec);
        return build_file(spec);
    };
    // A header size that leaves exactly 50 bytes after it, then 49.
    Bytes tight = build_file(FileSpec{});
    {
        const std::uint64_t h = header_length(tight);
        Bytes exact(tight.begin(), tight.begin() + static_cast<std::ptrdiff_t>(h + 50));
        // Data Object of exactly 50 bytes ending the file: declared sizes fixed up.
        exact[h + 16] = 50;
        auto total = le(exact.size(), 8);
        std::copy(total.begin(), total.end(), exact.begin() + 30 + 24 + 16);
        EXPECT_EQ(error_of(exact), "(read)");
        exact.pop_back();
        EXPECT_EQ(error_of(exact), "ASF header exceeds bounds or missing Data object");
    }
    Bytes nested = header_extension({header_extension({header_extension({opaque(1, 0)})})});
    Bytes lots;
    const Bytes one = opaque(5, 0);
    for (int i = 0; i < 65536; ++i) lots.insert(lots.end(), one.begin(), one.end());
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    const Case cases[] = {
        {"tiny", Bytes(40, 0), "ASF header exceeds bounds or missing Data object"},
        {"truncated head", Bytes(20, 0), "failed to fill whole buffer"},
        {"no children", with([](FileSpec& s) { s.properties = false; }), "Missing ASF file properties"},
        {"count mismatch", with([](FileSpec& s) { s.count = 5; }), "ASF header object count mismatch"},
        {"reserved bytes", with([](FileSpec& s) { s.reserved_b = 3; }), "Unsupported ASF header reserved bytes"},
        {"packets differ", with([](FileSpec& s) { s.data_packets_error = 1; }),
         "ASF Data/File properties identity mismatch"},
        {"two data objects", with([](FileSpec& s) { s.after_data = {data_object(3, 0x0101, 0)}; }),
         "Multiple ASF Data objects are unsupported"},
        {"no data after header", with([](FileSpec& s) { s.children = {}; s.audio = 0; s.after_data = {}; }),
         "(read)"},
        {"duplicate description", build_file({content_description({{}, {}, {}, {}, {}}),
                                              content_description({{}, {}, {}, {}, {}})}),
         "Ambiguous duplicate ASF header object"},
        {"nesting depth 3", build_file({nested}), "ASF object bounds exceeded"},
        {"too many objects", build_file({lots}), "ASF object bounds exceeded"},
        {"odd name", build_file({extended({descriptor(Bytes{'a', 0, 'b'}, 0, {})})}), "Odd ASF UTF-16 length"},
        {"embedded NUL", build_file({extended({descriptor(Bytes{'a', 0, 0, 0, 0, 0}, 0, {})})}),
         "Embedded ASF text terminator"},
        {"empty name", build_file({extended({descriptor(Bytes{0, 0}, 0, {})})}), "Empty ASF attribute name"},
        {"lone surrogate", build_file({extended({descriptor(Bytes{0x00, 0xD8}, 0, {})})}), "Invalid ASF UTF-16"},
        {"empty list", build_file({attribute_list(guids::kExtendedContentDescription, {})}),
         "(read)"},
        {"description tail", build_file({object(guids::kContentDescription, cat({Bytes(10, 0), Bytes{1}}))}),
         "Unmodeled ASF content description tail"},
        {"short description", build_file({object(guids::kContentDescription, Bytes{0})}), "Truncated ASF WORD"},
        {"record runs out", build_file({object(guids::kExtendedContentDescription, cat({le(1, 2), le(40, 2)}))}),
         "Truncated ASF value"},
        {"extension mismatch",
         build_file({object(guids::kHeaderExtension, cat({g(guids::kReserved1), le(6, 2), le(1, 4)}))}),
         "ASF extension extent mismatch"},
        {"extension too short", build_file({object(guids::kHeaderExtension, Bytes(17, 0))}),
         "Truncated ASF header extension"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.message) << c.name;

    // Trailing bytes after the records of a list, and an object whose size lies.
    Bytes list = extended({text_descriptor("A", "b")});
    list.push_back(0);
    list[16] = static_cast<std::uint8_t>(list.size());
    EXPECT_EQ(error_of(build_file({list})), "Unmodeled ASF attribute trailing bytes");
    Bytes lying = build_file({opaque(9, 4)});
    lying[30 + 104 + 16] = 200;
    EXPECT_EQ(error_of(lying), "Truncated ASF value");
    Bytes small = build_file({opaque(9, 4)});
    small[30 + 104 + 16] = 10;
    EXPECT_EQ(error_of(small), "Invalid ASF object size");
    Bytes after = build_file(FileSpec{.after_data = {opaque(9, 4)}});
    after[after.size() - 28 + 16] = 200;
    EXPECT_EQ(error_of(after), "Invalid ASF trailing object extent");
}

TEST(AsfReader, UnsafeConditionsAreWarningsInOrder) {
    const Guid signature = guids::kDigitalSignature;
    FileSpec spec;
    spec.flags = 1;
    spec.size_error = 1;
    spec.data_reserved = 0;
    spec.children = {object(guids::kMarker, {}), header_extension({object(guids::kContentEncryption, {})},
                                                                   guids::kReserved1, 5)};
    spec.after_data = {object(signature, Bytes(4, 0))};
    auto layout = read(build_file(spec));
    ASSERT_TRUE(layout.ok()) << layout.error();
    EXPECT_TRUE(layout->header.source_read_only);
    const std::vector<std::string> expected = {asf::kFlagsWarning,     asf::kFileSizeWarning,
                                               asf::kMarkerWarning,    asf::kExtensionWarning,
                                               asf::kProtectedWarning, asf::kDataReservedWarning,
                                               asf::kProtectedWarning};
    EXPECT_EQ(layout->header.warnings, expected);

    // Each condition alone is enough; harmless objects are not.
    struct Case {
        const char* name;
        FileSpec spec;
        bool read_only;
    };
    const Case cases[] = {
        {"plain", FileSpec{}, false},
        {"size off by one", FileSpec{.size_error = -1}, true},
        {"broadcast", FileSpec{.flags = 3}, true},
        {"extension version", FileSpec{.children = {header_extension({}, guids::kReserved1, 5)}}, true},
        {"signature after data", FileSpec{.after_data = {object(signature, {})}}, true},
        {"padding, branding, second library",
         FileSpec{.children = {header_extension({padding(4), opaque(0x44, 3), library({}), library({})})}}, false},
    };
    for (const auto& c : cases) {
        auto got = read(build_file(c.spec));
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
        EXPECT_EQ(got->header.source_read_only, c.read_only) << c.name;
    }
}

TEST(AsfReader, TextDecoding) {
    struct Case {
        Bytes bytes;
        std::string text;  // or the message
    };
    const Case cases[] = {
        {{}, ""},
        {u16("Ab"), "Ab"},
        {u16("Ab", false), "Ab"},
        {{0, 0}, ""},
        {cat({u16("A"), Bytes{0, 0}}), "Embedded ASF text terminator"},
        {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {{0x00, 0xDC}, "Invalid ASF UTF-16"},
        {{1}, "Odd ASF UTF-16 length"},
    };
    for (const auto& c : cases) {
        auto got = asf::decode_asf_utf16(c.bytes);
        EXPECT_EQ(got ? *got : got.error(), c.text);
    }
    EXPECT_EQ(asf::encode_asf_utf16z("\xF0\x9F\x98\x80"), (Bytes{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(asf::encode_asf_utf16z(""), (Bytes{0, 0}));
    EXPECT_EQ(asf::read_asf_qword(Bytes(10, 0), 3).error(), "Truncated ASF QWORD");
}

TEST(AsfReader, ValueTexts) {
    using asf::AsfStorage;
    struct Case {
        std::uint16_t type;
        Bytes value;
        AsfStorage storage;
        std::string text;
    };
    const std::string non_text = asf::kNonTextValueMessage;
    const Case cases[] = {
        {0, u16("x"), AsfStorage::MetadataLibrary, "x"},
        {1, {1, 2}, AsfStorage::ExtendedContentDescription, non_text},
        {2, le(1, 4), AsfStorage::ExtendedContentDescription, "1"},
        {2, le(0, 4), AsfStorage::ExtendedContentDescription, "0"},
        {2, le(1, 4), AsfStorage::MetadataLibrary, non_text},
        {2, le(256, 2), AsfStorage::MetadataLibrary, "1"},
        {3, le(4000000000u, 4), AsfStorage::Metadata, "4000000000"},
        {3, le(7, 2), AsfStorage::Metadata, non_text},
        {4, le(18446744073709551615ull, 8), AsfStorage::Metadata, "18446744073709551615"},
        {5, le(65535, 2), AsfStorage::Metadata, "65535"},
        {6, Bytes(16, 0), AsfStorage::Metadata, non_text},
        {7, le(1, 2), AsfStorage::Metadata, non_text},
    };
    for (const auto& c : cases) {
        asf::AsfAttribute a;
        a.data_type = c.type;
        a.value = c.value;
        a.storage = c.storage;
        auto got = asf::asf_value_text(a);
        EXPECT_EQ(got ? *got : got.error(), c.text) << c.type;
    }
}

TEST(AsfSerialiser, SizesAndLimits) {
    asf::AsfObject description;
    description.guid = guids::kContentDescription;
    description.kind = asf::AsfObjectKind::ContentDescription;
    asf::AsfObject list;
    list.guid = guids::kMetadataLibrary;
    list.kind = asf::AsfObjectKind::AttributeList;
    asf::AsfObject extension;
    extension.guid = guids::kHeaderExtension;
    extension.kind = asf::AsfObjectKind::HeaderExtension;
    EXPECT_EQ(asf::write_asf_objects({description})->size(), 34u);
    EXPECT_EQ(asf::write_asf_objects({list})->size(), 26u);
    auto ext = asf::write_asf_objects({extension});
    EXPECT_EQ(ext->size(), 46u);
    EXPECT_EQ(Bytes(ext->begin() + 42, ext->end()), le(0, 4));

    auto title = asf::encode_asf_descriptor("Title", 0, u16(""), asf::AsfStorage::ExtendedContentDescription);
    EXPECT_EQ(title->encoded, cat({le(12, 2), u16("Title"), le(0, 2), le(2, 2), Bytes{0, 0}}));
    auto library_title = asf::encode_asf_descriptor("Title", 0, u16(""), asf::AsfStorage::MetadataLibrary);
    EXPECT_EQ(library_title->encoded, cat({Bytes(4, 0), le(12, 2), le(0, 2), le(2, 4), u16("Title"), Bytes{0, 0}}));
    EXPECT_TRUE(asf::encode_asf_descriptor("V", 1, Bytes(65535), asf::AsfStorage::ExtendedContentDescription).ok());
    EXPECT_EQ(asf::encode_asf_descriptor("V", 1, Bytes(65536), asf::AsfStorage::ExtendedContentDescription).error(),
              "ASF value needs metadata-library storage");
    EXPECT_EQ(asf::encode_asf_descriptor(std::string(32767, 'n'), 0, {}, asf::AsfStorage::MetadataLibrary).error(),
              "ASF name exceeds WORD length");

    description.strings[0] = Bytes(65536, 'a');
    EXPECT_EQ(asf::write_asf_objects({description}).error(), "ASF content string exceeds WORD length");
    list.attributes.resize(65536);
    EXPECT_EQ(asf::write_asf_objects({list}).error(), "Too many ASF attributes");
    asf::AsfHeader header;
    header.objects = {list};
    EXPECT_EQ(asf::serialize_asf_header(header).error(), "ASF object/attribute count exceeds bounds");
    asf::AsfObject big;
    big.payload.resize(16777216 - 24 - 30 + 1);
    header.objects = {big};
    EXPECT_EQ(asf::serialize_asf_header(header).error(), "ASF header exceeds 16 MiB");
    big.payload.resize(16777216 - 24 - 30);
    header.objects = {big};
    EXPECT_EQ(asf::serialize_asf_header(header)->size(), 16777216u);
}

}  // namespace asf_reader_test
