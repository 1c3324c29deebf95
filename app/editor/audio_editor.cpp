/*
 * Holds a non-destructive edit of one audio file: a list of source ranges plus gain and fades, in
 * milliseconds and decibels. Editing commands build a candidate state, validate it, then stage it
 * with an undo entry. Slow work such as waveforms, renders and measurements runs through one
 * future watcher, and its result is merged back when the job ends. Positions come in two kinds,
 * source time and output time; the player reports source time unless a rendered preview is loaded,
 * when it reports output time. A waveform job must succeed first, since it supplies the clip list
 * that editing starts from.
 */
#include "editor/audio_editor.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "document/audio_document.h"
#include "platform/owned_staging.h"

using sablecrest::AudioJobResult;
using sablecrest::ClipRange;
using sablecrest::EditList;
using sablecrest::EditState;

// The payload under this type is only a token, not audio; the copied ranges themselves stay in
// m_clipboardClips.
const QString AudioEditor::kClipMimeType = QStringLiteral("application/x-hesk-sablecrest-session-clip");

namespace {

const QString kInvalidEditMessage = QStringLiteral("Keep 10 ms to 12 hours of audio, in no more than 64 clips.");
// Number of peaks rebuildPeaks produces whatever the output length, so an output of 20480 ms gets
// 10 ms per bucket.
constexpr int kPeakBuckets = 2048;

// The floor of zero keeps the result usable as an upper bound: std::clamp with a lower bound of 0
// is undefined if the upper one is negative.
qint64 durationOf(const EditList& clips)
{
    return std::max<qint64>(0, sablecrest::clipListDuration(clips));
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

// Both fades limited to the output length `duration`.
void clampFades(EditState& state, qint64 duration)
{
    // Each fade is limited on its own, so the two may still overlap. After a trim to 1500 ms, a
    // 2000 ms fade-in becomes 1500 and a 300 ms fade-out stays 300.
    state.fadeIn = std::min(state.fadeIn, duration);
    state.fadeOut = std::min(state.fadeOut, duration);
}

}  // namespace

AudioEditor::AudioEditor(AudioDocument* document)
    : QObject(nullptr),
      m_document(document),
      m_status(QStringLiteral("Open audio to begin."))
{
    // canPaste reads the live clipboard, so a change made by another program must also reach
    // listeners.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::dataChanged, this, &AudioEditor::clipboardChanged);
    connect(m_document, &AudioDocument::documentChanged, this, &AudioEditor::handleDocumentChanged);
    connect(m_document, &AudioDocument::cancelPreparationWork, this, &AudioEditor::cancel);
    connect(m_document, &AudioDocument::transportChanged, this, &AudioEditor::handleTransport);
}

// The order matters. The token asks a running job to stop, the disconnect keeps jobFinished from
// running on an object being destroyed, and the wait lets the job end before dropPreview releases
// the folder it may be writing into.
AudioEditor::~AudioEditor()
{
    m_pendingSeek = false;
    m_selectionPreviewActive = false;
    if (m_cancelToken)
        m_cancelToken->store(true);
    disconnect(&m_watcher, nullptr, this, nullptr);
    m_watcher.waitForFinished();
    dropPreview();
}

// ---- Properties -----------------------------------------------------------

QVariantList AudioEditor::regions() const
{
    QVariantList list;
    qint64 offset = 0;
    for (const ClipRange& clip : m_clips) {
        const qint64 length = clip.sourceEnd - clip.sourceStart;
        list.append(QVariantMap{{QStringLiteral("start"), offset},
                                {QStringLiteral("end"), offset + length},
                                {QStringLiteral("sourceStart"), clip.sourceStart},
                                {QStringLiteral("sourceEnd"), clip.sourceEnd}});
        offset += length;
    }
    return list;
}

qlonglong AudioEditor::outputDuration() const
{
    return durationOf(m_clips);
}

EditState AudioEditor::currentState() const
{
    return {m_clips, m_gainDb, m_fadeIn, m_fadeOut};
}

// Compares the whole state with the baseline taken when the waveform loaded or the last export
// succeeded, so undoing back to that state counts as unedited again.
bool AudioEditor::edited() const
{
    return ready() && !(currentState() == m_baseline);
}

// A matching token shows that the system clipboard still holds the last copy made here. Anything
// copied since then lacks the token, and the remembered clips stop being pasteable. The
// empty-token test is needed because absent clipboard data also reads as an empty byte array and
// would compare equal.
bool AudioEditor::canPaste() const
{
    if (!ready() || m_clipboardClips.isEmpty() || m_clipboardToken.isEmpty())
        return false;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    return data && data->data(kClipMimeType) == m_clipboardToken;
}

// Answers in output time from one of three sources: the player directly while a rendered preview
// is loaded, the player mapped through the clips while the source is playing or paused, and the
// remembered cursor when stopped.
qlonglong AudioEditor::timelinePosition() const
{
    const qint64 output = outputDuration();
    const sablecrest::MediaPlayer& player = m_document->player();
    if (playsProcessedPreview())
        return std::clamp<qint64>(player.position(), 0, output);
    if (player.playbackState() != QMediaPlayer::StoppedState)
        return sablecrest::sourceToOutputPosition(m_clips, player.position());
    return std::clamp<qint64>(m_timelineCursor, 0, output);
}

// True when a clip begins before the previous one ends in the source, which playing the source
// forward with skips cannot reproduce. Clips 0–2000 then 500–1500 need a render because 500 <
// 2000; clips 0–1000 then 3000–4000 do not, since handleTransport can jump the gap.
bool AudioEditor::requiresProcessedPreview() const
{
    for (qsizetype index = 1; index < m_clips.size(); ++index)
        if (m_clips[index].sourceStart < m_clips[index - 1].sourceEnd)
            return true;
    return false;
}

// Counterpart of timelinePosition: here it is the preview's position that needs mapping, because
// the rendered file runs in output time.
qlonglong AudioEditor::sourcePosition() const
{
    const qint64 position = m_document->player().position();
    return playsProcessedPreview() ? sablecrest::outputToSourcePosition(m_clips, position) : position;
}

QString AudioEditor::previewFolderPath() const
{
    return m_previewFolder ? m_previewFolder->path() : QString();
}

bool AudioEditor::documentBusy() const
{
    return m_document->busy();
}

bool AudioEditor::playsProcessedPreview() const
{
    return m_document->processedPreview();
}

// Old metrics are kept and flagged instead of cleared, so they stay readable after the selection
// or plan has moved on.
void AudioEditor::markMetricsStale()
{
    if (m_metrics.isEmpty())
        return;
    m_metricsStale = true;
    emit metricsChanged();
}

void AudioEditor::setStatus(const QString& status)
{
    m_status = status;
    emit changed();
}

// ---- Editing ----------------------------------------------------------------

void AudioEditor::updateEdited()
{
    m_document->setAudioEditsPending(edited());
    emit changed();
    emit clipboardChanged();
}

// Must run before the members are overwritten, since it snapshots the current state. Clearing redo
// drops the branch that a new edit replaces.
void AudioEditor::pushUndo()
{
    m_undoStack.append(currentState());
    // The oldest entries go first once the limit is passed.
    while (m_undoStack.size() > kUndoLimit)
        m_undoStack.removeFirst();
    m_redoStack.clear();
}

// Installs a state without touching the undo or redo stacks, so new edits, undo and redo can share
// it; callers do their own stack work first. The rendered preview is dropped because it was made
// from the previous plan.
void AudioEditor::applyEditState(const EditState& state)
{
    markMetricsStale();
    dropPreview();
    m_originalPreviewMode = false;
    m_document->stopPlayback();
    m_clips = state.clips;
    m_gainDb = state.gainDb;
    m_fadeIn = state.fadeIn;
    m_fadeOut = state.fadeOut;
    // Taken after the new clips are in place, so selection and cursor are pulled inside the new
    // length. With output cut from 10000 to 4000 ms, a selection of 3000–6000 becomes 3000–4000.
    const qint64 duration = outputDuration();
    m_selectionStart = std::min(m_selectionStart, duration);
    m_selectionEnd = std::min(m_selectionEnd, duration);
    m_timelineCursor = std::min(m_timelineCursor, duration);
    rebuildPeaks();
    updateEdited();
    emit selectionChanged();
    emit positionChanged();
}

// Expects a state that has already been validated. If it equals the current one, no undo entry is
// made, but the selection, cursor and message are still updated.
void AudioEditor::stageEdit(const EditState& state, qint64 start, qint64 end, const QString& message)
{
    if (!(state == currentState())) {
        pushUndo();
        applyEditState(state);
    }
    // Set after applyEditState, which only clamps the old selection and would otherwise have the
    // last word.
    m_selectionStart = start;
    m_selectionEnd = end;
    m_timelineCursor = start;
    m_status = message;
    updateEdited();
    emit selectionChanged();
    emit positionChanged();
}

// Checks a candidate before it is staged and leaves the current edit untouched. On failure the
// status line already carries the reason, so callers simply return.
bool AudioEditor::validateEdit(const EditState& state)
{
    const qint64 duration = sablecrest::clipListDuration(state.clips);
    bool valid = !state.clips.isEmpty() && state.clips.size() <= sablecrest::kMaxEditClips &&
                 duration >= sablecrest::kMinEditDurationMs && duration <= sablecrest::kMaxEditDurationMs;
    // Every clip must end within the decoded source length.
    for (const ClipRange& clip : state.clips)
        valid = valid && clip.sourceEnd <= m_sourceDuration;
    if (!valid)
        setStatus(kInvalidEditMessage);
    return valid;
}

// Accepts the ends in either order, as a backwards drag gives them: 3000 and 1000 are stored as
// 1000–3000. This keeps m_selectionStart <= m_selectionEnd, which the editing commands rely on.
void AudioEditor::setSelectionRange(qint64 start, qint64 end)
{
    const qint64 duration = outputDuration();
    if ((start != m_selectionStart || end != m_selectionEnd))
        markMetricsStale();
    m_selectionStart = std::clamp<qint64>(std::min(start, end), 0, duration);
    m_selectionEnd = std::clamp<qint64>(std::max(start, end), 0, duration);
    emit selectionChanged();
}

void AudioEditor::select(qlonglong start, qlonglong end)
{
    if (!ready() || documentBusy())
        return;
    setSelectionRange(start, end);
}

// Resizes the selection from typed text. A refused text leaves the selection as it was and shows
// the parser's message.
bool AudioEditor::setSelectionDuration(const QString& text)
{
    if (!ready() || documentBusy())
        return false;
    const qint64 duration = outputDuration();
    qint64 start = m_selectionStart;
    qint64 end = m_selectionEnd;
    // With nothing selected, the new length is measured from the playback or cursor position.
    if (start >= end)
        start = end = timelinePosition();
    qint64 newStart = 0;
    qint64 newEnd = 0;
    QString message;
    if (!sablecrest::parseSelectionLength(start, end, duration, text, newStart, newEnd, message)) {
        setStatus(message);
        return false;
    }
    setSelectionRange(newStart, newEnd);
    // Reads the members back instead of newStart and newEnd, so the message shows the range after
    // clamping.
    setStatus(QStringLiteral("Selection · %1 seconds").arg(seconds(m_selectionEnd - m_selectionStart)));
    return true;
}

bool AudioEditor::setSelectionEdge(bool start, const QString& text)
{
    if (!ready() || documentBusy())
        return false;
    // Whole seconds (or none before the point) and up to three decimals.
    static const QRegularExpression pattern(QStringLiteral("^(?:[0-9]{1,12}(?:[.,][0-9]{0,3})?|[.,][0-9]{1,3})$"));
    // A decimal comma is accepted as well as a point, and is turned into a point before the text
    // is split.
    QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch()) {
        setStatus(QStringLiteral("Use seconds with up to three decimal places, such as 2.6."));
        return false;
    }
    trimmed.replace(QLatin1Char(','), QLatin1Char('.'));
    const QString whole = trimmed.section(QLatin1Char('.'), 0, 0);
    const QString fraction = trimmed.section(QLatin1Char('.'), 1, 1);
    // Integer arithmetic avoids rounding a decimal fraction through floating point. "2.6" gives 2
    // * 1000 + 600 = 2600, and ".05" gives 0 + 050 = 50, since an empty whole part converts to 0.
    // Padding on the right is what makes "6" mean 600. The pattern's limit of 12 whole digits
    // keeps the product within qint64.
    const qint64 at = whole.toLongLong() * 1000 + fraction.leftJustified(3, QLatin1Char('0')).toLongLong();
    const qint64 duration = outputDuration();
    if (at > duration) {
        setStatus(QStringLiteral("Type a time from 0 to %1 s, the end of the output.").arg(seconds(duration)));
        return false;
    }
    // An edge moved past the other one takes it along. With 1000–2000 selected, a typed start of 3
    // gives 3000–3000, an empty selection, not a reversed one.
    if (start)
        setSelectionRange(at, std::max(at, m_selectionEnd));
    else
        setSelectionRange(std::min(at, m_selectionStart), at);
    setStatus(QStringLiteral("Selection · %1 seconds").arg(seconds(m_selectionEnd - m_selectionStart)));
    return true;
}

