/*
 * Works out the technical properties of audio files and the extent of raw audio frames. For
 * properties, a path goes through audioSource and av::inspect to propertiesFromProbe, which keeps
 * the audio streams of the JSON answer and hands them to audioPropertiesFromProbeJson; trouble is
 * reported as a "warning" entry. For extents, the scans walk MP2, AC3, EAC3 or TTA frames on an
 * open device and report where they end and what follows, or a message. Each scan takes the
 * device's size once, bounds its steps by it and compares it again before it reports success.
 */
#include "core/technical.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <unistd.h>

#include <array>
#include <cmath>

#include "core/mpeg_audio_header.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

constexpr qint64 kFourGiB = 4294967296LL;
constexpr qint64 kHeaderWindow = 65536;
constexpr qint64 kMaxFrames = 2000000;
constexpr qint64 kMaxTtaFrames = 2000000;
constexpr qint64 kReadPiece = 1048576;
constexpr qint64 kApeMinTag = 32;
constexpr qint64 kApeMaxTag = 16777216;
constexpr quint32 kApeMaxItems = 65536;
// The properties' probe: its time and the size of its answer.
constexpr qint64 kPropertiesTimeLimitMs = 10000;
constexpr qint64 kPropertiesAnswerBytes = 65536;

// The probe writes most numbers as text, as ffprobe does ("44100"); accept both forms.
qint64 jsonInteger(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        return std::isfinite(d) ? static_cast<qint64>(d) : 0;
    }
    if (value.isString()) {
        bool ok = false;
        // "44100" gives 44100, while "N/A" or "44100.5" does not parse and gives 0. A missing
        // value ends at 0 too, which the callers treat as unknown.
        const qint64 n = value.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

double jsonNumber(const QJsonValue& value)
{
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double d = value.toString().trimmed().toDouble(&ok);
        return ok ? d : 0.0;
    }
    return 0.0;
}

quint16 le16(const char* p)
{
    // The casts to quint8 keep a byte of 0x80 or more from being sign-extended where char is
    // signed. Bytes 02 00 give 2.
    return quint16(quint8(p[0])) | quint16(quint8(p[1])) << 8;
}

quint32 le32(const char* p)
{
    // Each byte is widened to quint32 before its shift, so a high top byte cannot run into the
    // sign bit of an int. Bytes 44 AC 00 00 give 44100.
    return quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8 | quint32(quint8(p[2])) << 16
           | quint32(quint8(p[3])) << 24;
}

ElementaryScan failed(QString& message, const QString& text)
{
    // Returns a fresh scan, so whatever the caller had found up to the failure is dropped along
    // with its own object.
    message = text;
    return ElementaryScan{};
}

// Reads exactly `length` bytes at `offset` in pieces of at most 1 MiB.
bool readExactly(QIODevice& device, qint64 offset, qint64 length, QByteArray& out)
{
    out.clear();
    if (!device.seek(offset))
        return false;
    while (out.size() < length) {
        const QByteArray piece = device.read(std::min(kReadPiece, length - out.size()));
        // An empty piece means the end of the data or a read error; both count as failure, and
        // `out` may then hold a part of the range. A short piece just leads to another round.
        if (piece.isEmpty())
            return false;
        out += piece;
    }
    return true;
}

