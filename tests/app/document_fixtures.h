// Scripted file services for the document tests: each job answers what the
// test scripted, optionally held back until the test releases it (or the job's
// cancel token is set), and every call is recorded.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/file_records.h"
#include "core/metadata_base.h"
#include "document/audio_document.h"
#include "document/document_services.h"

namespace fixtures {

// A loaded snapshot of `path` as the engine would report a plain FLAC file:
// every standard field empty, all writable, artist and genre multi-valued.
inline sablecrest::FileSnapshot fakeSnapshot(const QString& path, const QVariantMap& fieldValues = {})
{
    // Nothing is read from disk: the snapshot is built from the arguments and constants alone, so
    // `path` need not exist.
    sablecrest::FileSnapshot snapshot;
    snapshot.path = path;
    // Only standard keys are looked up, so an entry of `fieldValues` under any other name is
    // dropped silently. Values are stored as strings: a 7 passed for a standard key becomes "7",
    // and a key left out becomes an empty string.
    for (const QString& key : sablecrest::standardFieldKeys())
        snapshot.values.insert(key, fieldValues.value(key, QString()).toString());
    // The three "__" entries sit in the same map as the plain fields. They are present but empty,
    // so a reader gets an empty map or list of the right type instead of an invalid variant. They
    // are inserted after the loop, so `fieldValues` cannot fill them; a test that needs custom
    // fields or artwork changes the finished snapshot, for example through scriptSnapshot.
    snapshot.values.insert(QStringLiteral("__values"), QVariantMap());
    snapshot.values.insert(QStringLiteral("__custom"), QVariantMap());
    snapshot.values.insert(QStringLiteral("__artwork"), QVariantList());
    // A constant, not the size of the file: the files touchFiles makes are empty, yet their
    // snapshots still report 3407872.
    snapshot.size = 3407872;
    snapshot.format = QStringLiteral("Flac");
    snapshot.tagType = QStringLiteral("VorbisComments");
    // What the snapshot allows, as opposed to what it holds: writableFields lists the very keys
    // the loop above filled, so no plain field starts out read-only.
    snapshot.metadata = {
        {QStringLiteral("ok"), true},
        {QStringLiteral("writableFields"), QVariant(sablecrest::standardFieldKeys())},
        {QStringLiteral("multiWritableFields"), QStringList{QStringLiteral("artist"), QStringLiteral("genre")}},
        {QStringLiteral("multiple"), QVariantMap()},
        {QStringLiteral("custom"), QVariantList()},
        {QStringLiteral("customNameStyle"), QStringLiteral("vorbis")},
        {QStringLiteral("sourceReadOnly"), false},
    };
    return snapshot;
}

// Shared by the test, which sets the answers and reads the records, and by ScriptedServices, which
// does the reverse from whatever thread runs the job. The records below are written under `mutex`,
// so take it to read them while a job may be running. The answers are called without it, so set
// them before starting the job that uses them.
struct Script {
    std::mutex mutex;
    // Answers per job; a missing open answer installs fakeSnapshot(path), a
    // missing screening passes every file of a selection (without waiting).
    std::function<sablecrest::FileResult(const QString&)> open;
    std::function<sablecrest::FileResult(const QString&)> screen;
    // Receives no guards; a test that cares about them reads lastGuards.
    std::function<sablecrest::FileResult(const sablecrest::FileSnapshot&, const QVariantMap&)> write;
    std::function<sablecrest::FileResult(const sablecrest::FileSnapshot&, const QVariantMap&, const QString&)> save;
    // Side-file jobs; a missing answer fails with "Not scripted.".
    std::function<sablecrest::FileResult(const QString&)> importArtwork;
    std::function<sablecrest::FileResult(const QVariantMap&, const QString&)> extractArtwork;
    std::function<sablecrest::FileResult(const QString&)> importLrc;
    std::function<sablecrest::FileResult(const QVariantMap&, const QString&)> exportLrc;
    // The engine's lyric check; a missing answer accepts every list.
    std::function<QVariantMap(const QVariantMap&, const QVariantList&)> lyricsEditState;
    // Review previews with the plan (or the DFF policy as `action`); a
    // missing answer fails with "Not scripted.".
    std::function<sablecrest::FileResult(const sablecrest::FileSnapshot&, const QVariantMap&, const QVariantMap&)>
        previewCompatibility;
    std::function<sablecrest::FileResult(const sablecrest::FileSnapshot&, const QVariantMap&, const QVariantMap&)>
        previewSecondary;
    std::function<sablecrest::FileResult(const sablecrest::FileSnapshot&, const QVariantMap&, const QString&)>
        previewDffNative;
    // The engine's chapter checks; a missing answer accepts every list and
    // refuses every repair.
    std::function<QVariantMap(const sablecrest::FileSnapshot&, const QVariantList&)> chapterEditState;
    std::function<QVariantMap(const sablecrest::FileSnapshot&, const QVariantList&, bool)> reviewChapterRepair;
    // The structure check of a path, and the MP4 chapter copies with the
    // service's name ("list", "track", "title", "edit"); missing answers fail.
    std::function<sablecrest::FileResult(const QString&)> structureCheck;
    std::function<sablecrest::FileResult(const QString&, const QVariantMap&, const QString&)> mp4Copy;
    // While set, a job waits for release() or its cancel token.
    std::atomic<bool> hold{false};
    // Counts the jobs that reached ScriptedServices::wait(). It rises after the job's arguments
    // are recorded and before the job is held, so once a test sees it go up the records are in
    // place. Screening without an answer and the checks that return a plain map are not counted.
    std::atomic<int> calls{0};
    // Paths in order of arrival, added before the wait, so jobs that end up cancelled are listed
    // too.
    QStringList openedPaths;
    QStringList screenedPaths;
    // Set by write, saveCopy and the three review previews; the latest call wins.
    QVariantMap lastDraft;
    sablecrest::WriteGuards lastGuards;
    // Set by saveCopy and by every side-file job. Jobs without a destination, such as importLrc,
    // overwrite it with an empty string.
    QString lastDestination;
    // The counterpart for jobs that read a path: exports and MP4 copies have none and leave it
    // empty.
    QString lastSourcePath;
    // Holds whichever map the last job was given: the record of an export, the request of an MP4
    // copy, or the plan of a review preview.
    QVariantMap lastRecord;
    QString lastCopyService;

