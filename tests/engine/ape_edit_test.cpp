// Edits of APEv2 tags in Monkey's Audio-, Musepack- and WavPack-like files
// built in memory: which edits change the tag, the refusals and their order,
// item order after an edit, the budgets, and that only the tag's span of
// the file changes.
#include <gtest/gtest.h>

#include <string>

#include "ape/ape.h"
#include "ape_builder.h"
#include "text/base64.h"

namespace ape_edit_test {

namespace {

using namespace apetest;
using fernlock::json::Json;

std::string b64(const std::string& s) {
    return fernlock::text::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The items of the tag at the end of `file` (before an ID3v1 tail), read by
// the module's reader: key, kind flags and value.
std::vector<Item> items_of(const Bytes& file) {
    fernlock::testing::FakeStream fake(file);
    auto stream = fake.stream();
    auto tag = fernlock::ape::read_trailing_ape_tag(stream);
    EXPECT_TRUE(tag) << (tag ? "" : tag.error());
    std::vector<Item> out;
    if (!tag) return out;
    for (const auto& item : tag->items) {
        out.push_back({item.key, item.value, static_cast<std::uint32_t>(item.kind) * 2 + (item.read_only ? 1 : 0)});
    }
    return out;
}

std::vector<std::string> keys_of(const Bytes& file) {
    std::vector<std::string> keys;
    for (const auto& item : items_of(file)) keys.push_back(item.key);
    return keys;
}

std::string edit_error(const Bytes& file, const std::string& edits) {
    const ApeRun got = run(file, edits.c_str());
    if (got.ok) return "ok";
    EXPECT_EQ(got.after, file) << "a refused edit changed the file: " << edits;
    return got.error;
}

const Bytes kBase = ape_file(tag_bytes({{"Title", "Old"},
                                        {"Artist", std::string("A\0B", 3)},
                                        {"MyNote", "note"},
                                        {"Composer", "bin", 2},
                                        {"Conductor", "http://c", 4},
                                        {"Lyricist", "fixed", 1}}),
                             200);

TEST(ApeEdit, EqualEditsWriteNothing) {
    const ApeRun read = run(kBase);
    ASSERT_TRUE(read.ok) << read.error;
    Json edits = read.report["fields"];
    edits["__custom"] = {{"MyNote", {"note"}}};
    edits["__artwork"] = read.report["artwork"];
    edits["__values"] = {{"artist", {"A", "B"}}};
    const std::string text = fernlock::json::dump(edits);
    const ApeRun got = run(kBase, text.c_str());
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.writes, 0u);
    EXPECT_EQ(got.after, kBase);
    EXPECT_TRUE(fernlock::json::equal(got.report, read.report));

    // Also on a read-only tag, for fields and artwork (custom edits are refused there).
    const Bytes locked = ape_file(tag_bytes({{"Title", "T"}}, {.footer_flags = 0x80000001}));
    const ApeRun locked_got = run(locked, R"({"title":"T","artist":"","__artwork":[]})");
    ASSERT_TRUE(locked_got.ok) << locked_got.error;
    EXPECT_EQ(locked_got.after, locked);
    EXPECT_EQ(locked_got.writes, 0u);
    // A plain value equal to the first of several values keeps them all.
    EXPECT_EQ(run(kBase, R"({"artist":"A"})").writes, 0u);
}

TEST(ApeEdit, EditedItemMovesToTheEndAndOnlyTheTagSpanChanges) {
    const Bytes head = ape_file({}, 200);
    const Bytes file = cat({head, tag_bytes({{"Title", "Old"}, {"Artist", "A"}, {"Zed", "z"}}), id3v1_tail()});
    const ApeRun got = run(file, R"({"title":"New","album":"Alb","__custom":{"Extra":["e1","e2"]}})");
    ASSERT_TRUE(got.ok) << got.error;
    const Bytes expected = cat({head,
                                tag_bytes({{"Artist", "A"}, {"Zed", "z"}, {"Title", "New"}, {"Album", "Alb"},
                                           {"Extra", std::string("e1\0e2", 5)}}),
                                id3v1_tail()});
    EXPECT_EQ(got.after, expected);
    EXPECT_EQ(got.report["fields"]["title"], "New");
    EXPECT_EQ(got.report["raw"][0]["key"], "Artist");

    // A different plain value replaces every value; an empty one deletes the item.
    const ApeRun replaced = run(kBase, R"({"artist":"C","title":""})");
    ASSERT_TRUE(replaced.ok) << replaced.error;
    EXPECT_EQ(keys_of(replaced.after),
              (std::vector<std::string>{"MyNote", "Composer", "Conductor", "Lyricist", "Artist"}));
    EXPECT_EQ(items_of(replaced.after).back().value, "C");
    // Deleting what is absent is no change.
    EXPECT_EQ(run(kBase, R"({"album":"","__values":{"genre":[]}})").writes, 0u);
    // __values wins over the plain member.
    const ApeRun listed = run(kBase, R"({"album":"plain","__values":{"album":["x","y"]}})");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(items_of(listed.after).back().value, std::string("x\0y", 3));
}

TEST(ApeEdit, RefusalsAndTheirOrder) {
    const Bytes locked = ape_file(tag_bytes({{"Title", "T"}, {"MyNote", "n"}}, {.footer_flags = 0x80000001}));
    std::string custom128 = "{";
    for (int i = 0; i < 129; ++i) custom128 += (i ? "," : "") + std::string("\"N") + std::to_string(i) + "\":[\"v\"]";
    const std::string custom129 = "{\"__custom\":" + custom128 + "}}";
    const std::string big_field = std::string(65537, 'x');
    struct Case {
        const char* name;
        const Bytes* file;
        std::string edits;
        const char* error;
    };
    const Case cases[] = {
        {"not an object", &kBase, "[1]", "Edits must be an object"},
        {"unknown member first", &kBase, R"({"title":5,"__lyrics":{}})", "Unknown metadata field"},
        {"null values", &kBase, R"({"__values":null})", "__values must be an object"},
        {"null custom", &kBase, R"({"__custom":null})", "__custom must be an object"},
        {"null artwork", &kBase, R"({"__artwork":null})", "Artwork must be an array"},
        {"values for year", &kBase, R"({"__values":{"year":["1"]}})", "Multiple-value editing unavailable for this field"},
        {"values unknown", &kBase, R"({"__values":{"nope":["1"]}})", "Unknown multiple-value field"},
        {"bad value list", &kBase, R"({"__values":{"title":[""]}})", "Each value must contain 1–4096 characters and no NUL"},
        {"field not a string", &kBase, R"({"title":1})", "Fields must be strings"},
        {"field too long", &kBase, "{\"title\":\"" + big_field + "\"}", "Invalid metadata field"},
        {"field with NUL", &kBase, R"({"title":"a\u0000b"})", "Invalid metadata field"},
        {"binary under the field", &kBase, R"({"composer":"x"})", "composer is read-only"},
        {"locator under the field", &kBase, R"({"conductor":"x"})", "conductor is read-only"},
        {"read-only item", &kBase, R"({"lyricist":"x"})", "lyricist is read-only"},
        {"read-only tag", &locked, R"({"title":"U"})", "title is read-only"},
        {"custom duplicate", &kBase, R"({"__custom":{"MyNote":["a"],"mynote":["b"]}})",
         "Duplicate/reserved custom name; use its dedicated field"},
        {"custom field key", &kBase, R"({"__custom":{"Title":["a"]}})",
         "Duplicate/reserved custom name; use its dedicated field"},
        {"custom mapped key", &kBase, R"({"__custom":{"ALBUMARTIST":["a"]}})",
         "Duplicate/reserved custom name; use its dedicated field"},
        {"custom one character", &kBase, R"({"__custom":{"N":["a"]}})",
         "item key has an invalid length (< 2 || > 255)"},
        {"custom outside ASCII", &kBase, R"({"__custom":{"Notiz-é":["a"]}})", "item key contains invalid characters"},
        {"custom name with spaces", &kBase, R"({"__custom":{" Note":["a"]}})",
         "Custom names must contain 1–128 characters without surrounding spaces or control characters"},
        {"custom 129", &kBase, custom129, "At most 128 custom edits are supported"},
        {"custom on a read-only tag, unchanged", &locked, R"({"__custom":{"MyNote":["n"]}})",
         "Custom item is read-only or non-text"},
        {"custom new on a read-only tag", &locked, R"({"__custom":{"Other":["n"]}})",
         "Custom item is read-only or non-text"},
        {"artwork on a read-only tag", &locked,
         R"({"__artwork":[{"mime":"image/png","type":3,"description":"","data":")" + b64(text(png())) + "\"}]}",
         "APE artwork is read-only"},
        {"artwork type missing", &kBase, R"({"__artwork":[{"mime":"image/png"}]})", "Invalid picture type"},
        {"artwork type 21", &kBase, R"({"__artwork":[{"type":21}]})", "Invalid picture type"},
        {"artwork bad record", &kBase, R"({"__artwork":[{"type":3,"mime":"image/png","description":"","data":"@@"}]})",
         "Invalid picture encoding"},
    };
    for (const auto& c : cases) EXPECT_EQ(edit_error(*c.file, c.edits), c.error) << c.name;

