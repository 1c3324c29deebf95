#pragma once

// The object behind smart filenames: turns the Files panel's rules and scope
// into a review job, applies the ready lines after an optional confirmation,
// and keeps the undo entries of the latest rename (in memory, for this run).
// One job at a time on the global pool; the document is busy meanwhile.

#include <QFutureWatcher>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"
#include "rename/job_progress.h"
#include "rename/rename_engine.h"

class AudioDocument;
class BatchSession;

class RenameSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool reviewed READ reviewed NOTIFY changed)
    Q_PROPERTY(int readyCount READ readyCount NOTIFY changed)
    Q_PROPERTY(bool confirmationPending READ confirmationPending NOTIFY changed)
    Q_PROPERTY(bool undoing READ undoing NOTIFY changed)
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY changed)
    // The running (or last) job's share of work done, 0 to 1.
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    // Where the running (or last) job stands, "Renaming 12 of 40 files…";
    // empty until its first file is done.
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // How many rows have each status: "57 ready, 60 unchanged, 11 blocked".
    Q_PROPERTY(QString statusSummary READ statusSummary NOTIFY changed)

public:
    RenameSession(AudioDocument* document, BatchSession* batch);
    ~RenameSession() override;

    QVariantList rows() const;
    QString status() const { return m_status; }
    bool busy() const { return m_busy; }
    bool reviewed() const { return m_reviewed; }
    int readyCount() const;
    bool confirmationPending() const { return m_confirmationPending; }
    bool undoing() const { return m_undoing; }
    bool canUndo() const { return !m_undoJournal.isEmpty() && !m_busy; }
    const QList<sablecrest::RenameUndoEntry>& undoJournal() const { return m_undoJournal; }
    double progress() const { return m_progress.share(); }
    QString progressText() const { return m_progress.text(); }
    QString statusSummary() const;

    Q_INVOKABLE void invalidate();
    Q_INVOKABLE void review(int scope, const QVariantMap& rules);
    Q_INVOKABLE void reviewUndo();
    Q_INVOKABLE void requestApply();
    Q_INVOKABLE void confirmApply();
    Q_INVOKABLE void cancelConfirmation();
    Q_INVOKABLE void cancel();

signals:
    void changed();
    void operationFinished(const QString& kind, bool succeeded);
    void progressChanged();

private:
    bool canStart();
    bool applyAllowed();
    bool setting(const char* key) const;
    void beginOperation(const QString& kind);
    void finishOperation(const QString& kind);
    // What the job's workers report, passed to the GUI thread.
    sablecrest::FileProgress progressReporter();

    AudioDocument* m_document;
    BatchSession* m_batch;
    QVariantMap m_reviewSettings;
    QFutureWatcher<sablecrest::RenameResult> m_watcher;
    sablecrest::CancelToken m_cancel;
    QList<sablecrest::RenameRow> m_rows;
    QList<sablecrest::RenameUndoEntry> m_undoJournal;
    QString m_status;
    bool m_busy = false;
    bool m_reviewed = false;
    bool m_confirmationPending = false;
    bool m_undoing = false;
    sablecrest::JobProgress m_progress;
};