    // Frees every held job at once, and later jobs run straight through until `hold` is set again.
    // Nothing is signalled: held jobs poll the flag and notice within about a millisecond.
    void release() { hold = false; }
};

// Each job follows the same order: record the arguments under the lock, pass wait(), then call the
// scripted answer or fall back to a default. The checks that return a QVariantMap skip the first
// two steps and answer at once.
class ScriptedServices : public DocumentServices {
public:
    explicit ScriptedServices(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    sablecrest::FileResult open(const QString& path, const sablecrest::CancelToken& token) const override
    {
        {
            // The inner block drops the lock before wait(). If it were kept, a held job would
            // block any test that takes the mutex to look at the records.
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->openedPaths.append(path);
        }
        if (!wait(token))
            return sablecrest::FileResult(QStringLiteral("Cancelled."), true);
        // Checked after the wait, so an answer never runs for a job that was cancelled by then.
        if (m_script->open)
            return m_script->open(path);
        sablecrest::FileResult result;
        result.ok = true;
        result.snapshot = fakeSnapshot(path);
        return result;
    }

    // Without a scripted screening every file of a selection passes it: the
    // scripted open decides what opens.
    sablecrest::FileResult screen(const QString& path, const sablecrest::CancelToken& token) const override
    {
        {
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->screenedPaths.append(path);
        }
        // Returns before wait(), so an unscripted screening ignores `hold` and the cancel token
        // and leaves `calls` alone. Otherwise a test that holds an open would be stuck one step
        // earlier, in the screening.
        if (!m_script->screen) {
            sablecrest::FileResult result;
            result.ok = true;
            return result;
        }
        if (!wait(token))
            return sablecrest::FileResult(QStringLiteral("Cancelled."), true);
        return m_script->screen(path);
    }

    sablecrest::FileResult write(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                 const sablecrest::WriteGuards& guards,
                                 const sablecrest::CancelToken& token) const override
    {
        {
            std::lock_guard<std::mutex> lock(m_script->mutex);
            // Recorded even if the job is then cancelled, so lastDraft shows what was asked for,
            // not what was written.
            m_script->lastDraft = draft;
            m_script->lastGuards = guards;
        }
        if (!wait(token))
            return sablecrest::FileResult(QStringLiteral("Cancelled before writing."), true);
        if (m_script->write)
            return m_script->write(snapshot, draft);
        sablecrest::FileResult result;
        result.ok = true;
        result.snapshot = snapshot;
        // The draft replaces the values wholesale, with no merge: a key missing from the draft is
        // missing from the result. Everything else, such as size and metadata, is carried over
        // from the given snapshot.
        result.snapshot.values = draft;
        return result;
    }

    sablecrest::FileResult saveCopy(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                    const QString& destination, const sablecrest::CancelToken& token) const override
    {
        {
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->lastDraft = draft;
            m_script->lastDestination = destination;
        }
        if (!wait(token))
            return sablecrest::FileResult(QStringLiteral("Cancelled."), true);
        if (m_script->save)
            return m_script->save(snapshot, draft, destination);
        sablecrest::FileResult result;
        result.ok = true;
        result.snapshot = snapshot;
        // The result describes the copy, so its snapshot carries the destination path while the
        // given snapshot keeps its own. No file is created; a test that needs one on disk must
        // write it in its `save` answer.
        result.snapshot.path = destination;
        result.snapshot.values = draft;
        result.outputPath = destination;
        return result;
    }

    sablecrest::FileResult importArtwork(const QString& path, const sablecrest::CancelToken& token) const override
    {
        // Passing an empty record and destination clears those two records, so values from an
        // earlier job cannot be mistaken for this one's. The lambda runs before sideJob returns,
        // so it can capture `this`.
        return sideJob(path, {}, {}, token, [this](const QString& p, const QVariantMap&, const QString&) {
            return m_script->importArtwork ? m_script->importArtwork(p) : notScripted();
        });
    }

    sablecrest::FileResult extractArtwork(const QVariantMap& record, const QString& destination,
                                          const sablecrest::CancelToken& token) const override
    {
        return sideJob({}, record, destination, token, [this](const QString&, const QVariantMap& r, const QString& d) {
            return m_script->extractArtwork ? m_script->extractArtwork(r, d) : notScripted();
        });
    }

    sablecrest::FileResult importLrc(const QString& path, const sablecrest::CancelToken& token) const override
    {
        return sideJob(path, {}, {}, token, [this](const QString& p, const QVariantMap&, const QString&) {
            return m_script->importLrc ? m_script->importLrc(p) : notScripted();
        });
    }

    sablecrest::FileResult exportLrc(const QVariantMap& record, const QString& destination,
                                     const sablecrest::CancelToken& token) const override
    {
        return sideJob({}, record, destination, token, [this](const QString&, const QVariantMap& r, const QString& d) {
            return m_script->exportLrc ? m_script->exportLrc(r, d) : notScripted();
        });
    }

    QVariantMap lyricsEditState(const QVariantMap& metadata, const QVariantList& records) const override
    {
        // Called directly, with no wait and no record: `hold` does not delay it and `calls` does
        // not count it.
        if (m_script->lyricsEditState)
            return m_script->lyricsEditState(metadata, records);
        return {{QStringLiteral("ok"), true}};
    }

    sablecrest::FileResult previewCompatibility(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                                const QVariantMap& plan,
                                                const sablecrest::CancelToken& token) const override
    {
        // Capturing by reference works because reviewJob calls the lambda before it returns, while
        // the arguments are still alive.
        return reviewJob(draft, plan, token, [&] {
            return m_script->previewCompatibility ? m_script->previewCompatibility(snapshot, draft, plan)
                                                  : notScripted();
        });
    }

    sablecrest::FileResult previewSecondary(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                            const QVariantMap& plan,
                                            const sablecrest::CancelToken& token) const override
    {
        return reviewJob(draft, plan, token, [&] {
            return m_script->previewSecondary ? m_script->previewSecondary(snapshot, draft, plan) : notScripted();
        });
    }

    sablecrest::FileResult previewDffNative(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                            const QString& action,
                                            const sablecrest::CancelToken& token) const override
    {
        // The policy is wrapped in a map so that it fits the plan slot: an action "x" shows up as
        // lastRecord = {"action": "x"}. The scripted answer still gets the bare string.
        return reviewJob(draft, {{QStringLiteral("action"), action}}, token, [&] {
            return m_script->previewDffNative ? m_script->previewDffNative(snapshot, draft, action) : notScripted();
        });
    }

    QVariantMap chapterEditState(const sablecrest::FileSnapshot& snapshot, const QVariantList& records) const override
    {
        if (m_script->chapterEditState)
            return m_script->chapterEditState(snapshot, records);
        return {{QStringLiteral("ok"), true}};
    }

    QVariantMap reviewChapterRepair(const sablecrest::FileSnapshot& snapshot, const QVariantList& removals,
                                    bool rebuildContents) const override
    {
        if (m_script->reviewChapterRepair)
            return m_script->reviewChapterRepair(snapshot, removals, rebuildContents);
        // Refuses by default, unlike chapterEditState, so a test that expects a repair has to
        // script one.
        return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("Not scripted.")}};
    }