    // 128 custom members pass the count.
    std::string custom_ok = "{\"__custom\":{";
    for (int i = 0; i < 128; ++i) custom_ok += (i ? "," : "") + std::string("\"N") + std::to_string(i) + "\":[\"v\"]";
    custom_ok += "}}";
    EXPECT_EQ(edit_error(kBase, custom_ok), "ok");
    // A field of exactly 65,536 bytes passes.
    EXPECT_EQ(edit_error(kBase, "{\"title\":\"" + std::string(65536, 'x') + "\"}"), "ok");
}

TEST(ApeEdit, ArtworkEdits) {
    const std::string image = text(png());
    const Bytes file = ape_file(tag_bytes({{"cover art (front)", "desc\0" + image, 2},
                                           {"Note", "n"},
                                           {"Cover Art (Media)", "text under a cover key"}}));
    const ApeRun read = run(file);
    ASSERT_TRUE(read.ok) << read.error;
    const Json front = read.report["artwork"][0];

    // Kept by its source, a new back cover with an empty description after it.
    Json edits = {{"__artwork", Json::array({front, {{"mime", "image/png"}, {"type", 4}, {"description", ""},
                                                     {"data", b64(image)}}})}};
    const ApeRun kept = run(file, fernlock::json::dump(edits).c_str());
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.after, ape_file(tag_bytes({{"Note", "n"},
                                              {"cover art (front)", "desc\0" + image, 2},
                                              {"Cover Art (Back)", std::string("\0", 1) + image, 2}})));

