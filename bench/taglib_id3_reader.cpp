// TagLib anchor of the rich inspection benchmark (bench/rich_bench.py).
//
//   taglib_id3_reader < paths
//
// Reads file paths from standard input, one per line, and for each reads the
// leading ID3v2 tag with TagLib (TagLib::ID3v2::Tag at offset 0 over a file
// stream: no audio properties, no search for other tags), then walks every
// frame: text frames give their values as strings, comment and user text
// frames their descriptions and texts, and every attached picture its MIME
// type, description and all its bytes (summed, so that each byte is touched,
// as the engine touches them when it writes them as base64). Timed
// in-process from the first open to the last frame (wall-clock and process
// CPU time, as fernlock_harness rich-inspect-many does); prints one JSON line:
// {"files":N,"ok":N,"failed":N,"seconds":S,"cpuSeconds":C,"frames":F,"pictures":P,"pictureBytes":B,"checksum":X}
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <time.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfile.h>

#include "taglib_touch.h"

namespace {

// The smallest concrete TagLib::File: a file stream that ID3v2::Tag reads
// from. It offers no tag or properties of its own and never saves.
class PlainFile : public TagLib::File {
public:
    explicit PlainFile(TagLib::FileName name) : TagLib::File(name) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main() {
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    std::size_t ok = 0;
    std::size_t failed = 0;
    std::uint64_t frames = 0;
    std::uint64_t pictures = 0;
    std::uint64_t picture_bytes = 0;
    std::uint64_t checksum = 0;
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
        PlainFile file(path.c_str());
        if (!file.isOpen()) {
            ++failed;
            continue;
        }
        TagLib::ID3v2::Tag tag(&file, 0);
        if (tag.isEmpty() && tag.frameList().isEmpty()) {
            ++failed;
            continue;
        }
        ++ok;
        for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
            ++frames;
            if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
                const TagLib::ByteVector data = picture->picture();
                ++pictures;
                picture_bytes += data.size();
                checksum += touch_bytes(data) + touch_text(picture->mimeType()) +
                            touch_text(picture->description()) + static_cast<std::uint64_t>(picture->type());
            } else if (const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
                checksum += touch_text(user->description());
                for (const auto& value : user->fieldList()) checksum += touch_text(value);
            } else if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
                for (const auto& value : text->fieldList()) checksum += touch_text(value);
            } else if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame)) {
                checksum += touch_text(comment->description()) + touch_text(comment->text());
            } else {
                checksum += frame->size();
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    std::printf(
        "{\"files\":%zu,\"ok\":%zu,\"failed\":%zu,\"seconds\":%.6f,\"cpuSeconds\":%.6f,\"frames\":%llu,"
        "\"pictures\":%llu,\"pictureBytes\":%llu,\"checksum\":%llu}\n",
        paths.size(), ok, failed, seconds, cpu_seconds, static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(picture_bytes),
        static_cast<unsigned long long>(checksum));
    return failed == 0 ? 0 : 1;
}