// Walks the items of an APEv2 tag; false when they are not well formed.
// Sets `cancelled` when the token stops the walk.
bool apeItemsWellFormed(const QByteArray& items, quint32 count, const CancelToken& token,
                        bool& cancelled)
{
    const qint64 end = items.size();
    qint64 pos = 0;
    for (quint32 i = 0; i < count; ++i) {
        if (isCancelled(token)) {
            cancelled = true;
            return false;
        }
        // Value length and flags take the first 8 bytes of an item. With the key "Title" and a
        // 5-byte value, the terminator is at offset 13, the value starts at 14 and the next item
        // at 19.
        if (end - pos < 8)
            return false;
        const char* item = items.constData() + pos;
        const quint32 valueLength = le32(item);
        const quint32 flags = le32(item + 4);
        if (flags > 5)
            return false;
        // The key's terminator must lie 10..263 bytes after the item start.
        const qint64 searchEnd = std::min(end, pos + 264);
        qint64 zero = -1;
        for (qint64 k = pos + 8; k < searchEnd; ++k) {
            if (items.at(k) == '\0') {
                zero = k;
                break;
            }
        }
        // Also catches the -1 of a terminator that was not found. The range allows keys of 2 to
        // 255 bytes.
        if (zero < pos + 10 || zero > pos + 263)
            return false;
        const qint64 valueStart = zero + 1;
        // Compared with what is left, in 64 bits, so a huge length can neither wrap around nor
        // move `pos` beyond the end.
        if (qint64(valueLength) > end - valueStart)
            return false;
        pos = valueStart + valueLength;
    }
    // The item count and the byte count must agree: bytes left over after the last item make the
    // tag malformed.
    return pos == end;
}

}  // namespace

// PCM and DSD are matched by prefix, since their names carry variants such as "pcm_s16le"; the
// other names must match in full. An empty or unlisted name gives "Unknown".
QString compressionClass(const QString& codec)
{
    if (codec.startsWith(QLatin1String("pcm_")) || codec.startsWith(QLatin1String("dsd_")))
        return QStringLiteral("Uncompressed");
    static const char* const lossless[] = {"flac", "alac", "ape", "tta", "tak"};
    for (const char* name : lossless)
        if (codec == QLatin1String(name))
            return QStringLiteral("Lossless");
    static const char* const lossy[] = {"mp3",       "mp2",       "aac", "vorbis", "opus",  "speex",
                                        "musepack7", "musepack8", "ac3", "wmav1",  "wmav2", "wmapro"};
    for (const char* name : lossy)
        if (codec == QLatin1String(name))
            return QStringLiteral("Lossy");
    return QStringLiteral("Unknown");
}

AudioProperties audioPropertiesFromProbeJson(const QByteArray& json)
{
    AudioProperties props;
    // Malformed JSON turns into an empty object here, so it has no streams and ends in the warning
    // below.
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    const QJsonArray streams = root.value(QLatin1String("streams")).toArray();
    if (streams.size() != 1) {
        props.insert(QStringLiteral("warning"),
                     QStringLiteral("Technical properties unavailable: expected one decodable audio stream."));
        return props;
    }
    const QJsonObject stream = streams.at(0).toObject();
    const QJsonObject format = root.value(QLatin1String("format")).toObject();

    const QString codec = stream.value(QLatin1String("codec_name")).toString();
    props.insert(QStringLiteral("codec"), codec);
    props.insert(QStringLiteral("profile"), stream.value(QLatin1String("profile")).toString());
    props.insert(QStringLiteral("channelLayout"), stream.value(QLatin1String("channel_layout")).toString());

    const qint64 sampleRate = jsonInteger(stream.value(QLatin1String("sample_rate")));
    if (sampleRate > 0)
        props.insert(QStringLiteral("sampleRate"), sampleRate);
    const qint64 channels = jsonInteger(stream.value(QLatin1String("channels")));
    if (channels > 0)
        props.insert(QStringLiteral("channels"), channels);
    // The two fields may disagree, with 0 standing for unknown; the larger one wins, so 0 and 24
    // give 24.
    const qint64 depth = std::max(jsonInteger(stream.value(QLatin1String("bits_per_sample"))),
                                  jsonInteger(stream.value(QLatin1String("bits_per_raw_sample"))));
    if (depth > 0 && depth <= std::numeric_limits<int>::max())
        props.insert(QStringLiteral("bitDepth"), int(depth));
    if (codec.startsWith(QLatin1String("dsd_")) && sampleRate > 0) {
        // The probe counts DSD in bytes of eight one-bit samples: a rate of 352800 becomes
        // 2822400. The depth of 1 is inserted after the general one in order to replace it.
        props.insert(QStringLiteral("dsdSampleRate"), qint64(sampleRate * 8));
        props.insert(QStringLiteral("bitDepth"), 1);
    }

    double seconds = jsonNumber(stream.value(QLatin1String("duration")));
    // Written as a negation so that NaN, for which every comparison is false, also falls back to
    // the container's duration.
    if (!(seconds > 0))
        seconds = jsonNumber(format.value(QLatin1String("duration")));
    // The upper bound keeps the milliseconds far inside the range of qint64. A duration of 3.2508
    // seconds is rounded to 3251.
    if (std::isfinite(seconds) && seconds > 0 && seconds < 100000000.0)
        props.insert(QStringLiteral("durationMs"), qint64(std::llround(seconds * 1000.0)));

    const qint64 streamRate = jsonInteger(stream.value(QLatin1String("bit_rate")));
    const qint64 containerRate = jsonInteger(format.value(QLatin1String("bit_rate")));
    // The stream's own rate comes first. The container's rate is an average over the whole file,
    // so bitrateSource records which of the two was used.
    if (streamRate >= 1) {
        props.insert(QStringLiteral("bitrate"), streamRate);
        props.insert(QStringLiteral("bitrateSource"), QStringLiteral("Audio stream"));
    } else if (containerRate > 0) {
        props.insert(QStringLiteral("bitrate"), containerRate);
        props.insert(QStringLiteral("bitrateSource"), QStringLiteral("Container average"));
    }
    props.insert(QStringLiteral("compression"), compressionClass(codec));
    return props;
}

