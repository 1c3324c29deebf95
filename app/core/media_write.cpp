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
#include "core/held_source.h"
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

QString originalWhereabouts(const platform::ReplacementOutcome& outcome, QFile& original, const QString& sourcePath,
                            const QString& backupPath, const QDateTime& stamp)
{
    if (outcome.originalAtName)
        return {};
    const QString taken = QStringLiteral(" Another file now stands at the original's name;");
    if (!backupPath.isEmpty())
        return taken + QStringLiteral(" the backup holds the original's bytes.");
    // Nothing else holds them: they are copied, from the descriptor this
    // write read them through, to a new file beside it that is kept like a
    // backup.
    const QString folder = QFileInfo(sourcePath).absolutePath();
    QTemporaryFile kept(platform::ownedStagingTemplate(folder, platform::StagingKind::Backup));
    Sha256 hash;
    const QString name = backupNameFor(sourcePath, stamp, QUuid::createUuid().toString(QUuid::Id128));
    QString reason;
    if (!kept.open())
        reason = kept.errorString();
    else if (!copyAndHash(original, kept, hash, CancelToken()))
        reason = kept.error() != QFileDevice::NoError ? kept.errorString() : original.errorString();
    else if (!platform::keepModeOf(original, kept) || !platform::publishWithoutReplace(kept, name, &reason))
        reason = reason.isEmpty() ? kept.errorString() : reason;
    else
        return taken + QStringLiteral(" the original's bytes were saved as %1.").arg(name);
    return taken + QStringLiteral(" the original's bytes could not be saved: %1.").arg(reason);
}

QString takenAfterPublication(const QString& publishedPath)
{
    return QStringLiteral("The copy was saved as %1, but another file has taken that name since. Open the copy "
                          "again to go on.")
        .arg(publishedPath);
}

namespace {

// One write of the engine's route, step by step: each step answers the
// result that ends the write, or nothing to go on with the next. The source
// is read through one descriptor (`m_held`) from the first check to the
// publication.
class MediaWrite {
public:
    MediaWrite(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination, bool inPlace,
               const WriteGuards& guards, const CancelToken& token, const MediaWriteHooks& hooks,
               const detail::ProofCopy* proof)
        : m_snapshot(snapshot), m_draft(draft), m_inPlace(inPlace), m_guards(guards), m_token(token), m_hooks(hooks),
          m_proof(inPlace ? nullptr : proof), m_sourcePath(snapshot.path), m_sourceInfo(snapshot.path),
          m_destinationInfo(destination), m_held(m_proof ? *m_proof->held : m_ownSource),
          m_replacement(snapshot.path)
    {
    }

    FileResult run()
    {
        for (Step (MediaWrite::*step)() : {&MediaWrite::admit, &MediaWrite::holdSource, &MediaWrite::stage,
                                           &MediaWrite::checkStaged, &MediaWrite::publishBackup,
                                           &MediaWrite::readyReplacement, &MediaWrite::proveSource,
                                           &MediaWrite::publish})
            if (Step ended = (this->*step)())
                return std::move(*ended);
        return finish();
    }

private:
    using Step = std::optional<FileResult>;

    // The DFF gate, the source held, the destination, and in place the
    // guards and the writer lock.
    Step admit()
    {
        if (const QString refusal = dffGate(m_snapshot, m_draft); !refusal.isEmpty())
            return FileResult(refusal, m_token);
        if (isCancelled(m_token))
            return FileResult(QStringLiteral("Cancelled."), true);
        // Opened without waiting and never through a link, whatever was put
        // at the source's name since (another file, a FIFO) is refused
        // unread, and every later look at the name asks whether it still
        // holds this very file. A proof reads the descriptor its review's
        // open read.
        if (m_proof ? !m_held.namedBy(m_sourcePath) : !m_held.open(m_sourcePath))
            return FileResult(QStringLiteral("The source is no longer a readable regular file."), m_token);
        if (!m_inPlace && platform::pathOccupied(m_destinationInfo.filePath()))
            return FileResult(QStringLiteral("Choose a new filename; existing files are protected."), m_token);
        if (m_destinationInfo.suffix().compare(m_sourceInfo.suffix(), Qt::CaseInsensitive) != 0)
            return FileResult(QStringLiteral("Keep the original file extension; saving does not convert audio."),
                              m_token);
        if (!m_inPlace)
            return {};
        if (const QString refusal = readOnlyRefusal(m_sourcePath); !refusal.isEmpty())
            return FileResult(refusal, m_token);
        if (m_guards.preventEmptyWrite && clearsEveryStandardField(m_snapshot.values, m_draft))
            return FileResult(QStringLiteral("Clearing every standard field is blocked in Settings."), m_token);
        QString lockError;
        bool folderUnwritable = false;
        m_lock = platform::tryLockWriter(m_sourcePath, &lockError, &folderUnwritable);
        if (!m_lock && lockError.isEmpty())
            return FileResult(QStringLiteral("Another Sablecrest writer holds this file."), m_token);
        if (!m_lock && folderUnwritable)
            return FileResult(unwritableFolderMessage(m_sourcePath), m_token);
        if (!m_lock)
            return FileResult(QStringLiteral("Cannot create the writer lock %1: %2. Original preserved.")
                                  .arg(platform::writerLockPath(m_sourcePath), lockError),
                              m_token);
        return {};
    }

