/*
 * Runs reviews, applies and undos one at a time on pool threads and publishes their rows, status
 * and progress on the GUI thread. A start passes canStart, makes a fresh cancel token, calls
 * beginOperation and then hands the future to the one watcher, whose finished signal leads to
 * finishOperation. A good review sets m_reviewed, which an apply needs and uses up. An undo is a
 * review of the journal followed by the same apply, told apart by m_undoing.
 */
#include "rename/rename_session.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "document/audio_document.h"
#include "rename/batch_session.h"
#include "core/file_workers.h"
#include "rename/job_result.h"

using sablecrest::RenameResult;
using sablecrest::RenameRow;
using sablecrest::RenameUndoEntry;

RenameSession::RenameSession(AudioDocument* document, BatchSession* batch)
    : QObject(nullptr), m_document(document), m_batch(batch), m_reviewSettings(reviewSettings(*document))
{
    // These connections drop the shown rows when what they were built from changes. While a job
    // runs they have no effect, because invalidate() returns at once.
    connect(m_document, &AudioDocument::filesChanged, this, &RenameSession::invalidate);
    connect(m_document, &AudioDocument::documentChanged, this, &RenameSession::invalidate);
    connect(m_document, &AudioDocument::settingsChanged, this, [this] {
        // Not every settings change makes a review stale; rows are dropped only when
        // takeReviewSettings reports a difference.
        if (takeReviewSettings(*m_document, m_reviewSettings))
            invalidate();
    });
    connect(m_document, &AudioDocument::fieldsChanged, this, [this] {
        if (m_document->dirty())
            invalidate();
    });
    connect(m_batch, &BatchSession::selectionChanged, this, &RenameSession::invalidate);
    connect(m_document, &AudioDocument::cancelPreparationWork, this, &RenameSession::cancel);
}

// The order matters: the token asks the job to stop, the disconnect keeps its end from calling
// finishOperation on a dying object, and the wait keeps the members alive until the worker is
// done.
RenameSession::~RenameSession()
{
    cancel();
    m_watcher.disconnect(this);
    m_watcher.waitForFinished();
}

QVariantList RenameSession::rows() const
{
    QVariantList rows;
    for (const RenameRow& row : m_rows)
        rows.append(row.row);
    return rows;
}

int RenameSession::readyCount() const
{
    return int(std::count_if(m_rows.cbegin(), m_rows.cend(), [](const RenameRow& row) { return row.ready; }));
}

bool RenameSession::setting(const char* key) const
{
    return m_document->settings().value(QString::fromLatin1(key)).toBool();
}

// More than a question: with an unsaved draft it also writes the status and emits changed(), so
// callers simply return on false.
bool RenameSession::canStart()
{
    if (m_busy || m_document->busy())
        return false;
    if (m_document->dirty()) {
        m_status = QStringLiteral("Save or revert the current Meta draft before renaming. Your draft is preserved.");
        emit changed();
        return false;
    }
    return true;
}

// Asked by both requestApply and confirmApply, since the rows or the document may have changed
// while the confirmation was open.
bool RenameSession::applyAllowed() { return canStart() && m_reviewed && readyCount() > 0; }

void RenameSession::invalidate()
{
    // A running job still needs m_undoing, and its result will replace the rows anyway.
    if (m_busy)
        return;
    const bool hadRows = !m_rows.isEmpty();
    m_rows.clear();
    m_status.clear();
    m_reviewed = false;
    m_confirmationPending = false;
    m_undoing = false;
    emit changed();
    // The rows are gone, and with them what the review had read.
    if (hadRows)
        sablecrest::returnFreedMemory();
}

void RenameSession::review(int scope, const QVariantMap& rules)
{
    if (!canStart())
        return;
    invalidate();
    QStringList paths;
    const QVariantList files = m_document->files();
    const QStringList selected = m_batch->selectedPaths();
    // Scope 0 is the open document, 1 the batch selection and 2 the whole list; paths keep the
    // document's order, not the order of selection. Any other scope, or no match, sends an empty
    // list, which previewRenames answers with its error text.
    if (scope == 0) {
        if (m_document->loaded())
            paths.append(m_document->filePath());
    } else if (scope == 1 || scope == 2) {
        for (const QVariant& entry : files) {
            const QString path = entry.toMap().value(QStringLiteral("path")).toString();
            if (scope == 2 || selected.contains(path))
                paths.append(path);
        }
    }
    const bool pairCdg = setting("renamePairedCdg");
    // A new token for each job: the last one may already be set and would stop this job at once.
    m_cancel = sablecrest::makeCancelToken();
    beginOperation(QStringLiteral("review"));
    m_status = QStringLiteral("Checking names, collisions and source files…");
    emit changed();
    // The job gets copies of the paths and rules, so later changes on the GUI thread do not reach
    // it.
    m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &sablecrest::previewRenames, paths, rules,
                                          pairCdg, m_cancel, progressReporter()));
}