av::Source audioSource(const QString& path, const QString& container)
{
    av::Source source;
    // "song.FLAC" gives "flac". A path such as /proc/self/fd/7 has no suffix, so there the
    // container name has to come from the caller.
    source.container = (container.isEmpty() ? QFileInfo(path).suffix().toLower() : container).toStdString();
    static const QRegularExpression ownDescriptor(QStringLiteral("^/proc/(self|\\d+)/fd/(\\d+)$"));
    const QRegularExpressionMatch match = ownDescriptor.match(path);
    if (match.hasMatch()
        && (match.captured(1) == QLatin1String("self") || match.captured(1).toLongLong() == qint64(::getpid()))) {
        bool ok = false;
        const int descriptor = match.captured(2).toInt(&ok);
        if (ok) {
            source.descriptor = descriptor;
            return source;
        }
    }
    source.path = QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
    return source;
}

av::Limits audioLimits(const CancelToken& token, qint64 probeTimeLimitMs)
{
    av::Limits limits;
    limits.probeTimeLimitMs = probeTimeLimitMs;
    // The token is captured by value, so the callback does not refer to this function's argument
    // after it has returned.
    limits.cancelled = [token] { return isCancelled(token); };
    return limits;
}

AudioProperties propertiesFromProbe(const av::Inspection& probe)
{
    AudioProperties props;
    const auto warn = [&](const char* text) {
        props.insert(QStringLiteral("warning"), QString::fromLatin1(text));
        return props;
    };
    // Reaching the Hash stage counts as a finished probe. From there on the outcome is not
    // consulted, so properties survive a failure that comes later, while reading the audio.
    const bool probed = probe.stage == av::Stage::Hash;
    // Comes first, so that a stop or an exceeded bound is not reported as a fault of the file. The
    // size is tested before the answer is parsed.
    if ((!probed && probe.outcome != av::Outcome::Failed) || probe.probeMs > kPropertiesTimeLimitMs
        || qint64(probe.probeJson.size()) > kPropertiesAnswerBytes)
        return warn("Audio inspection cancelled or exceeded its bounds.");
    if (!probed && probe.streamBound) {
        // The file's streams were never read: the bound they passed is the cause.
        props.insert(QStringLiteral("warning"), QStringLiteral("Technical properties unavailable: %1.")
                                                    .arg(QString::fromStdString(probe.error)));
        return props;
    }
    if (!probed)
        return warn("Technical properties unavailable: expected one decodable audio stream.");
    QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(probe.probeJson)).object();
    // The next step insists on exactly one stream, so the others are filtered out first. A file
    // with one audio stream and a cover picture passes; one with two audio streams still gets the
    // warning.
    QJsonArray audio;
    for (const QJsonValue& stream : root.value(QLatin1String("streams")).toArray())
        if (stream.toObject().value(QLatin1String("codec_type")).toString() == QLatin1String("audio"))
            audio.append(stream);
    root.insert(QStringLiteral("streams"), audio);
    return audioPropertiesFromProbeJson(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

AudioProperties probeAudioProperties(const QString& path, const CancelToken& token, const QString& container)
{
    if (isCancelled(token))
        return {};
    return propertiesFromProbe(
        av::inspect(audioSource(path, container), audioLimits(token, kPropertiesTimeLimitMs), av::Hash::None));
}

AudioProperties probeDecodedLength(const QString& path, const CancelToken& token, const QString& container)
{
    if (isCancelled(token))
        return {};
    av::Limits limits = audioLimits(token, kPropertiesTimeLimitMs);
    limits.digest = false;
    // Hash::Packets makes the inspection go through the audio so that samples get counted, while
    // the digest itself is switched off above.
    const av::Inspection reading = av::inspect(audioSource(path, container), limits, av::Hash::Packets);
    AudioProperties props = propertiesFromProbe(reading);
    const qint64 rate = props.value(QStringLiteral("sampleRate")).toLongLong();
    // A probe that ended in a warning has no sampleRate, so the rate is 0 and the division is
    // skipped. 441000 samples at 44100 Hz give 10000 ms.
    if (reading.outcome == av::Outcome::Ok && reading.audioSamples >= 0 && rate > 0)
        props.insert(QStringLiteral("decodedMs"), qint64(std::llround(double(reading.audioSamples) * 1000.0 / rate)));
    return props;
}

int mpegAudioFrameLength(const QByteArray& header)
{
    // The callee gets a bare pointer without a length, so short headers are turned away here. The
    // callers read 0 as "no frame".
    if (header.size() < 4)
        return 0;
    return mpegAudioFrameBytes(reinterpret_cast<const uint8_t*>(header.constData()));
}

// Demands three frames in a row from the first position after the tags, because a single matching
// header can occur in arbitrary bytes.
bool provesMpegAudioFrames(QIODevice& device, qint64 audioStart)
{
    constexpr int kFrames = 3;
    constexpr int kMaxLeadingTags = 4;
    constexpr qint64 kWindow = 16384;  // three of the longest frames (2,881 bytes) and a header
    const qint64 size = device.size();
    qint64 start = audioStart;
    // Further ID3v2 tags may stand between the leading tag and the frames.
    for (int tags = 0;; ++tags) {
        // Tested on each round, so a tag whose stated length reaches the end of the device or
        // beyond fails here.
        if (start < 0 || start >= size || !device.seek(start))
            return false;
        const QByteArray head = device.read(10);
        const int64_t extent = fernlock_legacy_header_probe(reinterpret_cast<const uint8_t*>(head.constData()),
                                                           uint64_t(head.size()));
        if (extent <= 0)
            break;
        // Up to four tags are skipped; a fifth one ends the search.
        if (tags == kMaxLeadingTags)
            return false;
        start += extent;
    }
    if (!device.seek(start))
        return false;
    const QByteArray window = device.read(std::min(kWindow, size - start));
    qint64 position = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        const QByteArray header = window.mid(position, 4);
        const int length = mpegAudioFrameLength(header);
        // Every frame of one stream shares its version, layer and sample rate.
        if (length == 0
            || (frame > 0 && ((quint8(header.at(1)) ^ quint8(window.at(1))) & 0x1E) != 0)
            || (frame > 0 && ((quint8(header.at(2)) ^ quint8(window.at(2))) & 0x0C) != 0))
            return false;
        position += length;
    }
    // The last frame must be whole.
    return position <= size - start;
}

