// Buffers a thread hands from one call to its next. A reply that carries
// pictures, or the metadata a reader loads whole, runs to hundreds of
// kilobytes; fresh memory of that size is faulted in page by page on every
// call (the allocator returns it to the system in between), which costs
// more than the work done in it. A kept buffer is already in place. Each
// kind of buffer keeps one per thread, and none larger than
// kMaxKeptCapacity.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace fernlock {

inline constexpr std::size_t kMaxKeptCapacity = std::size_t{8} << 20;

template <class Buffer>
Buffer& kept_buffer_slot() {
    thread_local Buffer slot;
    return slot;
}

// The thread's kept buffer of this kind, emptied (its capacity stays), or a
// new one.
template <class Buffer>
Buffer take_kept_buffer() {
    Buffer buffer = std::move(kept_buffer_slot<Buffer>());
    buffer.clear();
    return buffer;
}

// Keeps `buffer` for the thread's next take; a larger one is released.
template <class Buffer>
void keep_buffer(Buffer&& buffer) {
    if (buffer.capacity() <= kMaxKeptCapacity) kept_buffer_slot<std::remove_cvref_t<Buffer>>() = std::move(buffer);
}

}  // namespace fernlock
