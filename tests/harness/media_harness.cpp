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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fernlock.h"

namespace {

constexpr std::int64_t kMaxTransfer = 1048576;
constexpr std::int64_t kMaxPosition = 4294967296;

struct FileStream {
    int fd = -1;
    std::int64_t position = 0;
};

std::int64_t file_length(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t stream_callback(void* user_data, uint32_t op, int64_t offset, uint8_t* buffer, int64_t last) {
    auto* s = static_cast<FileStream*>(user_data);
    switch (op) {
    case FERNLOCK_STREAM_READ: {
        if (last < 0) return -1;
        const std::int64_t want = last < kMaxTransfer ? last : kMaxTransfer;
        ssize_t got;
        do got = pread(s->fd, buffer, static_cast<size_t>(want), s->position);
        while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        s->position += got;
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
        return put;
    }
    case FERNLOCK_STREAM_SEEK: {
        std::int64_t base = 0;
        if (last == 1) {
            base = file_length(s->fd);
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
    case FERNLOCK_STREAM_LENGTH: return file_length(s->fd);
    case FERNLOCK_STREAM_SET_LENGTH:
        if (offset < 0 || offset > kMaxPosition) return -1;
        return ftruncate(s->fd, offset) == 0 ? 0 : -1;
    case FERNLOCK_STREAM_FLUSH: return fsync(s->fd) == 0 ? 0 : -1;
    default: return -1;
    }
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FILE [EDITS_FILE]\n", argv[0]);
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
    fernlock_media_adapter(stream_callback, &stream, editing ? edits.data() : nullptr,
                           editing ? edits.size() : 0, on_reply, &reply);
    close(stream.fd);
    if (reply.calls != 1) {
        std::fprintf(stderr, "reply callback called %d times\n", reply.calls);
        return 2;
    }
    std::fwrite(reply.json.data(), 1, reply.json.size(), stdout);
    std::fputc('\n', stdout);
    return reply.json.find("\"ok\":true") != std::string::npos ? 0 : 1;
}