// Returns the byte length of the frame that starts with `header`, or 0 when the header does not
// fit `format` or the format is not handled here. Seven bytes are asked for whichever format it
// is, which covers the highest index read below.
int elementaryFrameLength(const QByteArray& header, const QString& format)
{
    if (header.size() < 7)
        return 0;
    const auto b = [&](int i) { return quint8(header.at(i)); };

    if (format == QLatin1String("MP2")) {
        // Layer II only.
        if ((b(1) & 0x06) != 0x04)
            return 0;
        return mpegAudioFrameLength(header);
    }
    if (format == QLatin1String("AC3")) {
        if (b(0) != 0x0B || b(1) != 0x77)
            return 0;
        const int bsid = b(5) >> 3;
        const int fscod = b(4) >> 6;
        const int frmsizecod = b(4) & 0x3F;
        // The limit of 37 keeps the table index at 18, its last entry. Sample rate code 3 is
        // reserved.
        if (bsid > 10 || fscod == 3 || frmsizecod > 37)
            return 0;
        static constexpr std::array<int, 19> kbpsTable = {32,  40,  48,  56,  64,  80,  96,
                                                          112, 128, 160, 192, 224, 256, 320,
                                                          384, 448, 512, 576, 640};
        // Codes come in pairs for one bit rate; the lowest bit matters only at 44.1 kHz.
        const int kbps = kbpsTable[frmsizecod / 2];
        // A frame holds 1536 samples, which last 32 ms at 48 kHz, so 384 kbit/s gives 1536 bytes.
        // At 32 kHz they last 48 ms, hence the factor 6 below.
        if (fscod == 0)
            return 4 * kbps;
        if (fscod == 2)
            return 6 * kbps;
        // At 44.1 kHz the length is not a whole number of 16-bit words, and the odd code adds one.
        // At 64 kbit/s, code 8 gives 139 words or 278 bytes, and code 9 gives 280.
        return 2 * (320 * kbps / 147 + (frmsizecod & 1));
    }
    if (format == QLatin1String("EAC3")) {
        if (b(0) != 0x0B || b(1) != 0x77)
            return 0;
        const int bsid = b(5) >> 3;
        // bsid separates the two formats that share a sync word: up to 10 is taken as AC3, 11 to
        // 16 as EAC3. Stream type 3 is reserved.
        if (bsid < 11 || bsid > 16 || (b(2) >> 6) == 3)
            return 0;
        if ((b(4) >> 6) == 3 && ((b(4) >> 4) & 3) == 3)
            return 0;
        // The 11-bit field holds the number of 16-bit words less one: 0x2FF stands for 768 words,
        // or 1536 bytes.
        return 2 * ((((b(2) & 7) << 8) | b(3)) + 1);
    }
    return 0;
}

