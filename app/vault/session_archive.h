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

#include <sys/types.h>

#include "platform/staged_output.h"
#include "vault/vault_files.h"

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

// A failure of the place a session is unpacked in (its volume full, a quota,
// a read-only or failing disk), told apart from a fault of the archive: the
// message names the destination's folder and the system's reason, `code` is
// that reason and `volume` the device the unpack wrote to.
class UnpackPlaceError : public VaultError {
public:
    UnpackPlaceError(const QString& message, int code, dev_t volume);
    int code() const { return m_code; }
    dev_t volume() const { return m_volume; }

private:
    int m_code;
    dev_t m_volume;
};

// True for the reasons that say a place has no room left: its volume full
// (blocks or inodes), or a quota.
bool isRoomError(int code);

// Unpacks `archive` into the new folder `destination`. A failure of the
// place is an UnpackPlaceError; a destination that no longer holds the
// published folder once it is published fails, saying where the session is.
// With `folderFd`, the destination's folder as opened before (see
// SessionArchiveExtractor), the session is unpacked in that folder wherever
// it is by now.
void extractSessionArchive(QIODevice& archive, const QString& destination, int folderFd = -1);

// Refuses a destination that the unpack would refuse, as it would, so that a
// download says so before it fetches anything: one that exists, a missing
// parent folder, a folder this process cannot stage in (with the system's
// reason), a volume where no download can appear whole (see
// platform::renamesFoldersWhole).
void checkDownloadDestination(const QString& destination);

// The reader proper: unpacks an archive handed over in pieces into a
// staging folder beside `destination`, which `finish` writes to the disk and
// publishes whole. The first failure (destination, archive or file) is kept
// and the pieces after it are dropped: `finish` reports it, exactly as if the
// archive had been read in one piece. A download hands over only an archive
// that it has decrypted whole and proven (see downloadSession).
class SessionArchiveExtractor {
public:
    // With `folderFd` (a descriptor the caller keeps open), the staging
    // folder is made in that folder, the destination's folder as it was
    // opened, wherever its path leads by now: an unpack tried again goes
    // where the first one went.
    explicit SessionArchiveExtractor(const QString& destination, int folderFd = -1);
    ~SessionArchiveExtractor();
    SessionArchiveExtractor(const SessionArchiveExtractor&) = delete;
    SessionArchiveExtractor& operator=(const SessionArchiveExtractor&) = delete;

    // Takes the next bytes of the archive.
    void write(const char* data, qsizetype size);
    // Records `message`, a fault of the archive, unless a failure came first.
    void failWith(const char* message);
    // Throws the first failure so far, if any.
    void throwFailure() const;
    // Throws the first failure, or the one of an archive that ends early;
    // otherwise publishes the folder at `destination` and looks at what that
    // name then holds.
    void finish();

private:
    enum class Part { Magic, PathLength, Path, Size, Content, Ended };

    // Records the failure of the step `step` of the place with the system's
    // reason `code`, unless a failure came first.
    void failAt(const char* step, int code);
    // Moves to the next part once the field in `m_field` is complete.
    void takeField();
    void openEntry();
    void closeEntry();
    // Throws unless `m_destination` (not following a link) holds the folder
    // just published, saying where that folder is.
    void lookAtPublished() const;
    // Why the staging folder cannot be published: moved away (saying where
    // it is now) or removed, or, with `changed`, its files removed or changed
    // by another program.
    QString stagingGone(bool changed) const;
    // True once the staging folder was removed (by another program).
    bool stagingRemoved() const;

    QString m_destination;
    QString m_folder;  // the destination's folder, as the messages name it
    std::unique_ptr<platform::StagedFolder> m_staging;
    QString m_failure;
    int m_failureCode = 0;  // the place's reason; 0 for a fault of the archive
    Part m_part = Part::Magic;
    QByteArray m_field;        // the bytes of the field being read
    qsizetype m_fieldSize = 0;  // its full length
    QByteArray m_path;
    qint64 m_remaining = 0;  // content bytes of the open entry still to come
    int m_entries = 0;
    qint64 m_contentBytes = 0;  // the entries' bytes, as the archive gives them
    int m_fd = -1;         // the open entry's file
    qint64 m_written = 0;  // its bytes written so far
};

}  // namespace sablecrest::vault
