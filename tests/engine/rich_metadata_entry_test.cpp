#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/request.h"
#include "fernlock.h"
#include "gcf/gcf.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "rich/inspection.h"
#include "text/base64.h"
#include "reply_capture.h"

namespace rich_metadata_entry_test {

namespace {

using namespace id3test;
namespace json = fernlock::json;
using json::Json;

constexpr std::uint64_t kMaxTag = 16777226;
constexpr std::uint64_t kMaxEdits = 33554432;

using Reply = enginetest::ReplyCapture;

Reply call(const Bytes& tag, const char* edits, std::uint64_t edits_length) {
    Reply reply;
    fernlock_rich_metadata(tag.data(), tag.size(), edits, edits_length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    return reply;
}

Reply call(const Bytes& tag, const std::string& edits) { return call(tag, edits.data(), edits.size()); }

std::string error_reply(const std::string& message) {
    return json::dump(Json::object({{"ok", false}, {"error", message}}));
}

fernlock::id3::Id3Tag parse_tag(const Bytes& data) {
    auto tag = fernlock::id3::parse_id3_tag(data);
    EXPECT_TRUE(tag.ok()) << tag.error();
    return tag.ok() ? std::move(tag).value() : fernlock::id3::Id3Tag{};
}

std::string inspection_of(const Bytes& data) { return json::dump(fernlock::rich::inspect_rich_metadata(parse_tag(data))); }

Bytes png(std::uint32_t width, std::uint32_t height) {
    return cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(width),
                be32(height), bytes({8, 6, 0, 0, 0}), be32(0)});
}

std::string picture_edits(const std::string& mime, const Bytes& data) {
    return json::dump(Json{{"__artwork", Json::array({Json{{"mime", mime},
                                                          {"type", 3},
                                                          {"description", ""},
                                                          {"data", fernlock::text::base64_encode(data)}}})}});
}

const Bytes kTag = TagBuilder(4).frame("TIT2", text_payload(3, ascii("Old"))).padding(30).build();

}  // namespace

TEST(RichMetadataEntry, NullCallbackDoesNothing) {
    // Nothing may be read either: every pointer here is invalid or null.
    fernlock_rich_metadata(nullptr, kMaxTag + 1, nullptr, 5, nullptr, nullptr);
    fernlock_rich_metadata(kTag.data(), kTag.size(), "{}", 2, nullptr, nullptr);
}

TEST(RichMetadataEntry, SpanChecks) {
    const std::string span = error_reply("Invalid rich metadata span");
    const Bytes largest(kMaxTag, 'x');  // no "ID3": an empty tag
    std::string largest_edits = "{}";
    largest_edits.resize(kMaxEdits, ' ');

    struct Case {
        std::string name;
        const std::uint8_t* tag;
        std::uint64_t tag_length;
        const char* edits;
        std::uint64_t edits_length;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"null tag", nullptr, 0, nullptr, 0, false},
        {"tag one byte over", largest.data(), kMaxTag + 1, nullptr, 0, false},
        {"largest tag", largest.data(), kMaxTag, nullptr, 0, true},
        {"edits one byte over", kTag.data(), kTag.size(), largest_edits.data(), kMaxEdits + 1, false},
        {"largest edits", kTag.data(), kTag.size(), largest_edits.data(), kMaxEdits, true},
        {"null edits with a length", kTag.data(), kTag.size(), nullptr, 1, false},
    };
    for (const Case& c : cases) {
        Reply reply;
        fernlock_rich_metadata(c.tag, c.tag_length, c.edits, c.edits_length, enginetest::capture_reply, &reply);
        EXPECT_EQ(reply.calls, 1) << c.name;
        if (c.accepted) {
            EXPECT_EQ(reply.json.rfind("{\"chaptersVersion\":4,", 0), 0u) << c.name << ": " << reply.json.substr(0, 200);
        } else {
            EXPECT_EQ(reply.json, span) << c.name;
            EXPECT_EQ(reply.bytes_length, 0u) << c.name;
        }
    }
}

