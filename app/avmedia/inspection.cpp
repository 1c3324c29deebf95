#include "avmedia/inspection.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/crc.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mpeg_audio_header.h"
#include "core/sha256_state.h"
#include "platform/user_file.h"

namespace sablecrest::av {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// What libavformat asks of the source at a time. Small, so that the source's
// callback (which reads the cancel token, the clock and the memory bound)
// runs often while a demuxer works through a header.
constexpr int kReadBuffer = 16384;

// An attached picture as the readings take it: a cover that is never decoded.
bool attachedPicture(const AVStream* stream)
{
    return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// The bound the streams of `format` pass, named; empty when they keep both.
std::string streamBoundRefusal(const AVFormatContext* format)
{
    unsigned pictures = 0;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        pictures += attachedPicture(format->streams[i]) ? 1 : 0;
    if (pictures > kMaxPictures)
        return "More than " + std::to_string(kMaxPictures) + " attached pictures";
    if (format->nb_streams - pictures > kMaxStreams)
        return "More than " + std::to_string(kMaxStreams) + " streams besides attached pictures";
    return {};
}

// libavformat takes one stream more than both bounds together: a file it
// stops at that many passes one of them. A demuxer whose new stream is
// refused there mostly fails as if memory had run out, and only the log
// says why; what the streams then were is noted for the reading on this
// thread.
constexpr unsigned kLibavStreams = kMaxStreams + kMaxPictures + 1;
thread_local std::string streamCapRefusal;

void noteLibavLog(void* context, int, const char* format, va_list)
{
    static constexpr char kStreamCap[] = "Number of streams exceeds max_streams";
    if (!context || !format || std::strncmp(format, kStreamCap, sizeof kStreamCap - 1) != 0
        || *static_cast<const AVClass* const*>(context) != avformat_get_class())
        return;
    streamCapRefusal = streamBoundRefusal(static_cast<const AVFormatContext*>(context));
}

// libav writes its diagnostics to standard error unless told otherwise; the
// outcomes here carry their own text, and the log is only read for the
// stream bound. No single allocation may exceed a reading's whole memory
// budget, whatever size a file declares.
void setUpLibav()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(noteLibavLog);
        av_max_alloc(size_t(kLargestAllocation));
    });
}

// The process's resident memory in bytes (0 where it cannot be read).
int64_t residentBytes()
{
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    char text[128];
    const ssize_t n = statm >= 0 ? ::pread(statm, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return 0;
    text[n] = 0;
    long long size = 0, resident = 0;
    if (std::sscanf(text, "%lld %lld", &size, &resident) != 2)
        return 0;
    return resident * page;
}

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The pages this thread has faulted in, in bytes: the memory it touched
// first, whatever other threads allocate or free meanwhile.
int64_t threadFaultedBytes()
{
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    struct rusage usage {};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? int64_t(usage.ru_minflt) * page : 0;
}

// Readings run side by side (a batch job runs several), and the process's
// resident memory is all they can measure, so its growth while one reading
// runs counts what the others take too. A reading that passes the memory
// bound beside others therefore proves nothing about its file: it stops, and
// runs again alone, and only a reading that passes the bound alone is
// stopped for good (Exceeded). A reading waiting to run alone comes before
// any reading not yet begun, so it waits only for those running, which end.
class ReadingGate {
public:
    enum class Turn { Shared, Alone };

    // Waits until the reading may run; false, without a turn, when `stop`
    // answers true first (it is asked while the reading waits, never with
    // the gate held).
    bool enter(Turn turn, const std::function<bool()>& stop)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        const auto free = [&] { return !m_alone && (turn == Turn::Alone ? m_shared == 0 : m_waitingAlone == 0); };
        if (turn == Turn::Alone)
            ++m_waitingAlone;
        while (!free()) {
            hold.unlock();
            const bool stopped = stop();
            hold.lock();
            if (stopped) {
                if (turn == Turn::Alone && --m_waitingAlone == 0)
                    m_changed.notify_all();
                return false;
            }
            m_changed.wait_for(hold, std::chrono::milliseconds(10), free);
        }
        if (turn == Turn::Alone) {
            --m_waitingAlone;
            m_alone = true;
        } else {
            ++m_shared;
        }
        return true;
    }

    void leave(Turn turn)
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            if (turn == Turn::Alone)
                m_alone = false;
            else
                --m_shared;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_shared = 0;        // readings running side by side
    bool m_alone = false;    // a reading running alone
    int m_waitingAlone = 0;  // readings waiting to run alone
};

ReadingGate& readingGate()
{
    static ReadingGate gate;
    return gate;
}

// A turn at the gate for the lifetime of the object, if one was given.
class GateTurn {
public:
    GateTurn(ReadingGate::Turn turn, const std::function<bool()>& stop)
        : m_turn(turn), m_entered(readingGate().enter(turn, stop))
    {
    }
    ~GateTurn()
    {
        if (m_entered)
            readingGate().leave(m_turn);
    }
    GateTurn(const GateTurn&) = delete;
    GateTurn& operator=(const GateTurn&) = delete;
    explicit operator bool() const { return m_entered; }

private:
    ReadingGate::Turn m_turn;
    bool m_entered;
};

// The cancel token and the running time limit, read by libavformat between
// its reads (the interrupt callback) and here between packets. The first
// breach is kept: it names the outcome.
struct Watch {
    Clock::time_point start = Clock::now();
    int64_t limitMs = 0;
    const std::function<bool()>* cancelled = nullptr;
    Outcome breach = Outcome::Ok;
    // The process's resident memory may not grow by more than
    // kReadingMemory while the reading runs; read at most once a
    // millisecond. Beside other readings, the process may also have shrunk
    // by what they freed, so the pages this thread touched first count too;
    // a reading stopped there has `crossedShared` set and runs again alone.
    bool shared;
    bool crossedShared = false;
    int64_t residentStart = residentBytes();
    int64_t faultedStart = threadFaultedBytes();
    Clock::time_point memoryChecked = start;

    explicit Watch(ReadingGate::Turn turn) : shared(turn == ReadingGate::Turn::Shared) {}

