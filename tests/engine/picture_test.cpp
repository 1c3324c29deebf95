/*
 * Builds small PNG and JPEG byte strings by hand and uses them to pin down which pictures are
 * accepted, how they travel as JSON and base64, and how they are laid out in an APIC frame. The
 * builders at the top feed the tests below: raw bytes go to the image check directly, or are
 * wrapped by `record` and bent out of shape one member at a time. Expected error texts are
 * compared whole, so rewording a message in the reader breaks these tests. Base64 is checked
 * against a second, slower encoder kept here, so that a mistake in the encoder cannot hide behind
 * a matching one in the decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "id3_builder.h"
#include "json/json.h"
#include "rich/picture.h"
#include "text/base64.h"

namespace picture_test {

namespace json = fernlock::json;
namespace rich = fernlock::rich;
using id3test::ascii;
using id3test::be32;
using id3test::bytes;
using id3test::Bytes;
using id3test::cat;

namespace {

// The one message for a picture whose base64 decodes but whose bytes fail the image rules: wrong
// format, too many bytes, too long a side or too many pixels.
const char* kRefused = "Use a PNG or JPEG up to 8 MiB, 4096 pixels per side and 16 megapixels";

// Signature and IHDR chunk: all the image check reads of a PNG.
Bytes png(std::uint32_t width, std::uint32_t height) {
    // Yields 33 bytes, with the width at offset 16 and the height at offset 20, so the height ends
    // at byte 24. The last four bytes stand where the CRC belongs and are left zero; accepted
    // cases therefore also show that the CRC is not verified.
    return cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(width),
                be32(height), bytes({8, 6, 0, 0, 0}), be32(0)});
}

// Keeps the low 16 bits only, high byte first, so lengths and sides above 65535 would wrap.
Bytes be16(std::uint32_t v) { return bytes({int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// A marker segment: FF, the marker, the length (counting itself), the body.
Bytes segment(int marker, const Bytes& body) { return cat({bytes({0xFF, marker}), be16(body.size() + 2), body}); }

// A frame header stores the height before the width, the reverse of PNG, while the parameters here
// keep width first. The body is 9 bytes, so the length field reads 11.
Bytes sof(int marker, std::uint32_t width, std::uint32_t height) {
    return segment(marker, cat({bytes({8}), be16(height), be16(width), bytes({1, 1, 0x11, 0})}));
}

const Bytes kSoi = bytes({0xFF, 0xD8});
const Bytes kApp0 = segment(0xE0, cat({ascii("JFIF"), bytes({0, 1, 1, 0, 0, 1, 0, 1, 0, 0})}));
// Read as a frame header, this body would give zero for both sides. A file that carries it before
// a real frame can pass only if the scan steps over marker C4.
const Bytes kDht = segment(0xC4, cat({bytes({0x00}), Bytes(16, 0), bytes({0})}));
// The two bytes after the scan header stand in for compressed data, and FF D9 ends the image. The
// segment length covers the header alone, so the data cannot be skipped by length.
const Bytes kSos = cat({segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0})), bytes({0x12, 0x34, 0xFF, 0xD9})});

// Prepends only the start marker. A test that wants a scan or an end marker has to pass it as a
// part, which lets the tests place parts in the wrong order or leave them out.
Bytes jpeg(std::initializer_list<Bytes> parts) { return cat({kSoi, cat(parts)}); }

std::string b64(const Bytes& data) { return fernlock::text::base64_encode(data); }

// A record that reads without error as long as the MIME type matches acceptable image bytes. Tests
// change one member of it at a time, so a refusal can be pinned on that member.
json::Json record(const std::string& mime, const Bytes& data) {
    return json::Json{{"mime", mime}, {"type", 3}, {"description", "Front"}, {"data", b64(data)}};
}

// Takes the item by value, as `without` does, so one base record can serve a whole table of cases
// without one change leaking into the next.
json::Json with(json::Json item, const std::string& key, json::Json value) {
    item[key] = std::move(value);
    return item;
}

json::Json without(json::Json item, const std::string& key) {
    item.erase(key);
    return item;
}

// Folds success into the empty string, so a single table column can hold either outcome.
std::string message_of(const json::Json& item) {
    auto result = rich::read_picture_record(item);
    return result.ok() ? std::string() : result.error();
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A PNG header followed by zeros up to `size` bytes.
Bytes png_of_size(std::size_t size) {
    // The size should be at least 33, since a smaller one would cut into the header instead of
    // adding zeros. The zeros form no valid chunks, so large accepted pictures also show that
    // nothing past the header is examined.
    Bytes out = png(16, 16);
    out.resize(size, 0);
    return out;
}

}  // namespace

TEST(PictureImage, PngSidesAndPixels) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool ok;
    };
    // The pixel limit is a decimal 16,000,000: 4000 x 4000 meets it exactly, 4096 x 3906 gives
    // 15,998,976 and passes, and 4096 x 3907 gives 16,003,072 and fails. 65536 x 65536 is 2^32,
    // which becomes 0 in 32-bit arithmetic, so a pixel count taken that way would look small.
    const Case cases[] = {
        {1, 1, true},          {4096, 3906, true},  {4096, 3907, false}, {3906, 4096, true},
        {4000, 4000, true},    {4000, 4001, false}, {4097, 1, false},    {1, 4097, false},
        {4096, 1, true},       {0, 1, false},       {1, 0, false},       {4096, 4096, false},
        {0xFFFFFFFF, 1, false}, {65536, 65536, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rich::check_picture_image(png(c.width, c.height), "image/png"), c.ok) << c.width << "x" << c.height;
    }
}

TEST(PictureImage, PngHeaderShape) {
    Bytes short_one = png(1, 1);
    // 23 bytes lose the last byte of the height, while 24 hold both sides in full. The check must
    // accept 24 and must not read beyond them.
    short_one.resize(23);
    Bytes exact = png(1, 1);
    exact.resize(24);
    Bytes bad_signature = png(1, 1);
    bad_signature[1] = 'Q';
    Bytes other_chunk = png(1, 1);
    // Offset 12 is the first letter of the chunk name, so the chunk becomes "iHDR". Chunk names
    // are case-sensitive.
    other_chunk[12] = 'i';

    EXPECT_FALSE(rich::check_picture_image(short_one, "image/png"));
    EXPECT_TRUE(rich::check_picture_image(exact, "image/png"));
    EXPECT_FALSE(rich::check_picture_image(bad_signature, "image/png"));
    EXPECT_FALSE(rich::check_picture_image(other_chunk, "image/png"));
    EXPECT_FALSE(rich::check_picture_image({}, "image/png"));
}

TEST(PictureImage, MimeMustNameTheFormatExactly) {
    const Bytes a_png = png(10, 10);
    const Bytes a_jpeg = jpeg({sof(0xC0, 10, 10), kSos});
    struct Case {
        Bytes data;
        std::string mime;
        bool ok;
    };
    // The declared type has to equal the detected one byte for byte: case, parameters, spaces and
    // the common alias "image/jpg" all cause a refusal. A GIF is refused even when it is declared
    // truthfully.
    const Case cases[] = {
        {a_png, "image/png", true},
        {a_jpeg, "image/jpeg", true},
        {a_png, "image/jpeg", false},
        {a_jpeg, "image/png", false},
        {a_png, "IMAGE/PNG", false},
        {a_png, "image/PNG", false},
        {a_png, "image/png; charset=binary", false},
        {a_png, " image/png", false},
        {a_jpeg, "image/jpg", false},
        {a_jpeg, "image/pjpeg", false},
        {ascii("GIF89a\x01\x00\x01\x00\x00\x00\x00"), "image/gif", false},
        {a_png, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rich::check_picture_image(c.data, c.mime), c.ok) << c.mime;
}

TEST(PictureJpeg, MarkerScan) {
    Bytes fill = jpeg({kApp0});
    // Together with the FF that opens the frame segment this makes FF FF FF C0. Extra FF bytes
    // before a marker code are padding, and the scan has to pass over them.
    fill.insert(fill.end(), {0xFF, 0xFF});
    fill = cat({fill, sof(0xC0, 640, 480), kSos});
    Bytes truncated_sof = jpeg({sof(0xC0, 640, 480)});
    // The length field still says 11 but only 10 bytes remain from it onwards. Both sides are
    // present and readable, so the refusal comes from the length check and not from missing
    // dimensions.
    truncated_sof.resize(truncated_sof.size() - 1);

    struct Case {
        const char* name;
        Bytes data;
        bool ok;
    };
    // Markers C0 to CF announce frames except C4, C8 and CC. Those three get a body shaped like a
    // 16 x 16 frame header, so treating the whole range as frames would wrongly accept them.
    // Markers 01 and D0 carry no length field, and reading one after them would throw the scan off
    // course. A scan or end marker met before a frame stops the search, even if a good frame
    // follows.
    const Case cases[] = {
        {"baseline", jpeg({sof(0xC0, 640, 480), kSos}), true},
        {"after APP0", jpeg({kApp0, sof(0xC0, 640, 480), kSos}), true},
        {"after DHT", jpeg({kDht, sof(0xC0, 640, 480), kSos}), true},
        {"after APP1 and COM", jpeg({segment(0xE1, ascii("Exif\0\0")), segment(0xFE, ascii("hi")),
                                     sof(0xC2, 640, 480), kSos}),
         true},
        {"fill bytes", fill, true},
        {"standalone markers", jpeg({bytes({0xFF, 0xD0, 0xFF, 0x01}), sof(0xC0, 8, 8), kSos}), true},
        {"progressive", jpeg({sof(0xC2, 4096, 3906), kSos}), true},
        {"lossless", jpeg({sof(0xC3, 16, 16), kSos}), true},
        {"arithmetic", jpeg({sof(0xC9, 16, 16), kSos}), true},
        {"differential", jpeg({sof(0xCF, 16, 16), kSos}), true},
        {"scan before frame", jpeg({kApp0, kSos, sof(0xC0, 640, 480)}), false},
        {"end before frame", jpeg({kApp0, bytes({0xFF, 0xD9}), sof(0xC0, 640, 480)}), false},
        {"DHT is not a frame", jpeg({segment(0xC4, cat({bytes({8}), be16(16), be16(16), bytes({1})})), kSos}), false},
        {"JPG is not a frame", jpeg({segment(0xC8, cat({bytes({8}), be16(16), be16(16), bytes({1})})), kSos}), false},
        {"DAC is not a frame", jpeg({segment(0xCC, cat({bytes({8}), be16(16), be16(16), bytes({1})})), kSos}), false},
        {"too wide", jpeg({sof(0xC0, 4097, 1), kSos}), false},
        {"too many pixels", jpeg({sof(0xC0, 4096, 3907), kSos}), false},
        {"zero height", jpeg({sof(0xC0, 640, 0), kSos}), false},
        {"no SOI", cat({bytes({0xFF, 0xD9}), sof(0xC0, 640, 480), kSos}), false},
        {"five bytes", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00}), false},
        {"not a marker", cat({kSoi, bytes({0x00}), sof(0xC0, 640, 480), kSos}), false},
        {"only fill to the end", cat({kSoi, bytes({0xFF, 0xFF, 0xFF, 0xFF})}), false},
        {"length past the end", truncated_sof, false},
        {"length below 2", jpeg({bytes({0xFF, 0xE0, 0x00, 0x01, 0, 0, 0, 0}), sof(0xC0, 8, 8), kSos}), false},
        {"segment leaves under 4 bytes", jpeg({kApp0, bytes({0xFF, 0xC0, 0x00})}), false},
        {"standalone marker at the end", cat({kSoi, bytes({0xFF, 0xD0, 0xFF, 0xC0, 0x00})}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(rich::check_picture_image(c.data, "image/jpeg"), c.ok) << c.name;
}

TEST(PictureJpeg, FirstFrameHeaderEndsTheScan) {
    EXPECT_TRUE(rich::check_picture_image(jpeg({sof(0xC0, 640, 480), kSos}), "image/jpeg"));
    EXPECT_TRUE(rich::check_picture_image(jpeg({kDht, sof(0xC1, 640, 480), kDht, kSos}), "image/jpeg"));
    // The oversized second frame is never reached. With the two swapped, the next check fails,
    // because the first frame decides and a later good one cannot rescue it.
    EXPECT_TRUE(rich::check_picture_image(jpeg({sof(0xC0, 640, 480), sof(0xC0, 5000, 5000), kSos}), "image/jpeg"));
    EXPECT_FALSE(rich::check_picture_image(jpeg({sof(0xC0, 5000, 5000), sof(0xC0, 640, 480), kSos}), "image/jpeg"));
    // A body of four bytes, length 6, has room for the precision, the height and only half of the
    // width. Such a frame header is stepped over like an ordinary segment, and the next one
    // supplies the sides.
    EXPECT_TRUE(rich::check_picture_image(
        jpeg({segment(0xC0, bytes({8, 0, 0, 0})), sof(0xC0, 640, 480), kSos}), "image/jpeg"));
}

TEST(PictureBase64, EncodesWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(fernlock::text::base64_encode(ascii(plain)), encoded);
        auto decoded = fernlock::text::base64_decode_canonical(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, ascii(plain));
    }
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
    // These 24 bits split into 62, 63, 62, 63, which exercises the last two letters of the
    // alphabet.
    EXPECT_EQ(fernlock::text::base64_encode(bytes({0xFB, 0xFF, 0xBF})), "+/+/");
    // Lengths 253 to 256 leave remainders 1, 2, 0 and 1 when divided by three, so each form of
    // padding occurs, and the longest holds every byte value once.
    for (std::size_t n = 253; n <= 256; ++n) {
        Bytes part(all.begin(), all.begin() + n);
        auto decoded = fernlock::text::base64_decode_canonical(fernlock::text::base64_encode(part));
        ASSERT_TRUE(decoded.has_value()) << n;
        EXPECT_EQ(*decoded, part);
    }
}

// Base64 written six bits at a time, the way the alphabet is defined.
std::string reference_base64(const Bytes& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const std::uint8_t b : data) {
        // Bits already written are not cleared. They drift upwards and fall off the top of the
        // unsigned value, and the mask below hides them. At most 4 bits are pending before a byte
        // is added, so 12 are enough.
        bits = (bits << 8) | b;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
    }
    // Two or four bits can be left over, and they are filled with zeros on the right. For "f",
    // 0x66, the loop writes 25, "Z", and keeps the bits 10; shifted left by four they give 32,
    // "g", and padding completes "Zg==".
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

TEST(PictureBase64, EveryLengthAndBlockBoundaryMatchesTheReference) {
    // Sizes around the encoder's block of 3,072 input bytes and a picture-sized
    // buffer, besides every short length.
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
    for (std::size_t n : {3070, 3071, 3072, 3073, 3074, 6143, 6144, 6145, 200003}) sizes.push_back(n);
    // A fixed seed makes the data the same on every run, so a failing length can be reproduced.
    // The state wraps at 32 bits, and the top byte is used because the low bits of such a
    // generator repeat after short periods.
    std::uint32_t state = 0x12345678;
    for (const std::size_t n : sizes) {
        Bytes data(n);
        for (auto& b : data) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        const std::string encoded = fernlock::text::base64_encode(data);
        // Stops at the first wrong length, since decoding a wrong text would only add noise.
        ASSERT_EQ(encoded, reference_base64(data)) << n;
        auto decoded = fernlock::text::base64_decode_canonical(encoded);
        ASSERT_TRUE(decoded.has_value()) << n;
        EXPECT_EQ(*decoded, data) << n;
    }
}

TEST(PictureBase64, RefusesWhatIsNotCanonical) {
    // Each value may have one spelling only. In "Zh==" the "h" is 33, whose low four bits should
    // be zero because no byte uses them; a lenient decoder would return the same "f" as for
    // "Zg==".
    const char* refused[] = {
        "Zg",          // padding missing
        "Zg=",         // padding short
        "Zm8",         // padding missing
        "Zg===",       // extra padding
        "Zm9v====",    // a whole quartet of padding
        "Zm9v=",       // padding after a full quartet
        "====",        // padding only
        "Z===",        // too much padding for one character
        "Zh==",        // unused bits set
        "Zm9=",        // unused bits set
        "Zm9vYmF/A",   // length not a multiple of four
        "Z=g=",        // padding inside a quartet
        "Zg==Zg==",    // padding before the end
        "Zm9v\nYmFy",  // line break
        "Zm9v\r\nYmFy", "Zm9v YmFy", " Zm9v", "Zm9v ", "Zm9v\t",
        "Zm-v",        // URL-safe alphabet
        "Zm_v",
        "Zm9v\xC3\xA9=",
        "Zm9.",
    };
    for (const std::string t : refused) {
        // The size function has to refuse the same texts as the decoder, so it cannot work from
        // the length alone: "Zh==" and "Zm-v" have a proper length.
        EXPECT_FALSE(fernlock::text::canonical_base64_size(t).has_value()) << t;
        EXPECT_FALSE(fernlock::text::base64_decode_canonical(t).has_value()) << t;
    }
    EXPECT_EQ(fernlock::text::canonical_base64_size(""), 0u);
    EXPECT_EQ(fernlock::text::canonical_base64_size("Zg=="), 1u);
    EXPECT_EQ(fernlock::text::canonical_base64_size("Zm8="), 2u);
    EXPECT_EQ(fernlock::text::canonical_base64_size("Zm9vYmF/"), 6u);
}

TEST(PictureRecordRead, Messages) {
    const json::Json ok = record("image/png", png(300, 300));
    const std::string bad_utf8_description = "\xC3";
    // 34 bytes leave one byte over after eleven groups of three, so the text ends in "==". The
    // plain 33-byte header would encode without padding and leave nothing to cut off.
    const std::string padded = b64(png_of_size(34));
    struct Case {
        json::Json item;
        std::string message;  // empty when read
    };
    // Members are checked in the order MIME, type, description, data, and the first problem is the
    // one reported; cases with two faults pin that order. The type must be an integer from 0 to
    // 20, so 3.0 fails, and 259 fails although it would become 3 if cut to one byte. The
    // description limit counts bytes: 2048 two-byte characters fill the 4096 exactly. Empty data
    // is valid base64 and fails only at the image rule. Extra members such as "sourceIndex" are
    // ignored.
    const Case cases[] = {
        {ok, ""},
        {json::Json::array(), "Picture MIME required"},
        {without(ok, "mime"), "Picture MIME required"},
        {with(ok, "mime", nullptr), "Picture MIME required"},
        {with(ok, "mime", 1), "Picture MIME required"},
        {json::Json{{"type", 99}, {"data", 1}}, "Picture MIME required"},
        {without(ok, "type"), "Invalid picture type"},
        {with(ok, "type", 0), ""},
        {with(ok, "type", 20), ""},
        {with(ok, "type", 21), "Invalid picture type"},
        {with(ok, "type", -1), "Invalid picture type"},
        {with(ok, "type", 3.0), "Invalid picture type"},
        {with(ok, "type", "3"), "Invalid picture type"},
        {with(ok, "type", true), "Invalid picture type"},
        {with(ok, "type", 259), "Invalid picture type"},
        {with(without(ok, "type"), "description", 1), "Invalid picture type"},
        {without(ok, "description"), "Picture description required"},
        {with(ok, "description", nullptr), "Picture description required"},
        {with(with(ok, "description", 5), "data", 1), "Picture description required"},
        {with(ok, "description", ""), ""},
        {with(ok, "description", std::string(4096, 'd')), ""},
        {with(ok, "description", std::string(4097, 'd')), "Invalid picture description"},
        {with(ok, "description", repeat("\xC3\xA9", 2048)), ""},
        {with(ok, "description", repeat("\xC3\xA9", 2048) + "d"), "Invalid picture description"},
        {with(ok, "description", std::string("a\0b", 3)), "Invalid picture description"},
        {with(ok, "description", bad_utf8_description), "Invalid picture description"},
        {with(with(ok, "description", std::string(4097, 'd')), "data", "!"), "Invalid picture description"},
        {without(ok, "data"), "Picture exceeds bounds"},
        {with(ok, "data", nullptr), "Picture exceeds bounds"},
        {with(ok, "data", json::Json::array()), "Picture exceeds bounds"},
        {with(ok, "data", b64(png(300, 300)) + "\n"), "Invalid picture encoding"},
        {with(ok, "data", "iVBORw0K\nGgo="), "Invalid picture encoding"},
        {with(ok, "data", padded.substr(0, padded.size() - 1)), "Invalid picture encoding"},
        {with(ok, "data", padded.substr(0, padded.size() - 2)), "Invalid picture encoding"},
        {with(ok, "data", padded), ""},
        {with(ok, "data", padded + "="), "Invalid picture encoding"},
        {with(ok, "data", "Zg"), "Invalid picture encoding"},
        {with(ok, "data", "Zh=="), "Invalid picture encoding"},
        {with(ok, "data", ""), kRefused},
        {with(ok, "mime", "image/jpeg"), kRefused},
        {with(ok, "mime", "image/gif"), kRefused},
        {record("image/png", png(4097, 1)), kRefused},
        {record("image/jpeg", jpeg({kDht, sof(0xC0, 4096, 3906), kSos})), ""},
        {with(with(ok, "sourceIndex", 4), "readOnly", true), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.item), c.message) << json::dump(c.item).substr(0, 120);
}

TEST(PictureRecordRead, SizeBounds) {
    const json::Json ok = record("image/png", png(1, 1));
    // 12 MiB of text, which is 9 MiB once decoded. The limit lies above the 8 MiB image rule, so a
    // picture slightly too large still gets the message that explains the rule.
    const std::size_t max_chars = 12582912;

    // 8 MiB exactly is accepted; one more byte is refused by the image rule.
    EXPECT_EQ(message_of(with(ok, "data", b64(png_of_size(8388608)))), "");
    EXPECT_EQ(message_of(with(ok, "data", b64(png_of_size(8388609)))), kRefused);

    // The character limit: at it the text decodes to 9 MiB, which the size
    // rule refuses; past it the text is refused unread.
    std::string at_limit = b64(png_of_size(max_chars / 4 * 3));
    ASSERT_EQ(at_limit.size(), max_chars);
    EXPECT_EQ(message_of(with(ok, "data", at_limit)), kRefused);
    std::string bad_at_limit = at_limit;
    // The same length as before with one letter outside the alphabet: the encoding is judged
    // before the decoded size.
    bad_at_limit[100] = '-';
    EXPECT_EQ(message_of(with(ok, "data", bad_at_limit)), "Invalid picture encoding");
    EXPECT_EQ(message_of(with(ok, "data", at_limit + "A")), "Picture exceeds bounds");
    // This text is not base64 either, yet the bounds message wins, because the length is tested
    // first.
    EXPECT_EQ(message_of(with(ok, "data", std::string(max_chars + 4, '!'))), "Picture exceeds bounds");

    // Characters, not bytes: two-byte characters within the limit are an
    // encoding failure, not a bounds failure.
    std::string wide;
    // Makes 6,291,460 characters in 12,582,920 bytes: past the limit if bytes were counted, well
    // within it by characters.
    for (std::size_t i = 0; i < max_chars / 2 + 4; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(message_of(with(ok, "data", wide)), "Invalid picture encoding");
}

TEST(PictureRecordRead, ReadsTheMembers) {
    const Bytes image = png(64, 48);
    // The members are deliberately not in their usual order, and the description has outer spaces
    // that must survive reading.
    json::Json item{{"data", b64(image)}, {"description", " Café "}, {"type", 20}, {"mime", "image/png"}};
    auto result = rich::read_picture_record(item);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mime, "image/png");
    EXPECT_EQ(result->description, " Café ");
    EXPECT_EQ(result->type, 20);
    EXPECT_EQ(result->data, image);
}

TEST(ArtworkEntry, MembersInOrder) {
    const Bytes image = png(2, 2);
    json::Json entry = rich::picture_to_json("image/png", 3, "Front", image, 7);
    EXPECT_EQ(json::dump(entry), std::string(R"({"mime":"image/png","type":3,"description":"Front","data":")") +
                                     b64(image) + R"(","sourceIndex":7,"readOnly":false})");

    // Type 255 lies outside what the record reader accepts, but an entry still reports it
    // unchanged. Only the image check sets "readOnly", here because neither the MIME type nor the
    // bytes pass.
    json::Json odd = rich::picture_to_json("image/x-odd", 255, "", bytes({1, 2}), 0);
    EXPECT_EQ(json::dump(odd), R"({"mime":"image/x-odd","type":255,"description":"","data":"AQI=","sourceIndex":0,"readOnly":true})");
}

TEST(ArtworkEntry, ReadOnly) {
    const Bytes gif = ascii("GIF89a\x01\x00\x01\x00\x80\x00\x00");
    struct Case {
        const char* name;
        std::string mime;
        Bytes data;
        bool read_only;
    };
    // An entry is writable exactly when its bytes pass the image check under the declared type. A
    // PNG declared as JPEG is therefore read-only, though the same bytes are writable under their
    // own type.
    const Case cases[] = {
        {"png", "image/png", png(500, 500), false},
        {"jpeg", "image/jpeg", jpeg({kApp0, sof(0xC0, 500, 500), kSos}), false},
        {"gif", "image/gif", gif, true},
        {"declared as jpeg", "image/jpeg", png(500, 500), true},
        {"too many pixels", "image/png", png(4096, 4096), true},
        {"8 MiB", "image/png", png_of_size(8388608), false},
        {"9 MiB", "image/png", png_of_size(9437184), true},
        {"empty", "image/png", {}, true},
    };
    for (const auto& c : cases) {
        json::Json entry = rich::picture_to_json(c.mime, 3, "", c.data, 1);
        EXPECT_EQ(entry["readOnly"], c.read_only) << c.name;
        // The entry holds the bytes and is written as their base64 text.
        EXPECT_EQ(json::dump(entry["data"]), '"' + fernlock::text::base64_encode(c.data) + '"') << c.name;
        // Left to the reply writer, the picture is written as the same text.
        json::DeferredBytes deferred;
        // With a list passed in, the entry must later be written by `dump_to` with that same list.
        // Each case starts with a fresh one, so no bytes carry over from the case before.
        const json::Json later = rich::picture_to_json(c.mime, 3, "", c.data, 1, &deferred);
        std::string text;
        json::dump_to(later, text, deferred);
        EXPECT_EQ(text, json::dump(entry)) << c.name;
    }
}

TEST(ArtworkEntry, WritableEntryReadsBackAsTheSamePicture) {
    const Bytes image = jpeg({kApp0, sof(0xC0, 320, 200), kSos});
    // The entry goes back in whole, with "sourceIndex" and "readOnly" still present, so a client
    // can return what it received without stripping members.
    json::Json entry = rich::picture_to_json("image/jpeg", 4, "Back", image, 2);
    auto result = rich::read_picture_record(entry);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->data, image);
    EXPECT_EQ(result->mime, "image/jpeg");
    EXPECT_EQ(result->description, "Back");
    EXPECT_EQ(result->type, 4);
}

TEST(PictureApic, EncodesForEachVersion) {
    // Version 4 writes encoding byte 3 and a UTF-8 description closed by one zero. Version 3
    // writes encoding byte 1 and little-endian UTF-16 with a byte order mark, closed by two zeros.
    // The MIME type is single-byte text with one zero in both.
    rich::PictureRecord picture{"image/png", "Cé", 3, bytes({0xAA, 0xBB})};
    EXPECT_EQ(rich::encode_apic_payload(picture, 4),
              cat({bytes({3}), ascii("image/png"), bytes({0, 3}), ascii("C\xC3\xA9"), bytes({0, 0xAA, 0xBB})}));
    EXPECT_EQ(rich::encode_apic_payload(picture, 3),
              cat({bytes({1}), ascii("image/png"), bytes({0, 3, 0xFF, 0xFE, 'C', 0, 0xE9, 0, 0, 0, 0xAA, 0xBB})}));

    // An empty description still keeps its terminator, and in version 3 its byte order mark too;
    // the reader refuses UTF-16 text without one.
    rich::PictureRecord bare{"image/jpeg", "", 0, {}};
    EXPECT_EQ(rich::encode_apic_payload(bare, 4), cat({bytes({3}), ascii("image/jpeg"), bytes({0, 0, 0})}));
    EXPECT_EQ(rich::encode_apic_payload(bare, 3), cat({bytes({1}), ascii("image/jpeg"), bytes({0, 0, 0xFF, 0xFE, 0, 0})}));
}

TEST(PictureApic, ReadsWhatItWrites) {
    const Bytes image = png(10, 10);
    for (std::uint8_t version : {3, 4}) {
        // The emoji lies outside the 16-bit range, so version 3 has to write it as a surrogate
        // pair and join the pair again on reading.
        rich::PictureRecord picture{"image/png", "Front 😀", 3, image};
        const Bytes payload = rich::encode_apic_payload(picture, version);
        auto read = rich::read_apic_payload(payload);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->encoding, version == 4 ? 3 : 1);
        EXPECT_EQ(read->mime, "image/png");
        EXPECT_EQ(read->type, 3);
        EXPECT_EQ(read->description, "Front 😀");
        EXPECT_EQ(Bytes(read->data.begin(), read->data.end()), image);
    }
}

TEST(PictureApic, ReadProblems) {
    struct Case {
        const char* name;
        Bytes payload;
        std::string message;  // empty when read
    };
    // The MIME type ends at the first single zero even when the encoding byte announces UTF-16,
    // which applies to the description alone. A missing byte order mark is an error even if the
    // description would be empty. Missing image data and an empty MIME type are both tolerated
    // here, because reading a frame does not judge the image.
    const Case cases[] = {
        {"empty", {}, "Empty picture"},
        {"no MIME terminator", cat({bytes({0}), ascii("image/png")}), "Missing text terminator"},
        {"MIME not UTF-8", cat({bytes({0}), bytes({'i', 0xFF, 0}), bytes({3, 0})}), "Invalid picture MIME"},
        {"ends after MIME", cat({bytes({0}), ascii("image/png"), bytes({0})}), "Missing picture type"},
        {"no description terminator", cat({bytes({3}), ascii("image/png"), bytes({0, 3}), ascii("abc")}),
         "Missing text terminator"},
        {"UTF-16 description without mark", cat({bytes({1}), ascii("image/png"), bytes({0, 3, 0, 0, 1, 2})}),
         "UTF-16 ID3 text requires a BOM"},
        {"MIME ends at first zero in UTF-16 frame",
         cat({bytes({1}), ascii("image/png"), bytes({0, 3, 0xFF, 0xFE, 'A', 0, 0, 0})}), ""},
        {"no data", cat({bytes({0}), ascii("image/png"), bytes({0, 3, 0})}), ""},
        {"empty MIME", cat({bytes({0}), bytes({0, 3, 0, 9})}), ""},
    };
    for (const auto& c : cases) {
        auto read = rich::read_apic_payload(c.payload);
        EXPECT_EQ(read.ok() ? std::string() : read.error(), c.message) << c.name;
    }

    // The description ends at the first zero and the second already belongs to the image, so the
    // data must come out as 0, 7. Spaces and the tab are kept.
    const Bytes spaced = cat({bytes({0}), ascii("image/png"), bytes({0, 3}), ascii("  Cover \t"), bytes({0, 0, 7})});
    auto kept = rich::read_apic_payload(spaced);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->description, "  Cover \t");
    EXPECT_EQ(Bytes(kept->data.begin(), kept->data.end()), bytes({0, 7}));
}

TEST(PictureApic, FlaggedFrameIsNotRead) {
    fernlock::id3::Id3Frame frame;
    frame.id = "APIC";
    frame.payload = cat({bytes({0}), ascii("image/png"), bytes({0, 3, 0})});
    EXPECT_TRUE(rich::read_apic_frame(frame).ok());
    // One bit is set in each flag byte in turn. The payload is the one just read without error, so
    // the flags alone cause the refusal.
    for (std::array<std::uint8_t, 2> flags : {std::array<std::uint8_t, 2>{0x40, 0}, {0, 0x01}}) {
        frame.flags = flags;
        auto read = rich::read_apic_frame(frame);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "Flagged picture preserved without preview");
    }
}

}  // namespace picture_test
