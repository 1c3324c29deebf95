// APEv2 tags of real WavPack (ffmpeg) and Musepack (mpcenc) files made at
// test time, read and edited through the media adapter in memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ape_builder.h"
#include "temp_dir.h"

namespace {

using namespace apetest;

Bytes read_path(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool make(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Inspects, edits the title and a custom item, and checks that only the tag
// at the end changed and that the edit reads back.
void edit_and_check(const Bytes& file, const char* format, std::size_t audio_end) {
    const ApeRun read = run(file);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.report["format"], format);

    const ApeRun edited = run(file, R"({"title":"Edited","__custom":{"Session":["one","two"]}})");
    ASSERT_TRUE(edited.ok) << edited.error;
    ASSERT_GE(edited.after.size(), audio_end);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(audio_end), edited.after.begin()));
    const ApeRun again = run(edited.after);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.report["fields"]["title"], "Edited");
    EXPECT_EQ(again.report, edited.report);
}

TEST(ApeRealFiles, WavPackFromFfmpeg) {
    enginetest::TempDir dir("ape-real");
    const auto path = dir.path() / "a.wv";
    if (!make("ffmpeg -hide_banner -nostdin -f lavfi -i sine=frequency=440:duration=0.5 -c:a wavpack "
              "-metadata title=Hi -metadata artist=Me -y '" + path.string() + "'")) {
        GTEST_SKIP() << "ffmpeg cannot write WavPack";
    }
    const Bytes file = read_path(path);
    const ApeRun read = run(file);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.report["fields"]["title"], "Hi");
    EXPECT_EQ(read.report["fields"]["artist"], "Me");
    ASSERT_EQ(read.report["custom"].size(), 1u);
    EXPECT_EQ(read.report["custom"][0]["key"], "encoder");
    // The tag is the end of the file; the audio before it stays as it is.
    const std::size_t tag_size = read_le(file, file.size() - 20, 4) + 32;
    edit_and_check(file, "WavPack", file.size() - tag_size);
}

TEST(ApeRealFiles, MusepackFromMpcenc) {
    if (!make("command -v mpcenc")) GTEST_SKIP() << "mpcenc is not installed";
    enginetest::TempDir dir("ape-real");
    const auto wav = dir.path() / "a.wav";
    const auto mpc = dir.path() / "a.mpc";
    ASSERT_TRUE(make("ffmpeg -hide_banner -nostdin -f lavfi -i sine=frequency=440:duration=1 -ar 44100 -ac 2 "
                     "-c:a pcm_s16le -y '" + wav.string() + "'"));
    ASSERT_TRUE(make("mpcenc --silent --overwrite '" + wav.string() + "' '" + mpc.string() + "'"));
    const Bytes file = read_path(mpc);
    const ApeRun read = run(file);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(read.report["raw"].empty());
    edit_and_check(file, "Mpc", file.size());
}

}  // namespace