    // A changed description makes it a new picture, which needs the whole record.
    Json changed = front;
    changed["description"] = "other";
    changed.erase("data");
    EXPECT_EQ(edit_error(file, fernlock::json::dump(Json{{"__artwork", Json::array({changed})}})),
              "Picture exceeds bounds");

    // One picture per type, 21 at most.
    Json all = Json::array();
    for (int type = 0; type < 21; ++type) {
        all.push_back({{"mime", "image/png"}, {"type", type}, {"description", ""}, {"data", b64(image)}});
    }
    EXPECT_EQ(edit_error(file, fernlock::json::dump(Json{{"__artwork", all}})), "ok");
    Json too_many = all;
    too_many.push_back(all[0]);
    EXPECT_EQ(edit_error(file, fernlock::json::dump(Json{{"__artwork", too_many}})),
              "APE permits one picture per type (21 types)");
    Json twice = Json::array({all[3], all[3]});
    EXPECT_EQ(edit_error(file, fernlock::json::dump(Json{{"__artwork", twice}})),
              "APE permits only one picture of each type");

    // A read-only picture item refuses any artwork change.
    const Bytes flagged = ape_file(tag_bytes({{"Cover Art (Front)", "\0" + image, 3}}));
    EXPECT_EQ(edit_error(flagged, R"({"__artwork":[]})"), "APE artwork is read-only");

