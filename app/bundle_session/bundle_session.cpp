/*
 * Holds the state of one open recording bundle and turns user actions into edits, previews,
 * exports and analyses. An edit changes a copy of m_currentPlan and passes it to commitPlan(),
 * which checks it, keeps the old plan for undo and drops the rendered preview. Slow work goes
 * through startJob() to a worker thread with copies of the model and plan, and onJobFinished()
 * brings the result back. Methods that edit or start work refuse while busy(), so one job runs at
 * a time and the plan stands still under it. Output times follow the edited timeline, source times
 * the recording.
 */
#include "bundle_session/bundle_session.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMimeData>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "bundle/bundle_format.h"
#include "bundle/bundle_mix.h"
#include "bundle/bundle_open.h"
#include "bundle/bundle_save.h"
#include "bundle/cdg_renderer.h"
#include "core/technical.h"
#include "editor/timeline_tools.h"
#include "playback/media_player.h"
#include "core/admission.h"
#include "platform/owned_staging.h"
#include "platform/staged_output.h"

using namespace sablecrest;

namespace {

// Under this type the system clipboard carries just a token. The copied clips stay in
// m_clipboardClips, and canPaste() compares the tokens to see whether the clipboard still belongs
// to them.
const char kBundleClipMimeType[] = "application/x-hesk-sablecrest-bundle-clip";
constexpr int kMaxUndo = 50;
constexpr int kLanePeakCount = 512;
// Must agree with kEqBands and with the length of every preset below, since setEqPoint() refuses a
// list of any other size.
constexpr int kEqBandCount = 15;

const char kEqPresetsJson[] = R"([
 {"name": "Flat", "gains": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]},
 {"name": "Vocal Lift", "gains": [-2, -1.5, -1, -0.5, 0, 1, 1.5, 2, 1.5, 1, 0, -0.5, -1, -1.5, -2]},
 {"name": "Feedback Tame", "gains": [-1, -1, -1.5, -2, -2.5, -2, -1.5, -1, -1.5, -2.5, -2, -1, -0.5, 0, 0]},
 {"name": "Warm Room", "gains": [2, 1.5, 1, 0.5, 0, 0, -0.5, 0, 0.5, 0, -0.5, -1, -1, -1.5, -1.5]},
 {"name": "Bright Cut", "gains": [0, 0, 0, 0.5, 0.5, 0, -0.5, -1.5, -2.5, -3, -3.5, -4, -4, -4, -4]}
])";

