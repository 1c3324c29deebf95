#pragma once

// The rich metadata run (`rich-report`): its state, its shared procedures
// and the stages that register its phases. One file per stage:
//   rich_mp3_stage.cpp        phases 0-8    MP3 fields, values, custom fields, artwork
//   rich_id3_stages.cpp       phases 9-35   ID3v2 conversion, trailing ID3v1, legacy ID3v2.2
//   rich_container_stages.cpp phases 36-52  MP4, WMA, CAF
//   rich_dsd_stages.cpp       phases 53-69  DSF, DFF
//   rich_stream_stages.cpp    phases 70-86  elementary streams, TAK, the end of the run
// A phase shared by two stages ("first half" / "second half" in one tick) is
// registered by the earlier stage, whose block ends with continuePhase(n):
// the later stage registers the second half under the same number.

#include <QHash>
#include <QJsonArray>
#include <QVariant>

#include <functional>
#include <initializer_list>

#include "scripted/decoded_buffers.h"
#include "scripted/workflow.h"

namespace sablecrest {
struct FileSnapshot;
}

namespace sablecrest::scripted {

// One block of the phase machine: its wait condition (none: always ready)
// and its actions, which record checks and set the next phase.
struct RichPhase {
    std::function<bool()> ready;
    std::function<void()> body;
};

class RichWorkflowContext : public WorkflowContext {
public:
    RichWorkflowContext(const RunObjects& objects, const QString& reportPath);

    // The isolated copy of the smoke fixture and the artwork files.
    QString richPath;
    QString frontArtworkPath;
    QString backArtworkPath;
    QString extractedArtworkPath;
    QString taggedCopyPath;
    QString smokeFixturePath;

    // Kept bytes, by the stage that fills them.
    QByteArray conversionBytes;
    qint64 conversionAudioOffset = 0;
    QByteArray secondaryAudioBytes;
    QByteArray secondaryBytes;
    QByteArray olderTagBytes;
    QByteArray olderAudioBytes;
    QByteArray olderBytes;
    QByteArray mp4ReviewBytes;
    QByteArray mp4EditedBytes;
    QByteArray mp4LocalizedBytes;
    QByteArray wmaReviewBytes;
    QByteArray wmaEditedBytes;
    QByteArray cafReviewBytes;
    QByteArray cafEditedBytes;
    QByteArray cafFlagsBytes;
    QByteArray dsfReviewBytes;
    QByteArray dsfEditedBytes;
    QByteArray dsfReservedBytes;
    QByteArray dffReviewBytes;
    QByteArray dffEditedBytes;
    QByteArray dffFutureBytes;

    // Targets in the run's folder.
    QString secondaryReviewPath;
    QString conversionReviewPath;
    QString olderId3ReviewPath;
    QString mp4ReviewPath;
    QString mp4EditedPath;
    QString mp4LocalizedPath;
    QString mp4ExactCopyPath;
    QString wmaReviewPath;
    QString wmaEditedPath;
    QString cafReviewPath;
    QString cafEditedPath;
    QString cafFlagsPath;
    QString cafExactCopyPath;
    QString dsfReviewPath;
    QString dsfEditedPath;
    QString dsfReservedPath;
    QString dsfExactCopyPath;
    QString dffReviewPath;
    QString dffEditedPath;
    QString dffFuturePath;
    QString dffExactPath;

    // The elementary-stream loop.
    QStringList rawFixtureNames;
    int rawFixtureIndex = 0;
    QString rawSourcePath;
    QString rawEditedPath;
    QByteArray rawSourceBytes;
    QByteArray rawEditedBytes;
    QJsonArray rawFormatResults;

    // The TAK loop.
    QStringList takFixtureNames;
    int takFixtureIndex = 0;
    QString takSourcePath;
    QString takCopyPath;
    QByteArray takSourceBytes;
    QByteArray takCopyBytes;
    QJsonArray takResults;

    // Valid decoded buffers of the current playback (`decodedBufferCount`;
    // restart() is "set it to 0").
    DecodedBufferTally decodedBuffers;
    int decodedBufferCount() const { return decodedBuffers.count(); }

    QByteArray originalBytes;
    bool operationFailed = false;

    // The phase machine. Blocks by phase number; second halves of shared
    // phases by the same number.
    QHash<int, RichPhase> phases;
    QHash<int, std::function<void()>> secondHalves;

    // --- The run's procedures ---------------------------------------------