ElementaryScan scanElementaryFrames(QIODevice& device, qint64 audioStart, const QString& format,
                                    const CancelToken& token, QString& message)
{
    message.clear();
    // TTA keeps its frame sizes in a table at the front, so it cannot be walked from header to
    // header as the other formats are.
    if (format == QLatin1String("TTA"))
        return scanTtaFrames(device, audioStart, token, message);

    const qint64 size = device.size();
    if (audioStart < 0 || audioStart >= size || size > kFourGiB)
        return failed(message, QStringLiteral("Invalid elementary audio extent."));

    ElementaryScan scan;
    QByteArray window;
    qint64 windowStart = 0;
    qint64 pos = audioStart;
    qint64 frames = 0;
    for (;;) {
        if (isCancelled(token))
            return failed(message, QStringLiteral("Cancelled."));
        if (frames >= kMaxFrames)
            return failed(message, QStringLiteral("Elementary audio frame count exceeds bounds."));

        const qint64 remaining = size - pos;
        const qint64 need = std::min<qint64>(7, remaining);
        // Reads again only when the next header is not wholly inside the window. Many short frames
        // share one read, and a long frame is stepped over without reading its body.
        if (!(pos >= windowStart && pos + need <= windowStart + window.size())) {
            if (!device.seek(pos))
                return failed(message, device.errorString());
            window = device.read(std::min(remaining, kHeaderWindow));
            windowStart = pos;
            if (window.isEmpty())
                return failed(message, QStringLiteral("Cannot read complete elementary frame headers."));
        }
        const QByteArray header = window.mid(pos - windowStart, 7);

        // The tag counts only when it fills exactly the last 128 bytes and follows at least one
        // frame.
        if (frames > 0 && remaining == 128 && header.startsWith("TAG")) {
            scan.id3v1Tail = true;
            break;
        }
        const int length = elementaryFrameLength(header, format);
        // Besides 0, this refuses the tiny lengths an EAC3 size field can express (2 to 6 bytes),
        // which would be shorter than the header just read. After at least one good frame, unknown
        // bytes end the scan with success; at the very start they are an error.
        if (length < 7) {
            if (frames > 0) {
                scan.extraBytes = true;
                break;
            }
            return failed(message, QStringLiteral("No matching elementary audio frame after the leading tag."));
        }
        if (remaining < length)
            return failed(message, QStringLiteral("Truncated elementary audio frame."));
        pos += length;
        ++frames;
        if (pos >= size)
            break;
    }
    // The bounds above rest on the size taken at the start, so a device that has grown or shrunk
    // since makes the result worthless.
    if (device.size() != size)
        return failed(message, QStringLiteral("Elementary audio changed during inspection."));
    scan.ok = true;
    scan.framesEnd = pos;
    return scan;
}

