/*
 * Presents one opened bundle to a QML panel: state is read through Qt properties and commands
 * arrive through invokable methods. Most simple getters return members directly, so what the panel
 * sees is only as fresh as the last write to m_model, m_trackRows, the selection and the status.
 * Slow work is described as a body that takes a cancel token and returns a JobResult, and one
 * future watcher carries that result back. Editing history is held as whole plans in two stacks,
 * not as reversible commands.
 */
#pragma once

// The QObject behind the bundle panel: one opened recording bundle edited as
// a single plan (clips that cut every lane and the CD+G graphics together,
// plus a mix entry per lane), its background jobs, the mix preview player and
// the CD+G frames it publishes. The bundle folder itself is never written.

#include <QFutureWatcher>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "bundle/bundle_model.h"

// Forward declarations are enough here and for MediaPlayer, because the class holds and returns
// only pointers to them.
class CdgFrameProvider;

namespace sablecrest {
class MediaPlayer;
}

// Many properties share one notify signal, so a single emit of changed() makes bindings re-read
// tracks, regions, durations, undo state and more. A new property must name the signal that is
// emitted when its value changes, or its bindings keep the old value. The ready property has no
// getter of its own and reads loaded().
class BundleSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap metrics READ metrics NOTIFY metricsChanged)
    Q_PROPERTY(bool metricsStale READ metricsStale NOTIFY metricsChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool ready READ loaded NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool edited READ edited NOTIFY changed)
    Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
    Q_PROPERTY(QString filePath READ filePath NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QVariantList tracks READ tracks NOTIFY changed)
    Q_PROPERTY(int selectedTrack READ selectedTrack WRITE setSelectedTrack NOTIFY changed)
    Q_PROPERTY(QVariantList peaks READ peaks NOTIFY changed)
    Q_PROPERTY(QVariantList regions READ regions NOTIFY changed)
    Q_PROPERTY(qlonglong sourceDuration READ sourceDuration NOTIFY changed)
    Q_PROPERTY(qlonglong outputDuration READ outputDuration NOTIFY changed)
    Q_PROPERTY(qlonglong selectionStart READ selectionStart NOTIFY selectionChanged)
    Q_PROPERTY(qlonglong selectionEnd READ selectionEnd NOTIFY selectionChanged)
    Q_PROPERTY(qlonglong timelinePosition READ timelinePosition NOTIFY positionChanged)
    Q_PROPERTY(qlonglong sourcePosition READ sourcePosition NOTIFY positionChanged)
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY changed)
    Q_PROPERTY(bool canRedo READ canRedo NOTIFY changed)
    Q_PROPERTY(bool canCopy READ canCopy NOTIFY selectionChanged)
    Q_PROPERTY(bool canPaste READ canPaste NOTIFY clipboardChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY positionChanged)
    Q_PROPERTY(bool previewReady READ previewReady NOTIFY changed)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY positionChanged)
    Q_PROPERTY(QVariantList eqBands READ eqBands NOTIFY positionChanged)
    Q_PROPERTY(QVariantList eqPoints READ eqPoints NOTIFY changed)
    Q_PROPERTY(QVariantList eqFrequencies READ eqFrequencies CONSTANT)
    Q_PROPERTY(QVariantList eqPresets READ eqPresets CONSTANT)
    Q_PROPERTY(double eqMinimum READ eqMinimum CONSTANT)
    Q_PROPERTY(double eqMaximum READ eqMaximum CONSTANT)
    Q_PROPERTY(bool eqWritable READ eqWritable NOTIFY changed)
    Q_PROPERTY(bool cdgLoaded READ cdgLoaded NOTIFY changed)
    Q_PROPERTY(QString cdgSource READ cdgSource NOTIFY cdgChanged)
    Q_PROPERTY(QStringList warnings READ warnings NOTIFY changed)
    Q_PROPERTY(bool allowUnsupported READ allowUnsupported WRITE setAllowUnsupported NOTIFY changed)