    int64_t elapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    // Compared strictly, in microseconds: exactly the limit is still inside.
    bool stopped()
    {
        if (breach != Outcome::Ok)
            return true;
        if (cancelled && *cancelled && (*cancelled)())
            breach = Outcome::Cancelled;
        else if (limitMs >= 0 && limitMs < INT64_MAX / 1000
                 && std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()
                        > limitMs * 1000)
            breach = Outcome::Exceeded;
        else if (overMemory())
            breach = Outcome::Exceeded;
        return breach != Outcome::Ok;
    }
    bool overMemory()
    {
        const Clock::time_point now = Clock::now();
        if (now - memoryChecked < std::chrono::milliseconds(1))
            return false;
        memoryChecked = now;
        const bool over = residentBytes() - residentStart > kReadingMemory
                          || (shared && threadFaultedBytes() - faultedStart > kReadingMemory);
        crossedShared = over && shared;
        return over;
    }
};

int interrupted(void* opaque)
{
    return static_cast<Watch*>(opaque)->stopped() ? 1 : 0;
}

// ID3v2 frame flags that make libavformat inflate a frame (zlib) into memory
// of the size the frame declares. The application reads its tags itself; the
// readings need none of them, so libavformat is shown such frames as plain
// ones and reads their stored bytes as they are. A patch clears `mask` in
// the byte at `offset` of the source.
struct FlagPatch {
    int64_t offset = 0;
    uint8_t mask = 0;
};

// The source's bytes: in memory, or read from a descriptor at an offset of
// our own, so nothing else moves the descriptor's position. `size` is fixed
// when the reading starts; a file that grows is not read past it.
struct Input {
    const uint8_t* data = nullptr;
    int descriptor = -1;
    bool ownsDescriptor = false;
    int64_t size = 0;
    int64_t position = 0;
    Watch* watch = nullptr;
    std::vector<FlagPatch> patches;

    ~Input()
    {
        if (ownsDescriptor)
            ::close(descriptor);
    }

    // Up to `length` bytes at `offset`, as stored: the count, 0 at the end,
    // or -errno.
    int64_t readAt(int64_t offset, uint8_t* buffer, int64_t length) const
    {
        length = std::min(length, size - offset);
        if (length <= 0)
            return 0;
        if (data) {
            std::memcpy(buffer, data + offset, size_t(length));
            return length;
        }
        for (;;) {
            const ssize_t n = ::pread(descriptor, buffer, size_t(length), offset);
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return -errno;
        }
    }
};

int inputRead(void* opaque, uint8_t* buffer, int length)
{
    auto* input = static_cast<Input*>(opaque);
    if (input->watch->stopped())
        return AVERROR_EXIT;
    const int64_t n = input->readAt(input->position, buffer, length);
    if (n < 0)
        return AVERROR(int(-n));
    if (n == 0)
        return AVERROR_EOF;
    for (const FlagPatch& patch : input->patches)
        if (patch.offset >= input->position && patch.offset < input->position + n)
            buffer[patch.offset - input->position] &= uint8_t(~patch.mask);
    input->position += n;
    return int(n);
}

int64_t inputSeek(void* opaque, int64_t offset, int whence)
{
    auto* input = static_cast<Input*>(opaque);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return input->size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = input->position;
        break;
    case SEEK_END:
        base = input->size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset > INT64_MAX - base || base + offset < 0)
        return AVERROR(EINVAL);
    input->position = base + offset;
    return input->position;
}

uint32_t bigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t littleEndian32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint32_t syncsafe32(const uint8_t* p)
{
    return uint32_t(p[0] & 0x7f) << 21 | uint32_t(p[1] & 0x7f) << 14 | uint32_t(p[2] & 0x7f) << 7 | (p[3] & 0x7f);
}

// The ID3v2 tag at `offset`, if one stands there: the patches for its
// compressed frames, walked as libavformat walks them (frame sizes plain in
// version 3, sync-safe in 4, the extended header skipped). Answers the tag's
// whole length with its header, or 0.
int64_t patchId3Tag(const Input& input, int64_t offset, std::vector<FlagPatch>& patches)
{
    uint8_t header[10];
    if (input.readAt(offset, header, 10) != 10 || std::memcmp(header, "ID3", 3) != 0 || header[3] == 0xff
        || header[4] == 0xff || (header[6] | header[7] | header[8] | header[9]) & 0x80)
        return 0;
    const int version = header[3];
    const int64_t length = syncsafe32(header + 6);
    const int64_t end = offset + 10 + length;
    if (version != 3 && version != 4)
        return 10 + length;
    int64_t at = offset + 10;
    if (header[5] & 0x40) {
        uint8_t size[4];
        if (input.readAt(at, size, 4) != 4)
            return 10 + length;
        int64_t extended = syncsafe32(size);
        if (version == 4)
            extended -= 4;
        if (extended < 0)
            return 10 + length;
        at += 4 + extended;
    }
    while (at + 10 <= end) {
        uint8_t frame[10];
        if (input.readAt(at, frame, 10) != 10)
            break;
        const int64_t frameLength = version == 3 ? int64_t(bigEndian32(frame + 4)) : int64_t(syncsafe32(frame + 4));
        if (frameLength > end - at - 10)
            break;
        // Version 4's compression bit, which libavformat reads in both
        // versions, and version 3's own.
        const uint8_t mask = version == 3 ? 0x88 : 0x08;
        if (frame[9] & mask)
            patches.push_back({at + 9, mask});
        at += 10 + frameLength;
    }
    return 10 + length;
}

// The ID3v2 tags at the start of the file, one after another, which
// libavformat reads whatever the container: their patches go to `input`.
// Answers where they end (0 without any).
int64_t patchLeadingTags(Input& input)
{
    int64_t at = 0;
    while (at < input.size) {
        const int64_t length = patchId3Tag(input, at, input.patches);
        if (length <= 0)
            break;
        at += length;
    }
    return std::min(at, input.size);
}