    // The source as this write found it, and the lease from here on.
    Step holdSource()
    {
        QFile& source = m_held.file();
        if (source.size() != m_snapshot.size)
            return FileResult(QStringLiteral("The source changed. Open it again."), m_token);
        // Read before anything replaces the source.
        m_sourceModified = source.fileTime(QFileDevice::FileModificationTime);
        // A write the user cancels calls the original unchanged while its
        // path still names this version.
        m_openedVersion = platform::fileVersion(source);
        // From here on another program's open of the file for writing breaks
        // the lease (where one can be taken): a write in place then gives up
        // as soon as it looks, so that program goes on, and never replaces
        // the file under it; a copy proves the source by its hash instead. A
        // proof reads under the lease its review's open took.
        if (!m_proof)
            m_held.hold(m_token, m_inPlace ? LeaseBreak::Cancels : LeaseBreak::Releases);
        // The steps up to the publication go by this token, which a break of
        // the lease sets at once in place: a step it cuts short ends the
        // write as a change.
        m_steps = m_proof ? m_token : m_held.steps();
        return {};
    }

    // The staging copy of the source (with the backup beside it, from the
    // same read and hash) and the engine's edit of it.
    Step stage()
    {
        m_staging.setFileTemplate(platform::ownedStagingTemplate(
            m_destinationInfo.absolutePath(), platform::StagingKind::MediaWrite, m_sourceInfo.suffix()));
        if (!m_staging.open())
            return FileResult(QStringLiteral("Cannot create a temporary file in the selected folder."), m_token);
        // The backup is the source's bytes as the staging copy reads them:
        // one read and one hash of the source make both copies, and the hash
        // that proves the staging copy proves the backup. It stays unnamed
        // until the staged copy has passed its checks.
        m_backingUp = m_inPlace && m_guards.backupBeforeWrite;
        m_backup.setFileTemplate(
            platform::ownedStagingTemplate(m_sourceInfo.absolutePath(), platform::StagingKind::Backup));
        const bool backupStarted = m_backingUp && stageAllowed(m_hooks, MediaWriteStage::Backup) && m_backup.open();
        // A proof of a snapshot opened without a hash of its own hashes the
        // source here, as it copies it, under the lease the open read under:
        // that hash is the snapshot's.
        const bool hashWhileCopying = m_proof && m_snapshot.sha256.isEmpty();
        QFile& source = m_held.file();
        Sha256 hash;
        // The copy looks at the job's token only through the watch's, which
        // may follow it a little later: a copy that ended meanwhile is
        // cancelled all the same.
        const bool copied = stageAllowed(m_hooks, MediaWriteStage::Staging)
                            && (!hashWhileCopying || m_held.undisturbed())
                            && (backupStarted ? copyAndHash(source, m_staging, m_backup, m_backupComplete, hash, m_steps)
                                              : copyAndHash(source, m_staging, hash, m_steps));
        m_copiedUnderLease = m_held.undisturbed();
        if (!copied || (hashWhileCopying ? !m_copiedUnderLease : hash.result() != m_snapshot.sha256)
            || isCancelled(m_token))
            return unlessStopped(
                FileResult(QStringLiteral("The source changed or staging failed. Original preserved."), m_token));
        if (hashWhileCopying && m_proof->sourceSha256)
            *m_proof->sourceSha256 = hash.result();
        if (m_backupComplete)
            // Its publication waits for these bytes to reach the device.
            platform::startWriteback(m_backup);
        if (leaseBroke())
            return FileResult(changedMeanwhile(), m_token);

        QVariantMap edits = m_draft;
        edits.remove(kDffExpectedKey);
        const QJsonObject reply = callMediaAdapter(m_staging, edits, m_steps);
        if (reply.value(QStringLiteral("ok")).toBool() != true || !m_staging.flush()) {
            const QString error = reply.value(QStringLiteral("error")).toString();
            return unlessStopped(
                FileResult(error.isEmpty() ? QStringLiteral("Metadata staging failed.") : error, m_token));
        }
        return {};
    }

