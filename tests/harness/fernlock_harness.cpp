// Test-only driver of the engine's public entries, for scripts that compare
// the engine with independent readers. Not part of the product.
//
//   fernlock_harness rich TAG_FILE EDITS_FILE|- REPLY_OUT BYTES_OUT
//       Calls fernlock_rich_metadata with the file's bytes as the tag (at
//       most the extent the header probe announces) and the edits file (or
//       no edits for "-"); writes the reply JSON and the output bytes.
//       Exit status 0 when the engine was called, 2 on a usage or file error.
//
//   fernlock_harness id3v1 AUDIO_FILE PLAN_FILE|- REPLY_OUT BYTES_OUT
//       Calls fernlock_id3v1_request with the file's last (at most 128)
//       bytes as the tail and the plan file (or no plan for "-"); writes the
//       reply JSON and the output bytes. Exit status as for "rich".
//
//   fernlock_harness compat TAG_FILE PLAN_FILE REPLY_OUT BYTES_OUT
//       Calls fernlock_compatibility_plan with the file's leading tag (read
//       as for "rich") and the plan file; writes the reply JSON and the
//       converted tag. Exit status as for "rich".
//
//   fernlock_harness rich-inspect-many
//       Reads file paths from standard input, one per line; for each reads
//       the leading tag the way the application does (10 header bytes, the
//       probe, then the announced extent) and inspects it. Prints one JSON
//       line: {"files":N,"ok":N,"failed":N,"seconds":S,"cpuSeconds":C,"replyBytes":B}
//       (wall-clock and process CPU time of the loop).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "fernlock.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Reply {
    std::string json;
    Bytes bytes;
    int calls = 0;
};

void on_reply(const char* json, uint64_t json_length, const uint8_t* bytes, uint64_t bytes_length, void* context) {
    auto* reply = static_cast<Reply*>(context);
    ++reply->calls;
    reply->json.assign(json, json_length);
    if (bytes_length > 0) reply->bytes.assign(bytes, bytes + bytes_length);
}

bool read_whole(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reads up to `count` bytes at `offset`; answers how many arrived.
size_t read_at(int fd, uint8_t* out, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, out + done, count - done, offset + static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// The leading tag of a file: the probe's extent (0 without a tag). A header
// the probe refuses yields the first ten bytes, so that the engine answers
// with the parser's message. The tag lands at the start of `buffer`, which
// only ever grows (a loop over many files reuses it without clearing it for
// each); the result is the tag's length, or -1 when the file cannot be opened.
int64_t read_leading_tag_into(const char* path, Bytes& buffer) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t header[10];
    const size_t got = read_at(fd, header, sizeof header, 0);
    const int64_t extent = fernlock_id3_header_probe(header, got);
    const size_t wanted = extent > 0 ? static_cast<size_t>(extent) : got;
    if (buffer.size() < wanted) buffer.resize(wanted);
    std::memcpy(buffer.data(), header, got);
    size_t length = got;
    if (wanted > got) length += read_at(fd, buffer.data() + got, wanted - got, static_cast<off_t>(got));
    close(fd);
    return static_cast<int64_t>(length);
}

bool read_leading_tag(const char* path, Bytes& out) {
    const int64_t length = read_leading_tag_into(path, out);
    if (length < 0) return false;
    out.resize(static_cast<size_t>(length));
    return true;
}

bool write_file(const char* path, const void* data, size_t size) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// The last min(128, size) bytes of a file.
bool read_tail(const char* path, Bytes& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        close(fd);
        return false;
    }
    const off_t count = size < 128 ? size : 128;
    out.resize(static_cast<size_t>(count));
    const bool ok = read_at(fd, out.data(), out.size(), size - count) == out.size();
    close(fd);
    return ok;
}

using ReadInput = bool (*)(const char* path, Bytes& out);
using RequestEntry = void (*)(const uint8_t* input, uint64_t input_length, const char* request,
                              uint64_t request_length, EngineReplyCallback callback, void* context);

// "rich" and "id3v1": the input bytes from argv[0], the request file argv[1]
// (none for "-"), one call of the entry, the reply JSON and bytes written to
// argv[2] and argv[3].
int run_request(char** argv, ReadInput read_input, RequestEntry entry) {
    Bytes input;
    if (!read_input(argv[0], input)) {
        std::fprintf(stderr, "cannot read %s\n", argv[0]);
        return 2;
    }
    std::string request;
    const bool has_request = std::strcmp(argv[1], "-") != 0;
    if (has_request && !read_whole(argv[1], request)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    Reply reply;
    entry(input.data(), input.size(), has_request ? request.data() : nullptr, request.size(), on_reply, &reply);
    if (reply.calls != 1) {
        std::fprintf(stderr, "reply callback called %d times\n", reply.calls);
        return 2;
    }
    if (!write_file(argv[2], reply.json.data(), reply.json.size()) ||
        !write_file(argv[3], reply.bytes.data(), reply.bytes.size())) {
        std::fprintf(stderr, "cannot write the outputs\n");
        return 2;
    }
    return 0;
}

// CPU time of this process (user and system), in seconds.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int run_inspect_many() {
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    size_t ok = 0;
    size_t failed = 0;
    uint64_t reply_bytes = 0;
    Bytes tag;
    Reply reply;
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
        const int64_t length = read_leading_tag_into(path.c_str(), tag);
        if (length < 0) {
            ++failed;
            continue;
        }
        reply.calls = 0;
        fernlock_rich_metadata(tag.data(), static_cast<uint64_t>(length), nullptr, 0, on_reply, &reply);
        reply_bytes += reply.json.size();
        // A refusal is the envelope {"ok":false,...}; an inspection begins
        // with its own members.
        if (reply.calls == 1 && reply.json.rfind("{\"ok\":false", 0) != 0) {
            ++ok;
        } else {
            ++failed;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    std::printf("{\"files\":%zu,\"ok\":%zu,\"failed\":%zu,\"seconds\":%.6f,\"cpuSeconds\":%.6f,\"replyBytes\":%llu}\n",
                paths.size(), ok, failed, seconds, cpu_seconds, static_cast<unsigned long long>(reply_bytes));
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "rich") == 0) return run_request(argv + 2, read_leading_tag, fernlock_rich_metadata);
    if (argc == 6 && std::strcmp(argv[1], "id3v1") == 0) return run_request(argv + 2, read_tail, fernlock_id3v1_request);
    if (argc == 6 && std::strcmp(argv[1], "compat") == 0) {
        return run_request(argv + 2, read_leading_tag, fernlock_compatibility_plan);
    }
    if (argc == 2 && std::strcmp(argv[1], "rich-inspect-many") == 0) return run_inspect_many();
    std::fprintf(stderr,
                 "usage: fernlock_harness rich TAG_FILE EDITS_FILE|- REPLY_OUT BYTES_OUT\n"
                 "       fernlock_harness id3v1 AUDIO_FILE PLAN_FILE|- REPLY_OUT BYTES_OUT\n"
                 "       fernlock_harness compat TAG_FILE PLAN_FILE REPLY_OUT BYTES_OUT\n"
                 "       fernlock_harness rich-inspect-many < paths\n");
    return 2;
}