    sablecrest::FileResult structureCheck(const QString& path, const sablecrest::CancelToken& token) const override
    {
        return sideJob(path, {}, {}, token, [this](const QString& p, const QVariantMap&, const QString&) {
            return m_script->structureCheck ? m_script->structureCheck(p) : notScripted();
        });
    }

    sablecrest::FileResult saveMp4ChapterListCopy(const QVariantMap& request, const QString& destination,
                                                  const sablecrest::CancelToken& token) const override
    {
        // The four MP4 copies differ only in this name, which reaches both lastCopyService and the
        // scripted answer, so one answer can serve all of them and branch on it.
        return mp4Copy(QStringLiteral("list"), request, destination, token);
    }

    sablecrest::FileResult saveMp4ChapterTrackCopy(const QVariantMap& request, const QString& destination,
                                                   const sablecrest::CancelToken& token) const override
    {
        return mp4Copy(QStringLiteral("track"), request, destination, token);
    }

    sablecrest::FileResult saveMp4ChapterTitleCopy(const QVariantMap& request, const QString& destination,
                                                   const sablecrest::CancelToken& token) const override
    {
        return mp4Copy(QStringLiteral("title"), request, destination, token);
    }

    sablecrest::FileResult saveMp4ChapterEditCopy(const QVariantMap& request, const QString& destination,
                                                  const sablecrest::CancelToken& token) const override
    {
        return mp4Copy(QStringLiteral("edit"), request, destination, token);
    }

private:
    // The flag is false here and true in the "Cancelled." results, which keeps a forgotten answer
    // distinct from a cancelled job.
    static sablecrest::FileResult notScripted() { return sablecrest::FileResult(QStringLiteral("Not scripted."), false); }

