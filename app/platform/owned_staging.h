#pragma once

// Staging that a crash cannot leave behind for ever.
//
// A job that must give its staging a name (a folder it fills, a file a tool
// writes by path) names it after its owner: the kind's prefix, this process's
// id and its start time (clock ticks after boot, from /proc), six random
// characters and the kind's suffix, e.g. ".sablecrest-bundle-4711-912345-a8Kq2Z".
// The start time tells a live owner from a later process that was given the
// same id, so a run whose owner is gone can be recognised by anyone who finds
// it, without a lock held open or a file that might be missing.
//
// Staging is found again in two ways: every job sweeps the folder it is about
// to stage in, and each run records, under the application's data folder,
// the folders it stages in and every entry it stages there: by its name
// before it is made, and by its identity (folder, name, device and inode)
// once it is, before anything is put in it, so that a later start sweeps the
// folders of runs that ended without tidying up (a run that ends normally
// removes its record). A name alone proves nothing: a sweep removes an entry
// only when a dead run recorded it, its name and its device and inode as the
// sweep finds them (or, killed before it recorded them, an entry it named
// that is still empty: StagedRole::Named), of the kinds
// made in the kind of folder it sweeps (StagingPlace), in the right form
// (file or folder), owned by this user. Everything else at a staging name
// stays: a user's file that happens to look like staging, a link, another
// user's folder; where a replacement's staging name holds a song's bytes
// that the replacement never made (another program's save that an exchange
// took out of the song's name before the run died), they are given a
// visible name beside the song (keepBesideSong). Every kind made in a
// folder of the user's has a hidden name under the program's own prefix;
// the kinds of the temporary folder live in one private folder of the
// program's there, so nothing directly in the temporary folder is ever
// swept, and a folder there is swept only while it opens without following
// a link, belongs to this user and only this user may enter it, through
// that descriptor. A sweep never follows a symbolic link, and it never
// touches a live run's staging.
//
// A single file that nothing but this program writes needs none of this:
// QTemporaryFile opens it without a name (O_TMPFILE) until something asks for
// its name, and publishWithoutReplace links it into place. A replacement of
// an existing file cannot be linked over it, so it is linked to a name of
// the Replacement kind and exchanged from there with the file it replaces
// (commitReplacement). The kinds below that are files still carry an owner,
// for the file systems that cannot do that.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

class QTemporaryDir;
class QTemporaryFile;

