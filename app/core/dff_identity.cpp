/*
 * Hashes the parts of a DFF file that a metadata edit has to keep, and shifts a chapter byte
 * pointer from a source file to a staged copy whose sound chunk may lie elsewhere. Both jobs open
 * a DffReader, check the 16-byte form header and walk the top-level chunks into a list before
 * looking closer at them. The reader holds a reference to the caller's message, so a reader method
 * that fails has already written its text and the caller just returns empty. open() must succeed
 * before the other reads, because it sets the file size that bounds them.
 */
#include "core/dff_identity.h"

#include "core/admission.h"

namespace sablecrest {

namespace {

constexpr qint64 kFourGiB = 4294967296LL;
// Upper bound of one readBytes call and the piece size of hashRange, so a sound chunk of gigabytes
// is hashed without being held in memory.
constexpr qint64 kMaxRead = 1048576;
constexpr int kMaxChunks = 65536;
constexpr qint64 kMaxDstSubChunks = 2000002;
constexpr qint64 kMaxDstFrames = 1000000;
// The largest 32-bit value; a relocated pointer has to stay below it.
constexpr quint64 kAbsentOffset = 4294967295ULL;

quint64 be64(const char* p)
{
    quint64 v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

quint32 be32(const char* p)
{
    return quint32(quint8(p[0])) << 24 | quint32(quint8(p[1])) << 16 | quint32(quint8(p[2])) << 8
           | quint32(quint8(p[3]));
}

QByteArray be64Bytes(quint64 v)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[i] = char(v & 0xFF);
        v >>= 8;
    }
    return out;
}

// Header, payload and pad byte of a chunk. Sizes were bounded by the walk, so
// this stays inside the file.
qint64 chunkExtent(const DffChunk& c)
{
    // An odd payload is followed by one pad byte that its size field does not count: size 5 takes
    // 12 + 5 + 1 = 18 bytes, size 6 also takes 18.
    return 12 + qint64(c.size) + qint64(c.size & 1);
}

}  // namespace

DffReader::DffReader(const QString& path, const CancelToken& token, QString& message)
    : m_file(path), m_token(token), m_message(message)
{
}

DffReader::~DffReader() = default;

bool DffReader::open()
{
    // Without waiting, and only a regular file: a FIFO put at the name is refused.
    if (!openForReading(m_file.fileName(), m_file, &m_message))
        return false;
    // Later reads are bounded by this size, not by a fresh one, so a file that grows meanwhile is
    // still read to its old end.
    m_fileSize = m_file.size();
    return true;
}

qint64 DffReader::currentSize() const
{
    return m_file.size();
}

bool DffReader::cancelled() const
{
    return isCancelled(m_token);
}

QByteArray DffReader::readBytes(qint64 offset, qint64 length)
{
    if (cancelled()) {
        m_message = QStringLiteral("Cancelled.");
        return {};
    }
    // Subtracting from the file size avoids the overflow that offset + length could have. A zero
    // length passes and gives an empty array like a failure does, so callers compare the returned
    // size with the one they asked for.
    if (offset < 0 || length < 0 || length > kMaxRead || offset > m_fileSize || m_fileSize - offset < length
        || !m_file.seek(offset)) {
        m_message = QStringLiteral("DFF read extent exceeds bounds.");
        return {};
    }
    const QByteArray bytes = m_file.read(length);
    if (bytes.size() != length || m_file.error() != QFileDevice::NoError) {
        m_message = QStringLiteral("Cannot read complete DFF bytes.");
        return {};
    }
    return bytes;
}