TEST(RichMetadataEntry, InspectOnlyAndEditReplies) {
    // Inspection only: the inspection and no bytes.
    const Reply inspected = call(kTag, nullptr, 0);
    EXPECT_EQ(inspected.json, inspection_of(kTag));
    EXPECT_EQ(inspected.bytes_length, 0u);

    // Edits: still the inspection of the tag as given; the new tag only in
    // the bytes.
    const Reply edited = call(kTag, R"({"title":"New"})");
    EXPECT_EQ(edited.json, inspected.json);
    EXPECT_EQ(edited.bytes, TagBuilder(4).frame("TIT2", text_payload(3, ascii("New"))).build());

    // An empty edits object rebuilds the same frames without padding.
    const Reply rebuilt = call(kTag, "{}");
    EXPECT_EQ(rebuilt.json, inspected.json);
    EXPECT_EQ(rebuilt.bytes, TagBuilder(4).frame("TIT2", text_payload(3, ascii("Old"))).build());

    // The same edits as GCF.
    auto gcf = fernlock::gcf::encode_gcf_generic(Json{{"title", "New"}});
    ASSERT_TRUE(gcf.ok()) << gcf.error();
    EXPECT_EQ(call(kTag, gcf.value()).bytes, edited.bytes);
}

TEST(RichMetadataEntry, InspectionOnlyShowsPicturesAsTheEditPathDoes) {
    // Without edits the pictures are read from the caller's buffer rather than
    // a copy; the reply must not differ from the one beside an edit.
    const Bytes cover = cat({png(600, 600), Bytes(5000, 0xA5)});
    const Bytes apic = cat({bytes({3}), ascii("image/png"), bytes({0, 3}), ascii("Front"), bytes({0}), cover});
    const Bytes gif = cat({bytes({0}), ascii("image/gif"), bytes({0, 4, 0}), ascii("GIF89a")});
    const Bytes tag = TagBuilder(4)
                          .frame("APIC", apic)
                          .frame("TIT2", text_payload(3, ascii("Song")))
                          .frame("APIC", gif)
                          .frame("APIC", apic, 0, 0x02)         // flagged: a placeholder
                          .frame("APIC", bytes({1, 'x', 0, 3}))  // no description terminator
                          .padding(16)
                          .build();
    const Reply inspected = call(tag, nullptr, 0);
    EXPECT_EQ(inspected.json, inspection_of(tag));
    EXPECT_EQ(call(tag, "{}").json, inspected.json);
    const Json artwork = Json::parse(inspected.json)["artwork"];
    ASSERT_EQ(artwork.size(), 4u);
    EXPECT_EQ(artwork[0]["data"], fernlock::text::base64_encode(cover));
    EXPECT_EQ(artwork[0]["readOnly"], false);
    EXPECT_EQ(artwork[1]["readOnly"], true);
    EXPECT_EQ(artwork[2]["description"], "Unsupported picture frame");
}

TEST(RichMetadataEntry, RefusalsCarryNoBytes) {
    const std::string empty_input = fernlock::decode_structured_request("", 0, kMaxEdits).error();
    struct Case {
        std::string name;
        Bytes tag;
        std::string edits;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty edits text", kTag, "", empty_input},
        {"edits an array", kTag, "[]", "Edits must be an object"},
        {"edits a string", kTag, R"("title")", "Edits must be an object"},
        {"tag the parser refuses", cat({ascii("ID3"), bytes({5, 0, 0, 0, 0, 0, 0})}), "{}",
         fernlock::id3::parse_id3_tag(cat({ascii("ID3"), bytes({5, 0, 0, 0, 0, 0, 0})})).error()},
        {"edit refused", kTag, R"({"rating":"5"})", "Unknown metadata field: rating"},
        {"picture of the wrong kind", ascii("abcde"), picture_edits("image/gif", ascii("GIF89a\x01\x00\x01\x00")),
         "Use a PNG or JPEG up to 8 MiB, 4096 pixels per side and 16 megapixels"},
    };
    for (const Case& c : cases) {
        // A non-null pointer with length 0 is decoded (and fails as empty input).
        const Reply reply = call(c.tag, c.edits.c_str(), c.edits.size());
        EXPECT_EQ(reply.json, error_reply(c.message)) << c.name;
        EXPECT_EQ(reply.bytes_length, 0u) << c.name;
    }
}

