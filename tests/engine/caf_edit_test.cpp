// CAF edits: which edits change the entries, which are refused before
// anything is written, and where the one new information chunk goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "caf/caf.h"
#include "caf/keys.h"
#include "caf/layout.h"
#include "caf_builder.h"
#include "dispatch/adapter.h"
#include "fake_stream.h"
#include "json/json.h"
#include "stream/span.h"
#include "temp_dir.h"

namespace caf_edit_test {

namespace caf = fernlock::caf;
namespace json = fernlock::json;
using fernlock::testing::FakeStream;
using namespace caftest;

namespace {

// Runs one edit given as JSON text. The caller keeps the FakeStream, so afterwards it can look at
// the bytes and at the operations that were counted, whether the edit was accepted or refused.
fernlock::Result<json::Json> edit(FakeStream& fake, std::string_view edits) {
    auto parsed = json::parse(edits);
    EXPECT_TRUE(parsed.ok()) << edits;
    auto stream = fake.stream();
    return caf::inspect_or_edit_caf(stream, &*parsed);
}

// Setting the length counts as well as writing, since a file can be cut or extended without a
// single write.
bool wrote(const FakeStream& fake) {
    return fake.count(FERNLOCK_STREAM_WRITE) != 0 || fake.count(FERNLOCK_STREAM_SET_LENGTH) != 0;
}

// The entries of the information chunk a file holds now.
std::vector<caf::CafInfoEntry> entries_of(const Bytes& file) {
    // Reads the bytes back through the engine's own parser on a fresh, read-only stream, so
    // nothing held by the stream that made the edit can colour the answer.
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    auto layout = caf::read_caf_layout(stream);
    EXPECT_TRUE(layout) << (layout ? "" : layout.error());
    return layout ? layout->information.entries : std::vector<caf::CafInfoEntry>{};
}

// Every chunk but the information chunks, in file order, with its bytes.
std::vector<Bytes> other_chunks(const Bytes& file) {
    // Uses the builder's independent walker. Comparing the result before and after an edit shows
    // that the remaining chunks kept their order, stored sizes and contents, though their offsets
    // may have moved.
    std::vector<Bytes> out;
    for (const auto& c : walk(file)) {
        if (c.type != "info") out.push_back(c.whole);
    }
    return out;
}

// Success gives an empty string, so a case that expects a message also fails when the edit is
// accepted.
std::string message_of(const fernlock::Result<json::Json>& result) { return result ? "" : result.error(); }

}  // namespace

TEST(CafEdit, RefusalsWriteNothing) {
    // The last two entries matter only to custom edits: "Gaps" has an empty piece between its
    // commas, and "Bad" is a byte that is not valid UTF-8.
    const Bytes plain = simple_file({{"title", "T"}, {"Gaps", "a,,b"}, {"Bad", "\xFF"}});
    // The final 1 is the flags word of the file header. A file with this flag can be read, but any
    // edit that would change it is refused.
    const Bytes flagged = simple_file({{"title", "T"}}, 1);
    const Bytes midi = caff({desc(), chunk("midi", Bytes(2, 0)), info({{"key signature", "C"}}), data()});
    // Both "year" and "date" serve the year field. As they disagree, an edit cannot tell which one
    // to replace and is refused.
    const Bytes conflict = simple_file({{"year", "2020"}, {"date", "2021"}});
    std::string many_custom = R"({"__custom":{)";
    // Builds K0 to K128, which is 129 names and so one over the limit of 128. Each value is valid,
    // leaving the count as the reason for refusal.
    for (int i = 0; i < 129; ++i) many_custom += (i ? "," : "") + std::string("\"K") + std::to_string(i) + "\":[\"v\"]";
    many_custom += "}}";
    struct Case {
        const char* name;
        const Bytes* file;
        std::string edits;
        std::string message;
    };
    const Bytes clean = simple_file({{"title", "T"}, {"Gaps", "a,,b"}});
    // Some cases depend on what is stored, not just on the edit. In the MIDI list case the empty
    // title list and key "C" match the file, so the new bpm alone triggers the refusal. For "Gaps"
    // the new list is valid, but the stored "a,,b" splits into a list with an empty piece.
    const Case cases[] = {
        {"not an object", &clean, "[]", "Edits must be an object"},
        {"unknown member", &clean, R"({"title":"X","__lyrics":[]})", "Unknown CAF edit field"},
        {"a picture", &clean, R"({"__artwork":[{"data":"AA=="}]})", "CAF has no standard embedded-picture field"},
        {"artwork null", &clean, R"({"__artwork":null})", "CAF has no standard embedded-picture field"},
        {"values not an object", &clean, R"({"__values":[]})", "__values must be an object"},
        {"custom not an object", &clean, R"({"__custom":"x"})", "__custom must be an object"},
        {"values of a single field", &clean, R"({"__values":{"year":["2020"]}})", "Unknown CAF multiple-value field"},
        {"bad values list", &clean, R"({"__values":{"title":[""]}})",
         "Each value must contain 1–4096 characters and no NUL"},
        {"plain number", &clean, R"({"title":5})", "CAF fields must be strings"},
        {"plain NUL", &clean, R"({"comment":"a\u0000b"})", "Invalid CAF field"},
        {"plain too long", &clean, R"({"comment":")" + std::string(65537, 'c') + "\"}", "Invalid CAF field"},
        {"title with a comma", &clean, R"({"title":"A,B"})", caf::kListCommaMessage},
        {"values with a comma", &clean, R"({"__values":{"genre":["Rock","Folk, Pop"]}})", caf::kListCommaMessage},
        {"changed field on flagged file", &flagged, R"({"title":"New"})", caf::kReadOnlySourceMessage},
        {"custom change on flagged file", &flagged, R"({"__custom":{"Mood":["x"]}})", caf::kReadOnlySourceMessage},
        {"key with midi", &midi, R"({"key":"D"})", caf::kMidiReason},
        {"repeated key list with midi", &midi, R"({"__values":{"title":[]},"key":"C","bpm":"90"})", caf::kMidiReason},
        {"conflicting aliases", &conflict, R"({"year":"2022"})", caf::kConflictingAliasesReason},
        {"129 custom edits", &clean, many_custom, "At most 128 CAF custom edits"},
        {"custom name", &clean, R"({"__custom":{"mood":["x"]}})", caf::kCustomNameMessage},
        {"custom over a stored empty piece", &clean, R"({"__custom":{"Gaps":["a","b"]}})",
         "Each value must contain 1–4096 characters and no NUL"},
        {"custom over invalid UTF-8", &plain, R"({"__custom":{"Bad":["x"]}})", caf::kInvalidUtf8Message},
    };
    for (const auto& c : cases) {
        FakeStream fake(*c.file);
        // The message alone would not prove that the refusal came in time. The two checks after it
        // make sure that no write or length change was tried and that the bytes are the same.
        EXPECT_EQ(message_of(edit(fake, c.edits)), c.message) << c.name;
        EXPECT_FALSE(wrote(fake)) << c.name;
        EXPECT_EQ(fake.data, *c.file) << c.name;
    }
}

