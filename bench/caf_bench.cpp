// Times the media adapter entry on one CAF file through a file-backed caller
// stream (pread/pwrite, at most 1 MiB per call, a flush that leaves syncing
// to the kernel as cp does) and counts the bytes it moves.
//
//   caf_bench inspect FILE [REPEAT]   inspections without edits, REPEAT times
//   caf_bench edit FILE EDITS_TEXT    one edit in place
//
// Prints one JSON line: {"ok":B,"calls":N,"seconds":S,"secondsPerCall":S,
// "bytesRead":N,"bytesWritten":N,"streamCalls":N} (byte and call counts per
// entry call). Exit status 0 when every reply has "ok":true.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fernlock.h"

namespace {

constexpr std::int64_t kMaxTransfer = 1048576;
constexpr std::int64_t kMaxPosition = 4294967296;

struct FileStream {
    int fd = -1;
    std::int64_t position = 0;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    std::uint64_t calls = 0;
};

std::int64_t file_length(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

std::int64_t callback(void* user_data, uint32_t op, int64_t offset, uint8_t* buffer, int64_t last) {
    auto* s = static_cast<FileStream*>(user_data);
    ++s->calls;
    switch (op) {
    case FERNLOCK_STREAM_READ: {
        if (last < 0) return -1;
        ssize_t got;
        do got = pread(s->fd, buffer, static_cast<size_t>(last < kMaxTransfer ? last : kMaxTransfer), s->position);
        while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        s->position += got;
        s->read += static_cast<std::uint64_t>(got);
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
        s->written += static_cast<std::uint64_t>(put);
        return put;
    }
    case FERNLOCK_STREAM_SEEK: {
        std::int64_t base = 0;
        if (last == 1) base = file_length(s->fd);
        else if (last == 2) base = s->position;
        else if (last != 0) return -1;
        if (base < 0 || base + offset < 0 || base + offset > kMaxPosition) return -1;
        s->position = base + offset;
        return s->position;
    }
    case FERNLOCK_STREAM_LENGTH: return file_length(s->fd);
    case FERNLOCK_STREAM_SET_LENGTH:
        if (offset < 0 || offset > kMaxPosition) return -1;
        return ftruncate(s->fd, offset) == 0 ? 0 : -1;
    case FERNLOCK_STREAM_FLUSH: return 0;
    default: return -1;
    }
}

struct Reply {
    bool ok = false;
};

void on_reply(const char* json, uint64_t length, const uint8_t*, uint64_t, void* context) {
    static_cast<Reply*>(context)->ok = std::string_view(json, static_cast<size_t>(length)).starts_with("{\"ok\":true");
}

}  // namespace

int main(int argc, char** argv) {
    const bool inspect = argc >= 3 && argc <= 4 && std::strcmp(argv[1], "inspect") == 0;
    const bool edit = argc == 4 && std::strcmp(argv[1], "edit") == 0;
    if (!inspect && !edit) {
        std::fprintf(stderr, "usage: %s inspect FILE [REPEAT]\n       %s edit FILE EDITS_TEXT\n", argv[0], argv[0]);
        return 2;
    }
    const long repeat = inspect && argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (repeat < 1) return 2;

    FileStream total;
    bool all_ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < repeat; ++i) {
        FileStream stream;
        stream.fd = open(argv[2], (edit ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (stream.fd < 0) {
            std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
            return 2;
        }
        Reply reply;
        fernlock_media_adapter(callback, &stream, edit ? argv[3] : nullptr, edit ? std::strlen(argv[3]) : 0,
                               on_reply, &reply);
        close(stream.fd);
        all_ok = all_ok && reply.ok;
        total.read += stream.read;
        total.written += stream.written;
        total.calls += stream.calls;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto per = [&](std::uint64_t n) { return static_cast<unsigned long long>(n / static_cast<std::uint64_t>(repeat)); };
    std::printf("{\"ok\":%s,\"calls\":%ld,\"seconds\":%.6f,\"secondsPerCall\":%.9f,\"bytesRead\":%llu,"
                "\"bytesWritten\":%llu,\"streamCalls\":%llu}\n",
                all_ok ? "true" : "false", repeat, seconds, seconds / static_cast<double>(repeat), per(total.read),
                per(total.written), per(total.calls));
    return all_ok ? 0 : 1;
}
