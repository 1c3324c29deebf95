#include "core/write_in_place.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <optional>

#include "core/admission.h"
#include "core/chapter_state.h"
#include "core/leading_tag.h"
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/previews.h"
#include "core/readback_verify.h"
#include "core/sha256.h"
#include "core/write_steps.h"
#include "fernlock.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"

namespace sablecrest {

namespace {

constexpr qint64 kTailBytes = 128;

bool replyOk(const QJsonObject& reply) { return reply.value(QLatin1String("ok")).toBool(false); }

// The engine's reading of tag bytes, without edits.
EngineReply inspectTagBytes(const QByteArray& tag)
{
    EngineReply reply;
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(engineRequestData(tag)), uint64_t(tag.size()), nullptr, 0,
                           receiveEngineReply, &reply);
    return reply;
}

bool fileFailed(const QFileDevice& file) { return file.error() != QFileDevice::NoError; }

// A short write is retried: a device that ran out of room reports its reason
// (such as "No space left on device") only on the write that stores nothing.
bool writeAll(QIODevice& target, const QByteArray& bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 count = target.write(bytes.constData() + written, bytes.size() - written);
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

FileResult cancelled(const QString& message) { return FileResult(message, true); }

FileResult failed(const QString& message) { return FileResult(message, false); }

// A write that gives up after its backup was published keeps the backup and
// names it in its message.
FileResult withBackup(FileResult result, const QString& backupPath)
{
    result.backupPath = backupPath;
    result.message = namingBackup(result.message, backupPath);
    return result;
}

// How the copy loop of the two callers of the elementary protocol words
// its failures.
struct LoopWording {
    QString readFailed;      // empty or failed read in the copy loop
    QString overrun;         // the copy loop read past the snapshot's size
    QString endMismatch;     // the end check after the copy loop
    QString loopCancelled;
};

LoopWording loopWordingFor(bool inPlace)
{
    if (inPlace) {
        const QString changed =
            QStringLiteral("The current file changed or could not be read. The file was not replaced.");
        return {changed, changed, QStringLiteral("The current file changed since opening. Open it again before writing."),
                QStringLiteral("Cancelled before writing.")};
    }
    const QString changed = QStringLiteral("The original changed since opening. Open it again before saving.");
    return {QStringLiteral("Could not read the original. The copy was cancelled."), changed, changed,
            QStringLiteral("Cancelled.")};
}

}  // namespace

EngineReply reviewSecondaryTail(const QByteArray& tail)
{
    EngineReply reply;
    callId3v1Request(tail, nullptr, reply);
    return reply;
}

bool verifyStagedConversion(QFile& staging, const QByteArray& newLeadingTag, const QByteArray& expectedSha256,
                            const CancelToken& token, QString& message)
{
    if (!staging.flush() || !staging.seek(0) || staging.read(newLeadingTag.size()) != newLeadingTag) {
        message = QStringLiteral("Converted tag readback failed before publication.");
        return false;
    }
    if (!staging.seek(0)) {
        message = staging.errorString();
        return false;
    }
    Sha256 hash;
    while (!staging.atEnd()) {
        if (isCancelled(token)) {
            message = QStringLiteral("Cancelled before publication.");
            return false;
        }
        const QByteArray block = staging.read(kFileBlockSize);
        if (block.isEmpty() || fileFailed(staging)) {
            message = QStringLiteral("Could not verify staged audio.");
            return false;
        }
        hash.addData(block);
    }
    if (hash.result() != expectedSha256) {
        message = QStringLiteral("Staged tag/audio bytes differ from the approved conversion.");
        return false;
    }
    return true;
}

namespace detail {

FileResult dispatchRefusal(const FileSnapshot& snapshot, const QVariantMap& draft, const CancelToken& token,
                           QString& elementary, bool& refused)
{
    refused = true;
    if (isCancelled(token))
        return cancelled(QStringLiteral("Cancelled."));
    // The file was there when it was opened: nothing at its name now means
    // it was moved or deleted (with its folder, say, which may have been
    // made again since), not that a link or another kind of file took it.
    if (nameGone(snapshot.path))
        return failed(goneMessage(snapshot.path));
    if (const QString refusal = admitAudioFile(snapshot.path); !refusal.isEmpty())
        return failed(refusal);
    elementary = elementaryStreamFormat(snapshot.path);
    if (!elementary.isEmpty() && elementary != snapshot.format)
        return failed(QStringLiteral("Source format identity changed. Reopen the file."));
    if (elementary.isEmpty() && (draft.contains(QStringLiteral("__id3")) || draft.contains(QStringLiteral("__id3v1"))))
        return failed(QStringLiteral("Conversion requires a leading ID3 audio file."));
    refused = false;
    return {};
}

namespace {

// One write of the elementary route, step by step (see WriteSteps): the new
// leading tag is made by the engine and read back, the audio is streamed
// unchanged from the source (into the backup and the source hash as well)
// between it and, when planned, a new tail, straight into the replacement
// for a plain MP3 rewrite, otherwise through a staging file verified first.
class ElementaryWrite : public WriteSteps {
public:
    ElementaryWrite(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination, bool inPlace,
                    const WriteGuards& guards, const CancelToken& token, const MediaWriteHooks& hooks,
                    const ProofCopy* proof)
        : WriteSteps(snapshot, draft, destination, inPlace, guards, token, hooks, proof, wording(inPlace)),
          m_loop(loopWordingFor(inPlace))
    {
    }