// Shared by cut and removeSelection. The caller passes in the current state, because only the
// clips and fades are rewritten here and the gain is taken as given. False means the status has
// been set and nothing was staged.
bool AudioEditor::buildRemoval(EditState& state)
{
    state.clips = sablecrest::replaceClipRange(m_clips, m_selectionStart, m_selectionEnd, {});
    if (!validateEdit(state))
        return false;
    clampFades(state, durationOf(state.clips));
    return true;
}

void AudioEditor::trim()
{
    if (!ready() || documentBusy() || m_selectionStart >= m_selectionEnd)
        return;
    EditState state = currentState();
    state.clips = sablecrest::sliceClipRange(m_clips, m_selectionStart, m_selectionEnd);
    if (!validateEdit(state))
        return;
    clampFades(state, durationOf(state.clips));
    // The kept audio now begins at output 0, so the old selection offsets no longer apply and both
    // ends return to 0.
    stageEdit(state, 0, 0, QStringLiteral("Trim staged. Original preserved."));
}

void AudioEditor::removeSelection()
{
    if (!ready() || documentBusy() || m_selectionStart >= m_selectionEnd)
        return;
    EditState state = currentState();
    if (!buildRemoval(state))
        return;
    // Puts the cursor on the join. Deleting 4000–10000 from a 10000 ms output leaves 4000 ms, so
    // the cursor lands at 4000, the new end.
    const qint64 at = std::min(durationOf(state.clips), m_selectionStart);
    stageEdit(state, at, at, QStringLiteral("Selection deleted. Original preserved."));
}