TEST(CafEdit, UnchangedEditsWriteNothingEvenWhenReadOnly) {
    // Values are compared as they are shown. The stored title "A,B" shows as "A", "date" shows as
    // year, and the empty "comments" looks like an absent comment, so sending those back changes
    // nothing.
    const Bytes flagged = simple_file({{"title", "A,B"}, {"date", "2021"}, {"Mood", "x,y"}, {"comments", ""}}, 1);
    const Bytes midi = caff({desc(), chunk("midi", Bytes(2, 0)), info({{"key signature", "C"}}), data()});
    struct Case {
        const char* name;
        const Bytes* file;
        std::string edits;
    };
    // A read-only reason must not refuse an edit that has no effect: a form that sends back
    // everything it was shown still gets its report. An empty __artwork list passes here too,
    // while null is refused above.
    const Case cases[] = {
        {"empty object", &flagged, "{}"},
        {"shown values", &flagged, R"({"title":"A","year":"2021","comment":"","album":""})"},
        {"lists as stored", &flagged, R"({"__values":{"title":["A","B"],"album":[]}})"},
        {"custom as stored", &flagged, R"({"__custom":{"Mood":["x","y"],"Other":[]}})"},
        {"no pictures", &flagged, R"({"__artwork":[]})"},
        {"midi key unchanged", &midi, R"({"key":"C"})"},
    };
    for (const auto& c : cases) {
        FakeStream fake(*c.file);
        auto report = edit(fake, c.edits);
        // This has to stop the test on failure, because the report is dereferenced below.
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        EXPECT_FALSE(wrote(fake)) << c.name;
        EXPECT_EQ(fake.data, *c.file) << c.name;
        EXPECT_EQ((*report)["ok"], true) << c.name;
    }
}

