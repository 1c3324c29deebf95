/*
 * Runs batch metadata jobs for the GUI: a review fills the rows, and an apply writes the ready
 * ones. Both kinds of job go through beginOperation, run on the global thread pool with a fresh
 * cancel token and end in finishOperation, which replaces the rows. An apply needs a finished
 * review that still stands; a change to the selection, the file list, the review settings or the
 * document's draft discards it through invalidate. While a job runs, m_busy turns invalidate into
 * a no-op and refuses new jobs and selections.
 */
#include "rename/batch_session.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "document/audio_document.h"
#include "core/file_workers.h"
#include "rename/job_result.h"

namespace {

// After a cancelled write: how many files the cancel left unwritten.
QString cancelNote(const QList<sablecrest::BatchItem>& items)
{
    qsizetype stopped = 0;
    for (const sablecrest::BatchItem& item : items) {
        const QString status = item.row.value(QStringLiteral("status")).toString();
        if (status == QLatin1String("Cancelled") || status == QLatin1String("Not written"))
            ++stopped;
    }
    // Starts with a space because finishOperation appends it directly to a finished sentence.
    return stopped == 0 ? QString() : QStringLiteral(" Cancelled: %1 file(s) not written.").arg(stopped);
}

}  // namespace

using sablecrest::BatchItem;
using sablecrest::BatchResult;

QVariantMap reviewSettings(const AudioDocument& document)
{
    QVariantMap settings = document.settings();
    // Left in, a change of text size would count as a difference in takeReviewSettings and discard
    // a valid review.
    settings.remove(QStringLiteral("fontAdjustment"));
    return settings;
}

bool takeReviewSettings(const AudioDocument& document, QVariantMap& kept)
{
    QVariantMap settings = reviewSettings(document);
    if (settings == kept)
        return false;
    kept = std::move(settings);
    return true;
}

BatchSession::BatchSession(AudioDocument* document)
    : QObject(nullptr), m_document(document), m_reviewSettings(reviewSettings(*document))
{
    connect(m_document, &AudioDocument::filesChanged, this, &BatchSession::handleFilesChanged);
    connect(m_document, &AudioDocument::settingsChanged, this, [this] {
        if (takeReviewSettings(*m_document, m_reviewSettings))
            invalidate();
    });
    // Only an unsaved draft outdates the rows; a field change that leaves the document clean keeps
    // them.
    connect(m_document, &AudioDocument::fieldsChanged, this, [this] {
        if (!m_busy && m_document->dirty())
            invalidate();
    });
    connect(m_document, &AudioDocument::cancelPreparationWork, this, &BatchSession::cancel);
}

BatchSession::~BatchSession()
{
    // The order matters: the token lets the job stop early, the disconnect keeps finishOperation
    // from running on a dying object, and the wait holds that object alive while workers can still
    // post progress to it.
    cancel();
    m_watcher.disconnect(this);
    m_watcher.waitForFinished();
}

QVariantList BatchSession::rows() const
{
    QVariantList rows;
    for (const BatchItem& item : m_items)
        rows.append(item.row);
    return rows;
}

int BatchSession::readyCount() const
{
    return int(std::count_if(m_items.cbegin(), m_items.cend(), [](const BatchItem& item) { return item.ready; }));
}

bool BatchSession::documentFree() const { return !m_document->busy(); }

QStringList BatchSession::filePaths() const
{
    QStringList paths;
    const QVariantList files = m_document->files();
    for (const QVariant& entry : files)
        paths.append(entry.toMap().value(QStringLiteral("path")).toString());
    return paths;
}

void BatchSession::select(int index, bool toggle, bool range)
{
    const QStringList paths = filePaths();
    if (m_busy || !documentFree() || index < 0 || index >= paths.size())
        return;
    // With the anchor at 2, a range click on 5 selects 2 to 5 and leaves the anchor, so a next one
    // on 0 selects 0 to 2. Toggle adds the range to the selection instead of replacing it. Without
    // a valid anchor the click counts as a single one.
    if (range && m_anchor >= 0 && m_anchor < paths.size()) {
        if (!toggle)
            m_selectedPaths.clear();
        for (int i = std::min(index, m_anchor); i <= std::max(index, m_anchor); ++i)
            if (!m_selectedPaths.contains(paths.at(i)))
                m_selectedPaths.append(paths.at(i));
    } else {
        const QString& path = paths.at(index);
        if (!toggle)
            m_selectedPaths = QStringList{path};
        else if (m_selectedPaths.contains(path))
            m_selectedPaths.removeOne(path);
        else
            m_selectedPaths.append(path);
        m_anchor = index;
    }
    invalidate();
    emit selectionChanged();
}

