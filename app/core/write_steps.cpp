#include "core/write_steps.h"

#include <QUuid>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/admission.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

namespace sablecrest::detail {

QString openElsewhereMessage()
{
    return QStringLiteral("Another program has the file open for writing, so it was not replaced. Close the file in "
                          "that program and write again.");
}

QString openedAgainAndAgainMessage()
{
    return QStringLiteral("Another program keeps opening the file for writing, so it was not replaced. Write again "
                          "when it stops.");
}

WriteSteps::WriteSteps(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                       bool inPlace, const WriteGuards& guards, const CancelToken& token, const MediaWriteHooks& hooks,
                       const ProofCopy* proof, Wording wording)
    : m_snapshot(snapshot), m_draft(draft), m_inPlace(inPlace), m_guards(guards), m_token(token), m_hooks(hooks),
      m_proof(inPlace ? nullptr : proof), m_sourcePath(snapshot.path), m_sourceInfo(snapshot.path),
      m_destinationInfo(destination), m_words(std::move(wording)), m_held(m_proof ? *m_proof->held : m_ownSource),
      m_replacement(snapshot.path), m_backingUp(inPlace && guards.backupBeforeWrite)
{
}

WriteSteps::~WriteSteps()
{
    if (m_backupHeld >= 0)
        ::close(m_backupHeld);
}

WriteSteps::Step WriteSteps::lockWriter()
{
    QString lockError;
    bool folderUnwritable = false;
    m_lock = platform::tryLockWriter(m_sourcePath, &lockError, &folderUnwritable);
    if (!m_lock && lockError.isEmpty())
        return refusal(m_words.writerHolds);
    if (!m_lock && folderUnwritable)
        return refusal(unwritableFolderMessage(m_sourcePath));
    if (!m_lock)
        return refusal(m_words.lockUncreatable.arg(platform::writerLockPath(m_sourcePath), lockError));
    return {};
}

bool WriteSteps::openSource(platform::UserFile* found)
{
    // Opened without waiting and never through a link, whatever was put at
    // the source's name since (another file, a FIFO) is refused unread, and
    // every later look at the name asks whether it still holds this very
    // file. A proof reads the descriptor its review's open read.
    return m_proof ? m_held.namedBy(m_sourcePath) : m_held.open(m_sourcePath, nullptr, found);
}

WriteSteps::Step WriteSteps::holdSource()
{
    QFile& source = m_held.file();
    if (source.size() != m_snapshot.size)
        return refusal(m_words.sourceChanged);
    // Read before anything replaces the source.
    m_sourceModified = source.fileTime(QFileDevice::FileModificationTime);
    // A write the user cancels calls the original unchanged while its path
    // still names this version.
    m_openedVersion = platform::fileVersion(source);
    // From here on another program's open of the file for writing breaks
    // the lease (where one can be taken), which is let go of at once, so
    // that program goes on; the write then proves the source by its hash.
    // A proof reads under the lease its review's open took.
    if (!m_proof)
        m_held.hold();
    return {};
}

bool WriteSteps::beginBackup()
{
    if (!m_backingUp)
        return true;
    // Preparing a staging name sweeps the folder: only for a backup that is made.
    m_backup.setFileTemplate(platform::ownedStagingTemplate(m_sourceInfo.absolutePath(), platform::StagingKind::Backup));
    return stageAllowed(m_hooks, MediaWriteStage::Backup) && platform::openStaging(m_backup);
}

WriteSteps::Step WriteSteps::publishBackup()
{
    if (!m_backingUp)
        return {};
    if (!m_backupComplete)
        return refusal(m_words.backupUncreatable);
    // The backup stands for the source, so it keeps the source's mode.
    if (!platform::keepModeOf(m_held.file(), m_backup))
        return refusal(m_words.backupUnpublished);
    const QString name = backupNameFor(
        m_sourcePath, m_words.backupStampUtc ? QDateTime::currentDateTimeUtc() : QDateTime::currentDateTime(),
        QUuid::createUuid().toString(QUuid::Id128));
    if (m_words.publicationIsBackup && !stageAllowed(m_hooks, MediaWriteStage::Publication))
        return refusal(m_words.backupUnpublished);
    QString reason;
    if (!platform::publishWithoutReplace(m_backup, name, &reason))
        return refusal(errno == ENAMETOOLONG ? m_words.backupUnnamed.arg(name, reason) : m_words.backupUnpublished);
    platform::dropCachedPages(m_backup);
    // Held again through the name it was published at, while that holds it
    // (a file made without a name keeps telling that one through its own
    // descriptor).
    struct stat published {};
    if (::fstat(m_backup.handle(), &published) == 0) {
        const platform::ExpectedFile expected = platform::ExpectedFile::identityOf(published);
        platform::UserFileRequest request;
        request.expected = &expected;
        const platform::UserFile held = platform::openUserFile(QFile::encodeName(name).constData(), request);
        m_backupHeld = held.opened() ? held.fd : -1;
    }
    m_backup.close();
    m_backupPath = name;
    return {};
}

QString WriteSteps::backupWhereItIs() const
{
    if (m_backupPath.isEmpty() || m_backupHeld < 0 || platform::nameHolds(m_backupPath, m_backupHeld))
        return m_backupPath;
    const QString now = platform::currentPathOf(m_backupHeld);
    return now.isEmpty() ? m_backupPath : now;
}

bool WriteSteps::keepModifiedTime()
{
    return !m_guards.preserveModifiedTime
           || m_replacement.setFileTime(m_sourceModified, QFileDevice::FileModificationTime);
}

WriteSteps::Step WriteSteps::proveSource()
{
    if (!m_sourceProven)
        return {};
    // The version of the file the replacement may replace.
    m_sourceVersion = platform::fileVersion(m_held.file());
    // The lease held since before anything of the source was read (a
    // proof's, since before its review's open read it) vouches for its
    // bytes; without it the source is hashed through the descriptor, and
    // the replacement proves it once more right before it takes its name.
    const bool vouched = m_held.undisturbed();
    if (m_sourceCheckHooked && !stageAllowed(m_hooks, MediaWriteStage::SourceCheck))
        return unlessStopped(refusalNamingBackup(m_words.changed));
    if (vouched) {
        if (!m_held.namedBy(m_sourcePath) || isCancelled(m_token))
            return unlessStopped(refusalNamingBackup(m_words.changed));
        return {};
    }
    const std::optional<QByteArray> current = m_held.hash(m_snapshot.size, m_token);
    // Hashed to its end, the original tells for itself whether it changed.
    if (current && (*current != m_snapshot.sha256 || !m_held.namedBy(m_sourcePath)))
        return refusalNamingBackup(m_words.changed);
    if (!current || isCancelled(m_token))
        return unlessStopped(refusalNamingBackup(m_words.changed));
    return {};
}

WriteSteps::Step WriteSteps::publish()
{
    if (m_inPlace) {
        if (Step ended = beforeReplacement())
            return ended;
        const platform::ReplacedFile replaced =
            m_held.replacedAs(m_sourcePath, m_sourceVersion, m_snapshot.size, m_snapshot.sha256, m_token);
        platform::ReplacementOutcome outcome;
        QString reason;
        if (!platform::commitReplacement(m_replacement, &reason, replaced, &outcome)) {
            if (outcome.cancelled)
                return cancelledBeforeReplacement();
            if (outcome.openElsewhere || outcome.openedAgainAndAgain) {
                const QString message = outcome.openElsewhere ? openElsewhereMessage() : openedAgainAndAgainMessage();
                FileResult refused = refusal(namingBackup(message, m_backupPath));
                refused.backupPath = m_backupPath;
                return refused;
            }
            // Where the original's bytes are, when its name no longer holds it.
            const QString where = originalWhereabouts(
                outcome, m_held.file(), m_sourcePath, m_backupPath,
                m_words.backupStampUtc ? QDateTime::currentDateTimeUtc() : QDateTime::currentDateTime());
            // Another program's file that had to leave the song's name again
            // is never left hidden: the message names where it was kept.
            return refusalNamingBackup((outcome.changed ? m_words.changed + where : replacementFailure(reason, where))
                                       + keptVersionSentence(outcome.keptAs));
        }
        m_publishedPath = m_sourcePath;
        return {};
    }
    // A proof copy is read back and dropped, never named.
    m_publishedPath = m_destinationInfo.absoluteFilePath();
    if (m_proof)
        return {};
    QFileDevice& output = copyOutput();
    // A temporary file is private; the published copy gets a new file's mode.
    if (!stageAllowed(m_hooks, MediaWriteStage::Publication) || !platform::applyPublishedMode(output)
        || !platform::publishWithoutReplace(output, m_publishedPath))
        return refusalNamingBackup(m_words.copyUnpublished);
    // The copy becomes the current file by the name it was published at
    // (its folder resolved, never the name itself), while that name holds it.
    m_publishedPath = canonicalInFolder(m_destinationInfo.absoluteFilePath());
    if (m_publishedPath.isEmpty() || !platform::nameHolds(m_publishedPath, output))
        return refusal(takenAfterPublication(m_destinationInfo.absoluteFilePath()));
    output.close();
    return {};
}

FileResult WriteSteps::endedBy(FileResult result) const
{
    if (!m_inPlace || result.ok || result.cancelled || !nameGone(m_sourcePath))
        return result;
    // The backup went with the song's folder where that was moved.
    if (result.backupPath == m_backupPath)
        result.backupPath = backupWhereItIs();
    result.message = namingBackup(goneMessage(m_sourcePath), result.backupPath);
    return result;
}

FileResult WriteSteps::cancelledBeforeReplacement() const
{
    return unlessStopped(refusalNamingBackup(m_words.changed));
}

FileResult WriteSteps::unlessStopped(FileResult result) const
{
    if (!isCancelled(m_token) || platform::fileVersion(m_sourcePath) != m_openedVersion)
        return result;
    if (!m_inPlace)
        return FileResult(QStringLiteral("Cancelled."), m_token);
    return FileResult(namingBackup(QStringLiteral("Cancelled before replacement. The original is unchanged."),
                                   m_backupPath),
                      m_token, m_backupPath);
}

}  // namespace sablecrest::detail