TEST(CafEdit, ChangesKeepAliasesOrderAndTrailingBytes) {
    const Bytes trailing = {0, 0, 7};
    // The information chunk starts in the middle of the file, between "chan" and "data", and ends
    // in three bytes that belong to no entry.
    const Bytes file = caff({desc(), chunk("chan", Bytes(12, 1)),
                             info({{"encoder", "Lavf"}, {"date", "2020"}, {"title", ""}, {"track", "1"},
                                   {"Gone", "x"}, {"comments", "old"}},
                                  trailing),
                             data(64), pakt()});
    FakeStream fake(file);
    // The edits mix every kind of change: replacing under a stored alias (year is kept in "date"),
    // adding, and removing through an empty list. The comma in the comment is allowed because
    // comment is not a list field, whereas the genre list is joined with one.
    auto report = edit(fake, R"({"year":"2021","track":"2","comment":"a, b","artist":"Ann",
        "__values":{"title":[],"genre":["Rock","Pop"]},"__custom":{"Gone":[],"Mood":["calm","warm"]}})");
    ASSERT_TRUE(report) << report.error();
    // Changed entries keep their place and their stored key. Removed ones close the gap, the
    // stored empty title included, and new ones follow at the end, fields first and then custom
    // names.
    const std::vector<caf::CafInfoEntry> expected = {{"encoder", "Lavf"}, {"date", "2021"}, {"track", "2"},
                                                     {"comments", "a, b"}, {"artist", "Ann"},
                                                     {"genre", "Rock,Pop"}, {"Mood", "calm,warm"}};
    EXPECT_EQ(entries_of(fake.data), expected);
    EXPECT_EQ(other_chunks(fake.data), other_chunks(file));
    const auto chunks = walk(fake.data);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[2].type, "info");
    // Compares from the back, so it checks that the chunk still ends in the three trailing bytes
    // whatever its new length is.
    EXPECT_TRUE(std::equal(trailing.rbegin(), trailing.rend(), chunks[2].whole.rbegin()));
    EXPECT_EQ((*report)["fields"]["year"], "2021");
    EXPECT_EQ((*report)["multiple"]["genre"], json::Json({"Rock", "Pop"}));
    EXPECT_EQ((*report)["custom"].back()["key"], "Mood");
}

TEST(CafEdit, FirstTagGoesInFrontOfTheAudio) {
    const Bytes file = caff({desc(), chunk("chan", Bytes(12, 1)), chunk("free", Bytes(5, 2)), data(300), pakt()});
    FakeStream fake(file);
    auto report = edit(fake, R"({"title":"New","composer":"C"})");
    ASSERT_TRUE(report) << report.error();
    const auto chunks = walk(fake.data);
    ASSERT_EQ(chunks.size(), 6u);
    EXPECT_EQ(chunks[3].type, "info");
    EXPECT_EQ(chunks[4].type, "data");
    // The new chunk holds exactly the two entries, with no padding after them.
    EXPECT_EQ(chunks[3].whole, chunk("info", info_body({{"title", "New"}, {"composer", "C"}})));
    EXPECT_EQ(other_chunks(fake.data), other_chunks(file));
    EXPECT_EQ((*report)["fields"]["title"], "New");
    // The file grows by the whole new chunk, so the "free" chunk in front of it is neither used up
    // nor shortened.
    EXPECT_EQ(fake.data.size(), file.size() + chunks[3].whole.size());

    // Removing the last entry keeps an empty chunk in place.
    auto cleared = edit(fake, R"({"title":"","composer":""})");
    ASSERT_TRUE(cleared) << cleared.error();
    // What remains is a chunk with a 4-byte count of zero. The index is still 3, so the chunk was
    // neither dropped nor moved.
    EXPECT_EQ(walk(fake.data)[3].whole, chunk("info", be(0, 4)));
}