// The ID3v2 tags libavformat would read inside this container: the tag
// chunks of WAV, AIFF and DSDIFF files and the metadata block of DSF files.
void patchContainerTags(Input& input, const std::string& demuxer)
{
    uint8_t head[28];
    if (input.readAt(0, head, sizeof head) != int64_t(sizeof head))
        return;
    if (demuxer == "dsf") {
        if (std::memcmp(head, "DSD ", 4) == 0) {
            const uint64_t metadata = uint64_t(littleEndian32(head + 20)) | uint64_t(littleEndian32(head + 24)) << 32;
            if (metadata > 0 && metadata < uint64_t(input.size))
                patchId3Tag(input, int64_t(metadata), input.patches);
        }
        return;
    }
    // Chunked containers: 4-byte identifiers, then a 4-byte size (8 bytes in
    // DSDIFF), little-endian in RIFF, big-endian in the others.
    int64_t chunk = 12;
    int sizeBytes = 4;
    bool little = false;
    if (demuxer == "wav" && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0))
        little = true;
    else if (demuxer == "aiff" && std::memcmp(head, "FORM", 4) == 0)
        ;
    else if (demuxer == "iff" && std::memcmp(head, "FRM8", 4) == 0)
        chunk = 16, sizeBytes = 8;
    else
        return;
    for (int walked = 0; walked < 4096 && chunk + 4 + sizeBytes <= input.size; ++walked) {
        uint8_t c[12];
        if (input.readAt(chunk, c, 4 + sizeBytes) != 4 + sizeBytes)
            return;
        uint64_t length = sizeBytes == 8 ? uint64_t(bigEndian32(c + 4)) << 32 | bigEndian32(c + 8)
                          : little        ? littleEndian32(c + 4)
                                          : bigEndian32(c + 4);
        const int64_t body = chunk + 4 + sizeBytes;
        if (std::memcmp(c, "ID3 ", 4) == 0 || std::memcmp(c, "id3 ", 4) == 0)
            patchId3Tag(input, body, input.patches);
        if (length > uint64_t(input.size - body))
            return;
        chunk = body + int64_t(length) + int64_t(length & 1);
    }
}

// The bytes the demuxers' probes look at: those after the leading ID3v2
// tags, read from the source once, as far as a probe has asked, for every
// demuxer that looks.
struct ProbeBytes {
    const Input& input;
    int64_t start = 0;
    std::vector<uint8_t> held;    // read so far
    std::vector<uint8_t> shown;   // what a probe gets: a prefix and zero padding

    // The first `want` bytes (fewer at the end of the file) for a probe;
    // false when they cannot be read.
    bool read(int64_t want, AVProbeData& probe)
    {
        const int64_t length = std::min<int64_t>(want, std::max<int64_t>(input.size - start, 0));
        const int64_t have = int64_t(held.size());
        if (length > have) {
            held.resize(size_t(length));
            if (input.readAt(start + have, held.data() + have, length - have) != length - have) {
                held.resize(size_t(have));
                return false;
            }
        }
        shown.assign(held.begin(), held.begin() + length);
        shown.resize(size_t(length) + AVPROBE_PADDING_SIZE, 0);
        probe = AVProbeData{};
        probe.filename = "";
        probe.buf = shown.data();
        probe.buf_size = int(length);
        return true;
    }
};

// How surely the source's bytes are what the demuxer reads, by the demuxer's
// own probe as libavformat's detection runs it (growing reads from 2 KiB to
// 1 MiB until the answer is sure): 0 for not at all. A demuxer without a
// probe of its own is taken at its word.
int probeScore(ProbeBytes& bytes, const AVInputFormat* demuxer)
{
    if (!demuxer->read_probe)
        return AVPROBE_SCORE_RETRY + 1;
    int score = 0;
    for (int64_t want = 2048;; want *= 2) {
        AVProbeData probe;
        if (!bytes.read(want, probe))
            return 0;
        score = demuxer->read_probe(&probe);
        if (score > AVPROBE_SCORE_RETRY || want >= (int64_t(1) << 20) || probe.buf_size < want)
            break;
    }
    return std::max(score, 0);
}

// Nothing in the source may open anything else: a playlist, reference or
// segment inside it is refused, whatever demuxer asks.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// ffprobe prints seconds with "%f"; this is the same text in every locale.
std::string secondsText(double seconds)
{
    char text[128];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 6);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

struct Reader {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;  // over `input`, with a buffer of our own
    Input input;
    std::vector<AVCodecContext*> decoders;  // per stream; null where no decoder opened
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    ~Reader()
    {
        for (AVCodecContext*& decoder : decoders)
            avcodec_free_context(&decoder);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// What `ffprobe -show_streams -show_format -of json` prints of one stream, for
// the members the application reads.
Json streamJson(const AVStream* stream, const AVCodecContext* decoder)
{
    const AVCodecParameters* par = stream->codecpar;
    Json out = Json::object();
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id))
        out["codec_name"] = descriptor->name;
    if (const char* profile = avcodec_profile_name(par->codec_id, par->profile))
        out["profile"] = profile;
    else if (par->profile != FF_PROFILE_UNKNOWN)
        out["profile"] = std::to_string(par->profile);
    if (const char* type = av_get_media_type_string(par->codec_type))
        out["codec_type"] = type;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (const char* sampleFormat = av_get_sample_fmt_name(AVSampleFormat(par->format)))
            out["sample_fmt"] = sampleFormat;
        out["sample_rate"] = std::to_string(par->sample_rate);
        out["channels"] = par->ch_layout.nb_channels;
        if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            char layout[128] = {};
            av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
            out["channel_layout"] = layout;
        }
        out["bits_per_sample"] = av_get_bits_per_sample(par->codec_id);
    }
    if (stream->duration != AV_NOPTS_VALUE)
        out["duration"] = secondsText(double(stream->duration) * av_q2d(stream->time_base));
    if (par->bit_rate > 0)
        out["bit_rate"] = std::to_string(par->bit_rate);
    if (decoder && decoder->bits_per_raw_sample > 0)
        out["bits_per_raw_sample"] = std::to_string(decoder->bits_per_raw_sample);
    out["disposition"] = Json{{"attached_pic", (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0}};
    return out;
}