    // The modification time is kept before the backup is published, which
    // comes after the source is proven here; a copy publishes no backup.
    FileResult run()
    {
        return runSteps(*this, {&ElementaryWrite::admit, &ElementaryWrite::holdSource, &ElementaryWrite::stage,
                                &ElementaryWrite::checkStaged, &ElementaryWrite::proveSource,
                                &ElementaryWrite::readyReplacement, &ElementaryWrite::publishBackup,
                                &ElementaryWrite::publish});
    }

    FileResult finish()
    {
        FileResult result;
        if (m_stagedOpen) {
            result = *m_stagedOpen;
            result.message.clear();
        } else {
            FileSnapshot& written = result.snapshot;
            const EngineReply inspection = inspectTagBytes(m_newTag);
            written.values = draftValuesFromReply(inspection.object);
            written.sha256 = m_outputSha;
            written.size = m_bytesRead + m_newTag.size() + (m_planStaged ? m_newTail.size() : 0) - m_tailCut;
            written.audioOffset = m_newTag.size();
            written.id3Version = m_newTag.size() > 3 ? quint8(m_newTag.at(3)) : 0;
            written.format = m_snapshot.format;
            written.technical = m_snapshot.technical;
            written.leadingTag = m_newTag;
            written.trailingTag = m_planStaged ? m_newTail : m_snapshot.trailingTag;
            written.metadata = inspection.object.toVariantMap();
            written.metadata.insert(QStringLiteral("id3v1"),
                                    reviewSecondaryTail(written.trailingTag).object.toVariantMap());
        }
        result.ok = true;
        result.cancelled = false;
        result.committed = m_inPlace;
        result.backupPath = m_backupPath;
        // A proof copy was never named: its snapshot names where it would be.
        result.snapshot.path = m_publishedPath;

        if (m_inPlace && m_guards.verifyAfterWrite) {
            const std::optional<QByteArray> written = sha256OfFile(m_sourcePath, CancelToken());
            if (!written || *written != result.snapshot.sha256) {
                result.ok = false;
                result.message = namingBackup(QStringLiteral("Metadata was written, but the read-back verification "
                                                             "failed. Keep the backup and reopen the current file."),
                                              m_backupPath);
            }
        }
        return result;
    }

private:
    static Wording wording(bool inPlace)
    {
        Wording words;
        words.writerHolds = QStringLiteral("Another Sablecrest writer owns this file. Try again after it finishes.");
        words.lockUncreatable = QStringLiteral("Could not create the writer lock %1: %2. The file was not changed.");
        words.sourceChanged =
            inPlace ? QStringLiteral("The current file changed or could not be read. Open it again before writing.")
                    : QStringLiteral("The original changed since opening. Open it again before saving.");
        words.changed = inPlace ? QStringLiteral("The current file changed while preparing the write. Open it again.")
                                : QStringLiteral("The source changed during conversion. Reopen and review again.");
        words.backupUncreatable = QStringLiteral("Could not create the required backup. The file was not changed.");
        words.backupUnpublished = QStringLiteral("Could not publish the backup. The current file was not replaced.");
        words.backupUnnamed = QStringLiteral("Could not name the backup %1: %2. The current file was not replaced.");
        words.timeNotKept = QStringLiteral("Could not preserve modification time. The file was not replaced.");
        words.copyUnpublished = QStringLiteral("Could not publish the copy. Choose a new writable filename.");
        words.backupStampUtc = true;
        words.publicationIsBackup = true;
        return words;
    }

