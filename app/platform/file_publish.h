#pragma once

// Linux stand-ins for the file operations every publishing job relies on: a
// move that never replaces, writer locks that are refused rather than waited
// for, file identity, and the mode a published file should carry.
//
// Every publication here is durable before it reports success: the data is
// synced before its name appears, and once a link or rename has made the
// name appear, the folder holding it (both folders for a move between
// folders) is synced. A failing sync fails the call with the system's reason
// and takes the new name back where that is still possible.

#include <QFileDevice>
#include <QSaveFile>
#include <QString>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>

#include "platform/lock_file.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

namespace sablecrest::platform {

// Moves `from` to `to` only when `to` does not exist (a dangling symbolic link
// counts as existing). Uses renameat2(RENAME_NOREPLACE); on file systems
// without it, link() + unlink(), never a copy; on those without hard links
// either (FAT, exFAT), a plain rename that can replace nothing of anybody's:
// a file's new name is first taken by an empty file made exclusively, which
// the rename replaces, and a folder can only replace an empty folder. On
// failure `to` is untouched and `error` (when given) holds the system's
// reason. What is moved is synced first (a folder with everything in it),
// then the folders of both names.
//
// The link fallback takes the old name out only while it holds the moved
// file (see moveByLink): a file another program renamed over the old name
// in that instant goes back to it, and where a newer one has taken the name
// again by then, it is kept beside it under a visible name, given in
// `keptAs` (when given; empty when nothing was kept). Neither way replaces
// anything: the file goes back by a link, never by a rename, unless the
// volume has no links at all, where the exclusive reservation of its name
// is all there is (a save renamed over the name in the instant between the
// reservation's last look and the rename is replaced).
bool moveWithoutReplace(const QString& from, const QString& to, QString* error = nullptr,
                        QString* keptAs = nullptr);

// Gives the open `file` the name `to` by a hard link through its descriptor,
// failing when `to` exists. A staging file that never had a name of its own
// (an unnamed temporary) is thus published without ever being visible
// half-written, and a writer killed before this point leaves nothing behind.
// A named temporary keeps its own name; its owner removes it. On a file
// system without hard links (FAT, exFAT), where every file has a name, the
// staging name itself is renamed to `to` as moveWithoutReplace renames,
// right after the check that it still holds the descriptor's file; a
// temporary file then no longer removes its former name. The file is
// flushed and synced before the link and the folder of `to` after it.
bool publishWithoutReplace(QFileDevice& file, const QString& to, QString* error = nullptr);
// The same for the open descriptor `fd` (see platform/staged_output.h).
bool publishWithoutReplace(int fd, const QString& to, QString* error = nullptr);

// Renames the folder open at `folderFd`, staged as `name` in the folder open
// at `parentFd`, to `newName` in that same folder without replacing
// anything: everything in it is synced through its descriptor first, and the
// staging name must still hold that very folder (device and inode, without
// following a link) right before the rename, else nothing moves (ESTALE).
// Both names are taken in the folder held, never through a path resolved
// again: should that folder have been moved and a link or another folder
// put at its former path meanwhile, the folder is published where it was
// staged, never in the other one. The folder is then synced; when that fails
// the rename is taken back. `to` (the path the caller shows for the new
// name) is what the recording seam sees. On failure `error` holds the reason.
bool publishFolderWithoutReplace(int folderFd, int parentFd, const QByteArray& name, const QByteArray& newName,
                                 const QString& to, QString* error = nullptr);

// False when the volume of the folder open at `folderFd` is seen to lose
// what a folder holds when it renames the folder (FAT through fusefat),
// where publishFolderWithoutReplace can publish no folder whole: a folder
// with a file in it is made in that folder (one of the caller's own, where
// nobody else puts anything: its staging), renamed as the publication
// renames, looked at and removed. True otherwise, also when nothing can be
// learnt that way (the publication then says what fails).
bool renamesFoldersWhole(int folderFd);

// The fallback on its own: link() to the new name, then the old one is taken
// out while it holds the moved file, with the syncs of moveWithoutReplace.
bool moveByLink(const QString& from, const QString& to, QString* error = nullptr, QString* keptAs = nullptr);

// What a replacement re-checks of the file it replaces: still the same file
// (device, inode) with the same size, modification time and status-change
// time. Another program may put the modification time back after an edit
// that keeps the size, but no program can set the status-change time (with
// its nanoseconds) back. A version still sees only the writes that move the
// status-change time: a write through a shared writable mapping moves none,
// so a version never stands for a file's bytes on its own (a held lease
// does, see SourceLease). Symbolic links are followed, as the save file
// follows them to the file it replaces.
struct FileVersion {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    bool operator==(const FileVersion& other) const;
    bool operator!=(const FileVersion& other) const { return !(*this == other); }
};
FileVersion fileVersion(const QString& path);
// The same of the file an open device reads or writes (fstat of its descriptor).
FileVersion fileVersion(const QFileDevice& file);
// The same of the file open at the descriptor `fd`.
FileVersion fileVersion(int fd);

// A read lease on a file this process reads (to replace it, copy it or read
// its tags), taken on a descriptor open for reading only. None is granted
// while any program holds the file open for writing or mapped writable.
// Another open of the file for writing, or a truncation, by any program
// (this one too) breaks it: that program then waits in the kernel until the
// lease is released (or the system's lease-break time passes), and the lease
// tells that it was broken. So while it is held, nobody has written the file
// since it was taken, and another tagger cannot open the file, wait while it
// is replaced and then write into the replaced file that no longer has a name.
// A break tells that another program opened the file for writing, not that
// it wrote anything.
//
// The lease holds a descriptor of its own (the file may be closed before the
// replacement is published); a break is reported by SIGURG, whose default is
// to be ignored, and found by asking. Where it cannot be taken because of the
// file system or the file (a network or user-space file system, whose files
// others than this system's kernel may change; a file of another user), it
// is unavailable and what the file's bytes are is proven by their hash. Its
// calls may come from several threads at once (a watcher asking while the
// job works, see LeaseWatch).
enum class LeaseGrant {
    Granted,
    // Refused because a program holds the file open for writing or mapped
    // writable right now.
    Busy,
    // Not to be had for this file (its file system, its owner).
    Unavailable,
};

class SourceLease {
public:
    SourceLease() = default;
    ~SourceLease() { release(); }
    SourceLease(const SourceLease&) = delete;
    SourceLease& operator=(const SourceLease&) = delete;

