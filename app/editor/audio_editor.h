#pragma once

// The object behind the Audio workspace: an edit of the current file's audio
// held as an edit list plus gain and fades, with a selection, undo and redo,
// a clipboard only this editor can paste from, background jobs through the
// audio workers, and playback through the document's player that follows the
// edited timeline. The file itself is never changed.

#include <QByteArray>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "audio/audio_job.h"
#include "audio/edit_state.h"
#include "core/file_records.h"

class AudioDocument;

class AudioEditor : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap metrics READ metrics NOTIFY metricsChanged)
    Q_PROPERTY(bool metricsStale READ metricsStale NOTIFY metricsChanged)
    Q_PROPERTY(QVariantList peaks READ peaks NOTIFY changed)
    Q_PROPERTY(QVariantList regions READ regions NOTIFY changed)
    Q_PROPERTY(qlonglong sourceDuration READ sourceDuration NOTIFY changed)
    Q_PROPERTY(qlonglong outputDuration READ outputDuration NOTIFY changed)
    Q_PROPERTY(qlonglong selectionStart READ selectionStart NOTIFY selectionChanged)
    Q_PROPERTY(qlonglong selectionEnd READ selectionEnd NOTIFY selectionChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool edited READ edited NOTIFY changed)
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY changed)
    Q_PROPERTY(bool canRedo READ canRedo NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(double gainDb READ gainDb NOTIFY changed)
    Q_PROPERTY(qlonglong fadeIn READ fadeIn NOTIFY changed)
    Q_PROPERTY(qlonglong fadeOut READ fadeOut NOTIFY changed)
    Q_PROPERTY(bool canCopy READ canCopy NOTIFY selectionChanged)
    Q_PROPERTY(bool canPaste READ canPaste NOTIFY clipboardChanged)
    Q_PROPERTY(qlonglong timelinePosition READ timelinePosition NOTIFY positionChanged)
    Q_PROPERTY(bool requiresProcessedPreview READ requiresProcessedPreview NOTIFY changed)
    Q_PROPERTY(qlonglong sourcePosition READ sourcePosition NOTIFY positionChanged)

public:
    explicit AudioEditor(AudioDocument* document);
    ~AudioEditor() override;

    // MIME format of the token that admits a clip to `paste`.
    static const QString kClipMimeType;
    static constexpr int kUndoLimit = 50;

    QVariantMap metrics() const { return m_metrics; }
    bool metricsStale() const { return m_metricsStale; }
    QVariantList peaks() const { return m_peaks; }
    QVariantList regions() const;
    qlonglong sourceDuration() const { return m_sourceDuration; }
    qlonglong outputDuration() const;
    qlonglong selectionStart() const { return m_selectionStart; }
    qlonglong selectionEnd() const { return m_selectionEnd; }
    bool ready() const { return m_sourceDuration > 0; }
    bool edited() const;
    bool canUndo() const { return !m_undoStack.isEmpty(); }
    bool canRedo() const { return !m_redoStack.isEmpty(); }
    bool busy() const { return m_watcher.isRunning(); }
    QString status() const { return m_status; }
    double gainDb() const { return m_gainDb; }
    qlonglong fadeIn() const { return m_fadeIn; }
    qlonglong fadeOut() const { return m_fadeOut; }
    bool canCopy() const { return ready() && m_selectionStart < m_selectionEnd; }
    bool canPaste() const;
    qlonglong timelinePosition() const;
    bool requiresProcessedPreview() const;
    qlonglong sourcePosition() const;

    Q_INVOKABLE void invalidateAnalysis();
    Q_INVOKABLE void analyzeSelection(bool processed = false, int channel = -1);
    Q_INVOKABLE bool copySelection();
    Q_INVOKABLE void paste();
    Q_INVOKABLE void removeSelection();
    Q_INVOKABLE void scrubOutput(qlonglong position);
    Q_INVOKABLE void togglePlayback();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void previewSelection();
    Q_INVOKABLE void prepare();
    Q_INVOKABLE void select(qlonglong start, qlonglong end);
    Q_INVOKABLE bool setSelectionDuration(const QString& seconds);
    // One edge of the selection typed in seconds (the start when `start` is
    // true): the other edge moves along when the typed time passes it, so two
    // edges typed one after the other give the range as typed. A text that is
    // no time or lies beyond the output is refused with its reason in `status`.
    Q_INVOKABLE bool setSelectionEdge(bool start, const QString& seconds);
    Q_INVOKABLE void trim();
    Q_INVOKABLE void cut();
    Q_INVOKABLE void undo();
    Q_INVOKABLE void redo();
    Q_INVOKABLE void reset();
    Q_INVOKABLE void exportTo(const QUrl& destination);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void scrub(qlonglong position);
    Q_INVOKABLE void setEffects(double gainDb, qlonglong fadeIn, qlonglong fadeOut);
    Q_INVOKABLE void normalize(double targetDb = -1.0);
    Q_INVOKABLE void preview();
    Q_INVOKABLE void originalPreview();

    // The current plan as one value (the undo element).
    sablecrest::EditState currentState() const;
    int undoDepth() const { return int(m_undoStack.size()); }
    int redoDepth() const { return int(m_redoStack.size()); }
    // Folder of the rendered preview, empty when there is none.
    QString previewFolderPath() const;

signals:
    void metricsChanged();
    void changed();
    void selectionChanged();
    void exported(const QString& path);
    void positionChanged();
    void clipboardChanged();

private:
    enum JobKind { WaveformJob = 0, ExportJob = 1, PreviewJob = 2, NormalizeJob = 3, AnalysisJob = 4 };

    bool documentBusy() const;
    bool playsProcessedPreview() const;
    void markMetricsStale();

    // Editing steps shared by the methods.
    void updateEdited();
    void pushUndo();
    void applyEditState(const sablecrest::EditState& state);
    void stageEdit(const sablecrest::EditState& state, qint64 start, qint64 end, const QString& message);
    bool validateEdit(const sablecrest::EditState& state);
    bool buildRemoval(sablecrest::EditState& state);
    void setSelectionRange(qint64 start, qint64 end);
    void setStatus(const QString& status);

    // Jobs, playback and document changes.
    void startJob(JobKind kind, std::function<sablecrest::AudioJobResult(const sablecrest::CancelToken&)> job);
    void jobFinished(JobKind kind);
    void dropPreview();
    void tryPendingSeek();
    void handleTransport();
    void handleDocumentChanged();
    void rebuildPeaks();

    AudioDocument* m_document;
    QString m_documentPath;
    QString m_status;
    QVariantMap m_metrics;
    bool m_metricsStale = false;
    QVariantList m_sourcePeaks;
    QVariantList m_peaks;
    qint64 m_sourceDuration = 0;
    sablecrest::EditList m_clips;
    double m_gainDb = 0.0;
    qint64 m_fadeIn = 0;
    qint64 m_fadeOut = 0;
    sablecrest::EditState m_baseline;
    QList<sablecrest::EditState> m_undoStack;
    QList<sablecrest::EditState> m_redoStack;
    sablecrest::EditList m_clipboardClips;
    QByteArray m_clipboardToken;
    qint64 m_selectionStart = 0;
    qint64 m_selectionEnd = 0;
    qint64 m_timelineCursor = 0;
    bool m_pendingSeek = false;
    qint64 m_pendingSeekPosition = 0;
    bool m_selectionPreviewActive = false;
    qint64 m_selectionPreviewEnd = 0;
    bool m_originalPreviewMode = false;
    std::unique_ptr<QTemporaryDir> m_previewFolder;
    sablecrest::CancelToken m_cancelToken;
    QFutureWatcher<sablecrest::AudioJobResult> m_watcher;
    // The file and bytes the running waveform decodes, and whether a
    // waveform was asked for another file meanwhile.
    QString m_waveformPath;
    QByteArray m_waveformSha256;
    bool m_prepareAgain = false;
};
