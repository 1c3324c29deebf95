#pragma once

// Guards shared by every file job: the supported audio extensions, admission
// of a path, and a bounded copy that hashes exactly the bytes it copied.

#include "core/sha256.h"
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/stat.h>

#include "core/file_records.h"
#include "platform/user_file.h"

namespace sablecrest {

// Largest file any job reads, copies or writes (inclusive).
inline constexpr qint64 kMaxAudioFileSize = 4294967296LL;
// Largest block read, copied or hashed at a time.
inline constexpr qint64 kFileBlockSize = 1048576;

// The 30 accepted audio extensions, lower case, in their fixed order.
QStringList supportedAudioExtensions();

// Empty when `path` may be opened, written or copied; otherwise the reason.
QString admitAudioFile(const QString& path);

// Why a file whose name's bytes are not UTF-8 text is refused: its name
// reaches the program (from the command line, a dialog or a drop) with
// replacement characters in place of those bytes, and names no file.
QString undecodableNameRefusal();

// True when nothing is at `path` any more (not even a link), nor perhaps its
// folder: a file opened there was moved or deleted since.
bool nameGone(const QString& path);

// What a write or a copy says when the current file it reads or replaces
// is no longer at `path` (see nameGone), before it began or while it ran.
QString goneMessage(const QString& path);

// The canonical path of an admitted file: its folder resolved, its own name
// kept as it is. A link put at the name after admission is thus never
// followed to another file's path; the open of the name refuses it. Empty
// when the folder cannot be resolved.
QString canonicalInFolder(const QString& path);

// Copies all of `source` (1 byte to 4 GiB) into `destination` in blocks of at
// most 1 MiB, adding each block to `hash`. False when cancelled, when the
// source changes size or fails, or when a write or the final flush fails.
bool copyAndHash(QIODevice& source, QIODevice& destination, Sha256& hash, const CancelToken& token);

// The same copy made into `beside` too, from the same read and hash of each
// block: two copies of one file's bytes for one pass over them. A failure
// there (a short write, a failed flush) ends only that copy, which gives its
// room back (it is emptied); `besideComplete` tells whether `beside` took
// every block and flushed. Where the file system can, the room of the copy
// into `destination` is reserved first, so a full device fails `beside`.
bool copyAndHash(QIODevice& source, QIODevice& destination, QIODevice& beside, bool& besideComplete, Sha256& hash,
                 const CancelToken& token);

enum class CopyOutcome { Done, Cancelled, Failed };

// Copies exactly `count` bytes from the current position of `source` into
// `destination` in blocks of at most 1 MiB, adding each block to `hash` and
// reading the token before each block. Failed on a short or failed read, or
// a write that does not take a whole block.
CopyOutcome copyRangeAndHash(QIODevice& source, QIODevice& destination, qint64 count, Sha256& hash,
                             const CancelToken& token, QIODevice* beside = nullptr, bool* besideComplete = nullptr);

// Opens `nativePath` read-only as `file`, which then owns the descriptor, and
// fills `info` with the opened file's status; the open never waits, and only
// a regular file is kept open (see platform/user_file.h). With `followLinks`
// false a link at the path is refused. False, with the system's reason in
// `error`, when the file cannot be opened or the path holds no regular file;
// in the second case `info` describes what it holds (openedOtherKind).
bool openForReading(const QByteArray& nativePath, bool followLinks, QFile& file, struct stat& info, QString& error);

// The same for a path, never through a link, where only the outcome and its
// reason matter.
bool openForReading(const QString& path, QFile& file, QString* error = nullptr);

// The same, never through a link, for the very file whose identity the
// caller took before (`expected`; any regular file when null): another file
// at the path is refused too. `opened`, when given, receives what the open
// found (the file's status, or why it was refused).
bool openExpectedForReading(const QByteArray& nativePath, const platform::ExpectedFile* expected, QFile& file,
                            platform::UserFile* opened = nullptr);

// True when a failed openForReading found something other than a regular
// file at the path (a FIFO, a device, a socket or a folder).
inline bool openedOtherKind(const struct stat& info) { return info.st_mode != 0 && !S_ISREG(info.st_mode); }

enum class HashOutcome { Done, Cancelled, ReadFailed, Grew };

// SHA-256 of all of the open `file` from its start, in blocks of at most
// 1 MiB, reading the token before each block; `counted` is the number of
// bytes hashed. Grew when more than `size` bytes are read.
HashOutcome hashOpenFile(QFile& file, qint64 size, const CancelToken& token, QByteArray& digest, qint64& counted);

// SHA-256 of the regular file at `path` (never through a link); nothing when
// it cannot be read whole or the token is set. Checks that only ask "are these
// still the same bytes" use it instead of a full open.
std::optional<QByteArray> sha256OfFile(const QString& path, const CancelToken& token);

}  // namespace sablecrest
