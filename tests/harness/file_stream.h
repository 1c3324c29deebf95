// A caller stream over an open file descriptor, as the application gives
// one: positioned reads and writes of at most 1 MiB per call, positions and
// lengths within 4 GiB. It counts its calls and the bytes it moves. Shared
// by the test drivers and the benchmarks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fernlock.h"

namespace harness {

struct FileStream {
    static constexpr std::int64_t kMaxTransfer = 1048576;
    static constexpr std::int64_t kMaxPosition = 4294967296;

    int fd = -1;
    bool sync_on_flush = true;  // false: a flush leaves syncing to the kernel, as cp does
    std::int64_t position = 0;
    std::uint64_t calls = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;

    static std::int64_t length_of(int fd) {
        struct stat info {};
        return fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    }

    // The CallerStreamCallback; the user data is the FileStream.
    static std::int64_t callback(void* user_data, uint32_t op, int64_t offset, uint8_t* buffer, int64_t last) {
        auto* s = static_cast<FileStream*>(user_data);
        ++s->calls;
        switch (op) {
        case FERNLOCK_STREAM_READ: {
            if (last < 0) return -1;
            const std::int64_t want = last < kMaxTransfer ? last : kMaxTransfer;
            ssize_t got;
            do got = pread(s->fd, buffer, static_cast<size_t>(want), s->position);
            while (got < 0 && errno == EINTR);
            if (got < 0) return -1;
            s->position += got;
            s->bytes_read += static_cast<std::uint64_t>(got);
            return got;
        }
        case FERNLOCK_STREAM_WRITE: {
            if (last < 0) return -1;
            const std::int64_t offer = last < kMaxTransfer ? last : kMaxTransfer;
            if (s->position + offer > kMaxPosition) return -1;
            ssize_t put;
            do put = pwrite(s->fd, buffer, static_cast<size_t>(offer), s->position);
            while (put < 0 && errno == EINTR);
            if (put < 0) return -1;
            s->position += put;
            s->bytes_written += static_cast<std::uint64_t>(put);
            return put;
        }
        case FERNLOCK_STREAM_SEEK: {
            std::int64_t base = 0;
            if (last == 1) {
                base = length_of(s->fd);
                if (base < 0) return -1;
            } else if (last == 2) {
                base = s->position;
            } else if (last != 0) {
                return -1;
            }
            const std::int64_t target = base + offset;
            if (target < 0 || target > kMaxPosition) return -1;
            s->position = target;
            return target;
        }
        case FERNLOCK_STREAM_LENGTH: return length_of(s->fd);
        case FERNLOCK_STREAM_SET_LENGTH:
            if (offset < 0 || offset > kMaxPosition) return -1;
            return ftruncate(s->fd, offset) == 0 ? 0 : -1;
        case FERNLOCK_STREAM_FLUSH: return !s->sync_on_flush || fsync(s->fd) == 0 ? 0 : -1;
        default: return -1;
        }
    }
};

}  // namespace harness
