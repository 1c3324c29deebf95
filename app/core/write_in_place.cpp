#include "core/write_in_place.h"

#include "core/sha256.h"
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QUuid>

#include <cerrno>
#include <memory>
#include <optional>

#include "core/admission.h"
#include "core/chapter_state.h"
#include "core/held_source.h"
#include "core/lease_watch.h"
#include "core/leading_tag.h"
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/previews.h"
#include "core/readback_verify.h"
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

// The wording of the two callers of the elementary protocol.
struct Wording {
    QString sourceChanged;   // size differs or the copy loop overran
    QString readFailed;      // empty or failed read in the copy loop
    QString endMismatch;     // the end check after the copy loop
    QString loopCancelled;
};

Wording wordingFor(bool inPlace)
{
    if (inPlace) {
        const QString changed =
            QStringLiteral("The current file changed or could not be read. The file was not replaced.");
        return {QStringLiteral("The current file changed or could not be read. Open it again before writing."),
                changed, QStringLiteral("The current file changed since opening. Open it again before writing."),
                QStringLiteral("Cancelled before writing.")};
    }
    const QString changed = QStringLiteral("The original changed since opening. Open it again before saving.");
    return {changed, QStringLiteral("Could not read the original. The copy was cancelled."), changed,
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

FileResult writeElementary(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                           bool inPlace, const WriteGuards& guards, const CancelToken& token,
                           const MediaWriteHooks& hooks, const ProofCopy* proof)
{
    if (inPlace)
        proof = nullptr;
    const Wording words = wordingFor(inPlace);
    const QString sourcePath = snapshot.path;
    const QFileInfo sourceInfo(sourcePath);
    const QFileInfo destinationInfo(destination);
    const QString destinationPath = destinationInfo.absoluteFilePath();

    std::unique_ptr<platform::LockFile> lock;
    if (inPlace) {
        if (const QString refusal = readOnlyRefusal(sourcePath); !refusal.isEmpty())
            return failed(refusal);
        QString lockError;
        bool folderUnwritable = false;
        lock = platform::tryLockWriter(sourcePath, &lockError, &folderUnwritable);
        if (!lock && lockError.isEmpty())
            return failed(QStringLiteral("Another Sablecrest writer owns this file. Try again after it finishes."));
        if (!lock && folderUnwritable)
            return failed(unwritableFolderMessage(sourcePath));
        if (!lock)
            return failed(QStringLiteral("Could not create the writer lock %1: %2. The file was not changed.")
                              .arg(platform::writerLockPath(sourcePath), lockError));
    } else {
        if (platform::pathOccupied(destinationPath) || destinationPath == sourcePath
            || destinationPath == sourceInfo.absoluteFilePath())
            return failed(QStringLiteral("Choose a new filename. Sablecrest preserves the original and existing files."));
        if (destinationInfo.suffix().compare(sourceInfo.suffix(), Qt::CaseInsensitive) != 0)
            return failed(QStringLiteral("Keep the source file extension; Save Copy does not convert audio."));
        if (!destinationInfo.absoluteDir().exists())
            return failed(QStringLiteral("Choose an existing destination folder."));
    }

    // Read through one descriptor from here to the publication (a proof,
    // through the one its review's open read), opened without waiting: a
    // name that holds no regular file any more (or, for a proof, another
    // file than the one its review holds) reads as a change.
    HeldSource ownSource;
    HeldSource& held = proof ? *proof->held : ownSource;
    platform::UserFile opened;
    if (proof ? !held.namedBy(sourcePath) : !held.open(sourcePath, nullptr, &opened)) {
        if (proof || inPlace || opened.status != platform::UserFileStatus::Failed)
            return failed(words.sourceChanged);
        return failed(qt_error_string(opened.error));
    }
    QFile& source = held.file();
    // The version of the opened file before anything of it is read: a write
    // the user cancels calls the original unchanged while it keeps it.
    const platform::FileVersion openedVersion = platform::fileVersion(source);
    // From here on another program's open of the file for writing breaks the
    // lease (where one can be taken): a write in place then gives up as soon
    // as it looks, so that program goes on, and never replaces the file under
    // it; a copy proves the source by its hash instead. A proof reads under
    // the lease its review's open took.
    if (!proof)
        held.hold(token, inPlace ? LeaseBreak::Cancels : LeaseBreak::Releases);
    platform::SourceLease& lease = held.lease();
    const auto leaseBroke = [&] { return inPlace && lease.broken(); };
    const QString changedMeanwhile =
        QStringLiteral("The current file changed while preparing the write. Open it again.");
    // The staged checks and copies after the copy loop go by this token,
    // which a break of the lease sets at once in place: a step it cuts short
    // ends the write as a change.
    const CancelToken& steps = proof ? token : held.steps();
    const auto unlessBroken = [&](FileResult result) { return leaseBroke() ? failed(changedMeanwhile) : result; };
    if (source.size() != snapshot.size)
        return failed(words.sourceChanged);
    // Read before anything replaces the source.
    const QDateTime sourceModified = source.fileTime(QFileDevice::FileModificationTime);

    // The new leading tag, and proof that it carries what was asked for.
    QByteArray sourceTag;
    const EngineReply pass = inspectLeadingTag(source, sourceTag, draft);
    if (!replyOk(pass.object))
        return failed(pass.object.value(QLatin1String("error")).toString());
    const QByteArray newTag = pass.bytes;

    const QVariantMap requested =
        draft.contains(QStringLiteral("__id3")) ? draftValuesFromReply(pass.object) : draft;
    EngineReply inspection = inspectTagBytes(newTag);
    {
        QString message;
        const bool readBack =
            replyOk(inspection.object)
            && verifyReadback(requested, draftValuesFromReply(inspection.object), snapshot.format, message,
                              inspection.object.toVariantMap());
        if (!readBack)
            return failed(message.isEmpty() ? QStringLiteral("Metadata readback failed.") : message);
    }
    {
        FileSnapshot stagedView = snapshot;
        stagedView.audioOffset = newTag.size();
        stagedView.metadata = inspection.object.toVariantMap();
        QString message;
        if (!verifyStagedChapters(snapshot, draft, stagedView, token, message))
            return FileResult(message, token);
    }
    const bool chaptersInvolved = snapshot.metadata.value(QStringLiteral("chapterRecordCount")).toInt() > 0
                                  || !draft.value(QStringLiteral("__chapters")).toList().isEmpty();
    const bool planStaged = draft.contains(QStringLiteral("__id3v1"));
    const bool staged = draft.contains(QStringLiteral("__id3")) || planStaged
                        || snapshot.format != QLatin1String("MP3") || chaptersInvolved;

    if (inPlace && guards.preventEmptyWrite && clearsEveryStandardField(snapshot.values, requested))
        return failed(QStringLiteral("Clearing every standard field is blocked by Settings."));

    const bool oldTailPresent =
        reviewSecondaryTail(snapshot.trailingTag).object.value(QLatin1String("present")).toBool(false);
    const qint64 tailCut = planStaged && oldTailPresent ? kTailBytes : 0;
    QByteArray newTail;
    if (planStaged) {
        const EngineReply secondary = buildSecondaryTag(sourceTag, snapshot.trailingTag, draft);
        newTail = secondary.bytes;
        const QByteArray approved =
            Sha256::hash(newTag + newTail).toHex();
        if (!replyOk(secondary.object) || !secondary.object.value(QLatin1String("ready")).toBool(false)
            || approved != draft.value(QStringLiteral("__id3v1Expected")).toString().toLatin1())
            return failed(QStringLiteral("Secondary tag no longer matches its approved draft. Review again."));
    }
    const qint64 oldAudioOffset = qint64(pass.object.value(QLatin1String("audioOffset")).toDouble(0));

    // Where the output goes: straight into the replacement for a plain MP3
    // rewrite, otherwise through a staging file that is verified first.
    QSaveFile replacement(sourcePath);
    std::optional<QTemporaryFile> staging;
    if (inPlace) {
        QString reason;
        if (!platform::openAtomicReplacement(replacement, &reason))
            return failed(reason);
        if (staged)
            staging.emplace(platform::ownedStagingTemplate(sourceInfo.absolutePath(),
                                                           platform::StagingKind::ElementaryWrite, sourceInfo.suffix()));
    } else {
        if (!source.seek(oldAudioOffset))
            return failed(source.errorString());
        staging.emplace(platform::ownedStagingTemplate(destinationInfo.absolutePath(),
                                                       platform::StagingKind::MetadataCopy, destinationInfo.suffix()));
    }
    if (staging && !staging->open()) {
        if (!inPlace && platform::folderRefusesNewFiles(destinationInfo.absolutePath()))
            return failed(QStringLiteral("The folder %1 cannot be written. Choose another folder for the copy.")
                              .arg(destinationInfo.absolutePath()));
        return failed(staging->errorString());
    }
    QFileDevice& target = staging ? static_cast<QFileDevice&>(*staging) : replacement;
    if (!writeAll(target, newTag))
        return failed(target.errorString());

    const bool backingUp = inPlace && guards.backupBeforeWrite;
    // Preparing a staging name sweeps the folder: only for a backup that is made.
    QTemporaryFile backup(backingUp ? platform::ownedStagingTemplate(sourceInfo.absolutePath(),
                                                                     platform::StagingKind::Backup)
                                    : QString());
    if (backingUp && (!stageAllowed(hooks, MediaWriteStage::Backup) || !backup.open()))
        return failed(QStringLiteral("Could not create the required backup. The file was not changed."));
    const QByteArray prefix = sourceTag.left(oldAudioOffset);
    if (backingUp && !writeAll(backup, prefix))
        return failed(backup.errorString());

    Sha256 sourceHash;
    Sha256 outputHash;
    sourceHash.addData(prefix);
    outputHash.addData(newTag);
    if (!source.seek(oldAudioOffset))
        return failed(source.errorString());

    // Stream the audio unchanged; the whole source (tail included) goes to
    // the backup and the source hash, the tail being dropped from the output
    // only when a new one replaces it.
    const qint64 afterOffset = snapshot.size - oldAudioOffset;
    qint64 bytesRead = 0;
    // The proof of a plain MP3 rewrite is its leading tag read back, and
    // nothing reads its audio, which the write streams later under hashes of
    // its own. So the proof copy leaves the audio region unwritten (a hole of
    // its size) and ends with the opened file's final bytes (its ID3v1 tail
    // where there is one); the source proves itself unchanged since its open
    // hashed it by the lease held since before that open read it, not by a
    // second hash.
    const bool unhashedProof = proof && !staged && held.undisturbed();
    const qint64 keptTail = std::min<qint64>(afterOffset, snapshot.trailingTag.size());
    if (unhashedProof) {
        if (isCancelled(token))
            return cancelled(words.loopCancelled);
        if (!target.resize(newTag.size() + afterOffset - keptTail) || !target.seek(target.size())
            || !writeAll(target, snapshot.trailingTag.right(keptTail)))
            return failed(target.errorString());
        bytesRead = afterOffset;
    }
    while (!unhashedProof && !source.atEnd()) {
        if (isCancelled(token))
            return cancelled(words.loopCancelled);
        if (leaseBroke())
            return failed(changedMeanwhile);
        const QByteArray block = source.read(kFileBlockSize);
        if (block.isEmpty() || fileFailed(source))
            return failed(words.readFailed);
        if (bytesRead + block.size() > afterOffset)
            return failed(inPlace ? words.readFailed : words.sourceChanged);
        const qint64 audioLeft = qMax<qint64>(0, snapshot.size - tailCut - bytesRead - oldAudioOffset);
        const QByteArray audio = block.left(qMin<qint64>(block.size(), audioLeft));
        if (!writeAll(target, audio))
            return failed(target.errorString());
        outputHash.addData(audio);
        if (backingUp && !writeAll(backup, block))
            return failed(backup.errorString());
        sourceHash.addData(block);
        bytesRead += block.size();
    }
    if (unhashedProof) {
        if (source.size() != snapshot.size || !held.undisturbed())
            return failed(words.endMismatch);
    } else if (bytesRead != afterOffset || source.size() != snapshot.size
               || sourceHash.result() != snapshot.sha256) {
        return failed(words.endMismatch);
    }
    if (planStaged) {
        if (!writeAll(target, newTail))
            return failed(target.errorString());
        outputHash.addData(newTail);
    }
    // Empty for an unhashed proof, which no later step compares.
    const QByteArray outputSha = unhashedProof ? QByteArray() : outputHash.result();

    if (!inPlace) {
        if (isCancelled(token))
            return cancelled(QStringLiteral("Cancelled."));
        if (!staging->flush())
            return failed(staging->errorString());
    }

    const bool mp3 = snapshot.format == QLatin1String("MP3");
    std::optional<FileResult> stagedOpen;
    if (staged) {
        QString message;
        if (!verifyStagedConversion(*staging, newTag, outputSha, steps, message))
            return unlessBroken(FileResult(message, token));
    }
    if (!mp3) {
        // Non-MP3 streams carry an audio digest, so the staged file must keep
        // it. The staged conversion check above has just hashed this private,
        // unnamed file whole and found the output hash: the open takes that.
        FileResult opened =
            openStagedAudioFile(*staging, inPlace ? sourcePath : destinationPath, steps, StagedHash::FromCaller);
        if (!opened.ok)
            return unlessBroken(opened);
        opened.snapshot.sha256 = outputSha;
        if (opened.snapshot.sha256 != outputSha || opened.snapshot.audioDigest != snapshot.audioDigest)
            return failed(QStringLiteral("Elementary audio changed during metadata staging. Original preserved."));
        stagedOpen = std::move(opened);
    }

    QString backupPath;
    QString publishedPath;
    if (inPlace) {
        if (staged) {
            if (!staging->seek(0))
                return failed(staging->errorString());
            Sha256 transferHash;
            if (!copyAndHash(*staging, replacement, transferHash, steps)) {
                if (leaseBroke())
                    return failed(changedMeanwhile);
                if (isCancelled(token))
                    return cancelled(QStringLiteral("Cancelled before replacement."));
                return failed(QStringLiteral("Could not transfer verified conversion staging."));
            }
            if (transferHash.result() != outputSha)
                return failed(QStringLiteral("Conversion staging changed during transfer."));
        }
        // Their publication waits for these bytes to reach the device; the
        // source is hashed meanwhile.
        platform::startWriteback(replacement);
        if (backingUp)
            platform::startWriteback(backup);
        // The version of the file the replacement may replace, from the
        // descriptor. The lease held since before the leading tag and the
        // copy loop read the source vouches for its bytes; without it the
        // source is hashed through the descriptor, and once more after the
        // replacement has taken its name (see below).
        const platform::FileVersion sourceVersion = platform::fileVersion(source);
        const bool vouched = held.undisturbed();
        if (isCancelled(token))
            return cancelled(QStringLiteral("Cancelled."));
        // A plain MP3 rewrite goes from the copy loop straight to the
        // replacement: the leading tag read first and the loop's blocks
        // hashed to the snapshot's bytes, so under the lease the source is
        // not hashed again. The staged checks ran after the copy loop.
        std::optional<QByteArray> current;
        if (!staged || stageAllowed(hooks, MediaWriteStage::SourceCheck))
            current = vouched ? std::optional<QByteArray>(snapshot.sha256) : held.hash(snapshot.size, steps);
        const bool differs = current && (*current != snapshot.sha256 || !held.namedBy(sourcePath));
        // The user's cancel, whether or not it cut the hash short: the
        // original was only read, and its path still names the version the
        // write opened.
        if (!differs && !lease.broken() && isCancelled(token) && platform::fileVersion(sourcePath) == openedVersion)
            return cancelled(QStringLiteral("Cancelled before replacement. The original is unchanged."));
        if (!current || differs || lease.broken())
            return failed(changedMeanwhile);
        if (!replacement.flush())
            return failed(replacement.errorString());
        if (guards.preserveModifiedTime
            && !replacement.setFileTime(sourceModified, QFileDevice::FileModificationTime))
            return failed(QStringLiteral("Could not preserve modification time. The file was not replaced."));
        if (backingUp) {
            if (!backup.flush())
                return failed(backup.errorString());
            // The backup stands for the source, so it keeps the source's mode.
            if (!platform::keepModeOf(source, backup))
                return failed(QStringLiteral("Could not publish the backup. The current file was not replaced."));
            const QString name = backupNameFor(sourcePath, QDateTime::currentDateTimeUtc(),
                                               QUuid::createUuid().toString(QUuid::Id128));
            if (!stageAllowed(hooks, MediaWriteStage::Publication))
                return failed(QStringLiteral("Could not publish the backup. The current file was not replaced."));
            QString reason;
            if (!platform::publishWithoutReplace(backup, name, &reason))
                return failed(errno == ENAMETOOLONG
                                  ? QStringLiteral("Could not name the backup %1: %2. The current file was not replaced.")
                                        .arg(name, reason)
                                  : QStringLiteral("Could not publish the backup. The current file was not replaced."));
            platform::dropCachedPages(backup);
            backup.close();
            backupPath = name;
        }
        if (isCancelled(token))
            return withBackup(cancelled(QStringLiteral(
                                  "Cancelled before replacement. Any completed backup was retained.")),
                              backupPath);
        if (!stageAllowed(hooks, MediaWriteStage::AtomicReplacement))
            replacement.cancelWriting();
        QString reason;
        const platform::ReplacedFile replaced = held.replacedAs(sourceVersion, snapshot.size, snapshot.sha256, vouched);
        platform::ReplacementOutcome outcome;
        if (!platform::commitReplacement(replacement, &reason, replaced, &outcome)) {
            // Where the original's bytes are, when its name no longer holds it.
            const QString where =
                originalWhereabouts(outcome, source, sourcePath, backupPath, QDateTime::currentDateTimeUtc());
            if (outcome.changed)
                return withBackup(failed(changedMeanwhile + where), backupPath);
            return withBackup(failed(where.isEmpty()
                                         ? QStringLiteral("Atomic replacement failed; the original remains. %1")
                                               .arg(reason)
                                         : QStringLiteral("Atomic replacement failed (%1).").arg(reason) + where),
                              backupPath);
        }
    } else {
        if (staged) {
            if (isCancelled(token))
                return cancelled(QStringLiteral("Cancelled."));
            // Under the lease held since before the copy loop read it, the
            // source is the hashed bytes; otherwise it is hashed again.
            std::optional<QByteArray> current;
            if (stageAllowed(hooks, MediaWriteStage::SourceCheck))
                current = held.undisturbed() ? std::optional<QByteArray>(snapshot.sha256)
                                             : held.hash(snapshot.size, token);
            if (isCancelled(token))
                return cancelled(QStringLiteral("Cancelled."));
            if (!current || *current != snapshot.sha256 || !held.namedBy(sourcePath))
                return failed(QStringLiteral("The source changed during conversion. Reopen and review again."));
        }
        if (proof) {
            // Read back: the copy holds the new leading tag, whose reading
            // is the result, and is as long as the written file would be; an
            // unhashed proof ends with the final bytes it was given.
            const qint64 expectedSize =
                afterOffset + newTag.size() + (planStaged ? newTail.size() : 0) - tailCut;
            const bool readBack =
                staging->flush() && staging->seek(0) && staging->read(newTag.size()) == newTag
                && staging->size() == expectedSize
                && (!unhashedProof
                    || (staging->seek(expectedSize - keptTail)
                        && staging->read(keptTail) == snapshot.trailingTag.right(keptTail)));
            if (!readBack)
                return failed(QStringLiteral("Metadata readback failed."));
        }
        const QString publishFailure = QStringLiteral("Could not publish the copy. Choose a new writable filename.");
        // A temporary file is private; the published copy gets a new file's mode.
        if (!proof && !platform::applyPublishedMode(*staging))
            return failed(publishFailure);
        if (!proof
            && (!stageAllowed(hooks, MediaWriteStage::Publication)
                || !platform::publishWithoutReplace(*staging, destinationPath)))
            return failed(publishFailure);
        // The copy becomes the current file by the name it was published at
        // (its folder resolved, never the name itself), while that name holds it.
        if (!proof) {
            publishedPath = canonicalInFolder(destinationPath);
            if (publishedPath.isEmpty() || !platform::nameHolds(publishedPath, *staging))
                return failed(takenAfterPublication(destinationPath));
        }
        staging->close();
    }

    const QString resultPath = inPlace ? sourcePath : proof ? destinationPath : publishedPath;
    FileResult result;
    if (stagedOpen) {
        result = *stagedOpen;
        result.message.clear();
    } else {
        FileSnapshot& written = result.snapshot;
        inspection = inspectTagBytes(newTag);
        written.values = draftValuesFromReply(inspection.object);
        written.sha256 = outputSha;
        written.size = bytesRead + newTag.size() + (planStaged ? newTail.size() : 0) - tailCut;
        written.audioOffset = newTag.size();
        written.id3Version = newTag.size() > 3 ? quint8(newTag.at(3)) : 0;
        written.format = snapshot.format;
        written.technical = snapshot.technical;
        written.leadingTag = newTag;
        written.trailingTag = planStaged ? newTail : snapshot.trailingTag;
        written.metadata = inspection.object.toVariantMap();
        written.metadata.insert(QStringLiteral("id3v1"),
                                reviewSecondaryTail(written.trailingTag).object.toVariantMap());
    }
    result.ok = true;
    result.cancelled = false;
    result.committed = inPlace;
    result.backupPath = backupPath;
    result.snapshot.path = resultPath;

    if (inPlace && guards.verifyAfterWrite) {
        const std::optional<QByteArray> written = sha256OfFile(sourcePath, CancelToken());
        if (!written || *written != result.snapshot.sha256) {
            result.ok = false;
            result.message = namingBackup(QStringLiteral("Metadata was written, but the read-back verification "
                                                         "failed. Keep the backup and reopen the current file."),
                                          backupPath);
        }
    }
    return result;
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