// Copies source ranges, not samples, which is why a clip can only be pasted into the file it came
// from. A fresh token for each copy makes the previous one unusable.
bool AudioEditor::copySelection()
{
    if (!ready() || m_selectionStart >= m_selectionEnd || documentBusy())
        return false;
    const EditList clips = sablecrest::sliceClipRange(m_clips, m_selectionStart, m_selectionEnd);
    if (clips.isEmpty())
        return false;
    // Stored before the clipboard is written, because its change signal can lead listeners to
    // canPaste, which compares these members.
    m_clipboardClips = clips;
    m_clipboardToken = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    auto* data = new QMimeData;
    data->setData(kClipMimeType, m_clipboardToken);
    data->setText(QStringLiteral("Sablecrest audio clip · %1 s · paste within the current file")
                      .arg(seconds(durationOf(clips))));
    // setMimeData takes ownership of the object; it has to be deleted here only when there is no
    // clipboard to take it.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setMimeData(data, QClipboard::Clipboard);
    else
        delete data;
    m_status = QStringLiteral("Audio copied. Paste inserts or replaces selection in this file.");
    emit changed();
    emit clipboardChanged();
    return true;
}

void AudioEditor::paste()
{
    if (documentBusy())
        return;
    // canPaste also covers ready(), so that needs no separate test here.
    if (!canPaste()) {
        setStatus(QStringLiteral("Copy audio from this file first. External and previous-file clips are not admitted."));
        return;
    }
    EditState state = currentState();
    // An empty selection has equal ends, so nothing is removed and the clips are inserted at that
    // point.
    state.clips = sablecrest::replaceClipRange(m_clips, m_selectionStart, m_selectionEnd, m_clipboardClips);
    if (!validateEdit(state))
        return;
    clampFades(state, durationOf(state.clips));
    const qint64 start = m_selectionStart;
    // Leaves the pasted audio selected: 1500 ms pasted at 4000 selects 4000–5500.
    stageEdit(state, start, start + durationOf(m_clipboardClips),
              QStringLiteral("Audio pasted. Preview Edits auditions the output. Original preserved."));
}