    // Common path of the import, export, structure check and MP4 copy jobs. `answer` always takes
    // path, record and destination, and each caller ignores the ones it passed as empty.
    template <typename Answer>
    sablecrest::FileResult sideJob(const QString& path, const QVariantMap& record, const QString& destination,
                                   const sablecrest::CancelToken& token, Answer answer) const
    {
        {
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->lastSourcePath = path;
            m_script->lastRecord = record;
            m_script->lastDestination = destination;
        }
        if (!wait(token))
            return sablecrest::FileResult(QStringLiteral("Cancelled."), true);
        return answer(path, record, destination);
    }

    // Like sideJob, but for previews: it records the draft and the plan and leaves lastSourcePath
    // and lastDestination as the previous job set them. The snapshot is not recorded; only the
    // scripted answer sees it.
    template <typename Answer>
    sablecrest::FileResult reviewJob(const QVariantMap& draft, const QVariantMap& plan,
                                     const sablecrest::CancelToken& token, Answer answer) const
    {
        {
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->lastDraft = draft;
            m_script->lastRecord = plan;
        }
        if (!wait(token))
            return sablecrest::FileResult(QStringLiteral("Cancelled."), true);
        return answer();
    }

    sablecrest::FileResult mp4Copy(const QString& service, const QVariantMap& request, const QString& destination,
                                   const sablecrest::CancelToken& token) const
    {
        {
            // This lock must end before sideJob is called, because sideJob locks the same mutex
            // and std::mutex is not recursive: holding it across the call would deadlock.
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->lastCopyService = service;
        }
        return sideJob({}, request, destination, token, [this, service](const QString&, const QVariantMap& r,
                                                                         const QString& d) {
            return m_script->mp4Copy ? m_script->mp4Copy(service, r, d) : notScripted();
        });
    }