    // An empty list removes every cover item, text ones included.
    const ApeRun cleared = run(file, R"({"__artwork":[]})");
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_EQ(keys_of(cleared.after), (std::vector<std::string>{"Note"}));
}

TEST(ApeEdit, Budgets) {
    // New pictures of exactly 16 MiB pass the artwork budget (and then the
    // tag is too large); one byte more fails the budget.
    const std::size_t image_size = 8388607;
    Bytes big = png();
    big.resize(image_size, 0x55);
    const std::string data = b64(text(big));
    const auto pictures = [&](const std::string& description) {
        return "{\"__artwork\":[{\"mime\":\"image/png\",\"type\":3,\"description\":\"" + description +
               "\",\"data\":\"" + data + "\"},{\"mime\":\"image/png\",\"type\":4,\"description\":\"\",\"data\":\"" +
               data + "\"}]}";
    };
    EXPECT_EQ(edit_error(kBase, pictures("")), "APE metadata exceeds 16 MiB");
    EXPECT_EQ(edit_error(kBase, pictures("d")), "Artwork exceeds 16 MiB");

    // Items of exactly 16,777,152 bytes (9 per item plus key and value) are
    // written; one more byte fails.
    const std::uint64_t limit = 16777152;
    const std::uint64_t blob = limit - (9 + 4) - (9 + 5 + 1);
    const Bytes heavy = ape_file(tag_bytes({{"Blob", std::string(blob, 'b'), 2}}));
    const ApeRun fits = run(heavy, R"({"title":"T"})");
    ASSERT_TRUE(fits.ok) << fits.error;
    EXPECT_EQ(fits.after.size(), heavy.size() + 9 + 5 + 1);
    EXPECT_EQ(edit_error(heavy, R"({"title":"TT"})"), "APE metadata exceeds 16 MiB");
}

TEST(ApeEdit, TagPlacementAcrossContainers) {
    const Bytes audio = ape_file({}, 400);

    // No tag, no tail: appended at the end.
    const ApeRun appended = run(audio, R"({"title":"T"})");
    ASSERT_TRUE(appended.ok) << appended.error;
    EXPECT_EQ(appended.after, cat({audio, tag_bytes({{"Title", "T"}})}));

    // An ID3v1 tail only: the tag goes in front of it and the tail stays last.
    const Bytes tailed = cat({audio, id3v1_tail()});
    const ApeRun inserted = run(tailed, R"({"title":"T"})");
    ASSERT_TRUE(inserted.ok) << inserted.error;
    EXPECT_EQ(inserted.after, cat({audio, tag_bytes({{"Title", "T"}}), id3v1_tail()}));

    // Removing every item removes the tag and nothing else.
    const ApeRun removed = run(inserted.after, R"({"title":""})");
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.after, tailed);
    EXPECT_EQ(removed.report["raw"], Json::array());

    // Musepack behind a leading ID3v2 tag: the leading tag is never touched.
    const Bytes id3 = cat({ascii("ID3"), Bytes{4, 0, 0, 0, 0, 0, 20}, filler(20, 7)});
    const Bytes mpc = cat({id3, ascii("MPCK"), filler(300, 2), tag_bytes({{"Title", "Old"}, {"title", "dup"}})});
    const ApeRun musepack = run(mpc, R"({"album":"A"})");
    ASSERT_TRUE(musepack.ok) << musepack.error;
    EXPECT_EQ(musepack.report["format"], "Mpc");
    EXPECT_EQ(musepack.after,
              cat({id3, ascii("MPCK"), filler(300, 2), tag_bytes({{"Title", "Old"}, {"title", "dup"}, {"Album", "A"}})}));
    // Repeated keys stay separate items; the first serves the field, an edit replaces both.
    EXPECT_EQ(musepack.report["fields"]["title"], "Old");
    EXPECT_EQ(musepack.report["raw"].size(), 3u);
    const ApeRun retitled = run(mpc, R"({"title":"New"})");
    ASSERT_TRUE(retitled.ok) << retitled.error;
    EXPECT_EQ(keys_of(retitled.after), (std::vector<std::string>{"Title"}));

    // WavPack with a tag whose footer carries bit 30: read, and rewritten with the mended flags.
    const Bytes wv = cat({ascii("wvpk"), filler(200, 4), tag_bytes({{"Title", "W"}}, {.footer_flags = 0xC0000000})});
    const ApeRun wavpack = run(wv, R"({"title":"X"})");
    ASSERT_TRUE(wavpack.ok) << wavpack.error;
    EXPECT_EQ(wavpack.report["format"], "WavPack");
    EXPECT_EQ(wavpack.after, cat({ascii("wvpk"), filler(200, 4), tag_bytes({{"Title", "X"}})}));
}

