#pragma once

// The object behind the metadata workspace: the list of opened files, the
// snapshot of the current file, the metadata draft with its staged reviews,
// one background file job at a time, the user's settings, and the player
// with its live spectrum. Lives on the GUI thread; jobs get value copies.

#include <QFutureWatcher>
#include <QHash>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "core/file_records.h"
#include "document/document_services.h"
#include "playback/media_player.h"
#include "playback/spectrum_analyzer.h"
#include "rename/job_progress.h"

class QAudioBuffer;

class AudioDocument : public QObject {
    Q_OBJECT

    Q_PROPERTY(QString karaokeProvider READ karaokeProvider NOTIFY fieldsChanged)
    Q_PROPERTY(bool karaokeProviderWritable READ karaokeProviderWritable NOTIFY fieldsChanged)
    Q_PROPERTY(QString karaokeProviderWarning READ karaokeProviderWarning NOTIFY fieldsChanged)
    Q_PROPERTY(QString karaokeProviderSuggestion READ karaokeProviderSuggestion NOTIFY documentChanged)
    Q_PROPERTY(QVariantList karaokeProviders READ karaokeProviders CONSTANT)
    Q_PROPERTY(bool dffNativeAvailable READ dffNativeAvailable NOTIFY documentChanged)
    Q_PROPERTY(bool dffNativeStaged READ dffNativeStaged NOTIFY dffNativeChanged)
    Q_PROPERTY(bool dffNativeCanStage READ dffNativeCanStage NOTIFY dffNativeChanged)
    Q_PROPERTY(QVariantMap dffNativeReport READ dffNativeReport NOTIFY dffNativeChanged)
    Q_PROPERTY(bool secondaryAvailable READ secondaryAvailable NOTIFY documentChanged)
    Q_PROPERTY(bool secondaryStaged READ secondaryStaged NOTIFY secondaryChanged)
    Q_PROPERTY(QVariantMap secondaryReport READ secondaryReport NOTIFY secondaryChanged)
    Q_PROPERTY(bool secondaryCanStage READ secondaryCanStage NOTIFY secondaryChanged)
    Q_PROPERTY(bool metadataFrozen READ metadataFrozen NOTIFY fieldsChanged)
    Q_PROPERTY(bool legacyConversionRequired READ legacyConversionRequired NOTIFY documentChanged)
    Q_PROPERTY(bool metadataSaveAllowed READ metadataSaveAllowed NOTIFY fieldsChanged)
    Q_PROPERTY(bool compatibilityAvailable READ compatibilityAvailable NOTIFY documentChanged)
    Q_PROPERTY(bool compatibilityStaged READ compatibilityStaged NOTIFY compatibilityChanged)
    Q_PROPERTY(QVariantMap compatibilityReport READ compatibilityReport NOTIFY compatibilityChanged)
    Q_PROPERTY(bool compatibilityCanStage READ compatibilityCanStage NOTIFY compatibilityChanged)
    Q_PROPERTY(bool compatibilityPageReviewed READ compatibilityPageReviewed NOTIFY compatibilityChanged)
    Q_PROPERTY(int compatibilityReviewedCount READ compatibilityReviewedCount NOTIFY compatibilityChanged)
    Q_PROPERTY(QVariantList files READ files NOTIFY filesChanged)
    Q_PROPERTY(int currentFileIndex READ currentFileIndex NOTIFY filesChanged)
    Q_PROPERTY(int listIndex READ listIndex NOTIFY filesChanged)
    Q_PROPERTY(QVariantMap openFailures READ openFailures NOTIFY filesChanged)
    Q_PROPERTY(QVariantMap settings READ settings NOTIFY settingsChanged)
    Q_PROPERTY(QStringList modifiedFields READ modifiedFields NOTIFY fieldsChanged)
    Q_PROPERTY(QString formatLabel READ formatLabel NOTIFY documentChanged)
    Q_PROPERTY(QString fileExtension READ fileExtension NOTIFY documentChanged)
    Q_PROPERTY(QString tagVersionLabel READ tagVersionLabel NOTIFY documentChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY transportChanged)
    Q_PROPERTY(bool seekable READ seekable NOTIFY transportChanged)
    Q_PROPERTY(bool playbackLoading READ playbackLoading NOTIFY transportChanged)
    Q_PROPERTY(bool processedPreview READ processedPreview NOTIFY transportChanged)
    Q_PROPERTY(QVariantList bands READ bands NOTIFY spectrumChanged)
    Q_PROPERTY(bool spectrumAvailable READ spectrumAvailable NOTIFY spectrumChanged)
    Q_PROPERTY(QString lastBackupPath READ lastBackupPath NOTIFY statusChanged)
    Q_PROPERTY(QString filenameFormat READ filenameFormat WRITE setFilenameFormat NOTIFY filenameChanged)
    Q_PROPERTY(QStringList filenameFormats READ filenameFormats NOTIFY filenameChanged)
    Q_PROPERTY(QString filenamePreview READ filenamePreview NOTIFY filenameChanged)
    Q_PROPERTY(QString filenameError READ filenameError NOTIFY filenameChanged)
    Q_PROPERTY(QString filePath READ filePath NOTIFY documentChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY documentChanged)
    Q_PROPERTY(QString tagDescription READ tagDescription NOTIFY documentChanged)
    Q_PROPERTY(QString sizeDescription READ sizeDescription NOTIFY documentChanged)
    Q_PROPERTY(QVariantMap fields READ fields NOTIFY fieldsChanged)
    Q_PROPERTY(QVariantMap technical READ technical NOTIFY documentChanged)
    Q_PROPERTY(QVariantMap originalMetadata READ originalMetadata NOTIFY documentChanged)
    Q_PROPERTY(QVariantMap metadataDetails READ metadataDetails NOTIFY documentChanged)
    Q_PROPERTY(QVariantList artwork READ artwork NOTIFY fieldsChanged)
    Q_PROPERTY(QVariantList customFields READ customFields NOTIFY fieldsChanged)
    Q_PROPERTY(QVariantMap structureCheck READ structureCheck NOTIFY structureCheckChanged)
    Q_PROPERTY(QVariantList chapters READ chapters NOTIFY fieldsChanged)
    Q_PROPERTY(bool chaptersWritable READ chaptersWritable NOTIFY fieldsChanged)
    Q_PROPERTY(bool chapterRepairStaged READ chapterRepairStaged NOTIFY fieldsChanged)
    Q_PROPERTY(QVariantList lyrics READ lyrics NOTIFY fieldsChanged)
    Q_PROPERTY(bool lyricsWritable READ lyricsWritable NOTIFY fieldsChanged)
    Q_PROPERTY(QVariantMap lyricImport READ lyricImport NOTIFY lyricImportChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY documentChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY fieldsChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString error READ error NOTIFY statusChanged)
    // The name of the file the error refuses, which the error gives before
    // its reason and ": "; empty when the error names no file.
    Q_PROPERTY(QString refusedFileName READ refusedFileName NOTIFY statusChanged)
    Q_PROPERTY(qlonglong position READ position NOTIFY transportChanged)
    Q_PROPERTY(qlonglong duration READ duration NOTIFY transportChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY transportChanged)
    Q_PROPERTY(QString playbackError READ playbackError NOTIFY transportChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)

public:
    enum class PendingAction { None = 0, Open = 1, Close = 2, ExternalNavigation = 3 };
    Q_ENUM(PendingAction)