    // In place the writer lock, for a copy its destination; then the source
    // opened.
    Step admit()
    {
        const QString destinationPath = m_destinationInfo.absoluteFilePath();
        if (m_inPlace) {
            if (const QString refusal = readOnlyRefusal(m_sourcePath); !refusal.isEmpty())
                return this->refusal(refusal);
            if (Step ended = lockWriter())
                return ended;
        } else {
            if (platform::pathOccupied(destinationPath) || destinationPath == m_sourcePath
                || destinationPath == m_sourceInfo.absoluteFilePath())
                return refusal(
                    QStringLiteral("Choose a new filename. Sablecrest preserves the original and existing files."));
            if (m_destinationInfo.suffix().compare(m_sourceInfo.suffix(), Qt::CaseInsensitive) != 0)
                return refusal(QStringLiteral("Keep the source file extension; Save Copy does not convert audio."));
            if (!m_destinationInfo.absoluteDir().exists())
                return refusal(QStringLiteral("Choose an existing destination folder."));
        }
        // A name that holds no regular file any more (or, for a proof,
        // another file than the one its review holds) reads as a change.
        platform::UserFile opened;
        if (!openSource(&opened)) {
            if (m_proof || m_inPlace || opened.status != platform::UserFileStatus::Failed)
                return refusal(m_words.sourceChanged);
            return refusal(qt_error_string(opened.error));
        }
        return {};
    }