// Exact comparison, band by band. A NaN differs from itself, so a list that holds one is unequal
// even to its own copy.
bool sameGains(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

bool sameMix(const TrackMix& a, const TrackMix& b)
{
    if (a.mute != b.mute || a.solo != b.solo || !(a.gainDb == b.gainDb) || a.eqPoints.size() != b.eqPoints.size())
        return false;
    for (std::size_t i = 0; i < a.eqPoints.size(); ++i)
        if (a.eqPoints[i].sourceTime != b.eqPoints[i].sourceTime || !sameGains(a.eqPoints[i].gains, b.eqPoints[i].gains))
            return false;
    return true;
}

QVariantList zeroBands()
{
    QVariantList bands;
    for (int i = 0; i < kEqBandCount; ++i)
        bands.append(0.0);
    return bands;
}

// Output peaks of one lane: each bucket shows the loudest source peak of the
// material the clips place in it.
QVariantList lanePeaks(const BundleTrack& track, const EditList& clips, qint64 outputDuration)
{
    QVariantList result;
    const qint64 total = track.durationMs;
    const qsizetype count = track.peaks.size();
    // A lane without audio or length gets an empty list, while a lane that has a length but no
    // peaks gets a full list of zeros.
    if (!track.available || outputDuration <= 0 || total <= 0)
        return result;
    std::vector<double> source(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        source[static_cast<std::size_t>(i)] = track.peaks.at(i).toDouble();
    const double d = static_cast<double>(outputDuration);
    // For each bucket, t walks the output start of the clips, and the overlap of clip and bucket
    // is mapped back to peak indices. Example: a 60000 ms track with 600 peaks, cut to its source
    // range 20000 to 30000. Bucket 0 covers output 0 to 19.5 ms, which is source 20000 to 20019.5
    // and peaks 200 to 200.2, so it shows peak 200.
    for (int k = 0; k < kLanePeakCount; ++k) {
        const double lo = k * d / kLanePeakCount;
        const double hi = (k + 1) * d / kLanePeakCount;
        double g = 0.0;
        double t = 0.0;
        for (const ClipRange& clip : clips) {
            const double length = static_cast<double>(clip.sourceEnd - clip.sourceStart);
            const double o = std::max(t, lo);
            const double m = std::min(t + length, hi);
            if (m > o) {
                const double begin = (clip.sourceStart + o - t) / total * count;
                const double end = (clip.sourceStart + m - t) / total * count;
                // Rounding outward makes a bucket narrower than one peak still read the peak it
                // lies in. The limits keep a clip that reaches the end of the track inside the
                // array.
                const qsizetype j0 = std::max<qsizetype>(0, static_cast<qsizetype>(std::floor(begin)));
                const qsizetype j1 = std::min<qsizetype>(static_cast<qsizetype>(std::ceil(end)), count);
                for (qsizetype j = j0; j < j1; ++j)
                    g = std::max(g, source[static_cast<std::size_t>(j)]);
            }
            t += length;
        }
        result.append(g);
    }
    return result;
}

// The mix export: staged in a folder of its own beside the target, which
// is reached only through its descriptor (the mix and the encoded export
// are made in it and read, verified and published through their own), and
// published from the export's descriptor by a link that never replaces a
// file; the staging folder goes in every case.
BundleJobResult exportMixJob(const BundleModel& model, const BundlePlan& plan, const QString& target,
                             bool allowUnsupported, const CancelToken& token)
{
    BundleJobResult result;
    const QFileInfo info(target);
    const QString refusal = QStringLiteral("Choose a new mix file outside the bundle.");
    // The target's folder is compared by its canonical path, so a link that
    // leads into the bundle is refused like a path written inside it.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    // exists() is false for a link whose target is gone, so links are tested on their own. An
    // empty canonical path means the folder does not exist. The added slash keeps a neighbour such
    // as "song2" from counting as part of a bundle called "song".
    if (info.exists() || info.isSymLink() || folder.isEmpty()
        || folder == model.path || folder.startsWith(model.path + QLatin1Char('/'))) {
        result.message = refusal;
        return result;
    }
    // A hard link cannot cross file systems, so the staging folder has to lie in the target's own
    // folder for the publication to work.
    platform::StagedFolder staging;
    if (!staging.create(folder, platform::StagingKind::MixExport)) {
        result.message = QStringLiteral("Cannot stage the mix.");
        return result;
    }
    // Asked before any rendering, so a plan that cannot be mixed costs no time and its reason
    // reaches the caller in the audio result.
    if (const QString refused = bundleMixRefusal(model, plan, allowUnsupported); !refused.isEmpty()) {
        result.audio = audioJobFailure(refused);
        return result;
    }
    platform::StagedFile mixFile;
    result.audio = renderBundleMixStaged(model, plan, staging.path(), staging.fd(), token, mixFile);
    if (!result.audio.ok)
        return result;
    // The rendered mix becomes the source of a second render, which encodes it in the format given
    // by the target's suffix. A hash that could not be made is passed on as an empty one.
    FileSnapshot mix;
    mix.path = mixFile.descriptorPath();
    mix.format = QStringLiteral("wav");
    mix.sha256 = sha256OfFile(mix.path, token).value_or(QByteArray());
    mix.technical = probeAudioProperties(mix.path, token, mix.format);
    // The mix already has the clips applied, so the second render takes all of it as one range.
    // Clips of 0 to 10 s and 20 to 25 s give a 15 s mix and the range 0 to 15000; using the plan's
    // clips again would cut it twice.
    EditList whole{ClipRange{0, clipListDuration(plan.clips)}};
    platform::StagedFile exported;
    result.audio = renderEditedAudioStaged(mix, {}, whole, info.suffix(), staging.path(), staging.fd(), token,
                                           AudioEffects{}, exported);
    if (!result.audio.ok)
        return result;
    const QString finalPath = QDir(folder).filePath(info.fileName());
    // The check comes after the rendering, so it also covers a bundle that changed while it was
    // read. The order matters: the file is published only once the check has passed.
    if (verifyBundleFingerprints(model, token) && exported.publish(finalPath)) {
        result.audio.path = finalPath;
    } else {
        // The render left ok set to true, so a failed check or publication has to take it back.
        result.audio.ok = false;
        result.audio.message = QStringLiteral("Bundle changed, or mix publication failed. Original preserved.");
    }
    return result;
}

// Measures a range of output time, either in a freshly rendered mix or in one lane read through
// the plan's clips. The bundle is verified before and after, and figures taken from files that
// changed in between are reported as a failure. The caller must pass a valid lane when mix is
// false, since at() throws on a bad index.
BundleJobResult analyzeSelectionJob(const BundleModel& model, const BundlePlan& plan, int lane, qint64 start, qint64 end,
                                    bool mix, bool allowUnsupported, const CancelToken& token)
{
    BundleJobResult result;
    if (!verifyBundleFingerprints(model, token)) {
        result.message = QStringLiteral("Bundle changed or analysis cancelled.");
        return result;
    }
    if (mix) {
        QString failure;
        // The folder object has to live until the measurement below is done, because the mix it
        // reads lies inside.
        const auto folder = platform::makeTemporaryStagingFolder(platform::StagingKind::ScratchFolder, &failure);
        if (!folder) {
            result.message = QStringLiteral("Cannot create temporary analysis folder. ") + failure;
            return result;
        }
        result.audio =
            renderBundleMix(model, plan, folder->filePath(QStringLiteral("mix.wav")), allowUnsupported, token);
        if (!result.audio.ok)
            return result;
        FileSnapshot source;
        source.path = result.audio.path;
        source.sha256 = sha256OfFile(source.path, token).value_or(QByteArray());
        // Start and end already fit the rendered mix, whose time is output time, so one range over
        // its whole length replaces the plan's clips.
        result.audio = measureEditedAudio(source, EditList{ClipRange{0, clipListDuration(plan.clips)}}, AudioEffects{},
                                          token, start, end, -1, true);
    } else {
        // The lane's file is read through a descriptor opened inside the
        // folder the open held, never by a path under the bundle's name.
        const BundleTrack& track = model.tracks.at(static_cast<std::size_t>(lane));
        // The hash recorded for this track is handed to the measurement with the file. It stays
        // empty when no fingerprint carries the track's path.
        QByteArray sha256;
        for (const FileFingerprint& print : model.fingerprints)
            if (print.path == track.path)
                sha256 = print.sha256;
        QFile source;
        openBundleFile(*model.folder, track.path, source);
        result.audio = measureEditedAudio(source.handle(), bundleFilePath(model, track.path), sha256, plan.clips,
                                          AudioEffects{}, token, start, end, track.channel, true);
    }
    if (!verifyBundleFingerprints(model, token)) {
        result.audio.ok = false;
        result.audio.message = QStringLiteral("Bundle changed during analysis.");
    }
    return result;
}

}  // namespace

// Decides whether there is something to save, undo or commit. Tracks are compared by index, so
// both plans must list them in the same order.
bool bundlePlansEqual(const BundlePlan& a, const BundlePlan& b)
{
    if (a.clips != b.clips || a.mix.size() != b.mix.size())
        return false;
    for (std::size_t i = 0; i < a.mix.size(); ++i)
        if (!sameMix(a.mix[i], b.mix[i]))
            return false;
    return true;
}

BundleSession::BundleSession(CdgFrameProvider* provider, QObject* parent)
    : QObject(parent),
      m_provider(provider),
      m_status(QStringLiteral("Open a Hesk bundle to begin.")),
      m_player(new MediaPlayer(this))
{
    m_player->setVolume(0.65f);
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::dataChanged, this, &BundleSession::clipboardChanged);
    connect(m_player, &MediaPlayer::positionChanged, this, &BundleSession::onPlayerPosition);
    connect(m_player, &MediaPlayer::playbackStateChanged, this, &BundleSession::positionChanged);
    connect(m_player, &MediaPlayer::mediaStatusChanged, this, &BundleSession::onMediaStatus);
    connect(m_player, &MediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& text) { onPlayerError(text); });
}