void RenameSession::reviewUndo()
{
    if (!canStart() || m_undoJournal.isEmpty())
        return;
    invalidate();
    // Set after invalidate(), which clears it, and before beginOperation, which chooses its
    // progress text by it.
    m_undoing = true;
    m_cancel = sablecrest::makeCancelToken();
    beginOperation(QStringLiteral("review"));
    m_status = QStringLiteral("Checking the last rename for undo…");
    emit changed();
    m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &sablecrest::reviewRenameUndo,
                                          m_undoJournal, m_cancel, progressReporter()));
}

void RenameSession::requestApply()
{
    if (!applyAllowed())
        return;
    if (setting("confirmRename")) {
        m_confirmationPending = true;
        emit changed();
        return;
    }
    confirmApply();
}

void RenameSession::confirmApply()
{
    if (!applyAllowed())
        return;
    RenameResult reviewed;
    // invalidate() is not called on this path: it would drop these rows and clear m_undoing, which
    // finishOperation needs to tell an undo from a rename.
    reviewed.rows = m_rows;
    // A review can be applied once; the next apply needs a new one.
    m_reviewed = false;
    m_document->releasePlaybackSource();
    m_cancel = sablecrest::makeCancelToken();
    beginOperation(QStringLiteral("apply"));
    m_status = QStringLiteral("Renaming reviewed files…");
    emit changed();
    m_watcher.setFuture(
        QtConcurrent::run(QThreadPool::globalInstance(), &sablecrest::applyRenames, reviewed, m_cancel,
                          progressReporter()));
}

void RenameSession::cancelConfirmation()
{
    m_confirmationPending = false;
    emit changed();
}

// Only raises the flag. The session stays busy until the job has noticed it and returned. The
// token is null before the first job.
void RenameSession::cancel()
{
    if (m_cancel)
        m_cancel->store(true);
}

sablecrest::FileProgress RenameSession::progressReporter()
{
    return m_progress.reporter(this, [this] { emit progressChanged(); });
}

QString RenameSession::statusSummary() const
{
    return sablecrest::statusCounts(rows());
}

void RenameSession::beginOperation(const QString& kind)
{
    if (kind == QStringLiteral("review"))
        m_progress.begin(m_undoing ? QStringLiteral("Checking %1 of %2 renames…")
                                   : QStringLiteral("Reviewing %1 of %2 files…"));
    else
        m_progress.begin(m_undoing ? QStringLiteral("Undoing %1 of %2 renames…")
                                   : QStringLiteral("Renaming %1 of %2 files…"));
    emit progressChanged();
    // Set before the document is told, so signals raised by that call find the session busy and do
    // not drop the rows.
    m_busy = true;
    m_confirmationPending = false;
    m_document->setExternalBusy(true);
    emit changed();
    // Leaves one connection per job, so finishOperation runs once with this job's `kind`. It is
    // made before setFuture, so even a job that ends at once is not missed.
    m_watcher.disconnect(this);
    connect(&m_watcher, &QFutureWatcher<RenameResult>::finished, this, [this, kind] { finishOperation(kind); });
}

void RenameSession::finishOperation(const QString& kind)
{
    const RenameResult result = sablecrest::takeJobResult(m_watcher, this);
    m_rows = result.rows;
    if (kind == QStringLiteral("apply")) {
        // The batch and the document follow the moved files even when some rows failed, because
        // `renamed` lists what really moved.
        m_batch->updatePaths(result.renamed);
        m_document->applyRenamedPaths(result.renamed);
        m_document->setPreviewSource(QString());
        if (m_undoing) {
            // Steps whose file is back at its old name leave the journal.
            for (RenameUndoEntry& entry : m_undoJournal)
                for (qsizetype i = entry.size() - 1; i >= 0; --i)
                    if (result.renamed.value(entry.at(i).target).toString() == entry.at(i).source
                        && result.renamed.contains(entry.at(i).target))
                        entry.removeAt(i);
            // An entry that was only partly undone keeps its remaining steps and can be tried
            // again; one with nothing left goes.
            m_undoJournal.removeIf([](const RenameUndoEntry& entry) { return entry.isEmpty(); });
        } else if (!result.undo.isEmpty()) {
            // Replaces the whole journal, so only the last rename can be undone. A rename that
            // moved nothing leaves the earlier journal in place.
            m_undoJournal = result.undo;
        }
    }
    // False after an apply, and after a cancelled or refused review, whose rows are shown but
    // cannot be applied.
    m_reviewed = kind == QStringLiteral("review") && result.error.isEmpty();
    if (!result.error.isEmpty())
        m_status = result.error;
    else if (kind == QStringLiteral("review"))
        m_status = QStringLiteral("%1 file(s) ready. Check the before/after names before applying.").arg(readyCount());
    else
        m_status = QStringLiteral(
            "Finished. Check each result; completed renames remain if another file fails or work is cancelled.");
    // Cleared after the batch and document have their new paths: signals they raise meanwhile meet
    // a busy session and do not wipe the rows just set.
    m_busy = false;
    emit changed();
    m_document->setExternalBusy(false);
    // Sent last, when the session can take a new job. The flag tells whether the job as a whole
    // ran: it is true for an apply with failed rows, since applyRenames reports those in the rows
    // alone.
    emit operationFinished(kind, result.error.isEmpty());
}