std::optional<DffChunk> DffReader::readChunkHeader(qint64 begin, qint64 end)
{
    if (begin < 0 || end > m_fileSize || begin > end || end - begin < 12) {
        m_message = QStringLiteral("Invalid DFF chunk extent.");
        return std::nullopt;
    }
    const QByteArray header = readBytes(begin, 12);
    if (header.size() != 12)
        return std::nullopt;
    const quint64 size = be64(header.constData() + 4);
    const quint64 room = quint64(end - begin - 12);
    // The second test asks for room for the pad byte: an odd size of 5 in a room of 5 is refused,
    // an even 6 in a room of 6 fits. It also keeps chunkExtent from reaching past the container,
    // and the casts of size to qint64 in range.
    if (size > room || (size & 1) > room - size) {
        m_message = QStringLiteral("DFF chunk exceeds its container.");
        return std::nullopt;
    }
    return DffChunk{header.left(4), begin, size};
}

bool DffReader::walkChunks(qint64 begin, qint64 end, QVector<DffChunk>& list)
{
    qint64 pos = begin;
    while (pos < end) {
        // Counts what the list already holds, so callers pass an empty one. On failure the chunks
        // found so far stay in it.
        if (list.size() >= kMaxChunks) {
            m_message = QStringLiteral("DFF metadata chunk count exceeds bounds.");
            return false;
        }
        const auto chunk = readChunkHeader(pos, end);
        if (!chunk)
            return false;
        list.append(*chunk);
        // An extent is at least 12 bytes, so the walk moves on even over empty chunks and ends
        // exactly at `end` or fails.
        pos += chunkExtent(*chunk);
    }
    return true;
}

bool DffReader::hashRange(Sha256& hash, qint64 offset, qint64 length)
{
    while (length > 0) {
        const qint64 piece = std::min(length, kMaxRead);
        const QByteArray bytes = readBytes(offset, piece);
        // readBytes has set the message by now. The hash has taken only part of the range, so the
        // caller has to drop it.
        if (bytes.size() != piece)
            return false;
        hash.addData(bytes);
        offset += piece;
        length -= piece;
    }
    return true;
}

bool isId3Chunk(const DffChunk& chunk)
{
    return chunk.id == "ID3 " || chunk.id == "id3 ";
}