void BatchSession::selectAll()
{
    if (m_busy || !documentFree())
        return;
    m_selectedPaths = filePaths();
    m_anchor = 0;
    invalidate();
    emit selectionChanged();
}

void BatchSession::invalidate()
{
    // A running job brings its own rows and status in finishOperation, so nothing is cleared under
    // it.
    if (m_busy)
        return;
    m_reviewed = false;
    m_confirmationPending = false;
    const bool hadRows = !m_items.isEmpty();
    m_items.clear();
    m_status.clear();
    emit changed();
    // The rows are gone, and with them what the review had read.
    if (hadRows)
        sablecrest::returnFreedMemory();
}

void BatchSession::handleFilesChanged()
{
    const QStringList paths = filePaths();
    QStringList kept;
    for (const QString& path : std::as_const(m_selectedPaths))
        if (paths.contains(path))
            kept.append(path);
    if (kept != m_selectedPaths) {
        m_selectedPaths = kept;
        // The anchor is an index into the file list and may now point at another file.
        m_anchor = -1;
        emit selectionChanged();
    }
    if (!m_busy)
        invalidate();
}

void BatchSession::updatePaths(const QVariantMap& paths)
{
    bool replaced = false;
    // Each path is looked up once, so swapped names come out right: with a to b and b to a, the
    // selection a, b becomes b, a.
    for (QString& path : m_selectedPaths) {
        const auto found = paths.constFind(path);
        if (found != paths.constEnd()) {
            path = found->toString();
            replaced = true;
        }
    }
    if (!replaced)
        return;
    invalidate();
    emit selectionChanged();
}

void BatchSession::review(bool allLoaded, const QVariantMap& operations)
{
    if (m_busy || !documentFree())
        return;
    // Comes before the draft check, so even a refused review leaves no old rows to apply.
    invalidate();
    if (m_document->dirty()) {
        m_status = QStringLiteral(
            "Save or revert the current metadata draft before batch editing. Your draft is preserved.");
        emit changed();
        return;
    }
    const QStringList paths = allLoaded ? filePaths() : m_selectedPaths;
    const QVariantMap settings = m_document->settings();
    // confirmApply passes these same guards on, so a write runs under the settings its review was
    // made with.
    m_guards.backupBeforeWrite = settings.value(QStringLiteral("backupBeforeWrite")).toBool();
    m_guards.preserveModifiedTime = settings.value(QStringLiteral("preserveModifiedTime")).toBool();
    m_guards.verifyAfterWrite = settings.value(QStringLiteral("verifyAfterWrite")).toBool();
    m_guards.preventEmptyWrite = settings.value(QStringLiteral("preventEmptyWrite")).toBool();
    m_cancel = sablecrest::makeCancelToken();
    // Must precede setFuture: it connects the finished signal before the job can end, and it
    // starts the new job number that progressReporter captures.
    beginOperation(QStringLiteral("review"));
    m_status = QStringLiteral("Reading and verifying batch changes…");
    emit changed();
    m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &sablecrest::reviewBatch, paths,
                                          operations, m_guards, m_cancel, progressReporter()));
}

bool BatchSession::applyAllowed() const
{
    // A review whose files are all blocked still sets m_reviewed, hence the count of ready items.
    return !m_busy && documentFree() && !m_document->dirty() && m_reviewed && readyCount() > 0;
}

void BatchSession::requestApply()
{
    if (!applyAllowed())
        return;
    if (m_document->settings().value(QStringLiteral("confirmBatchWrite")).toBool()) {
        m_confirmationPending = true;
        emit changed();
        return;
    }
    confirmApply();
}

void BatchSession::confirmApply()
{
    // Checked again because the draft or the review may have changed while the confirmation was
    // open.
    if (!applyAllowed())
        return;
    m_document->releasePlaybackSource();
    m_cancel = sablecrest::makeCancelToken();
    const QList<BatchItem> items = m_items;
    // One review allows one write; the rows stay on show while the job works on its own copy of
    // the items.
    m_reviewed = false;
    beginOperation(QStringLiteral("write"));
    m_status = QStringLiteral("Writing reviewed metadata…");
    emit changed();
    m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &sablecrest::applyBatch, items, m_guards,
                                          m_cancel, progressReporter()));
}

