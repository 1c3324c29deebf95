#pragma once

// The records every file job of the metadata services hands back to its
// owner, and the two small values it receives (cancel token, write guards).

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>

namespace sablecrest {

// A shared flag that the owning object sets and the job only reads. A token
// without a flag is never set.
using CancelFlag = std::atomic<bool>;
using CancelToken = std::shared_ptr<CancelFlag>;

inline CancelToken makeCancelToken() { return std::make_shared<CancelFlag>(false); }

inline bool isCancelled(const CancelToken& token)
{
    return token && token->load(std::memory_order_relaxed);
}

// Options of every write in place, in the order the write routes take them.
struct WriteGuards {
    bool backupBeforeWrite = false;
    bool preserveModifiedTime = false;
    bool verifyAfterWrite = false;
    bool preventEmptyWrite = false;
};

// The state of one opened file.
struct FileSnapshot {
    QString path;            // canonical absolute path
    QVariantMap values;      // loaded values in draft form: the draft's baseline
    QByteArray sha256;       // raw 32 bytes of the whole file as opened
    qint64 size = 0;
    qint64 audioOffset = 0;
    int id3Version = 0;      // major version of a leading ID3v2 tag, else 0
    QString format;
    QString tagType;
    QByteArray audioDigest;  // empty for MP3
    QVariantMap technical;
    QVariantMap metadata;    // the engine's reply of the open job
    QByteArray leadingTag;   // elementary-stream files only
    QByteArray trailingTag;  // elementary-stream files only
};

struct FileResult {
    bool ok = false;
    bool cancelled = false;
    QString message;
    FileSnapshot snapshot;
    QString backupPath;
    bool committed = false;
    QVariantMap artwork;
    QString outputPath;
    QVariantMap review;
    QVariantMap lyricsImport;
    QVariantMap structureCheck;
    QByteArray stagedBytes;

    FileResult() = default;
    FileResult(const QString& failure, bool wasCancelled);
    FileResult(const QString& failure, const CancelToken& token);
    FileResult(const QString& failure, const CancelToken& token, const QString& backup);
};

}  // namespace sablecrest
