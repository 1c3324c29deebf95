// Background file jobs: one at a time on the global pool, results applied on
// the GUI thread; installing a new snapshot; dropping reviews nobody staged.

#include "document/audio_document.h"

#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "core/admission.h"

namespace {

// The status of a finished structure check or MP4 chapter copy.
QString structureCheckStatus(const QString& kind, const QString& outputPath)
{
    if (kind == QLatin1String("mp4-chapter-repair-copy"))
        return QStringLiteral("Rebuilt MP4 chapter-list copy saved. The original file is unchanged: ") + outputPath;
    if (kind == QLatin1String("mp4-chapter-track-copy"))
        return QStringLiteral("Rebuilt MP4 chapter text-track copy saved. The original file is unchanged: ")
               + outputPath;
    if (kind == QLatin1String("mp4-chapter-title-copy"))
        return QStringLiteral("Edited MP4 chapter-title copy saved. The original file is unchanged: ") + outputPath;
    if (kind == QLatin1String("mp4-chapter-edit-copy"))
        return QStringLiteral("Edited MP4 chapter copy saved. The original file and its media bytes are unchanged: ")
               + outputPath;
    // Reached for "structure-check", and for any "mp4-chapter-" kind not matched above, since
    // finishOperation picks its callers by that prefix.
    return QStringLiteral("Structure check complete. Review its scope and findings.");
}

}  // namespace

void AudioDocument::cancelOperation()
{
    // Only raises the flag the job polls. The window stays busy until the job returns and
    // finishOperation runs, so a job that was already past its last check can still end as a
    // success.
    if (m_cancelToken)
        m_cancelToken->store(true);
}

void AudioDocument::setExternalBusy(bool busy)
{
    if (busy == m_externalBusy)
        return;
    m_externalBusy = busy;
    emit busyChanged();
    // An action held back by the outside work gets its turn here. continuePending checks busy()
    // itself, so this call does nothing if something else still keeps the document busy.
    if (!busy)
        continuePending();
}

void AudioDocument::beginOperation(const QString& kind)
{
    m_jobRunning = true;
    emit busyChanged();
    // Starters refuse while busy, so the one live connection always carries
    // the kind of the job that produces the next result.
    QObject::disconnect(&m_watcher, nullptr, this, nullptr);
    connect(&m_watcher, &QFutureWatcher<sablecrest::FileResult>::finished, this,
            [this, kind] { finishOperation(kind); });
}

void AudioDocument::runJob(const QString& kind, const QString& startStatus,
                           std::function<sablecrest::FileResult()> job)
{
    // The finished signal is connected before the future is set, so even a job that ends at once
    // is reported. The result comes back through the watcher, which keeps finishOperation off the
    // pool thread.
    beginOperation(kind);
    setStatus(startStatus, QString());
    m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(job)));
}

