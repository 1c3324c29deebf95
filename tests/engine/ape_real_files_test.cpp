// APEv2 tags of real WavPack (ffmpeg) and Musepack (mpcenc) files made at
// test time, read and edited through the media adapter in memory; and the
// same streams cut short, which are refused when the cut lies in the audio.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "ape_builder.h"
#include "temp_dir.h"

namespace ape_real_files_test {

namespace {

using namespace apetest;

Bytes read_path(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool make(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void write_path(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ffmpeg's MD5 of the decoded audio of the bytes, stored under `name`.
std::string decoded_md5(const enginetest::TempDir& dir, const Bytes& file, const std::string& name) {
    const auto path = dir.path() / name;
    write_path(path, file);
    return enginetest::run_output("ffmpeg -hide_banner -nostdin -v quiet -i '" + path.string() +
                                  "' -map 0:a -f md5 - 2>/dev/null");
}

// Where the APEv2 tag (its header when it has one, items, footer) that
// ends `file` begins.
std::size_t tag_start(const Bytes& file) {
    const bool header = (read_le(file, file.size() - 12, 4) & 0x80000000u) != 0;
    return file.size() - read_le(file, file.size() - 20, 4) - (header ? 32 : 0);
}

// A tagged stream cut at each point inside its audio is refused with
// `message` and not a byte of it changes: a tag written behind the cut
// record would be decoded as its rest. Cut inside the tag, or not cut at
// all, it takes the edit and decodes as before.
void check_cuts(const Bytes& file, const std::vector<std::size_t>& audio_cuts, const std::string& message,
                const std::string& extension) {
    enginetest::TempDir dir("ape-cut");
    const std::size_t audio_end = tag_start(file);
    const char* edit = R"({"title":"Edited"})";
    for (const std::size_t keep : audio_cuts) {
        SCOPED_TRACE("cut at " + std::to_string(keep) + " of " + std::to_string(audio_end) + " audio bytes");
        ASSERT_LT(keep, audio_end);
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
        const ApeRun edited = run(cut, edit);
        EXPECT_FALSE(edited.ok);
        EXPECT_EQ(edited.error, message);
        EXPECT_EQ(edited.after, cut);
        EXPECT_EQ(edited.writes, 0u);
    }
    const std::size_t kept[] = {audio_end + (file.size() - audio_end) / 2, file.size() - 1, file.size()};
    for (const std::size_t keep : kept) {
        SCOPED_TRACE("cut at " + std::to_string(keep) + " of " + std::to_string(file.size()) + " bytes");
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
        const ApeRun edited = run(cut, edit);
        ASSERT_TRUE(edited.ok) << edited.error;
        ASSERT_GE(edited.after.size(), audio_end);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(audio_end),
                               edited.after.begin()));
        const std::string before = decoded_md5(dir, cut, "before." + extension);
        ASSERT_NE(before.find("MD5="), std::string::npos);
        EXPECT_EQ(decoded_md5(dir, edited.after, "after." + extension), before);
    }
}

// A Musepack SV7 stream of silent frames: the 24-byte header (the frame
// count; no intensity or mid-side stereo, one subband, 44.1 kHz), then,
// from 8 bits into the first word after it, frames of a 20-bit length of 8
// and 8 zero bits (no resolution in either channel), in 32-bit little-endian
// words read from their high bit.
Bytes sv7_stream(std::uint32_t frames) {
    std::vector<bool> bits(8, false);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        for (int bit = 19; bit >= 0; --bit) bits.push_back(((8u >> bit) & 1u) != 0);
        bits.insert(bits.end(), 8, false);
    }
    bits.resize((bits.size() + 31) / 32 * 32, false);
    Bytes words;
    for (std::size_t at = 0; at < bits.size(); at += 32) {
        std::uint32_t word = 0;
        for (std::size_t bit = 0; bit < 32; ++bit) word = (word << 1) | (bits[at + bit] ? 1u : 0u);
        words = cat({words, le(word, 4)});
    }
    return cat({ascii("MP+"), Bytes{0x17}, le(frames, 4), zeros(16), words});
}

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

TEST(ApeRealFiles, CutMusepackSv8IsRefusedInsideItsAudio) {
    if (!make("command -v mpcenc")) GTEST_SKIP() << "mpcenc is not installed";
    enginetest::TempDir dir("ape-real");
    const auto wav = dir.path() / "a.wav";
    const auto mpc = dir.path() / "a.mpc";
    ASSERT_TRUE(make("ffmpeg -hide_banner -nostdin -f lavfi -i sine=frequency=440:duration=3 -ar 44100 -ac 2 "
                     "-c:a pcm_s16le -y '" + wav.string() + "'"));
    ASSERT_TRUE(make("mpcenc --silent --overwrite --tag Title=Cut --tag Artist=Someone --tag 'Comment=" +
                     std::string(200, 'c') + "' '" + wav.string() + "' '" + mpc.string() + "'"));
    const Bytes file = read_path(mpc);
    const std::size_t audio_end = tag_start(file);
    // In the first audio packet, halfway, inside the end packet "SE" (3
    // bytes), and with only its first letter left. (ffmpeg reads on past
    // the end packet of a stream this short and decodes an old tag's header
    // as an "AP" packet of 69 bytes: the tag cuts of check_cuts lie beyond
    // them, where that extra frame is whole before the write and after.)
    check_cuts(file, {100, audio_end / 2, audio_end - 1, audio_end - 2}, "Truncated Musepack audio packet", "mpc");
}

TEST(ApeRealFiles, CutMusepackSv7IsRefusedInsideItsFrames) {
    const Bytes stream = sv7_stream(400);
    const Bytes file = cat({stream, tag_bytes({{"Title", "Cut"}, {"Comment", std::string(200, 'c')}})});
    // In the word that holds the header's last byte and the first frame, in
    // the next frames, halfway, and in the last word of the last frame.
    check_cuts(file, {26, 40, stream.size() / 2, stream.size() - 1}, "Truncated Musepack audio frame", "mpc");
}

TEST(ApeRealFiles, CutWavPackIsRefusedInsideItsBlocks) {
    enginetest::TempDir dir("ape-real");
    const auto path = dir.path() / "a.wv";
    if (!make("ffmpeg -hide_banner -nostdin -f lavfi -i sine=frequency=440:duration=3 -c:a wavpack "
              "-metadata title=Cut -metadata 'comment=" + std::string(200, 'c') + "' -y '" + path.string() + "'")) {
        GTEST_SKIP() << "ffmpeg cannot write WavPack";
    }
    const Bytes file = read_path(path);
    const std::size_t audio_end = tag_start(file);
    // In the first block's header, halfway, and just before the end of the last block.
    check_cuts(file, {20, audio_end / 2, audio_end - 1}, "Truncated WavPack block", "wv");
}

}  // namespace

}  // namespace ape_real_files_test
