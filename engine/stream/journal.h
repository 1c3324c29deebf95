// A record of what an edit changes in the caller stream, so that an edit
// that fails after it began to write can put the stream back as it was.
//
// The journal stands between the engine and the application's callback:
// before a write or a length change reaches the callback, the journal reads
// and keeps the bytes of the original stream that it is about to change
// (each byte once). Undoing writes those bytes back and restores the
// original length. Memory is bounded: once more than `limit` bytes would
// have to be kept (an edit that moves a large tail), the journal lets go of
// what it holds and can no longer undo; the application's staged copy is
// then the only safety, as before.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock {

// Most original bytes a journal keeps: a tag of 16 MiB replaced in place,
// with room to spare.
inline constexpr std::uint64_t kMaxJournalBytes = 33554432;

inline constexpr const char* kJournalExhaustedMessage = "The edit changed too much of the stream to be undone";

class StreamJournal {
public:
    // `inner` must outlive the journal; `original_length` is its length now.
    StreamJournal(CallerStream& inner, std::uint64_t original_length,
                  std::uint64_t limit = kMaxJournalBytes) noexcept
        : inner_(inner), original_length_(original_length), limit_(limit) {}

    StreamJournal(const StreamJournal&) = delete;
    StreamJournal& operator=(const StreamJournal&) = delete;

    // The stream to hand to the engine's modules in place of `inner`.
    CallerStream stream() { return CallerStream(&StreamJournal::callback, this, inner_.writable()); }

    // Whether a write or a length change reached the application.
    bool changed() const noexcept { return changed_; }

    // Puts every kept byte back and sets the original length. Fails when the
    // journal had to let go of its bytes or the stream fails.
    Status undo();

private:
    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last);
    std::int64_t answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last);
    // Keeps the original bytes of [from, to) not kept yet; the stream's
    // position is left where it was.
    Status keep(std::uint64_t from, std::uint64_t to);

    CallerStream& inner_;
    std::uint64_t original_length_;
    std::uint64_t limit_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> kept_;  // disjoint ranges by start
    std::uint64_t kept_bytes_ = 0;
    bool exhausted_ = false;
    bool changed_ = false;
};

}  // namespace fernlock