// The common reflected CRC-32, as in zlib: "123456789" gives 0xCBF43926, and no data gives 0. The
// table is built once, on the first call.
quint32 ttaCrc32(const char* data, qint64 length)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (qint64 i = 0; i < length; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

ElementaryScan scanTtaFrames(QIODevice& device, qint64 audioStart, const CancelToken& token,
                             QString& message)
{
    message.clear();
    const qint64 size = device.size();
    // 26 bytes are the 22 of the header and the 4 of the seek table's checksum.
    if (size > kFourGiB || audioStart < 0 || size - audioStart < 26 || !device.seek(audioStart))
        return failed(message, QStringLiteral("Invalid TTA header extent."));

    const QByteArray header = device.read(22);
    if (header.size() < 22 || !header.startsWith("TTA1"))
        return failed(message, QStringLiteral("Missing TTA1 header."));
    const char* h = header.constData();
    const quint16 audioFormat = le16(h + 4);
    const quint16 channels = le16(h + 6);
    const quint16 bits = le16(h + 8);
    const quint32 sampleRate = le32(h + 10);
    const quint32 totalSamples = le32(h + 14);
    // The checksum covers the 18 bytes before it. Refusing a sample rate of 0 also keeps
    // samplesPerFrame at 1 or more, so the division below has a valid divisor.
    if (audioFormat != 1 || channels < 1 || channels > 32 || bits < 8 || bits > 32 || sampleRate < 1
        || sampleRate > 1000000 || totalSamples == 0 || ttaCrc32(h, 18) != le32(h + 18))
        return failed(message, QStringLiteral("Unsupported TTA PCM header or CRC."));

    const qint64 samplesPerFrame = qint64(sampleRate) * 256 / 245;
    // Rounds up, as the last frame may be short. At 44100 Hz a frame has 46080 samples, so 100000
    // samples need 3 frames and a table of 3 * 4 + 4 = 16 bytes.
    const qint64 frameCount = (qint64(totalSamples) + samplesPerFrame - 1) / samplesPerFrame;
    const qint64 tableStart = audioStart + 22;
    const qint64 tableLength = frameCount * 4 + 4;
    // Tested before the table is read, so a forged sample count cannot cause a huge allocation.
    if (frameCount > kMaxTtaFrames || tableLength > size - tableStart)
        return failed(message, QStringLiteral("TTA seek table exceeds bounds."));
    if (isCancelled(token))
        return failed(message, QStringLiteral("Cancelled."));

    QByteArray table;
    // The read has to succeed first, since the checksum is then taken from the last four bytes of
    // the table.
    if (!readExactly(device, tableStart, tableLength, table)
        || ttaCrc32(table.constData(), tableLength - 4) != le32(table.constData() + tableLength - 4))
        return failed(message, QStringLiteral("Invalid TTA seek table CRC."));

    qint64 pos = tableStart + tableLength;
    for (qint64 i = 0; i < frameCount; ++i) {
        if (isCancelled(token))
            return failed(message, QStringLiteral("Cancelled."));
        const qint64 frameSize = le32(table.constData() + 4 * i);
        // Compared with the bytes left, so `pos` cannot pass the end of the device.
        if (frameSize < 4 || frameSize > size - pos)
            return failed(message, QStringLiteral("Truncated TTA encoded frame."));
        pos += frameSize;
    }

    ElementaryScan scan;
    scan.framesEnd = pos;
    const qint64 framesEnd = pos;

    bool tailCandidate = false;
    qint64 regionEnd = size;
    // An ID3v1 tag is looked for at its fixed place, the last 128 bytes, and for now is only a
    // candidate. With a size of 1000000 the region for an APEv2 tag then ends at 999872.
    if (size - framesEnd >= 128) {
        QByteArray tag;
        if (readExactly(device, size - 128, 3, tag) && tag == "TAG") {
            tailCandidate = true;
            regionEnd = size - 128;
        }
    }

    // An APEv2 trailer is only admitted, never a reason to fail the scan.
    qint64 admittedEnd = framesEnd;
    QByteArray footer;
    if (regionEnd - framesEnd >= 32 && readExactly(device, regionEnd - 32, 32, footer)) {
        const char* f = footer.constData();
        const quint32 version = le32(f + 8);
        // The size counts items and footer but not the optional header. With 232, the items take
        // 200 bytes and a header, if flagged, starts 264 bytes before regionEnd.
        const qint64 tagSize = le32(f + 12);
        const quint32 itemCount = le32(f + 16);
        const quint32 flags = le32(f + 20);
        const bool zeroTail = footer.mid(24, 8) == QByteArray(8, '\0');
        bool good = footer.startsWith("APETAGEX") && version == 2000 && tagSize >= kApeMinTag
                    && tagSize <= kApeMaxTag && tagSize <= regionEnd - framesEnd
                    && (flags & ~0xC0000001u) == 0 && zeroTail && itemCount <= kApeMaxItems;
        const qint64 itemsStart = regionEnd - tagSize;
        qint64 tagStart = itemsStart;
        if (good && (flags & 0x80000000u)) {
            tagStart = itemsStart - 32;
            QByteArray head;
            // The header must repeat the footer's first 20 bytes and its flags, with the bit added
            // that marks it as the header.
            good = tagStart >= framesEnd && readExactly(device, tagStart, 32, head)
                   && head.left(20) == footer.left(20) && le32(head.constData() + 20) == (flags | 0x20000000u)
                   && head.mid(24, 8) == QByteArray(8, '\0');
        }
        // The tag has to begin right where the frames end; with a gap before it, it is not
        // admitted.
        good = good && tagStart == framesEnd;
        if (good) {
            QByteArray items;
            bool cancelled = false;
            if (readExactly(device, itemsStart, tagSize - 32, items)
                && apeItemsWellFormed(items, itemCount, token, cancelled)) {
                scan.apeTrailer = true;
                admittedEnd = regionEnd;
            }
            // apeItemsWellFormed answers false for a stop as well as for bad items. Only the stop
            // ends the scan; bad items just leave the tag unadmitted.
            if (cancelled)
                return failed(message, QStringLiteral("Cancelled."));
        }
    }

    // "TAG" counts only if it directly follows the frames or the admitted APEv2 tag; otherwise
    // those letters may be part of unknown data.
    scan.id3v1Tail = tailCandidate && admittedEnd == size - 128;
    // Measured from the end of the frames, not from admittedEnd, so an admitted APEv2 tag sets
    // extraBytes along with apeTrailer.
    scan.extraBytes = framesEnd != (scan.id3v1Tail ? size - 128 : size);
    if (device.size() != size)
        return failed(message, QStringLiteral("TTA changed during inspection."));
    scan.ok = true;
    return scan;
}

}  // namespace sablecrest