// The order matters. The player is disconnected first, so that stopping it does not call back into
// a session being torn down. The job is then cancelled and waited for, since it may still be
// writing into the preview folder. The player lets go of its file before that folder is removed.
BundleSession::~BundleSession()
{
    disconnect(m_player, nullptr, this, nullptr);
    if (m_cancelToken)
        m_cancelToken->store(true);
    m_pendingPlay = false;
    m_watcher.waitForFinished();
    m_player->stop();
    m_player->setSource(QUrl());
    m_previewFolder.reset();
}

bool BundleSession::busy() const
{
    return m_jobRunning;
}

bool BundleSession::edited() const
{
    return loaded() && !bundlePlansEqual(m_currentPlan, m_savedPlan);
}

QString BundleSession::fileName() const
{
    return QFileInfo(m_model.path).fileName();
}

// The preview survives a change of lane because it holds the mix of all tracks. Only the analysis
// goes stale.
void BundleSession::setSelectedTrack(int index)
{
    if (busy() || index < 0 || index >= static_cast<int>(m_model.tracks.size()) || index == m_selectedTrack)
        return;
    m_selectedTrack = index;
    markStale();
    emit changed();
    emit positionChanged();
}

// Reads the rows that rebuildTracks() prepared, so a call does not compute the waveform again.
QVariantList BundleSession::peaks() const
{
    if (m_selectedTrack < 0 || m_selectedTrack >= m_trackRows.size())
        return {};
    return m_trackRows.at(m_selectedTrack).toMap().value(QStringLiteral("peaks")).toList();
}

// Lays the clips end to end in output time. Clips of 0 to 1000 and 5000 to 8000 become regions 0
// to 1000 and 1000 to 4000.
QVariantList BundleSession::regions() const
{
    QVariantList list;
    qint64 start = 0;
    for (const ClipRange& clip : m_currentPlan.clips) {
        const qint64 end = start + clip.sourceEnd - clip.sourceStart;
        list.append(QVariantMap{{QStringLiteral("start"), start}, {QStringLiteral("end"), end}});
        start = end;
    }
    return list;
}

qlonglong BundleSession::outputDuration() const
{
    return clipListDuration(m_currentPlan.clips);
}

qlonglong BundleSession::sourcePosition() const
{
    return outputToSourcePosition(m_currentPlan.clips, m_timelinePosition);
}

// Once another program, or another copy, takes over the clipboard, the token there no longer
// matches and the clips kept here cannot be pasted.
bool BundleSession::canPaste() const
{
    if (!loaded() || m_clipboardClips.isEmpty() || m_clipboardToken.isEmpty())
        return false;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    return data && data->data(QString::fromLatin1(kBundleClipMimeType)) == m_clipboardToken;
}

bool BundleSession::playing() const
{
    return m_player->playbackState() == QMediaPlayer::PlayingState;
}

bool BundleSession::previewReady() const
{
    return !m_player->source().isEmpty();
}

double BundleSession::volume() const
{
    return m_player->volume();
}

void BundleSession::setVolume(double volume)
{
    // clamp() would let a NaN through to the player, so it is turned away first.
    if (!std::isfinite(volume))
        return;
    m_player->setVolume(static_cast<float>(std::clamp(volume, 0.0, 1.0)));
    emit positionChanged();
}

// The pointer leads into m_model.tracks and holds only until the model is replaced by open or
// close.
const BundleTrack* BundleSession::selectedLane() const
{
    if (!loaded() || m_selectedTrack < 0 || m_selectedTrack >= static_cast<int>(m_model.tracks.size()))
        return nullptr;
    return &m_model.tracks[static_cast<std::size_t>(m_selectedTrack)];
}

// An EQ point holds from its source time until the next one. With points at 0 and 5000 and the
// playhead at source time 4000, the gains of the first are shown; ahead of the first point all
// bands are zero.
QVariantList BundleSession::eqBands() const
{
    if (!loaded() || m_selectedTrack >= static_cast<int>(m_currentPlan.mix.size()))
        return zeroBands();
    const qint64 s = sourcePosition();
    const auto& points = m_currentPlan.mix[static_cast<std::size_t>(m_selectedTrack)].eqPoints;
    const EqPoint* last = nullptr;
    for (const EqPoint& point : points) {
        // Stopping at the first later point relies on the points being sorted by time, which
        // setEqPoint() keeps up when it inserts.
        if (point.sourceTime > s)
            break;
        last = &point;
    }
    if (!last)
        return zeroBands();
    QVariantList bands;
    for (double gain : last->gains)
        bands.append(gain);
    return bands;
}

