#pragma once

// In-process readings of a file's audio through the FFmpeg libraries
// (libavformat, libavcodec, libavutil): the stream list as ffprobe prints it,
// the SHA-256 of the audio stream's packets as ffmpeg's stream copy into its
// hash muxer gives it, and the SHA-256 of the decoded audio as signed 32-bit
// little-endian PCM. They stand in for ffprobe and ffmpeg runs that cost more
// to start than reading a song does. Plain C++ without Qt: the sanitizer build
// and the fuzz target compile it on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace sablecrest::av {

// What is read: only these bytes, never anything they name. A regular file by
// name (opened without following a final link and refused unless it is a
// regular file, before a byte is read), or a descriptor already open on a
// regular file (read where it stands, never reopened by a name), or, when
// neither is given, `size` bytes at `data` that outlive the call.
struct Source {
    std::string path;
    int descriptor = -1;
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The container the caller identified: one of the format names the
    // application accepts ("Flac", "Mp4", "MP3", ...) or a file extension
    // ("flac", "m4a", ...). It picks the demuxer that reads the source when
    // that demuxer's own probe recognises the bytes; otherwise only the
    // demuxers of the other accepted containers are asked. A source without
    // a known container is refused, and no other demuxer ever looks.
    std::string container;
};

// The demuxers of the containers the application accepts, with the format
// names and extensions that name each. No other demuxer ever reads a byte,
// in a reading or in a tool the program starts: the tools take them by these
// short names.
struct ContainerRow {
    const char* demuxer;
    std::initializer_list<const char*> names;
};
inline const ContainerRow kAcceptedContainers[] = {
    {"mp3", {"MP3", "MP2", "mp3", "mp2"}},
    {"aac", {"Aac", "aac"}},
    {"ac3", {"AC3", "ac3"}},
    {"eac3", {"EAC3", "eac3", "ec3"}},
    {"flac", {"Flac", "flac"}},
    {"mov", {"Mp4", "mp4", "m4a", "m4b"}},
    {"wav", {"Wav", "wav", "wave"}},
    {"aiff", {"Aiff", "aif", "aiff", "aifc"}},
    {"ogg", {"Vorbis", "Opus", "Speex", "ogg", "oga", "opus", "spx"}},
    {"ape", {"Ape", "ape"}},
    {"mpc", {"Mpc", "mpc", "mp+"}},
    {"mpc8", {}},  // named through "mpc"; here for the probes of other names
    {"wv", {"WavPack", "wv"}},
    {"asf", {"Asf", "wma", "asf"}},
    {"caf", {"Caf", "caf"}},
    {"dsf", {"Dsf", "dsf"}},
    {"iff", {"Dff", "dff"}},
    {"tak", {"Tak", "tak"}},
    {"tta", {"TTA", "tta"}},
};

// The short names of kAcceptedContainers' demuxers, separated by commas: the
// format whitelist of a tool, which holds no playlist or concatenating
// demuxer.
inline std::string acceptedDemuxers()
{
    std::string list;
    for (const ContainerRow& row : kAcceptedContainers)
        list += (list.empty() ? "" : ",") + std::string(row.demuxer);
    return list;
}

// The demuxer that reads a container named as in Source::container, or an
// empty text when the application accepts no such container.
inline std::string demuxerFor(const std::string& container)
{
    for (const ContainerRow& row : kAcceptedContainers)
        for (const char* name : row.names)
            if (container == name)
                return row.demuxer;
    return {};
}

// Whether `demuxer` (a short name as identify() answers it) reads the
// container that `container` names (as in Source::container): Musepack's
// second stream version has a demuxer of its own under the first's names.
inline bool readsContainer(const std::string& demuxer, const std::string& container)
{
    const std::string named = demuxerFor(container);
    return !named.empty() && (demuxer == named || (named == "mpc" && demuxer == "mpc8"));
}

// The demuxer a reading of `source` reads it with, chosen as every reading
// chooses it: the one Source::container names when that demuxer's probe
// recognises the bytes, otherwise the accepted demuxer whose probe is surest
// of them (an unknown or empty container leaves the bytes alone to decide).
// Its short name, as ffmpeg's and ffprobe's "-f" and "-format_whitelist"
// take it ("mov", "mp3", "mpc8", "iff", ...), or an empty text when no
// accepted demuxer recognises the bytes or they cannot be read. Only the
// probes run: a few KiB are read (up to 1 MiB where no probe is sure).
std::string identify(const Source& source);
// The same in this image (see inspectHere).
std::string identifyHere(const Source& source);

struct Limits {
    // A larger source is refused before it is opened (Exceeded); below 0: none.
    int64_t maxFileBytes = -1;
    // Wall-clock bounds: the probe (opening, stream information, decoders)
    // from the start of the reading, once it has its turn, the hash from its
    // own start (after BeforeHash), as the tool runs they replace were timed
    // one by one.
    int64_t probeTimeLimitMs = 30000;
    int64_t hashTimeLimitMs = 300000;
    // Read while libavformat reads (its interrupt callback), between packets
    // and while the reading waits for its turn (see kReadingMemory); true
    // stops the call with Cancelled.
    std::function<bool()> cancelled;
    // False: the hash stage reads (and for DecodedS32 decodes) everything it
    // would hash, to the same outcome, but hashes none of it and leaves
    // `sha256Hex` empty: the reading's verdict, for a caller that keeps no
    // digest.
    bool digest = true;
    // Hash::Packets only: a reading of the file this one should equal in
    // its audio (its original, before a metadata edit). The packets are then
    // compared with the original's, read the same way, instead of hashed:
    // Inspection::packets tells whether the two streams of bytes the hash
    // would take are equal. Where the original cannot be read up to its
    // packets, they are hashed as without it.
    const Source* original = nullptr;
    // Hash::Packets only: also tell how the first audio stream ends beside
    // what the file declares of it (Inspection::ending).
    bool ending = false;
};

