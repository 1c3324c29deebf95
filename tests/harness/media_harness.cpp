// Test-only driver of the media adapter entry: runs fernlock_media_adapter
// over one file and prints the reply on standard output.
//
//   media_harness FILE [EDITS_FILE]
//
// Without EDITS_FILE the file is opened read-only and only inspected; with it
// the edits text is passed as it stands and the file is rewritten in place.
// The stream callback behaves like the application's: positioned reads and
// writes of at most 1 MiB per call, positions and lengths within 4 GiB.
// Exit status: 0 when the reply has "ok":true, 1 for an engine error, 2 for
// a usage or I/O problem of the harness itself.
//
//   media_harness report-many < paths
//
// Reads file paths from standard input, one per line, and inspects each in
// turn: open read-only, fernlock_media_adapter without edits over the same
// file stream, close. Timed in-process (wall clock and process CPU time)
// from the first open to the last reply; prints one JSON line:
// {"files":N,"ok":N,"failed":N,"seconds":S,"cpuSeconds":C,"replyBytes":B,"streamCalls":K,"bytesRead":R}
// Exit status 0 when every reply has "ok":true, else 1.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "fernlock.h"
#include "file_stream.h"

namespace {

using harness::FileStream;

struct Reply {
    std::string json;
    int calls = 0;
};

void on_reply(const char* json, uint64_t json_length, const uint8_t*, uint64_t, void* context) {
    auto* reply = static_cast<Reply*>(context);
    reply->json.assign(json, static_cast<size_t>(json_length));
    ++reply->calls;
}

bool read_whole(const char* path, std::string& out) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

bool reply_ok(const std::string& json) { return json.find("\"ok\":true") != std::string::npos; }

// CPU time of this process (user and system), in seconds.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int run_report_many() {
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    std::size_t ok = 0;
    std::size_t failed = 0;
    std::uint64_t reply_bytes = 0;
    std::uint64_t stream_calls = 0;
    std::uint64_t bytes_read = 0;
    Reply reply;
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
        FileStream stream;
        stream.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (stream.fd < 0) {
            ++failed;
            continue;
        }
        reply.calls = 0;
        fernlock_media_adapter(FileStream::callback, &stream, nullptr, 0, on_reply, &reply);
        close(stream.fd);
        stream_calls += stream.calls;
        bytes_read += stream.bytes_read;
        reply_bytes += reply.json.size();
        if (reply.calls == 1 && reply_ok(reply.json)) {
            ++ok;
        } else {
            ++failed;
            if (failed <= 3) std::fprintf(stderr, "%s: %s\n", path.c_str(), reply.json.c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    std::printf(
        "{\"files\":%zu,\"ok\":%zu,\"failed\":%zu,\"seconds\":%.6f,\"cpuSeconds\":%.6f,\"replyBytes\":%llu,"
        "\"streamCalls\":%llu,\"bytesRead\":%llu}\n",
        paths.size(), ok, failed, seconds, cpu_seconds, static_cast<unsigned long long>(reply_bytes),
        static_cast<unsigned long long>(stream_calls), static_cast<unsigned long long>(bytes_read));
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "report-many") == 0) return run_report_many();
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FILE [EDITS_FILE]\n       %s report-many < paths\n", argv[0], argv[0]);
        return 2;
    }
    const bool editing = argc == 3;
    std::string edits;
    if (editing && !read_whole(argv[2], edits)) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[2], std::strerror(errno));
        return 2;
    }
    FileStream stream;
    stream.fd = open(argv[1], (editing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (stream.fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    Reply reply;
    // An edits file always gives a pointer, even for an empty text.
    fernlock_media_adapter(FileStream::callback, &stream, editing ? edits.data() : nullptr,
                           editing ? edits.size() : 0, on_reply, &reply);
    close(stream.fd);
    if (reply.calls != 1) {
        std::fprintf(stderr, "reply callback called %d times\n", reply.calls);
        return 2;
    }
    std::fwrite(reply.json.data(), 1, reply.json.size(), stdout);
    std::fputc('\n', stdout);
    return reply_ok(reply.json) ? 0 : 1;
}