void AudioEditor::cut()
{
    if (!ready() || m_selectionStart >= m_selectionEnd || documentBusy())
        return;
    // The removal is validated before the copy, so a cut that would leave too little audio does
    // not replace the clipboard content.
    EditState state = currentState();
    if (!buildRemoval(state))
        return;
    if (!copySelection())
        return;
    const qint64 at = std::min(durationOf(state.clips), m_selectionStart);
    stageEdit(state, at, at, QStringLiteral("Audio cut to clipboard. Original preserved."));
}

// Moves the current state to the redo stack and installs the newest undo entry. pushUndo is not
// used because it would clear the redo stack.
void AudioEditor::undo()
{
    if (documentBusy() || m_undoStack.isEmpty())
        return;
    m_redoStack.append(currentState());
    applyEditState(m_undoStack.takeLast());
    setStatus(QStringLiteral("Undone · Preview Edits to audition."));
}

void AudioEditor::redo()
{
    if (documentBusy() || m_redoStack.isEmpty())
        return;
    // Appended directly for the same reason as in undo: pushUndo would discard the redo entries
    // that remain.
    m_undoStack.append(currentState());
    applyEditState(m_redoStack.takeLast());
    setStatus(QStringLiteral("Redone · Preview Edits to audition."));
}

// Staged as an ordinary edit, one clip over the whole source with no gain or fades, so it can be
// undone like the others.
void AudioEditor::reset()
{
    if (!ready() || documentBusy())
        return;
    stageEdit(EditState{{ClipRange{0, m_sourceDuration}}, 0.0, 0, 0}, 0, 0,
              QStringLiteral("Original audio restored. Undo can recover your edits."));
}

// Gain and fades are replaced together; the clips are carried over unchanged.
void AudioEditor::setEffects(double gainDb, qlonglong fadeIn, qlonglong fadeOut)
{
    if (!ready() || documentBusy())
        return;
    const EditState state{m_clips, gainDb, fadeIn, fadeOut};
    // The filter graph is built here only as a check: an empty one means the values were refused.
    if (sablecrest::buildEditFilterGraph(state.clips, state.effects()).isEmpty()) {
        setStatus(QStringLiteral("Gain must be −60 to +24 dB; each fade must fit within output length."));
        return;
    }
    if (state == currentState())
        return;
    pushUndo();
    applyEditState(state);
    setStatus(QStringLiteral("Processing staged · Preview Edits to listen. Original preserved."));
}