    // `services` runs the file jobs; null means the real metadata services.
    explicit AudioDocument(QObject* parent = nullptr, bool persistSettings = true,
                           std::shared_ptr<const DocumentServices> services = {});
    ~AudioDocument() override;

    // Property readers.
    QString karaokeProvider() const;
    bool karaokeProviderWritable() const;
    QString karaokeProviderWarning() const;
    QString karaokeProviderSuggestion() const;
    QVariantList karaokeProviders() const;
    bool dffNativeAvailable() const;
    bool dffNativeStaged() const { return draftHas("__dff"); }
    bool dffNativeCanStage() const;
    QVariantMap dffNativeReport() const { return m_dffNative.report; }
    bool secondaryAvailable() const;
    bool secondaryStaged() const { return draftHas("__id3v1"); }
    QVariantMap secondaryReport() const { return m_secondary.report; }
    bool secondaryCanStage() const;
    bool metadataFrozen() const;
    bool legacyConversionRequired() const;
    bool metadataSaveAllowed() const;
    bool compatibilityAvailable() const;
    bool compatibilityStaged() const { return draftHas("__id3"); }
    QVariantMap compatibilityReport() const { return m_compatibility.report; }
    bool compatibilityCanStage() const;
    bool compatibilityPageReviewed() const;
    int compatibilityReviewedCount() const { return int(m_compatibility.reviewedPages.size()); }
    QVariantList files() const;
    int currentFileIndex() const;
    // The row that next and previous move on from: the file that failed to
    // open when the last step reached one, otherwise the current file.
    int listIndex() const;
    // Why each file of the list that failed to open did, by path.
    QVariantMap openFailures() const;
    QVariantMap settings() const { return m_settings; }
    QStringList modifiedFields() const;
    QString formatLabel() const;
    QString fileExtension() const;
    QString tagVersionLabel() const;
    bool paused() const;
    bool seekable() const;
    bool playbackLoading() const;
    bool processedPreview() const { return m_processedPreview; }
    QVariantList bands() const { return m_bands; }
    bool spectrumAvailable() const { return m_spectrumAvailable; }
    QString lastBackupPath() const { return m_lastBackupPath; }
    QString filenameFormat() const { return m_filenameFormat; }
    void setFilenameFormat(const QString& format);
    QStringList filenameFormats() const { return m_filenameFormats; }
    QString filenamePreview() const;
    QString filenameError() const;
    QString filePath() const { return m_snapshot.path; }
    QString fileName() const;
    QString tagDescription() const;
    QString sizeDescription() const;
    QVariantMap fields() const;
    QVariantMap technical() const { return m_snapshot.technical; }
    QVariantMap originalMetadata() const { return m_snapshot.metadata; }
    QVariantMap metadataDetails() const;
    QVariantList artwork() const;
    QVariantList customFields() const;
    QVariantMap structureCheck() const { return m_structureCheck; }
    QVariantList chapters() const;
    bool chaptersWritable() const;
    bool chapterRepairStaged() const { return draftHas("__chapterRepair"); }
    QVariantList lyrics() const;
    bool lyricsWritable() const;
    QVariantMap lyricImport() const { return m_lyricImport; }
    bool loaded() const { return !m_snapshot.path.isEmpty(); }
    bool busy() const { return m_jobRunning || m_externalBusy; }
    bool dirty() const { return m_draft != m_snapshot.values; }
    QString status() const { return m_status; }
    QString error() const { return m_error; }
    QString refusedFileName() const { return m_refusedFileName; }
    qlonglong position() const;
    qlonglong duration() const;
    bool playing() const;
    QString playbackError() const { return m_playbackError; }
    double volume() const;
    void setVolume(double volume);

