#pragma once

// The write route for every format the engine edits through its media
// adapter: stage a copy beside the destination, let the engine edit it, prove
// audio and requested values survived, then publish (atomic replacement in
// place, or a rename that never replaces for a new copy).

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QVariantMap>

#include <functional>

#include "core/file_records.h"
#include "core/held_source.h"
#include "platform/file_publish.h"

namespace sablecrest {

// The I/O stages a test can fail on purpose, race against, or cancel at.
// Staging is the source's copy into the media route's staging copy;
// SourceCheck the source's hash that comes right before the publication
// (the media route's, and the elementary route's when it staged its output).
enum class MediaWriteStage { Staging, Backup, AtomicReplacement, SourceCheck, Publication };

struct MediaWriteHooks {
    // Called just before each stage's I/O; returning false makes that I/O
    // fail as if the system had refused it.
    std::function<bool(MediaWriteStage)> beforeStage;
};

// Whether the stage's I/O may run (a test's hook may refuse it).
bool stageAllowed(const MediaWriteHooks& hooks, MediaWriteStage stage);

// The refusal of a write in place of `path` when this process may not write
// it, in the words of the route its format takes (the elementary-stream
// formats' or the media adapter's); empty when it may. The batch review
// blocks such a file, so that a file it finds ready can be written.
QString readOnlyRefusal(const QString& path);

namespace detail {
// A copy that only proves a draft (the batch review's proof copy): it is
// read back and dropped, so it is never named, synced or published. It
// reads the source through `held`, the descriptor its review's open read
// (see ReviewedFile): while the lease that open took before its first read
// stays unbroken, the bytes the open read are the bytes there now.
struct ProofCopy {
    HeldSource* held = nullptr;
    // For a snapshot opened without a hash of its own (an empty `sha256`):
    // receives the hash of the source taken while it is copied, under that
    // lease, which is then the snapshot's hash.
    QByteArray* sourceSha256 = nullptr;
};
}  // namespace detail

// `destination` is the source path itself when `inPlace`. A copy ignores the
// guards. Never throws; every refusal is a failed result. `proof` only with
// a copy (see detail::ProofCopy).
FileResult writeMediaMetadata(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                              bool inPlace, const WriteGuards& guards, const CancelToken& token,
                              const MediaWriteHooks& hooks = {}, const detail::ProofCopy* proof = nullptr);

// Why an in-place write of `sourcePath` cannot begin when its folder refuses
// new files (its writer lock cannot be made there), on either route.
QString unwritableFolderMessage(const QString& sourcePath);

// The published backup name for `sourcePath` made at `stamp` (local time);
// where `sourcePath`'s name is too long for the backup's tail after it, the
// part taken from it is cut short.
QString backupNameFor(const QString& sourcePath, const QDateTime& stamp, const QString& uuidHex);

// `message` naming the backup a write published before it gave up, where
// there is one: " Backup retained: " and its path follow.
QString namingBackup(const QString& message, const QString& backupPath);

// After a replacement given up once the names had been exchanged and
// exchanged back (see platform::commitReplacement): where the original's
// bytes are when its name no longer holds it (somebody put something else
// at the staging name meanwhile, which the exchange back put at the
// original's name). Empty while the name holds the original; otherwise a
// sentence after a space: the backup holds them, or, without a backup, they
// are copied from `original` (the write's descriptor of the replaced file)
// to a new file beside it, named like a backup made at `stamp`, or why they
// could not be.
QString originalWhereabouts(const platform::ReplacementOutcome& outcome, QFile& original, const QString& sourcePath,
                            const QString& backupPath, const QDateTime& stamp);

// The refusal of a copy published at `publishedPath` whose name holds
// another file right after: it does not become the current file.
QString takenAfterPublication(const QString& publishedPath);

// The sentence (after a space) naming where a version another program
// saved at a file's name was kept beside it (see
// platform::ReplacementOutcome::keptAs, platform::moveWithoutReplace);
// empty when `keptAs` is.
QString keptVersionSentence(const QString& keptAs);

}  // namespace sablecrest
