#include "avmedia/inspection.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sha256_state.h"

namespace sablecrest::av {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int kMemoryBuffer = 65536;

// libav writes its diagnostics to standard error unless told otherwise; the
// outcomes here carry their own text.
void silenceLibav()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The cancel token and the running time limit, read by libavformat between
// its reads (the interrupt callback) and here between packets. The first
// breach is kept: it names the outcome.
struct Watch {
    Clock::time_point start = Clock::now();
    int64_t limitMs = 0;
    const std::function<bool()>* cancelled = nullptr;
    Outcome breach = Outcome::Ok;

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
        return breach != Outcome::Ok;
    }
};

int interrupted(void* opaque)
{
    return static_cast<Watch*>(opaque)->stopped() ? 1 : 0;
}

// Bytes in memory read as a file: the fuzz target's source.
struct MemoryReader {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int64_t position = 0;
    Watch* watch = nullptr;
};

int memoryRead(void* opaque, uint8_t* buffer, int length)
{
    auto* reader = static_cast<MemoryReader*>(opaque);
    if (reader->watch->stopped())
        return AVERROR_EXIT;
    const int64_t left = reader->size - reader->position;
    if (left <= 0)
        return AVERROR_EOF;
    const int n = int(std::min<int64_t>(left, length));
    std::memcpy(buffer, reader->data + reader->position, size_t(n));
    reader->position += n;
    return n;
}

int64_t memorySeek(void* opaque, int64_t offset, int whence)
{
    auto* reader = static_cast<MemoryReader*>(opaque);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return reader->size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = reader->position;
        break;
    case SEEK_END:
        base = reader->size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset > INT64_MAX - base || base + offset < 0)
        return AVERROR(EINVAL);
    reader->position = base + offset;
    return reader->position;
}

