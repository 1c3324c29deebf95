#pragma once

// Linux stand-ins for the file operations every publishing job relies on: a
// move that never replaces, writer locks that are refused rather than waited
// for, file identity, and the mode a published file should carry.

#include <QFileDevice>
#include <QLockFile>
#include <QSaveFile>
#include <QString>

#include <memory>
#include <sys/types.h>

namespace sablecrest::platform {

// Moves `from` to `to` only when `to` does not exist (a dangling symbolic link
// counts as existing). Uses renameat2(RENAME_NOREPLACE); on file systems
// without it, link() + unlink(), never a copy. On failure `to` is untouched
// and `error` (when given) holds the system's reason.
bool moveWithoutReplace(const QString& from, const QString& to, QString* error = nullptr);

// Gives the open, flushed `file` the name `to` by a hard link through its
// descriptor, failing when `to` exists. A staging file that never had a name
// of its own (an unnamed temporary) is thus published without ever being
// visible half-written, and a writer killed before this point leaves nothing
// behind. A named temporary keeps its own name; its owner removes it.
bool publishWithoutReplace(QFileDevice& file, const QString& to, QString* error = nullptr);

// The fallback on its own: link() to the new name, then unlink() the old one.
bool moveByLink(const QString& from, const QString& to, QString* error = nullptr);

// The per-file writer lock beside `path` (`path` + ".sablecrest.lock"), taken
// without waiting; only a lock whose owner died counts as stale (also one
// left without its owner's details by a writer killed while creating it,
// which nobody holds open any more). Null when it
// was not taken: `creationError` (when given) is then empty when another
// writer holds the lock, or the system's reason why the lock file cannot be
// created (an unwritable folder, a name too long, a folder in its place).
std::unique_ptr<QLockFile> tryLockWriter(const QString& path, QString* creationError = nullptr);
QString writerLockPath(const QString& path);

// Prepares an atomic replacement of `path`: the save file never falls back to
// writing the target directly. Returns false when it cannot be opened.
bool openAtomicReplacement(QSaveFile& file);

struct FileIdentity {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    bool regular = false;
    bool symlink = false;
};

// lstat() of the path itself (symbolic links are not followed).
FileIdentity fileIdentity(const QString& path);

// True when `path` names anything, including a dangling symbolic link.
bool pathOccupied(const QString& path);

// The process's file-creation mask, read without changing it.
mode_t currentUmask();

// Gives an open file the mode a newly created file would get (0666 & ~umask)
// instead of the 0600 of a temporary file.
bool applyPublishedMode(QFileDevice& file);

}  // namespace sablecrest::platform
