// The file list, moving through it, and the pending action that holds every
// step away from the current file until unsaved changes are settled and no
// job runs.

#include "document/audio_document.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "core/admission.h"
#include "core/file_workers.h"
#include "platform/file_manager.h"

namespace {

constexpr int kMaxFiles = 1000;
const QString kSelectionRefused = QStringLiteral("The selection includes an unsupported, missing or symbolic-link file.");

// `list` followed by the files of `selection` it does not hold yet.
QStringList joined(QStringList list, const QStringList& selection)
{
    for (const QString& path : selection) {
        if (!list.contains(path))
            list.append(path);
    }
    return list;
}

// Why the entry `url` names is no file to open, read from the entry alone
// (lstat and access: nothing is opened, so a FIFO never holds the window),
// in the words the open itself would use; empty when it names a readable
// local regular file, never a link, with a supported extension.
QString entryRefusal(const QUrl& url, const QStringList& extensions)
{
    if (!url.isLocalFile())
        return QStringLiteral("Choose readable local audio files.");
    const QString path = url.toLocalFile();
    const QByteArray native = QFile::encodeName(path);
    struct stat entry {};
    if (::lstat(native.constData(), &entry) != 0 || !S_ISREG(entry.st_mode)
        || !extensions.contains(QFileInfo(path).suffix().toLower())) {
        const QString refusal = sablecrest::admitAudioFile(path);
        return refusal.isEmpty() ? kSelectionRefused : refusal;
    }
    if (::access(native.constData(), R_OK) != 0)
        return qt_error_string(errno);
    return {};
}

}  // namespace

QVariantList AudioDocument::files() const
{
    QVariantList rows;
    rows.reserve(m_fileList.size());
    for (const QString& path : m_fileList) {
        const QFileInfo info(path);
        rows.append(QVariantMap{{QStringLiteral("path"), path},
                                {QStringLiteral("name"), info.fileName()},
                                {QStringLiteral("folder"), info.absolutePath()}});
    }
    return rows;
}

int AudioDocument::currentFileIndex() const
{
    return int(m_fileList.indexOf(m_snapshot.path));
}

int AudioDocument::listIndex() const
{
    const qsizetype failed = m_listPath.isEmpty() ? -1 : m_fileList.indexOf(m_listPath);
    return failed >= 0 ? int(failed) : currentFileIndex();
}

QVariantMap AudioDocument::openFailures() const
{
    QVariantMap failures;
    for (auto it = m_openFailures.constBegin(); it != m_openFailures.constEnd(); ++it) {
        if (m_fileList.contains(it.key()))
            failures.insert(it.key(), it.value());
    }
    return failures;
}

void AudioDocument::clearListPosition()
{
    if (m_listPath.isEmpty())
        return;
    m_listPath.clear();
    emit filesChanged();
}

void AudioDocument::requestFiles(const QVariantList& urls)
{
    requestFiles(urls, false);
}

void AudioDocument::requestOpen(const QUrl& path)
{
    requestFiles(QVariantList{QVariant(path)}, false);
}

void AudioDocument::requestFiles(const QVariantList& urls, bool append)
{
    if (busy() || urls.isEmpty())
        return;
    // Counted before duplicates are removed.
    if (urls.size() > kMaxFiles) {
        setStatus(QStringLiteral("Choose at most 1,000 audio files."), QString());
        return;
    }

    const QStringList extensions = sablecrest::supportedAudioExtensions();
    QStringList selection;
    // Of several entries, each one the open cannot take is left out and
    // named; the entries in their order, for the screening.
    QList<SelectionEntry> entries;
    for (const QVariant& value : urls) {
        const QUrl url = value.toUrl();
        QString refusal = entryRefusal(url, extensions);
        // Resolved only up to its folder: a link put at the name after the
        // check above is never followed to another folder's file (the open
        // refuses it).
        const QString canonical = refusal.isEmpty() ? sablecrest::canonicalInFolder(url.toLocalFile()) : QString();
        if (canonical.isEmpty()) {
            if (urls.size() == 1) {
                // A name that is not UTF-8 text is refused for that reason.
                setStatus(QStringLiteral("Choose readable local audio files."),
                          refusal == sablecrest::undecodableNameRefusal() ? refusal : kSelectionRefused);
                return;
            }
            // Gone between the checks.
            if (refusal.isEmpty())
                refusal = kSelectionRefused;
            const QString given = url.isLocalFile() ? url.toLocalFile() : url.toDisplayString();
            const bool named = std::any_of(entries.cbegin(), entries.cend(), [&given](const SelectionEntry& entry) {
                return !entry.refusal.isEmpty() && entry.path == given;
            });
            if (!named)
                entries.append({given, url.fileName().isEmpty() ? url.toDisplayString() : url.fileName(), refusal});
            continue;
        }
        if (!selection.contains(canonical)) {
            selection.append(canonical);
            entries.append({canonical, QFileInfo(canonical).fileName(), QString()});
        }
    }
    QList<std::pair<QString, QString>> refusals;
    for (const SelectionEntry& entry : std::as_const(entries)) {
        if (!entry.refusal.isEmpty())
            refusals.append({entry.name, entry.refusal});
    }
    if (selection.isEmpty()) {
        // Not one entry names a file to open.
        m_openRefusals = refusals;
        setOpenRefusals(QStringLiteral("Choose readable local audio files."));
        return;
    }

    const QStringList combined = joined(append ? m_fileList : QStringList(), selection);
    if (combined.size() > kMaxFiles) {
        setStatus(QStringLiteral("The file list is limited to 1,000 audio files."), QString());
        return;
    }

    // Dropping the current file again only rearranges the list.
    if (loaded() && selection.first() == m_snapshot.path && m_pendingAction == PendingAction::None) {
        m_fileList = combined;
        emit filesChanged();
        m_openRefusals = refusals;
        setOpenRefusals(m_status);
        return;
    }

    // Of several entries, only the files the open would not refuse are listed.
    if (entries.size() > 1) {
        startScreening(entries, append);
        return;
    }
    takeSelection(selection, append, false, {});
}