// ---- Jobs -------------------------------------------------------------------

void AudioEditor::startJob(JobKind kind, std::function<AudioJobResult(const sablecrest::CancelToken&)> job)
{
    // Indexed by the JobKind value, so the order here must match the enum.
    static const char* const startTexts[] = {
        "Decoding waveform…",
        "Rendering and verifying audio export…",
        "Rendering processed preview…",
        "Measuring peak at the original sample rate…",
        "Analyzing selection at the native sample rate…",
    };
    // Each job gets its own token, so cancelling an earlier job cannot stop this one. The job
    // holds a copy, which stays valid after m_cancelToken is replaced.
    const sablecrest::CancelToken token = sablecrest::makeCancelToken();
    m_cancelToken = token;
    m_status = QString::fromUtf8(startTexts[kind]);
    // The waveform only follows the file: the file's commands, moving to
    // another file first of all, never wait for it.
    if (kind != WaveformJob)
        m_document->setExternalBusy(true);
    emit changed();
    // The old connection carries the previous job's kind and must go first. The new one is made
    // before setFuture, so a job that ends at once is still reported.
    disconnect(&m_watcher, nullptr, this, nullptr);
    connect(&m_watcher, &QFutureWatcher<AudioJobResult>::finished, this, [this, kind] { jobFinished(kind); });
    m_watcher.setFuture(QtConcurrent::run([job = std::move(job), token] { return job(token); }));
    emit changed();
}

// Does nothing if the waveform is loaded or the same bytes are already being decoded. A running
// job that was cancelled does not count, so the same file can be requested again.
void AudioEditor::prepare()
{
    if (m_document->filePath().isEmpty() || documentBusy() || ready())
        return;
    const sablecrest::FileSnapshot snapshot = m_document->snapshot();
    if (m_watcher.isRunning()) {
        if (snapshot.path == m_waveformPath && snapshot.sha256 == m_waveformSha256
            && !sablecrest::isCancelled(m_cancelToken))
            return;
        // The waveform of the file before is given up; this file's starts
        // when it has stopped.
        m_prepareAgain = true;
        if (m_cancelToken)
            m_cancelToken->store(true);
        return;
    }
    // Path and hash are remembered so that jobFinished can tell whether the result still belongs
    // to the open file.
    m_documentPath = m_document->filePath();
    m_waveformPath = snapshot.path;
    m_waveformSha256 = snapshot.sha256;
    startJob(WaveformJob, [snapshot](const sablecrest::CancelToken& token) {
        return sablecrest::buildWaveform(snapshot.path, snapshot.sha256, token, -1);
    });
}

// Renders the current plan to a temporary file, which jobFinished hands to the player. Callers
// test documentBusy() afterwards to learn whether the job started, as a missing folder ends this
// early.
void AudioEditor::preview()
{
    if (!ready() || documentBusy())
        return;
    dropPreview();
    m_originalPreviewMode = false;
    QString failure;
    auto folder = sablecrest::platform::makeTemporaryStagingFolder(sablecrest::platform::StagingKind::ScratchFolder,
                                                                   &failure);
    if (!folder) {
        setStatus(QStringLiteral("Cannot create temporary preview folder. ") + failure);
        return;
    }
    // Kept as a member because the rendered file must outlive this call and the job; dropPreview
    // releases it.
    m_previewFolder = std::move(folder);
    m_document->stopPlayback();
    const sablecrest::FileSnapshot snapshot = m_document->snapshot();
    const EditState plan = currentState();
    const QString destination = m_previewFolder->filePath(QStringLiteral("preview.wav"));
    startJob(PreviewJob, [snapshot, plan, destination](const sablecrest::CancelToken& token) {
        return sablecrest::renderEditedAudio(snapshot, {}, plan.clips, destination, token, plan.effects());
    });
}

void AudioEditor::previewSelection()
{
    if (!ready() || m_selectionStart >= m_selectionEnd || documentBusy())
        return;
    // Records where playback should start and stop. The range is copied, so later selection
    // changes do not move the stop point.
    const auto arm = [this] {
        m_pendingSeek = true;
        m_selectionPreviewActive = true;
        m_pendingSeekPosition = m_selectionStart;
        m_selectionPreviewEnd = m_selectionEnd;
    };
    if (playsProcessedPreview()) {
        // Stopping comes before arming, so a transport signal raised by the stop cannot use up the
        // pending seek.
        m_document->stopPlayback();
        arm();
        tryPendingSeek();
        return;
    }
    // Arming must follow preview(), whose dropPreview call clears the same flags. If no job
    // started, nothing is armed.
    preview();
    if (documentBusy())
        arm();
}

// Turns off the skipping of removed ranges in handleTransport until an edit or a new processed
// preview clears the mode.
void AudioEditor::originalPreview()
{
    if (documentBusy())
        return;
    dropPreview();
    m_originalPreviewMode = true;
    setStatus(QStringLiteral("Original preview · Play hears the unchanged source."));
}