// Besides the limits above, every reading is bounded by its own constants: at
// most kMaxPictures attached pictures (the covers a tag or container may hold,
// which are never decoded) and kMaxStreams other streams (Failed, with
// `streamBound` set and `error` naming the bound), no single allocation above
// kLargestAllocation, and no more than kReadingMemory of resident growth of
// the process while it runs (Exceeded).
// Readings run side by side, and the growth counts what all of them take: a
// reading that passes the bound beside others stops and runs again alone,
// after those running end and before any other begins, and only a reading
// that passes it alone is Exceeded. So the answer for a file does not depend
// on what runs beside it.
constexpr unsigned kMaxStreams = 66;
constexpr unsigned kMaxPictures = 1024;
constexpr int64_t kLargestAllocation = int64_t(256) << 20;
constexpr int64_t kReadingMemory = int64_t(256) << 20;

enum class Outcome { Ok, Failed, Cancelled, Exceeded };

enum class Hash {
    None,        // the probe alone
    Packets,     // `ffmpeg -i F -map 0:a -c:a copy -f hash -hash sha256 -`
    DecodedS32,  // `ffmpeg -err_detect explode -i F -map 0:a -c:a pcm_s32le -f hash -hash sha256 -`
};

enum class Stage { Probe, Hash };

struct Inspection {
    Outcome outcome = Outcome::Failed;
    // Where the outcome was reached: a Hash-stage outcome means the probe
    // passed and `probeJson` holds its answer.
    Stage stage = Stage::Probe;
    std::string error;  // libav's text for a Failed outcome, or the stream bound's
    bool streamBound = false;  // Failed because the file holds more streams than a reading takes
    // {"streams":[...],"format":{...}} shaped as `ffprobe -show_streams
    // -show_format -of json` prints these members: per stream codec_type,
    // codec_name, profile, sample_fmt, sample_rate, channels, channel_layout,
    // bits_per_sample, bits_per_raw_sample, bit_rate, duration and
    // disposition.attached_pic; the format's duration and bit_rate. Values
    // ffprobe leaves out (its "N/A" and "unknown") are left out. Attached
    // pictures are never decoded, so they carry only what their container
    // declares: no profile or bits_per_raw_sample that only their decoding
    // gives.
    std::string probeJson;
    int64_t probeMs = 0;    // how long the probe took
    std::string sha256Hex;  // 64 lowercase hex digits when a hash was asked for and taken
    // The reading passed the memory bound beside other readings and this is
    // the answer of its run alone.
    bool ranAlone = false;
    // With Limits::original, after an Ok outcome: Same or Different, or
    // Hashed where the original could not be read (`sha256Hex` then holds
    // the hash).
    enum class Packets { Hashed, Same, Different };
    Packets packets = Packets::Hashed;
    // Hash::Packets, after an Ok outcome: the samples of the first audio
    // stream as its decoding gives them, at the stream's rate. That is the
    // samples its packets hold less those the container marks to be dropped
    // at the start and the end (an MP3's encoder delay and padding, which its
    // LAME header records), counted without decoding. -1 where a packet does
    // not tell its length.
    int64_t audioSamples = -1;
    // Hash::Packets with Limits::ending, after an Ok outcome: how the first
    // audio stream ends. Only what the file itself tells is compared: the
    // pages of an Ogg file (its last whole page must end the stream), else
    // a length its container declares (an MP3's Info or Xing frame count, a
    // header's sample count; never a length estimated from the bit rate)
    // and the length an MPEG audio frame's header gives it.
    enum class Ending {
        Whole,        // as far as the file declares
        Short,        // the packets end before the length the container declares
        InsideFrame,  // the last packet is only the start of its MPEG audio frame
        InsidePage,   // the Ogg file ends inside a page
        NoEndPage,    // the Ogg file's last page does not end its stream
    };
    Ending ending = Ending::Whole;
    // With Ending::Short: the declared length and the length the packets
    // span, in seconds.
    double declaredSeconds = 0;
    double presentSeconds = 0;
};

// Called between the probe and the hash with the inspection so far (stage
// Hash, `probeJson` and `probeMs` filled); false skips the hash (the outcome
// is Ok, without a digest). Not called for Hash::None; called again when the
// reading runs again alone. It starts no reading itself: one may wait for
// the reading that calls it to end.
using BeforeHash = std::function<bool(const Inspection& probed)>;

// The readings run in the module libsablecrest_avmedia.so, which the first
// call loads (with the FFmpeg libraries and the many libraries they need), so
// a start that reads no audio never maps them. Where the module cannot be
// loaded, the call fails (Failed) with the loader's text.
Inspection inspect(const Source& source, const Limits& limits, Hash hash, const BeforeHash& beforeHash = {});

// The readings themselves, in this image: what the module runs, and what the
// fuzz targets call without a module.
Inspection inspectHere(const Source& source, const Limits& limits, Hash hash, const BeforeHash& beforeHash = {});

}  // namespace sablecrest::av