QByteArray dffIdentityDigest(const QString& path, const CancelToken& token, QString& message)
{
    DffReader reader(path, token, message);
    if (!reader.open())
        return {};
    const qint64 fileSize = reader.fileSize();
    if (fileSize < 16 || fileSize > kFourGiB) {
        message = QStringLiteral("DFF file size exceeds bounds.");
        return {};
    }
    const QByteArray form = reader.readBytes(0, 16);
    if (form.size() != 16 || !form.startsWith("FRM8") || form.mid(12, 4) != "DSD ") {
        message = QStringLiteral("Invalid DFF Form.");
        return {};
    }
    QVector<DffChunk> chunks;
    if (!reader.walkChunks(16, fileSize, chunks))
        return {};

    // Where the DST frames lie, so a valid index can be hashed by frame sizes
    // alone and survive metadata chunks growing or shrinking before it.
    QVector<DstFrameEntry> frames;
    // This pass runs before any hashing, so an index is checked against the frames whether it
    // comes before or after them in the file.
    for (const DffChunk& chunk : chunks) {
        if (chunk.id != "DST ")
            continue;
        const qint64 payloadEnd = chunk.offset + 12 + qint64(chunk.size);
        qint64 pos = chunk.offset + 12;
        qint64 count = 0;
        while (pos < payloadEnd) {
            // The count starts anew in each DST chunk, while the frame limit below covers all of
            // them together.
            if (++count > kMaxDstSubChunks) {
                message = QStringLiteral("DFF DST chunk count exceeds bounds.");
                return {};
            }
            const auto sub = reader.readChunkHeader(pos, payloadEnd);
            if (!sub)
                return {};
            if (sub->id == "DSTF") {
                if (frames.size() >= kMaxDstFrames) {
                    message = QStringLiteral("DFF DST frame count exceeds bounds.");
                    return {};
                }
                frames.append(DstFrameEntry{sub->offset + 12, sub->size});
            }
            pos += chunkExtent(*sub);
        }
    }

    Sha256 hash;
    // The form's size field is left out, since it changes whenever metadata grows or shrinks.
    // Changing this label or the order of the additions changes every digest.
    hash.addData(QByteArrayView("Sablecrest DFF identity v1"));
    hash.addData(QByteArrayView("FRM8"));
    hash.addData(QByteArrayView("DSD "));

    // Chunks go in by file order, so moving one that is kept changes the digest.
    for (const DffChunk& chunk : chunks) {
        if (reader.cancelled()) {
            message = QStringLiteral("Cancelled.");
            return {};
        }
        if (isId3Chunk(chunk))
            continue;
        if (chunk.id == "PROP" || chunk.id == "DIIN") {
            const bool prop = chunk.id == "PROP";
            // The four type bytes are skipped before the walk; with a smaller payload the walk
            // would begin past its end.
            if (prop && chunk.size < 4) {
                message = QStringLiteral("Invalid DFF property container.");
                return {};
            }
            const qint64 payload = chunk.offset + 12;
            QVector<DffChunk> subs;
            if (!reader.walkChunks(payload + (prop ? 4 : 0), payload + qint64(chunk.size), subs))
                return {};
            QVector<DffChunk> kept;
            for (const DffChunk& sub : subs) {
                // Tags are dropped from PROP, and DITI and DIAR from DIIN, so an edit may add,
                // change or remove them without changing the digest.
                if (prop ? isId3Chunk(sub) : (sub.id == "DITI" || sub.id == "DIAR"))
                    continue;
                kept.append(sub);
            }
            // A DIIN left with nothing counts as absent, so creating one just for DITI or DIAR
            // keeps the digest. An emptied PROP is still hashed.
            if (!prop && kept.isEmpty())
                continue;
            hash.addData(chunk.id);
            // The number of kept chunks stands in for the container's own size, which would vary
            // with the dropped ones.
            hash.addData(be64Bytes(quint64(kept.size())));
            if (prop) {
                const QByteArray type = reader.readBytes(payload, 4);
                if (type != "SND ") {
                    message = QStringLiteral("Invalid DFF Sound Property.");
                    return {};
                }
                hash.addData(type);
            }
            for (const DffChunk& sub : kept)
                if (!reader.hashRange(hash, sub.offset, chunkExtent(sub)))
                    return {};
            continue;
        }
        if (chunk.id == "DSTI") {
            // An entry takes 12 bytes, an 8-byte offset and a 4-byte size, so three frames need a
            // payload of exactly 36.
            bool valid = !frames.isEmpty() && chunk.size == quint64(frames.size()) * 12;
            for (qint64 j = 0; valid && j < frames.size(); ++j) {
                const QByteArray entry = reader.readBytes(chunk.offset + 12 + 12 * j, 12);
                // A failed read ends the digest rather than making the index opaque, which would
                // give a different hash for the same file.
                if (entry.size() != 12)
                    return {};
                // Entries must follow the frames in file order, and their offsets point at the
                // frame data, past the 12-byte header.
                valid = be64(entry.constData()) == quint64(frames[j].dataOffset)
                        && quint64(be32(entry.constData() + 8)) == frames[j].size;
            }
            // The offsets are left out because they shift with the sound data; the frame sizes do
            // not. The two labels keep the two forms apart.
            if (valid) {
                hash.addData(QByteArrayView("valid DSTI"));
                hash.addData(be64Bytes(quint64(frames.size())));
                for (const DstFrameEntry& frame : frames)
                    hash.addData(be64Bytes(frame.size));
            } else {
                // An index that does not match is hashed byte for byte, stored offsets included,
                // so it has to survive an edit unchanged.
                hash.addData(QByteArrayView("opaque DSTI"));
                if (!reader.hashRange(hash, chunk.offset, chunkExtent(chunk)))
                    return {};
            }
            continue;
        }
        if (!reader.hashRange(hash, chunk.offset, chunkExtent(chunk)))
            return {};
    }

    // The chunk positions came from the size at opening, so a digest is not returned once the
    // length has changed.
    if (reader.currentSize() != fileSize) {
        message = QStringLiteral("DFF changed during verification.");
        return {};
    }
    return hash.result().toHex();
}