void AudioDocument::finishOperation(const QString& kind)
{
    const sablecrest::FileResult result = m_watcher.future().result();
    // Screening clears m_jobRunning itself and may go straight on into the open of the first file
    // that passed, so none of the steps below apply to it.
    if (kind == QLatin1String("screen")) {
        finishScreening(result);
        return;
    }
    // When another candidate is started, its job is already running under a new connection.
    // Returning here keeps m_jobRunning set; clearing it below would let a second job start beside
    // the open.
    if (kind == QLatin1String("open") && openNextCandidate(result))
        return;
    m_jobRunning = false;
    emit busyChanged();
    // The structure check and the MP4 copies never report a backup: they
    // leave the last one shown. Announced with the status change below.
    const bool checkKind = kind == QLatin1String("structure-check") || kind.startsWith(QLatin1String("mp4-chapter-"));
    // Replaced on failure too, so a backup path from an earlier write doesn't linger after a later
    // job that made none.
    if (!checkKind)
        m_lastBackupPath = result.backupPath;

    if (result.ok) {
        if (kind == QLatin1String("open")) {
            m_lastChangeKind = kind;
            m_openFailures.remove(result.snapshot.path);
            // Cleared before the install, whose filesChanged then shows the list positioned on the
            // opened file and no longer on one that failed.
            m_listPath.clear();
            installSnapshot(result.snapshot);
            // One of these statuses is set first because setOpenRefusals then keeps m_status as it
            // is and adds the skipped files as the error text. Without refusals it changes
            // nothing.
            if (legacyConversionRequired())
                setStatus(QStringLiteral("Original tag is read only. Review Compatibility before saving or editing."),
                          QString());
            else if (sourceReadOnly())
                setStatus(QStringLiteral("Metadata is read only. An unchanged Save Copy keeps exact tag bytes."),
                          QString());
            else
                setStatus(QStringLiteral("Ready to edit."), QString());
            // The files of the selection that gave way to this one are named.
            setOpenRefusals(m_status);
        } else if (kind == QLatin1String("write")) {
            m_lastChangeKind = kind;
            installSnapshot(result.snapshot);
            if (m_lastBackupPath.isEmpty())
                setStatus(QStringLiteral("Metadata written to the current file."), QString());
            else
                setStatus(QStringLiteral("Metadata written. Original backup: %1")
                              .arg(QFileInfo(m_lastBackupPath).fileName()),
                          QString());
        } else if (kind == QLatin1String("save")) {
            m_lastChangeKind = kind;
            // Must come before the install, which overwrites m_snapshot: the key is the new copy,
            // the value the file it was saved from. goneCopyMessage follows these links back.
            m_copiedFrom.insert(result.snapshot.path, m_snapshot.path);
            installSnapshot(result.snapshot);
            setStatus(QStringLiteral("Saved a new copy. The original was preserved. This window now edits the "
                                     "copy, %1.")
                          .arg(QFileInfo(result.snapshot.path).fileName()),
                      QString());
        } else if (checkKind) {
            m_structureCheck = result.structureCheck;
            emit structureCheckChanged();
            setStatus(structureCheckStatus(kind, result.outputPath), QString());
        } else if (kind == QLatin1String("compatibility") || kind == QLatin1String("secondary")
                   || kind == QLatin1String("dff-native")) {
            applyReviewResult(kind, result);
        } else if (kind == QLatin1String("artwork-import")) {
            // This branch leaves early because the common end would report result.ok, which is
            // true here although the draft took no artwork.
            if (!mergeImportedArtwork(result.artwork)) {
                // The file was read, but the draft's limits refused it.
                emit operationFinished(kind, false);
                continuePending();
                return;
            }
        } else if (kind == QLatin1String("artwork-extract")) {
            setStatus(QStringLiteral("Artwork extracted to ") + result.outputPath, QString());
        } else if (kind == QLatin1String("lyrics-import")) {
            m_lyricImport = result.lyricsImport;
            emit lyricImportChanged();
            setStatus(QStringLiteral("Review LRC headers and timestamp offsets before adding lyrics."), QString());
        } else if (kind == QLatin1String("lyrics-export")) {
            setStatus(QStringLiteral("Lyrics exported to ") + result.outputPath, QString());
        }
    } else {
        if (kind == QLatin1String("compatibility"))
            restoreShownCompatibility();
        m_artworkReplaceIndex = -1;
        // Tested before the plain cancel, whose message says the files were preserved. That would
        // be untrue once the new file is in place.
        if (result.cancelled && result.committed) {
            // The file was replaced; only the check of what was written was
            // cut short. The window shows the file as it now is.
            if (kind == QLatin1String("write") && !result.snapshot.path.isEmpty()) {
                m_lastChangeKind = kind;
                installSnapshot(result.snapshot);
            }
            setStatus(QStringLiteral("Metadata written. Its verification was cancelled."), result.message);
        } else if (result.cancelled)
            setStatus(QStringLiteral("Cancelled. Files were preserved."), result.message);
        else if (kind == QLatin1String("open") && !m_openRefusals.isEmpty())
            setOpenRefusals(QStringLiteral("Could not %1 the file.").arg(kind));
        else if (const QString gone = kind == QLatin1String("write") || kind == QLatin1String("save")
                                          ? goneCopyMessage()
                                          : QString();
                 !gone.isEmpty())
            setStatus(QStringLiteral("Could not %1 the file.").arg(kind), gone);
        else
            setStatus(QStringLiteral("Could not %1 the file.").arg(kind), result.message);
        // A list left here would be taken by the next install: saving a copy after a failed open
        // would swap the file list for the selection that never opened.
        m_incomingFiles.clear();
        // The write released the player's source when it started.
        if (kind == QLatin1String("write"))
            setPreviewSource(QString());
    }

    // Sent before the pending action goes on, so listeners hear the end of this job before a
    // following open begins.
    emit operationFinished(kind, result.ok);

    // With a close pending during a save, success leads on to the close and a cancel asks again if
    // edits remain unsaved. A real failure drops the close, so the window stays open with its
    // draft.
    if (m_pendingAction != PendingAction::None) {
        if (result.ok || result.cancelled)
            continuePending();
        else
            dropPendingAction();
    }
}