    // The staged copy opened (its audio digest, or a proof copy's audio
    // compared with the source's), its values, bytes and chapters proven;
    // in place the replacement is made from it meanwhile.
    Step checkStaged()
    {
        // The staged copy's hash is needed before the copies end only to
        // compare it with a reviewed DFF result or with a read-only source.
        const bool stagedHashFirst = m_draft.contains(kDffKey)
                                     || m_snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool();
        // A proof copy is dropped once read back: nothing asks for its hash.
        m_stagedHashing = (m_inPlace || m_proof) && !stagedHashFirst ? StagedHash::FromCaller : StagedHash::Read;
        if (m_inPlace)
            startTransfer();

        // Opening the staged copy decodes its audio into the preservation
        // digest; that one pass is the audio check. A proof copy's audio is
        // compared with the source's instead, read through the review's
        // descriptor while its lease shows the bytes are those whose digest
        // the snapshot holds: equal audio has that digest, and no second
        // hash of the same audio is made.
        std::optional<AudioOriginal> original;
        if (m_proof && !m_snapshot.audioDigest.isEmpty() && m_copiedUnderLease)
            original = AudioOriginal{QStringLiteral("/proc/self/fd/%1").arg(m_held.file().handle()),
                                     m_snapshot.audioDigest};
        m_staged = openStagedAudioFile(m_staging, m_destinationInfo.fileName(), m_steps, m_stagedHashing,
                                       original ? &*original : nullptr);
        if (!m_staged.ok)
            return unlessStopped(m_staged);
        if (original && !m_held.undisturbed())
            return FileResult(QStringLiteral("The source changed or staging failed. Original preserved."), m_token);
        const FileSnapshot& staged = m_staged.snapshot;
        if (m_snapshot.audioDigest.isEmpty() || staged.audioDigest != m_snapshot.audioDigest)
            return FileResult(QStringLiteral("Audio preservation check failed. Original preserved."), m_token);
        if (m_draft.contains(kDffKey)
            && QString::fromLatin1(staged.sha256.toHex()) != m_draft.value(kDffExpectedKey).toString())
            return FileResult(QStringLiteral("DFF staged bytes differ from the reviewed result. Original preserved."),
                              m_token);
        if (m_snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool() && staged.sha256 != m_snapshot.sha256)
            return FileResult(QStringLiteral("Read-only metadata copy changed source bytes. Original preserved."),
                              m_token);
        QString message;
        if (!verifyReadback(m_draft, staged.values, m_snapshot.format, message, staged.metadata))
            return FileResult(message, m_token);
        if (!verifyStagedChapters(m_snapshot, m_draft, staged, m_steps, message))
            return unlessStopped(FileResult(message, m_token));
        if (m_transfer)
            m_transfer->wait();
        if (leaseBroke())
            return FileResult(changedMeanwhile(), m_token);
        // The user's cancel stops the write before a backup is published,
        // also when the copies ended before it reached them.
        if (isCancelled(m_token))
            return unlessStopped(FileResult(changedMeanwhile(), m_token));
        return {};
    }

    // The copy that follows the checks of the staged copy does not depend on
    // them: in place, the transfer of the staging copy into the replacement
    // runs beside the open of the staged copy (whose audio digest reads the
    // audio). It writes a file that nobody sees until it is published, which
    // happens only once the checks passed; its outcome is looked at after the
    // checks, in the order the steps have, so failures read as if they ran
    // one after the other. The backup is complete before the replacement is
    // begun, so on a full device the same copy runs out of room first.
    void startTransfer()
    {
        const QByteArray stagingHandle = QByteArray("/proc/self/fd/") + QByteArray::number(m_staging.handle());
        m_transfer.emplace(m_steps, [this, stagingHandle](const CancelToken& side) {
            if (m_backingUp && !m_backupComplete)
                return;
            // The staging copy through a description of its own: the job
            // thread keeps using the staging device meanwhile.
            QFile stagedBytes;
            struct stat info {};
            QString error;
            Sha256 hash;
            m_transferred = stageAllowed(m_hooks, MediaWriteStage::AtomicReplacement)
                            && openForReading(stagingHandle, true, stagedBytes, info, error)
                            && platform::openAtomicReplacement(m_replacement)
                            && copyAndHash(stagedBytes, m_replacement, hash, side);
            m_transferSha = hash.result();
            if (m_transferred)
                platform::startWriteback(m_replacement);
        });
    }