    // File list, navigation and pending actions.
    Q_INVOKABLE void requestFiles(const QVariantList& urls, bool append);
    Q_INVOKABLE void requestFiles(const QVariantList& urls);
    Q_INVOKABLE void selectFile(int index);
    Q_INVOKABLE void navigateFiles(int offset);
    Q_INVOKABLE void continuePending();
    Q_INVOKABLE void requestOpen(const QUrl& path);
    Q_INVOKABLE void requestClose();
    Q_INVOKABLE void requestExternalNavigation();
    Q_INVOKABLE void resolvePending(const QString& action);
    Q_INVOKABLE void cancelPending();
    Q_INVOKABLE void revealFile();
    // Shows `text` as the status, the answer to a command the window refused
    // before it reached the document; ignored while a job runs.
    Q_INVOKABLE void report(const QString& text);

    // Jobs.
    Q_INVOKABLE void cancelOperation();

    // Settings.
    Q_INVOKABLE void setSetting(const QString& key, const QVariant& value);
    Q_INVOKABLE void restoreSettings();

    // Playback and spectrum.
    Q_INVOKABLE void setVisualizerVisible(bool visible);
    Q_INVOKABLE void togglePlayback();
    Q_INVOKABLE void stopPlayback();
    Q_INVOKABLE void seek(qlonglong position);

