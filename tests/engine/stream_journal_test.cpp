// The journal behind a failed edit: whatever a sequence of span
// replacements and length changes did to the stream, undoing puts back the
// original bytes and length, also when the application moves one byte per
// call; an edit that changed more than the journal may keep cannot be
// undone and says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "fake_stream.h"
#include "stream/journal.h"
#include "stream/span.h"

namespace stream_journal_test {

namespace {

using Bytes = std::vector<std::uint8_t>;
using fernlock::CallerStream;
using fernlock::StreamJournal;
using fernlock::testing::FakeStream;

Bytes counting(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return out;
}

struct Case {
    const char* name;
    std::function<void(CallerStream&)> edit;
};

}  // namespace

TEST(StreamJournal, UndoPutsBackEveryByteAndTheLength) {
    const Bytes original = counting(3000, 5);
    const Case cases[] = {
        {"grow in the middle",
         [](CallerStream& s) { ASSERT_TRUE(fernlock::replace_stream_span(s, 100, 10, counting(700, 1))); }},
        {"shrink at the start", [](CallerStream& s) { ASSERT_TRUE(fernlock::replace_stream_span(s, 0, 900, Bytes(3, 9))); }},
        {"append, then rewrite the head",
         [](CallerStream& s) {
             ASSERT_TRUE(fernlock::replace_stream_span(s, 3000, 0, counting(50, 2)));
             ASSERT_TRUE(fernlock::replace_stream_span(s, 0, 20, counting(20, 3)));
         }},
        {"cut, grow back and overwrite",
         [](CallerStream& s) {
             ASSERT_TRUE(fernlock::caller_stream_set_length(s, 10));
             ASSERT_TRUE(fernlock::caller_stream_set_length(s, 5000));
             ASSERT_TRUE(fernlock::replace_stream_span(s, 2000, 100, counting(100, 4)));
         }},
    };
    for (std::size_t transfer : {std::size_t{1}, std::size_t{1048576}}) {
        for (const auto& c : cases) {
            FakeStream fake(original);
            fake.max_transfer = transfer;
            auto inner = fake.stream();
            StreamJournal journal(inner, original.size());
            auto stream = journal.stream();
            c.edit(stream);
            ASSERT_NE(fake.data, original) << c.name;
            EXPECT_TRUE(journal.changed()) << c.name;
            ASSERT_TRUE(journal.undo()) << c.name;
            EXPECT_EQ(fake.data, original) << c.name << ", " << transfer << " bytes per call";
        }
    }
}

TEST(StreamJournal, AnEditBeyondTheLimitCannotBeUndone) {
    const Bytes original = counting(3000, 5);
    FakeStream fake(original);
    auto inner = fake.stream();
    StreamJournal journal(inner, original.size(), 1000);
    auto stream = journal.stream();
    // Inserting at the start moves all 3000 bytes of the tail.
    ASSERT_TRUE(fernlock::replace_stream_span(stream, 0, 0, Bytes(10, 1)));
    const auto undone = journal.undo();
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), fernlock::kJournalExhaustedMessage);
    EXPECT_EQ(fake.data.size(), original.size() + 10);
}

}  // namespace stream_journal_test
