#pragma once

// Application-side DFF (DSDIFF) reading, never writing: an identity hash of
// everything a metadata edit must keep, and the mapping of chapter byte
// pointers from a source's sound data to a staged copy's.

#include <QByteArray>
#include "core/sha256.h"
#include <QFile>
#include <QString>
#include <QVector>

#include <optional>

#include "core/file_records.h"

namespace sablecrest {

struct DffChunk {
    QByteArray id;     // the 4 ID bytes
    qint64 offset = 0; // offset of the chunk's 12-byte header
    quint64 size = 0;  // payload size as stored
};

struct DstFrameEntry {
    qint64 dataOffset = 0;  // DSTF header offset + 12
    quint64 size = 0;       // DSTF payload size
};

struct DffChapterLayout {
    QByteArray soundId;       // "DSD " or "DST "
    qint64 soundOffset = 0;   // header offset of the sound chunk
    quint64 soundSize = 0;    // its payload size
};

// Bounded reads over one DFF file. Every failure writes its text into the
// caller's message.
class DffReader {
public:
    DffReader(const QString& path, const CancelToken& token, QString& message);
    ~DffReader();
    DffReader(const DffReader&) = delete;
    DffReader& operator=(const DffReader&) = delete;

    bool open();  // message = the file's error string on failure; takes fileSize
    qint64 fileSize() const { return m_fileSize; }
    qint64 currentSize() const;  // a fresh look at the file's size

    QByteArray readBytes(qint64 offset, qint64 length);
    std::optional<DffChunk> readChunkHeader(qint64 begin, qint64 end);
    bool walkChunks(qint64 begin, qint64 end, QVector<DffChunk>& list);
    bool hashRange(Sha256& hash, qint64 offset, qint64 length);
    bool cancelled() const;

private:
    QFile m_file;
    CancelToken m_token;
    QString& m_message;
    qint64 m_fileSize = 0;
};

bool isId3Chunk(const DffChunk& chunk);

// 64 lowercase hexadecimal characters, or empty with `message` set.
QByteArray dffIdentityDigest(const QString& path, const CancelToken& token, QString& message);

std::optional<DffChapterLayout> readDffChapterLayout(const QString& path, const CancelToken& token,
                                                     QString& message);

// Maps `pointer` (a byte offset in the source) to the same sound byte in the
// staged copy; `relocated` is written on success.
bool verifyDffChapterPointers(const QString& sourcePath, const QString& stagedPath, quint64 pointer,
                              quint64& relocated, const CancelToken& token, QString& message);

}  // namespace sablecrest