std::string probeJson(const AVFormatContext* format, const std::vector<AVCodecContext*>& decoders)
{
    Json streams = Json::array();
    for (unsigned i = 0; i < format->nb_streams; ++i)
        streams.push_back(streamJson(format->streams[i], decoders[i]));
    Json container = Json::object();
    if (format->duration != AV_NOPTS_VALUE)
        container["duration"] = secondsText(double(format->duration) / AV_TIME_BASE);
    if (format->bit_rate > 0)
        container["bit_rate"] = std::to_string(format->bit_rate);
    Json root = Json::object();
    root["streams"] = std::move(streams);
    root["format"] = std::move(container);
    return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Inspection finish(Inspection& result, Outcome outcome, std::string error = {})
{
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
}

const char kNotRegular[] = "Only a regular file is read; this is not one.";

// The source's bytes for `input`, without reading one: a descriptor of the
// caller's, or the named file opened without following a final link and
// without waiting (a FIFO or a device answers at once), and then only if it
// is a regular file. Answers an error text, or an empty one.
std::string openInput(const Source& source, Input& input)
{
    if (source.path.empty() && source.descriptor < 0) {
        if (!source.data && source.size > 0)
            return errorText(AVERROR(EINVAL));
        input.data = source.data;
        input.size = int64_t(source.size);
        return {};
    }
    input.descriptor = source.descriptor;
    if (input.descriptor < 0) {
        struct stat named {};
        if (::lstat(source.path.c_str(), &named) != 0)
            return errorText(AVERROR(errno));
        if (!S_ISREG(named.st_mode))
            return kNotRegular;
        const sablecrest::platform::UserFile file = sablecrest::platform::openUserFile(source.path.c_str());
        input.descriptor = file.fd;
        if (input.descriptor < 0)
            return errno == ELOOP || file.status == sablecrest::platform::UserFileStatus::OtherKind
                       ? std::string(kNotRegular)
                       : errorText(AVERROR(errno));
        input.ownsDescriptor = true;
    }
    struct stat opened {};
    if (::fstat(input.descriptor, &opened) != 0)
        return errorText(AVERROR(errno));
    if (!S_ISREG(opened.st_mode))
        return kNotRegular;
    input.size = opened.st_size;
    return {};
}

// ffprobe's opening with the one demuxer the container names: the input with
// its stream information (default probe size and analysis duration), then a
// decoder per stream but the attached pictures, because ffprobe takes
// bits_per_raw_sample from the opened decoder. With `explode`, the strict
// error mode applies to the demuxer and every decoder, as `-err_detect
// explode` before the input does. A file that passes a stream bound is
// refused, with `refusal` naming it, before its streams are read.
int openAndProbe(Reader& reader, const AVInputFormat* demuxer, Watch& watch, bool explode, std::string& refusal)
{
    reader.format = avformat_alloc_context();
    if (!reader.format)
        return AVERROR(ENOMEM);
    reader.format->interrupt_callback = AVIOInterruptCB{interrupted, &watch};
    // Whatever a demuxer asks, nothing else is opened: no nested input, no
    // protocol, no other demuxer.
    reader.format->io_open = refuseNestedOpen;
    reader.format->protocol_whitelist = av_strdup("none");
    reader.format->format_whitelist = av_strdup(demuxer->name);
    reader.format->max_streams = int(kLibavStreams);
    if (!reader.format->protocol_whitelist || !reader.format->format_whitelist)
        return AVERROR(ENOMEM);
    reader.input.watch = &watch;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
    if (!buffer)
        return AVERROR(ENOMEM);
    reader.io = avio_alloc_context(buffer, kReadBuffer, 0, &reader.input, inputRead, nullptr, inputSeek);
    if (!reader.io) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    reader.format->pb = reader.io;
    reader.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    if (explode)
        av_dict_set(&options, "err_detect", "explode", 0);
    streamCapRefusal.clear();
    int ret = avformat_open_input(&reader.format, "", demuxer, &options);
    av_dict_free(&options);
    if (ret < 0) {
        refusal = std::exchange(streamCapRefusal, {});
        return ret;  // avformat_open_input freed the context
    }
    if (!(refusal = streamBoundRefusal(reader.format)).empty())
        return AVERROR(EINVAL);
    std::vector<AVDictionary*> probeOptions(reader.format->nb_streams, nullptr);
    if (explode)
        for (AVDictionary*& streamOptions : probeOptions)
            av_dict_set(&streamOptions, "err_detect", "explode", 0);
    // The stream information decodes any picture whose size or pixel format
    // the container leaves out, and a cover of a few hundred kilobytes may
    // declare hundreds of megabytes of pixels. It is shown the attached
    // pictures as attachments, whose codecs it never opens, and they are
    // pictures again after it. It reads as far as the audio needs either
    // way, so the audio's answer is the same, and the pictures keep every
    // member of theirs the answer gives but those only a decoding finds.
    // The program reads its pictures itself.
    std::vector<AVStream*> pictures;
    for (unsigned i = 0; i < reader.format->nb_streams; ++i) {
        AVStream* stream = reader.format->streams[i];
        if (attachedPicture(stream)) {
            stream->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
            pictures.push_back(stream);
        }
    }
    ret = avformat_find_stream_info(reader.format, explode ? probeOptions.data() : nullptr);
    for (AVStream* picture : pictures)
        picture->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    for (AVDictionary*& streamOptions : probeOptions)
        av_dict_free(&streamOptions);
    // Some demuxers find their streams while the stream information reads.
    if (!(refusal = streamBoundRefusal(reader.format)).empty())
        return AVERROR(EINVAL);
    if (ret < 0)
        return ret;

    // A decoder for every stream but the pictures, as ffprobe opens them.
    reader.decoders.assign(reader.format->nb_streams, nullptr);
    for (unsigned i = 0; i < reader.format->nb_streams; ++i) {
        AVStream* stream = reader.format->streams[i];
        if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE
            || std::find(pictures.begin(), pictures.end(), stream) != pictures.end())
            continue;
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec)
            continue;
        AVCodecContext* decoder = avcodec_alloc_context3(codec);
        if (!decoder)
            return AVERROR(ENOMEM);
        reader.decoders[i] = decoder;
        if ((ret = avcodec_parameters_to_context(decoder, stream->codecpar)) < 0)
            return ret;
        decoder->pkt_timebase = stream->time_base;
        AVDictionary* codecOptions = nullptr;
        if (explode)
            av_dict_set(&codecOptions, "err_detect", "explode", 0);
        ret = avcodec_open2(decoder, codec, &codecOptions);
        av_dict_free(&codecOptions);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Interleaved signed 32-bit little-endian samples of one decoded frame, as
// libswresample converts them for the pcm_s32le encoder.
bool appendS32(const AVFrame* frame, std::vector<uint8_t>& out)
{
    const auto format = AVSampleFormat(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const int samples = frame->nb_samples;
    if (channels <= 0 || samples < 0)
        return false;
    const bool planar = av_sample_fmt_is_planar(format);
    const int width = av_get_bytes_per_sample(format);
    if (width <= 0 || (planar && channels > AV_NUM_DATA_POINTERS && !frame->extended_data))
        return false;
    out.resize(size_t(channels) * size_t(samples) * 4);
    uint8_t* to = out.data();
    for (int s = 0; s < samples; ++s) {
        for (int c = 0; c < channels; ++c) {
            const uint8_t* from = planar ? frame->extended_data[c] + size_t(s) * width
                                         : frame->extended_data[0] + (size_t(s) * channels + c) * width;
            int32_t value;
            switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8:
                value = int32_t(uint32_t(int(*from) - 0x80) << 24);
                break;
            case AV_SAMPLE_FMT_S16: {
                int16_t v;
                std::memcpy(&v, from, 2);
                value = int32_t(uint32_t(int32_t(v)) << 16);
                break;
            }
            case AV_SAMPLE_FMT_S32:
                std::memcpy(&value, from, 4);
                break;
            case AV_SAMPLE_FMT_FLT: {
                float v;
                std::memcpy(&v, from, 4);
                const long long scaled = std::llrint(double(v) * 2147483648.0);
                value = int32_t(std::clamp<long long>(scaled, INT32_MIN, INT32_MAX));
                break;
            }
            case AV_SAMPLE_FMT_DBL: {
                double v;
                std::memcpy(&v, from, 8);
                const long long scaled = std::llrint(v * 2147483648.0);
                value = int32_t(std::clamp<long long>(scaled, INT32_MIN, INT32_MAX));
                break;
            }
            default:
                return false;
            }
            const auto u = uint32_t(value);
            to[0] = uint8_t(u);
            to[1] = uint8_t(u >> 8);
            to[2] = uint8_t(u >> 16);
            to[3] = uint8_t(u >> 24);
            to += 4;
        }
    }
    return true;
}

// ffmpeg's decoding of one packet (or the final flush, `packet` null): send,
// then take frames until none is ready. Counts decode calls that failed and
// that gave a frame, as ffmpeg does for its error rate.
struct DecodeCount {
    int64_t failed = 0;
    int64_t decoded = 0;
};

bool decodeInto(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, Sha256State* hash,
                std::vector<uint8_t>& samples, DecodeCount& count, std::string& error)
{
    int ret = avcodec_send_packet(decoder, packet);
    if (ret < 0 && ret != AVERROR_EOF) {
        ++count.failed;
        return true;
    }
    for (;;) {
        ret = avcodec_receive_frame(decoder, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            ++count.failed;
            return true;
        }
        ++count.decoded;
        const bool converted = appendS32(frame, samples);
        av_frame_unref(frame);
        if (!converted) {
            error = "Unsupported decoded sample format.";
            return false;
        }
        if (hash)
            hash->add(samples.data(), samples.size());
    }
}

// The length of one audio stream as its decoding gives it, told by its
// packets alone (Inspection::audioSamples): each packet's samples, less what
// the packet's skip side data tells a decoder to drop at its start and end.
class GaplessLength {
public:
    explicit GaplessLength(const AVStream* stream) : m_stream(stream) {}

    void add(const AVPacket* packet)
    {
        const AVCodecParameters* par = m_stream->codecpar;
        int64_t samples = packet->duration > 0
                              ? av_rescale_q(packet->duration, m_stream->time_base, AVRational{1, par->sample_rate})
                              : int64_t(av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par),
                                                                     packet->size));
        if (samples <= 0 && packet->size > 0)
            m_known = false;
        size_t size = 0;
        if (const uint8_t* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size); skip && size >= 8)
            samples -= int64_t(AV_RL32(skip)) + int64_t(AV_RL32(skip + 4));
        m_samples += samples;
        m_read = true;
    }
    int64_t samples() const { return m_known && m_read ? std::max<int64_t>(m_samples, 0) : -1; }

