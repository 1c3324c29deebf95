#pragma once

// The plain session archive: a magic line, length-prefixed entries (path,
// size, bytes) and an end marker, big-endian. The writer packs one history
// file or a finalized recording bundle folder; the reader unpacks into a
// hidden staging folder and publishes it whole, or leaves nothing.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QTemporaryFile>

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

}  // namespace sablecrest::vault