void AudioDocument::takeSelection(const QStringList& selection, bool append, bool several,
                                  const QList<std::pair<QString, QString>>& refusals)
{
    m_pendingFiles = joined(append ? m_fileList : QStringList(), selection);
    m_pendingPath = selection.first();
    m_pendingSubject = several ? QFileInfo(m_pendingPath).fileName() : QString();
    // A first file that cannot be opened gives way to the next one.
    m_pendingCandidates = selection.mid(1);
    m_pendingStep = false;
    m_pendingRefusals = refusals;
    m_pendingAction = PendingAction::Open;
    continuePending();
}

void AudioDocument::selectFile(int index)
{
    if (busy() || index < 0 || index >= m_fileList.size() || index == currentFileIndex())
        return;
    openListed(index, {}, false);
}

void AudioDocument::navigateFiles(int offset)
{
    if (busy() || offset == 0)
        return;
    // From a file that failed to open the step goes on past it.
    const int from = listIndex();
    const qint64 target = qint64(from) + offset;
    if (target < 0 || target >= m_fileList.size() || target == from)
        return;
    if (target == currentFileIndex()) {
        // Back on the file that is open: nothing to read again.
        clearListPosition();
        return;
    }
    // A file that cannot be opened gives way to the next one in the step's
    // direction, up to the end of the list or the file that is open: one
    // step reaches the next file that opens.
    const int direction = offset > 0 ? 1 : -1;
    QStringList beyond;
    for (qint64 row = target + direction; row >= 0 && row < m_fileList.size() && row != currentFileIndex();
         row += direction)
        beyond.append(m_fileList.at(row));
    openListed(int(target), beyond, true);
}

void AudioDocument::openListed(int index, const QStringList& beyond, bool step)
{
    m_pendingFiles = m_fileList;
    m_pendingPath = m_fileList.at(index);
    // Among several files, a refusal names the one refused.
    m_pendingSubject = m_fileList.size() > 1 ? QFileInfo(m_pendingPath).fileName() : QString();
    m_pendingCandidates = beyond;
    m_pendingStep = step;
    m_pendingAction = PendingAction::Open;
    continuePending();
}

void AudioDocument::requestClose()
{
    m_pendingAction = PendingAction::Close;
    if (!busy()) {
        continuePending();
        return;
    }
    // The close goes on when the running work has ended.
    if (m_cancelToken)
        m_cancelToken->store(true);
    emit cancelPreparationWork();
}

void AudioDocument::requestExternalNavigation()
{
    if (busy())
        return;
    m_pendingAction = PendingAction::ExternalNavigation;
    continuePending();
}

void AudioDocument::continuePending()
{
    if (busy() || m_pendingAction == PendingAction::None)
        return;
    if (dirty() || m_audioEditsPending) {
        emit unsavedChanges();
        return;
    }
    const PendingAction action = m_pendingAction;
    const QString path = m_pendingPath;
    m_pendingAction = PendingAction::None;
    m_pendingPath.clear();
    switch (action) {
    case PendingAction::Close:
        emit closeApproved();
        break;
    case PendingAction::ExternalNavigation:
        emit externalNavigationApproved();
        break;
    case PendingAction::Open:
        m_incomingFiles = m_pendingFiles;
        m_pendingFiles.clear();
        m_openSubject = m_pendingSubject;
        m_pendingSubject.clear();
        m_openCandidates = m_pendingCandidates;
        m_pendingCandidates.clear();
        m_openStep = std::exchange(m_pendingStep, false);
        m_openRefusals = std::exchange(m_pendingRefusals, {});
        startOpen(path);
        break;
    case PendingAction::None:
        break;
    }
}

