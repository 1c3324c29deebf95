/*
 * Keeps enough of the original stream to put it back after a failed edit. Calls on the handed-out
 * stream enter through a static function and reach answer, which has keep save the bytes that a
 * write or a cut is about to destroy and then forwards the call to inner_. The saving reads move
 * the application's only position, so keep restores it before the call goes on. undo later replays
 * the saved ranges straight to inner_, so its own writes are not journalled.
 */
#include "stream/journal.h"

#include <algorithm>
#include <iterator>

namespace fernlock {

// user_data is the journal's own address, set by stream(), so the journal must stay alive while
// that stream is in use.
std::int64_t StreamJournal::callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                     std::int64_t last) {
    return static_cast<StreamJournal*>(user_data)->answer(op, offset, buffer, last);
}

std::int64_t StreamJournal::answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last) {
    if (op == FERNLOCK_STREAM_WRITE && last > 0) {
        // A write carries no offset and lands at the current position, so the range to save starts
        // there. If saving fails, the write is refused before it reaches the application.
        auto at = caller_stream_position(inner_);
        if (!at || !keep(*at, *at + static_cast<std::uint64_t>(last))) return -1;
    } else if (op == FERNLOCK_STREAM_SET_LENGTH && offset >= 0) {
        auto length = caller_stream_length(inner_);
        if (!length) return -1;
        // Only a cut destroys bytes: going from 100 to 60 saves [60, 100), growing saves nothing.
        if (static_cast<std::uint64_t>(offset) < *length && !keep(static_cast<std::uint64_t>(offset), *length)) {
            return -1;
        }
    }
    auto result = inner_.invoke(static_cast<CallerStreamOp>(op), offset, buffer, last);
    if (!result) return -1;
    if (op == FERNLOCK_STREAM_WRITE || op == FERNLOCK_STREAM_SET_LENGTH) changed_ = true;
    return *result;
}

Status StreamJournal::keep(std::uint64_t from, std::uint64_t to) {
    // Bytes past the original length need no saving, as undo cuts them off.
    to = std::min(to, original_length_);
    if (exhausted_ || from >= to) return {};
    // Bytes not kept yet are still the original ones: every change passes here first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::uint64_t at = from;
    // The range before `next` may already cover `at`. With [10, 20) and [30, 35) kept, a request
    // for [15, 40) starts at 20 and leaves the gaps [20, 30) and [35, 40).
    auto next = kept_.upper_bound(at);
    if (next != kept_.begin()) {
        const auto before = std::prev(next);
        at = std::max(at, before->first + before->second.size());
    }
    for (; at < to; ++next) {
        const std::uint64_t gap_end = next == kept_.end() ? to : std::min(to, next->first);
        if (gap_end > at) gaps.emplace_back(at, gap_end);
        if (next == kept_.end()) break;
        at = std::max(at, next->first + next->second.size());
    }
    std::uint64_t wanted = 0;
    for (const auto& [start, end] : gaps) wanted += end - start;
    if (wanted == 0) return {};
    // kept_bytes_ never exceeds limit_, so the subtraction cannot wrap. Running out still answers
    // success: the edit goes on, and only undo will refuse.
    if (wanted > limit_ - kept_bytes_) {
        exhausted_ = true;
        kept_.clear();
        kept_bytes_ = 0;
        return {};
    }

    auto position = caller_stream_position(inner_);
    if (!position) return fail(position.take_error());
    for (const auto& [start, end] : gaps) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - start));
        if (auto moved = caller_stream_seek(inner_, SeekFrom::start(start)); !moved) return fail(moved.take_error());
        if (auto read = caller_stream_read_exact(inner_, bytes); !read) return read;
        // Counted before the move below empties the vector.
        kept_bytes_ += bytes.size();
        kept_.emplace(start, std::move(bytes));
    }
    if (auto back = caller_stream_seek(inner_, SeekFrom::start(*position)); !back) return fail(back.take_error());
    return {};
}

Status StreamJournal::undo() {
    if (!changed_) return {};
    if (exhausted_) return fail(kJournalExhaustedMessage);
    auto length = caller_stream_length(inner_);
    if (!length) return fail(length.take_error());
    // Grow back first, so that every kept range has room; cut last.
    if (*length < original_length_) {
        if (auto set = caller_stream_set_length(inner_, original_length_); !set) return set;
    }
    for (const auto& [start, bytes] : kept_) {
        if (auto moved = caller_stream_seek(inner_, SeekFrom::start(start)); !moved) return fail(moved.take_error());
        if (auto written = caller_stream_write_all(inner_, bytes); !written) return written;
    }
    if (*length > original_length_) {
        if (auto set = caller_stream_set_length(inner_, original_length_); !set) return set;
    }
    return caller_stream_flush(inner_);
}

}  // namespace fernlock
