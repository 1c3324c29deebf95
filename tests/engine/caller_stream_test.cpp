/*
 * Drives the caller-stream functions against an in-memory fake that answers their calls and
 * records them. A test sets the fake's knobs and position, takes a stream from it, runs an
 * operation and then checks two things: the result or its exact message, and the trace left in the
 * fake's calls, position and data. The trace matters because much of the contract is about what
 * must not happen, such as a retry after a failure or a call with an offset that cannot fit. Table
 * rows build their own fakes, so nothing carries over between rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_stream.h"
#include "stream/caller_stream.h"

namespace caller_stream_test {

using fernlock::BoundedReader;
using fernlock::SeekFrom;
using fernlock::testing::FakeCall;
using fernlock::testing::FakeStream;

namespace {

// Xorshift from a fixed nonzero seed (zero would stay zero for good). The bytes are the same on
// each run, and a chunk stored in the wrong place shows up as a mismatch, which a constant fill
// would hide. A shorter pattern is a prefix of a longer one.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Works for a Status as well as a Result because it touches only ok() and error(). Success maps to
// the empty string, so a table needs just one message column, where "" means the call must
// succeed.
template <class R>
std::string message_of(const R& result) {
    return result.ok() ? std::string() : result.error();
}

// The smallest unsigned value with no int64_t counterpart, one above the largest offset that can
// be passed on.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

}  // namespace

// Short transfers are no error here: the function keeps calling until all 100 bytes are in. It
// fails when the stream ends first, as with end_at 60, or when a call claims more bytes than it
// was asked for, which could otherwise push the fill position past the buffer.
TEST(CallerStream, ReadExact) {
    const auto bytes = pattern(100);
    struct Case {
        const char* name;
        std::size_t max_transfer;
        std::optional<std::uint64_t> end_at;
        std::int64_t over_report;
        std::optional<std::size_t> cancel_after;
        std::string message;
    };
    const Case cases[] = {
        {"all at once", 1 << 20, {}, 0, {}, ""},
        {"one byte per call", 1, {}, 0, {}, ""},
        {"end in the middle", 7, 60, 0, {}, fernlock::kFillBufferMessage},
        {"count above the one asked", 1 << 20, {}, 1, {}, fernlock::kInvalidReadCountMessage},
        {"cancelled after 40 one-byte reads", 1, {}, 0, 40, fernlock::kStreamFailedMessage},
    };
    for (const auto& c : cases) {
        FakeStream fake(bytes);
        fake.max_transfer = c.max_transfer;
        fake.end_at = c.end_at;
        fake.over_report = c.over_report;
        fake.cancel_after = c.cancel_after;
        auto stream = fake.stream();
        std::vector<std::uint8_t> got(100);
        auto status = fernlock::caller_stream_read_exact(stream, got);
        EXPECT_EQ(message_of(status), c.message) << c.name;
        // The buffer is compared on success only, since a read that fails midway may already have
        // filled part of it.
        if (status.ok()) { EXPECT_EQ(got, bytes) << c.name; }
        // Forty calls succeed and the 41st reports the cancellation, so the list must hold 41
        // entries. A 42nd would mean the loop went on after a failure.
        if (c.cancel_after) { EXPECT_EQ(fake.calls.size(), *c.cancel_after + 1) << c.name; }  // gave up at once
    }
}

// A callback result below zero means failure whatever its value, not just -1. INT64_MIN is among
// the values because it has no positive counterpart and its low 32 bits are zero, so negating or
// narrowing the result before the sign test would go wrong there.
TEST(CallerStream, EveryNegativeResultFailsEveryOperation) {
    using Op = fernlock::Status (*)(fernlock::CallerStream&);
    struct Case {
        std::uint32_t op;
        Op run;
    };
    const Case cases[] = {
        {FERNLOCK_STREAM_READ,
         [](fernlock::CallerStream& s) -> fernlock::Status {
             std::uint8_t b[4];
             // The byte count is dropped so that operations returning a Result fit the same Op
             // signature as those returning a Status. The lambdas capture nothing, which is what
             // lets them convert to a plain function pointer.
             auto r = fernlock::caller_stream_read(s, b);
             return r.ok() ? fernlock::Status() : fernlock::fail(r.error());
         }},
        {FERNLOCK_STREAM_WRITE,
         [](fernlock::CallerStream& s) {
             const std::uint8_t b[4] = {1, 2, 3, 4};
             return fernlock::caller_stream_write_all(s, b);
         }},
        {FERNLOCK_STREAM_SEEK, [](fernlock::CallerStream& s) { return fernlock::caller_stream_rewind(s); }},
        {FERNLOCK_STREAM_LENGTH,
         [](fernlock::CallerStream& s) -> fernlock::Status {
             auto r = fernlock::caller_stream_length(s);
             return r.ok() ? fernlock::Status() : fernlock::fail(r.error());
         }},
        {FERNLOCK_STREAM_SET_LENGTH, [](fernlock::CallerStream& s) { return fernlock::caller_stream_set_length(s, 2); }},
        {FERNLOCK_STREAM_FLUSH, [](fernlock::CallerStream& s) { return fernlock::caller_stream_flush(s); }},
    };
    for (const auto& c : cases) {
        for (std::int64_t negative : {std::int64_t{-1}, std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
            FakeStream fake(pattern(8));
            fake.fail_op = c.op;
            fake.fail_result = negative;
            auto stream = fake.stream();
            EXPECT_EQ(message_of(c.run(stream)), fernlock::kStreamFailedMessage) << c.op << " " << negative;
            EXPECT_EQ(fake.calls.size(), 1u) << c.op;  // never retried
            // The same operation on an untouched fake must succeed. Without this control, an
            // operation that failed for some other reason would pass the checks above.
            FakeStream healthy(pattern(8));
            auto ok_stream = healthy.stream();
            EXPECT_TRUE(c.run(ok_stream).ok()) << c.op;
        }
    }
}

TEST(CallerStream, SingleReadAndByte) {
    FakeStream fake(pattern(3));
    fake.max_transfer = 2;
    auto stream = fake.stream();
    std::uint8_t buffer[10];
    // A plain read makes one call and accepts what it gets: 10 bytes asked, 2 delivered because of
    // max_transfer, and no second call to fill the rest. That is the difference from the exact
    // read.
    auto first = fernlock::caller_stream_read(stream, buffer);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 2u);  // one call, whatever it hands out
    EXPECT_EQ(fake.calls.back().last, 10);
    auto byte = fernlock::caller_stream_read_byte(stream);
    ASSERT_TRUE(byte.ok());
    EXPECT_EQ(*byte, std::optional<std::uint8_t>(fake.data[2]));
    EXPECT_EQ(fake.calls.back().last, 1);
    // The end of the data is a successful result that holds no value, so a caller can tell it from
    // a failed callback. All 3 bytes are used up by now, and the end is learned from a third read
    // call.
    auto end = fernlock::caller_stream_read_byte(stream);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_READ), 3u);
}

// The limit cuts the result without an error: 3 MiB of data with a limit of 5 gives the first five
// bytes. A caller that must reject oversized input therefore can't rely on a failure from this
// function.
TEST(CallerStream, ReadToEndIsBoundedByTheLimit) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t limit;
        std::size_t max_transfer;
        std::size_t expected;
    };
    // The large case is 3145745 bytes, so at 1 MiB a call it needs three full transfers and a last
    // one of 17 bytes. The row with 100 bytes and a limit of 100 covers the edge where data and
    // limit run out together.
    const Case cases[] = {
        {"empty", 0, 100, 1 << 20, 0},
        {"short of the limit", 50, 100, 1 << 20, 50},
        {"exactly the limit", 100, 100, 1 << 20, 100},
        {"longer than the limit", 3 << 20, 5, 1 << 20, 5},
        {"several MiB in 1 MiB calls", (3 << 20) + 17, 16 << 20, 1 << 20, (3 << 20) + 17},
        {"one byte per call", 300, 1000, 1, 300},
        {"limit zero", 10, 0, 1 << 20, 0},
    };
    for (const auto& c : cases) {
        FakeStream fake(pattern(c.size));
        fake.max_transfer = c.max_transfer;
        auto stream = fake.stream();
        auto got = fernlock::caller_stream_read_to_end(stream, c.limit);
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(*got, std::vector<std::uint8_t>(fake.data.begin(), fake.data.begin() + c.expected)) << c.name;
        for (const FakeCall& call : fake.calls) {
            ASSERT_EQ(call.op, FERNLOCK_STREAM_READ);
            // This bounds each request on its own. The sum over all requests is bounded by the
            // position checks below, because many small requests could pass here and still run
            // over the limit.
            EXPECT_LE(static_cast<std::uint64_t>(call.last), c.limit) << c.name;
        }
        // Never asks beyond the limit; a used-up limit ends without another call.
        if (c.expected == c.limit) { EXPECT_EQ(fake.position, c.limit) << c.name; }
        EXPECT_LE(fake.position, c.limit) << c.name;
    }
}

// Bytes gathered before a failure are not handed out. With 1000 bytes a call, three calls succeed,
// the fourth is cancelled, and the result carries only the message.
TEST(CallerStream, ReadToEndFailures) {
    struct Case {
        const char* name;
        std::size_t max_transfer;
        std::int64_t over_report;
        std::optional<std::size_t> cancel_after;
        std::string message;
    };
    const Case cases[] = {
        {"cancelled mid-way", 1000, 0, 3, fernlock::kStreamFailedMessage},
        {"over-reported", 1000, 1, {}, fernlock::kInvalidReadCountMessage},
    };
    for (const auto& c : cases) {
        FakeStream fake(pattern(10000));
        fake.max_transfer = c.max_transfer;
        fake.over_report = c.over_report;
        fake.cancel_after = c.cancel_after;
        auto stream = fake.stream();
        EXPECT_EQ(message_of(fernlock::caller_stream_read_to_end(stream, 1 << 20)), c.message) << c.name;
    }
}

TEST(CallerStream, ReadText) {
    struct Case {
        std::string bytes;
        std::uint64_t limit;
        std::string expected;  // the text, or the message
        bool ok;
    };
    // The literal "\xff" "abc" is split because a hex escape swallows every hex digit after it,
    // and a, b and c are hex digits. In the row with limit 4, the five bytes 63 61 66 c3 a9 are
    // cut after c3, which leaves an incomplete character.
    const Case cases[] = {
        {"caf\xc3\xa9", 100, "caf\xc3\xa9", true},
        {"caf\xc3", 100, fernlock::kStreamNotUtf8Message, false},
        {"\xff" "abc", 100, fernlock::kStreamNotUtf8Message, false},
        {"caf\xc3\xa9", 4, fernlock::kStreamNotUtf8Message, false},  // the limit cuts the character
        {"", 100, "", true},
    };
    for (const auto& c : cases) {
        FakeStream fake(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
        // One byte per call spreads the two bytes of the accented letter over two reads. The text
        // must therefore be judged as a whole, as a check on each piece would reject valid input.
        fake.max_transfer = 1;
        auto stream = fake.stream();
        auto text = fernlock::caller_stream_read_text(stream, c.limit);
        EXPECT_EQ(text.ok(), c.ok) << c.bytes;
        EXPECT_EQ(text.ok() ? *text : text.error(), c.expected) << c.bytes;
    }
}

TEST(CallerStream, BoundedReader) {
    FakeStream fake(pattern(100));
    auto stream = fake.stream();
    // The reader counts down its own bound of 10 while the stream behind it holds 100 bytes. After
    // the exact read of 6, a read into 8 bytes is trimmed to the remaining 4.
    BoundedReader reader(stream, 10);
    std::uint8_t first[6];
    ASSERT_TRUE(reader.read_exact(first).ok());
    EXPECT_EQ(fake.calls.back().last, 6);
    std::uint8_t more[8];
    auto got = reader.read(more);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(fake.calls.back().last, 4);  // asks only for what is left of the bound
    const auto calls = fake.calls.size();
    // With the bound used up, an exact read fails with the same message as at a real end of
    // stream, and a single byte read reports the end. The call count saved above proves that
    // neither reached the callback.
    EXPECT_EQ(message_of(reader.read_exact(more)), fernlock::kFillBufferMessage);
    auto byte = reader.read_byte();
    ASSERT_TRUE(byte.ok());
    EXPECT_FALSE(byte->has_value());
    EXPECT_EQ(fake.calls.size(), calls);  // an exhausted bound is the end, no call
    EXPECT_EQ(fake.position, 10u);
}

TEST(CallerStream, Seeks) {
    struct Case {
        const char* name;
        std::function<fernlock::Result<std::uint64_t>(fernlock::CallerStream&)> run;
        // The braces in the table fill op, offset, last and answer in that order. For a seek, last
        // is the origin: 0 for the start, 1 for the end and 2 for the current position, which is
        // not the order of the usual SEEK_CUR and SEEK_END values.
        FakeCall expected;  // answer: the new position
    };
    const Case cases[] = {
        {"start", [](auto& s) { return fernlock::caller_stream_seek(s, SeekFrom::start(7)); }, {2, 7, 0, 7}},
        {"end", [](auto& s) { return fernlock::caller_stream_seek(s, SeekFrom::end(-3)); }, {2, -3, 1, 17}},
        {"current", [](auto& s) { return fernlock::caller_stream_seek(s, SeekFrom::current(4)); }, {2, 4, 2, 9}},
        {"position", [](auto& s) { return fernlock::caller_stream_position(s); }, {2, 0, 2, 5}},
        {"rewind",
         [](auto& s) -> fernlock::Result<std::uint64_t> {
             // Rewinding gives back only a status, so the lambda supplies the expected position
             // itself. For this row and the relative one, the comparison of the result proves
             // nothing, and the check of fake.position at the end of the loop does the work.
             auto st = fernlock::caller_stream_rewind(s);
             if (!st) return fernlock::fail(st.error());
             return std::uint64_t{0};
         },
         {2, 0, 0, 0}},
        {"relative",
         [](auto& s) -> fernlock::Result<std::uint64_t> {
             auto st = fernlock::caller_stream_seek_relative(s, -2);
             if (!st) return fernlock::fail(st.error());
             return std::uint64_t{3};
         },
         {2, -2, 2, 3}},
    };
    for (const auto& c : cases) {
        FakeStream fake(pattern(20));
        // Starting at 5 of 20 bytes gives the origins different answers: end - 3 is 17, current +
        // 4 is 9, and relative - 2 is 3. From position 0, a mix-up of start and current would go
        // unnoticed.
        fake.position = 5;
        auto stream = fake.stream();
        auto got = c.run(stream);
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(*got, static_cast<std::uint64_t>(c.expected.answer)) << c.name;
        ASSERT_EQ(fake.calls.size(), 1u) << c.name;
        const FakeCall& call = fake.calls[0];
        EXPECT_EQ(call.op, c.expected.op) << c.name;
        EXPECT_EQ(call.offset, c.expected.offset) << c.name;
        EXPECT_EQ(call.last, c.expected.last) << c.name;
        EXPECT_EQ(fake.position, static_cast<std::uint64_t>(c.expected.answer)) << c.name;
    }
}

TEST(CallerStream, OffsetsThatDoNotFitAreRefusedBeforeAnyCall) {
    FakeStream fake(pattern(4));
    auto stream = fake.stream();
    EXPECT_EQ(message_of(fernlock::caller_stream_seek(stream, SeekFrom::start(kTwoTo63))),
              fernlock::kNumberTooLargeMessage);
    EXPECT_EQ(message_of(fernlock::caller_stream_set_length(stream, kTwoTo63)), fernlock::kNumberTooLargeMessage);
    EXPECT_TRUE(fake.calls.empty());
    // The largest signed offset is the callback's to judge (and it refuses beyond 4 GiB).
    EXPECT_EQ(message_of(fernlock::caller_stream_seek(stream, SeekFrom::start(kTwoTo63 - 1))),
              fernlock::kStreamFailedMessage);
    ASSERT_EQ(fake.calls.size(), 1u);
    // 2^63 - 1 still fits and must arrive unchanged, which puts the boundary of the local check
    // exactly between this value and the refused 2^63.
    EXPECT_EQ(fake.calls[0].offset, std::numeric_limits<std::int64_t>::max());
}

TEST(CallerStream, LengthBySeekingKeepsThePosition) {
    FakeStream fake(pattern(1000));
    fake.position = 321;
    auto stream = fake.stream();
    // The length is found with three seeks: ask for the current position, go to the end and read
    // the answer there, then return to the saved 321. The order matters, because the position is
    // lost once the seek to the end has run.
    auto length = fernlock::caller_stream_length_by_seeking(stream);
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(*length, 1000u);
    EXPECT_EQ(fake.position, 321u);
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[0].last, 2);  // current
    EXPECT_EQ(fake.calls[1].last, 1);  // end
    EXPECT_EQ(fake.calls[2].last, 0);  // start, the saved position
    EXPECT_EQ(fake.calls[2].offset, 321);

    FakeStream failing(pattern(1000));
    failing.fail_op = FERNLOCK_STREAM_SEEK;
    // The third seek is the one that restores the position. If it fails, the whole query fails
    // even though the length is already known, since the caller would otherwise go on from the
    // wrong place.
    failing.fail_on_nth = 3;
    auto failing_stream = failing.stream();
    EXPECT_EQ(message_of(fernlock::caller_stream_length_by_seeking(failing_stream)), fernlock::kStreamFailedMessage);

    FakeStream direct(pattern(77));
    auto direct_stream = direct.stream();
    auto direct_length = fernlock::caller_stream_length(direct_stream);
    ASSERT_TRUE(direct_length.ok());
    EXPECT_EQ(*direct_length, 77u);
    EXPECT_EQ(direct.calls.size(), 1u);
}

// Writing loops over short transfers like the exact read. A call that accepts zero bytes must end
// the loop with an error, or it would repeat forever, and a count above the one offered is
// refused.
TEST(CallerStream, WriteAll) {
    const auto bytes = pattern(50);
    struct Case {
        const char* name;
        bool writable;
        std::size_t max_transfer;
        std::int64_t over_report;
        bool zero_writes;
        std::optional<std::size_t> cancel_after;
        std::string message;
    };
    const Case cases[] = {
        {"all at once", true, 1 << 20, 0, false, {}, ""},
        {"one byte per call", true, 1, 0, false, {}, ""},
        {"read-only", false, 1 << 20, 0, false, {}, fernlock::kReadOnlyStreamMessage},
        {"count above the one offered", true, 1 << 20, 1, false, {}, fernlock::kInvalidWriteCountMessage},
        {"writes nothing", true, 1 << 20, 0, true, {}, fernlock::kWriteBufferMessage},
        {"cancelled mid-way", true, 4, 0, false, 5, fernlock::kStreamFailedMessage},
    };
    for (const auto& c : cases) {
        FakeStream fake(std::vector<std::uint8_t>(10, 0xee));
        fake.writable = c.writable;
        fake.max_transfer = c.max_transfer;
        fake.over_report = c.over_report;
        fake.zero_writes = c.zero_writes;
        fake.cancel_after = c.cancel_after;
        fake.position = 5;
        auto stream = fake.stream();
        auto status = fernlock::caller_stream_write_all(stream, bytes);
        EXPECT_EQ(message_of(status), c.message) << c.name;
        if (status.ok()) {
            // The 50 bytes start at position 5 of a 10-byte stream, so they replace the last five
            // 0xee bytes and extend the data to 55.
            EXPECT_EQ(std::vector<std::uint8_t>(fake.data.begin() + 5, fake.data.end()), bytes) << c.name;
            EXPECT_EQ(fake.position, 55u) << c.name;
        }
        if (!c.writable) { EXPECT_TRUE(fake.calls.empty()) << c.name; }
        // Five calls of 4 bytes land before the cancellation, so the data ends at 5 + 20 = 25
        // bytes.
        if (c.cancel_after) { EXPECT_EQ(fake.data.size(), 5u + 4 * *c.cancel_after) << c.name; }  // nothing rolled back
    }
}

TEST(CallerStream, SetLengthAndFlush) {
    FakeStream fake(pattern(10));
    auto stream = fake.stream();
    ASSERT_TRUE(fernlock::caller_stream_set_length(stream, 4).ok());
    EXPECT_EQ(fake.data.size(), 4u);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].offset, 4);  // the length travels in the offset argument
    ASSERT_TRUE(fernlock::caller_stream_flush(stream).ok());
    EXPECT_EQ(fake.calls.back().op, FERNLOCK_STREAM_FLUSH);

    FakeStream read_only(pattern(10));
    read_only.writable = false;
    auto ro = read_only.stream();
    // A stream without write support is refused before any callback runs, so the data keeps its 10
    // bytes.
    EXPECT_EQ(message_of(fernlock::caller_stream_set_length(ro, 4)), fernlock::kReadOnlyStreamMessage);
    EXPECT_TRUE(read_only.calls.empty());
    EXPECT_EQ(read_only.data.size(), 10u);
}

}  // namespace caller_stream_test