private:
    const AVStream* m_stream;
    int64_t m_samples = 0;
    bool m_known = true;
    bool m_read = false;
};

// How an Ogg file ends, from its last pages, read from the end of the file:
// the last whole page (its checksum right) must end the stream (Whole), or
// ends it not (NoEndPage); bytes after it that begin as a page are a page the
// file's end cuts short (InsidePage), as is a file without any whole page in
// its last pages. Other bytes after the last page (a tag another program
// appended) are no part of the stream.
Inspection::Ending oggEnding(const Input& input)
{
    constexpr int64_t kLongestPage = 27 + 255 + 255 * 255;
    // The last whole page begins at most two pages' lengths before the end.
    const int64_t length = std::min<int64_t>(input.size, 2 * kLongestPage);
    std::vector<uint8_t> tail(static_cast<size_t>(length));
    if (length <= 0 || input.readAt(input.size - length, tail.data(), length) != length)
        return Inspection::Ending::InsidePage;
    const AVCRC* crcTable = av_crc_get_table(AV_CRC_32_IEEE);
    static constexpr uint8_t kCapture[] = {'O', 'g', 'g', 'S'};
    std::vector<uint8_t> page;
    for (int64_t at = length - 4; at >= 0; --at) {
        const uint8_t* p = tail.data() + at;
        if (std::memcmp(p, kCapture, 4) != 0 || at + 27 > length || p[4] != 0)
            continue;
        const int segments = p[26];
        if (at + 27 + segments > length)
            continue;
        int64_t body = 0;
        for (int i = 0; i < segments; ++i)
            body += p[27 + i];
        const int64_t end = at + 27 + segments + body;
        if (end > length)
            continue;
        page.assign(p, p + (end - at));
        std::memset(page.data() + 22, 0, 4);
        if (av_crc(crcTable, 0, page.data(), page.size()) != AV_RB32(p + 22))
            continue;
        // The last whole page: what follows it, and its end-of-stream flag.
        const int64_t after = std::min<int64_t>(length - end, 4);
        if (after > 0 && std::memcmp(tail.data() + end, kCapture, size_t(after)) == 0)
            return Inspection::Ending::InsidePage;
        return (p[5] & 0x04) ? Inspection::Ending::Whole : Inspection::Ending::NoEndPage;
    }
    return Inspection::Ending::InsidePage;
}