namespace sablecrest::platform {

// OWNER is "<pid>-<start time>", EXT the destination's suffix. Unless said
// otherwise, an entry lies in the folder of the file it makes or replaces (a
// folder of the user's); "(temporary folder)" means the program's private
// folder there (privateTemporaryFolder).
enum class StagingKind {
    AudioExport,        // ".sablecrest-audio-" OWNER "-XXXXXX.tmp", a file ffmpeg writes
    BundleCopy,         // ".sablecrest-bundle-" OWNER "-XXXXXX", a folder
    VaultDownload,      // ".hesk-vault-" OWNER "-XXXXXX", a folder of decrypted files
    VaultUpload,        // "hesk-vault-upload-" OWNER "-XXXXXX", the archive to encrypt (temporary folder)
    VaultPlaintext,     // "hesk-vault-download-" OWNER "-XXXXXX", the decrypted archive (temporary folder)
    MediaWrite,         // ".sablecrest-media-" OWNER "-XXXXXX." EXT, the copy the engine edits
    ElementaryWrite,    // ".sablecrest-conversion-" OWNER "-XXXXXX." EXT, a converted tag and its audio
    MetadataCopy,       // ".sablecrest-" OWNER "-XXXXXX." EXT, an elementary save copy
    Backup,             // ".sablecrest-backup-" OWNER "-XXXXXX.tmp", a backup before it is published
    Replacement,        // ".sablecrest-replace-" OWNER "-XXXXXX." EXT, a complete replacement between
                        // its link and its rename over the file it replaces
    Artwork,            // ".sablecrest-artwork-" OWNER "-XXXXXX.tmp"
    Lyrics,             // ".sablecrest-lyrics-" OWNER "-XXXXXX.tmp"
    ChapterListCopy,    // ".sablecrest-mp4-" OWNER "-XXXXXX." EXT
    ChapterTrackCopy,   // ".sablecrest-mp4-track-" OWNER "-XXXXXX." EXT
    MixEqualiser,       // ".sablecrest-eq-" OWNER "-XXXXXX", a folder of equalised lanes
    Mix,                // ".sablecrest-mix-" OWNER "-XXXXXX.wav", the mix ffmpeg writes
    MixExport,          // ".sablecrest-mix-export-" OWNER "-XXXXXX", a folder
    DffReview,          // "sablecrest-dff-review-" OWNER "-XXXXXX.dff", a trial copy (temporary folder)
    BatchReview,        // "sablecrest-batch-" OWNER "-XXXXXX", a folder of proof copies (temporary folder)
    ScratchFolder,      // "Hesk Sablecrest-" OWNER "-XXXXXX", a preview or analysis folder (temporary folder)
    ToolInput,          // "sablecrest-tool-input-" OWNER "-XXXXXX", a folder of the links by which a
                        // tool reads the files it is handed (temporary folder)
    PrivateFile,        // ".hesk-private-" OWNER "-XXXXXX", a private vault file
    VaultRequest,       // "request-" OWNER "-XXXXXX.json", a request to the vault process (vault folder)
    // ".calderwick-migration-" OWNER "-XXXXXX", a folder beside each data
    // root the identity migration fills. Never recorded: the record lies in
    // a data root, which would then count as in use before its migration.
    IdentityMigration,
};

// The kind of folder an entry of each kind is made in, and the only kind of
// folder whose sweep removes it.
enum class StagingPlace {
    UserFolder,     // a folder of the user's: beside a song, a copy, an export, a download
    Temporary,      // the program's private folder in the temporary folder
    VaultStorage,   // the vault's private storage, for its requests
    DataRoots,      // the folder beside the data roots, for their migration
};
StagingPlace placeOf(StagingKind kind);

// This process as an owner: "<pid>-<start time>".
QString stagingOwner();

// Prepares `folder` for a new staging entry of `kind` and returns the
// template for QTemporaryFile or QTemporaryDir: the folder is swept of its
// place's kinds, recorded for this run, and the template names this process
// as the owner. `extension` is the destination's suffix, for the kinds whose
// names end in it. For a kind of the temporary folder, `folder` is the
// temporary folder, and the template lies in the private folder there; the
// template is empty, with `failure` set, where no private folder can be had
// (privateTemporaryFolder). An entry made from the template is recorded by
// its identity as soon as it exists (openStaging, makeStagingFolder).
QString ownedStagingTemplate(const QString& folder, StagingKind kind, const QString& extension = {},
                             QString* failure = nullptr);

// The system's temporary folder: QDir::tempPath(), or the folder TMPDIR (else
// /tmp) names when Qt gives an empty path, as it does for one that does not
// resolve to a folder. Whatever is made there then fails, naming that folder,
// instead of landing in the current folder.
QString temporaryFolder();

// The program's private folder in the temporary folder `temporary` (by
// default temporaryFolder()): ".sablecrest-" and this user's id, a folder of
// this user's that only this user may enter, made when missing. Should that
// name hold anything else (another user's folder, a link, a file), a folder
// of this run's own is made beside it under that name followed by "-" and
// six characters, and recorded for the sweeps of later starts, which remove
// it once its run is gone (the run removes it itself when it ends with the
// folder empty). Where neither can be had (no room, no inode left), the
// answer is empty and `failure` (when given) says so, naming the temporary
// folder and the system's reason (temporaryFolderRefusal): nothing is then
// made in or swept through a name the program did not prove its own.
QString privateTemporaryFolder(const QString& temporary = {}, QString* failure = nullptr);

// "Cannot use the temporary folder FOLDER: REASON.", the words in which
// whatever needs the temporary folder fails when it cannot be used.
QString temporaryFolderRefusal(const QString& temporary, const QString& reason);

// The same in the private folder in the temporary folder; empty, with
// `failure` set, where no private folder can be had there.
QString ownedTemporaryTemplate(StagingKind kind, QString* failure = nullptr);

// The file name alone of such a template, without the sweep and the record:
// for staging inside a folder this run staged itself.
QString stagingNamePattern(StagingKind kind, const QString& extension = {});

// Removes the folder `name` in the folder open at `parentFd` and everything
// in it, as a sweep does: only when the name opens (without following a
// link) as the folder of `expected`'s device and inode, and then through
// descriptors, never following a link. True when it is gone.
bool removeStagingTree(int parentFd, const char* name, const struct stat& expected);

// What a run's record says of one entry it staged, and so when a sweep
// may take the entry away once that run is gone. Every role asks first that
// the entry's name hold the recorded device and inode.
enum class StagedRole {
    // An entry of a staging kind the run made (in its kind's form, this
    // user's): it goes, a folder with everything in it.
    Staging,
    // A writer lock or its removal lock: it goes while nobody holds it and
    // it holds the run's record or a beginning of it (a run killed while it
    // made it leaves it empty); anything else there is a file made at that
    // name since, whatever inode it was given.
    Lock,
    // An empty file made to take a name for a moment (a rename on a volume
    // without the flag that keeps it from replacing): it goes while it is
    // still empty and unchanged since (its status-change time).
    Reservation,
    // The file a replacement took out of the song's name, at the staging
    // name once the names were exchanged: it goes while it is unchanged
    // since (its size and times) and no program has it open, as the
    // replacement would have removed it. Changed since (another program
    // that waited on the lease wrote it), it is that program's save.
    Original,
    // A file a move took out of its old name, aside under a staging name
    // while its new name holds it too: it goes while another name holds it.
    Moved,
    // The run's own private folder in the temporary folder (see
    // privateTemporaryFolder): it goes with everything in it while it opens
    // without following a link, belongs to this user and only this user may
    // enter it.
    OwnFolder,
    // An entry recorded before it is made, by its name (or, for an entry of
    // a staging kind that is given one only as it is made, as any name of
    // its kind and run in that folder) and the folder's device, its inode
    // then unknown: a run killed between making it and recording its
    // identity leaves it empty. It goes while it is still empty (a folder
    // with nothing in it, a file of no bytes), in its kind's form, this
    // user's, on that device, and for a writer lock while nobody holds it;
    // anything in it is somebody's, and it stays.
    Named,
};

struct StagedEntry {
    StagedRole role = StagedRole::Staging;
    // The kind of folder it lies in.
    StagingPlace place = StagingPlace::UserFolder;
    // For a staging entry, its kind: its name must be of that kind and name
    // the run as its owner. Left out, it is the kind its name is of.
    std::optional<StagingKind> kind;
    // The folder it lies in, and its name there. A staging file that gets
    // its name only when asked (an unnamed temporary file) is recorded
    // before it has one: the name is then empty, and any name of its kind
    // and run in the folder that holds it is its.
    QString folder;
    QByteArray name;
    // Its device and inode; for Reservation and Original also its size and
    // times as they must still be.
    struct stat identity {};
    // At a replacement's staging name: the name of the song it stands for,
    // in the same folder. Whatever else a sweep finds there that is a
    // regular file is a song's bytes the run never made, and is given a
    // visible name beside that song (keepBesideSong) instead of staying
    // hidden.
    QByteArray song;
};

// Records `entry` as this run's, before it can outlive the run. A record
// that cannot be written leaves the entry where it is after a crash: only a
// recorded entry is ever swept. The entries beside the data roots (the
// identity migration's) are recorded beside them, in
// ".calderwick-migration.records", since a record in a data root would put
// it in use before its migration.
void recordStagedEntry(const StagedEntry& entry);
// The same in the record of the run `owner` ("<pid>-<start time>"): what a
// test that stands in for another run's life records for it.
void recordStagedEntryAs(const QString& owner, const StagedEntry& entry);

// Records the entry at `path`, a folder of the user's, in the role `role`
// with the identity `identity` (of a staging kind where its name is one);
// `song` for an entry at a replacement's staging name.
void recordStagedName(StagedRole role, const QString& path, const struct stat& identity, const QString& song = {});

// Records the entry `name` (empty: named later) with the identity
// `identity`, just made in `folder` from `pattern` (a template of
// ownedStagingTemplate, or the name pattern of stagingNamePattern), for
// this run as a staging entry of the pattern's kind; nothing for a pattern
// of no staging kind.
void recordMadeStaging(const QString& folder, const QString& pattern, const QByteArray& name,
                       const struct stat& identity);
// Records the entry `name` (empty: whatever name of the pattern's kind and
// this run it is given) about to be made in `folder`, whose device is
// `device`, from `pattern`, before it is made (StagedRole::Named), so that
// nothing a run makes is ever left unrecorded by a kill; once made, it is
// recorded by its identity (recordMadeStaging).
void recordStagingToBeMade(const QString& folder, const QString& pattern, const QByteArray& name, dev_t device);

// Opens `file`, made from a template of ownedStagingTemplate, and records
// it for this run by its identity right away (QTemporaryFile makes it
// without a name where it can, and names it when asked). True when it
// opened.
bool openStaging(QTemporaryFile& file);

// Makes a folder from `pattern`, a template of ownedStagingTemplate, as
// QTemporaryDir makes one (0700), and records it for this run by its
// identity. Null when it cannot be made, `failure` (when given) then
// holding the reason.
std::unique_ptr<QTemporaryDir> makeStagingFolder(const QString& pattern, QString* failure = nullptr);
// The same for a kind of the temporary folder, in the private folder there
// (ownedTemporaryTemplate); `failure` then names the temporary folder and
// the reason (temporaryFolderRefusal).
std::unique_ptr<QTemporaryDir> makeTemporaryStagingFolder(StagingKind kind, QString* failure = nullptr);

// A job over many files in one folder (a batch write) would sweep that
// folder again for every file's staging, reading the whole listing each
// time. While any scope lives, ownedStagingTemplate sweeps each folder once
// (on whichever thread comes first); the sweeps start afresh after the last
// scope ends.
class SweepOncePerFolder {
public:
    SweepOncePerFolder();
    ~SweepOncePerFolder();
    SweepOncePerFolder(const SweepOncePerFolder&) = delete;
    SweepOncePerFolder& operator=(const SweepOncePerFolder&) = delete;
};

// Ends this run's record of its staging when none of its folders holds a
// staging entry of this run any more, so that a run that ends normally
// leaves no record behind; a run that still has staging keeps its record
// for a later start's sweep. A private folder of the run's own in the
// temporary folder goes with it, once empty. True when the record is gone.
// Staging again afterwards records afresh. Called by itself when the
// application object is destroyed, once anything was recorded.
bool releaseStagingRecord();

// Records `folder`, a folder of the user's, for this run as staging there
// does, for the other entries a run leaves beside files until it ends: the
// writer locks (tryLockWriter), which a killed run leaves behind.
void recordStagingFolder(const QString& folder);

// Removes from `folder`, a folder of the kind `place`, the staging of that
// place's kinds that a dead run recorded as its own (see StagedRole), and in
// a folder of the user's the writer locks (names ending in
// ".sablecrest.lock", or in ".sablecrest.lock.rmlock" for the one taken
// while a lock is removed) owned by this user whose record names a run on
// this host that has died: its process is gone, is another program now, or
// ran before the last boot. A lock whose record is incomplete or names
// another host stays, and so does one that anyone holds. Another program's
// save found at a dead run's replacement name goes beside its song. The
// folder is opened without following a link; one of the temporary folder
// only while it belongs to this user and only this user may enter it.
// Returns how many entries it removed (or gave a visible name), or -1 when
// the folder cannot be read (`missing`, when given, tells a folder that is
// not there, or not the program's to sweep: a link, another user's).
int sweepStaging(const QString& folder, StagingPlace place, bool* missing = nullptr);

// The start-up sweep: the private folder in the temporary folder, and every
// folder recorded by a run that is no longer alive, as the place it was
// recorded for, with the entries that run recorded elsewhere than under a
// staging name (its locks, its reservations, its own private folder); the
// record goes once its folders are swept. Returns how many entries it
// removed.
int sweepAbandonedStaging();

// The same on the global thread pool, away from the caller's thread: for the
// start of a window. The application object waits for it at its end.
void startAbandonedStagingSweep();

// Where the runs record their folders: "staging" in the application's data folder.
QString stagingRecordFolder();

// True while the process `pid` that started at `startTicks` lives. A process
// that cannot be looked at but exists counts as alive.
bool stagingOwnerAlive(pid_t pid, unsigned long long startTicks);

// The record a lock file (platform/lock_file.h) holds, in the toolkit's own
// lock file format, so that its lock files and ours judge each other alike:
// the owner's process id, program name (its executable's file name) and host
// name, then the machine's and the boot's unique ids, one a line.
QByteArray lockRecordOfThisRun();

// True when the lock file open at `fd` records a run on this host that has
// died: its process is gone, runs another program now, or ran before this
// boot. False for a record that is not whole or names another host.
bool lockRecordNamesDeadRun(int fd);
// True when the lock file open at `fd` holds a whole record of that form of
// a run on this host (this machine, where it names one), whoever's it is.
bool lockRecordNamesThisHost(int fd);

}  // namespace sablecrest::platform