std::optional<DffChapterLayout> readDffChapterLayout(const QString& path, const CancelToken& token,
                                                     QString& message)
{
    DffReader reader(path, token, message);
    if (!reader.open())
        return std::nullopt;
    const qint64 fileSize = reader.fileSize();
    if (fileSize < 16 || fileSize > kFourGiB) {
        message = QStringLiteral("Invalid DFF chapter layout size.");
        return std::nullopt;
    }
    const QByteArray form = reader.readBytes(0, 16);
    // The form's size excludes its own 12-byte header: a file of 1000 bytes must store 988.
    if (form.size() != 16 || !form.startsWith("FRM8") || form.mid(12, 4) != "DSD "
        || be64(form.constData() + 4) + 12 != quint64(fileSize)) {
        message = QStringLiteral("Invalid DFF chapter form.");
        return std::nullopt;
    }
    QVector<DffChunk> chunks;
    if (!reader.walkChunks(16, fileSize, chunks))
        return std::nullopt;
    const DffChunk* sound = nullptr;
    for (const DffChunk& chunk : chunks) {
        if (chunk.id != "DSD " && chunk.id != "DST ")
            continue;
        // Pointers are moved by the shift of one sound chunk, so a second one would leave it
        // unclear which shift applies.
        if (sound) {
            message = QStringLiteral("Multiple DFF sound chunks require explicit chapter review.");
            return std::nullopt;
        }
        // Points into `chunks`, which must not be changed while this is in use.
        sound = &chunk;
    }
    if (!sound) {
        message = QStringLiteral("DFF sound chunk is missing.");
        return std::nullopt;
    }
    return DffChapterLayout{sound->id, sound->offset, sound->size};
}

bool verifyDffChapterPointers(const QString& sourcePath, const QString& stagedPath, quint64 pointer,
                              quint64& relocated, const CancelToken& token, QString& message)
{
    QString sourceMessage;
    QString stagedMessage;
    const auto source = readDffChapterLayout(sourcePath, token, sourceMessage);
    const auto staged = readDffChapterLayout(stagedPath, token, stagedMessage);
    // Both layouts are read first, each with its own message, and the staged copy's failure is
    // reported ahead of the source's.
    if (!staged) {
        message = stagedMessage;
        return false;
    }
    if (!source) {
        message = sourceMessage;
        return false;
    }
    // One shift maps all sound bytes only if the chunk kept its kind and length. The bytes
    // themselves are not compared here.
    if (source->soundId != staged->soundId || source->soundSize != staged->soundSize) {
        message = QStringLiteral("DFF sound extent changed during chapter verification.");
        return false;
    }
    // With the sound at the same offset the pointer is passed on as it is, without the range test
    // below.
    if (source->soundOffset == staged->soundOffset) {
        relocated = pointer;
        return true;
    }
    const quint64 s = quint64(source->soundOffset);
    const quint64 t = quint64(staged->soundOffset);
    const quint64 n = source->soundSize;
    // The end of the payload is itself allowed, so a chapter may end right after the last sound
    // byte.
    if (pointer < s + 12 || pointer > s + 12 + n) {
        message = QStringLiteral("DFF chapter pointer lies outside retained sound bytes.");
        return false;
    }
    // The distance from the chunk header stays the same: with the sound at 100 in the source and
    // 160 in the copy, pointer 162 becomes 160 + 62 = 222.
    const quint64 moved = t + (pointer - s);
    if (moved >= kAbsentOffset) {
        message = QStringLiteral("DFF chapter pointer exceeds bounds after relocation.");
        return false;
    }
    relocated = moved;
    return true;
}

}  // namespace sablecrest