TEST(RichMetadataEntry, PictureCheckWithoutTag) {
    // How the application validates an imported picture: five bytes that are
    // no tag and one record.
    const Bytes picture = png(300, 200);
    const Reply reply = call(ascii("abcde"), picture_edits("image/png", picture));
    EXPECT_EQ(json::parse(reply.json)->at("ok"), true);
    const Bytes payload = cat({bytes({3}), ascii("image/png"), bytes({0, 3, 0}), picture});
    EXPECT_EQ(reply.bytes, TagBuilder(4).frame("APIC", payload).build());
}

TEST(RichMetadataEntry, ChapterOffsetsMoveWhenTheTagGrows) {
    // A chapter whose start offset points at the audio (just after the tag)
    // and whose end offset is unset.
    const auto chap = [](std::uint32_t start) {
        return cat({ascii("c1"), bytes({0}), be32(0), be32(1000), be32(start), be32(0xFFFFFFFF)});
    };
    const auto tag_with = [&](std::uint32_t start, const std::string& title, std::size_t padding) {
        return TagBuilder(4).frame("CHAP", chap(start)).frame("TIT2", text_payload(3, ascii(title))).padding(padding).build();
    };
    const Bytes input = tag_with(10 + 29 + 12 + 4 + 100, "T", 4);  // 10 + CHAP 29 + TIT2 12 + padding 4
    ASSERT_EQ(input.size(), 55u);

    // Within the padding the size stays and nothing moves.
    const Reply same = call(input, R"({"title":"TTT"})");
    EXPECT_EQ(same.bytes, tag_with(155, "TTT", 2));

    // Growing by 16 bytes moves the start offset by 16; the unset end stays.
    const Reply grown = call(input, R"({"title":"TTTTTTTTTTTTTTTTTTTTT"})");
    EXPECT_EQ(grown.bytes, tag_with(155 + 16, "TTTTTTTTTTTTTTTTTTTTT", 0));

    // An offset inside the old tag cannot be moved.
    const Reply refused = call(tag_with(20, "T", 4), R"({"title":"TTTTTTTTTTTTTTTTTTTTT"})");
    EXPECT_EQ(refused.json, error_reply("Chapter byte offset points inside original metadata"));
    EXPECT_EQ(refused.bytes_length, 0u);
}

TEST(RichMetadataEntry, CaughtFailureAnswersTheFixedText) {
    // A reply callback that fails while taking the first answer: the engine
    // catches it and answers the entry's fixed text instead.
    Reply state;
    const EngineReplyCallback throwing = enginetest::capture_reply_throwing_first;
    fernlock_rich_metadata(kTag.data(), kTag.size(), "{}", 2, throwing, &state);
    EXPECT_EQ(state.calls, 2);
    EXPECT_EQ(state.json, error_reply("Rich metadata failed"));
}

TEST(RichMetadataEntry, SyntaxErrorOnNonAsciiCharacterIsReported) {
    const Reply reply = call(kTag, std::string("{\"title\":\"x\"}\xc3\xa9"));
    auto parsed = json::parse(reply.json);
    ASSERT_TRUE(parsed.ok()) << reply.json;
    EXPECT_FALSE(parsed.value()["ok"].get<bool>());
    const std::string error = parsed.value()["error"].get<std::string>();
    EXPECT_NE(error.find("line 1, column 14"), std::string::npos) << error;
    EXPECT_NE(error.find("\xc3\xa9"), std::string::npos) << error;
}

}  // namespace rich_metadata_entry_test