void BatchSession::cancelConfirmation()
{
    m_confirmationPending = false;
    emit changed();
}

void BatchSession::cancel()
{
    // Null until the first job. Setting the token only asks the workers to stop; the job still
    // ends through finishOperation with what it has done.
    if (m_cancel)
        m_cancel->store(true);
}

sablecrest::FileProgress BatchSession::progressReporter()
{
    return m_progress.reporter(this, [this] { emit progressChanged(); });
}

QString BatchSession::statusSummary() const
{
    return sablecrest::statusCounts(rows());
}

void BatchSession::beginOperation(const QString& kind)
{
    m_progress.begin(kind == QStringLiteral("review") ? QStringLiteral("Reviewing %1 of %2 files…")
                                                      : QStringLiteral("Writing %1 of %2 files…"));
    emit progressChanged();
    // Set before the document is told, so that a signal it sends in response cannot invalidate the
    // rows.
    m_busy = true;
    m_confirmationPending = false;
    m_document->setExternalBusy(true);
    emit changed();
    // Without this, connections would pile up: a write after a review would run finishOperation
    // twice, first with the kind "review".
    m_watcher.disconnect(this);
    connect(&m_watcher, &QFutureWatcher<BatchResult>::finished, this, [this, kind] { finishOperation(kind); });
}

void BatchSession::finishOperation(const QString& kind)
{
    BatchResult result = sablecrest::takeJobResult(m_watcher, this);
    bool currentAdopted = false;
    if (kind == QStringLiteral("write")) {
        // Copied before the loop, so each file is compared with what the document held before any
        // adoption.
        const sablecrest::FileSnapshot current = m_document->snapshot();
        for (qsizetype i = 0; i < result.files.size(); ++i) {
            sablecrest::FileResult file = result.files.at(i);
            // A failed file is not adopted. The index i serves both lists, so files and items must
            // run in the same order.
            if (!file.ok)
                continue;
            // The review reads no technical properties where they would cost
            // a tool run of their own. The write keeps the audio, so those
            // the document holds for exactly the bytes the batch replaced
            // stay true, as a single write carries them over.
            const sablecrest::FileSnapshot& reviewed = result.items.at(i).snapshot;
            if (file.snapshot.technical.isEmpty() && reviewed.path == current.path
                && reviewed.sha256 == current.sha256)
                file.snapshot.technical = current.technical;
            // The call stands left of the || on purpose: the other way round, the first adoption
            // would short-circuit the calls for all later files.
            currentAdopted = m_document->adoptBatchWrite(file) || currentAdopted;
        }
        m_document->setPreviewSource(QString());
        // After a write no item is ready, and only a new review can write
        // again: what the review read of each file (its tags, covers
        // included) and its draft are let go, the rows stay.
        for (BatchItem& item : result.items) {
            item.snapshot = {};
            item.draft.clear();
        }
        result.files.clear();
    }
    // Moved in before the status is built, since readyCount reads m_items and cancelNote is given
    // it.
    m_items = std::move(result.items);
    m_reviewed = kind == QStringLiteral("review") && result.error.isEmpty();
    if (!result.error.isEmpty())
        m_status = result.error;
    else if (kind == QStringLiteral("review"))
        m_status = QStringLiteral("%1 file(s) ready. Review each file before applying.").arg(readyCount());
    else
        m_status = QStringLiteral(
                       "Batch finished. Check each file’s result; earlier writes are retained if later files fail.")
                   + cancelNote(m_items);
    // The document's status tells what the last job did to files: a batch
    // write that left the current file alone says so in the batch's words.
    if (kind == QStringLiteral("write") && !currentAdopted)
        m_document->setStatus(m_status, QString());
    // Cleared only now, so that document signals raised by the steps above could not wipe the new
    // rows. The document is freed before operationFinished, so a listener finds both ready for
    // another job.
    m_busy = false;
    emit changed();
    m_document->setExternalBusy(false);
    // Success means the job itself had no error; single files may still have failed, as their rows
    // tell.
    emit operationFinished(kind, result.error.isEmpty());
    if (kind == QStringLiteral("write"))
        sablecrest::returnFreedMemory();
}
