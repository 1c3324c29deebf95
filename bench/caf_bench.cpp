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
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fernlock.h"
#include "file_stream.h"

namespace {

using harness::FileStream;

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
        stream.sync_on_flush = false;
        stream.fd = open(argv[2], (edit ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (stream.fd < 0) {
            std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
            return 2;
        }
        Reply reply;
        fernlock_media_adapter(FileStream::callback, &stream, edit ? argv[3] : nullptr, edit ? std::strlen(argv[3]) : 0,
                               on_reply, &reply);
        close(stream.fd);
        all_ok = all_ok && reply.ok;
        total.bytes_read += stream.bytes_read;
        total.bytes_written += stream.bytes_written;
        total.calls += stream.calls;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto per = [&](std::uint64_t n) { return static_cast<unsigned long long>(n / static_cast<std::uint64_t>(repeat)); };
    std::printf("{\"ok\":%s,\"calls\":%ld,\"seconds\":%.6f,\"secondsPerCall\":%.9f,\"bytesRead\":%llu,"
                "\"bytesWritten\":%llu,\"streamCalls\":%llu}\n",
                all_ok ? "true" : "false", repeat, seconds, seconds / static_cast<double>(repeat), per(total.bytes_read),
                per(total.bytes_written), per(total.calls));
    return all_ok ? 0 : 1;
}