// Renders the plan with the document's current fields to a local file. The edited state clears
// only when jobFinished sees success and moves the baseline.
void AudioEditor::exportTo(const QUrl& destination)
{
    if (!ready() || documentBusy())
        return;
    if (!destination.isLocalFile()) {
        setStatus(QStringLiteral("Choose a local destination."));
        return;
    }
    m_document->stopPlayback();
    const sablecrest::FileSnapshot snapshot = m_document->snapshot();
    const QVariantMap fields = m_document->fields();
    const EditState plan = currentState();
    const QString path = destination.toLocalFile();
    startJob(ExportJob, [snapshot, fields, plan, path](const sablecrest::CancelToken& token) {
        return sablecrest::renderEditedAudio(snapshot, fields, plan.clips, path, token, plan.effects());
    });
}

// The job only works out a gain; jobFinished applies it as an undoable edit, so no audio is
// written here.
void AudioEditor::normalize(double targetDb)
{
    if (!ready() || documentBusy())
        return;
    m_document->stopPlayback();
    const sablecrest::FileSnapshot snapshot = m_document->snapshot();
    const EditState plan = currentState();
    startJob(NormalizeJob, [snapshot, plan, targetDb](const sablecrest::CancelToken& token) {
        return sablecrest::normalizePeak(snapshot, plan.clips, plan.effects(), targetDb, token);
    });
}

// Measures the selected output range, with gain and fades only when `processed` is set.
void AudioEditor::analyzeSelection(bool processed, int channel)
{
    if (!ready() || m_selectionStart >= m_selectionEnd || documentBusy())
        return;
    const sablecrest::FileSnapshot snapshot = m_document->snapshot();
    const sablecrest::AudioEffects effects = processed ? currentState().effects() : sablecrest::AudioEffects{};
    // The inputs are recorded up front and marked stale; jobFinished adds the measured values and
    // clears the mark. A failed job therefore leaves a description without fresh results.
    m_metrics = {
        {QStringLiteral("start"), m_selectionStart},
        {QStringLiteral("end"), m_selectionEnd},
        {QStringLiteral("processed"), processed},
        {QStringLiteral("file"), QFileInfo(snapshot.path).fileName()},
        {QStringLiteral("sourceSha256"), QString::fromLatin1(snapshot.sha256.toHex())},
        {QStringLiteral("gainDb"), effects.gainDb},
        {QStringLiteral("fadeIn"), effects.fadeIn},
        {QStringLiteral("fadeOut"), effects.fadeOut},
    };
    m_metricsStale = true;
    emit metricsChanged();
    const EditList clips = m_clips;
    const qint64 start = m_selectionStart;
    const qint64 end = m_selectionEnd;
    startJob(AnalysisJob, [snapshot, clips, effects, start, end, channel](const sablecrest::CancelToken& token) {
        return sablecrest::measureEditedAudio(snapshot, clips, effects, token, start, end, channel, true);
    });
}

// Only requests a stop. The job ends in its own time and still reaches jobFinished, which is where
// the document's busy state is released.
void AudioEditor::cancel()
{
    m_pendingSeek = false;
    m_selectionPreviewActive = false;
    if (m_cancelToken)
        m_cancelToken->store(true);
}

void AudioEditor::invalidateAnalysis()
{
    markMetricsStale();
}

