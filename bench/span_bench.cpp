// Grows a file's head through replace_stream_span, with a caller stream the
// way the application serves one: a file descriptor, at most 1 MiB per
// transfer, no position or length beyond 4 GiB. Prints the time the routine
// took and the process's peak resident memory.
//
// Usage: span_bench FILE [INSERT_BYTES]   (default 100 bytes at offset 0)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stream/span.h"

namespace {

constexpr std::int64_t kMaxTransfer = 1048576;
constexpr std::int64_t kMaxPosition = 4294967296;

// The callback keeps its own position because pread and pwrite leave the descriptor's offset
// alone. main opens and closes fd.
struct FileStream {
    int fd;
    std::int64_t position = 0;
};

// The meaning of last depends on op: a byte count for reads and writes, the origin for a seek.
// offset is the seek displacement or the new length. Every failure returns -1.
std::int64_t file_callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                           std::int64_t last) {
    auto* file = static_cast<FileStream*>(user_data);
    switch (op) {
    case FERNLOCK_STREAM_READ:
    case FERNLOCK_STREAM_WRITE: {
        if (last < 0) return -1;
        // A longer request is cut, not refused: asked for 3145728 bytes, one call moves at most
        // 1048576 and returns the count moved, so the caller has to ask again for the rest.
        const std::int64_t n = last < kMaxTransfer ? last : kMaxTransfer;
        if (op == FERNLOCK_STREAM_WRITE && file->position + n > kMaxPosition) return -1;
        ssize_t done;
        // An interrupted call has moved nothing and position is unchanged, so the retry covers the
        // same range.
        do {
            done = op == FERNLOCK_STREAM_READ ? pread(file->fd, buffer, static_cast<size_t>(n), file->position)
                                              : pwrite(file->fd, buffer, static_cast<size_t>(n), file->position);
        } while (done < 0 && errno == EINTR);
        if (done < 0) return -1;
        // Advances by what was really moved, which may be less than n; a read at the end of the
        // file returns 0 and stays put.
        file->position += done;
        return done;
    }
    case FERNLOCK_STREAM_SEEK: {
        std::int64_t base = 0;
        // Origins here are 0 for the start, 1 for the end and 2 for the current position. lseek
        // numbers the last two the other way round, so last can't be passed on as its whence.
        if (last == 1) {
            struct stat st;
            if (fstat(file->fd, &st) != 0) return -1;
            base = st.st_size;
        } else if (last == 2) {
            base = file->position;
        } else if (last != 0) {
            return -1;
        }
        const std::int64_t target = base + offset;
        // A refused seek leaves position as it was. With 1000 bytes in the file, origin 1 and
        // offset -100 give 900; targets past the end are accepted up to the limit.
        if (target < 0 || target > kMaxPosition) return -1;
        file->position = target;
        return target;
    }
    case FERNLOCK_STREAM_LENGTH: {
        struct stat st;
        if (fstat(file->fd, &st) != 0) return -1;
        return st.st_size;
    }
    case FERNLOCK_STREAM_SET_LENGTH:
        if (offset < 0 || offset > kMaxPosition) return -1;
        return ftruncate(file->fd, offset) == 0 ? 0 : -1;
    case FERNLOCK_STREAM_FLUSH:
        // Nothing is buffered on this side; like cp, leave syncing to the kernel.
        return 0;
    default:
        return -1;
    }
}

// On Linux ru_maxrss is in KiB and is a high-water mark, so it doesn't fall when memory is
// released.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [INSERT_BYTES]\n", argv[0]);
        return 2;
    }
    const std::size_t insert = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 100;
    std::vector<std::uint8_t> head(insert);
    for (std::size_t i = 0; i < insert; ++i) head[i] = static_cast<std::uint8_t>('A' + i % 26);

    FileStream file{open(argv[1], O_RDWR | O_CLOEXEC)};
    if (file.fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Read after head is filled, so the inserted bytes already count in the baseline.
    const long rss_before = peak_rss_kib();
    fernlock::CallerStream stream(&file_callback, &file, true);
    const auto started = std::chrono::steady_clock::now();
    fernlock::Status status = fernlock::replace_stream_span(stream, 0, 0, head);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    close(file.fd);
    if (!status.ok()) {
        std::fprintf(stderr, "replace_stream_span: %s\n", status.error().c_str());
        return 1;
    }
    std::printf("span_seconds=%.3f peak_rss_kib=%ld rss_before_kib=%ld\n", took.count(), peak_rss_kib(), rss_before);
    return 0;
}