    // Takes the lease on what `file` has open for reading (anew, whatever was
    // held or broken before).
    LeaseGrant take(const QFileDevice& file);
    // Taken, not broken and not released yet.
    bool held() const;
    // True once another program began to open the file for writing while
    // the lease was held, until it is taken again. The lease is then
    // released at once, so that the other program goes on.
    bool broken();
    void release();

private:
    void releaseHeld();

    mutable std::mutex m_guard;
    int m_fd = -1;
    bool m_broken = false;
};

// What proves the replaced file's bytes right before the names are
// exchanged (see ReplacedFile::prove).
enum class ReplacedProof {
    // A lease held now vouches for them: it must still be unbroken once the
    // names are exchanged (an open for writing that found the file before
    // the exchange waits on it).
    Leased,
    // No lease can be had for the file: `unchanged` proves them once the
    // names are exchanged.
    Unleased,
    // They are no longer the bytes the caller proved.
    Changed,
    // Another program holds the file open for writing and its bytes are
    // still the caller's.
    OpenElsewhere,
    // Other programs keep opening the file for writing, each open breaking
    // the lease before the bytes were proven under it, while none held it
    // open when the lease was last asked for; its bytes are still the
    // caller's.
    OpenedAgainAndAgain,
    // The caller's job was cancelled before the names were exchanged.
    Cancelled,
};

// What a replacement proves of the file it replaces, at the last moment
// before the names are exchanged and right after (see commitReplacement).
struct ReplacedFile {
    // The target must still be this version of the file after the syncs, at
    // the last moment before the exchange. Its device and inode are the file
    // the replacement takes out: the target's name (not following a link)
    // must hold that very file at every proof and right before the
    // exchange, and the file the exchange took out must be it; anything
    // else that came out is exchanged back at once (see commitReplacement).
    const FileVersion* version = nullptr;
    // The lease a Leased proof vouches by; without `prove`, a lease held on
    // the target whose break counts as a change.
    SourceLease* lease = nullptr;
    // Asked right before each exchange, after the version: how the bytes
    // are proven now. Once a Leased proof's lease is found broken after the
    // exchange, the names are exchanged back and it is asked again, a bounded
    // number of times: another program that only opened the file for
    // writing changed nothing.
    std::function<ReplacedProof()> prove;
    // Asked once the names are exchanged, while the replaced file has the
    // staging name and its former name holds the replacement, where the
    // proof is Unleased: false when the replaced file is no longer the one
    // the caller proved (another program wrote it, say through a mapping,
    // which moves no timestamp). Its name is then given back.
    std::function<bool()> unchanged;
};

// How a replacement that failed left the target's name.
struct ReplacementOutcome {
    // The target changed (see ReplacedFile).
    bool changed = false;
    // Another program holds the target open for writing; its bytes are
    // those the caller proved.
    bool openElsewhere = false;
    // Other programs kept opening the target for writing (see
    // ReplacedProof::OpenedAgainAndAgain); its bytes are those the caller
    // proved.
    bool openedAgainAndAgain = false;
    // The caller's job was cancelled while the target was proven, before
    // the names were exchanged.
    bool cancelled = false;
    // False when the names were exchanged, but the target's name (looked
    // at without following a link) then held neither the replaced file nor
    // a save of another program's (a file it renamed over the target, or
    // its save into the replacement while that had the name), which stays
    // there as a change: the replaced file is no longer at its name.
    bool originalAtName = true;
    // Where a file of another program's was kept, when it could neither
    // stay at nor go to the target's name: a visible name beside the
    // target. Where two of its versions meet, the one it saved last has the
    // target's name and this one is older: the version the exchange took
    // out of the target's name, saved over it before the exchange, gives way
    // to one saved there after it (renamed over the target, or written into
    // the replacement there). Empty otherwise.
    QString keptAs;
};

// Commits `file` (opened by openAtomicReplacement) over its target: its data
// is synced, it is linked to a staging name of this process beside the
// target (StagingKind::Replacement, which a sweep removes once this process
// is gone) and put from there in place of the target, and the target's
// folder is synced. Anybody who can write the folder may put something else
// at the staging name meanwhile, so that name is never simply renamed: the
// names are exchanged, and unless the target then holds this very file
// (lstat, compared with the descriptor) the replacement fails (ESTALE). A
// target that does not exist is made by a link from the descriptor. A save
// file that failed or was cancelled is discarded with its own reason. On
// failure `error` holds the system's reason, or the save file's own. What
// `replaced` asks is checked before and after the exchange; when it fails
// nothing is replaced, the save file is discarded and the outcome says why
// (`changed`, `openElsewhere`, `openedAgainAndAgain`, `cancelled`). With a
// version, the target's name must hold that version's file (device and
// inode, not following a link) at every proof and right before the
// exchange, and the file the exchange took out must be it: another
// program's file renamed over the target meanwhile is never taken out and
// removed. The replaced file keeps the staging name until the lease (where
// one vouches) has been looked at once more after the exchange. The lease
// is released once the replacement is published or given up.
//
// Once the names were exchanged, giving up is a step of its own, which
// moves only what it proved and ends, whatever failed on the way (an
// exchange back included), by looking at what each name holds:
// - the replacement leaves the target's name, and is removed, only while it
//   is unchanged since it was published (the same file, size, modification
//   and change time) and nobody holds it open for writing: another
//   program's save into it is that program's, and stays (at the target's
//   name, or kept visibly);
// - the replaced file gets its name back where the name is free or holds
//   the replacement, and goes where a save of another program's stands
//   there (as that save would have had it go), while it is still the file
//   proven; otherwise it is another program's too;
// - a file of another program's never stays at the staging name, where a
//   sweep would remove it: it goes to the target's name when that is free
//   (or holds the replacement, or an older version), else to a visible name
//   beside it (ReplacementOutcome::keptAs); of two versions of that
//   program's, the one it saved last has the target's name.
// A failure thus leaves the target's name holding the replaced file or
// another program's newest save (or nothing, where the name was removed
// and nothing else is left to put there), and no staging name but the
// replaced file's where it could not go back (see
// ReplacementOutcome::originalAtName).
//
// On a file system without hard links or exchange (FAT, exFAT), where the
// save file's temporary has a name of its own, that name is renamed to the
// staging name without replacing anything, and from there over the target
// right after the proof and the checks that the staging name still holds
// it and the target's name the version's file; the replaced file then has
// no name to be given back, and a file renamed over the target between
// that check and the rename is replaced. Nothing is
// renamed before the save file's last write: a FUSE driver for FAT may write
// the sizes of an open file it renamed into the entry of its former name.
bool commitReplacement(QSaveFile& file, QString* error, const ReplacedFile& replaced,
                       ReplacementOutcome* outcome = nullptr);
// The same with only a version and a lease to check.
bool commitReplacement(QSaveFile& file, QString* error = nullptr, const FileVersion* replacing = nullptr,
                       bool* changed = nullptr, SourceLease* lease = nullptr);

// Gives the file `held` at the name `from`, which must still hold it, a
// visible name beside `song` without replacing anything, as a step back
// keeps another program's save: `song`'s name without its suffix, " (kept ",
// the local time, ")" and the suffix. The name given, or empty when none
// could be.
QString keepBesideSong(const QString& from, const struct stat& held, const QString& song);

// True when the name `path` itself (lstat: not a link's target) holds the
// file `file` has open.
bool nameHolds(const QString& path, const QFileDevice& file);
// The same for the file open at `fd`.
bool nameHolds(const QString& path, int fd);
// Removes the name `path` while it holds the file `file` (its device and
// inode); what anybody put at the name meanwhile is not this process's to
// remove.
void removeNameHolding(const QString& path, const ExpectedFile& file);

// The syncs on their own: an open file's data and metadata (after flushing
// it), and the folder `folder` (its entries: names made or removed in it).
// A file system that cannot sync a folder (EINVAL) counts as done.
bool syncFile(QFileDevice& file, QString* error = nullptr);
bool syncFolder(const QString& folder, QString* error = nullptr);
// The folder open at `folderFd` and everything in it, at any depth, each
// entry reached through its folder's descriptor without following a link,
// as publishFolderWithoutReplace syncs it before its rename (`publishedAs`,
// the name it is to be published under, is what the recording seam sees):
// so that a caller can tell a failure to make the folder durable from a
// failure to publish it. With `files`, what the folder holds once synced:
// the regular files found, at any depth, and their bytes.
struct FileTally {
    qint64 files = 0;
    qint64 bytes = 0;
};
bool syncFolderTree(int folderFd, const QString& publishedAs, QString* error = nullptr, FileTally* files = nullptr);

// Starts writing what `file` holds so far (not its own unflushed buffer) to
// the device without waiting for it, so that the sync before its publication
// finds less to do. Errors are left to that sync.
void startWriteback(QFileDevice& file);

// Lets the kernel drop the cached pages of `file`, written and synced, that
// this process does not read again (a published backup): a batch of writes
// then reuses that memory instead of making the system reclaim other pages
// for every file it writes.
void dropCachedPages(QFileDevice& file);

// The durable steps of this process as the recording seam reports them.
// `path` is the name a step makes durable or changes: the name synced data
// will be published under (DataSync), the folder (FolderSync), the new name
// (Link, Rename, Replace; `from` holds the old name where there is one) or
// the name removed (Unlink).
//
// Four moments make nothing durable; they are the seam's too. Look is the
// moment right after an exchange of names, before what each name holds is
// looked at: `path` is the target's name and `from` the staging name.
// Instant is the moment right before the system is asked to exchange or
// move names, after they were last looked at (the first exchange of a
// replacement, the rename onto an exclusive reservation, a link that puts
// a file back or keeps it): `path` is the new name, `from` the old. Failing
// either changes nothing. Flags comes right before each rename with a flag
// (never replace, exchange), `path` the new name, `from` the old: failing
// it with EINVAL (or ENOSYS) stands for a file system that knows no such
// flag, where the fallbacks run instead. Made comes right after a staged
// file or folder is made under its name (platform/staged_output.h), before
// it is recorded by its identity: `path` is its name; failing it changes
// nothing.
enum class DurableStep { DataSync, FolderSync, Link, Rename, Replace, Unlink, Look, Instant, Flags, Made };
struct DurableEvent {
    DurableStep step;
    QString path;
    QString from;
};

// The recording seam (for tests): the observer sees every durable step of
// this process, on the thread that takes it, right before the step runs. It
// returns 0 to let the step run for real, or an errno value to make the step
// fail with that reason without running it. Returns the observer it replaces.
using DurableObserver = std::function<int(const DurableEvent&)>;
DurableObserver setDurableObserver(DurableObserver observer);

// Names beside a file. The writer lock and the backup of a file are named
// after it, with a tail of their own after its name. A file's name may take
// the whole of what a folder allows for one name (NAME_MAX bytes), so the
// part taken from its name is shortened where the tail would not fit.

// The longest name, in bytes, that an entry of `folder` may have.
qsizetype longestNameIn(const QString& folder);

// The path of an entry beside `path` named `path`'s file name followed by
// `tail`, where that name fits in `room` bytes; otherwise the part taken
// from the file's name is cut at a character boundary (of its UTF-8 bytes)
// so that it does, and `tail` stays whole.
QString nameBeside(const QString& path, const QString& tail, qsizetype room);

// The per-file writer lock beside `path` (`path` + ".sablecrest.lock"), taken
// without waiting; only a lock whose owner died counts as stale (also one
// left without its owner's details by a writer killed while creating it,
// which nobody holds open any more), see LockFile. Null when it
// was not taken: `creationError` (when given) is then empty when another
// writer holds the lock, or the system's reason why the lock file cannot be
// created (an unwritable folder, a name too long, a folder or anything else
// but a regular file in its place);
// `folderUnwritable` (when given) tells the first of these: the folder
// refuses this process new files (its permissions, a read-only file system).
std::unique_ptr<LockFile> tryLockWriter(const QString& path, QString* creationError = nullptr,
                                        bool* folderUnwritable = nullptr);
// The lock's name is a function of `path` alone, so every writer of one
// file meets at the same lock. Where the file's name is too long for the
// plain name (the lock's name and ".rmlock" after it, which the removal of
// a stale lock takes, must fit in one name), it is the file's name cut short,
// "-", the first 16 hexadecimal digits of the SHA-256 of the whole name,
// and ".sablecrest.lock": two long names that differ only past the cut
// still have locks of their own.
QString writerLockPath(const QString& path);

// Prepares an atomic replacement of `path`: the save file never falls back to
// writing the target directly, and it carries exactly the mode bits of the
// file it replaces, with its owner and group as keepModeOf gives them (the
// volume's own mode where it keeps none, see applyMode). Returns false when
// it cannot be opened or given that mode, with the reason in `error` (when
// given): the save file's own, or the system's.
bool openAtomicReplacement(QSaveFile& file, QString* error = nullptr);

// Gives the open `file` exactly the mode bits of the open file `original`,
// and its owner and group where this process may set them; a set-user-ID or
// set-group-ID bit stays only with the owner or group it belongs to. A
// backup standing for a file (as a replacement of it) thus never gains a
// write bit, nor loses one. False when the mode cannot be set (see applyMode).
bool keepModeOf(const QFileDevice& original, QFileDevice& file);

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

// What an open through openUserFile (platform/user_file.h) must find: the
// file of `identity` (device and inode).
ExpectedFile expectedFile(const FileIdentity& identity);

// True when `path` names anything, including a dangling symbolic link.
bool pathOccupied(const QString& path);

// True when the existing `folder` refuses this process new files for want of
// rights (its permissions, an immutable folder, a read-only file system), as
// opposed to other reasons a file cannot be made there.
bool folderRefusesNewFiles(const QString& folder);

// The process's file-creation mask, read without changing it.
mode_t currentUmask();

// Gives the open descriptor `fd` the mode bits `mode`. A volume that keeps
// no mode of its own per file (FAT and exFAT: the change is refused with
// ENOSYS or EOPNOTSUPP, or by the kernel's vfat with EPERM for a mode it
// cannot hold) leaves the file the volume's mode, which counts as done.
bool applyMode(int fd, mode_t mode);

// Gives an open file the mode a newly created file would get (0666 & ~umask)
// instead of the 0600 of a temporary file.
bool applyPublishedMode(QFileDevice& file);

}  // namespace sablecrest::platform