// The bytes a RIFF WAVE (RIFF, RF64 or BW64) or CAF file's data chunk
// declares, and where they begin: {-1, -1} where the file declares none (a
// length left open, 0 or all ones). libavformat drops a length that reaches
// past the file's end, which is just the one a cut file has.
std::pair<int64_t, int64_t> declaredDataChunk(const Input& input, const char* format)
{
    constexpr int kMostChunks = 64;
    uint8_t head[28] = {};
    const bool wave = std::strcmp(format, "wav") == 0;
    if (!wave && std::strcmp(format, "caf") != 0)
        return {-1, -1};
    if (input.readAt(0, head, 12) != 12 || (wave && std::memcmp(head + 8, "WAVE", 4) != 0))
        return {-1, -1};
    const bool wide = wave && (std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0);
    int64_t at = wave ? 12 : 8;
    int64_t wideData = -1;
    for (int i = 0; i < kMostChunks; ++i) {
        const int64_t header = wave ? 8 : 12;
        const int64_t got = input.readAt(at, head, wave && !wide ? header : 28);
        if (got < header)
            return {-1, -1};
        const int64_t size = wave ? int64_t(AV_RL32(head + 4)) : int64_t(AV_RB64(head + 4));
        if (wide && got >= 24 && std::memcmp(head, "ds64", 4) == 0)
            wideData = int64_t(AV_RL64(head + 16));
        if (std::memcmp(head, "data", 4) == 0) {
            const int64_t bytes = wave ? (wide && size == 0xFFFFFFFF ? wideData : size) : size - 4;
            const int64_t start = at + header + (wave ? 0 : 4);
            if (bytes <= 0 || (wave && !wide && size == 0xFFFFFFFF))
                return {-1, -1};
            return {start, bytes};
        }
        // A chunk before the data that the file does not hold whole.
        if (size < 0 || size > input.size - at)
            return {-1, -1};
        at += header + size + (wave ? (size & 1) : 0);
    }
    return {-1, -1};
}

// How one audio stream ends (Inspection::ending): an Ogg file's last pages,
// or else the span of its packets beside the length its container declares
// (a WAV or CAF file's data chunk, which tells it in bytes) and its last
// packet beside the frame its header describes (MPEG audio).
class StreamEnding {
public:
    StreamEnding(const AVFormatContext* format, const AVStream* stream) : m_format(format), m_stream(stream) {}

    void add(const AVPacket* packet)
    {
        const int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (start == AV_NOPTS_VALUE || packet->duration <= 0) {
            m_timed = false;
        } else {
            m_first = m_read ? std::min(m_first, start) : start;
            m_end = m_read ? std::max(m_end, start + packet->duration) : start + packet->duration;
        }
        m_read = true;
        m_lastSize = packet->size;
        std::memset(m_lastHeader, 0, sizeof m_lastHeader);
        if (packet->data && packet->size > 0)
            std::memcpy(m_lastHeader, packet->data, size_t(std::min<int>(packet->size, sizeof m_lastHeader)));
    }

    void judge(const Input& input, Inspection& result) const
    {
        using Ending = Inspection::Ending;
        // An Ogg stream's length is the last granule of its pages: the
        // pages themselves tell whether it ends where it should.
        if (std::strcmp(m_format->iformat->name, "ogg") == 0) {
            result.ending = oggEnding(input);
            return;
        }
        if (const auto [start, bytes] = declaredDataChunk(input, m_format->iformat->name);
            start >= 0 && bytes > input.size - start && m_read && m_timed) {
            const double present = double(m_end - m_first) * av_q2d(m_stream->time_base);
            const int64_t held = input.size - start;
            result.ending = Ending::Short;
            result.presentSeconds = present;
            result.declaredSeconds = held > 0 ? present * double(bytes) / double(held) : 0;
            return;
        }
        // A length the container declares; one libavformat estimated from
        // the bit rate and the file's size is none.
        const int64_t declared = m_stream->duration;
        if (m_read && m_timed && declared != AV_NOPTS_VALUE && declared > 0
            && m_format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            // Packets before zero (an AAC track's encoder delay, or what a
            // cut by stream copy keeps before its start) are no part of it.
            const int64_t span = m_end - std::max<int64_t>(m_first, 0);
            const int64_t slack = std::max<int64_t>(av_rescale_q(1, AVRational{1, 1000}, m_stream->time_base), 0);
            if (declared - span > slack) {
                result.ending = Ending::Short;
                result.declaredSeconds = double(declared) * av_q2d(m_stream->time_base);
                result.presentSeconds = double(span) * av_q2d(m_stream->time_base);
                return;
            }
        }
        const AVCodecID codec = m_stream->codecpar->codec_id;
        if ((codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP3) && m_lastSize >= 4) {
            const int frame = mpegAudioFrameBytes(m_lastHeader);
            if (frame > 0 && m_lastSize < frame)
                result.ending = Ending::InsideFrame;
        }
    }

private:
    const AVFormatContext* m_format;
    const AVStream* m_stream;
    bool m_read = false;
    bool m_timed = true;
    int64_t m_first = 0;
    int64_t m_end = 0;
    int m_lastSize = 0;
    uint8_t m_lastHeader[4] = {};
};

}  // namespace

