#include "core/media_write.h"

#include "core/sha256.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QUuid>

#include <cerrno>
#include <optional>

#include <sys/stat.h>

#include "core/admission.h"
#include "core/audio_digest.h"
#include "core/chapter_state.h"
#include "core/engine_client.h"
#include "core/lease_watch.h"
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/readback_verify.h"
#include "core/side_task.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"

namespace sablecrest {

namespace {

const QString kDffKey = QStringLiteral("__dff");
const QString kDffExpectedKey = QStringLiteral("__dffExpected");
const QString kBackupRetained = QStringLiteral(" Backup retained: ");

bool isLowerHexSha256(const QString& text)
{
    if (text.size() != 64)
        return false;
    const QByteArray raw = QByteArray::fromHex(text.toLatin1());
    return raw.size() == 32 && QString::fromLatin1(raw.toHex()) == text;
}

QString dffGate(const FileSnapshot& snapshot, const QVariantMap& draft)
{
    const bool hasReview = draft.contains(kDffKey);
    if (snapshot.format != QLatin1String("Dff")) {
        if (hasReview || draft.contains(kDffExpectedKey))
            return QStringLiteral("Native DFF review cannot be applied to another format.");
        return {};
    }
    const bool allowed = hasReview ? isLowerHexSha256(draft.value(kDffExpectedKey).toString())
                                   : draft == snapshot.values;
    return allowed ? QString() : QStringLiteral("Review and apply native DFF text choices before saving metadata.");
}

}  // namespace

bool stageAllowed(const MediaWriteHooks& hooks, MediaWriteStage stage)
{
    return !hooks.beforeStage || hooks.beforeStage(stage);
}

QString readOnlyRefusal(const QString& path)
{
    if (QFileInfo(path).isWritable())
        return {};
    return elementaryStreamFormat(path).isEmpty()
               ? QStringLiteral("The current file is read-only.")
               : QStringLiteral("The current file is read-only. Save a copy instead.");
}

QString unwritableFolderMessage(const QString& sourcePath)
{
    return QStringLiteral("The folder %1 cannot be written. Use Save Copy to save the edits in another folder.")
        .arg(QFileInfo(sourcePath).absolutePath());
}

QString backupNameFor(const QString& sourcePath, const QDateTime& stamp, const QString& uuidHex)
{
    // A long name gives way to the stamp and id, which tell backups apart.
    const QString tail = QStringLiteral(".sablecrest-backup-")
                         + stamp.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QLatin1Char('-') + uuidHex.left(8)
                         + QStringLiteral(".bak");
    return platform::nameBeside(sourcePath, tail, platform::longestNameIn(QFileInfo(sourcePath).path()));
}

QString namingBackup(const QString& message, const QString& backupPath)
{
    return backupPath.isEmpty() ? message : message + kBackupRetained + backupPath;
}

FileResult writeMediaMetadata(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                              bool inPlace, const WriteGuards& guards, const CancelToken& token,
                              const MediaWriteHooks& hooks, const detail::ProofCopy* proof)
{
    if (inPlace)
        proof = nullptr;
    // Whether the source still is the version the snapshot was opened under,
    // which then stands for the bytes the open read without hashing them again.
    const auto proofVersionHolds = [proof](const platform::FileVersion& now) {
        return proof && proof->opened.valid && now == proof->opened;
    };
    if (const QString refusal = dffGate(snapshot, draft); !refusal.isEmpty())
        return FileResult(refusal, token);
    if (isCancelled(token))
        return FileResult(QStringLiteral("Cancelled."), true);

    const QString sourcePath = snapshot.path;
    const platform::FileIdentity sourceIdentity = platform::fileIdentity(sourcePath);
    const QFileInfo sourceInfo(sourcePath);
    if (!sourceIdentity.valid || !sourceIdentity.regular || sourceIdentity.symlink || !sourceInfo.isReadable())
        return FileResult(QStringLiteral("The source is no longer a readable regular file."), token);

    if (!inPlace && platform::pathOccupied(destination))
        return FileResult(QStringLiteral("Choose a new filename; existing files are protected."), token);
    const QFileInfo destinationInfo(destination);
    if (destinationInfo.suffix().compare(sourceInfo.suffix(), Qt::CaseInsensitive) != 0)
        return FileResult(QStringLiteral("Keep the original file extension; saving does not convert audio."), token);

    std::unique_ptr<platform::LockFile> lock;
    if (inPlace) {
        if (const QString refusal = readOnlyRefusal(sourcePath); !refusal.isEmpty())
            return FileResult(refusal, token);
        if (guards.preventEmptyWrite && clearsEveryStandardField(snapshot.values, draft))
            return FileResult(QStringLiteral("Clearing every standard field is blocked in Settings."), token);
        QString lockError;
        bool folderUnwritable = false;
        lock = platform::tryLockWriter(sourcePath, &lockError, &folderUnwritable);
        if (!lock && lockError.isEmpty())
            return FileResult(QStringLiteral("Another Sablecrest writer holds this file."), token);
        if (!lock && folderUnwritable)
            return FileResult(unwritableFolderMessage(sourcePath), token);
        if (!lock)
            return FileResult(QStringLiteral("Cannot create the writer lock %1: %2. Original preserved.")
                                  .arg(platform::writerLockPath(sourcePath), lockError),
                              token);
    }

    // The very file checked above, opened without waiting: whatever was put
    // at its name since (another file, a FIFO) is refused unread.
    const platform::ExpectedFile checked = platform::expectedFile(sourceIdentity);
    platform::UserFileRequest reading;
    reading.expected = &checked;
    QFile source(sourcePath);
    if (!platform::openUserFile(source, QFile::encodeName(sourcePath), reading) || source.size() != snapshot.size)
        return FileResult(QStringLiteral("The source changed. Open it again."), token);
    // Read before anything replaces the source.
    const QDateTime sourceModified = source.fileTime(QFileDevice::FileModificationTime);
    // The file as this write found it: a write the user cancels calls the
    // original unchanged while its path still names this version.
    const platform::FileVersion openedVersion = platform::fileVersion(source);
    // From here on another program's open of the file for writing breaks the
    // lease (where one can be taken): the write then gives up as soon as it
    // looks, so that program goes on, and never replaces the file under it.
    platform::SourceLease lease;
    if (inPlace)
        lease.take(source);
    // The steps up to the publication go by this token, which a break of the
    // lease sets at once: a step it cuts short ends the write as a change.
    const LeaseWatch watch(lease, token);
    const CancelToken& steps = watch.token();
    QString backupPath;
    const auto changedMeanwhile = [&backupPath] {
        return QStringLiteral("The original changed before publication.") + kBackupRetained + backupPath;
    };
    // How a step that the token may have cut short ends the write: as a
    // change when the lease broke; as the user's cancel while the original
    // is the version this write found (it never writes the original before
    // the replacement), naming the backup once one is published; otherwise
    // with the step's own result.
    const auto unlessStopped = [&](FileResult result) {
        if (lease.broken())
            return FileResult(changedMeanwhile(), token, backupPath);
        if (!isCancelled(token) || platform::fileVersion(sourcePath) != openedVersion)
            return result;
        if (!inPlace)
            return FileResult(QStringLiteral("Cancelled."), token);
        const QString retained = backupPath.isEmpty() ? QString() : kBackupRetained + backupPath;
        return FileResult(QStringLiteral("Cancelled before replacement. The original is unchanged.") + retained, token,
                          backupPath);
    };

    QTemporaryFile staging(platform::ownedStagingTemplate(destinationInfo.absolutePath(),
                                                          platform::StagingKind::MediaWrite, sourceInfo.suffix()));
    if (!staging.open())
        return FileResult(QStringLiteral("Cannot create a temporary file in the selected folder."), token);
    // The backup is the source's bytes as the staging copy reads them: one
    // read and one hash of the source make both copies, and the hash that
    // proves the staging copy proves the backup. It stays unnamed until the
    // staged copy has passed its checks.
    const bool backingUp = inPlace && guards.backupBeforeWrite;
    QTemporaryFile backup(platform::ownedStagingTemplate(sourceInfo.absolutePath(), platform::StagingKind::Backup));
    const bool backupStarted = backingUp && stageAllowed(hooks, MediaWriteStage::Backup) && backup.open();
    bool backupComplete = false;
    // The version the staging copy read, while it holds: the source's bytes
    // are then the copied ones, whose hash is the snapshot's, and need not
    // be hashed again before the replacement.
    platform::FileVersion copiedVersion;
    {
        // A proof of a snapshot opened without a hash of its own hashes the
        // source here, as it copies it, under the version the open read: that
        // hash is the snapshot's.
        const bool hashWhileCopying = proof && snapshot.sha256.isEmpty();
        const platform::FileVersion before = platform::settledVersion(source);
        Sha256 hash;
        // The copy looks at the job's token only through the watch's, which
        // may follow it a little later: a copy that ended meanwhile is
        // cancelled all the same.
        const bool copied = stageAllowed(hooks, MediaWriteStage::Staging)
                            && (!hashWhileCopying || proofVersionHolds(platform::fileVersion(source)))
                            && (backupStarted ? copyAndHash(source, staging, backup, backupComplete, hash, steps)
                                              : copyAndHash(source, staging, hash, steps));
        const platform::FileVersion after = platform::fileVersion(source);
        if (!copied || (hashWhileCopying ? !proofVersionHolds(after) : hash.result() != snapshot.sha256)
            || isCancelled(token))
            return unlessStopped(
                FileResult(QStringLiteral("The source changed or staging failed. Original preserved."), token));
        if (hashWhileCopying && proof->sourceSha256)
            *proof->sourceSha256 = hash.result();
        if (before.valid && after == before)
            copiedVersion = before;
    }
    if (backupComplete)
        // Its publication waits for these bytes to reach the device.
        platform::startWriteback(backup);
    if (lease.broken())
        return FileResult(changedMeanwhile(), token);

    QVariantMap edits = draft;
    edits.remove(kDffExpectedKey);
    const QJsonObject reply = callMediaAdapter(staging, edits, steps);
    if (reply.value(QStringLiteral("ok")).toBool() != true || !staging.flush()) {
        const QString error = reply.value(QStringLiteral("error")).toString();
        return unlessStopped(FileResult(error.isEmpty() ? QStringLiteral("Metadata staging failed.") : error, token));
    }

    // The copy that follows the checks of the staged copy does not depend on
    // them: in place, the transfer of the staging copy into the replacement
    // runs beside the open of the staged copy (whose audio digest reads the
    // audio). It writes a file that nobody sees until it is published, which
    // happens only once the checks passed; its outcome is looked at after the
    // checks, in the order the steps have, so failures read as if they ran
    // one after the other. The backup is complete before the replacement is
    // begun, so on a full device the same copy runs out of room first.
    // The staged copy's hash is needed before the copies end only to compare
    // it with a reviewed DFF result or with a read-only source.
    const bool stagedHashFirst = draft.contains(kDffKey)
                                 || snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool();
    // A proof copy is dropped once read back: nothing asks for its hash.
    const StagedHash stagedHashing =
        (inPlace || proof) && !stagedHashFirst ? StagedHash::FromCaller : StagedHash::Read;
    QSaveFile replacement(sourcePath);
    bool transferred = false;
    QByteArray transferSha;
    std::optional<SideTask> copies;
    if (inPlace) {
        const QByteArray stagingHandle = QByteArray("/proc/self/fd/") + QByteArray::number(staging.handle());
        copies.emplace(steps, [&, stagingHandle](const CancelToken& side) {
            if (backingUp && !backupComplete)
                return;
            // The staging copy through a description of its own: the job
            // thread keeps using the staging device meanwhile.
            QFile stagedBytes;
            struct stat info {};
            QString error;
            Sha256 hash;
            transferred = stageAllowed(hooks, MediaWriteStage::AtomicReplacement)
                          && openForReading(stagingHandle, true, stagedBytes, info, error)
                          && platform::openAtomicReplacement(replacement)
                          && copyAndHash(stagedBytes, replacement, hash, side);
            transferSha = hash.result();
            if (transferred)
                platform::startWriteback(replacement);
        });
    }

    // Opening the staged copy decodes its audio into the preservation digest;
    // that one pass is the audio check. A proof copy's audio is compared with
    // the source's instead, read through this write's handle while it is the
    // version whose digest the snapshot holds: equal audio has that digest,
    // and no second hash of the same audio is made.
    std::optional<AudioOriginal> original;
    if (proof && !snapshot.audioDigest.isEmpty() && proofVersionHolds(platform::fileVersion(source)))
        original = AudioOriginal{QStringLiteral("/proc/self/fd/%1").arg(source.handle()), snapshot.audioDigest};
    FileResult staged = openStagedAudioFile(staging, destinationInfo.fileName(), steps, stagedHashing,
                                            original ? &*original : nullptr);
    if (!staged.ok)
        return unlessStopped(staged);
    if (original && !proofVersionHolds(platform::fileVersion(source)))
        return FileResult(QStringLiteral("The source changed or staging failed. Original preserved."), token);
    if (snapshot.audioDigest.isEmpty() || staged.snapshot.audioDigest != snapshot.audioDigest)
        return FileResult(QStringLiteral("Audio preservation check failed. Original preserved."), token);
    if (draft.contains(kDffKey)
        && QString::fromLatin1(staged.snapshot.sha256.toHex()) != draft.value(kDffExpectedKey).toString())
        return FileResult(QStringLiteral("DFF staged bytes differ from the reviewed result. Original preserved."),
                          token);
    if (snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool()
        && staged.snapshot.sha256 != snapshot.sha256)
        return FileResult(QStringLiteral("Read-only metadata copy changed source bytes. Original preserved."), token);
    {
        QString message;
        if (!verifyReadback(draft, staged.snapshot.values, snapshot.format, message, staged.snapshot.metadata))
            return FileResult(message, token);
        if (!verifyStagedChapters(snapshot, draft, staged.snapshot, steps, message))
            return unlessStopped(FileResult(message, token));
    }
    if (copies)
        copies->wait();
    if (lease.broken())
        return FileResult(changedMeanwhile(), token);
    // The user's cancel stops the write before a backup is published, also
    // when the copies ended before it reached them.
    if (isCancelled(token))
        return unlessStopped(FileResult(changedMeanwhile(), token));

    if (backingUp) {
        if (!backupComplete)
            return FileResult(QStringLiteral("A complete backup could not be created. Original preserved."), token);
        // The backup stands for the source, so it keeps the source's mode.
        const QString name = backupNameFor(sourcePath, QDateTime::currentDateTime(),
                                           QUuid::createUuid().toString(QUuid::Id128));
        QString reason;
        if (!platform::keepModeOf(source, backup))
            return FileResult(QStringLiteral("Cannot publish the backup. Original preserved."), token);
        if (!platform::publishWithoutReplace(backup, name, &reason))
            return FileResult(errno == ENAMETOOLONG
                                  ? QStringLiteral("Cannot name the backup %1: %2. Original preserved.").arg(name, reason)
                                  : QStringLiteral("Cannot publish the backup. Original preserved."),
                              token);
        platform::dropCachedPages(backup);
        backup.close();
        backupPath = name;
    }

    source.close();

    if (inPlace) {
        // The transfer read the staging copy whole, so its hash is the staged
        // copy's hash when the open left that to it; otherwise the two must agree.
        if (stagedHashing == StagedHash::FromCaller && transferred)
            staged.snapshot.sha256 = transferSha;
        if (!transferred || transferSha != staged.snapshot.sha256)
            return FileResult(QStringLiteral("Cannot stage atomic replacement.") + kBackupRetained + backupPath, token,
                              backupPath);
        if (guards.preserveModifiedTime
            && !replacement.setFileTime(sourceModified, QFileDevice::FileModificationTime))
            return FileResult(QStringLiteral("Cannot preserve the original modification time."), token, backupPath);
    }

    // The version hashed here is the one the replacement may replace.
    const platform::FileVersion sourceVersion = platform::fileVersion(sourcePath);
    // A version whose bytes are the snapshot's: the one a proof's open read,
    // or the one the staging copy read and hashed.
    const platform::FileVersion vouched = proof ? proof->opened : copiedVersion;
    if (vouched.valid) {
        // Still that version: nothing to hash.
        if (!stageAllowed(hooks, MediaWriteStage::SourceCheck) || platform::fileVersion(sourcePath) != vouched
            || sourceVersion != vouched || isCancelled(token) || lease.broken())
            return unlessStopped(FileResult(changedMeanwhile(), token, backupPath));
    } else {
        const std::optional<QByteArray> current =
            stageAllowed(hooks, MediaWriteStage::SourceCheck) ? sha256OfFile(sourcePath, steps) : std::nullopt;
        // Hashed to its end, the original tells for itself whether it changed.
        if (current && *current != snapshot.sha256)
            return FileResult(changedMeanwhile(), token, backupPath);
        if (!current || isCancelled(token) || lease.broken())
            return unlessStopped(FileResult(changedMeanwhile(), token, backupPath));
    }

    const QString publishFailure = QStringLiteral("Cannot publish metadata output.") + kBackupRetained + backupPath;
    if (!stageAllowed(hooks, MediaWriteStage::Publication))
        return FileResult(publishFailure, token, backupPath);
    if (inPlace) {
        staging.close();
        bool changed = false;
        if (!platform::commitReplacement(replacement, nullptr, &sourceVersion, &changed, &lease))
            return FileResult(changed ? changedMeanwhile() : publishFailure, token, backupPath);
    } else if (!proof) {
        // A temporary file is private; the published copy gets a new file's mode.
        if (!platform::applyPublishedMode(staging))
            return FileResult(publishFailure, token, backupPath);
        if (!platform::publishWithoutReplace(staging, destinationInfo.absoluteFilePath()))
            return FileResult(publishFailure, token, backupPath);
        staging.close();
    }

    FileResult result = staged;
    result.ok = true;
    result.cancelled = false;
    // A proof copy was never named: its snapshot names where it would be.
    result.snapshot.path = proof ? destinationInfo.absoluteFilePath()
                                 : QFileInfo(inPlace ? sourcePath : destinationInfo.absoluteFilePath())
                                       .canonicalFilePath();
    result.backupPath = backupPath;
    result.committed = inPlace;

    if (inPlace && guards.verifyAfterWrite) {
        const std::optional<QByteArray> written = sha256OfFile(result.snapshot.path, token);
        if (!written || *written != staged.snapshot.sha256) {
            // The file is replaced: a cancel cuts only its check short.
            const bool checkCancelled = !written && isCancelled(token);
            result.ok = false;
            result.cancelled = checkCancelled;
            result.message = (checkCancelled
                                  ? QStringLiteral("Metadata was written, but post-write verification was cancelled.")
                                  : QStringLiteral("Metadata was written, but post-write verification failed."))
                             + kBackupRetained + backupPath;
        }
    }
    return result;
}

}  // namespace sablecrest