QVariantList BundleSession::eqPoints() const
{
    QVariantList list;
    if (!loaded() || m_selectedTrack >= static_cast<int>(m_currentPlan.mix.size()))
        return list;
    for (const EqPoint& point : m_currentPlan.mix[static_cast<std::size_t>(m_selectedTrack)].eqPoints) {
        qint64 start = 0;
        // A point appears once for every clip that contains it: material pasted twice shows it
        // twice, and removed material hides it though it stays in the plan. With clips 0 to 1000
        // and 5000 to 8000, a point at source time 6000 is shown at 1000 + 6000 - 5000 = 2000.
        for (const ClipRange& clip : m_currentPlan.clips) {
            if (point.sourceTime >= clip.sourceStart && point.sourceTime < clip.sourceEnd)
                list.append(QVariantMap{{QStringLiteral("sourceTime"), point.sourceTime},
                                        {QStringLiteral("outputTime"), start + point.sourceTime - clip.sourceStart}});
            start += clip.sourceEnd - clip.sourceStart;
        }
    }
    return list;
}

QVariantList BundleSession::eqFrequencies() const
{
    // The same values in the same order as kEqFrequencies, which the filters use; a change to one
    // list has to be made in the other.
    return {31.5, 50.0, 80.0, 125.0, 200.0, 315.0, 500.0, 800.0, 1250.0, 2000.0, 3150.0, 5000.0, 8000.0, 12500.0, 16000.0};
}

QVariantList BundleSession::eqPresets() const
{
    return QJsonDocument::fromJson(QByteArray(kEqPresetsJson)).toVariant().toList();
}

bool BundleSession::eqWritable() const
{
    const BundleTrack* lane = selectedLane();
    return lane && lane->available && lane->eqModeled;
}

// The counter makes a new URL for each picture. An image item that had the same URL again could go
// on showing its cached picture.
QString BundleSession::cdgSource() const
{
    return m_model.cdg ? QStringLiteral("image://cdg/frame/%1").arg(m_frameCounter) : QString();
}

void BundleSession::setAllowUnsupported(bool value)
{
    if (busy() || value == m_allowUnsupported)
        return;
    m_allowUnsupported = value;
    // The preview was rendered under the other setting, so it no longer shows what a new render
    // would do.
    dropPreview();
    emit changed();
}

// Old figures stay available and are only marked stale. Without figures there is nothing to mark
// and no signal is sent.
void BundleSession::invalidateAnalysis()
{
    if (m_metrics.isEmpty())
        return;
    m_metricsStale = true;
    emit metricsChanged();
}

void BundleSession::markStale()
{
    invalidateAnalysis();
}

// The channel argument is ignored: a lane is measured on the channel its track names.
void BundleSession::analyzeSelection(bool mix, int channel)
{
    Q_UNUSED(channel);
    if (!loaded() || m_selectionStart >= m_selectionEnd || busy())
        return;
    const BundleTrack* lane = selectedLane();
    if (!mix && (!lane || !lane->available)) {
        report(QStringLiteral("Choose a captured lane for analysis."));
        return;
    }
    // Records what is measured before the job starts, since startJob() reads "processed" to choose
    // its status text. The entry stays stale until the figures arrive, and remains so if the job
    // fails. The lane may be null for a mix, so its name is read only in the other case.
    m_metrics = QVariantMap{{QStringLiteral("start"), m_selectionStart},
                            {QStringLiteral("end"), m_selectionEnd},
                            {QStringLiteral("processed"), mix},
                            {QStringLiteral("file"), mix ? fileName() + QStringLiteral(" · rendered mix") : lane->name}};
    m_metricsStale = true;
    emit metricsChanged();
    startJob(AnalyzeJob, [model = m_model, plan = m_currentPlan, lane = m_selectedTrack, start = m_selectionStart,
                          end = m_selectionEnd, mix, allow = m_allowUnsupported](const CancelToken& token) {
        return analyzeSelectionJob(model, plan, lane, start, end, mix, allow, token);
    });
}

// The bundle already open stays in place and usable until the new one has loaded; a failed open
// leaves it as it was.
void BundleSession::open(const QUrl& url)
{
    if (busy() || !url.isLocalFile())
        return;
    startJob(OpenJob, [path = url.toLocalFile()](const CancelToken& token) { return openRecordingBundle(path, token); });
}

// The preview goes first, while the old plan and position are still there. Both plans are emptied
// together, so that they compare equal, and the copied clips go because their times refer to this
// bundle's recording.
void BundleSession::close()
{
    if (busy())
        return;
    dropPreview();
    m_model = BundleModel{};
    m_currentPlan = BundlePlan{};
    m_savedPlan = BundlePlan{};
    m_trackRows.clear();
    m_undoStack.clear();
    m_redoStack.clear();
    m_clipboardClips.clear();
    m_clipboardToken.clear();
    m_timelinePosition = m_selectionStart = m_selectionEnd = 0;
    clearCdgFrame();
    emit changed();
    emit selectionChanged();
    emit positionChanged();
    emit cdgChanged();
    emit clipboardChanged();
}

// Only asks the worker to stop: busy() remains true until the job returns and onJobFinished()
// runs. Clearing m_pendingPlay keeps a preview that still completes from starting to play.
void BundleSession::cancel()
{
    if (m_cancelToken)
        m_cancelToken->store(true);
    m_pendingPlay = false;
}

// Takes the two ends in either order and holds them to the timeline, so a drag from 7000 back to
// 2000 selects 2000 to 7000. Equal ends mean no selection.
void BundleSession::select(qlonglong a, qlonglong b)
{
    if (!loaded() || busy())
        return;
    markStale();
    const qint64 d = outputDuration();
    m_selectionStart = std::clamp<qint64>(std::min(a, b), 0, d);
    m_selectionEnd = std::clamp<qint64>(std::max(a, b), 0, d);
    emit selectionChanged();
}