TEST(ApeEdit, NoTagEndsTheFileLikeAnId3v1Tail) {
    // The last item's value puts "TAG" 128 bytes before the end of the tag.
    const std::string lookalike = "{\"__custom\":{\"Note\":[\"TAG" + std::string(93, 'x') + "\"]}}";
    const std::string message =
        "The rewritten APEv2 tag would end the file with bytes read as an ID3v1 tail; original retained";
    const Bytes wv = cat({ascii("wvpk"), filler(200, 4), tag_bytes({{"Title", "W"}})});
    const Bytes tak = tak_file(tag_bytes({{"Title", "W"}}));
    EXPECT_EQ(edit_error(wv, lookalike), message);
    EXPECT_EQ(edit_error(tak, lookalike), message);
    // In front of a real tail the same tag is written.
    const ApeRun tailed = run(cat({tak, id3v1_tail()}), lookalike.c_str());
    ASSERT_TRUE(tailed.ok) << tailed.error;
    EXPECT_EQ(tailed.report["custom"][0]["key"], "Note");
    // One character less and the bytes do not line up.
    EXPECT_EQ(edit_error(tak, "{\"__custom\":{\"Note\":[\"TAG" + std::string(92, 'x') + "\"]}}"), "ok");
}

TEST(ApeEdit, MalformedTagsRefuseEveryEdit) {
    struct Case {
        const char* name;
        Bytes tag;
        const char* error;
    };
    Bytes lying = tag_bytes({{"Title", "a"}, {"Artist", "b"}});
    lying[16] = 3;  // header count 3, footer count 2
    const Case cases[] = {
        {"count above the items", tag_bytes({{"Title", "a"}}, {.count = 2}), "Truncated APEv2 item"},
        {"count below the items", tag_bytes({{"Title", "a"}, {"Artist", "b"}}, {.count = 1}),
         "Unexpected bytes inside APEv2 span"},
        {"header disagrees", lying, "APEv2 header/footer mismatch"},
        {"kind 3", tag_bytes({{"Title", "a", 6}}), "Unsupported APEv2 item flags"},
        {"bad UTF-8", tag_bytes({{"Title", "\xFF"}}), "Invalid APEv2 UTF-8"},
    };
    for (const auto& c : cases) {
        const Bytes file = ape_file(c.tag);
        EXPECT_EQ(run(file).error, c.error) << c.name;
        EXPECT_EQ(edit_error(file, R"({"title":"x"})"), c.error) << c.name;
    }
    // A truncated tag: the stream ends inside what the footer announces.
    const Bytes whole = tag_bytes({{"Title", "abc"}});
    const Bytes cut = cat({ascii("MAC "), Bytes(whole.begin() + 40, whole.end())});
    EXPECT_EQ(run(cut).error, "Unsupported APEv2 footer");
}