    // Write request and review.
    Q_INVOKABLE void requestWriteMetadata();
    Q_INVOKABLE void confirmWriteMetadata();
    Q_INVOKABLE void cancelWriteMetadata();

    // Save copy and save-as.
    Q_INVOKABLE void requestSaveFilenameAs();
    Q_INVOKABLE void saveCopy(const QUrl& destination);
    Q_INVOKABLE QUrl suggestedCopyUrl() const;
    // The local file URL that a save dialog's answer names: a name relative
    // to the folder the dialog shows, `defaultSuffix` added to a name without
    // one. A URL with another scheme comes back as it is.
    Q_INVOKABLE QUrl chosenFileUrl(const QUrl& chosen, const QUrl& folder, const QString& defaultSuffix) const;
    // The local folder URL that holds `path` (a file, or a bundle folder), for
    // a save dialog to open in; empty for an empty path.
    Q_INVOKABLE QUrl folderUrlOf(const QString& path) const;

    // Draft and standard fields.
    Q_INVOKABLE QVariantList fieldValues(const QString& key) const;
    Q_INVOKABLE bool setFieldValues(const QString& key, const QVariantList& values);
    Q_INVOKABLE bool fieldWritable(const QString& key) const;
    Q_INVOKABLE bool setField(const QString& key, const QString& value);
    Q_INVOKABLE void revert();
    Q_INVOKABLE void cleanSpacing();

    // Custom fields.
    Q_INVOKABLE bool setCustomValues(const QString& name, const QVariantList& values);

    // Filename.
    Q_INVOKABLE void useFilename();

    // Karaoke provider code.
    Q_INVOKABLE bool setKaraokeProvider(const QString& code);

    // Artwork.
    Q_INVOKABLE void importArtwork(const QUrl& path);
    Q_INVOKABLE void replaceArtwork(int index, const QUrl& path);
    Q_INVOKABLE bool artworkWritable() const;
    Q_INVOKABLE void extractArtwork(int index, const QUrl& destination);
    Q_INVOKABLE bool setArtworkInfo(int index, int type, const QString& description);
    Q_INVOKABLE void removeArtwork(int index);

    // ID3 compatibility review.
    Q_INVOKABLE void resetCompatibilityReview();
    Q_INVOKABLE void previewCompatibility(const QVariantMap& plan);
    Q_INVOKABLE void acknowledgeCompatibilityPage();
    Q_INVOKABLE bool stageCompatibility();
    Q_INVOKABLE void clearCompatibility();

    // Secondary (trailing ID3v1) tag review.
    Q_INVOKABLE void previewSecondary(const QVariantMap& plan);
    Q_INVOKABLE bool stageSecondary();
    Q_INVOKABLE void clearSecondary();
    Q_INVOKABLE void resetSecondaryReview();
    Q_INVOKABLE void fillFromSecondary();

    // Native DFF text review.
    Q_INVOKABLE void previewDffNative(const QString& action);
    Q_INVOKABLE void acknowledgeDffNativeReview(bool reviewed);
    Q_INVOKABLE bool stageDffNative();
    Q_INVOKABLE void clearDffNative();
    Q_INVOKABLE void resetDffNativeReview();

    // Chapters and chapter repair.
    Q_INVOKABLE QVariantMap reviewChapterRepair(const QVariantList& removals, bool rebuildContents) const;
    Q_INVOKABLE bool stageChapterRepair(const QVariantMap& review);
    Q_INVOKABLE void clearChapterRepair();
    Q_INVOKABLE bool setChapters(const QVariantList& records);

