// TagLib anchor of the media report benchmark (bench/report_bench.py).
//
//   taglib_report_reader flac|mp4 < paths
//
// Reads file paths from standard input, one per line, and reads each with
// TagLib's reader for the named format (TagLib::FLAC::File or
// TagLib::MP4::File over the file, audio properties not read, as the engine
// reads none), then touches what a metadata report shows: every tag property
// (key and values as UTF-8) and every picture (MIME type or format,
// description and all its bytes, summed, as the engine writes each byte as
// base64). Timed in-process (wall clock and process CPU time) from the first
// open to the last picture; prints one JSON line:
// {"files":N,"ok":N,"failed":N,"seconds":S,"cpuSeconds":C,"values":V,"pictures":P,"pictureBytes":B,"checksum":K}
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <time.h>

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tpropertymap.h>

#include "taglib_touch.h"

namespace {

struct Totals {
    std::uint64_t values = 0;
    std::uint64_t pictures = 0;
    std::uint64_t picture_bytes = 0;
    std::uint64_t checksum = 0;
};

void touch_properties(const TagLib::PropertyMap& properties, Totals& totals) {
    for (const auto& [key, values] : properties) {
        totals.checksum += touch_text(key);
        for (const auto& value : values) {
            ++totals.values;
            totals.checksum += touch_text(value);
        }
    }
}

void touch_picture(const TagLib::ByteVector& data, std::uint64_t extra, Totals& totals) {
    ++totals.pictures;
    totals.picture_bytes += data.size();
    totals.checksum += touch_bytes(data) + extra;
}

// CPU time of this process (user and system), in seconds.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool read_flac(const char* path, Totals& totals) {
    TagLib::FLAC::File file(path, false);
    if (!file.isValid()) return false;
    touch_properties(file.properties(), totals);
    for (const TagLib::FLAC::Picture* picture : file.pictureList()) {
        touch_picture(picture->data(), touch_text(picture->mimeType()) + touch_text(picture->description()) +
                                           static_cast<std::uint64_t>(picture->type()),
                      totals);
    }
    return true;
}

bool read_mp4(const char* path, Totals& totals) {
    TagLib::MP4::File file(path, false);
    if (!file.isValid() || file.tag() == nullptr) return false;
    const TagLib::MP4::Tag* tag = file.tag();
    touch_properties(tag->properties(), totals);
    const auto& items = tag->itemMap();
    if (const auto covr = items.find("covr"); covr != items.end()) {
        for (const auto& art : covr->second.toCoverArtList()) {
            touch_picture(art.data(), static_cast<std::uint64_t>(art.format()), totals);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool flac = argc == 2 && std::strcmp(argv[1], "flac") == 0;
    const bool mp4 = argc == 2 && std::strcmp(argv[1], "mp4") == 0;
    if (!flac && !mp4) {
        std::fprintf(stderr, "usage: %s flac|mp4 < paths\n", argv[0]);
        return 2;
    }
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    std::size_t ok = 0;
    std::size_t failed = 0;
    Totals totals;
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
        if (flac ? read_flac(path.c_str(), totals) : read_mp4(path.c_str(), totals)) {
            ++ok;
        } else {
            ++failed;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    std::printf(
        "{\"files\":%zu,\"ok\":%zu,\"failed\":%zu,\"seconds\":%.6f,\"cpuSeconds\":%.6f,\"values\":%llu,"
        "\"pictures\":%llu,\"pictureBytes\":%llu,\"checksum\":%llu}\n",
        paths.size(), ok, failed, seconds, cpu_seconds, static_cast<unsigned long long>(totals.values),
        static_cast<unsigned long long>(totals.pictures), static_cast<unsigned long long>(totals.picture_bytes),
        static_cast<unsigned long long>(totals.checksum));
    return failed == 0 ? 0 : 1;
}