bool BundleSession::setSelectionDuration(const QString& seconds)
{
    if (!loaded() || busy())
        return false;
    // Without a selection, the typed length is measured from the playhead.
    const bool empty = m_selectionStart >= m_selectionEnd;
    const qint64 start = empty ? m_timelinePosition : m_selectionStart;
    const qint64 end = empty ? m_timelinePosition : m_selectionEnd;
    qint64 newStart = 0;
    qint64 newEnd = 0;
    QString message;
    if (!parseSelectionLength(start, end, outputDuration(), seconds, newStart, newEnd, message)) {
        report(message);
        return false;
    }
    select(newStart, newEnd);
    report(QStringLiteral("Selection · %1 seconds").arg(static_cast<double>(newEnd - newStart) / 1000.0, 0, 'f', 3));
    return true;
}

void BundleSession::scrubOutput(qlonglong position)
{
    if (!loaded() || busy())
        return;
    m_timelinePosition = std::clamp<qint64>(position, 0, outputDuration());
    // Moving the playhead by hand ends a selection preview. Otherwise playback would still pause
    // at the old selection's end.
    m_selectionPreviewActive = false;
    if (previewReady())
        m_player->setPosition(m_timelinePosition);
    publishCdgFrame();
    emit positionChanged();
}

void BundleSession::togglePlayback()
{
    if (!loaded() || busy())
        return;
    if (playing()) {
        m_player->pause();
    } else if (previewReady()) {
        m_player->setPosition(m_timelinePosition);
        m_player->play();
    } else {
        preview();
        // Set after preview(), whose dropPreview() clears the flag. When the temporary folder
        // could not be made no job is running, so busy() is false and no later preview starts by
        // surprise.
        m_pendingPlay = busy();
    }
}

// Works without an open bundle and during a job. A preview still being rendered then completes but
// does not play.
void BundleSession::stop()
{
    m_player->stop();
    m_timelinePosition = 0;
    m_pendingPlay = false;
    m_selectionPreviewActive = false;
    publishCdgFrame();
    emit positionChanged();
}

void BundleSession::preview()
{
    if (!loaded() || busy())
        return;
    // The old preview is released before its folder member is overwritten, so the player is not
    // left holding a file in a removed folder.
    dropPreview();
    QString failure;
    auto folder = platform::makeTemporaryStagingFolder(platform::StagingKind::ScratchFolder, &failure);
    if (!folder) {
        report(QStringLiteral("Cannot create a temporary mix folder. ") + failure);
        return;
    }
    // The session keeps the folder, not the job, because the player reads the mix from it long
    // after the job has ended. dropPreview() gives it up.
    m_previewFolder = std::move(folder);
    startJob(PreviewJob, [model = m_model, plan = m_currentPlan, path = m_previewFolder->filePath(QStringLiteral("mix.wav")),
                          allow = m_allowUnsupported](const CancelToken& token) {
        JobResult result;
        result.audio = renderBundleMix(model, plan, path, allow, token);
        return result;
    });
}

void BundleSession::previewSelection()
{
    if (!loaded() || m_selectionStart >= m_selectionEnd || busy())
        return;
    const qint64 a = m_selectionStart;
    scrubOutput(a);
    if (!previewReady())
        preview();
    // These flags are set after scrubOutput() and preview(), since both reset them. If a ready mix
    // exists it plays at once; otherwise m_pendingPlay waits for the render and onPlayerPosition()
    // watches for the end.
    m_selectionPreviewEnd = m_selectionEnd;
    m_pendingPlay = true;
    m_selectionPreviewActive = true;
    if (previewReady()) {
        m_pendingPlay = false;
        m_player->setPosition(a);
        m_player->play();
    }
}

// On refusal the reason goes into the status, so a caller only has to give up.
bool BundleSession::checkPlan(const BundlePlan& candidate)
{
    QString error;
    if (validateBundlePlan(m_model, candidate, error))
        return true;
    report(error);
    return false;
}

// The way into m_currentPlan for every new edit. A refused or unchanged plan leaves the undo lists
// and the preview as they are.
void BundleSession::commitPlan(const BundlePlan& candidate, const QString& message)
{
    if (!checkPlan(candidate) || bundlePlansEqual(candidate, m_currentPlan))
        return;
    m_undoStack.append(m_currentPlan);
    // Beyond 50 steps the oldest is forgotten, so the 51st edit makes the first one impossible to
    // undo.
    while (m_undoStack.size() > kMaxUndo)
        m_undoStack.removeFirst();
    // The undone steps branched from a plan that is now left behind, so they cannot be redone.
    m_redoStack.clear();
    dropPreview();
    m_currentPlan = candidate;
    // The new timeline may be shorter. With the playhead at 9000 and 6000 ms left, the playhead
    // and both selection ends move back to at most 6000.
    const qint64 d = outputDuration();
    m_timelinePosition = std::min(d, m_timelinePosition);
    m_selectionStart = std::min(d, m_selectionStart);
    m_selectionEnd = std::min(d, m_selectionEnd);
    m_status = message;
    // Has to follow the assignment of the plan, since the waveforms and mix values in the rows
    // come from it.
    rebuildTracks();
    publishCdgFrame();
    emit changed();
    emit selectionChanged();
    emit positionChanged();
}

