// libFuzzer target for the in-process audio readings over bytes in memory.
//
// Input: one control byte, then the file. byte 0 % 3 picks the reading:
//   0: the probe alone; 1: the probe and the stream-copy packet digest;
//   2: the probe and the decoded 32-bit PCM digest;
// (byte 0 & 0x7f) / 3 picks the container the caller names; with bit 0x80
// set the file is read from a scratch folder where it has neighbours: a
// song, a FIFO, a link to a device and a link to itself (so a file that
// names them has them in reach), otherwise from memory.
// Checks, besides crashes, hangs and sanitizer reports:
// - nothing but the file itself is opened in the scratch folder;
// - the outcome is one of the four, reached at the probe or after it;
// - a probe that passed gives a JSON object with a `streams` array of
//   objects and a `format` object;
// - a hash that was taken is 64 lowercase hexadecimal digits, and a failure
//   carries a text;
// - a packet reading that passed, compared with the same bytes as its
//   original, passes again and finds the packets the same;
// - the file and its bytes in memory end alike (Inspection::ending).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "avmedia/inspection.h"

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
        fault(what);
}

bool isDigest(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

const char* const kContainers[] = {"MP3", "Flac", "Mp4", "Wav", "Aiff", "Vorbis", "Ape", "Mpc", "WavPack",
                                   "Asf", "Caf", "Dsf", "Dff", "Tak", "TTA", "Aac", "AC3", "EAC3"};

// The scratch folder with the input's neighbours, and a watch of what is
// opened in it.
struct Scratch {
    std::string folder;
    std::string input;
    int watch = -1;

    Scratch()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/inspection-fuzz-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "no scratch folder");
        folder = pattern;
        input = folder + "/input";
        const std::string song = folder + "/song.mp3";
        const int fd = ::open(song.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0, "no neighbour song");
        static const unsigned char frame[] = {0xff, 0xfb, 0x90, 0x64};
        for (int i = 0; i < 64; ++i)
            check(::write(fd, frame, sizeof frame) == ssize_t(sizeof frame), "no neighbour song");
        ::close(fd);
        check(::mkfifo((folder + "/pipe").c_str(), 0600) == 0, "no neighbour fifo");
        check(::symlink("/dev/zero", (folder + "/zero").c_str()) == 0, "no neighbour link");
        check(::symlink(input.c_str(), (folder + "/self").c_str()) == 0, "no self link");
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        check(watch >= 0 && ::inotify_add_watch(watch, folder.c_str(), IN_OPEN) >= 0, "no watch");
    }

    ~Scratch()
    {
        ::close(watch);
        for (const char* name : {"/input", "/song.mp3", "/pipe", "/zero", "/self"})
            ::unlink((folder + name).c_str());
        ::rmdir(folder.c_str());
    }

    // Whether anything but the input was opened since the last call.
    bool neighbourOpened() const
    {
        bool opened = false;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0)
                return opened;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name) != "input")
                    opened = true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace sablecrest::av;
    if (size < 1)
        return 0;
    const Hash hash = data[0] % 3 == 0 ? Hash::None : data[0] % 3 == 1 ? Hash::Packets : Hash::DecodedS32;
    Source source;
    source.container = kContainers[(data[0] & 0x7f) / 3 % (sizeof kContainers / sizeof *kContainers)];
    const bool fromFile = data[0] & 0x80;
    Inspection fromDisk;
    std::string identifiedOnDisk;
    if (fromFile) {
        static const Scratch scratch;
        const int fd = ::open(scratch.input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0 && (size < 2 || ::write(fd, data + 1, size - 1) == ssize_t(size - 1)), "no input file");
        ::close(fd);
        scratch.neighbourOpened();
        source.path = scratch.input;
        Limits limits;
        limits.probeTimeLimitMs = 5000;
        limits.hashTimeLimitMs = 5000;
        limits.ending = true;
        fromDisk = inspectHere(source, limits, hash);
        identifiedOnDisk = identifyHere(source);
        check(!scratch.neighbourOpened(), "a file beside the input was opened");
        source.path.clear();
    }
    // Never a null pointer with a size: an empty file is a valid input.
    static const std::uint8_t kNothing = 0;
    source.data = size > 1 ? data + 1 : &kNothing;
    source.size = size - 1;
    Limits limits;
    limits.probeTimeLimitMs = 5000;
    limits.hashTimeLimitMs = 5000;
    limits.ending = true;
    const Inspection result = inspectHere(source, limits, hash);

    // What the tools are told to read the bytes as: one of the accepted
    // demuxers, or nothing; the same for the file and for its bytes.
    const std::string identified = identifyHere(source);
    bool accepted = identified.empty();
    for (const ContainerRow& row : kAcceptedContainers)
        accepted = accepted || identified == row.demuxer;
    check(accepted, "a tool told to read the bytes with a demuxer the program does not accept");
    if (fromFile)
        check(identifiedOnDisk == identified, "the file and the same bytes in memory identified differently");

    check(result.outcome == Outcome::Ok || result.outcome == Outcome::Failed
              || result.outcome == Outcome::Cancelled || result.outcome == Outcome::Exceeded,
          "an outcome outside the four");
    check(result.outcome != Outcome::Cancelled, "cancelled without a cancel token");
    if (fromFile && result.outcome != Outcome::Exceeded && fromDisk.outcome != Outcome::Exceeded)
        check(fromDisk.outcome == result.outcome && fromDisk.probeJson == result.probeJson
                  && fromDisk.sha256Hex == result.sha256Hex && fromDisk.ending == result.ending,
              "the file read and the same bytes in memory disagree");
    if (result.outcome == Outcome::Failed)
        check(!result.error.empty(), "a failure without a text");
    if (result.stage == Stage::Probe) {
        check(result.outcome != Outcome::Ok, "an Ok outcome before the probe passed");
        check(result.probeJson.empty(), "a probe answer from a probe that did not pass");
        return 0;
    }
    const nlohmann::json probe = nlohmann::json::parse(result.probeJson, nullptr, false);
    check(probe.is_object() && probe.contains("streams") && probe["streams"].is_array()
              && probe.contains("format") && probe["format"].is_object(),
          "a probe answer that is not {\"streams\":[...],\"format\":{...}}");
    for (const auto& stream : probe["streams"])
        check(stream.is_object(), "a stream that is not an object");
    if (hash == Hash::None || result.outcome != Outcome::Ok)
        check(result.sha256Hex.empty(), "a digest without a hash taken");
    else
        check(isDigest(result.sha256Hex), "a digest that is not 64 lowercase hex digits");
    if (hash == Hash::Packets && result.outcome == Outcome::Ok) {
        limits.original = &source;
        const Inspection compared = inspectHere(source, limits, hash);
        if (compared.outcome != Outcome::Exceeded)
            check(compared.outcome == Outcome::Ok && compared.packets == Inspection::Packets::Same
                      && compared.sha256Hex.empty(),
                  "the same bytes compared with themselves differ");
    }
    return 0;
}