void AudioDocument::resolvePending(const QString& action)
{
    if (busy())
        return;
    if (action == QLatin1String("discard")) {
        if (loaded())
            revertDraft();
        continuePending();
    } else if (action == QLatin1String("save")) {
        emit saveCopyRequested();
    } else {
        dropPendingAction();
    }
}

void AudioDocument::cancelPending()
{
    dropPendingAction();
}

void AudioDocument::dropPendingAction()
{
    m_pendingAction = PendingAction::None;
    m_pendingPath.clear();
    m_pendingFiles.clear();
    m_pendingSubject.clear();
    m_pendingCandidates.clear();
    m_pendingStep = false;
    m_pendingRefusals.clear();
}

void AudioDocument::setNamedRefusal(const QString& status, const QString& name, const QString& reason)
{
    m_status = status;
    m_error = name + QStringLiteral(": ") + reason;
    m_refusedFileName = name;
    emit statusChanged();
}

void AudioDocument::report(const QString& text)
{
    if (busy())
        return;
    setStatus(text, QString());
}

void AudioDocument::revealFile()
{
    if (!loaded())
        return;
    const QString unopened = sablecrest::platform::revealInFileManager(m_snapshot.path);
    if (!unopened.isEmpty())
        setStatus(unopened, QString());
}

void AudioDocument::startOpen(const QString& path)
{
    m_openingPath = path;
    m_cancelToken = sablecrest::makeCancelToken();
    m_player.stop();
    const std::shared_ptr<const DocumentServices> services = m_services;
    const sablecrest::CancelToken token = m_cancelToken;
    runJob(QStringLiteral("open"), QStringLiteral("Reading metadata and checking file identity…"),
           [services, path, token] { return services->open(path, token); });
}

void AudioDocument::startScreening(const QList<SelectionEntry>& entries, bool append)
{
    m_screenSelection = entries;
    m_screenAppend = append;
    m_cancelToken = sablecrest::makeCancelToken();
    m_screenProgress.begin(QStringLiteral("Checking %1 of %2 files…"));
    const sablecrest::FileProgress progress = m_screenProgress.reporter(this, [this] {
        if (m_jobRunning)
            setStatus(m_screenProgress.text(), QString());
    });
    // Only the entries that passed their own checks are read.
    QStringList selection;
    for (const SelectionEntry& entry : entries) {
        if (entry.refusal.isEmpty())
            selection.append(entry.path);
    }
    const std::shared_ptr<const DocumentServices> services = m_services;
    const sablecrest::CancelToken token = m_cancelToken;
    runJob(QStringLiteral("screen"), QStringLiteral("Checking the selected files…"),
           [services, selection, token, progress] {
               // Each file's refusal in its own slot, empty when it passed.
               QStringList reasons(selection.size());
               QString* const reasonSlots = reasons.data();
               const qsizetype started = sablecrest::runFileWorkers(
                   selection.size(), sablecrest::fileWorkerCount(selection.size()),
                   [&token] { return sablecrest::isCancelled(token); },
                   [&](qsizetype index) {
                       const sablecrest::FileResult screened = services->screen(selection.at(index), token);
                       if (!screened.ok)
                           reasonSlots[index] = screened.message;
                   },
                   [&](qsizetype done) { sablecrest::reportFileProgress(progress, done, selection.size()); });
               if (started < selection.size() || sablecrest::isCancelled(token))
                   return sablecrest::FileResult(QStringLiteral("Cancelled."), true);
               sablecrest::FileResult result;
               result.ok = true;
               result.review.insert(QStringLiteral("reasons"), reasons);
               return result;
           });
}

// The screening is the first part of the selection's open: it ends as an
// open that failed, or goes on into the open of the first file that passed.
void AudioDocument::finishScreening(const sablecrest::FileResult& result)
{
    m_jobRunning = false;
    emit busyChanged();
    const QList<SelectionEntry> entries = std::exchange(m_screenSelection, {});
    // A close asked for meanwhile ends the screening as a cancel does.
    if (!result.ok || m_pendingAction == PendingAction::Close) {
        setStatus(QStringLiteral("Cancelled. Files were preserved."), result.message);
        emit operationFinished(QStringLiteral("open"), false);
        continuePending();
        return;
    }
    // The entries left out before and the files refused now, in the order
    // they were given.
    const QStringList reasons = result.review.value(QStringLiteral("reasons")).toStringList();
    qsizetype screened = 0;
    QStringList passed;
    QList<std::pair<QString, QString>> refusals;
    for (const SelectionEntry& entry : entries) {
        const QString reason = entry.refusal.isEmpty() ? reasons.value(screened++) : entry.refusal;
        if (reason.isEmpty())
            passed.append(entry.path);
        else
            refusals.append({entry.name, reason});
    }
    if (passed.isEmpty()) {
        // Not one file of the selection can be opened.
        m_openRefusals = refusals;
        setOpenRefusals(QStringLiteral("Could not open the file."));
        emit operationFinished(QStringLiteral("open"), false);
        return;
    }
    takeSelection(passed, m_screenAppend, true, refusals);
}