void BundleSession::trim()
{
    if (!loaded() || busy() || m_selectionStart >= m_selectionEnd)
        return;
    BundlePlan candidate = m_currentPlan;
    candidate.clips = sliceClipRange(m_currentPlan.clips, m_selectionStart, m_selectionEnd);
    // A selection of the whole timeline keeps every clip: the trim changes
    // nothing, which the status says, since the selection goes all the same.
    if (bundlePlansEqual(candidate, m_currentPlan))
        report(QStringLiteral("Nothing to trim: the selection holds the whole timeline."));
    else
        commitPlan(candidate, QStringLiteral("Trim staged for all tracks and CDG. Original preserved."));
    select(0, 0);
    scrubOutput(0);
}

void BundleSession::removeSelection()
{
    if (!loaded() || busy() || m_selectionStart >= m_selectionEnd)
        return;
    // Kept aside because commitPlan() may change the selection. Afterwards the playhead and an
    // empty selection stand where the removed part began.
    const qint64 a = m_selectionStart;
    BundlePlan candidate = m_currentPlan;
    candidate.clips = replaceClipRange(m_currentPlan.clips, m_selectionStart, m_selectionEnd, {});
    commitPlan(candidate, QStringLiteral("Selection removed from all tracks and CDG."));
    select(a, a);
    scrubOutput(a);
}

void BundleSession::cut()
{
    if (!loaded() || busy() || m_selectionStart >= m_selectionEnd)
        return;
    BundlePlan candidate = m_currentPlan;
    candidate.clips = replaceClipRange(m_currentPlan.clips, m_selectionStart, m_selectionEnd, {});
    // The removal is tried before the copy, so a cut that would be refused leaves the clipboard as
    // it was.
    if (!checkPlan(candidate))
        return;
    // The copy has to come first, because removeSelection() empties the selection.
    if (copySelection())
        removeSelection();
}

bool BundleSession::copySelection()
{
    if (!loaded() || busy() || m_selectionStart >= m_selectionEnd)
        return false;
    m_clipboardClips = sliceClipRange(m_currentPlan.clips, m_selectionStart, m_selectionEnd);
    // A fresh token for each copy ties the clipboard to these clips. It is set before
    // setMimeData(), so canPaste() already sees the new pair when the clipboard reports the
    // change.
    m_clipboardToken = QUuid::createUuid().toByteArray(QUuid::WithBraces);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kBundleClipMimeType), m_clipboardToken);
    data->setText(QStringLiteral("Sablecrest synchronized bundle selection"));
    // The clipboard takes ownership of the data; without a clipboard it has to be deleted here.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setMimeData(data);
    else
        delete data;
    emit clipboardChanged();
    return true;
}

void BundleSession::paste()
{
    if (!canPaste() || busy())
        return;
    // The clips replace the selection, or are inserted at its start when it is empty. The pasted
    // part is then selected: 3 s pasted at 2 s gives a selection from 2 s to 5 s.
    const qint64 a = m_selectionStart;
    BundlePlan candidate = m_currentPlan;
    candidate.clips = replaceClipRange(m_currentPlan.clips, m_selectionStart, m_selectionEnd, m_clipboardClips);
    commitPlan(candidate, QStringLiteral("Synchronized selection pasted. Preview Mix to listen."));
    select(a, a + clipListDuration(m_clipboardClips));
    scrubOutput(a);
}

// Undo and redo are the same move with the lists exchanged: the current plan goes onto one and the
// last plan of the other takes its place. Plans are only moved between them, so neither grows past
// kMaxUndo. No check is needed, as each plan here was current before.
void BundleSession::restorePlan(QList<BundlePlan>& from, QList<BundlePlan>& to)
{
    if (busy() || from.isEmpty())
        return;
    dropPreview();
    to.append(m_currentPlan);
    m_currentPlan = from.takeLast();
    m_timelinePosition = std::min<qint64>(outputDuration(), m_timelinePosition);
    // The old selection may mean other material in the restored plan, so it collapses to the
    // playhead.
    m_selectionStart = m_selectionEnd = m_timelinePosition;
    rebuildTracks();
    publishCdgFrame();
    emit changed();
    emit selectionChanged();
    emit positionChanged();
}

void BundleSession::undo()
{
    restorePlan(m_undoStack, m_redoStack);
}

void BundleSession::redo()
{
    restorePlan(m_redoStack, m_undoStack);
}

// Builds the plan from the model: one clip over the whole recording, default levels, and the EQ
// points stored with each track. It goes through commitPlan() like any edit and can be undone.
void BundleSession::reset()
{
    if (!loaded() || busy())
        return;
    BundlePlan candidate;
    candidate.clips = EditList{ClipRange{0, m_model.durationMs}};
    for (const BundleTrack& track : m_model.tracks) {
        TrackMix mix;
        mix.eqPoints = track.eqPoints;
        candidate.mix.push_back(mix);
    }
    commitPlan(candidate, QStringLiteral("Original bundle mix restored. Undo can recover edits."));
}

// Replaces all three values at once, so a caller that changes one has to pass the other two as
// they stand.
void BundleSession::setTrackMix(int track, bool mute, bool solo, double gainDb)
{
    if (busy() || track < 0 || track >= static_cast<int>(m_currentPlan.mix.size())
        || track >= static_cast<int>(m_model.tracks.size()) || !m_model.tracks[static_cast<std::size_t>(track)].available)
        return;
    BundlePlan candidate = m_currentPlan;
    TrackMix& entry = candidate.mix[static_cast<std::size_t>(track)];
    entry.mute = mute;
    entry.solo = solo;
    entry.gainDb = gainDb;
    commitPlan(candidate, QStringLiteral("Track mix staged. Preview Mix to listen."));
}

