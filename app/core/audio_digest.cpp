#include "core/audio_digest.h"

#include "core/sha256.h"
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

#include "core/admission.h"
#include "core/dff_identity.h"
#include "core/engine_client.h"
#include "core/side_task.h"
#include "core/technical.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

constexpr qint64 kFourGiB = 4294967296LL;
constexpr qint64 kPiece = 1048576;
constexpr qint64 kApeMaxTag = 16777216;
// The stream probe's time and the size of its answer; the hash's time.
constexpr qint64 kStreamProbeTimeLimitMs = 30000;
constexpr qint64 kStreamProbeAnswerBytes = 1048576;
constexpr qint64 kHashTimeLimitMs = 300000;

quint32 le32(const char* p)
{
    return quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8 | quint32(quint8(p[2])) << 16
           | quint32(quint8(p[3])) << 24;
}

quint64 le64(const char* p)
{
    return quint64(le32(p)) | quint64(le32(p + 4)) << 32;
}

quint64 be64(const char* p)
{
    quint64 v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

QByteArray fail(QString& message, const QString& text)
{
    message = text;
    return {};
}

// Where a copy's payload differs from its original's, the text that stands
// for its hash: no digest has it, so the copy's digest is not the original's.
const QByteArray kNotTheOriginal = QByteArrayLiteral("not-the-original-audio");

// The hash of a digest's payload; or, where only the digest's verdict is
// wanted, nothing: the bytes are read and checked all the same, and every
// refusal stays, but none of them is hashed; or, for a copy whose payload
// should be its original's, a comparison with the original's payload, whose
// hash is known.
class PayloadHash {
public:
    explicit PayloadHash(bool hashing)
    {
        if (hashing)
            m_hash.emplace();
    }
    // `original` is positioned at its payload's start; its payload has
    // `length` bytes and the hash `hashHex`.
    PayloadHash(QFile& original, qint64 length, const QByteArray& hashHex)
        : m_original(&original), m_originalLength(length), m_originalHash(hashHex)
    {
    }
    void addData(QByteArrayView bytes)
    {
        if (m_hash) {
            m_hash->addData(bytes);
        } else if (m_original && m_same) {
            m_compared += bytes.size();
            m_same = m_compared <= m_originalLength && m_original->read(bytes.size()) == bytes;
        }
    }
    // The hexadecimal text; for a comparison, the original's when the two
    // payloads are equal; for a verdict, a placeholder no digest has.
    QByteArray hex()
    {
        if (m_hash)
            return m_hash->result().toHex();
        if (m_original)
            return m_same && m_compared == m_originalLength ? m_originalHash : kNotTheOriginal;
        return QByteArrayLiteral("verdict");
    }

private:
    std::optional<Sha256> m_hash;
    QFile* m_original = nullptr;
    qint64 m_originalLength = 0;
    QByteArray m_originalHash;
    qint64 m_compared = 0;
    bool m_same = true;
};

// Adds [offset, offset + length) of `file` to `hash` in pieces of at most
// 1 MiB, reading the token before each piece. Answers the failure text, or
// an empty text on success.
QString hashFileRange(QFile& file, PayloadHash& hash, qint64 offset, qint64 length,
                      const CancelToken& token, const QString& readFailure, bool seekFailureIsFileError)
{
    if (!file.seek(offset))
        return seekFailureIsFileError ? file.errorString() : readFailure;
    while (length > 0) {
        if (isCancelled(token))
            return QStringLiteral("Cancelled.");
        const QByteArray piece = file.read(std::min(length, kPiece));
        if (piece.isEmpty() || file.error() != QFileDevice::NoError)
            return readFailure;
        hash.addData(piece);
        length -= piece.size();
    }
    return {};
}

// Where the audio ends: before the trailing APEv2 and ID3v1 tags. -1 with
// `message` set for an extent the digest refuses.
qint64 apeAudioEnd(QFile& file, QString& message)
{
    const qint64 size = file.size();
    qint64 end = size;
    if (size >= 128 && file.seek(size - 128) && file.read(3) == "TAG")
        end -= 128;
    if (end >= 32 && file.seek(end - 32)) {
        const QByteArray footer = file.read(32);
        if (footer.size() == 32 && footer.startsWith("APETAGEX")) {
            const char* f = footer.constData();
            const quint32 version = le32(f + 8);
            const qint64 tagSize = le32(f + 12);
            const quint32 flags = le32(f + 20);
            if (version != 2000 || tagSize < 32 || tagSize > kApeMaxTag || tagSize > end
                || (flags & 0x20000000u)) {
                message = QStringLiteral("Unsupported APE trailer extent.");
                return -1;
            }
            end -= tagSize;
            if (flags & 0x80000000u) {
                if (end < 32 || !file.seek(end - 32) || file.read(8) != "APETAGEX") {
                    message = QStringLiteral("Missing APE tag header.");
                    return -1;
                }
                end -= 32;
            }
        }
    }
    if (end <= 0 || !file.seek(0)) {
        message = QStringLiteral("No audio payload found.");
        return -1;
    }
    return end;
}

// Everything before the trailing APEv2 and ID3v1 tags. With `original`, the
// bytes are compared with the original's instead of hashed.
QByteArray apeTrailerDigest(const QString& path, const CancelToken& token, QString& message, bool hashing,
                            const AudioOriginal* original = nullptr)
{
    QFile file;
    if (!openForReading(path, file, &message))
        return {};
    const qint64 end = apeAudioEnd(file, message);
    if (end < 0)
        return {};
    QFile originalFile;
    QString originalMessage;
    qint64 originalEnd = -1;
    if (original && openForReading(original->readPath, originalFile, &originalMessage))
        originalEnd = apeAudioEnd(originalFile, originalMessage);
    // Where the original cannot be read up to its payload, this one is
    // hashed as without it.
    PayloadHash hash = originalEnd >= 0 ? PayloadHash(originalFile, originalEnd, original->digest)
                                        : PayloadHash(hashing);
    const QString error =
        hashFileRange(file, hash, 0, end, token, QStringLiteral("Cannot verify audio bytes."), false);
    if (!error.isEmpty())
        return fail(message, error);
    return hash.hex();
}

// The TAK stream with its native metadata, everything but the APE tag.
QByteArray takRangeDigest(const QString& path, const CancelToken& token, QString& message, bool hashing)
{
    QFile file;
    if (!openForReading(path, file, &message))
        return {};
    const QJsonObject reply = callMediaAdapter(file, std::nullopt, token);
    if (reply.value(QLatin1String("ok")) != QJsonValue(true))
        return fail(message, reply.value(QLatin1String("error")).toString());
    const auto integer = [&](const char* key) -> qint64 {
        const QJsonValue v = reply.value(QLatin1String(key));
        if (!v.isDouble())
            return -1;
        const double d = v.toDouble();
        return d == double(qint64(d)) ? qint64(d) : -1;
    };
    const qint64 apeOffset = integer("apeOffset");
    const qint64 apeSize = integer("apeSize");
    const qint64 size = file.size();
    if (apeOffset < 0 || apeSize < 0 || apeOffset > size || size - apeOffset < apeSize || size > kFourGiB)
        return fail(message, QStringLiteral("Invalid TAK tag boundary."));

    PayloadHash hash(hashing);
    const QString readFailure = QStringLiteral("Cannot verify complete TAK native/audio bytes.");
    QString error = hashFileRange(file, hash, 0, apeOffset, token, readFailure, true);
    if (error.isEmpty())
        error = hashFileRange(file, hash, apeOffset + apeSize, size - apeOffset - apeSize, token,
                              readFailure, true);
    if (!error.isEmpty())
        return fail(message, error);
    if (file.size() != size)
        return fail(message, QStringLiteral("TAK changed during verification."));
    return hash.hex();
}

QByteArray rawElementaryDigest(const QString& path, const QString& format, const QString& codec,
                               const QByteArray& signature, const CancelToken& token, QString& message,
                               bool hashing)
{
    if (codec != format.toLower())
        return fail(message, QStringLiteral("The encoded audio does not match its file extension."));
    QFile file;
    if (!openForReading(path, file, &message))
        return {};
    const QByteArray lead = file.read(10);
    const auto* bytes = reinterpret_cast<const uint8_t*>(lead.constData());
    qint64 start = fernlock_id3_header_probe(bytes, quint64(lead.size()));
    if (start < 0)
        start = fernlock_legacy_header_probe(bytes, quint64(lead.size()));
    const qint64 size = file.size();
    if (start < 0 || size > kFourGiB || start >= size)
        return fail(message, QStringLiteral("Invalid elementary ID3/audio extent."));

    const ElementaryScan scan = scanElementaryFrames(file, start, format, token, message);
    if (!scan.ok)
        return {};
    const qint64 end = scan.id3v1Tail ? size - 128 : size;
    if (start >= end || !file.seek(start))
        return fail(message, QStringLiteral("No elementary audio payload found."));
    PayloadHash hash(hashing);
    const QString error = hashFileRange(file, hash, start, end - start, token,
                                        QStringLiteral("Cannot verify complete elementary audio bytes."), false);
    if (!error.isEmpty())
        return fail(message, error);
    if (file.size() != size)
        return fail(message, QStringLiteral("Elementary audio changed during verification."));
    return "RAWID3=" + hash.hex() + signature;
}

// The Data object and everything after it: the header object (the metadata)
// may be rewritten freely.
QByteArray asfPiece(const QString& path, const CancelToken& token, QString& message, bool hashing)
{
    QFile file;
    if (!openForReading(path, file, &message))
        return {};
    const QByteArray head = file.read(30);
    if (head.size() != 30 || head.left(16) != QByteArray::fromHex("3026b2758e66cf11a6d900aa0062ce6c"))
        return fail(message, QStringLiteral("Invalid ASF header."));
    const quint64 headerSize = le64(head.constData() + 16);
    const qint64 size = file.size();
    // Unsigned as written: a file shorter than 50 bytes wraps and is refused
    // by the Data object check that follows instead.
    if (size < 1 || size > kFourGiB || headerSize < 30 || headerSize > 16777216
        || headerSize > quint64(size) - 50 || !file.seek(qint64(headerSize)))
        return fail(message, QStringLiteral("ASF data extent exceeds bounds."));
    const QByteArray data = file.read(24);
    if (data.size() != 24 || data.left(16) != QByteArray::fromHex("3626b2758e66cf11a6d900aa0062ce6c")
        || !file.seek(qint64(headerSize)))
        return fail(message, QStringLiteral("Missing ASF Data object."));
    PayloadHash hash(hashing);
    const QString error = hashFileRange(file, hash, qint64(headerSize), size - qint64(headerSize), token,
                                        QStringLiteral("Cannot verify complete ASF data."), false);
    if (!error.isEmpty())
        return fail(message, error);
    if (file.size() != size)
        return fail(message, QStringLiteral("ASF changed during verification."));
    return "|ASF=" + hash.hex();
}

// Every chunk but `info` (the metadata), header bytes included.
QByteArray cafPiece(const QString& path, const CancelToken& token, QString& message, bool hashing)
{
    QFile file;
    if (!openForReading(path, file, &message))
        return {};
    const QByteArray head = file.read(8);
    const qint64 size = file.size();
    if (head.size() != 8 || size < 68 || size > kFourGiB || head.left(6) != QByteArray::fromHex("636166660001"))
        return fail(message, QStringLiteral("Invalid CAF header."));
    PayloadHash hash(hashing);
    hash.addData(head);
    qint64 pos = 8;
    int chunks = 0;
    while (pos < size) {
        if (isCancelled(token))
            return fail(message, QStringLiteral("Cancelled."));
        if (++chunks > 65536 || size - pos < 12 || !file.seek(pos))
            return fail(message, QStringLiteral("CAF chunk count/extent exceeds bounds."));
        const QByteArray header = file.read(12);
        if (header.size() != 12)
            return fail(message, QStringLiteral("Cannot read CAF chunk header."));
        const quint64 stored = be64(header.constData() + 4);
        const qint64 room = size - pos - 12;
        qint64 length;
        if (header.startsWith("data") && stored == ~quint64(0))
            length = room;
        else
            length = qint64(stored);
        if (length < 0 || length > room)
            return fail(message, QStringLiteral("Invalid CAF chunk extent."));
        if (!header.startsWith("info")) {
            hash.addData(header);
            const QString error = hashFileRange(file, hash, pos + 12, length, token,
                                                QStringLiteral("Cannot verify complete CAF chunks."), false);
            if (!error.isEmpty())
                return fail(message, error);
        }
        pos += 12 + length;
    }
    if (file.size() != size)
        return fail(message, QStringLiteral("CAF changed during verification."));
    return "|CAF=" + hash.hex();
}

// The DSD chunk without its size and metadata pointer, the fmt chunk and the
// sample data; the ID3 tag after the data chunk is left out.
QByteArray dsfPiece(const QString& path, const CancelToken& token, QString& message, bool hashing)
{
    QFile file;
    if (!openForReading(path, file, &message))
        return {};
    const QByteArray head = file.read(92);
    const qint64 size = file.size();
    if (head.size() != 92 || size < 92 || size > kFourGiB || !head.startsWith("DSD ") || head.mid(80, 4) != "data")
        return fail(message, QStringLiteral("Invalid DSF audio extent."));
    const quint64 dataSize = le64(head.constData() + 84);
    if (dataSize < 12 || dataSize > quint64(size - 80))
        return fail(message, QStringLiteral("Invalid DSF Data size."));
    PayloadHash hash(hashing);
    hash.addData(head.left(12));
    hash.addData(head.mid(28, 64));
    const QString error = hashFileRange(file, hash, 92, qint64(dataSize) - 12, token,
                                        QStringLiteral("Cannot verify complete DSF Data."), false);
    if (!error.isEmpty())
        return fail(message, error);
    if (file.size() != size)
        return fail(message, QStringLiteral("DSF changed during verification."));
    return "|DSF=" + hash.hex();
}

// The container piece of the stream-copy route: empty for most formats,
// else "|ASF=", "|CAF=", "|DSF=" or "|DFF=" and its hash. False on failure,
// with `message` set.
bool containerPiece(const QString& path, const QString& format, const CancelToken& token, QString& message,
                    QByteArray& piece, bool hashing)
{
    if (format == QLatin1String("Asf"))
        piece = asfPiece(path, token, message, hashing);
    else if (format == QLatin1String("Caf"))
        piece = cafPiece(path, token, message, hashing);
    else if (format == QLatin1String("Dsf"))
        piece = dsfPiece(path, token, message, hashing);
    else if (format == QLatin1String("Dff")) {
        // The identity's walk of the chunks and its hash are one pass: a
        // verdict hashes it too.
        const QByteArray identity = dffIdentityDigest(path, token, message);
        if (!identity.isEmpty())
            piece = "|DFF=" + identity;
    } else
        return true;
    return !piece.isEmpty();
}

bool isApeTrailerFormat(const QString& formatName)
{
    return formatName == QLatin1String("Ape") || formatName == QLatin1String("Mpc")
           || formatName == QLatin1String("WavPack");
}

bool isRawElementaryFormat(const QString& formatName)
{
    return formatName == QLatin1String("MP2") || formatName == QLatin1String("AC3")
           || formatName == QLatin1String("EAC3") || formatName == QLatin1String("TTA");
}

// What the probed routes need from the probe's answer: the stream rules
// passed, and the signature of the one audio stream. Answers the failure
// text, or an empty text with `signatureText` and `codec` set.
QString acceptProbedStreams(const av::Inspection& probe, const QString& formatName, QByteArray& signatureText,
                            QString& codec)
{
    const bool probed = probe.stage == av::Stage::Hash;
    if ((!probed && probe.outcome != av::Outcome::Failed) || probe.probeMs > kStreamProbeTimeLimitMs
        || qint64(probe.probeJson.size()) > kStreamProbeAnswerBytes)
        return QStringLiteral("Audio property verification cancelled or exceeded its bounds.");

    static const char* const signatureKeys[] = {"codec_name",     "profile",         "sample_fmt",
                                                "sample_rate",    "channels",        "channel_layout",
                                                "bits_per_sample", "bits_per_raw_sample"};
    const bool attachmentsAllowed = formatName == QLatin1String("Tak") || formatName == QLatin1String("TTA");
    QJsonObject signature;
    int audioStreams = 0;
    bool chapterTrack = false;
    const QJsonArray streams = QJsonDocument::fromJson(QByteArray::fromStdString(probe.probeJson))
                                   .object()
                                   .value(QLatin1String("streams"))
                                   .toArray();
    for (const QJsonValue& value : streams) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QLatin1String("codec_type")).toString();
        if (type == QLatin1String("audio")) {
            ++audioStreams;
            for (const char* key : signatureKeys) {
                const QJsonValue v = stream.value(QLatin1String(key));
                if (!v.isUndefined())
                    signature.insert(QLatin1String(key), v);
            }
            continue;
        }
        const QJsonObject disposition = stream.value(QLatin1String("disposition")).toObject();
        const QJsonValue picture = disposition.value(QLatin1String("attached_pic"));
        if ((picture.isDouble() && picture.toDouble() == 1.0)
            || (type == QLatin1String("attachment") && attachmentsAllowed))
            continue;
        // The text track an MP4's chapter reference names, which the reader
        // gives as data of no codec of its own (an audiobook's chapters).
        if (formatName == QLatin1String("Mp4") && type == QLatin1String("data")
            && stream.value(QLatin1String("codec_name")).toString() == QLatin1String("bin_data")) {
            chapterTrack = true;
            continue;
        }
        return QStringLiteral("Choose audio-only files; video and additional streams are protected.");
    }
    if (chapterTrack)
        return QStringLiteral("Choose audio-only files; this file's chapter text track is protected. Check "
                              "Structure… reviews its chapters and saves chapter copies.");
    codec = signature.value(QLatin1String("codec_name")).toString();
    if (!probed || audioStreams != 1 || codec.isEmpty())
        return QStringLiteral("Choose a file with one supported audio stream.");
    signatureText = QJsonDocument(signature).toJson(QJsonDocument::Compact);
    return {};
}