    Step publishBackup()
    {
        if (!m_backingUp)
            return {};
        if (!m_backupComplete)
            return FileResult(QStringLiteral("A complete backup could not be created. Original preserved."), m_token);
        // The backup stands for the source, so it keeps the source's mode.
        const QString name = backupNameFor(m_sourcePath, QDateTime::currentDateTime(),
                                           QUuid::createUuid().toString(QUuid::Id128));
        QString reason;
        if (!platform::keepModeOf(m_held.file(), m_backup))
            return FileResult(QStringLiteral("Cannot publish the backup. Original preserved."), m_token);
        if (!platform::publishWithoutReplace(m_backup, name, &reason))
            return FileResult(errno == ENAMETOOLONG
                                  ? QStringLiteral("Cannot name the backup %1: %2. Original preserved.").arg(name, reason)
                                  : QStringLiteral("Cannot publish the backup. Original preserved."),
                              m_token);
        platform::dropCachedPages(m_backup);
        m_backup.close();
        m_backupPath = name;
        return {};
    }

    Step readyReplacement()
    {
        if (!m_inPlace)
            return {};
        // The transfer read the staging copy whole, so its hash is the staged
        // copy's hash when the open left that to it; otherwise the two must
        // agree.
        if (m_stagedHashing == StagedHash::FromCaller && m_transferred)
            m_staged.snapshot.sha256 = m_transferSha;
        if (!m_transferred || m_transferSha != m_staged.snapshot.sha256)
            return FileResult(QStringLiteral("Cannot stage atomic replacement.") + kBackupRetained + m_backupPath,
                              m_token, m_backupPath);
        if (m_guards.preserveModifiedTime
            && !m_replacement.setFileTime(m_sourceModified, QFileDevice::FileModificationTime))
            return FileResult(QStringLiteral("Cannot preserve the original modification time."), m_token,
                              m_backupPath);
        return {};
    }

    // The source is still the snapshot's bytes right before the publication.
    // The lease held since before the staging copy read it (a proof's, since
    // before its open read it) vouches for them; without it the source is
    // hashed through the descriptor, and once more after the replacement has
    // taken its name (see publish).
    Step proveSource()
    {
        // The version of the file the replacement may replace.
        m_sourceVersion = platform::fileVersion(m_held.file());
        m_vouched = m_copiedUnderLease && m_held.undisturbed();
        if (!stageAllowed(m_hooks, MediaWriteStage::SourceCheck))
            return unlessStopped(FileResult(changedMeanwhile(), m_token, m_backupPath));
        if (m_vouched) {
            if (!m_held.namedBy(m_sourcePath) || isCancelled(m_token) || leaseBroke())
                return unlessStopped(FileResult(changedMeanwhile(), m_token, m_backupPath));
            return {};
        }
        const std::optional<QByteArray> current = m_held.hash(m_snapshot.size, m_steps);
        // Hashed to its end, the original tells for itself whether it changed.
        if (current && (*current != m_snapshot.sha256 || !m_held.namedBy(m_sourcePath)))
            return FileResult(changedMeanwhile(), m_token, m_backupPath);
        if (!current || isCancelled(m_token) || leaseBroke())
            return unlessStopped(FileResult(changedMeanwhile(), m_token, m_backupPath));
        return {};
    }

    // In place the replacement takes the source's name; a copy is published
    // under its new name, which it then must hold; a proof is never named.
    Step publish()
    {
        m_publishedPath = m_destinationInfo.absoluteFilePath();
        const QString publishFailure =
            QStringLiteral("Cannot publish metadata output.") + kBackupRetained + m_backupPath;
        if (!stageAllowed(m_hooks, MediaWriteStage::Publication))
            return FileResult(publishFailure, m_token, m_backupPath);
        if (m_inPlace) {
            m_staging.close();
            const platform::ReplacedFile replaced =
                m_held.replacedAs(m_sourceVersion, m_snapshot.size, m_snapshot.sha256, m_vouched);
            platform::ReplacementOutcome outcome;
            if (!platform::commitReplacement(m_replacement, nullptr, replaced, &outcome))
                return FileResult((outcome.changed ? QStringLiteral("The original changed before publication.")
                                                   : QStringLiteral("Cannot publish metadata output."))
                                      + originalWhereabouts(outcome, m_held.file(), m_sourcePath, m_backupPath,
                                                            QDateTime::currentDateTime())
                                      + kBackupRetained + m_backupPath,
                                  m_token, m_backupPath);
            m_publishedPath = m_sourcePath;
        } else if (!m_proof) {
            // A temporary file is private; the published copy gets a new
            // file's mode.
            if (!platform::applyPublishedMode(m_staging)
                || !platform::publishWithoutReplace(m_staging, m_destinationInfo.absoluteFilePath()))
                return FileResult(publishFailure, m_token, m_backupPath);
            // The copy becomes the current file by the name it was published
            // at (its folder resolved, never the name itself), while that
            // name holds it.
            m_publishedPath = canonicalInFolder(m_destinationInfo.absoluteFilePath());
            if (m_publishedPath.isEmpty() || !platform::nameHolds(m_publishedPath, m_staging))
                return FileResult(takenAfterPublication(m_destinationInfo.absoluteFilePath()), m_token);
            m_staging.close();
        }
        return {};
    }