    // The new leading tag, proof that it carries what was asked for, and the
    // output streamed: the tag, the source's audio unchanged, a new tail.
    Step stage()
    {
        QFile& source = m_held.file();
        const EngineReply pass = inspectLeadingTag(source, m_sourceTag, m_draft);
        if (!replyOk(pass.object))
            return refusal(pass.object.value(QLatin1String("error")).toString());
        m_newTag = pass.bytes;

        const QVariantMap requested =
            m_draft.contains(QStringLiteral("__id3")) ? draftValuesFromReply(pass.object) : m_draft;
        const EngineReply inspection = inspectTagBytes(m_newTag);
        {
            QString message;
            const bool readBack =
                replyOk(inspection.object)
                && verifyReadback(requested, draftValuesFromReply(inspection.object), m_snapshot.format, message,
                                  inspection.object.toVariantMap());
            if (!readBack)
                return refusal(message.isEmpty() ? QStringLiteral("Metadata readback failed.") : message);
        }
        {
            FileSnapshot stagedView = m_snapshot;
            stagedView.audioOffset = m_newTag.size();
            stagedView.metadata = inspection.object.toVariantMap();
            QString message;
            if (!verifyStagedChapters(m_snapshot, m_draft, stagedView, m_token, message))
                return FileResult(message, m_token);
        }
        const bool chaptersInvolved = m_snapshot.metadata.value(QStringLiteral("chapterRecordCount")).toInt() > 0
                                      || !m_draft.value(QStringLiteral("__chapters")).toList().isEmpty();
        m_planStaged = m_draft.contains(QStringLiteral("__id3v1"));
        m_staged = m_draft.contains(QStringLiteral("__id3")) || m_planStaged
                   || m_snapshot.format != QLatin1String("MP3") || chaptersInvolved;
        // A plain MP3 rewrite proves its source right before it publishes,
        // without a check a test can hold up; a plain MP3 copy publishes
        // what it streamed, proven by the copy loop's hash.
        m_sourceCheckHooked = m_staged;
        m_sourceProven = m_inPlace || m_staged;

        if (m_inPlace && m_guards.preventEmptyWrite && clearsEveryStandardField(m_snapshot.values, requested))
            return refusal(QStringLiteral("Clearing every standard field is blocked by Settings."));

        const bool oldTailPresent =
            reviewSecondaryTail(m_snapshot.trailingTag).object.value(QLatin1String("present")).toBool(false);
        m_tailCut = m_planStaged && oldTailPresent ? kTailBytes : 0;
        if (m_planStaged) {
            const EngineReply secondary = buildSecondaryTag(m_sourceTag, m_snapshot.trailingTag, m_draft);
            m_newTail = secondary.bytes;
            const QByteArray approved = Sha256::hash(m_newTag + m_newTail).toHex();
            if (!replyOk(secondary.object) || !secondary.object.value(QLatin1String("ready")).toBool(false)
                || approved != m_draft.value(QStringLiteral("__id3v1Expected")).toString().toLatin1())
                return refusal(QStringLiteral("Secondary tag no longer matches its approved draft. Review again."));
        }
        const qint64 oldAudioOffset = qint64(pass.object.value(QLatin1String("audioOffset")).toDouble(0));

        // Where the output goes: straight into the replacement for a plain MP3
        // rewrite, otherwise through a staging file that is verified first.
        if (m_inPlace) {
            QString reason;
            if (!platform::openAtomicReplacement(m_replacement, &reason))
                return refusal(reason);
            if (m_staged)
                m_staging.emplace(platform::ownedStagingTemplate(
                    m_sourceInfo.absolutePath(), platform::StagingKind::ElementaryWrite, m_sourceInfo.suffix()));
        } else {
            if (!source.seek(oldAudioOffset))
                return refusal(source.errorString());
            m_staging.emplace(platform::ownedStagingTemplate(m_destinationInfo.absolutePath(),
                                                             platform::StagingKind::MetadataCopy,
                                                             m_destinationInfo.suffix()));
        }
        if (m_staging && !platform::openStaging(*m_staging)) {
            if (!m_inPlace && platform::folderRefusesNewFiles(m_destinationInfo.absolutePath()))
                return refusal(QStringLiteral("The folder %1 cannot be written. Choose another folder for the copy.")
                                   .arg(m_destinationInfo.absolutePath()));
            return refusal(m_staging->errorString());
        }
        QFileDevice& target = m_staging ? static_cast<QFileDevice&>(*m_staging) : m_replacement;
        if (!writeAll(target, m_newTag))
            return refusal(target.errorString());

        if (!beginBackup())
            return refusal(m_words.backupUncreatable);
        const QByteArray prefix = m_sourceTag.left(oldAudioOffset);
        if (m_backingUp && !writeAll(m_backup, prefix))
            return refusal(m_backup.errorString());

        Sha256 sourceHash;
        Sha256 outputHash;
        sourceHash.addData(prefix);
        outputHash.addData(m_newTag);
        if (!source.seek(oldAudioOffset))
            return refusal(source.errorString());

        // Stream the audio unchanged; the whole source (tail included) goes
        // to the backup and the source hash, the tail being dropped from the
        // output only when a new one replaces it.
        m_afterOffset = m_snapshot.size - oldAudioOffset;
        // The proof of a plain MP3 rewrite is its leading tag read back, and
        // nothing reads its audio, which the write streams later under hashes
        // of its own. So the proof copy leaves the audio region unwritten (a
        // hole of its size) and ends with the opened file's final bytes (its
        // ID3v1 tail where there is one); the source proves itself unchanged
        // since its open hashed it by the lease held since before that open
        // read it, not by a second hash.
        m_unhashedProof = m_proof && !m_staged && m_held.undisturbed();
        m_keptTail = std::min<qint64>(m_afterOffset, m_snapshot.trailingTag.size());
        if (m_unhashedProof) {
            if (isCancelled(m_token))
                return FileResult(m_loop.loopCancelled, true);
            if (!target.resize(m_newTag.size() + m_afterOffset - m_keptTail) || !target.seek(target.size())
                || !writeAll(target, m_snapshot.trailingTag.right(m_keptTail)))
                return refusal(target.errorString());
            m_bytesRead = m_afterOffset;
        }
        while (!m_unhashedProof && !source.atEnd()) {
            if (isCancelled(m_token))
                return FileResult(m_loop.loopCancelled, true);
            const QByteArray block = source.read(kFileBlockSize);
            if (block.isEmpty() || fileFailed(source))
                return refusal(m_loop.readFailed);
            if (m_bytesRead + block.size() > m_afterOffset)
                return refusal(m_loop.overrun);
            const qint64 audioLeft = qMax<qint64>(0, m_snapshot.size - m_tailCut - m_bytesRead - oldAudioOffset);
            const QByteArray audio = block.left(qMin<qint64>(block.size(), audioLeft));
            if (!writeAll(target, audio))
                return refusal(target.errorString());
            outputHash.addData(audio);
            if (m_backingUp && !writeAll(m_backup, block))
                return refusal(m_backup.errorString());
            sourceHash.addData(block);
            m_bytesRead += block.size();
        }
        if (m_unhashedProof) {
            if (source.size() != m_snapshot.size || !m_held.undisturbed())
                return refusal(m_loop.endMismatch);
        } else if (m_bytesRead != m_afterOffset || source.size() != m_snapshot.size
                   || sourceHash.result() != m_snapshot.sha256) {
            return refusal(m_loop.endMismatch);
        }
        m_backupComplete = m_backingUp;
        if (m_planStaged) {
            if (!writeAll(target, m_newTail))
                return refusal(target.errorString());
            outputHash.addData(m_newTail);
        }
        // Empty for an unhashed proof, which no later step compares.
        m_outputSha = m_unhashedProof ? QByteArray() : outputHash.result();

        if (!m_inPlace) {
            if (isCancelled(m_token))
                return FileResult(QStringLiteral("Cancelled."), true);
            if (!m_staging->flush())
                return refusal(m_staging->errorString());
        }
        return {};
    }