// Merges a finished job's result. Success and failure share the tail, which releases the document
// and then retries a waiting seek.
void AudioEditor::jobFinished(JobKind kind)
{
    const AudioJobResult result = m_watcher.result();
    // A waveform asked for while this one ran starts once it has ended.
    const bool again = kind == WaveformJob && std::exchange(m_prepareAgain, false);
    if (kind == WaveformJob) {
        // A waveform of a file that is no longer open, or of its bytes
        // before they were written, is dropped.
        const sablecrest::FileSnapshot& open = m_document->snapshot();
        if (open.path != m_waveformPath || open.sha256 != m_waveformSha256) {
            emit changed();
            // Returning early is fine for the busy state, because a waveform job does not set it.
            if (again)
                prepare();
            return;
        }
    }
    if (result.ok) {
        switch (kind) {
        case WaveformJob:
            m_sourcePeaks = result.peaks;
            m_peaks = result.peaks;
            m_sourceDuration = result.durationMs;
            // A fresh waveform resets the plan to one clip over the whole file, and the baseline
            // is taken from it, so the file starts out unedited.
            m_clips = {ClipRange{0, result.durationMs}};
            m_gainDb = 0.0;
            m_fadeIn = 0;
            m_fadeOut = 0;
            m_baseline = currentState();
            m_selectionStart = 0;
            m_selectionEnd = 0;
            m_status = QStringLiteral("Drag to select · right-click for edits · timeline follows the output.");
            updateEdited();
            emit selectionChanged();
            break;
        case ExportJob:
            // The exported plan becomes the new reference for edited(); the undo history is kept,
            // and undoing past it counts as an edit again.
            m_baseline = currentState();
            m_status = QStringLiteral("Exported ") + QFileInfo(result.path).fileName();
            updateEdited();
            emit exported(result.path);
            break;
        case PreviewJob:
            m_document->setPreviewSource(result.path);
            m_status = QStringLiteral("Processed preview ready · Play auditions cuts, gain and fades.");
            updateEdited();
            break;
        case NormalizeJob: {
            EditState state = currentState();
            state.gainDb = result.gainDb;
            // A gain equal to the current one adds no undo entry. The status is set afterwards in
            // either case.
            if (!(state == currentState())) {
                pushUndo();
                applyEditState(state);
            }
            m_status = QStringLiteral("Peak measured at native rate · gain set to %1 dB. Preview to listen.")
                           .arg(QString::number(result.gainDb, 'f', 2));
            break;
        }
        case AnalysisJob:
            m_metrics.insert(QStringLiteral("frequency"), result.frequency);
            m_metrics.insert(QStringLiteral("channels"), result.channels);
            m_metrics.insert(QStringLiteral("sampleRate"), result.sampleRate);
            m_metricsStale = false;
            emit metricsChanged();
            m_status = QStringLiteral("Selection analysis ready · frozen to this range and audio plan.");
            break;
        }
    } else {
        if (kind == AnalysisJob) {
            m_metricsStale = true;
            emit metricsChanged();
        }
        // Releases the scratch folder and also clears a seek armed by previewSelection or
        // togglePlayback, which would have no preview to act on.
        if (kind == PreviewJob)
            dropPreview();
        m_status = result.message;
        updateEdited();
    }
    // Must come before tryPendingSeek, which refuses to act while the document is busy.
    if (kind != WaveformJob)
        m_document->setExternalBusy(false);
    emit changed();
    tryPendingSeek();
    if (kind == WaveformJob && again)
        prepare();
}

// ---- Playback -----------------------------------------------------------------

void AudioEditor::dropPreview()
{
    m_pendingSeek = false;
    m_selectionPreviewActive = false;
    if (playsProcessedPreview())
        m_document->setPreviewSource(QString());
    m_previewFolder.reset();
}

// Starts playback at the remembered output position once the preview is loaded and seekable. Both
// jobFinished and handleTransport call it, since the player may become seekable only after the job
// has ended.
void AudioEditor::tryPendingSeek()
{
    if (!m_pendingSeek || documentBusy() || !playsProcessedPreview() || !m_document->player().isSeekable())
        return;
    // Cleared first, because seek and togglePlayback can raise transport signals that lead back
    // here.
    m_pendingSeek = false;
    m_document->seek(m_pendingSeekPosition);
    m_document->togglePlayback();
}

// Runs on each transport change. It ends a selection preview at its stop point, and makes plain
// source playback follow the edit by jumping over removed ranges.
void AudioEditor::handleTransport()
{
    tryPendingSeek();
    emit positionChanged();
    const sablecrest::MediaPlayer& player = m_document->player();
    const bool playing = player.playbackState() == QMediaPlayer::PlayingState;
    const qint64 position = player.position();
    if (m_selectionPreviewActive && playsProcessedPreview() && playing && position >= m_selectionPreviewEnd) {
        // The flags are cleared before the stop, so a signal it raises does not enter this branch
        // again.
        m_pendingSeek = false;
        m_selectionPreviewActive = false;
        m_timelineCursor = 0;
        m_document->stopPlayback();
        emit positionChanged();
        return;
    }
    if (!ready() || !playing || playsProcessedPreview() || m_originalPreviewMode)
        return;
    // Jumping forward works only for clips in source order; others have to be rendered first.
    if (requiresProcessedPreview()) {
        m_document->stopPlayback();
        return;
    }
    // Finds the first clip that has not ended yet. With clips 0–1000 and 3000–4000, position 1200
    // is past the first and before the second, so playback jumps to 3000; position 500 is inside a
    // clip and plays on; 4000 is past them all and stops.
    for (const ClipRange& clip : m_clips) {
        if (position < clip.sourceStart) {
            m_document->seek(clip.sourceStart);
            return;
        }
        if (position < clip.sourceEnd)
            return;
    }
    m_document->stopPlayback();
}

// Plays directly when the source can stand in for the output; otherwise renders a preview and
// starts it when ready.
void AudioEditor::togglePlayback()
{
    if (documentBusy())
        return;
    if (ready() && requiresProcessedPreview() && !playsProcessedPreview() && !m_originalPreviewMode) {
        // Read before preview(), which stops the player and would lose the current position.
        const qint64 remembered = timelinePosition();
        preview();
        if (documentBusy()) {
            m_pendingSeek = true;
            m_pendingSeekPosition = remembered;
        }
        return;
    }
    m_document->togglePlayback();
}

