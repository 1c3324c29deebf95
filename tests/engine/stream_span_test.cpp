/*
 * Runs a routine that replaces a span of bytes in a caller's stream against an in-memory fake, and
 * compares the resulting bytes with a splice done on a plain vector. The fake also logs the calls
 * made to it, so the tests can check order as well as outcome: when the length is set, when the
 * tail moves, and that a flush comes before the read-back. Further tests cover the size limits, a
 * stream that refuses writing, a failure at each call in turn, and callbacks that misreport or
 * lose data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_stream.h"
#include "stream/span.h"

namespace stream_span_test {

using fernlock::testing::FakeCall;
using fernlock::testing::FakeStream;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kFourGiB = FakeStream::kFourGiB;

// Fills the vector from a xorshift generator, so the same size and seed give the same bytes again
// and tests can rebuild the original instead of keeping a copy. The seed must not be zero:
// xorshift would stay at zero and a misplaced tail would go unnoticed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 0x9e3779b9u) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The model answer for an edit. It builds a new vector from the head, the replacement and the
// tail, so overlapping moves cannot affect it. The caller must keep start + old_length within
// data, as the iterators are not checked.
std::vector<std::uint8_t> spliced(const std::vector<std::uint8_t>& data, std::size_t start, std::size_t old_length,
                                  const std::vector<std::uint8_t>& replacement) {
    std::vector<std::uint8_t> out(data.begin(), data.begin() + start);
    out.insert(out.end(), replacement.begin(), replacement.end());
    out.insert(out.end(), data.begin() + start + old_length, data.end());
    return out;
}

// Success becomes an empty string, so a table can hold the expected outcome in one field, with ""
// meaning the edit must succeed.
std::string message_of(const fernlock::Status& status) { return status.ok() ? std::string() : status.error(); }

// A stream, a span and the replacement for it.
struct Edit {
    std::size_t size;
    std::uint64_t start;
    // start + old_length must stay within size for edits used in Replacements, where the tail is
    // found by unsigned subtraction and would wrap to a huge number.
    std::uint64_t old_length;
    std::size_t new_length;
};

// Makes a new stream over the fake for each call. The fake keeps the bytes and the call log, so
// callers inspect it afterwards.
fernlock::Status run(FakeStream& fake, const Edit& e, const std::vector<std::uint8_t>& replacement) {
    auto stream = fake.stream();
    return fernlock::replace_stream_span(stream, e.start, e.old_length, replacement);
}

}  // namespace

TEST(StreamSpan, Replacements) {
    struct Case {
        const char* name;
        Edit edit;
        std::size_t max_transfer;
    };
    // The tails of 2 MiB and 2 MiB + 1 sit on either side of a chunk boundary: the second leaves
    // one byte after two full chunks. In the "more than a chunk" rows the tail shifts by 1 MiB +
    // 1, so a chunk's old and new places do not overlap.
    const Case cases[] = {
        {"insert at the start", {1000, 0, 0, 100}, kMiB},
        {"remove", {1000, 100, 200, 0}, kMiB},
        {"grow in the middle", {5000, 10, 20, 300}, kMiB},
        {"shrink in the middle", {5000, 10, 300, 20}, kMiB},
        {"same length", {5000, 10, 20, 20}, kMiB},
        {"append at the very end", {1000, 1000, 0, 50}, kMiB},
        {"shrink the last bytes", {1000, 900, 100, 10}, kMiB},
        {"empty stream", {0, 0, 0, 10}, kMiB},
        {"nothing at all", {0, 0, 0, 0}, kMiB},
        {"grow, tail of 2 MiB", {10 + 5 + 2 * kMiB, 10, 5, 105}, kMiB},
        {"grow, tail of 2 MiB + 1", {10 + 5 + 2 * kMiB + 1, 10, 5, 105}, kMiB},
        {"shrink, tail of 2 MiB", {10 + 200 + 2 * kMiB, 10, 200, 7}, kMiB},
        {"shrink, tail of 2 MiB + 1", {10 + 200 + 2 * kMiB + 1, 10, 200, 7}, kMiB},
        {"grow by more than a chunk", {3 * kMiB + 3, 1, 1, kMiB + 2}, kMiB},
        {"shrink by more than a chunk", {3 * kMiB + 3, 1, kMiB + 2, 1}, kMiB},
        {"grow, one byte per call", {300, 5, 3, 40}, 1},
        {"shrink, one byte per call", {300, 5, 40, 3}, 1},
        {"uneven transfers", {2 * kMiB + 1, 3, 4, 5}, 65537},
    };
    for (const auto& c : cases) {
        const Edit& e = c.edit;
        const auto original = pattern(e.size);
        const auto replacement = pattern(e.new_length, 0x1234567u);
        FakeStream fake(original);
        fake.max_transfer = c.max_transfer;
        // Starts in the middle, so an edit that relied on the stream being at position 0 would
        // land in the wrong place.
        fake.position = e.size / 2;
        ASSERT_TRUE(run(fake, e, replacement).ok()) << c.name;
        const auto expected = spliced(original, e.start, e.old_length, replacement);
        EXPECT_TRUE(fake.data == expected) << c.name;
        // The read-back of the new bytes comes last, which leaves the position just behind them.
        EXPECT_EQ(fake.position, e.start + e.new_length) << c.name;

        // Length set before the tail moves up, after it moves down, not at all otherwise.
        const std::uint64_t tail = e.size - e.start - e.old_length;
        // Written bytes are split by whether the length had been set yet. Growing 20 bytes to 300
        // at offset 10 of 5000 leaves a tail of 4970, so 5270 bytes must be written after the
        // length is set. Shrinking 300 to 20 there writes the tail of 4690 before it and 20 bytes
        // after.
        std::uint64_t written_before = 0, written_after = 0, read_before_flush_max = 0, read_after_flush = 0;
        bool set = false, flushed = false;
        for (const FakeCall& call : fake.calls) {
            if (call.op == FERNLOCK_STREAM_SET_LENGTH) set = true;
            if (call.op == FERNLOCK_STREAM_FLUSH) flushed = true;
            if (call.op == FERNLOCK_STREAM_WRITE) (set ? written_after : written_before) += call.answer;
            if (call.op == FERNLOCK_STREAM_READ) {
                if (flushed) read_after_flush += call.answer;
                else read_before_flush_max = std::max<std::uint64_t>(read_before_flush_max, call.last);
            }
        }
        // Holds for the empty edit on an empty stream too: one flush is expected even when no
        // bytes change.
        EXPECT_EQ(fake.count(FERNLOCK_STREAM_FLUSH), 1u) << c.name;
        EXPECT_EQ(read_after_flush, e.new_length) << c.name;  // the read-back
        EXPECT_LE(read_before_flush_max, kMiB) << c.name;     // the tail moves in 1 MiB chunks
        if (e.new_length > e.old_length) {
            EXPECT_EQ(written_before, 0u) << c.name;
            EXPECT_EQ(written_after, tail + e.new_length) << c.name;
        } else if (e.new_length < e.old_length) {
            EXPECT_EQ(written_before, tail) << c.name;
            EXPECT_EQ(written_after, e.new_length) << c.name;
        } else {
            // With equal lengths the tail stays where it is, so the set flag is never raised and
            // the replacement counts as written before.
            EXPECT_EQ(fake.count(FERNLOCK_STREAM_SET_LENGTH), 0u) << c.name;
            EXPECT_EQ(written_before, e.new_length) << c.name;
        }
    }
}

TEST(StreamSpan, SeveralCallsOnOneStream) {
    auto model = pattern(4096);
    FakeStream fake(model);
    auto stream = fake.stream();
    const auto tag = pattern(700, 7);
    const std::vector<std::uint8_t> size_field = {0, 0, 0x12, 0x34};
    ASSERT_TRUE(fernlock::replace_stream_span(stream, 100, 300, tag).ok());
    ASSERT_TRUE(fernlock::replace_stream_span(stream, 4, 4, size_field).ok());
    // The model still has its first size of 4096 here, while the stream has grown by 400 to 4496.
    // The start is therefore 4486, and the ten bytes removed are the last ones. A length
    // remembered from the first call would put this span out of bounds.
    ASSERT_TRUE(fernlock::replace_stream_span(stream, model.size() + 400 - 10, 10, {}).ok());  // at the new end
    model = spliced(model, 100, 300, tag);
    model = spliced(model, 4, 4, size_field);
    model.resize(model.size() - 10);
    EXPECT_TRUE(fake.data == model);
}

TEST(StreamSpan, BoundsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        std::uint64_t length;  // the rest beyond the real bytes is virtual
        std::uint64_t start;   // from the end when from_end is set
        bool from_end;
        std::uint64_t old_length;
        std::size_t new_length;
        std::string message;
    };
    // The limits themselves are allowed and one more is refused: growing 50 bytes to 51 in a 4 GiB
    // stream gives 4 GiB + 1. The span of ~0 bytes guards against wraparound, since 50 + (2^64 -
    // 1) is 49 in 64 bits and would pass a plain comparison with the length of 100.
    const Case cases[] = {
        {"stream over 4 GiB", kFourGiB + 1, 4, true, 4, 4, fernlock::kSpanBoundsMessage},
        {"start past the end", 100, 101, false, 0, 1, fernlock::kSpanBoundsMessage},
        {"span past the end", 100, 50, false, 51, 1, fernlock::kSpanBoundsMessage},
        {"span far past the end", 100, 50, false, ~std::uint64_t{0}, 1, fernlock::kSpanBoundsMessage},
        {"new bytes over 16 MiB", 100, 0, false, 0, 16 * kMiB + 1, fernlock::kSpanBoundsMessage},
        {"append one byte to 4 GiB", kFourGiB, 0, true, 0, 1, fernlock::kEditedStreamTooLargeMessage},
        {"grow past 4 GiB", kFourGiB, 100, true, 50, 51, fernlock::kEditedStreamTooLargeMessage},
        {"grow to exactly 4 GiB", kFourGiB - 10, 20, true, 0, 10, ""},
        {"shrink a 4 GiB stream", kFourGiB, 100, true, 60, 10, ""},
        {"rewrite the last bytes of 4 GiB", kFourGiB, 8, true, 8, 8, ""},
        {"new bytes of exactly 16 MiB", 1000, 500, false, 100, 16 * kMiB, ""},
    };
    for (const auto& c : cases) {
        // At most the last 1000 bytes are real and the prefix stands for the rest, so a 4 GiB
        // stream needs no such memory. Rows with a large length must therefore edit near the end.
        const std::size_t real = static_cast<std::size_t>(std::min<std::uint64_t>(c.length, 1000));
        FakeStream fake(pattern(real));
        fake.virtual_prefix = c.length - real;
        // Comes to 4 GiB except in the row whose stream is one byte longer, where the end must
        // still be reachable.
        fake.max_position = std::max(kFourGiB, c.length);
        const auto before = fake.data;
        const std::uint64_t start = c.from_end ? c.length - c.start : c.start;
        const auto replacement = pattern(c.new_length, 99);
        auto stream = fake.stream();
        auto status = fernlock::replace_stream_span(stream, start, c.old_length, replacement);
        EXPECT_EQ(message_of(status), c.message) << c.name;
        EXPECT_FALSE(fake.touched_virtual) << c.name;
        if (!status.ok()) {
            ASSERT_EQ(fake.calls.size(), 1u) << c.name;  // the Length query, nothing else
            EXPECT_EQ(fake.data, before) << c.name;
        } else {
            EXPECT_EQ(fake.length(), c.length - c.old_length + c.new_length) << c.name;
            // Turns a stream offset into an index into the real bytes. For a length of 4 GiB - 10
            // and a start 20 before the end, the index is 980.
            const std::size_t at = static_cast<std::size_t>(start - fake.virtual_prefix);
            EXPECT_TRUE(fake.data == spliced(before, at, c.old_length, replacement)) << c.name;
        }
    }
}

TEST(StreamSpan, ReadOnlyStreamIsNeverWritten) {
    // One edit each that grows, shrinks and keeps the length, because they begin with different
    // steps and each must be refused before it changes anything.
    const Edit edits[] = {{2000, 10, 5, 50}, {2000, 10, 50, 5}, {2000, 10, 5, 5}};
    for (const Edit& e : edits) {
        FakeStream fake(pattern(e.size));
        fake.writable = false;
        auto status = run(fake, e, pattern(e.new_length, 5));
        EXPECT_EQ(message_of(status), fernlock::kReadOnlyStreamMessage) << e.new_length;
        EXPECT_EQ(fake.count(FERNLOCK_STREAM_WRITE) + fake.count(FERNLOCK_STREAM_SET_LENGTH), 0u);
        EXPECT_TRUE(fake.data == pattern(e.size));
        if (e.new_length > e.old_length) { EXPECT_EQ(fake.calls.size(), 1u); }  // refused right after Length
    }
}

// Whichever call fails or is cancelled, the routine stops right there with
// the stream's text, and a failure before the flush means no read-back.
TEST(StreamSpan, FailureAtEveryCall) {
    const Edit edits[] = {
        {10 + 5 + 2 * kMiB + 1, 10, 5, 105},    // grow
        {10 + 200 + 2 * kMiB + 1, 10, 200, 7},  // shrink
        {1000, 10, 20, 20},                     // same length
    };
    for (const Edit& e : edits) {
        const auto replacement = pattern(e.new_length, 3);
        // A run without failures records the full call sequence. The fakes below start from the
        // same bytes, so they follow it up to the failing call and k can index it.
        FakeStream reference(pattern(e.size));
        ASSERT_TRUE(run(reference, e, replacement).ok());
        std::size_t flush_at = 0;
        while (reference.calls[flush_at].op != FERNLOCK_STREAM_FLUSH) ++flush_at;
        for (std::size_t k = 0; k < reference.calls.size(); ++k) {
            FakeStream fake(pattern(e.size));
            // The first k calls succeed and the next one fails, so exactly k + 1 calls are
            // expected. One more would mean the routine carried on after the failure.
            fake.cancel_after = k;
            EXPECT_EQ(message_of(run(fake, e, replacement)), fernlock::kStreamFailedMessage) << e.new_length << " " << k;
            EXPECT_EQ(fake.calls.size(), k + 1) << e.new_length << " " << k;
            // When k equals flush_at the failing call is the flush itself, which is logged, so the
            // count is checked just for earlier failures.
            if (k < flush_at) { EXPECT_EQ(fake.count(FERNLOCK_STREAM_FLUSH), 0u); }
        }
    }
}

TEST(StreamSpan, MisbehavingCallbacks) {
    const Edit grow{3 * kMiB, 10, 5, 105};
    const Edit shrink{3 * kMiB, 10, 200, 7};
    const Edit same{1000, 10, 20, 20};
    struct Case {
        const char* name;
        Edit edit;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*knob)(FakeStream&);
        std::string message;
    };
    // The same fault shows up in different places depending on the edit. An over-reported count is
    // caught on a read when growing, which has to read the tail first, but on a write when the
    // length stays the same. Lost writes are reported as successful, so it is the read-back that
    // finds them.
    const Case cases[] = {
        {"short read while moving up", grow, [](FakeStream& f) { f.end_at = 2 * kMiB; }, fernlock::kFillBufferMessage},
        {"short read while moving down", shrink, [](FakeStream& f) { f.end_at = 2 * kMiB; },
         fernlock::kFillBufferMessage},
        {"zero write while moving", shrink, [](FakeStream& f) { f.zero_writes = true; }, fernlock::kWriteBufferMessage},
        {"over-reported read", grow, [](FakeStream& f) { f.over_report = 1; }, fernlock::kInvalidReadCountMessage},
        {"over-reported write", same, [](FakeStream& f) { f.over_report = 1; }, fernlock::kInvalidWriteCountMessage},
        {"set length refused", grow,
         [](FakeStream& f) {
             f.fail_op = FERNLOCK_STREAM_SET_LENGTH;
             f.fail_result = -22;
         },
         fernlock::kStreamFailedMessage},
        {"flush refused", same, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_FLUSH; }, fernlock::kStreamFailedMessage},
        {"writes silently lost", same, [](FakeStream& f) { f.lose_writes = true; }, fernlock::kSpanReadbackMessage},
        {"moved writes lost", grow, [](FakeStream& f) { f.lose_writes = true; }, fernlock::kSpanReadbackMessage},
    };
    for (const auto& c : cases) {
        FakeStream fake(pattern(c.edit.size));
        c.knob(fake);
        EXPECT_EQ(message_of(run(fake, c.edit, pattern(c.edit.new_length, 11))), c.message) << c.name;
    }
}

}  // namespace stream_span_test