namespace {

// The demuxer for the source: the one its container names when its bytes
// match; otherwise the accepted demuxer whose probe is surest of them (a file
// under another container's name reads as what it is, and the caller's
// stream checks tell the user so), or none.
const AVInputFormat* chooseDemuxer(const Input& input, int64_t leadingTagsEnd, const std::string& named)
{
    const AVInputFormat* demuxer = av_find_input_format(named.c_str());
    if (named == "mpc") {
        // Musepack's two stream versions have a demuxer each.
        uint8_t magic[4] = {};
        if (input.readAt(0, magic, 4) == 4 && std::memcmp(magic, "MPCK", 4) == 0)
            demuxer = av_find_input_format("mpc8");
    }
    ProbeBytes bytes{input, leadingTagsEnd, {}, {}};
    if (demuxer && probeScore(bytes, demuxer) > 0)
        return demuxer;
    const AVInputFormat* best = nullptr;
    int bestScore = 0;
    for (const ContainerRow& row : kAcceptedContainers) {
        const AVInputFormat* other = av_find_input_format(row.demuxer);
        if (!other || other == demuxer)
            continue;
        if (const int score = probeScore(bytes, other); score > bestScore) {
            best = other;
            bestScore = score;
        }
    }
    return best;
}

// The short name by which the tools take an accepted demuxer: the row's, as
// libavformat's own name of it may list several ("mov,mp4,m4a,3gp,3g2,mj2").
const char* shortName(const AVInputFormat* demuxer)
{
    for (const ContainerRow& row : kAcceptedContainers)
        if (av_find_input_format(row.demuxer) == demuxer)
            return row.demuxer;
    return nullptr;
}

}  // namespace

std::string identifyHere(const Source& source)
{
    setUpLibav();
    Input input;
    if (!openInput(source, input).empty())
        return {};
    const AVInputFormat* demuxer = chooseDemuxer(input, patchLeadingTags(input), demuxerFor(source.container));
    const char* name = demuxer ? shortName(demuxer) : nullptr;
    return name ? std::string(name) : std::string();
}

namespace {

// `-map 0:a`: every audio stream known after the probe, whose packets the
// hash takes (for a packet hash, from each stream's first key packet on, as
// stream copy starts there, and none empty); the other streams are not even
// read.
class MappedAudio {
public:
    explicit MappedAudio(AVFormatContext* format)
        : m_audio(format->nb_streams, false), m_started(format->nb_streams, false)
    {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            m_audio[i] = format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
            if (!m_audio[i])
                format->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    bool audio(int index) const { return index >= 0 && size_t(index) < m_audio.size() && m_audio[size_t(index)]; }
    // Whether a packet hash takes this packet of an audio stream.
    bool taken(const AVPacket* packet)
    {
        const auto index = size_t(packet->stream_index);
        if (!m_started[index] && (packet->flags & AV_PKT_FLAG_KEY))
            m_started[index] = true;
        return m_started[index] && packet->size > 0;
    }

private:
    std::vector<bool> m_audio;
    std::vector<bool> m_started;
};

// The original's side of a comparison (Limits::original): its reading, opened
// as the compared file's was, and the bytes its packet hash would take,
// handed out as far as the compared file's own packets ask.
class OriginalPackets {
public:
    // False where the original cannot be read up to its packets.
    bool open(const Source& source, Watch& watch)
    {
        const std::string demuxerName = demuxerFor(source.container);
        if (demuxerName.empty() || !openInput(source, m_reader.input).empty())
            return false;
        const AVInputFormat* demuxer = chooseDemuxer(m_reader.input, patchLeadingTags(m_reader.input), demuxerName);
        if (!demuxer)
            return false;
        patchContainerTags(m_reader.input, demuxer->name);
        std::string refusal;
        if (openAndProbe(m_reader, demuxer, watch, false, refusal) < 0 || !refusal.empty())
            return false;
        m_mapped.emplace(m_reader.format);
        m_reader.packet = av_packet_alloc();
        return m_reader.packet != nullptr;
    }
    // Compares the next `size` bytes the compared file's hash would take
    // with the original's; false from the first difference on.
    bool matches(const uint8_t* data, size_t size)
    {
        while (size > 0 && m_same) {
            if (m_offset == size_t(m_reader.packet->size) && !next()) {
                m_same = false;
                break;
            }
            const size_t length = std::min(size, size_t(m_reader.packet->size) - m_offset);
            m_same = std::memcmp(data, m_reader.packet->data + m_offset, length) == 0;
            data += length;
            size -= length;
            m_offset += length;
        }
        return m_same;
    }
    // After the compared file's last packet: the two were equal throughout
    // and the original has nothing more.
    bool same() { return m_same && m_offset == size_t(m_reader.packet->size) && !next(); }

private:
    // The original's next packet that its hash would take; false at its end
    // (a read error ends it, as it ends the compared file's reading).
    bool next()
    {
        av_packet_unref(m_reader.packet);
        m_offset = 0;
        while (av_read_frame(m_reader.format, m_reader.packet) >= 0) {
            if (m_mapped->audio(m_reader.packet->stream_index) && m_mapped->taken(m_reader.packet))
                return true;
            av_packet_unref(m_reader.packet);
        }
        return false;
    }

