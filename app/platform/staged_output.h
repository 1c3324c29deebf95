#pragma once

// Output staged in a folder that others may write (a folder the user exports
// into, a shared, synced or group-writable folder). Anybody who can place
// and rename files there can put a symbolic link or another file at a
// staging name at any moment, so a name is used exactly once: to make the
// staging file or folder. From then on it is reached only through the
// descriptor it was made with:
//   - a staged file is made exclusively, without following a link
//     (O_CREAT | O_EXCL | O_NOFOLLOW, 0600), under an owned staging name
//     (platform/owned_staging.h); it is written, read back, given its mode
//     (fchmod) and published through its descriptor. A tool writes it
//     through a private link to the descriptor (ToolInputs::addOutput), and
//     descriptorPath() is the name by which this process reads it again;
//   - a staged folder is made with mkdirat and opened O_DIRECTORY |
//     O_NOFOLLOW, and refused unless it is the empty folder of this user just
//     made; its entries are made and opened relative to its descriptor,
//     without following a link (openUserFile with the folder's descriptor).
// Publication never replaces anything: a file gets its new name by a hard
// link from /proc/self/fd/N (publishWithoutReplace), a folder by a rename
// that cannot replace (RENAME_NOREPLACE) within the folder held, right after
// the check that its staging name still holds it; on a file system without
// hard links or that flag (FAT, exFAT), by the renames of
// moveWithoutReplace, the staging name checked right before as well. A staging name is removed only while it
// still holds what was staged, a folder's entries through its descriptor;
// whatever else is found at the name stays where it is.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include "platform/owned_staging.h"
#include "platform/user_file.h"

class QFile;

namespace sablecrest::platform {

struct FileTally;

// Opens the folder at `path` to stage in: a folder (links on the way, and at
// the name, are followed: the user chose the folder), held open so that
// everything staged there is made in that very folder. -1 with errno set.
int openStagingFolder(const QString& path);

// A file for bytes that must never outlive this process, not even killed
// (decrypted data): open for reading and writing (0600), without a name from
// the start and never to be given one. Made with O_TMPFILE | O_EXCL in the
// first of `folders` whose volume makes such files (a folder that cannot be
// opened is passed over); where none does (FAT, exFAT, a network or FUSE
// volume), an anonymous file in memory (memfd_create), which the system may
// page out to swap like any other memory. Nothing of it is ever found in a
// folder, so there is nothing for a sweep to remove either. The descriptor,
// or -1 with errno set.
int openUnnamedFile(const QStringList& folders);
// Its two routes on their own: such a file in `folder` alone (-1 with errno
// set where its volume makes none, or it cannot be opened), and one in
// memory.
int openUnnamedFileIn(const QString& folder);
int openUnnamedMemoryFile();

class StagedFile {
public:
    StagedFile() = default;
    // Takes the staging name away (see removeName) unless published, and
    // closes the descriptor.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Makes the file in the folder open at `folderFd` (whose path is
    // `folder`, for what is shown and synced) under `pattern`, a file name
    // whose "XXXXXX" is replaced by random letters and digits, or a fixed
    // name without it. Open for reading and writing. False with errno set.
    bool create(int folderFd, const QString& folder, const QString& pattern);
    // The same in the folder at `folder` (opened with openStagingFolder for
    // this call), under a name of this run's staging of `kind`, the folder
    // swept and recorded first (ownedStagingTemplate).
    bool create(const QString& folder, StagingKind kind, const QString& extension = {});

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The staging name's path: for messages only, never to be opened.
    QString path() const;
    // "/proc/self/fd/N": the name by which this process reaches the file it
    // made (openUserFile follows it), whatever lies at the staging name.
    QString descriptorPath() const;
    // The file's size (fstat); -1 when it cannot be read.
    qint64 size() const;
    // The mode a newly created file would get (0666 & ~umask).
    bool setPublishedMode();

    // Gives the file the name `to` without replacing anything, durably
    // (publishWithoutReplace), then takes the staging name away. On failure
    // `error` holds the system's reason and `to` stays as it was.
    bool publish(const QString& to, QString* error = nullptr);

    // Removes the staging name when it still names this file (device and
    // inode, without following a link); anything else there stays.
    void removeName();

private:
    int m_fd = -1;
    int m_folderFd = -1;
    QString m_folder;
    QByteArray m_name;
    bool m_named = false;
};

class StagedFolder {
public:
    StagedFolder() = default;
    // Removes the folder with everything in it, unless published (see remove).
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    // Makes the folder (0700) in the folder open at `parentFd` (whose path
    // is `parent`) under `pattern`, as StagedFile::create names a file, and
    // opens it. Refused (ESTALE) when the name then holds anything but the
    // empty folder of this user that was made. False with errno set.
    bool create(int parentFd, const QString& parent, const QString& pattern);
    // The same in the folder at `parent`, as StagedFile's twin names it.
    bool create(const QString& parent, StagingKind kind);
    // The same in the folder open at `parentFd`, whose path was `parent`.
    bool create(int parentFd, const QString& parent, StagingKind kind);

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The staging name's path: for messages only, never to be opened.
    QString path() const;

    // The folder at the relative "/" path `relative` inside this one (its
    // folders made where missing, 0777 & ~umask), opened without following a
    // link: a descriptor the caller closes, or -1 with errno set. An empty
    // path gives a descriptor of this folder itself.
    int makeFolders(const QString& relative);
    // The same for a path given in the file system's own bytes.
    int makeFolders(const QByteArray& relative);

    // Opens the file at the relative "/" path `relative` inside this folder
    // as `request` says (its folders made where missing), without following
    // a link, adopted by `file` as openUserFile does. False with `file`
    // closed and errno set.
    bool openFile(const QString& relative, const UserFileRequest& request, QFile& file);

    // The mode a newly created folder would get (0777 & ~umask).
    bool setPublishedMode();

    // Syncs everything in the folder, at any depth, as `publish` does first
    // (`to` as there): a caller that must tell a failure to write the folder
    // from a failure to publish it calls this before `publish`, whose own
    // sync then finds nothing left to write. With `files`, what the folder
    // holds (see syncFolderTree).
    bool sync(const QString& to, QString* error = nullptr, FileTally* files = nullptr);

    // Syncs everything in the folder, checks that the staging name still
    // holds it and renames it to the last name of `to` in the folder it was
    // made in, as held since (publishFolderWithoutReplace), without
    // replacing anything; that folder is then synced. `to` names an entry of
    // that folder: whatever its path leads to by now, nothing is published
    // anywhere else. On failure `error` holds the system's reason, errno is
    // set and `to` stays as it was.
    bool publish(const QString& to, QString* error = nullptr);

    // Removes the folder and everything in it through its descriptor, when
    // the staging name still holds it; anything else there stays.
    void remove();

private:
    int m_fd = -1;
    int m_parentFd = -1;
    QString m_parent;
    QByteArray m_name;
    bool m_named = false;
};

}  // namespace sablecrest::platform