TEST(ApeEdit, InspectionReadsOnlyTheEnd) {
    // Beyond the recognition window at the head, only the end is read.
    const Bytes tag = tag_bytes({{"Title", "T"}, {"Artist", "A"}});
    const ApeRun small = run(ape_file(cat({tag, id3v1_tail()}), 100000));
    const ApeRun large = run(ape_file(cat({tag, id3v1_tail()}), 2000000));
    ASSERT_TRUE(small.ok && large.ok);
    EXPECT_EQ(small.bytes_read, large.bytes_read);
    EXPECT_LT(large.bytes_read, 100000u);
}

}  // namespace

namespace {

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A TAK stream without a last-frame block whose bytes put "TAG" 128 bytes
// before the end once a 90-byte tag is appended; the first also holds a
// stray footer there, the second has it zeroed.
const char* const kTakStrayFooter =
    "7442614b010d0000000102030405060708098f48a6000000004150455441474558d00700007a0000000400000000000080"
    "000000000000000054414700000000000000071100000000000000000061706553697a6500000000000000000711";
const char* const kTakZeroedFooter =
    "7442614b010d0000000102030405060708098f48a60000000000000000000000000000000000000000000000000000000000"
    "00000000000054414700000000000000071100000000000000000061706553697a6500000000000000000711";

// Monkey's Audio behind an ID3v2 tag with 64 bytes of padding: an item
// header at 30 inside the padding, the stream header at 74, and a footer at
// the end whose tag reaches back to 30.
const char* const kApeFooterBeforeAudio =
    "4944330400000000004000000000000000000000000000000000000000003d010000020000005878000000000000000000"
    "000000000000000000000000000000000000000000000000004d414320960f000034000000180000000400000000000000"
    "c800000000000000000000000000000000000000000000000000000000000000d0070000002001000a0000000010000010"
    "000100401f00005000000000070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc03"
    "0a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a"
    "61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1"
    "b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa0108"
    "0f161d242b323940474e555c636a714150455441474558d00700006801000001000000000000000000000000000000";

// The same trick around another stream header: an ID3v2 tag with 64 bytes
// of padding, a binary item from offset 30 whose value runs over the rest of
// the padding and `stream`, and a headerless footer after it.
Bytes footer_before_audio(const Bytes& stream) {
    const Bytes id3 = cat({ascii("ID3"), Bytes{4, 0, 0, 0, 0, 0, 64}});
    const std::size_t value = 64 - 20 - 11 + stream.size();
    const Bytes item = cat({le(value, 4), le(2, 4), ascii("Xx"), zeros(1), zeros(64 - 20 - 11), stream});
    const Bytes footer = cat({ascii("APETAGEX"), le(2000, 4), le(item.size() + 32, 4), le(1, 4), le(0, 4), zeros(8)});
    return cat({id3, zeros(20), item, footer});
}

}  // namespace

TEST(ApeEdit, TagNeverReachesIntoTheLeadingTagsOrTheStreamHeader) {
    const std::string message = "APEv2 tag overlaps the leading ID3v2 tags or the stream header";
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"Monkey's Audio", from_hex(kApeFooterBeforeAudio)},
        {"Musepack", footer_before_audio(cat({ascii("MPCK"), ascii("SH"), Bytes{10}, filler(200, 5)}))},
        {"WavPack", footer_before_audio(cat({ascii("wvpk"), le(200, 4), filler(200, 6)}))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.file).error, message) << c.name;
        EXPECT_EQ(edit_error(c.file, R"({"title":"Fuzzed title"})"), message) << c.name;
    }
    // The same file with the footer where the audio ends is edited as usual.
    const Bytes sound = ape_file({}, 200);
    const ApeRun after_audio = run(cat({sound, tag_bytes({{"Title", "Old"}})}), R"({"title":"New"})");
    ASSERT_TRUE(after_audio.ok) << after_audio.error;
    EXPECT_EQ(after_audio.after, cat({sound, tag_bytes({{"Title", "New"}})}));
}

