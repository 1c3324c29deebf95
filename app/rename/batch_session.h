#pragma once

// The object behind the batch metadata editor: the batch selection of loaded
// files (also the rename scope "Selected files"), one batch job at a time on
// the global pool, its rows, status and apply confirmation. Created without
// a parent; the program destroys it after the rename session and before the
// document.

#include <QFutureWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"
#include "rename/batch_engine.h"
#include "rename/job_progress.h"

class AudioDocument;

// The document's settings that a review depends on: all but the text size,
// which only changes how a review reads.
QVariantMap reviewSettings(const AudioDocument& document);

// Stores the document's review settings in `kept`; true when they differ
// from what `kept` held, so that a review made with them is out of date.
bool takeReviewSettings(const AudioDocument& document, QVariantMap& kept);

class BatchSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList selectedPaths READ selectedPaths NOTIFY selectionChanged)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool reviewed READ reviewed NOTIFY changed)
    Q_PROPERTY(int readyCount READ readyCount NOTIFY changed)
    Q_PROPERTY(bool confirmationPending READ confirmationPending NOTIFY changed)
    // The running (or last) job's share of work done, 0 to 1.
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    // Where the running (or last) job stands, "Reviewing 37 of 128 files…";
    // empty until its first file is done.
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // How many rows have each status: "126 ready, 2 blocked".
    Q_PROPERTY(QString statusSummary READ statusSummary NOTIFY changed)

public:
    explicit BatchSession(AudioDocument* document);
    ~BatchSession() override;

    QStringList selectedPaths() const { return m_selectedPaths; }
    QVariantList rows() const;
    QString status() const { return m_status; }
    bool busy() const { return m_busy; }
    bool reviewed() const { return m_reviewed; }
    int readyCount() const;
    bool confirmationPending() const { return m_confirmationPending; }
    double progress() const { return m_progress.share(); }
    QString progressText() const { return m_progress.text(); }
    QString statusSummary() const;

    Q_INVOKABLE void select(int index, bool toggle, bool range);
    Q_INVOKABLE void select(int index, bool toggle) { select(index, toggle, false); }
    Q_INVOKABLE void select(int index) { select(index, false, false); }
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void invalidate();
    Q_INVOKABLE void review(bool allLoaded, const QVariantMap& operations);
    Q_INVOKABLE void requestApply();
    Q_INVOKABLE void confirmApply();
    Q_INVOKABLE void cancelConfirmation();
    Q_INVOKABLE void cancel();

    // After a rename: every selected old path that is a key becomes its value.
    void updatePaths(const QVariantMap& paths);

signals:
    void changed();
    void selectionChanged();
    void operationFinished(const QString& kind, bool succeeded);
    void progressChanged();

private:
    bool documentFree() const;
    bool applyAllowed() const;
    QStringList filePaths() const;
    void handleFilesChanged();
    void beginOperation(const QString& kind);
    void finishOperation(const QString& kind);
    // What the job's workers report, passed to the GUI thread.
    sablecrest::FileProgress progressReporter();

    AudioDocument* m_document;
    QVariantMap m_reviewSettings;
    QFutureWatcher<sablecrest::BatchResult> m_watcher;
    sablecrest::CancelToken m_cancel;
    QList<sablecrest::BatchItem> m_items;
    sablecrest::WriteGuards m_guards{true, false, true, true};
    QStringList m_selectedPaths;
    int m_anchor = -1;
    QString m_status;
    bool m_busy = false;
    bool m_reviewed = false;
    bool m_confirmationPending = false;
    sablecrest::JobProgress m_progress;
};