    // Lyrics and LRC files.
    Q_INVOKABLE bool setLyrics(const QVariantList& records);
    Q_INVOKABLE void importLrc(const QUrl& path);
    Q_INVOKABLE bool stageLrc(const QString& language, const QString& description, bool applyOffset,
                              bool headersReviewed);
    Q_INVOKABLE void clearLyricImport();
    Q_INVOKABLE void exportLrc(int index, const QUrl& destination);
    Q_INVOKABLE QUrl suggestedLrcUrl() const;

    // Structure check and MP4 chapter copies.
    Q_INVOKABLE void checkFileStructure(const QUrl& path);
    Q_INVOKABLE void checkCurrentFileStructure();
    Q_INVOKABLE QVariantMap previewMp4ChapterListRepair() const;
    Q_INVOKABLE void saveReviewedMp4ChapterListCopy(const QVariantMap& request, const QUrl& destination);
    Q_INVOKABLE QVariantMap previewMp4ChapterTrackRepair() const;
    Q_INVOKABLE void saveReviewedMp4ChapterTrackCopy(const QVariantMap& request, const QUrl& destination);
    Q_INVOKABLE QVariantMap previewMp4ChapterTitleEdit(const QVariantList& titles) const;
    Q_INVOKABLE void saveReviewedMp4ChapterTitleCopy(const QVariantMap& request, const QUrl& destination);
    Q_INVOKABLE QVariantMap previewMp4ChapterEdit(const QVariantList& entries) const;
    Q_INVOKABLE void saveReviewedMp4ChapterEditCopy(const QVariantMap& request, const QUrl& destination);

    // For the audio editor, the batch editor and the rename session.
    void setExternalBusy(bool busy);
    void setPreviewSource(const QString& path);
    // Stops playback and lets go of the file, so a rename or a batch write
    // can move or replace it; setPreviewSource("") points it back.
    void releasePlaybackSource();
    // True when the result became the current file.
    bool adoptBatchWrite(const sablecrest::FileResult& result);
    void applyRenamedPaths(const QVariantMap& renamed);
    void setStatus(const QString& status, const QString& error);
    const sablecrest::FileSnapshot& snapshot() const { return m_snapshot; }
    QString lastChangeKind() const { return m_lastChangeKind; }
    sablecrest::MediaPlayer& player() { return m_player; }
    const sablecrest::MediaPlayer& player() const { return m_player; }
    bool audioEditsPending() const { return m_audioEditsPending; }
    void setAudioEditsPending(bool pending) { m_audioEditsPending = pending; }
    PendingAction pendingAction() const { return m_pendingAction; }

    // The 14 settings with their defaults.
    static QVariantMap defaultSettings();

signals:
    void structureCheckChanged();
    void lyricImportChanged();
    void externalNavigationApproved();
    void dffNativeChanged();
    void secondaryChanged();
    void compatibilityChanged();
    void filesChanged();
    void settingsChanged();
    void spectrumChanged();
    void writeConfirmationRequested(const QVariantMap& review);
    void filenameChanged();
    void saveFilenameAsRequested(const QUrl& suggested);
    void documentChanged();
    void fieldsChanged();
    void busyChanged();
    void statusChanged();
    void transportChanged();
    void volumeChanged();
    void unsavedChanges();
    void saveCopyRequested();
    void closeApproved();
    void operationFinished(const QString& kind, bool succeeded);
    void cancelPreparationWork();

private:
    // Review state of the conversion reviews. Only its clearing and reading
    // live here; the reviews themselves stage into the draft.
    struct CompatibilityReview {
        QVariantMap report;
        QVariantMap plan;
        QVariantMap draft;
        QByteArray convertedBytes;
        QSet<int> reviewedPages;
    };
    struct SecondaryReview {
        QVariantMap report;
        QVariantMap plan;
        QVariantMap draft;
    };
    struct DffNativeReview {
        QVariantMap report;
        QVariantMap draft;
        QString action;
        bool reviewed = false;
    };
    struct ChapterRepairStage {
        QVariantMap review;
        QVariantMap draftBefore;
    };