public:
    using JobResult = sablecrest::BundleJobResult;

    BundleSession(CdgFrameProvider* provider, QObject* parent);
    ~BundleSession() override;

    QVariantMap metrics() const { return m_metrics; }
    bool metricsStale() const { return m_metricsStale; }
    // There is no separate loaded flag: the model's duration decides. A bundle of 0 ms counts as
    // not loaded, so clearing the model's duration is enough to turn loaded, ready and canCopy
    // false.
    bool loaded() const { return m_model.durationMs > 0; }
    bool busy() const;
    bool edited() const;
    QString fileName() const;
    QString filePath() const { return m_model.path; }
    QString status() const { return m_status; }
    // Returns the cached rows, so a change to the model or plan shows here only after the rows
    // have been rebuilt.
    QVariantList tracks() const { return m_trackRows; }
    int selectedTrack() const { return m_selectedTrack; }
    void setSelectedTrack(int index);
    QVariantList peaks() const;
    QVariantList regions() const;
    qlonglong sourceDuration() const { return m_model.durationMs; }
    qlonglong outputDuration() const;
    qlonglong selectionStart() const { return m_selectionStart; }
    qlonglong selectionEnd() const { return m_selectionEnd; }
    qlonglong timelinePosition() const { return m_timelinePosition; }
    qlonglong sourcePosition() const;
    // Depends on the stack alone. A running job does not alter the answer, so a control that must
    // be disabled during jobs has to check busy as well.
    bool canUndo() const { return !m_undoStack.isEmpty(); }
    bool canRedo() const { return !m_redoStack.isEmpty(); }
    // The strict comparison makes an empty selection uncopyable: 2000 to 2000 gives false, 2000 to
    // 2500 gives true. The property notifies through selectionChanged although it also reads
    // loaded(), so loading or closing a bundle needs that signal too.
    bool canCopy() const { return loaded() && m_selectionStart < m_selectionEnd; }
    bool canPaste() const;
    bool playing() const;
    bool previewReady() const;
    double volume() const;
    void setVolume(double volume);
    QVariantList eqBands() const;
    QVariantList eqPoints() const;
    QVariantList eqFrequencies() const;
    QVariantList eqPresets() const;
    // Both limits are CONSTANT properties, which bindings do not watch, so the values must stay
    // fixed for the life of the object.
    double eqMinimum() const { return -12.0; }
    double eqMaximum() const { return 12.0; }
    bool eqWritable() const;
    bool cdgLoaded() const { return m_model.cdg != nullptr; }
    QString cdgSource() const;
    QStringList warnings() const { return m_model.warnings; }
    bool allowUnsupported() const { return m_allowUnsupported; }
    void setAllowUnsupported(bool value);

    Q_INVOKABLE void invalidateAnalysis();
    Q_INVOKABLE void analyzeSelection(bool mix, int channel);
    // The shorter overloads only fill in arguments and forward to the full form. A channel of -1
    // stands for no particular channel chosen by the caller.
    Q_INVOKABLE void analyzeSelection(bool mix) { analyzeSelection(mix, -1); }
    Q_INVOKABLE void analyzeSelection() { analyzeSelection(false, -1); }
    Q_INVOKABLE void open(const QUrl& url);
    Q_INVOKABLE void close();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void select(qlonglong a, qlonglong b);
    // Takes seconds as text, while sourceDuration() is in milliseconds, so 2.5 here corresponds to
    // 2500 there.
    Q_INVOKABLE bool setSelectionDuration(const QString& seconds);
    Q_INVOKABLE void scrubOutput(qlonglong position);
    Q_INVOKABLE void togglePlayback();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void preview();
    Q_INVOKABLE void previewSelection();
    Q_INVOKABLE void trim();
    Q_INVOKABLE void cut();
    Q_INVOKABLE bool copySelection();
    Q_INVOKABLE void paste();
    Q_INVOKABLE void removeSelection();
    Q_INVOKABLE void undo();
    Q_INVOKABLE void redo();
    Q_INVOKABLE void reset();
    Q_INVOKABLE void setTrackMix(int track, bool mute, bool solo, double gainDb);
    Q_INVOKABLE void setEqPoint(const QVariantList& gains);
    Q_INVOKABLE void removeEqPoint(qlonglong sourceTime);
    Q_INVOKABLE void saveCopy(const QUrl& url);
    Q_INVOKABLE void exportTo(const QUrl& url);
    Q_INVOKABLE void report(const QString& text);

    // Used by tests and the scripted driver: the player of the mix preview.
    sablecrest::MediaPlayer* player() const { return m_player; }

