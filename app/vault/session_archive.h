#pragma once

// The plain session archive: a magic line, length-prefixed entries (path,
// size, bytes) and an end marker, big-endian. The writer packs one history
// file or a finalized recording bundle folder; the reader unpacks into a
// hidden staging folder and publishes it whole, or leaves nothing.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QTemporaryFile>

#include <memory>

#include "platform/staged_output.h"

namespace sablecrest::vault {

inline constexpr char kVaultArchiveMagicText[] = "HESK-VAULT-ARCHIVE-v1\n";
inline constexpr qsizetype kVaultArchiveMagicSize = 22;
inline constexpr qint64 kArchiveLimit = 536870912;
inline constexpr int kArchivePathLimit = 4096;
inline constexpr int kArchiveEntryLimit = 4096;
inline constexpr qint64 kCopyBlock = 1048576;

QByteArray vaultArchiveMagic();

// The reader's rules for an entry path: nullptr when `path` is valid UTF-8,
// relative, free of "\", ":" and NUL and has no empty, "." or ".." part;
// otherwise "Invalid archive path" or "Unsafe archive path".
const char* archivePathProblem(const QByteArray& path);

// Writes the archive of `source` (`kind` "history" or "recording") into
// `archive`, opening it, and leaves it positioned at its start.
void writeSessionArchive(const QString& source, QTemporaryFile& archive, const QString& kind);

// Unpacks `archive` into the new folder `destination`.
void extractSessionArchive(QIODevice& archive, const QString& destination);

// Refuses a destination on a volume where no download can appear whole, as
// the unpack would refuse it (see platform::renamesFoldersWhole), so that a
// download says so before it fetches anything. Anything else about the
// destination is left to the unpack.
void checkDownloadVolume(const QString& destination);

// The reader proper: unpacks an archive handed over in pieces into a
// staging folder beside `destination`, which `finish` writes to the disk and
// publishes whole. The first failure (destination, archive or file) is kept
// and the pieces after it are dropped: `finish` reports it, exactly as if the
// archive had been read in one piece. A download hands over only an archive
// that it has decrypted whole and proven (see downloadSession).
class SessionArchiveExtractor {
public:
    explicit SessionArchiveExtractor(const QString& destination);
    ~SessionArchiveExtractor();
    SessionArchiveExtractor(const SessionArchiveExtractor&) = delete;
    SessionArchiveExtractor& operator=(const SessionArchiveExtractor&) = delete;

    // Takes the next bytes of the archive.
    void write(const char* data, qsizetype size);
    // Records `message` unless a failure came first.
    void failWith(const char* message);
    // Throws the first failure, or the one of an archive that ends early;
    // otherwise publishes the folder at `destination`.
    void finish();

private:
    enum class Part { Magic, PathLength, Path, Size, Content, Ended };

    // Moves to the next part once the field in `m_field` is complete.
    void takeField();
    void openEntry();
    void closeEntry();

    QString m_destination;
    std::unique_ptr<platform::StagedFolder> m_staging;
    const char* m_failure = nullptr;
    Part m_part = Part::Magic;
    QByteArray m_field;        // the bytes of the field being read
    qsizetype m_fieldSize = 0;  // its full length
    QByteArray m_path;
    qint64 m_remaining = 0;  // content bytes of the open entry still to come
    int m_entries = 0;
    QFile m_file;
};

}  // namespace sablecrest::vault