TEST(CafEdit, GrowsAndShrinksAnOpenEndedDataChunk) {
    // A stored size of -1 means that the audio runs to the end of the file. The tag lies before
    // it, so the audio has to move whenever the tag changes its length.
    const Bytes file = caff({desc(), info({{"title", "Short"}}), chunk_with_size("data", -1, Bytes(1000, 9))});
    FakeStream fake(file);
    ASSERT_TRUE(edit(fake, R"({"title":")" + std::string(4000, 'L') + "\"}"));
    // The walker takes everything up to the end of the file as audio. A lost byte, a leftover one
    // or a stored size other than -1 would therefore all show up here.
    EXPECT_EQ(other_chunks(fake.data), other_chunks(file));
    auto shrunk = edit(fake, R"({"title":"S"})");
    ASSERT_TRUE(shrunk) << shrunk.error();
    EXPECT_EQ(other_chunks(fake.data), other_chunks(file));
    // "Short" has five letters and "S" has one, so the file ends up four bytes smaller than at the
    // start: the 3999 bytes between the long title and the short one were cut off again.
    EXPECT_EQ(fake.data.size(), file.size() - 4);
}

TEST(CafEdit, OversizedRewriteIsRefusedBeforeWriting) {
    // The body comes to 4 bytes of count, 9 of "comments" with its 0 byte, the value and one more
    // 0 byte: 16777184, which is 32 below 16 MiB. The new title adds 6 + 60 + 1 = 67 bytes and
    // takes it over the limit.
    const Bytes file = simple_file({{"comments", std::string(16777170, 'c')}});
    FakeStream fake(file);
    const std::string edits = R"({"title":")" + std::string(60, 't') + "\"}";
    EXPECT_EQ(message_of(edit(fake, edits)), "CAF Information exceeds 16 MiB");
    EXPECT_FALSE(wrote(fake));
}

TEST(CafEdit, StreamFailuresAreTheAnswer) {
    const Bytes file = simple_file({{"title", "T"}});
    FakeStream lost(file);
    // The writes seem to succeed, so the loss can only be noticed by reading back what was
    // written. The refused write below is reported as a stream failure instead.
    lost.lose_writes = true;
    EXPECT_EQ(message_of(edit(lost, R"({"title":"Longer title"})")), fernlock::kSpanReadbackMessage);

    FakeStream refused(file);
    refused.fail_op = FERNLOCK_STREAM_WRITE;
    EXPECT_EQ(message_of(edit(refused, R"({"title":"U"})")), fernlock::kStreamFailedMessage);
}

// A stream whose reads after the span's own read-back show one byte changed:
// what a storage that does not keep what it acknowledged looks like.
struct DriftingStream {
    FakeStream fake;
    std::uint64_t drift_at = 0;  // the byte that reads back changed
    bool flushed = false;
    int reads_covering = 0;

    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        auto* self = static_cast<DriftingStream*>(user_data);
        // Taken before the call, because the read itself moves the position; afterwards it would
        // no longer say where the buffer starts in the file.
        const std::uint64_t from = self->fake.position;
        const std::int64_t answer = FakeStream::callback(&self->fake, op, offset, buffer, last);
        if (op == FERNLOCK_STREAM_FLUSH) self->flushed = true;
        // The counter comes last in the chain, so it rises only for a read after the flush that
        // really covers the chosen byte. The first such read, the span's own check, stays true;
        // from the second on the byte is changed.
        if (op == FERNLOCK_STREAM_READ && self->flushed && answer > 0 && from <= self->drift_at &&
            self->drift_at < from + static_cast<std::uint64_t>(answer) && ++self->reads_covering > 1) {
            // Only the caller's buffer is altered, never the stored data. Flipping 0x20 switches
            // the case of an ASCII letter, so "C" reads back as "c" and the entry remains valid
            // text with a wrong value.
            buffer[self->drift_at - from] ^= 0x20;
        }
        return answer;
    }
};