    // False when the job was cancelled while held.
    bool wait(const sablecrest::CancelToken& token) const
    {
        // Counted before the loop, so a test can wait for `calls` to rise and know that the job
        // has arrived, even while it is held.
        ++m_script->calls;
        // Polls in steps of one millisecond, on the thread that runs the job. Either release() or
        // the token ends the loop.
        while (m_script->hold && !sablecrest::isCancelled(token))
            QThread::msleep(1);
        // The token is read again after the loop, so it also counts when `hold` was never set: a
        // job whose token is already set on entry ends as cancelled.
        return !sablecrest::isCancelled(token);
    }

    // Held by pointer, which is what lets the const service methods write records. Shared
    // ownership keeps the script alive for as long as the services exist, even if the test has
    // replaced its own copy.
    std::shared_ptr<Script> m_script;
};

// Scripts every open to answer fakeSnapshot(path) changed by `adjust`.
inline void scriptSnapshot(Script& script, std::function<void(sablecrest::FileSnapshot&)> adjust)
{
    // Replaces any earlier `open` answer. Each open builds a fresh snapshot before adjusting it,
    // so changes do not pile up from one open to the next. An empty `adjust` gives the same result
    // as no script at all.
    script.open = [adjust = std::move(adjust)](const QString& path) {
        sablecrest::FileResult result;
        result.ok = true;
        result.snapshot = fakeSnapshot(path);
        if (adjust)
            adjust(result.snapshot);
        return result;
    };
}

// Empty files with the given names in `dir` (admission only looks at the
// name and the file kind; scripted services never read them).
inline QStringList touchFiles(const QString& dir, const QStringList& names)
{
    QStringList paths;
    for (const QString& name : names) {
        const QString path = QDir(dir).filePath(name);
        // WriteOnly creates the file, or empties one that already has this name. It is closed when
        // `file` goes out of scope at the end of each round.
        QFile file(path);
        // One failure gives an empty list, not a partial one, so callers can check for emptiness.
        // Files made in earlier rounds stay in the folder.
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // Resolved only after the file exists, because canonicalFilePath() returns an empty string
        // for a missing file.
        paths.append(QFileInfo(path).canonicalFilePath());
    }
    return paths;
}

