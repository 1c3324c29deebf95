// WMA files made by ffmpeg at test time, read and written through the media
// adapter entry: the report shows what ffmpeg stored, and a rewrite keeps
// the Data Object and the decoded audio unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asf/header.h"
#include "asf_builder.h"
#include "fake_stream.h"
#include "fernlock.h"
#include "json/json.h"
#include "reply_capture.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace asf_file_test {

namespace asf = fernlock::asf;
namespace json = fernlock::json;
using fernlock::testing::FakeStream;
using asftest::Bytes;
using asftest::kPng;

namespace {

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

json::Json adapter(FakeStream& fake, const std::string* edits) {
    enginetest::ReplyCapture reply;
    fake.writable = edits != nullptr;
    fernlock_media_adapter(&FakeStream::callback, &fake, edits ? edits->data() : nullptr, edits ? edits->size() : 0,
                           enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    auto parsed = json::parse(reply.json);
    EXPECT_TRUE(parsed.ok()) << reply.json;
    return parsed.ok() ? *parsed : json::Json();
}

}  // namespace

TEST(AsfFile, FfmpegWmaReadsAndRewrites) {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' wmav2 '") != 0) {
        GTEST_SKIP() << "ffmpeg with wmav2 is not available";
    }
    enginetest::TempDir dir("asf-file");
    const auto path = dir.path() / "tone.wma";
    const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=frequency=440:duration=1 "
                             "-c:a wmav2 -metadata title=Tone -metadata artist=Someone -metadata album=Alb "
                             "-metadata track=3 -y '" + path.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const Bytes original = read_file(path);
    const auto md5 = [&](const std::filesystem::path& p) {
        return enginetest::run_output("ffmpeg -hide_banner -loglevel error -nostdin -i '" + p.string() +
                                      "' -map 0:a -f md5 - 2>/dev/null");
    };
    const std::string audio = md5(path);
    ASSERT_FALSE(audio.empty());

    // ffmpeg writes title and author twice: in the Content Description and as descriptors.
    FakeStream fake(original);
    const json::Json before = adapter(fake, nullptr);
    ASSERT_EQ(before["ok"], true) << before.dump();
    EXPECT_EQ(before["format"], "Asf");
    EXPECT_EQ(before["fields"]["title"], "Tone");
    EXPECT_EQ(before["multiple"]["title"], json::Json({"Tone", "Tone"}));
    EXPECT_EQ(before["fields"]["track"], "3");
    EXPECT_EQ(before["sourceReadOnly"], false);
    bool warned = false;
    for (const auto& w : before["warnings"]) warned |= w == "title: multiple values; use Values to retain every entry";
    EXPECT_TRUE(warned);

    // The header serialises back to the bytes ffmpeg wrote.
    FakeStream again(original);
    auto stream = again.stream();
    auto layout = asf::read_asf_layout(stream);
    ASSERT_TRUE(layout.ok()) << layout.error();
    EXPECT_EQ(asf::serialize_asf_header(layout->header).value(), layout->header_bytes);

    const std::string edits =
        json::dump(json::Json{{"title", "A title long enough to grow the header"},
                              {"album", ""},
                              {"__values", {{"artist", {"First", "Second"}}}},
                              {"__custom", {{"Mood", {"calm"}}}},
                              {"__artwork", {{{"mime", "image/png"}, {"type", 3}, {"description", "front"},
                                              {"data", fernlock::text::base64_encode(kPng)}}}}});
    const json::Json after = adapter(fake, &edits);
    ASSERT_EQ(after["ok"], true) << after.dump();
    EXPECT_EQ(after["fields"]["title"], "A title long enough to grow the header");
    EXPECT_EQ(after["multiple"]["artist"], json::Json({"First", "Second"}));
    EXPECT_EQ(after["fields"]["album"], "");
    EXPECT_EQ(after["artwork"].size(), 1u);
    EXPECT_EQ(after["custom"][1]["key"], "Mood");

    // The Data Object and everything after it moved unchanged.
    const std::uint64_t old_header = asftest::header_length(original);
    const std::uint64_t new_header = asftest::header_length(fake.data);
    EXPECT_GT(new_header, old_header);
    EXPECT_EQ(fake.data.size() - new_header, original.size() - old_header);
    EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(old_header), original.end(),
                           fake.data.begin() + static_cast<std::ptrdiff_t>(new_header)));
    const auto edited = dir.path() / "edited.wma";
    write_file(edited, fake.data);
    EXPECT_EQ(md5(edited), audio);
    const std::string probed = enginetest::run_output(
        "ffprobe -v error -show_entries format_tags=title,artist -of default=nw=1 '" + edited.string() + "' 2>/dev/null");
    EXPECT_NE(probed.find("A title long enough to grow the header"), std::string::npos) << probed;
}

}  // namespace asf_file_test