    // The staged output verified (its bytes, and for the formats with an
    // audio digest its audio) and, in place, moved into the replacement.
    Step checkStaged()
    {
        if (m_staged) {
            QString message;
            if (!verifyStagedConversion(*m_staging, m_newTag, m_outputSha, m_token, message))
                return FileResult(message, m_token);
        }
        if (m_snapshot.format != QLatin1String("MP3")) {
            // Non-MP3 streams carry an audio digest, so the staged file must
            // keep it. The staged conversion check above has just hashed this
            // private, unnamed file whole and found the output hash: the open
            // takes that.
            FileResult opened = openStagedAudioFile(
                *m_staging, m_inPlace ? m_sourcePath : m_destinationInfo.absoluteFilePath(), m_token,
                StagedHash::FromCaller);
            if (!opened.ok)
                return opened;
            opened.snapshot.sha256 = m_outputSha;
            if (opened.snapshot.audioDigest != m_snapshot.audioDigest)
                return refusal(
                    QStringLiteral("Elementary audio changed during metadata staging. Original preserved."));
            m_stagedOpen = std::move(opened);
        }
        if (!m_inPlace)
            return {};
        if (m_staged) {
            if (!m_staging->seek(0))
                return refusal(m_staging->errorString());
            Sha256 transferHash;
            if (!copyAndHash(*m_staging, m_replacement, transferHash, m_token)) {
                if (isCancelled(m_token))
                    return FileResult(QStringLiteral("Cancelled before replacement."), true);
                return refusal(QStringLiteral("Could not transfer verified conversion staging."));
            }
            if (transferHash.result() != m_outputSha)
                return refusal(QStringLiteral("Conversion staging changed during transfer."));
        }
        // Their publication waits for these bytes to reach the device; the
        // source is proven meanwhile.
        platform::startWriteback(m_replacement);
        if (m_backingUp)
            platform::startWriteback(m_backup);
        return {};
    }