    Reader m_reader;
    std::optional<MappedAudio> m_mapped;
    size_t m_offset = 0;
    bool m_same = true;
};

// One reading of the source, watched by `watch` from its start.
Inspection readOnce(const Source& source, const Limits& limits, Hash hash, const BeforeHash& beforeHash, Watch& watch)
{
    Inspection result;
    watch.cancelled = &limits.cancelled;
    watch.limitMs = limits.probeTimeLimitMs;
    if (watch.stopped())
        return finish(result, watch.breach);

    const std::string demuxerName = demuxerFor(source.container);
    if (demuxerName.empty())
        return finish(result, Outcome::Failed, "No reader for this container.");
    Reader reader;
    if (std::string refusal = openInput(source, reader.input); !refusal.empty())
        return finish(result, Outcome::Failed, std::move(refusal));
    if (limits.maxFileBytes >= 0 && reader.input.size > limits.maxFileBytes)
        return finish(result, Outcome::Exceeded);
    const int64_t leadingTagsEnd = patchLeadingTags(reader.input);
    const AVInputFormat* demuxer = chooseDemuxer(reader.input, leadingTagsEnd, demuxerName);
    if (!demuxer)
        return finish(result, Outcome::Failed, errorText(AVERROR_INVALIDDATA));
    patchContainerTags(reader.input, demuxer->name);

    std::string refusal;
    const int probed = openAndProbe(reader, demuxer, watch, hash == Hash::DecodedS32, refusal);
    result.probeMs = watch.elapsedMs();
    if (watch.stopped())
        return finish(result, watch.breach);
    if (!refusal.empty()) {
        result.streamBound = true;
        return finish(result, Outcome::Failed, std::move(refusal));
    }
    if (probed < 0)
        return finish(result, Outcome::Failed, errorText(probed));
    result.probeJson = probeJson(reader.format, reader.decoders);

    result.stage = Stage::Hash;
    if (hash == Hash::None || (beforeHash && !beforeHash(result)))
        return finish(result, Outcome::Ok);

    // The hash's own clock starts here, as the tool it replaces started
    // after the probe.
    watch.start = Clock::now();
    watch.limitMs = limits.hashTimeLimitMs;
    if (watch.stopped())
        return finish(result, watch.breach);

    AVFormatContext* format = reader.format;
    const unsigned streams = format->nb_streams;
    MappedAudio mapped(format);
    int first = -1;
    for (unsigned i = 0; i < streams; ++i) {
        if (!mapped.audio(int(i)))
            continue;
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (first < 0)
            first = int(i);
        // The hash muxer's header refuses an audio stream without a rate.
        if (par->sample_rate <= 0)
            return finish(result, Outcome::Failed, "sample rate not set");
    }
    if (first < 0)
        return finish(result, Outcome::Failed, "Stream map '0:a' matches no streams.");
    // A decoded digest stands for decoded samples only: an audio stream that
    // no decoder reads fails it, as the tool fails to start its decoding.
    if (hash == Hash::DecodedS32)
        for (unsigned i = 0; i < streams; ++i)
            if (mapped.audio(int(i)) && !reader.decoders[i])
                return finish(result, Outcome::Failed, "No decoder for the audio stream.");

    reader.packet = av_packet_alloc();
    reader.frame = av_frame_alloc();
    if (!reader.packet || !reader.frame)
        return finish(result, Outcome::Failed, errorText(AVERROR(ENOMEM)));
    // An original to compare with instead of hashing, where it can be read.
    std::optional<OriginalPackets> original;
    if (hash == Hash::Packets && limits.original) {
        original.emplace();
        if (!original->open(*limits.original, watch))
            original.reset();
        if (watch.stopped())
            return finish(result, watch.breach);
    }
    GaplessLength length(format->streams[first]);
    StreamEnding ending(format, format->streams[first]);
    Sha256State digest;
    // Where what the hash would take goes: nowhere for a verdict alone.
    Sha256State* const hashing = limits.digest && !original ? &digest : nullptr;
    bool same = true;
    std::vector<uint8_t> samples;
    DecodeCount count;
    std::string error;
    for (;;) {
        if (watch.stopped())
            return finish(result, watch.breach);
        const int read = av_read_frame(format, reader.packet);
        if (read < 0) {
            if (watch.stopped())
                return finish(result, watch.breach);
            // ffmpeg ends the input at a read error as at its end.
            break;
        }
        const int index = reader.packet->stream_index;
        if (!mapped.audio(index)) {
            av_packet_unref(reader.packet);
            continue;
        }
        if (hash == Hash::Packets) {
            if (index == first) {
                length.add(reader.packet);
                ending.add(reader.packet);
            }
            if (mapped.taken(reader.packet)) {
                if (original)
                    same = same && original->matches(reader.packet->data, size_t(reader.packet->size));
                else if (hashing)
                    hashing->add(reader.packet->data, size_t(reader.packet->size));
            }
        } else {
            AVCodecContext* decoder = reader.decoders[unsigned(index)];
            if (!decodeInto(decoder, reader.packet, reader.frame, hashing, samples, count, error)) {
                av_packet_unref(reader.packet);
                return finish(result, Outcome::Failed, error);
            }
        }
        av_packet_unref(reader.packet);
    }
    if (hash == Hash::DecodedS32) {
        for (unsigned i = 0; i < streams; ++i) {
            if (!mapped.audio(int(i)))
                continue;
            if (!decodeInto(reader.decoders[i], nullptr, reader.frame, hashing, samples, count, error))
                return finish(result, Outcome::Failed, error);
        }
        // ffmpeg fails a run where more than two thirds of the decode calls
        // failed, and one that decoded nothing (no sample format to convert).
        if (count.failed * 3 > (count.failed + count.decoded) * 2)
            return finish(result, Outcome::Failed, "Decode error rate exceeds maximum.");
        if (count.decoded == 0)
            return finish(result, Outcome::Failed, "No audio was decoded.");
    }
    if (hash == Hash::Packets) {
        result.audioSamples = length.samples();
        if (limits.ending)
            ending.judge(reader.input, result);
    }
    if (original) {
        same = same && original->same();
        if (watch.stopped())
            return finish(result, watch.breach);
        result.packets = same ? Inspection::Packets::Same : Inspection::Packets::Different;
        return finish(result, Outcome::Ok);
    }
    if (!hashing)
        return finish(result, Outcome::Ok);
    result.sha256Hex = digest.hex();
    if (result.sha256Hex.empty())
        return finish(result, Outcome::Failed, "Cannot compute SHA-256.");
    return finish(result, Outcome::Ok);
}

}  // namespace

Inspection inspectHere(const Source& source, const Limits& limits, Hash hash, const BeforeHash& beforeHash)
{
    setUpLibav();
    const std::function<bool()> stop = [&limits] { return limits.cancelled && limits.cancelled(); };
    Inspection result;
    for (const ReadingGate::Turn turn : {ReadingGate::Turn::Shared, ReadingGate::Turn::Alone}) {
        const GateTurn entered(turn, stop);
        if (!entered) {
            result = Inspection{};
            return finish(result, Outcome::Cancelled);
        }
        // The clocks start here, so time spent waiting for a turn counts
        // against no bound.
        Watch watch(turn);
        result = readOnce(source, limits, hash, beforeHash, watch);
        result.ranAlone = turn == ReadingGate::Turn::Alone;
        if (!watch.crossedShared)
            break;
    }
    return result;
}

}  // namespace sablecrest::av