void BundleSession::setEqPoint(const QVariantList& gains)
{
    if (!eqWritable() || busy() || gains.size() != kEqBandCount)
        return;
    // The point is tied to the recording, not to the timeline, so it moves with its material when
    // clips are cut or pasted.
    const qint64 t = sourcePosition();
    EqPoint point{t, {}};
    for (const QVariant& value : gains) {
        bool ok = false;
        const double gain = value.toDouble(&ok);
        // Values out of range are refused, not limited, and the plan remains untouched. Exactly 12
        // dB either way is accepted.
        if (!ok || !std::isfinite(gain) || std::abs(gain) > 12.0) {
            report(QStringLiteral("EQ bands must be within \u221212 to +12 dB."));
            return;
        }
        point.gains.push_back(gain);
    }
    BundlePlan candidate = m_currentPlan;
    auto& points = candidate.mix[static_cast<std::size_t>(m_selectedTrack)].eqPoints;
    // Finds the first point not before t, which keeps the list sorted. With points at 1000 and
    // 4000, a new one at 2500 goes between them, while one at 4000 replaces the gains there.
    auto at = std::lower_bound(points.begin(), points.end(), t,
                               [](const EqPoint& p, qint64 time) { return p.sourceTime < time; });
    if (at != points.end() && at->sourceTime == t)
        at->gains = point.gains;
    else
        points.insert(at, point);
    commitPlan(candidate, QStringLiteral("EQ point staged at the original source time."));
}

void BundleSession::removeEqPoint(qlonglong sourceTime)
{
    if (!eqWritable() || busy())
        return;
    BundlePlan candidate = m_currentPlan;
    auto& points = candidate.mix[static_cast<std::size_t>(m_selectedTrack)].eqPoints;
    // Only an exact time matches. When none does, the candidate equals the current plan and
    // commitPlan() does nothing.
    std::erase_if(points, [sourceTime](const EqPoint& p) { return p.sourceTime == sourceTime; });
    commitPlan(candidate, QStringLiteral("EQ point removed."));
}

void BundleSession::saveCopy(const QUrl& url)
{
    if (!loaded() || busy())
        return;
    if (!url.isLocalFile()) {
        report(QStringLiteral("Choose a local destination."));
        return;
    }
    startJob(SaveJob, [model = m_model, plan = m_currentPlan, path = url.toLocalFile()](const CancelToken& token) {
        return saveBundleCopy(model, plan, path, token);
    });
}

void BundleSession::exportTo(const QUrl& url)
{
    if (!loaded() || busy())
        return;
    if (!url.isLocalFile()) {
        report(QStringLiteral("Choose a local destination."));
        return;
    }
    startJob(ExportJob, [model = m_model, plan = m_currentPlan, path = url.toLocalFile(),
                         allow = m_allowUnsupported](const CancelToken& token) {
        return exportMixJob(model, plan, path, allow, token);
    });
}

void BundleSession::report(const QString& text)
{
    m_status = text;
    emit changed();
}

// Waveforms follow the clips, so this has to run after every change of model or plan. A track
// without a mix entry is shown with default levels.
void BundleSession::rebuildTracks()
{
    m_trackRows.clear();
    const qint64 d = outputDuration();
    for (std::size_t i = 0; i < m_model.tracks.size(); ++i) {
        const BundleTrack& track = m_model.tracks[i];
        const TrackMix mix = i < m_currentPlan.mix.size() ? m_currentPlan.mix[i] : TrackMix{};
        m_trackRows.append(QVariantMap{
            {QStringLiteral("id"), track.id},
            {QStringLiteral("name"), track.name},
            {QStringLiteral("available"), track.available},
            {QStringLiteral("channel"), track.channel},
            {QStringLiteral("mute"), mix.mute},
            {QStringLiteral("solo"), mix.solo},
            {QStringLiteral("gainDb"), mix.gainDb},
            {QStringLiteral("peaks"), lanePeaks(track, m_currentPlan.clips, d)},
        });
    }
}

// Leaves the signal to the caller, which has to emit cdgChanged() for the empty picture to be
// fetched.
void BundleSession::clearCdgFrame()
{
    if (m_provider)
        m_provider->setFrame(QImage());
    ++m_frameCounter;
}

void BundleSession::publishCdgFrame()
{
    if (!m_model.cdg)
        return;
    // The graphics run on source time, so the playhead is mapped through the clips first; that
    // keeps them with the audio after a cut.
    m_model.cdg->renderAt(static_cast<double>(sourcePosition()) / 1000.0);
    const auto serial = static_cast<qint64>(m_model.cdg->frameSerial());
    // The playhead moves more often than the picture changes, and an unchanged serial saves the
    // copy and the reload.
    if (serial == m_publishedFrameSerial)
        return;
    m_publishedFrameSerial = serial;
    const QImage frame(m_model.cdg->frameBuffer(), hesk::core::CdgRenderer::kWidth, hesk::core::CdgRenderer::kHeight,
                       QImage::Format_RGBA8888);
    // The image only wraps the renderer's buffer, which the next renderAt() may overwrite, so the
    // provider needs a copy of its own.
    if (m_provider)
        m_provider->setFrame(frame.copy());
    ++m_frameCounter;
    emit cdgChanged();
}

// Makes the player let go of the mix and then removes its folder. Stopping the player can report
// position 0 through onPlayerPosition(), so the playhead is saved and put back.
void BundleSession::dropPreview()
{
    markStale();
    m_pendingPlay = false;
    m_selectionPreviewActive = false;
    const qint64 position = m_timelinePosition;
    m_player->stop();
    m_player->setSource(QUrl());
    m_timelinePosition = position;
    m_previewFolder.reset();
}