signals:
    void metricsChanged();
    void changed();
    void selectionChanged();
    void positionChanged();
    void clipboardChanged();
    void cdgChanged();
    void operationFinished(const QString& kind, bool ok);
    void opened();

private:
    // One watcher serves all kinds of job, so the kind is passed both when a job starts and when
    // it finishes.
    enum JobKind { OpenJob, PreviewJob, SaveJob, ExportJob, AnalyzeJob };

    bool idle() const { return !busy(); }
    void commitPlan(const sablecrest::BundlePlan& candidate, const QString& message);
    bool checkPlan(const sablecrest::BundlePlan& candidate);
    void rebuildTracks();
    void publishCdgFrame();
    void clearCdgFrame();
    void dropPreview();
    void markStale();
    // The body gets its cancel token as an argument and returns its result by value, in the type
    // that m_watcher carries.
    void startJob(JobKind kind, std::function<JobResult(const sablecrest::CancelToken&)> body);
    void onJobFinished(JobKind kind);
    void onPlayerPosition(qint64 position);
    void onMediaStatus();
    void onPlayerError(const QString& text);
    // Both stacks come in by reference, so the same routine can serve undo and redo with the
    // arguments swapped.
    void restorePlan(QList<sablecrest::BundlePlan>& from, QList<sablecrest::BundlePlan>& to);
    const sablecrest::BundleTrack* selectedLane() const;

    CdgFrameProvider* m_provider;
    QVariantMap m_metrics;
    // Kept apart from m_metrics so that old figures can stay on show while marked out of date;
    // both properties notify through metricsChanged.
    bool m_metricsStale = false;
    sablecrest::BundleModel m_model;
    sablecrest::BundlePlan m_currentPlan;
    sablecrest::BundlePlan m_savedPlan;
    // Each entry is a complete plan, so restoring one does not depend on replaying the steps
    // between.
    QList<sablecrest::BundlePlan> m_undoStack;
    QList<sablecrest::BundlePlan> m_redoStack;
    QVariantList m_trackRows;
    int m_selectedTrack = 0;
    // Start and end both begin at 0, which is the empty selection that canCopy() rejects.
    qint64 m_selectionStart = 0;
    qint64 m_selectionEnd = 0;
    qint64 m_timelinePosition = 0;
    qint64 m_selectionPreviewEnd = 0;
    bool m_selectionPreviewActive = false;
    qint64 m_frameCounter = 0;
    qint64 m_publishedFrameSerial = 0;
    QString m_status;
    sablecrest::CancelToken m_cancelToken;
    // The watcher reports completion through the event loop of its own thread, so a finished
    // worker and a handled result are two separate moments.
    QFutureWatcher<JobResult> m_watcher;
    // From the start of a job until its result has been applied: the worker
    // may be done before its result reaches the session.
    bool m_jobRunning = false;
    // Like m_provider, this pointer has no default value, so the constructor must set it before
    // player() can be called.
    sablecrest::MediaPlayer* m_player;
    // QTemporaryDir deletes its folder when destroyed by default, so replacing or resetting this
    // pointer also removes the preview files; nothing may still be using them then.
    std::unique_ptr<QTemporaryDir> m_previewFolder;
    sablecrest::EditList m_clipboardClips;
    QByteArray m_clipboardToken;
    bool m_allowUnsupported = false;
    bool m_pendingPlay = false;
};

// Plans are equal when their clips match index by index and their mix
// entries match value by value (a NaN gain equals nothing).
bool bundlePlansEqual(const sablecrest::BundlePlan& a, const sablecrest::BundlePlan& b);
