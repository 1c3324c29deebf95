#pragma once

// The named steps every write of a reviewed draft takes, on either route:
// the engine's media route (media_write.cpp) and the elementary-stream route
// (write_in_place.cpp). A write is admitted (its refusals, in place the
// writer lock), holds its source through one descriptor under a read lease
// (holdSource), stages its output (stage) and checks it (checkStaged),
// publishes the backup (publishBackup), readies the replacement
// (readyReplacement), proves the source still the bytes it was made from
// (proveSource) and publishes (publish). Each route runs them in its own
// order and says its outcomes in its own words (Wording); what both do the
// same is written here once: the writer lock, the hold of the source, the
// backup's publication, the modification time kept, the proof of the
// source, and the publication with what a refusal at the exchange says.
//
// A break of the lease is another program's open of the file for writing,
// not a change: the steps go on, and the source is proven by its hash
// where the lease no longer vouches for it. The replacement asks for the
// lease again right before it takes the file's name (HeldSource::replacedAs)
// and refuses, in words of its own, while another program holds the file
// open for writing.

#include <QDateTime>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <QTemporaryFile>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <type_traits>

#include "core/file_records.h"
#include "core/held_source.h"
#include "core/media_write.h"
#include "platform/file_publish.h"
#include "platform/lock_file.h"

namespace sablecrest::detail {

// What a write in place says when another program holds the file open for
// writing right before the replacement would take its name, on either route.
QString openElsewhereMessage();
// What it says when, in that wait, other programs kept opening the file for
// writing (each open cut the proof of its bytes short), but none held it
// open when the write last asked.
QString openedAgainAndAgainMessage();

class WriteSteps {
public:
    virtual ~WriteSteps();
    WriteSteps(const WriteSteps&) = delete;
    WriteSteps& operator=(const WriteSteps&) = delete;

protected:
    // Each step answers the result that ends the write, or nothing to go on.
    using Step = std::optional<FileResult>;

    // How a route says the outcomes of the shared steps.
    struct Wording {
        QString writerHolds;       // another writer holds the lock
        QString lockUncreatable;   // %1 the lock's path, %2 the system's reason
        QString sourceChanged;     // the held source is not the snapshot's size
        QString changed;           // the source is no longer the snapshot's bytes
        QString backupUncreatable;  // the backup could not be made whole
        QString backupUnpublished;
        QString backupUnnamed;     // %1 the backup's name, %2 the reason
        QString timeNotKept;
        QString copyUnpublished;
        // The backup's name carries UTC, otherwise local time.
        bool backupStampUtc = false;
        // A test's Publication hook stands for the backup's publication
        // (otherwise for the output's).
        bool publicationIsBackup = false;
    };

    WriteSteps(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination, bool inPlace,
               const WriteGuards& guards, const CancelToken& token, const MediaWriteHooks& hooks,
               const ProofCopy* proof, Wording wording);

    // Runs `steps` of the route in order until one ends the write; then
    // the route's success.
    template <typename Route>
    FileResult runSteps(Route& route, std::initializer_list<Step (std::type_identity_t<Route>::*)()> steps)
    {
        for (Step (Route::*step)() : steps)
            if (Step ended = (route.*step)())
                return endedBy(std::move(*ended));
        return route.finish();
    }

    // How a step's refusal ends a write in place: in its own words, unless
    // the file's name holds nothing any more (it was moved or deleted, with
    // its folder, say, before or while the write ran), which is then said,
    // naming the backup published so far.
    FileResult endedBy(FileResult result) const;

    // The writer lock of the source, taken without waiting.
    Step lockWriter();
    // Opens the source without waiting and never through a link (a proof:
    // checks that the source's name still holds its review's descriptor).
    // False when refused; `found` (when given) receives what the open found.
    bool openSource(platform::UserFile* found = nullptr);
    // The source as this write found it, and its lease from here on.
    Step holdSource();
    // Begins the backup beside the source, where the guards ask for one;
    // false when it is asked for and cannot be made.
    bool beginBackup();
    Step publishBackup();
    // Gives the replacement the source's modification time, where the
    // guards ask for it; false when it cannot.
    bool keepModifiedTime();
    // The source is still the snapshot's bytes right before the publication
    // (where `m_sourceProven` asks for it).
    Step proveSource();
    // In place the replacement takes the source's name; a copy is published
    // under its new name, which it then must hold; a proof is never named.
    Step publish();

    // What stands right before a replacement: a route's own last refusals.
    virtual Step beforeReplacement() { return {}; }
    // The output a copy publishes.
    virtual QFileDevice& copyOutput() = 0;
    // Why the replacement failed other than by a change of the source.
    virtual QString replacementFailure(const QString& reason, const QString& where) const = 0;
    // A refusal of this route that names no backup.
    virtual FileResult refusal(const QString& message) const = 0;
    // A refusal of this route that names the backup published so far.
    virtual FileResult refusalNamingBackup(const QString& message) const = 0;

    // How a write in place ends when the user cancels it while its
    // replacement waits for another program, before the names are
    // exchanged: in the route's words for a cancel before the replacement.
    virtual FileResult cancelledBeforeReplacement() const;

    // How a step that the token may have cut short ends the write: as the
    // user's cancel while the original is the version this write found (it
    // never writes the original before the replacement), naming the backup
    // once one is published; otherwise with the step's own result.
    FileResult unlessStopped(FileResult result) const;

    const FileSnapshot& m_snapshot;
    const QVariantMap& m_draft;
    const bool m_inPlace;
    const WriteGuards m_guards;
    const CancelToken m_token;
    const MediaWriteHooks& m_hooks;
    const ProofCopy* const m_proof;
    const QString m_sourcePath;
    const QFileInfo m_sourceInfo;
    const QFileInfo m_destinationInfo;
    const Wording m_words;

    HeldSource m_ownSource;
    HeldSource& m_held;
    std::unique_ptr<platform::LockFile> m_lock;
    QDateTime m_sourceModified;
    platform::FileVersion m_openedVersion;
    platform::FileVersion m_sourceVersion;
    // Whether proveSource proves the source (an elementary plain MP3 copy
    // publishes without it), and whether a test's SourceCheck hook is
    // asked before it.
    bool m_sourceProven = true;
    bool m_sourceCheckHooked = true;
    QSaveFile m_replacement;
    QTemporaryFile m_backup;
    bool m_backingUp = false;
    bool m_backupComplete = false;
    QString m_backupPath;
    // The published backup, held open so that a write that fails once
    // the song's folder was moved names it where it is now.
    int m_backupHeld = -1;
    QString m_publishedPath;

private:
    // The backup's path as it is now: m_backupPath while that name still
    // holds it.
    QString backupWhereItIs() const;
};

}  // namespace sablecrest::detail
