#include "core/media_write.h"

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
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/readback_verify.h"
#include "core/sha256.h"
#include "core/side_task.h"
#include "core/write_steps.h"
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
    if (!platform::openStaging(kept))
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

QString keptVersionSentence(const QString& keptAs)
{
    return keptAs.isEmpty() ? QString()
                            : QStringLiteral(" A version another program saved meanwhile was kept as %1.").arg(keptAs);
}

namespace {

// One write of the engine's route, step by step (see detail::WriteSteps):
// the source is read through one descriptor from the first check to the
// publication, copied into a staging copy beside the destination (with the
// backup from the same read), which the engine edits and the checks prove.
class MediaWrite : public detail::WriteSteps {
public:
    MediaWrite(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination, bool inPlace,
               const WriteGuards& guards, const CancelToken& token, const MediaWriteHooks& hooks,
               const detail::ProofCopy* proof)
        : WriteSteps(snapshot, draft, destination, inPlace, guards, token, hooks, proof, wording())
    {
    }

    FileResult run()
    {
        return runSteps(*this, {&MediaWrite::admit, &MediaWrite::holdSource, &MediaWrite::stage,
                                &MediaWrite::checkStaged, &MediaWrite::publishBackup, &MediaWrite::readyReplacement,
                                &MediaWrite::proveSource, &MediaWrite::publish});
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

private:
    static Wording wording()
    {
        Wording words;
        words.writerHolds = QStringLiteral("Another Sablecrest writer holds this file.");
        words.lockUncreatable = QStringLiteral("Cannot create the writer lock %1: %2. Original preserved.");
        words.sourceChanged = QStringLiteral("The source changed. Open it again.");
        words.changed = QStringLiteral("The original changed before publication.");
        words.backupUncreatable = QStringLiteral("A complete backup could not be created. Original preserved.");
        words.backupUnpublished = QStringLiteral("Cannot publish the backup. Original preserved.");
        words.backupUnnamed = QStringLiteral("Cannot name the backup %1: %2. Original preserved.");
        words.timeNotKept = QStringLiteral("Cannot preserve the original modification time.");
        words.copyUnpublished = QStringLiteral("Cannot publish metadata output.");
        return words;
    }

    // The DFF gate, the source opened, the destination, and in place the
    // guards and the writer lock.
    Step admit()
    {
        if (const QString refusal = dffGate(m_snapshot, m_draft); !refusal.isEmpty())
            return this->refusal(refusal);
        if (isCancelled(m_token))
            return FileResult(QStringLiteral("Cancelled."), true);
        if (!openSource())
            return refusal(QStringLiteral("The source is no longer a readable regular file."));
        if (!m_inPlace && platform::pathOccupied(m_destinationInfo.filePath()))
            return refusal(QStringLiteral("Choose a new filename; existing files are protected."));
        if (m_destinationInfo.suffix().compare(m_sourceInfo.suffix(), Qt::CaseInsensitive) != 0)
            return refusal(QStringLiteral("Keep the original file extension; saving does not convert audio."));
        if (!m_inPlace)
            return {};
        if (const QString refusal = readOnlyRefusal(m_sourcePath); !refusal.isEmpty())
            return this->refusal(refusal);
        if (m_guards.preventEmptyWrite && clearsEveryStandardField(m_snapshot.values, m_draft))
            return refusal(QStringLiteral("Clearing every standard field is blocked in Settings."));
        return lockWriter();
    }

    // The staging copy of the source (with the backup beside it, from the
    // same read and hash) and the engine's edit of it.
    Step stage()
    {
        m_staging.setFileTemplate(platform::ownedStagingTemplate(
            m_destinationInfo.absolutePath(), platform::StagingKind::MediaWrite, m_sourceInfo.suffix()));
        if (!platform::openStaging(m_staging))
            return refusal(QStringLiteral("Cannot create a temporary file in the selected folder."));
        // The backup is the source's bytes as the staging copy reads them:
        // one read and one hash of the source make both copies, and the hash
        // that proves the staging copy proves the backup. It stays unnamed
        // until the staged copy has passed its checks.
        const bool backupStarted = m_backingUp && beginBackup();
        // A proof of a snapshot opened without a hash of its own hashes the
        // source here, as it copies it, under the lease the open read under:
        // that hash is the snapshot's.
        const bool hashWhileCopying = m_proof && m_snapshot.sha256.isEmpty();
        QFile& source = m_held.file();
        Sha256 hash;
        const bool copied = stageAllowed(m_hooks, MediaWriteStage::Staging)
                            && (!hashWhileCopying || m_held.undisturbed())
                            && (backupStarted ? copyAndHash(source, m_staging, m_backup, m_backupComplete, hash, m_token)
                                              : copyAndHash(source, m_staging, hash, m_token));
        m_copiedUnderLease = m_held.undisturbed();
        if (!copied || (hashWhileCopying ? !m_copiedUnderLease : hash.result() != m_snapshot.sha256)
            || isCancelled(m_token))
            return unlessStopped(refusal(QStringLiteral("The source changed or staging failed. Original preserved.")));
        if (hashWhileCopying && m_proof->sourceSha256)
            *m_proof->sourceSha256 = hash.result();
        if (m_backupComplete)
            // Its publication waits for these bytes to reach the device.
            platform::startWriteback(m_backup);

        QVariantMap edits = m_draft;
        edits.remove(kDffExpectedKey);
        const QJsonObject reply = callMediaAdapter(m_staging, edits, m_token);
        if (reply.value(QStringLiteral("ok")).toBool() != true || !m_staging.flush()) {
            const QString error = reply.value(QStringLiteral("error")).toString();
            return unlessStopped(refusal(error.isEmpty() ? QStringLiteral("Metadata staging failed.") : error));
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
            original = AudioOriginal{m_held.descriptorPath(), m_snapshot.audioDigest};
        m_staged = openStagedAudioFile(m_staging, m_destinationInfo.fileName(), m_token, m_stagedHashing,
                                       original ? &*original : nullptr);
        if (!m_staged.ok)
            return unlessStopped(m_staged);
        if (original && !m_held.undisturbed())
            return refusal(QStringLiteral("The source changed or staging failed. Original preserved."));
        const FileSnapshot& staged = m_staged.snapshot;
        if (m_snapshot.audioDigest.isEmpty() || staged.audioDigest != m_snapshot.audioDigest)
            return refusal(QStringLiteral("Audio preservation check failed. Original preserved."));
        if (m_draft.contains(kDffKey)
            && QString::fromLatin1(staged.sha256.toHex()) != m_draft.value(kDffExpectedKey).toString())
            return refusal(QStringLiteral("DFF staged bytes differ from the reviewed result. Original preserved."));
        if (m_snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool() && staged.sha256 != m_snapshot.sha256)
            return refusal(QStringLiteral("Read-only metadata copy changed source bytes. Original preserved."));
        QString message;
        if (!verifyReadback(m_draft, staged.values, m_snapshot.format, message, staged.metadata))
            return refusal(message);
        if (!verifyStagedChapters(m_snapshot, m_draft, staged, m_token, message))
            return unlessStopped(refusal(message));
        if (m_transfer)
            m_transfer->wait();
        // The user's cancel stops the write before a backup is published,
        // also when the copies ended before it reached them.
        if (isCancelled(m_token))
            return unlessStopped(refusalNamingBackup(m_words.changed));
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
        m_transfer.emplace(m_token, [this, stagingHandle](const CancelToken& side) {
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
            return refusalNamingBackup(QStringLiteral("Cannot stage atomic replacement."));
        if (!keepModifiedTime())
            return FileResult(m_words.timeNotKept, m_token, m_backupPath);
        return {};
    }

    Step beforeReplacement() override
    {
        if (!stageAllowed(m_hooks, MediaWriteStage::Publication))
            return refusalNamingBackup(m_words.copyUnpublished);
        m_staging.close();
        return {};
    }

    QFileDevice& copyOutput() override { return m_staging; }

    QString replacementFailure(const QString&, const QString& where) const override
    {
        return m_words.copyUnpublished + where;
    }

    FileResult refusal(const QString& message) const override { return FileResult(message, m_token); }

    // Every refusal of this route after its checks names the backup, as
    // " Backup retained: " and its path (nothing after it where none was made).
    FileResult refusalNamingBackup(const QString& message) const override
    {
        return FileResult(message + kBackupRetained + m_backupPath, m_token, m_backupPath);
    }

    QTemporaryFile m_staging;
    bool m_copiedUnderLease = false;
    StagedHash m_stagedHashing = StagedHash::Read;
    FileResult m_staged;
    bool m_transferred = false;
    QByteArray m_transferSha;
    // Declared last: it is waited for before anything it uses goes.
    std::optional<SideTask> m_transfer;
};

}  // namespace

FileResult writeMediaMetadata(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                              bool inPlace, const WriteGuards& guards, const CancelToken& token,
                              const MediaWriteHooks& hooks, const detail::ProofCopy* proof)
{
    return MediaWrite(snapshot, draft, destination, inPlace, guards, token, hooks, proof).run();
}

}  // namespace sablecrest