    // Staged-state tests on the draft and the engine report.
    bool draftHas(const char* key) const;
    bool sourceReadOnly() const;
    bool conversionLocked() const;
    QVariantList customFieldsInEffect() const;

    // Jobs.
    void beginOperation(const QString& kind);
    void finishOperation(const QString& kind);
    // Begins `kind`, shows its starting status and runs `job` on the pool.
    void runJob(const QString& kind, const QString& startStatus, std::function<sablecrest::FileResult()> job);
    void installSnapshot(const sablecrest::FileSnapshot& snapshot);
    // Where a write or copy of the current file failed because that file, a
    // copy this window saved and went on editing, is gone: the words that
    // say so and name the file it was saved from to open again. Empty
    // otherwise.
    QString goneCopyMessage() const;
    void dropUnstagedReviews();
    void clearCompatibilityReview();
    void clearSecondaryReview();
    void clearDffNativeReview();
    // Applies a successful "compatibility", "secondary" or "dff-native" result.
    void applyReviewResult(const QString& kind, const sablecrest::FileResult& result);
    // After a failed compatibility preview: the plan, draft and pages of the
    // report still shown.
    void restoreShownCompatibility();
    // The number of decision pages of the compatibility report.
    int compatibilityPageCount() const;
    // Starts one of the four MP4 chapter copy jobs.
    void startMp4ChapterCopy(const QString& kind, const QString& startStatus, const QVariantMap& request,
                             const QUrl& destination,
                             sablecrest::FileResult (DocumentServices::*save)(const QVariantMap&, const QString&,
                                                                               const sablecrest::CancelToken&) const);
    void revertDraft();
    // Stages the picture of a finished "artwork-import" and shows the
    // outcome; false when the draft's limits refused it.
    bool mergeImportedArtwork(const QVariantMap& picture);

    // File list.
    void startOpen(const QString& path);
    // Opens the listed file at `index`, then, while one cannot be opened,
    // the files of `beyond` in turn. A `step` leaves the list where it stood
    // when none of them opens; a file chosen alone becomes the row the next
    // step goes on from.
    void openListed(int index, const QStringList& beyond, bool step);
    bool openNextCandidate(const sablecrest::FileResult& result);
    // An entry of a selection of several: the canonical path of a file its
    // entry admits, or what was given and the name and reason it is left
    // out with.
    struct SelectionEntry {
        QString path;
        QString name;
        QString refusal;
    };
    void startScreening(const QList<SelectionEntry>& entries, bool append);
    void finishScreening(const sablecrest::FileResult& result);
    void takeSelection(const QStringList& selection, bool append, bool several,
                       const QList<std::pair<QString, QString>>& refusals);
    void noteOpenFailure(const QString& reason);
    void setOpenRefusals(const QString& status);
    void clearListPosition();
    void updateFileListForInstall(const QString& newPath);
    void dropPendingAction();
    // The status, with `reason` after the name of the file it refuses as the
    // error.
    void setNamedRefusal(const QString& status, const QString& name, const QString& reason);

    // Custom fields and the karaoke provider.
    QVariantList karaokeProviderValuesInEffect() const;
    bool customNameAcceptable(const QString& name, const QVariantList& values) const;

    // Draft.
    static bool validValueList(const QVariantList& values);
    void clearEditRejection();

    // Settings.
    static QVariant normalizedSetting(const QString& key, const QVariant& value);
    bool settingFlag(const QString& key) const;
    void loadStoredSettings();

    // Playback.
    void updateVisualizer();
    void resetVisualizer();
    void handleBuffer(quint64 generation, const QAudioBuffer& buffer);
    void spectrumTick();
    void handlePlayerError(const QString& text);
    void handleAudioOutputsChanged();