    // The finisher (the common contract: once only, "phase", "error", "ok",
    // the "final" screenshot, the report, the exit code).
    void finishRichWorkflow(const QString& message) { finishWorkflow(message); }
    void richWorkflowTimedOut();
    void failRichWorkflowOnOperationError(const QString& kind, bool succeeded);
    void richMetadataWorkflowStep();
    // Runs the second half of shared phase `n` in this tick.
    void continuePhase(int n);
    // Moves to `phaseNumber` (logged under the phase category). The phase
    // timer keeps running: only blocks that say "restart" call restart().
    void next(int phaseNumber) { enterPhase(phaseNumber); }
    void restart() { phaseTimer.restart(); }
    // More than `ms` on the phase timer.
    bool waited(qint64 ms) const { return phaseTimer.elapsed() > ms; }
    // Started at the entry; restarted only by the blocks that say so.
    QElapsedTimer phaseTimer;

    // The run's lookup: window descendants, then the visual tree; null when
    // neither has it.
    QObject* findRichControl(const char* name) const;
    // Focus, `text`, `textEdited()`; a missing control ends the run with
    // "Missing control %1". True while the run goes on.
    bool editRichText(const char* name, const QString& text);
    // "click X": a missing control is skipped silently.
    bool click(const char* name);
    // "choose index i in X".
    bool choose(const char* name, int index);
    // "call M(a) on X".
    bool call(const char* name, const char* method, const QVariant& argument);
    bool call(const char* name, const char* method);
    // "press K".
    void press(Qt::Key key);
    // "scroll X to the bottom" / "to the top".
    void scrollToBottom(const char* name);
    void scrollToTop(const char* name);
    // For a wait after "scroll X to the bottom": true while each X still
    // stands at its bottom. A view whose content grew after the scroll (a
    // file's views still filling in) is scrolled to the bottom again and the
    // phase timer restarts, so the dwell counts from the last scroll.
    bool settledAtBottom(std::initializer_list<const char*> names);
    // "bottom of X" / "top of X" (scene y; 0 when X is missing).
    double bottomOf(const char* name) const;
    double topOf(const char* name) const;
    // "shot N".
    void shot(const QString& name) { captureWorkflowScreenshot(name); }
    // The bottom of `name` is at or above the top of the status footer.
    bool aboveFooter(const char* name) const;
    // In the compact window: above the footer, and the control's top more
    // than 70 below the top of the scene (the header stays above it).
    bool reachableInCompactWindow(const char* name) const;
    // "click the write button, check K := the write review shows, shot N,
    // confirm": the write through its final review.
    void writeThroughReview(const QString& reviewKey, const QString& reviewShot);
    // A property of a control; invalid when the control is missing.
    QVariant read(const char* name, const char* property) const;

    // The document's state as the checks name it.
    const FileSnapshot& snapshot() const;
    bool dirty() const;
    bool clean() const { return !dirty(); }
    // The document shows `path` (same canonical file).
    bool opened(const QString& path) const;
    void open(const QString& path);
    // A field of the draft as text, and its individual values.
    QString field(const char* key) const;
    QStringList fieldValueTexts(const char* key) const;
    // The draft's pictures: how many, and the first (empty when none).
    qsizetype pictureCount() const;
    QVariantMap firstPicture() const;
    // The artwork page's preview has its image.
    bool artworkPreviewReady() const;
    // True when one entry of `customFields` has exactly `key` and exactly
    // `expected` as its values.
    bool customFieldHasValues(const QString& key, const QStringList& expected) const;
};

// Makes a fixture from the first audio stream of the smoke fixture with
// ffmpeg (`codec`, no metadata; container from the suffix), keeps its bytes,
// resizes the window to 1440 x 900 when asked, opens it and moves to `next`.
// On failure the run ends with `messagePrefix` and ffmpeg's error output.
// Runs on the GUI thread (15 s bound, then 3 s for a killed ffmpeg).
void generateIsolatedFixture(RichWorkflowContext& run, const QString& codec, const QString& outputPath,
                             QByteArray& outputBytes, const QString& messagePrefix, bool resizeWindow, int next);
// The Individual Values page: Artist, then each value added in turn.
void enterArtistValues(RichWorkflowContext& run, const QStringList& values);
// The custom fields page: each (name, value) added in turn.
void enterCustomFields(RichWorkflowContext& run, const QList<std::pair<QString, QString>>& pairs);

// The legacy ID3v2.2 frame: three-byte id, 24-bit big-endian size, payload.
QByteArray buildId3v22Frame(const QByteArray& id, const QByteArray& payload);

// Each stage adds its blocks (and second halves) to the run.
void registerRichMp3Stage(RichWorkflowContext& run);
void registerRichId3Stages(RichWorkflowContext& run);
void registerRichContainerStages(RichWorkflowContext& run);
void registerRichDsdStages(RichWorkflowContext& run);
void registerRichStreamStages(RichWorkflowContext& run);

}  // namespace sablecrest::scripted
