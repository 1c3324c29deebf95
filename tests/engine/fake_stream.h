// An application-side caller stream for the engine tests: bytes in memory,
// the position kept on the callback's side, and knobs for the ways a real
// callback can misbehave or refuse.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fernlock.h"
#include "stream/caller_stream.h"

namespace fernlock::testing {

struct FakeCall {
    std::uint32_t op;
    std::int64_t offset;
    std::int64_t last;    // count or origin
    std::int64_t answer;
};

class FakeStream {
public:
    static constexpr std::uint64_t kFourGiB = 4294967296;

    // --- knobs ---
    std::vector<std::uint8_t> data;          // the real bytes, after the virtual prefix
    std::uint64_t virtual_prefix = 0;        // bytes before `data` that only exist virtually:
                                             // they read as virtual_byte() and refuse writes
    bool writable = true;                    // false: the entry had no edits
    std::size_t max_transfer = 1048576;      // most bytes per Read or Write (1: byte at a time)
    std::int64_t over_report = 0;            // added to every Read and Write count answered
    std::optional<std::uint32_t> fail_op;    // this operation answers fail_result ...
    std::size_t fail_on_nth = 0;             // ... on its nth call (1-based), 0: on every call
    std::int64_t fail_result = -1;
    std::optional<std::size_t> cancel_after; // after this many calls, every call answers -1
    std::optional<std::uint64_t> end_at;     // Reads see the end here (a short stream)
    bool zero_writes = false;                // Writes answer 0
    bool lose_writes = false;                // Writes claim success and store nothing
    std::uint64_t max_position = kFourGiB;   // the application's bound on positions and lengths

    // --- observed ---
    std::uint64_t position = 0;
    std::vector<FakeCall> calls;
    bool touched_virtual = false;            // something tried to change the virtual prefix

    FakeStream() = default;
    explicit FakeStream(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}

    CallerStream stream() { return CallerStream(&FakeStream::callback, this, writable); }

    std::uint64_t length() const { return virtual_prefix + data.size(); }

    std::size_t count(std::uint32_t op) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [op](const FakeCall& c) { return c.op == op; }));
    }

    static std::uint8_t virtual_byte(std::uint64_t at) { return static_cast<std::uint8_t>(at * 131 + 7); }

    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        auto* self = static_cast<FakeStream*>(user_data);
        const std::int64_t answer = self->answer(op, offset, buffer, last);
        self->calls.push_back({op, offset, last, answer});
        return answer;
    }

private:
    std::array<std::size_t, 6> per_op_{};

    std::int64_t answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last) {
        const std::size_t nth = op < per_op_.size() ? ++per_op_[op] : 0;
        if (cancel_after && calls.size() >= *cancel_after) return -1;
        if (fail_op && *fail_op == op && (fail_on_nth == 0 || fail_on_nth == nth)) return fail_result;
        switch (op) {
        case FERNLOCK_STREAM_READ: return read(buffer, last);
        case FERNLOCK_STREAM_WRITE: return write(buffer, last);
        case FERNLOCK_STREAM_SEEK: return seek(offset, last);
        case FERNLOCK_STREAM_LENGTH: return static_cast<std::int64_t>(length());
        case FERNLOCK_STREAM_SET_LENGTH: return set_length(offset);
        case FERNLOCK_STREAM_FLUSH: return 0;
        default: return -1;
        }
    }

    std::int64_t read(std::uint8_t* buffer, std::int64_t wanted) {
        if (wanted < 0) return -1;
        std::uint64_t end = length();
        if (end_at) end = std::min(end, *end_at);
        if (position >= end) return over_report;
        const std::uint64_t n = std::min<std::uint64_t>({static_cast<std::uint64_t>(wanted), max_transfer, end - position});
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t at = position + i;
            buffer[i] = at < virtual_prefix ? virtual_byte(at) : data[at - virtual_prefix];
        }
        position += n;
        return static_cast<std::int64_t>(n) + over_report;
    }

    std::int64_t write(const std::uint8_t* buffer, std::int64_t offered) {
        if (offered < 0) return -1;
        if (zero_writes) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(offered), max_transfer);
        if (position + n > max_position) return -1;
        if (position < virtual_prefix) {
            touched_virtual = true;
            return -1;
        }
        if (!lose_writes) {
            const std::uint64_t at = position - virtual_prefix;
            if (at + n > data.size()) data.resize(at + n);
            std::memcpy(data.data() + at, buffer, n);
        }
        position += n;
        return static_cast<std::int64_t>(n) + over_report;
    }

    std::int64_t seek(std::int64_t offset, std::int64_t origin) {
        std::int64_t base = 0;
        if (origin == 1) base = static_cast<std::int64_t>(length());
        else if (origin == 2) base = static_cast<std::int64_t>(position);
        else if (origin != 0) return -1;
        const std::int64_t target = base + offset;
        if (target < 0 || static_cast<std::uint64_t>(target) > max_position) return -1;
        position = static_cast<std::uint64_t>(target);
        return target;
    }

    std::int64_t set_length(std::int64_t new_length) {
        if (new_length < 0 || static_cast<std::uint64_t>(new_length) > max_position) return -1;
        if (static_cast<std::uint64_t>(new_length) < virtual_prefix) {
            touched_virtual = true;
            return -1;
        }
        data.resize(static_cast<std::uint64_t>(new_length) - virtual_prefix);
        return 0;
    }
};

}  // namespace fernlock::testing