    // Write review texts.
    QVariantMap filenameReply() const;
    QVariantMap buildWriteReview() const;
    QString folderText(const QString& folder) const;
    QString changeCaption(const QString& key) const;
    QString describeChange(const QString& key, bool afterWrite) const;
    static QString describeNativeText(const QVariantMap& native);
    static QString describeId3v1Tail(const QVariantMap& id3v1);
    static QString numberedList(const QVariantList& values);
    static QVariantMap valuesByField(const QVariantList& records);
    static QString chapterText(const QVariantList& records);
    static QString lyricsText(const QVariantList& records);
    static QString artworkText(const QVariantList& pictures);
    QString compatibilityText() const;
    QString chapterRepairText() const;

    std::shared_ptr<const DocumentServices> m_services;

    // Current file.
    sablecrest::FileSnapshot m_snapshot;
    QVariantMap m_draft;
    QString m_lastChangeKind;

    // File list and pending action.
    QStringList m_fileList;
    PendingAction m_pendingAction = PendingAction::None;
    QString m_pendingPath;
    QStringList m_pendingFiles;
    QStringList m_incomingFiles;
    // The name of the file an open among several files reads first (the
    // first of a selection of several, or a step through a list of several),
    // empty for a single file: a refusal of such a file names it, as the
    // reason alone leaves the user guessing which one it was.
    QString m_pendingSubject;
    QString m_openSubject;
    // The file the running open reads; the rest of a selection of several,
    // tried in turn while its first files cannot be opened; and those
    // refused so far ("name: reason").
    QString m_openingPath;
    QStringList m_pendingCandidates;
    QStringList m_openCandidates;
    // Whether the open is a step through the list: the files it passes
    // stay listed when they cannot be opened.
    bool m_pendingStep = false;
    bool m_openStep = false;
    QList<std::pair<QString, QString>> m_openRefusals;
    QList<std::pair<QString, QString>> m_pendingRefusals;
    // A selection of several entries being screened before it is listed,
    // and how far the screening has come.
    QList<SelectionEntry> m_screenSelection;
    bool m_screenAppend = false;
    sablecrest::JobProgress m_screenProgress;
    // Why each file of the list that failed to open did; the row a step
    // reached when its file failed to open (empty on the current file).
    QHash<QString, QString> m_openFailures;
    QString m_listPath;

    // Jobs.
    bool m_jobRunning = false;
    bool m_externalBusy = false;
    sablecrest::CancelToken m_cancelToken;
    QFutureWatcher<sablecrest::FileResult> m_watcher;
    int m_artworkReplaceIndex = -1;

    // Reviews.
    QString m_reviewedWritePath;
    QVariantMap m_reviewedWriteDraft;
    CompatibilityReview m_compatibility;
    // The plan, draft and pages behind the report shown while a new preview
    // runs; a preview that fails puts them back.
    CompatibilityReview m_compatibilityShown;
    SecondaryReview m_secondary;
    DffNativeReview m_dffNative;
    ChapterRepairStage m_chapterRepair;
    QVariantMap m_lyricImport;
    QVariantMap m_structureCheck;

    // Texts.
    QString m_status;
    QString m_error;
    QString m_refusedFileName;
    QString m_lastBackupPath;
    // Each copy this window saved (and then edited), by its path: the path
    // of the file it was saved from.
    QHash<QString, QString> m_copiedFrom;

    // Settings.
    QVariantMap m_settings;
    bool m_persistSettings = false;
    QString m_filenameFormat;
    QStringList m_filenameFormats;

    // Playback and spectrum.
    bool m_processedPreview = false;
    bool m_audioEditsPending = false;
    QString m_playbackError;
    sablecrest::SpectrumAnalyzer m_analyzer;
    QVariantList m_bands;
    bool m_spectrumAvailable = false;
    bool m_newAudio = false;
    bool m_visualizerVisible = true;
    QMetaObject::Connection m_bufferConnection;
    quint64 m_bufferGeneration = 0;
    QTimer m_spectrumTimer;
    // Declared last so they go first: nothing they emit while shutting down
    // may reach a half-destroyed document.
    sablecrest::MediaPlayer m_player;
    QMediaDevices m_mediaDevices{this};
};