TEST(CafEdit, ReadBackMismatchIsRefused) {
    DriftingStream drifting{FakeStream(simple_file({{"title", "T"}}))};
    // The new value's first byte: header, desc, chan, then the info chunk's
    // header, count and "title\0".
    drifting.drift_at = 8 + 44 + 24 + 12 + 4 + 6;
    // The offset set above adds up to 98, where the "C" of this new value lands. If the builder's
    // chunk sizes change, the sum has to change with them.
    auto edits = json::parse(R"({"title":"Changed"})");
    ASSERT_TRUE(edits);
    fernlock::CallerStream stream(&DriftingStream::callback, &drifting, true);
    auto answer = caf::inspect_or_edit_caf(stream, &*edits);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), caf::kReadbackMessage);
    // Shows that both checks took place: one read by the span, which passed, and one by the CAF
    // code, which met the changed byte.
    EXPECT_EQ(drifting.reads_covering, 2);
}

// ---------------------------------------------------------------------------
// Files made by ffmpeg at test time, through the media adapter entry

namespace {

Bytes read_whole(const std::filesystem::path& path) {
    // Binary mode and the stream buffer iterators keep each byte as it is, with no newline
    // translation and no skipped whitespace. A file that cannot be opened gives an empty result.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Goes through the general media entry rather than the CAF function, so recognising the format is
// tested too. A null text becomes an empty span, which asks for a report without edits.
fernlock::Result<json::Json> adapt(FakeStream& fake, const char* edits) {
    auto stream = fake.stream();
    fernlock::media::EditsSpan span{edits, edits ? std::strlen(edits) : 0};
    return fernlock::media::adapt_media(stream, span);
}

}  // namespace

TEST(CafEdit, FfmpegFilesOpenAndTakeEdits) {
    // The spaces around the name keep a longer encoder name that contains it from matching. If
    // ffmpeg is missing, the name is not found either, so the test is skipped instead of failing.
    if (enginetest::run_output("ffmpeg -hide_banner -encoders 2>/dev/null").find(" alac ") == std::string::npos) {
        GTEST_SKIP() << "ffmpeg with ALAC is not available";
    }
    enginetest::TempDir dir("caf-ffmpeg");
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* file;
        const char* options;
        bool has_info;
    };
    // The last case drops the metadata and ffmpeg's own encoder tag, so that file has no title or
    // year to begin with and the edit has to add its first entries.
    const Case cases[] = {
        {"pcm.caf", "-c:a pcm_s16le -metadata title=Tone -metadata date=2020", true},
        {"alac.caf", "-c:a alac -metadata title=Tone -metadata date=2020", true},
        {"bare.caf", "-c:a pcm_s16le -fflags +bitexact -map_metadata -1", false},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.file;
        // With -nostdin ffmpeg does not wait for or swallow terminal input, and -y keeps it from
        // asking before it overwrites a file.
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                                    "sine=frequency=440:duration=0.5 " +
                                    std::string(c.options) + " -f caf -y '" + path.string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << c.file;
        const Bytes original = read_whole(path);

        FakeStream reading(original);
        reading.writable = false;
        auto report = adapt(reading, nullptr);
        ASSERT_TRUE(report) << c.file << ": " << report.error();
        EXPECT_EQ((*report)["format"], "Caf") << c.file;
        EXPECT_EQ((*report)["fields"]["title"], c.has_info ? "Tone" : "") << c.file;
        EXPECT_EQ((*report)["fields"]["year"], c.has_info ? "2020" : "") << c.file;

        // A second stream over the original bytes, this time writable, so the edit starts from the
        // same file as the inspection did.
        FakeStream writing(original);
        auto edited = adapt(writing, R"({"title":"Neu","year":"2024","__custom":{"Mood":["Calm"]}})");
        ASSERT_TRUE(edited) << c.file << ": " << edited.error();
        EXPECT_EQ((*edited)["fields"]["title"], "Neu") << c.file;
        EXPECT_EQ(other_chunks(writing.data), other_chunks(original)) << c.file;
        const auto entries = entries_of(writing.data);
        // ffmpeg's "date" stays the year's key.
        const bool date_kept = std::any_of(entries.begin(), entries.end(), [](const caf::CafInfoEntry& e) {
            return e.key == "date" && e.value == "2024";
        });
        // Works both ways: a stored "date" has to take the new year, while a file that had none
        // must not be given that key.
        EXPECT_EQ(date_kept, c.has_info) << c.file;
    }
}

}  // namespace caf_edit_test