// The codec a format's audio stream must have, where the format names one:
// TAK, and MPEG audio for an MP3, which is written as MPEG audio frames after
// a leading tag. Answers the refusal, or an empty text.
QString codecRefusal(const QString& formatName, const QString& codec)
{
    if (formatName == QLatin1String("Tak") && codec != QLatin1String("tak"))
        return QStringLiteral("Expected a TAK audio stream.");
    static const QStringList mpegAudio = {QStringLiteral("mp1"), QStringLiteral("mp2"), QStringLiteral("mp3")};
    if (formatName == QLatin1String("MP3") && !mpegAudio.contains(codec))
        return QStringLiteral("The encoded audio does not match its file extension.");
    return {};
}

// The probed routes (TAK, raw elementary, stream copy) from one reading of
// the file: the probe, the stream rules and, for TAK and the stream copy, the
// hash in the same pass. `probe` keeps the reading for the properties.
// Without `hashing`, the same readings and refusals, and a text without
// hashes.
QByteArray probedDigest(const QString& path, const CancelToken& token, QString& message,
                        const QString& formatName, av::Inspection& probe, bool hashing,
                        const AudioOriginal* original = nullptr)
{
    const bool tak = formatName == QLatin1String("Tak");
    const bool raw = isRawElementaryFormat(formatName);
    av::Limits limits = audioLimits(token, kStreamProbeTimeLimitMs);
    limits.hashTimeLimitMs = kHashTimeLimitMs;
    limits.digest = hashing;
    // The stream copy's packets are compared with the original's.
    av::Source originalSource;
    if (original && !tak && !raw && original->digest.size() >= 64) {
        originalSource = audioSource(original->readPath, formatName);
        limits.original = &originalSource;
    }
    QByteArray signature;
    QString codec;
    QString refusal;
    QByteArray takRange;
    bool accepted = false;
    const auto beforeHash = [&](const av::Inspection& probed) {
        accepted = true;
        refusal = acceptProbedStreams(probed, formatName, signature, codec);
        if (refusal.isEmpty())
            refusal = codecRefusal(formatName, codec);
        if (refusal.isEmpty() && tak)
            takRange = takRangeDigest(path, token, refusal, hashing);
        return refusal.isEmpty();
    };
    const av::Hash hash = raw ? av::Hash::None : tak ? av::Hash::DecodedS32 : av::Hash::Packets;
    probe = av::inspect(audioSource(path, formatName), limits, hash, beforeHash);
    if (!accepted)
        refusal = acceptProbedStreams(probe, formatName, signature, codec);
    if (!refusal.isEmpty())
        return fail(message, refusal);
    if (raw)
        return rawElementaryDigest(path, formatName, codec, signature, token, message, hashing);

    const QString error = QString::fromStdString(probe.error);
    if (tak) {
        if (probe.outcome == av::Outcome::Cancelled || probe.outcome == av::Outcome::Exceeded)
            return fail(message, QStringLiteral("TAK decoded verification cancelled or exceeded bounds."));
        if (probe.outcome != av::Outcome::Ok)
            return fail(message, QStringLiteral("TAK decode verification failed: ") + error);
        return "TAK=" + takRange + "|PCM=SHA256=" + QByteArray::fromStdString(probe.sha256Hex) + signature;
    }
    switch (probe.outcome) {
    case av::Outcome::Cancelled:
        return fail(message, QStringLiteral("Cancelled."));
    case av::Outcome::Exceeded:
        return fail(message, QStringLiteral("Audio verification exceeded its bounds."));
    case av::Outcome::Failed:
        return fail(message, QStringLiteral("Could not verify the encoded audio: ") + error);
    case av::Outcome::Ok:
        break;
    }
    QByteArray piece;
    if (!containerPiece(path, formatName, token, message, piece, hashing))
        return {};
    QByteArray packets = QByteArray::fromStdString(probe.sha256Hex);
    if (probe.packets == av::Inspection::Packets::Same)
        packets = original->digest.left(64);
    else if (probe.packets == av::Inspection::Packets::Different)
        packets = kNotTheOriginal;
    return packets + signature + piece;
}

}  // namespace