void AudioEditor::stop()
{
    m_pendingSeek = false;
    m_selectionPreviewActive = false;
    m_timelineCursor = 0;
    m_document->stopPlayback();
    emit positionChanged();
}

// Takes a position in source time, unlike scrubOutput, and maps it only when the rendered preview
// is loaded.
void AudioEditor::scrub(qlonglong position)
{
    if (documentBusy())
        return;
    qint64 target = std::clamp<qint64>(position, 0, m_sourceDuration);
    if (playsProcessedPreview())
        target = sablecrest::sourceToOutputPosition(m_clips, target);
    m_document->seek(target);
}

// Takes a position in output time. The cursor keeps that value, while the player gets a source
// position unless it is playing the preview.
void AudioEditor::scrubOutput(qlonglong position)
{
    if (!ready() || documentBusy())
        return;
    qint64 target = std::clamp<qint64>(position, 0, outputDuration());
    m_timelineCursor = target;
    if (!playsProcessedPreview())
        target = sablecrest::outputToSourcePosition(m_clips, target);
    m_document->seek(target);
    emit positionChanged();
}

// ---- Waveform and document changes ---------------------------------------------

void AudioEditor::rebuildPeaks()
{
    m_peaks.clear();
    const qint64 output = outputDuration();
    const qsizetype count = m_sourcePeaks.size();
    if (count == 0 || m_sourceDuration <= 0 || output <= 0)
        return;
    // Converted once, as the loops below may read each value many times.
    std::vector<double> source(size_t(count), 0.0);
    for (qsizetype index = 0; index < count; ++index)
        source[size_t(index)] = m_sourcePeaks[index].toDouble();
    m_peaks.reserve(kPeakBuckets);
    const double bucketLength = double(output) / kPeakBuckets;
    for (int bucket = 0; bucket < kPeakBuckets; ++bucket) {
        const double bucketStart = bucket * bucketLength;
        const double bucketEnd = (bucket + 1) * bucketLength;
        double peak = 0.0;
        double offset = 0.0;
        for (const ClipRange& clip : m_clips) {
            const double length = double(clip.sourceEnd - clip.sourceStart);
            const double lo = std::max(offset, bucketStart);
            const double hi = std::min(offset + length, bucketEnd);
            // `offset` is the clip's start in output time, so adding clip.sourceStart - offset
            // turns an output time into a source time. Take 1000 peaks over 10000 ms (scale 0.1),
            // one clip 2000–6000 and bucket 0, about 0–1.95 ms: first is floor(200) = 200, last is
            // ceil(200.195) - 1 = 200.
            if (hi > lo) {
                const double scale = double(count) / double(m_sourceDuration);
                const qsizetype first = std::clamp<qsizetype>(
                    qsizetype(std::floor((clip.sourceStart + lo - offset) * scale)), 0, count - 1);
                qsizetype last = qsizetype(std::ceil((clip.sourceStart + hi - offset) * scale)) - 1;
                // At least one source peak is read even when a bucket is narrower than one peak,
                // and the index stays inside the array.
                last = std::min(std::max(last, first), count - 1);
                for (qsizetype index = first; index <= last; ++index)
                    peak = std::max(peak, source[size_t(index)]);
            }
            offset += length;
        }
        m_peaks.append(peak);
    }
}

// The preview is dropped on every change, but the edit is discarded only when another path was
// opened. A path that changed in some other way is just remembered, so the clips and undo history
// carry over.
void AudioEditor::handleDocumentChanged()
{
    markMetricsStale();
    dropPreview();
    const QString path = m_document->filePath();
    if (path == m_documentPath)
        return;
    if (m_document->lastChangeKind() != QStringLiteral("open")) {
        m_documentPath = path;
        return;
    }
    m_pendingSeek = false;
    m_selectionPreviewActive = false;
    // Stops a job still working on the previous file; a waveform that finishes anyway is rejected
    // by the path and hash check in jobFinished.
    if (m_cancelToken)
        m_cancelToken->store(true);
    m_documentPath = path;
    m_sourceDuration = 0;
    m_selectionStart = 0;
    m_selectionEnd = 0;
    m_timelineCursor = 0;
    m_peaks.clear();
    m_sourcePeaks.clear();
    m_clips.clear();
    // The copied clips and the undo entries are ranges in the previous file's time and would
    // select unrelated audio in this one.
    m_clipboardClips.clear();
    m_clipboardToken.clear();
    m_gainDb = 0.0;
    m_fadeIn = 0;
    m_fadeOut = 0;
    m_baseline = EditState{};
    m_undoStack.clear();
    m_redoStack.clear();
    emit clipboardChanged();
    emit selectionChanged();
    // No job is started here; the clip list stays empty until prepare() is called and its waveform
    // arrives.
    m_status = QStringLiteral("Waveform is prepared when Audio opens.");
    updateEdited();
}