inline QVariantList urlsOf(const QStringList& paths)
{
    // Builds the list of QUrl variants that requestFiles takes, in the order of `paths`.
    QVariantList urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

// Opens `path` in `document` and waits for the job to end; true when it
// ended with success.
inline bool openAndWait(AudioDocument& document, const QString& path, bool append = false, int timeoutMs = 20000)
{
    // Connected before the request, so an operation that finishes inside requestFiles is caught as
    // well.
    QSignalSpy finished(&document, &AudioDocument::operationFinished);
    document.requestFiles(QVariantList{QUrl::fromLocalFile(path)}, append);
    // The isEmpty() test must come first: wait() only reacts to a new emission, so it would run
    // into the timeout if the signal had already fired.
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return false;
    // Argument 0 is the kind and argument 1 the success flag. The last emission is used, so if
    // several operations ended the newest decides.
    return finished.last().at(1).toBool();
}

// Waits for the next operationFinished; returns its (kind, succeeded) or an
// empty list on timeout.
inline QList<QVariant> waitFinished(QSignalSpy& spy, int timeoutMs = 20000)
{
    // An outcome already in the spy is returned without waiting.
    if (spy.isEmpty() && !spy.wait(timeoutMs))
        return {};
    // Removes the outcome it returns, so repeated calls walk through the operations in order. With
    // two outcomes queued, the first call returns the older one and the second call the newer,
    // both at once.
    return spy.takeFirst();
}

// Runs the Python `script` with mutagen on `path`; its standard output parsed
// as JSON, or an invalid variant when it fails.
inline QVariant mutagenJson(const QString& script, const QString& path)
{
    QProcess python;
    // With -c, the path arrives in the script as sys.argv[1]. It is passed as a separate argument
    // with no shell in between, so spaces and quotes in file names need no escaping. The import
    // lines end in a newline, so `script` starts on a line of its own, and it must print its
    // result as JSON.
    python.start(QStringLiteral("/usr/bin/python3"),
                 {"-c", "import sys, json, base64, mutagen\nfrom mutagen.id3 import ID3\n" + script, path});
    // waitForFinished() is false both when the interpreter could not start and when it runs longer
    // than 30 seconds, so the exit status and code are only looked at once the process has ended.
    if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        qWarning("%s", python.readAllStandardError().constData());
        return {};
    }
    // Output that does not parse as JSON also ends as an invalid variant, but without the warning
    // above.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).toVariant();
}

// Writes the draft in place without backup or read-back, confirming the
// review a staged review always asks for.
inline bool writeDraft(AudioDocument& document, QSignalSpy& finished)
{
    // Both settings stay changed on the document after the call.
    document.setSetting("confirmWrite", false);
    document.setSetting("backupBeforeWrite", false);
    document.requestWriteMetadata();
    // A busy document has already started the write. Otherwise the request left no job running,
    // and the confirmation is what starts it.
    if (!document.busy())
        document.confirmWriteMetadata();
    // Takes the oldest outcome in the spy, so `finished` should be empty on entry: a leftover from
    // an earlier operation would be judged in place of this write.
    const QList<QVariant> outcome = waitFinished(finished, 60000);
    if (outcome != QList<QVariant>{"write", true})
        qWarning("%s / %s", qPrintable(document.status()), qPrintable(document.error()));
    // Kind and flag must both match. A timeout gives an empty list, which compares unequal and so
    // counts as failure.
    return outcome == QList<QVariant>{"write", true};
}

// What every scripted document test holds: a scratch folder, the script the
// services answer from, and a document over them, fresh for each test
// function (`startDocument` in init, `stopDocument` in cleanup).
class ScriptedDocumentTest : public QObject {
protected:
    // Members are destroyed in reverse order, so the document goes before the script and the
    // folder it works on.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<Script> m_script;
    std::unique_ptr<AudioDocument> m_document;

    // Valid only between startDocument and stopDocument; outside that span there is no document to
    // refer to.
    AudioDocument& document() { return *m_document; }
    // Canonical, to match the paths touchFiles returns. On macOS, for example, a temporary path
    // under /var resolves to /private/var, and comparing the two forms as text would fail.
    QString dir() const { return QFileInfo(m_dir->path()).canonicalFilePath(); }

    bool startDocument()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_script = std::make_shared<Script>();
        // Built last because its services need the script. The test and the services share one
        // Script, so answers set on m_script after this point take effect in the document.
        m_document = std::make_unique<AudioDocument>(nullptr, false, std::make_shared<ScriptedServices>(m_script));
        // The document exists either way; false only says that the scratch folder could not be
        // created.
        return m_dir->isValid();
    }

    void stopDocument()
    {
        // Released before the document is destroyed, so that a job still held leaves its polling
        // loop. The script itself stays, so its records can be read until the next startDocument.
        m_script->release();
        m_document.reset();
    }
};

}  // namespace fixtures