QByteArray audioPreservationDigest(const QString& path, const CancelToken& token, QString& message,
                                   const QString& formatName)
{
    if (isApeTrailerFormat(formatName))
        return apeTrailerDigest(path, token, message, true);
    av::Inspection probe;
    return probedDigest(path, token, message, formatName, probe, true);
}

AudioFacts inspectAudio(const QString& path, const CancelToken& token, const QString& formatName, AudioCheck check,
                        const AudioOriginal* original)
{
    AudioFacts facts;
    if (check == AudioCheck::Properties) {
        facts.technical = probeAudioProperties(path, token, formatName);
        return facts;
    }
    const bool digest = check == AudioCheck::Digest || check == AudioCheck::Verdict;
    const bool hashing = check == AudioCheck::Digest;
    if (!hashing)
        original = nullptr;
    // A verdict's text only tells that the readings passed.
    const auto settle = [&facts, hashing] {
        facts.passed = !facts.digest.isEmpty();
        if (!hashing)
            facts.digest.clear();
    };
    if (digest && isApeTrailerFormat(formatName)) {
        // The properties are probed while the bytes are hashed.
        SideTask properties(token,
                            [&](const CancelToken& side) { facts.technical = probeAudioProperties(path, side, formatName); });
        facts.digest = apeTrailerDigest(path, token, facts.message, hashing, original);
        if (facts.digest.isEmpty())
            properties.stop();
        properties.wait();
        if (facts.digest.isEmpty())
            facts.technical.clear();
        settle();
        return facts;
    }

    // The formats whose digest reads their bytes directly have no stream
    // rules to screen.
    if (check == AudioCheck::Screen && isApeTrailerFormat(formatName))
        return facts;
    av::Inspection probe;
    if (digest) {
        facts.digest = probedDigest(path, token, facts.message, formatName, probe, hashing, original);
        if (!facts.digest.isEmpty())
            facts.technical = propertiesFromProbe(probe);
        settle();
        return facts;
    }
    probe = av::inspect(audioSource(path, formatName), audioLimits(token, kStreamProbeTimeLimitMs), av::Hash::None);
    QByteArray signature;
    QString codec;
    QString refusal = acceptProbedStreams(probe, formatName, signature, codec);
    if (refusal.isEmpty())
        refusal = codecRefusal(formatName, codec);
    if (!refusal.isEmpty())
        facts.message = refusal;
    else
        facts.technical = propertiesFromProbe(probe);
    return facts;
}

}  // namespace sablecrest
