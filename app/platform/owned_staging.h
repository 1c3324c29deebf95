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
// to stage in, and each run records the folders it stages in under the
// application's data folder, so that a later start sweeps the folders of runs
// that ended without tidying up. A sweep removes only entries of this
// program's own kinds, in the right form (file or folder), owned by this user,
// whose owner has died; it never follows a symbolic link, and it never
// touches a live run's staging or anything else.
//
// A single file that nothing but this program writes needs none of this:
// QTemporaryFile opens it without a name (O_TMPFILE) until something asks for
// its name, and publishWithoutReplace links it into place. The kinds below
// that are files still carry an owner, for the file systems that cannot do that.

#include <QString>

#include <sys/types.h>

namespace sablecrest::platform {

enum class StagingKind {
    AudioExport,      // ".sablecrest-audio-" OWNER "-XXXXXX.tmp", a file ffmpeg writes
    BundleCopy,       // ".sablecrest-bundle-" OWNER "-XXXXXX", a folder
    VaultDownload,    // ".hesk-vault-" OWNER "-XXXXXX", a folder of decrypted files
    VaultUpload,      // "hesk-vault-upload-" OWNER "-XXXXXX", the archive to encrypt
    VaultPlaintext,   // "hesk-vault-download-" OWNER "-XXXXXX", the decrypted archive
};

// This process as an owner: "<pid>-<start time>".
QString stagingOwner();

// Prepares `folder` for a new staging entry of `kind` and returns the
// template for QTemporaryFile or QTemporaryDir: the folder is swept, recorded
// for this run, and the template names this process as the owner.
QString ownedStagingTemplate(const QString& folder, StagingKind kind);

// Removes from `folder` the staging of every kind whose owner has died.
// Returns how many entries it removed, or -1 when the folder cannot be read
// (`missing`, when given, tells a folder that is not there).
int sweepStaging(const QString& folder, bool* missing = nullptr);

// The start-up sweep: the temporary folder, and every folder recorded by a
// run that is no longer alive (whose record goes once its folders are swept).
// Returns how many entries it removed.
int sweepAbandonedStaging();

// Where the runs record their folders: "staging" in the application's data folder.
QString stagingRecordFolder();

// True while the process `pid` that started at `startTicks` lives. A process
// that cannot be looked at but exists counts as alive.
bool stagingOwnerAlive(pid_t pid, unsigned long long startTicks);

}  // namespace sablecrest::platform