    // In place the replacement's bytes flushed and its time kept (before the
    // backup is published); a proof copy read back.
    Step readyReplacement()
    {
        if (m_inPlace) {
            if (!m_replacement.flush())
                return refusal(m_replacement.errorString());
            if (!keepModifiedTime())
                return refusal(m_words.timeNotKept);
            if (m_backingUp && !m_backup.flush())
                return refusal(m_backup.errorString());
            return {};
        }
        if (!m_proof)
            return {};
        // Read back: the copy holds the new leading tag, whose reading is the
        // result, and is as long as the written file would be; an unhashed
        // proof ends with the final bytes it was given.
        const qint64 expectedSize =
            m_afterOffset + m_newTag.size() + (m_planStaged ? m_newTail.size() : 0) - m_tailCut;
        const bool readBack =
            m_staging->flush() && m_staging->seek(0) && m_staging->read(m_newTag.size()) == m_newTag
            && m_staging->size() == expectedSize
            && (!m_unhashedProof
                || (m_staging->seek(expectedSize - m_keptTail)
                    && m_staging->read(m_keptTail) == m_snapshot.trailingTag.right(m_keptTail)));
        if (!readBack)
            return refusal(QStringLiteral("Metadata readback failed."));
        return {};
    }

    Step beforeReplacement() override
    {
        if (isCancelled(m_token))
            return cancelledBeforeReplacement();
        if (!stageAllowed(m_hooks, MediaWriteStage::AtomicReplacement))
            m_replacement.cancelWriting();
        return {};
    }

    FileResult cancelledBeforeReplacement() const override
    {
        return withBackup(
            FileResult(QStringLiteral("Cancelled before replacement. Any completed backup was retained."), true),
            m_backupPath);
    }

    QFileDevice& copyOutput() override { return *m_staging; }

    QString replacementFailure(const QString& reason, const QString& where) const override
    {
        return where.isEmpty() ? QStringLiteral("Atomic replacement failed; the original remains. %1").arg(reason)
                               : QStringLiteral("Atomic replacement failed (%1).").arg(reason) + where;
    }

    FileResult refusal(const QString& message) const override { return FileResult(message, false); }

    FileResult refusalNamingBackup(const QString& message) const override
    {
        return withBackup(FileResult(message, false), m_backupPath);
    }

    const LoopWording m_loop;
    QByteArray m_sourceTag;
    QByteArray m_newTag;
    QByteArray m_newTail;
    bool m_planStaged = false;
    bool m_staged = false;
    qint64 m_tailCut = 0;
    qint64 m_afterOffset = 0;
    qint64 m_bytesRead = 0;
    bool m_unhashedProof = false;
    qint64 m_keptTail = 0;
    QByteArray m_outputSha;
    std::optional<QTemporaryFile> m_staging;
    std::optional<FileResult> m_stagedOpen;
};

}  // namespace

FileResult writeElementary(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                           bool inPlace, const WriteGuards& guards, const CancelToken& token,
                           const MediaWriteHooks& hooks, const ProofCopy* proof)
{
    return ElementaryWrite(snapshot, draft, destination, inPlace, guards, token, hooks, proof).run();
}

}  // namespace detail

FileResult writeMetadataInPlace(const FileSnapshot& snapshot, const QVariantMap& draft, const WriteGuards& guards,
                                const CancelToken& token, const MediaWriteHooks& hooks)
{
    QString elementary;
    bool refused = false;
    FileResult refusal = detail::dispatchRefusal(snapshot, draft, token, elementary, refused);
    if (refused)
        return refusal;
    if (elementary.isEmpty())
        return writeMediaMetadata(snapshot, draft, snapshot.path, true, guards, token, hooks);
    return detail::writeElementary(snapshot, draft, QString(), true, guards, token, hooks);
}

}  // namespace sablecrest