// A Monkey's Audio 3.99 stream laid out as its descriptor says: the
// descriptor, the header, a seek table of two frames, no WAV header,
// `data` bytes of frame data and no WAV tail.
Bytes monkeys_stream(std::size_t data) {
    const Bytes descriptor = cat({ascii("MAC "), le(3990, 2), zeros(2), le(52, 4), le(24, 4), le(8, 4), le(0, 4),
                                  le(data, 4), le(0, 4), le(0, 4), zeros(16)});
    const Bytes header = cat({le(2000, 2), le(0, 2), le(73728, 4), le(1000, 4), le(2, 4), le(16, 2), le(2, 2),
                              le(44100, 4)});
    const Bytes seek = cat({le(84, 4), le(84 + data / 2, 4)});
    return cat({descriptor, header, seek, filler(data, 8)});
}

TEST(ApeEdit, MonkeysAudioCutInsideItsFrameDataIsRefused) {
    const Bytes stream = monkeys_stream(400);
    const Bytes file = cat({stream, tag_bytes({{"Title", "Cut"}, {"Comment", std::string(100, 'c')}})});
    const std::string truncated = "Truncated Monkey's Audio frame data";
    struct Case {
        const char* name;
        std::size_t keep;
        std::string error;  // empty: written
    };
    const Case cases[] = {
        {"in the seek table", 80, truncated},
        {"in the first frame", 100, truncated},
        {"one byte short of the frame data", stream.size() - 1, truncated},
        {"inside the tag", stream.size() + 60, ""},
        {"whole", file.size(), ""},
    };
    for (const auto& c : cases) {
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.keep));
        const ApeRun edited = run(cut, R"({"title":"Edited"})");
        if (!c.error.empty()) {
            EXPECT_EQ(edited.error, c.error) << c.name;
            EXPECT_EQ(edited.after, cut) << c.name;
            continue;
        }
        ASSERT_TRUE(edited.ok) << c.name << ": " << edited.error;
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), edited.after.begin())) << c.name;
        EXPECT_EQ(run(edited.after).report["fields"]["title"], "Edited") << c.name;
    }
}

TEST(ApeEdit, TakEditNeverLeavesATagThatReadsAsAnId3v1Tail) {
    const std::string message =
        "The rewritten APEv2 tag would end the file with bytes read as an ID3v1 tail; original retained";
    for (const char* hex : {kTakStrayFooter, kTakZeroedFooter}) {
        const Bytes file = from_hex(hex);
        ASSERT_TRUE(run(file).ok) << hex;
        // An edit that cannot be kept is refused with the file as it was.
        EXPECT_EQ(edit_error(file, R"({"title":"Fuzzed title"})"), message) << hex;
    }
    // Whatever the new tag's size, the last 128 bytes after the append decide.
    const Bytes head = tak_head();
    const Bytes plain = cat({head, filler(40, 3)});
    for (std::size_t length : {1, 20, 60, 140}) {
        const std::string edits = "{\"title\":\"" + std::string(length, 't') + "\"}";
        const ApeRun got = run(plain, edits.c_str());
        ASSERT_TRUE(got.ok) << got.error;
        const ApeRun again = run(got.after);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.report["fields"]["title"], std::string(length, 't'));
        EXPECT_EQ(again.report["apeOffset"], plain.size());
        EXPECT_EQ(got.report, again.report);
    }
}

}  // namespace ape_edit_test