// Only the source itself is read: a playlist, reference or segment inside it
// never opens anything further.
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
    AVIOContext* io = nullptr;
    bool fileIo = false;  // opened by avio_open2, else over `memory` with a buffer of our own
    MemoryReader memory;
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
        if (fileIo) {
            avio_closep(&io);
        } else if (io) {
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

// ffprobe's opening: the input with its stream information (default probe
// size and analysis duration), then a decoder per stream, because ffprobe
// takes bits_per_raw_sample from the opened decoder.
int openAndProbe(Reader& reader, const Source& source, Watch& watch, bool explode)
{
    reader.format = avformat_alloc_context();
    if (!reader.format)
        return AVERROR(ENOMEM);
    reader.format->interrupt_callback = AVIOInterruptCB{interrupted, &watch};
    reader.format->io_open = refuseNestedOpen;
    std::string url;
    if (source.path.empty()) {
        reader.memory = MemoryReader{source.data, int64_t(source.size), 0, &watch};
        auto* buffer = static_cast<unsigned char*>(av_malloc(kMemoryBuffer));
        if (!buffer)
            return AVERROR(ENOMEM);
        reader.io = avio_alloc_context(buffer, kMemoryBuffer, 0, &reader.memory, memoryRead, nullptr, memorySeek);
        if (!reader.io) {
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
    } else {
        url = "file:" + source.path;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const int opened = avio_open2(&reader.io, url.c_str(), AVIO_FLAG_READ, &reader.format->interrupt_callback,
                                      &options);
        av_dict_free(&options);
        if (opened < 0)
            return opened;
        reader.fileIo = true;
    }
    reader.format->pb = reader.io;
    reader.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    int ret = avformat_open_input(&reader.format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0)
        return ret;  // avformat_open_input freed the context
    ret = avformat_find_stream_info(reader.format, nullptr);
    if (ret < 0)
        return ret;

    reader.decoders.assign(reader.format->nb_streams, nullptr);
    for (unsigned i = 0; i < reader.format->nb_streams; ++i) {
        AVStream* stream = reader.format->streams[i];
        if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE)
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
        if (explode && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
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

bool decodeInto(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, Sha256State& hash,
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
        hash.add(samples.data(), samples.size());
    }
}

}  // namespace

Inspection inspectHere(const Source& source, const Limits& limits, Hash hash, const BeforeHash& beforeHash)
{
    silenceLibav();
    Inspection result;
    Watch watch;
    watch.cancelled = &limits.cancelled;
    watch.limitMs = limits.probeTimeLimitMs;
    if (watch.stopped())
        return finish(result, watch.breach);

    if (source.path.empty()) {
        if (!source.data && source.size > 0)
            return finish(result, Outcome::Failed, errorText(AVERROR(EINVAL)));
        if (limits.maxFileBytes >= 0 && source.size > uint64_t(limits.maxFileBytes))
            return finish(result, Outcome::Exceeded);
    } else if (limits.maxFileBytes >= 0) {
        struct stat info {};
        if (::stat(source.path.c_str(), &info) != 0)
            return finish(result, Outcome::Failed, errorText(AVERROR(errno)));
        if (info.st_size > limits.maxFileBytes)
            return finish(result, Outcome::Exceeded);
    }

    Reader reader;
    const int probed = openAndProbe(reader, source, watch, hash == Hash::DecodedS32);
    result.probeMs = watch.elapsedMs();
    if (watch.stopped())
        return finish(result, watch.breach);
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

    // `-map 0:a`: every audio stream known after the probe; the rest are
    // not even read.
    AVFormatContext* format = reader.format;
    const unsigned streams = format->nb_streams;
    std::vector<bool> mapped(streams, false);
    std::vector<bool> started(streams, false);
    bool any = false;
    for (unsigned i = 0; i < streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        mapped[i] = par->codec_type == AVMEDIA_TYPE_AUDIO;
        if (!mapped[i]) {
            format->streams[i]->discard = AVDISCARD_ALL;
            continue;
        }
        any = true;
        // The hash muxer's header refuses an audio stream without a rate.
        if (par->sample_rate <= 0)
            return finish(result, Outcome::Failed, "sample rate not set");
    }
    if (!any)
        return finish(result, Outcome::Failed, "Stream map '0:a' matches no streams.");
    if (hash == Hash::DecodedS32)
        format->error_recognition |= AV_EF_EXPLODE;

    reader.packet = av_packet_alloc();
    reader.frame = av_frame_alloc();
    if (!reader.packet || !reader.frame)
        return finish(result, Outcome::Failed, errorText(AVERROR(ENOMEM)));
    Sha256State digest;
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
        if (index < 0 || unsigned(index) >= streams || !mapped[unsigned(index)]) {
            av_packet_unref(reader.packet);
            continue;
        }
        if (hash == Hash::Packets) {
            // Stream copy starts at the first key packet of each stream.
            if (!started[unsigned(index)] && (reader.packet->flags & AV_PKT_FLAG_KEY))
                started[unsigned(index)] = true;
            if (started[unsigned(index)] && reader.packet->size > 0)
                digest.add(reader.packet->data, size_t(reader.packet->size));
        } else if (AVCodecContext* decoder = reader.decoders[unsigned(index)]) {
            if (!decodeInto(decoder, reader.packet, reader.frame, digest, samples, count, error)) {
                av_packet_unref(reader.packet);
                return finish(result, Outcome::Failed, error);
            }
        }
        av_packet_unref(reader.packet);
    }
    if (hash == Hash::DecodedS32) {
        for (unsigned i = 0; i < streams; ++i) {
            if (!mapped[i] || !reader.decoders[i])
                continue;
            if (!decodeInto(reader.decoders[i], nullptr, reader.frame, digest, samples, count, error))
                return finish(result, Outcome::Failed, error);
        }
        // ffmpeg fails a run where more than two thirds of the decode calls failed.
        if (count.failed * 3 > (count.failed + count.decoded) * 2)
            return finish(result, Outcome::Failed, "Decode error rate exceeds maximum.");
    }
    result.sha256Hex = digest.hex();
    if (result.sha256Hex.empty())
        return finish(result, Outcome::Failed, "Cannot compute SHA-256.");
    return finish(result, Outcome::Ok);
}

}  // namespace sablecrest::av