    FileResult finish()
    {
        FileResult result = m_staged;
        result.ok = true;
        result.cancelled = false;
        // A proof copy was never named: its snapshot names where it would be.
        result.snapshot.path = m_publishedPath;
        result.backupPath = m_backupPath;
        result.committed = m_inPlace;
        if (!m_inPlace || !m_guards.verifyAfterWrite)
            return result;
        const std::optional<QByteArray> written = sha256OfFile(result.snapshot.path, m_token);
        if (!written || *written != m_staged.snapshot.sha256) {
            // The file is replaced: a cancel cuts only its check short.
            const bool checkCancelled = !written && isCancelled(m_token);
            result.ok = false;
            result.cancelled = checkCancelled;
            result.message = (checkCancelled
                                  ? QStringLiteral("Metadata was written, but post-write verification was cancelled.")
                                  : QStringLiteral("Metadata was written, but post-write verification failed."))
                             + kBackupRetained + m_backupPath;
        }
        return result;
    }

    bool leaseBroke() { return m_inPlace && m_held.lease().broken(); }

    QString changedMeanwhile() const
    {
        return QStringLiteral("The original changed before publication.") + kBackupRetained + m_backupPath;
    }

    // How a step that the token may have cut short ends the write: as a
    // change when the lease broke; as the user's cancel while the original
    // is the version this write found (it never writes the original before
    // the replacement), naming the backup once one is published; otherwise
    // with the step's own result.
    FileResult unlessStopped(FileResult result)
    {
        if (leaseBroke())
            return FileResult(changedMeanwhile(), m_token, m_backupPath);
        if (!isCancelled(m_token) || platform::fileVersion(m_sourcePath) != m_openedVersion)
            return result;
        if (!m_inPlace)
            return FileResult(QStringLiteral("Cancelled."), m_token);
        const QString retained = m_backupPath.isEmpty() ? QString() : kBackupRetained + m_backupPath;
        return FileResult(QStringLiteral("Cancelled before replacement. The original is unchanged.") + retained,
                          m_token, m_backupPath);
    }

    const FileSnapshot& m_snapshot;
    const QVariantMap& m_draft;
    const bool m_inPlace;
    const WriteGuards m_guards;
    const CancelToken m_token;
    const MediaWriteHooks& m_hooks;
    const detail::ProofCopy* const m_proof;
    const QString m_sourcePath;
    const QFileInfo m_sourceInfo;
    const QFileInfo m_destinationInfo;

    HeldSource m_ownSource;
    HeldSource& m_held;
    CancelToken m_steps;
    std::unique_ptr<platform::LockFile> m_lock;
    QDateTime m_sourceModified;
    platform::FileVersion m_openedVersion;
    platform::FileVersion m_sourceVersion;
    QTemporaryFile m_staging;
    QTemporaryFile m_backup;
    bool m_backingUp = false;
    bool m_backupComplete = false;
    QString m_backupPath;
    bool m_copiedUnderLease = false;
    bool m_vouched = false;
    StagedHash m_stagedHashing = StagedHash::Read;
    FileResult m_staged;
    QSaveFile m_replacement;
    bool m_transferred = false;
    QByteArray m_transferSha;
    // Declared last: it is waited for before anything it uses goes.
    std::optional<SideTask> m_transfer;
    QString m_publishedPath;
};

}  // namespace

FileResult writeMediaMetadata(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                              bool inPlace, const WriteGuards& guards, const CancelToken& token,
                              const MediaWriteHooks& hooks, const detail::ProofCopy* proof)
{
    return MediaWrite(snapshot, draft, destination, inPlace, guards, token, hooks, proof).run();
}

}  // namespace sablecrest