bool AudioDocument::openNextCandidate(const sablecrest::FileResult& result)
{
    if (result.ok || result.cancelled)
        return false;
    noteOpenFailure(result.message);
    if (m_openCandidates.isEmpty() || sablecrest::isCancelled(m_cancelToken))
        return false;
    // The refused file leaves a selection (a step leaves it listed, its row
    // marked); the next one is tried. Its open has ended all the same, and
    // says so while the next one starts.
    if (!m_openStep)
        m_incomingFiles.removeOne(m_openingPath);
    emit operationFinished(QStringLiteral("open"), false);
    startOpen(m_openCandidates.takeFirst());
    return true;
}

void AudioDocument::noteOpenFailure(const QString& reason)
{
    if (!m_openSubject.isEmpty())
        m_openRefusals.append({QFileInfo(m_openingPath).fileName(), reason});
    m_openFailures.insert(m_openingPath, reason);
    // A listed file that stays listed: its row is marked. The next step goes
    // on from a file chosen alone; a step that found no file to open leaves
    // the list where it stood.
    if (!m_fileList.contains(m_openingPath))
        return;
    if (m_openCandidates.isEmpty() && !m_openStep)
        m_listPath = m_openingPath;
    emit filesChanged();
}

void AudioDocument::setOpenRefusals(const QString& status)
{
    const QList<std::pair<QString, QString>> refusals = std::exchange(m_openRefusals, {});
    if (refusals.isEmpty())
        return;
    if (refusals.size() == 1) {
        setNamedRefusal(status, refusals.first().first, refusals.first().second);
        return;
    }
    // One line a reason, naming its files in their order: a selection's odd
    // entries mostly share one, and the list stays short enough to read.
    QStringList reasons;
    QList<QStringList> names;
    for (const auto& [name, reason] : refusals) {
        const qsizetype known = reasons.indexOf(reason);
        if (known >= 0) {
            names[known].append(name);
            continue;
        }
        reasons.append(reason);
        names.append(QStringList{name});
    }
    QStringList lines{QStringLiteral("%1 files could not be opened.").arg(refusals.size())};
    for (qsizetype index = 0; index < reasons.size(); ++index)
        lines.append(names.at(index).join(QStringLiteral(", ")) + QStringLiteral(": ") + reasons.at(index));
    m_status = status;
    m_error = lines.join(QLatin1Char('\n'));
    m_refusedFileName.clear();
    emit statusChanged();
}

void AudioDocument::updateFileListForInstall(const QString& newPath)
{
    if (!m_incomingFiles.isEmpty()) {
        m_fileList = m_incomingFiles;
        m_incomingFiles.clear();
        return;
    }
    const int current = currentFileIndex();
    if (current == -1 || newPath == m_snapshot.path) {
        if (m_fileList.isEmpty())
            m_fileList.append(newPath);
        return;
    }
    // A saved copy takes the place of the file it was saved from.
    const QString oldPath = m_snapshot.path;
    m_fileList[current] = newPath;
    const qsizetype pending = m_pendingFiles.indexOf(oldPath);
    if (pending >= 0)
        m_pendingFiles[pending] = newPath;
}

bool AudioDocument::adoptBatchWrite(const sablecrest::FileResult& result)
{
    if (!result.ok || dirty() || result.snapshot.path != m_snapshot.path)
        return false;
    m_lastBackupPath = result.backupPath;
    m_lastChangeKind = QStringLiteral("batch-write");
    installSnapshot(result.snapshot);
    setStatus(QStringLiteral("Metadata written and verified by the batch editor."), QString());
    return true;
}

void AudioDocument::applyRenamedPaths(const QVariantMap& renamed)
{
    if (renamed.isEmpty())
        return;
    for (QString& path : m_fileList) {
        const auto found = renamed.constFind(path);
        if (found != renamed.constEnd())
            path = found->toString();
    }
    const auto current = renamed.constFind(m_snapshot.path);
    if (!m_snapshot.path.isEmpty() && current != renamed.constEnd()) {
        m_snapshot.path = current->toString();
        clearCompatibilityReview();
        clearSecondaryReview();
        clearDffNativeReview();
        m_reviewedWritePath.clear();
        m_reviewedWriteDraft.clear();
        m_lastChangeKind = QStringLiteral("rename");
        emit documentChanged();
    }
    emit filesChanged();
    setStatus(QStringLiteral("File names updated. Metadata and audio bytes were not edited."), QString());
}