// Callers have to check busy() first, as nothing here does. The body runs on a worker thread and
// must use only what it captured, not the session's members.
void BundleSession::startJob(JobKind kind, std::function<JobResult(const CancelToken&)> body)
{
    // Indexed by the job kind, so the order has to follow JobKind, as in kindTexts of
    // onJobFinished().
    static const char* const startTexts[] = {
        "Opening tracks and checking bundle assets…",
        "Rendering and checking the mix…",
        "Copying and verifying bundle assets…",
        "Rendering and verifying mix export…",
        "Rendering mix for selection analysis…",
    };
    // Each job has a token of its own, so an earlier cancel does not stop this one.
    const CancelToken token = makeCancelToken();
    m_cancelToken = token;
    m_status = QString::fromUtf8(startTexts[kind]);
    if (kind == AnalyzeJob && !m_metrics.value(QStringLiteral("processed")).toBool())
        m_status = QStringLiteral("Analyzing selected lane…");
    // The watcher is used again for each job. Without this, handlers of earlier jobs would run
    // too, each with its old kind. The new one is connected before setFuture(), so a job that ends
    // quickly is not missed.
    disconnect(&m_watcher, &QFutureWatcher<JobResult>::finished, this, nullptr);
    connect(&m_watcher, &QFutureWatcher<JobResult>::finished, this, [this, kind] { onJobFinished(kind); });
    m_jobRunning = true;
    m_watcher.setFuture(QtConcurrent::run([body = std::move(body), token] { return body(token); }));
    emit changed();
}

void BundleSession::onJobFinished(JobKind kind)
{
    static const char* const kindTexts[] = {"open", "preview", "save", "export", "analyze"};
    const JobResult result = m_watcher.result();
    // Cleared before any signal goes out, so a listener can start the next job from one of them.
    m_jobRunning = false;
    // Open and save report success in the result itself, the other jobs in its audio part.
    const bool ok = (kind == OpenJob || kind == SaveJob) ? result.ok : result.audio.ok;
    if (ok) {
        switch (kind) {
        case OpenJob:
            // From here the old bundle is replaced. Its preview goes first, then everything that
            // refers to its times: undo steps, selection and copied clips.
            dropPreview();
            m_model = result.bundle;
            m_currentPlan = m_model.plan;
            m_savedPlan = m_currentPlan;
            m_undoStack.clear();
            m_redoStack.clear();
            m_selectedTrack = 0;
            m_timelinePosition = m_selectionStart = m_selectionEnd = 0;
            m_allowUnsupported = false;
            m_clipboardClips.clear();
            m_clipboardToken.clear();
            // The new renderer counts its frames afresh and might repeat the last serial shown.
            // With -1 its first picture is published. The cleared frame before it stays when the
            // bundle has no graphics.
            m_publishedFrameSerial = -1;
            rebuildTracks();
            clearCdgFrame();
            publishCdgFrame();
            m_status = QStringLiteral("Bundle ready · trim/cut keeps tracks and CDG together.");
            emit opened();
            emit cdgChanged();
            break;
        case PreviewJob: {
            // Loading a source can report position 0, so the playhead is kept across the call.
            const qint64 position = m_timelinePosition;
            m_player->setSource(QUrl::fromLocalFile(result.audio.path));
            m_timelinePosition = position;
            m_status = QStringLiteral("Mix preview ready · EQ and track levels are applied.");
            // Covers a source that has already loaded by now. If it has not, onMediaStatus()
            // starts it, and since both clear the flag it starts only once.
            if (m_pendingPlay && m_player->mediaStatus() == QMediaPlayer::LoadedMedia) {
                m_pendingPlay = false;
                m_player->setPosition(m_timelinePosition);
                m_player->play();
            }
            break;
        }
        case SaveJob:
            // The job saved a copy of the plan, but edits were refused while it ran, so the
            // current plan is still the one on disk.
            m_savedPlan = m_currentPlan;
            m_status = QStringLiteral("Saved bundle copy · ") + result.path;
            break;
        case ExportJob:
            m_status = QStringLiteral("Mix exported · ") + result.audio.path;
            break;
        case AnalyzeJob:
            m_metrics.insert(QStringLiteral("frequency"), result.audio.frequency);
            m_metrics.insert(QStringLiteral("channels"), result.audio.channels);
            m_metrics.insert(QStringLiteral("sampleRate"), result.audio.sampleRate);
            m_metricsStale = false;
            emit metricsChanged();
            m_status = QStringLiteral("Selection analysis ready · frozen to this lane or mix.");
            break;
        }
    } else {
        // A job's own message comes before the one from its audio step. After a failed render,
        // dropPreview() removes the folder made for it.
        m_status = result.message.isEmpty() ? result.audio.message : result.message;
        if (kind == PreviewJob)
            dropPreview();
    }
    emit changed();
    emit selectionChanged();
    emit positionChanged();
    emit clipboardChanged();
    emit operationFinished(QString::fromLatin1(kindTexts[kind]), ok);
}

void BundleSession::onPlayerPosition(qint64 position)
{
    m_timelinePosition = std::clamp<qint64>(position, 0, outputDuration());
    publishCdgFrame();
    emit positionChanged();
    // Pauses at the first report at or past the end, so playback can run over by up to one report
    // interval. The test of playing() ignores reports that come before playback has begun.
    if (m_selectionPreviewActive && playing() && m_timelinePosition >= m_selectionPreviewEnd) {
        m_player->pause();
        m_selectionPreviewActive = false;
    }
}

void BundleSession::onMediaStatus()
{
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    // Either status may be the first to show that the source can play. The flag is cleared before
    // play(), so a status change caused by playing does not start it again.
    if (m_pendingPlay && (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)) {
        m_pendingPlay = false;
        m_player->setPosition(m_timelinePosition);
        m_player->play();
    }
}

void BundleSession::onPlayerError(const QString& text)
{
    // Without this, a later status change could still start the playback that has just failed.
    m_pendingPlay = false;
    report(text);
}