void AudioDocument::installSnapshot(const sablecrest::FileSnapshot& snapshot)
{
    m_processedPreview = false;
    m_player.stop();
    m_player.setSource(QUrl());
    m_playbackError.clear();
    resetVisualizer();

    // Has to run while m_snapshot still holds the old path, which is how the current row is found.
    // With a.flac open in [a.flac, b.flac], installing the copy c.flac gives [c.flac, b.flac].
    updateFileListForInstall(snapshot.path);

    m_structureCheck.clear();
    emit structureCheckChanged();

    m_snapshot = snapshot;
    m_draft = m_snapshot.values;

    // Repairs and reviews, staged ones included, were made against the previous snapshot and must
    // not carry over to the new one.
    m_chapterRepair = {};
    clearCompatibilityReview();
    clearSecondaryReview();
    clearDffNativeReview();

    // Waits until m_snapshot is replaced, because listeners asking for the current index get it by
    // looking up m_snapshot.path in the list.
    emit filesChanged();

    // The open already probed the file: the player starts from what it found.
    m_player.setSource(QUrl::fromLocalFile(m_snapshot.path),
                       sablecrest::KnownAudio::fromTechnical(m_snapshot.technical));

    emit documentChanged();
    emit fieldsChanged();
    emit transportChanged();
}

QString AudioDocument::goneCopyMessage() const
{
    const QString copy = m_snapshot.path;
    if (!m_copiedFrom.contains(copy) || !sablecrest::nameGone(copy))
        return {};
    // A copy saved from a copy that is gone as well: the file that one was
    // saved from, and so on.
    QString original = m_copiedFrom.value(copy);
    // If b was saved from a and c from b, and both b and c are gone, the walk goes from b to a and
    // names a. The step limit ends it when copies were saved back over each other's names, as in a
    // to b and b to a.
    for (int step = 0; step < m_copiedFrom.size() && sablecrest::nameGone(original) && m_copiedFrom.contains(original);
         ++step)
        original = m_copiedFrom.value(original);
    // Even the end of the chain is gone, so there is no file to point to; the caller then shows
    // the job's own message.
    if (sablecrest::nameGone(original))
        return {};
    return QStringLiteral("The copy %1 is gone: it was moved or deleted. Open the original, %2, again to go on.")
        .arg(copy, original);
}

void AudioDocument::clearCompatibilityReview()
{
    m_compatibility = {};
    emit compatibilityChanged();
}

void AudioDocument::clearSecondaryReview()
{
    m_secondary = {};
    emit secondaryChanged();
}

void AudioDocument::clearDffNativeReview()
{
    m_dffNative = {};
    emit dffNativeChanged();
}

// Each review is judged by itself, so a staged one survives while its unstaged neighbours are
// dropped.
void AudioDocument::dropUnstagedReviews()
{
    // A review only previewed can never be staged against another draft.
    if (!compatibilityStaged())
        clearCompatibilityReview();
    if (!secondaryStaged())
        clearSecondaryReview();
    if (!dffNativeStaged())
        clearDffNativeReview();
}

// Works from the snapshot in memory without reading the file again. Unlike dropUnstagedReviews it
// drops staged reviews too. resolvePending calls it for "discard" before continuePending, which
// would otherwise stop again at the unsaved draft.
void AudioDocument::revertDraft()
{
    m_draft = m_snapshot.values;
    m_chapterRepair = {};
    clearCompatibilityReview();
    clearSecondaryReview();
    clearDffNativeReview();
    m_lastChangeKind = QStringLiteral("revert");
    emit fieldsChanged();
    emit documentChanged();
    setStatus(QStringLiteral("Edits reverted."), QString());
}
