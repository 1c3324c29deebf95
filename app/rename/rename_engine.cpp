/*
 * Turns file lists into rows of rename steps, then carries out the rows that passed.
 * previewRenames and reviewRenameUndo build rows on worker threads and, once the threads are done,
 * block rows whose names collide; applyRenames then takes the ready rows one by one. Checks report
 * a failure as a text that is empty on success, so they chain through isEmpty(), and a row's
 * `ready` flag alone decides whether it is applied. The SHA-256 and size stored in a step at
 * review are compared again before a move, after it, before a rollback and in an undo.
 */
#include "rename/rename_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "core/admission.h"
#include "core/engine_client.h"
#include "core/file_workers.h"
#include "core/filename_preview.h"
#include "core/media_write.h"
#include "core/open_file.h"
#include "fernlock.h"
#include "platform/file_publish.h"

namespace sablecrest {

// Steps 3 and 4 of the step check: the destination alone.
QString checkStepDestination(const RenameStep& step);

namespace {

const QString kSymlinkRefused = QStringLiteral("Choose a regular local file; symbolic links are refused.");
const QString kHardLinked = QStringLiteral("Hard-linked files or unreadable link identities cannot be renamed.");
const QString kLinkedFolder = QStringLiteral("Open the file from its real folder, without symbolic-link folders.");
const QString kTooLarge = QStringLiteral("File exceeds the 4 GiB limit.");
const QString kCancelled = QStringLiteral("Cancelled.");
const QString kChangedWhileRead = QStringLiteral("File changed while being read.");
const QString kSourceChanged = QStringLiteral("Source changed since preview. Preview again.");
const QString kSameFolder = QStringLiteral("Renames must stay in the same folder.");
const QString kDestinationExists = QStringLiteral("Destination already exists. Nothing is overwritten.");
const QString kRenamedAway = QStringLiteral("File is missing: it was moved or deleted after the rename.");
const QString kCollision =
    QStringLiteral("Two selected files share a source or destination name. Adjust the rules or scope.");

// Guards sameFileProbe, which isSameFile reads from several worker threads during a review.
std::mutex probeMutex;
std::function<bool(const QString&, const QString&)> sameFileProbe;

QString fileNameOf(const QString& path) { return QFileInfo(path).fileName(); }
// Works on the text of the path and keeps linked folders as they are spelled, which is what lets
// readRenameIdentity find them by comparing with the canonical path.
QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

// Paths that differ only in letter case or composition share one key.
QString pathKey(const QString& path) { return path.normalized(QString::NormalizationForm_C).toCaseFolded(); }

// Steps already appended stay in the row, so code that walks rows must test `ready` and not
// whether `steps` is empty.
void block(RenameRow& row, const QString& message)
{
    row.ready = false;
    row.row.insert(QStringLiteral("status"), QStringLiteral("Blocked"));
    row.row.insert(QStringLiteral("message"), message);
}

// Cuts at the last dot only: "Song.live.mp3" gives "Song.live". A name without a dot comes back
// whole, and ".mp3" gives an empty base.
QString completeBaseName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

// The paired CD+G file of a row; false when the row was blocked.
bool pairCdgStep(RenameRow& row, const RenameStep& audio, bool pairCdg, const CancelToken& cancel)
{
    // The eight ways to write three letters in either case. On a volume that tells letter case
    // apart each one may be a separate file, so each is probed by name.
    static const QStringList suffixes = {QStringLiteral("cdg"), QStringLiteral("cdG"), QStringLiteral("cDg"),
                                         QStringLiteral("cDG"), QStringLiteral("Cdg"), QStringLiteral("CdG"),
                                         QStringLiteral("CDg"), QStringLiteral("CDG")};
    const QString folder = folderOf(audio.source);
    const QString base = completeBaseName(fileNameOf(audio.source));
    QStringList candidates;
    for (const QString& suffix : suffixes) {
        const QString candidate = folder + QLatin1Char('/') + base + QLatin1Char('.') + suffix;
        if (!platform::pathOccupied(candidate))
            continue;
        // On a volume that ignores letter case one file answers to all eight spellings; without
        // this test it would count as eight candidates and block the row.
        const bool seen = std::any_of(candidates.cbegin(), candidates.cend(),
                                      [&](const QString& taken) { return isSameFile(taken, candidate); });
        if (!seen)
            candidates.append(candidate);
    }
    // Blocks the row even when pairing is off, since this is decided before `pairCdg` is looked
    // at.
    if (candidates.size() > 1) {
        block(row, QStringLiteral("Multiple paired CDG candidates. Resolve the pair individually first."));
        return false;
    }
    if (candidates.isEmpty())
        return true;
    // The row stays valid and the CDG file is neither hashed nor checked; the text is just a
    // warning shown beside the rename.
    if (!pairCdg) {
        row.row.insert(QStringLiteral("sidecar"),
                       QStringLiteral("Paired CDG will stay at its old name (pairing will be broken)."));
        return true;
    }
    const QString candidate = candidates.first();
    // The suffix is carried over as found: with "A.CDG" beside "A.mp3", a rename to "B.mp3" gives
    // the target "B.CDG".
    const QString suffix = QFileInfo(candidate).suffix();
    RenameStep step;
    step.source = candidate;
    step.target = folderOf(audio.target) + QLatin1Char('/') + completeBaseName(fileNameOf(audio.target))
                  + QLatin1Char('.') + suffix;
    // The identity just read is the proof; reading the file again would
    // prove nothing new, so only the destination is checked.
    QString failure = readRenameIdentity(candidate, step.sha256, step.size, cancel);
    if (failure.isEmpty())
        failure = checkStepDestination(step);
    if (!failure.isEmpty()) {
        block(row, QStringLiteral("CDG: ") + failure);
        return false;
    }
    // The two are equal when the new audio name has the same base name. Nothing would move then,
    // so no step is added.
    if (step.target != step.source) {
        row.steps.append(step);
        row.row.insert(QStringLiteral("sidecar"),
                       fileNameOf(step.source) + QStringLiteral(" → ") + fileNameOf(step.target));
    }
    return true;
}

// The locks one row holds during its apply; both members grow together. Destroying the set
// releases the locks, so it must outlive the row's moves, its rollback and the read-back.
struct LockSet {
    std::vector<std::unique_ptr<platform::LockFile>> locks;
    QStringList paths;
};

// Takes the writers' lock of every path of the row, in sorted order, once
// per file; as soon as one cannot be taken, the reason (empty when all were
// taken): another writer holds it, or its folder cannot be written, or the
// system's reason why the lock cannot be made.
QString lockRow(const RenameRow& row, LockSet& held)
{
    QStringList paths;
    for (const RenameStep& step : row.steps)
        paths << step.source << step.target;
    // Removes equal strings only. Two spellings that name one file, as in a case-only rename, are
    // caught by the isSameFile test in the loop.
    paths.removeDuplicates();
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    for (const QString& path : paths) {
        // A target that does not exist yet cannot be examined, so it is not covered by an earlier
        // path and gets a lock of its own.
        const bool covered = std::any_of(held.paths.cbegin(), held.paths.cend(),
                                         [&](const QString& taken) { return isSameFile(taken, path); });
        if (covered)
            continue;
        QString lockError;
        bool folderUnwritable = false;
        auto lock = platform::tryLockWriter(path, &lockError, &folderUnwritable);
        // The order of the three tests matters: no lock and no error text means another writer has
        // it, then comes the unwritable folder, and what remains is reported with the system's own
        // reason.
        if (!lock && lockError.isEmpty())
            return QStringLiteral("Another operation owns a source or destination.");
        if (!lock && folderUnwritable)
            return QStringLiteral("The folder %1 cannot be written. Nothing was renamed.").arg(folderOf(path));
        if (!lock)
            return QStringLiteral("Could not create the lock file %1: %2. Nothing was renamed.")
                .arg(platform::writerLockPath(path), lockError);
        // When a later path fails, the locks taken so far stay in `held` and go when the caller's
        // set is destroyed.
        held.locks.push_back(std::move(lock));
        held.paths.append(path);
    }
    return {};
}

}  // namespace

void setSameFileProbeForTesting(std::function<bool(const QString&, const QString&)> probe)
{
    const std::lock_guard guard(probeMutex);
    sameFileProbe = std::move(probe);
}

// The row starts as "Blocked" with no message, so it counts as refused until a caller writes
// another status. One folder is enough, taken from the source, because a rename may not leave it.
QVariantMap makeRenameRow(const QString& source, const QString& target)
{
    return {
        {QStringLiteral("source"), source},
        {QStringLiteral("target"), target},
        {QStringLiteral("before"), fileNameOf(source)},
        {QStringLiteral("after"), fileNameOf(target)},
        {QStringLiteral("folder"), folderOf(source)},
        {QStringLiteral("status"), QStringLiteral("Blocked")},
        {QStringLiteral("message"), QString()},
        {QStringLiteral("sidecar"), QString()},
    };
}

namespace {

// Two spellings of a name in one folder that differ in letter case only,
// both found, on a volume that ignores letter case: the FUSE drivers of FAT
// and exFAT number every spelling they are asked for as a file of its own,
// so there the folder's listing tells. Both name one file when the folder
// holds exactly one entry that matches them with letter case ignored (a
// volume that tells letter case apart holds one entry for each).
bool oneEntryIgnoringCase(const QString& a, const QString& b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    // The folders are compared as text. Names that differ by more than letter case are different
    // files here, and the folder need not be listed for them.
    if (first.absolutePath() != second.absolutePath()
        || first.fileName().compare(second.fileName(), Qt::CaseInsensitive) != 0)
        return false;
    // Hidden and system entries are asked for too: a file left out of the listing would give no
    // match, and its two spellings would pass for two files.
    const QStringList names =
        QDir(first.absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // With "Song.mp3" as the one entry, "song.mp3" and "SONG.mp3" both match it, the count is 1
    // and they are one file. With "Song.mp3" and "song.mp3" both listed the count is 2, so they
    // are two.
    return std::count_if(names.cbegin(), names.cend(), [&](const QString& name) {
               return name.compare(second.fileName(), Qt::CaseInsensitive) == 0;
           }) == 1;
}

}  // namespace

bool isSameFile(const QString& a, const QString& b)
{
    {
        // The lock is held while the probe runs, so a probe must not call isSameFile or set
        // another probe: the mutex is not recursive and would deadlock.
        const std::lock_guard guard(probeMutex);
        if (sameFileProbe)
            return sameFileProbe(a, b);
    }
    struct stat first {};
    struct stat second {};
    // Inode numbers are unique only within one device, so the devices are compared before them.
    if (a.isEmpty() || b.isEmpty() || ::stat(QFile::encodeName(a).constData(), &first) != 0
        || ::stat(QFile::encodeName(b).constData(), &second) != 0 || first.st_dev != second.st_dev)
        return false;
    // The listing is read only when the inode numbers differ. Both paths were found by then, which
    // oneEntryIgnoringCase relies on: one entry on a case-sensitive volume could not have answered
    // to both spellings.
    return first.st_ino == second.st_ino || oneEntryIgnoringCase(a, b);
}

// Asks the cheap questions about path, links and size first and reads the content last, so a
// refused file costs no hashing. Failures before the size is known leave both outputs as they
// were.
QString readRenameIdentity(const QString& path, QByteArray& sha256, qint64& size, const CancelToken& cancel,
                           HeldSource* held)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat own {};
    // lstat looks at the link itself where stat would look through it. Relative paths, missing
    // files, folders and devices end here too, with the same message.
    if (QDir::isRelativePath(path) || ::lstat(native.constData(), &own) != 0 || !S_ISREG(own.st_mode))
        return kSymlinkRefused;
    struct stat followed {};
    // A link count of 2 means the file has a second name somewhere, which a rename of this one
    // would leave behind.
    if (::stat(native.constData(), &followed) != 0 || followed.st_nlink != 1)
        return kHardLinked;
    const QString folder = folderOf(path);
    // The canonical path has every link resolved, so it equals the folder only when no part of it
    // is a link. If /music links to /data/music, then /music/a.mp3 is refused because its folder
    // resolves to /data/music.
    if (QFileInfo(folder).canonicalFilePath() != folder)
        return kLinkedFolder;
    size = qint64(followed.st_size);
    if (size > kMaxAudioFileSize)
        return kTooLarge;
    HeldSource unheld;
    HeldSource& source = held ? *held : unheld;
    platform::UserFile opened;
    // The path may name something else by now than it did at the lstat above, so the kind is
    // judged again from what was really opened.
    if (!source.open(path, nullptr, &opened))
        return openedOtherKind(opened.info) ? kSymlinkRefused : qt_error_string(opened.error);
    // Before anything of the file is read.
    if (held)
        source.hold();
    QFile& file = source.file();
    QByteArray digest;
    qint64 counted = 0;
    switch (hashOpenFile(file, size, cancel, digest, counted)) {
    case HashOutcome::Cancelled:
        return kCancelled;
    case HashOutcome::ReadFailed:
        return file.errorString();
    case HashOutcome::Grew:
        return kChangedWhileRead;
    case HashOutcome::Done:
        break;
    }
    // The first test catches a file that ended early, the second one that was replaced by a file
    // of another size between the stat and the open.
    if (counted != size || size != qint64(opened.info.st_size))
        return kChangedWhileRead;
    sha256 = digest;
    return {};
}

// Reads and hashes the whole source again, so its cost grows with the file. The destination is
// asked about last, which keeps that answer as fresh as possible when the move follows.
QString checkRenameStep(const RenameStep& step, const CancelToken& cancel)
{
    QByteArray sha256;
    qint64 size = 0;
    const QString identity = readRenameIdentity(step.source, sha256, size, cancel);
    if (!identity.isEmpty())
        return identity;
    if (sha256 != step.sha256 || size != step.size)
        return kSourceChanged;
    return checkStepDestination(step);
}

// Reads no file content, which lets a review call it right after hashing. Its answer can be
// outdated by the time of the move; the move itself must still refuse to replace.
QString checkStepDestination(const RenameStep& step)
{
    // The folders are compared as text, without resolving links. The file name is empty when the
    // target ends in a slash.
    if (folderOf(step.target) != folderOf(step.source) || fileNameOf(step.target).isEmpty())
        return kSameFolder;
    const platform::FileIdentity target = platform::fileIdentity(step.target);
    // A symbolic link at the target is refused even if it points to the source, which isSameFile
    // would accept because it follows links. An occupied target that is the source itself passes:
    // that is "song.mp3" becoming "Song.mp3" where letter case is ignored.
    if (target.symlink || (platform::pathOccupied(step.target) && !isSameFile(step.source, step.target)))
        return kDestinationExists;
    return {};
}

void markRenameCollisions(RenameResult& result)
{
    // Uses are counted apart from the row sets because one row can use a key twice: its set then
    // holds one index while the count is 2, and the row must still be blocked.
    QHash<QString, QSet<int>> sources;
    QHash<QString, QSet<int>> targets;
    QHash<QString, int> sourceUses;
    QHash<QString, int> targetUses;
    for (int index = 0; index < result.rows.size(); ++index) {
        const RenameRow& row = result.rows.at(index);
        // Blocked rows will not be applied, so the names they wanted stay free for others.
        if (!row.ready)
            continue;
        for (const RenameStep& step : row.steps) {
            const QString source = pathKey(step.source);
            const QString target = pathKey(step.target);
            sources[source].insert(index);
            ++sourceUses[source];
            targets[target].insert(index);
            ++targetUses[target];
        }
    }
    // All rows that share a key are blocked, not just the later ones. If rows 0 and 2 aim at
    // "Song.mp3" and "song.mp3" in one folder, both give the same key, its count is 2, and 0 and 2
    // are blocked. A target that is another row's source is not looked for here:
    // checkStepDestination refuses it while that name is occupied.
    QSet<int> colliding;
    for (auto it = sourceUses.cbegin(); it != sourceUses.cend(); ++it)
        if (it.value() > 1)
            colliding.unite(sources.value(it.key()));
    for (auto it = targetUses.cbegin(); it != targetUses.cend(); ++it)
        if (it.value() > 1)
            colliding.unite(targets.value(it.key()));
    for (int index : std::as_const(colliding))
        block(result.rows[index], kCollision);
}

// Sends one JSON object and gets the answer through a callback. `index` is the file's place in the
// reviewed list, so the engine's answer can depend on it.
QVariantMap requestSmartName(const QString& name, const QVariantMap& rules, const QVariantMap& fields, int index)
{
    QJsonObject request;
    request.insert(QStringLiteral("action"), QStringLiteral("smart"));
    request.insert(QStringLiteral("fields"), filenameFields(fields));
    request.insert(QStringLiteral("index"), index);
    request.insert(QStringLiteral("name"), name);
    request.insert(QStringLiteral("rules"), QJsonObject::fromVariantMap(rules));
    const QByteArray bytes = engineRequestFromJson(QJsonDocument(request), FERNLOCK_FORMAT_AUTO);
    QVariantMap reply;
    // The callback is handed the address of a local map, so that address may be used only during
    // this call.
    fernlock_filename_request(engineRequestData(bytes), uint64_t(bytes.size()), receiveEngineReplyMap, &reply);
    return reply;
}

namespace {

// One file of a review, its admission already decided.
RenameRow reviewRenameFile(const QString& path, int index, bool admitted, const QVariantMap& rules, bool withFields,
                           bool pairCdg, const CancelToken& cancel)
{
    RenameRow row;
    // Source and target are the same until the engine has named the file, so a row blocked early
    // shows its present name on both sides.
    row.row = makeRenameRow(path, path);
    if (!admitted) {
        block(row, QStringLiteral("Choose unique supported audio files."));
        return row;
    }
    RenameStep audio;
    audio.source = path;
    // The open reads the descriptor the identity was hashed through.
    HeldSource held;
    QString failure = readRenameIdentity(path, audio.sha256, audio.size, cancel, withFields ? &held : nullptr);
    QVariantMap fields;
    if (failure.isEmpty() && withFields) {
        // The identity's hash stands for the bytes the open reads while the
        // lease taken before it was read stays unbroken. Nothing here compares
        // an audio digest: the open reads the audio as its digest would and
        // refuses what the digest refuses, which blocks the row as any open's
        // failure does, but hashes none of it.
        const FileResult opened = openReviewedFile(path, cancel, {&held, audio.sha256, ReviewedAudio::Verdict});
        // Fields read from bytes other than those the recorded hash covers must not shape the new
        // name, so a differing hash blocks the row.
        if (!opened.ok)
            failure = opened.message;
        else if (opened.snapshot.sha256 != audio.sha256)
            failure = QStringLiteral("Source changed during preview.");
        else
            fields = withKaraokeProviderField(opened.snapshot.values, opened.snapshot.metadata);
    }
    if (failure.isEmpty()) {
        const QVariantMap reply = requestSmartName(fileNameOf(path), rules, fields, index);
        if (reply.value(QStringLiteral("ok")).toBool() != true) {
            failure = reply.value(QStringLiteral("error")).toString();
        } else {
            // The engine supplies just the name; the folder is always the file's own.
            audio.target = folderOf(path) + QLatin1Char('/') + reply.value(QStringLiteral("filename")).toString();
            row.row = makeRenameRow(path, audio.target);
        }
    }
    if (!failure.isEmpty()) {
        block(row, failure);
        return row;
    }
    // Returns without steps and without `ready`, so an unchanged file is not counted as ready,
    // does not take part in the collision pass and is skipped by the apply.
    if (audio.target == audio.source) {
        row.row.insert(QStringLiteral("status"), QStringLiteral("Unchanged"));
        row.row.insert(QStringLiteral("message"), QStringLiteral("No rename needed."));
        return row;
    }
    row.steps.append(audio);
    failure = checkStepDestination(audio);
    if (!failure.isEmpty()) {
        block(row, failure);
        return row;
    }
    // Comes after the audio target is settled, since the CDG name is built from it. On false the
    // row already has its message.
    if (!pairCdgStep(row, audio, pairCdg, cancel))
        return row;
    // The one place in a review of files that sets `ready`, reached after the audio and its CDG
    // file have passed.
    row.ready = true;
    row.row.insert(QStringLiteral("status"), QStringLiteral("Ready"));
    row.row.insert(QStringLiteral("message"), QStringLiteral("Extension and complete file bytes preserved."));
    return row;
}

}  // namespace

RenameResult previewRenames(const QStringList& paths, const QVariantMap& rules, bool pairCdg,
                            const CancelToken& cancel, const FileProgress& progress)
{
    RenameResult result;
    if (paths.isEmpty() || paths.size() > kMaxRenameFiles) {
        result.error = QStringLiteral("Choose between 1 and 128 audio files.");
        return result;
    }
    const QStringList extensions = supportedAudioExtensions();
    // Tags are read only when a template is set; other rules work from the file name, which saves
    // opening and parsing each file.
    const bool withFields = !rules.value(QStringLiteral("template")).toString().isEmpty();
    // Admission depends only on the list: a supported extension, and a key
    // no earlier admitted path has (a refused path's key is not kept).
    QList<bool> admitted(paths.size(), false);
    {
        // Decided before the workers start, so which of two equal paths is refused does not depend
        // on thread timing. With "/m/A.mp3" then "/m/a.mp3" the keys are equal and the second is
        // refused.
        QSet<QString> keys;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const QString name = fileNameOf(paths.at(i));
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString suffix = dot < 0 ? QString() : name.mid(dot + 1).toLower();
            const QString key = pathKey(paths.at(i));
            admitted[i] = extensions.contains(suffix) && !keys.contains(key);
            if (admitted.at(i))
                keys.insert(key);
        }
    }
    QList<RenameRow> rows(paths.size());
    // The workers write their own slots through this pointer: a list's
    // element access may detach it, which is not safe from several threads.
    RenameRow* const reviewed = rows.data();
    const qsizetype taken = runFileWorkersAsLoop(
        paths.size(), fileWorkerCount(paths.size()), [&cancel] { return isCancelled(cancel); },
        [&](qsizetype index) {
            reviewed[index] = reviewRenameFile(paths.at(index), int(index), admitted.at(index), rules, withFields,
                                               pairCdg, cancel);
        },
        [&](qsizetype done) { reportFileProgress(progress, done, paths.size()); });
    // A cancel that comes once the last file has begun does not end up here: the count is
    // complete, and a file whose hashing was stopped has "Cancelled." in its own row.
    if (taken < paths.size()) {
        // Rows of the files begun so far; no collision pass.
        rows.resize(taken);
        result.rows = std::move(rows);
        result.error = QStringLiteral("Preview cancelled. No files renamed.");
        return result;
    }
    result.rows = std::move(rows);
    // Needs all rows at once and writes to them, so it runs after the workers have finished.
    markRenameCollisions(result);
    return result;
}

QString moveWithoutOverwrite(const RenameStep& step, QString& actualPath, QString* keptAs)
{
    actualPath = step.source;
    // The target is already occupied by the source itself here, so one move that never replaces
    // could not succeed. The file goes through a temporary name: "song.mp3", then
    // ".sablecrest-rename-….tmp", then "Song.mp3".
    if (isSameFile(step.source, step.target)) {
        const QString temporary = folderOf(step.source) + QStringLiteral("/.sablecrest-rename-")
                                  + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".tmp");
        if (!platform::moveWithoutReplace(step.source, temporary, nullptr, keptAs))
            return QStringLiteral("Could not stage a case-only rename.");
        // Updated after each successful move, so whatever fails next, the caller learns the file's
        // real place.
        actualPath = temporary;
        if (platform::moveWithoutReplace(temporary, step.target)) {
            actualPath = step.target;
            return {};
        }
        // Tries to give the file its old name back. If that fails as well, `actualPath` still
        // holds the temporary name, and applyRenames records the file there.
        if (platform::moveWithoutReplace(temporary, step.source))
            actualPath = step.source;
        return QStringLiteral("Could not finish case-only rename. Check the reported path.");
    }
    if (!platform::moveWithoutReplace(step.source, step.target, nullptr, keptAs))
        return QStringLiteral("Could not rename without overwriting. Check destination permissions and preview again.");
    actualPath = step.target;
    return {};
}

RenameResult applyRenames(const RenameResult& reviewed, const CancelToken& cancel, const FileProgress& progress)
{
    RenameResult result;
    result.rows = reviewed.rows;
    // Counted before the loop, because the loop clears each row's `ready` as it goes.
    const qsizetype lines =
        std::count_if(result.rows.cbegin(), result.rows.cend(), [](const RenameRow& row) { return row.ready; });
    // The count is of lines renamed: one the cancel or a failure left under
    // its old name is not.
    qsizetype renamed = 0;
    for (RenameRow& row : result.rows) {
        if (!row.ready)
            continue;
        // Cleared for each row taken, so the returned rows cannot be applied a second time.
        row.ready = false;
        // The token is read here and during the checks below, but not between the moves, so a
        // cancel does not leave a row with its audio moved and its CDG file not.
        if (isCancelled(cancel)) {
            row.row.insert(QStringLiteral("status"), QStringLiteral("Not renamed"));
            row.row.insert(QStringLiteral("message"), QStringLiteral("Cancelled before this file."));
            continue;
        }
        QString error;
        QList<RenameStep> done;
        LockSet locks;
        // Another program's versions saved at a name the moves took out, kept
        // beside it because a newer one had the name by then.
        QStringList kept;
        const auto keep = [&kept](const QString& name) {
            if (!name.isEmpty())
                kept.append(name);
        };
        error = lockRow(row, locks);
        // All steps are checked before the first move, so a CDG file that fails keeps its audio
        // from being moved as well.
        for (qsizetype i = 0; error.isEmpty() && i < row.steps.size(); ++i)
            error = checkRenameStep(row.steps.at(i), cancel);
        if (error.isEmpty()) {
            for (const RenameStep& step : std::as_const(row.steps)) {
                QString actual;
                QString keptAs;
                error = moveWithoutOverwrite(step, actual, &keptAs);
                keep(keptAs);
                // Recorded before the error is looked at: a failed case-only rename may have left
                // the file at its temporary name, and the rollback has to find it there.
                if (actual != step.source)
                    done.append({step.source, actual, step.sha256, step.size});
                if (!error.isEmpty())
                    break;
            }
        }
        if (!error.isEmpty()) {
            // Roll back newest first; a step that cannot go back stays done.
            for (qsizetype i = done.size() - 1; i >= 0; --i) {
                const RenameStep& step = done.at(i);
                QByteArray sha256;
                qint64 size = 0;
                QString keptAs;
                // Reads with an empty token, so a cancel cannot stop the rollback. A file whose
                // bytes changed since the move is not what was renamed, and it stays where it is.
                const bool back = readRenameIdentity(step.target, sha256, size, {}).isEmpty()
                                  && sha256 == step.sha256 && size == step.size
                                  && platform::moveWithoutReplace(step.target, step.source, nullptr, &keptAs);
                keep(keptAs);
                // Going down from the end keeps the remaining indexes valid. `step` refers into
                // `done` and must not be used after this.
                if (back)
                    done.removeAt(i);
            }
        } else {
            // Also read without the cancel token. A mismatch sets the error but moves nothing
            // back, so `done` stays filled and the row ends as "Needs attention".
            for (const RenameStep& step : std::as_const(done)) {
                QByteArray sha256;
                qint64 size = 0;
                if (!readRenameIdentity(step.target, sha256, size, {}).isEmpty() || sha256 != step.sha256
                    || size != step.size) {
                    error = QStringLiteral(
                        "Renamed file failed full-byte verification. Check reported paths before editing.");
                    break;
                }
            }
        }
        // Holds what is really moved at the end, also for rows that failed, so that callers can
        // follow each file to its present path.
        for (const RenameStep& step : std::as_const(done))
            result.renamed.insert(step.source, step.target);
        // If the audio moved, the CDG step failed and the audio went back, `done` is empty and the
        // row is "Failed". Had the audio stayed at its new name, it would be "Needs attention".
        const QString status = error.isEmpty()  ? QStringLiteral("Renamed")
                               : done.isEmpty() ? QStringLiteral("Failed")
                                                : QStringLiteral("Needs attention");
        row.row.insert(QStringLiteral("status"), status);
        QString message = error.isEmpty() ? QStringLiteral("Renamed and verified. File bytes unchanged.") : error;
        for (const QString& name : std::as_const(kept))
            message += keptVersionSentence(name);
        row.row.insert(QStringLiteral("message"), message);
        if (!done.isEmpty()) {
            // Added for rows that need attention too, so an undo can still bring back what could
            // not be rolled back.
            result.undo.append(done);
            QStringList actual;
            for (const RenameStep& step : std::as_const(done))
                actual.append(step.target);
            row.row.insert(QStringLiteral("actualPaths"), actual.join(QLatin1Char('\n')));
            reportFileProgress(progress, ++renamed, lines);
        }
        // The locks are released and their files removed here, before the next line.
    }
    return result;
}

RenameResult reviewRenameUndo(const QList<RenameUndoEntry>& entries, const CancelToken& cancel,
                              const FileProgress& progress)
{
    RenameResult result;
    // Newest entry first; an entry without steps gives no row.
    QList<const RenameUndoEntry*> lines;
    // The pointers refer into `entries`, which must stay unchanged until the workers are done.
    for (qsizetype e = entries.size() - 1; e >= 0; --e)
        if (!entries.at(e).isEmpty())
            lines.append(&entries.at(e));
    QList<RenameRow> rows(lines.size());
    // The workers write their own slots through this pointer (see previewRenames).
    RenameRow* const reviewed = rows.data();
    // No stop function is passed, so a cancel does not shorten the list: the token reaches
    // checkRenameStep, and the rows it stops are blocked with "Cancelled.".
    runFileWorkers(
        lines.size(), fileWorkerCount(lines.size()), {},
        [&](qsizetype index) {
            RenameRow& row = reviewed[index];
            // Source and target swap places while hash and size stay, so the undo is an ordinary
            // rename whose proof is the content recorded at the first review.
            for (const RenameStep& step : *lines.at(index))
                row.steps.append({step.target, step.source, step.sha256, step.size});
            row.row = makeRenameRow(row.steps.first().source, row.steps.first().target);
            row.ready = true;
            // One failing step blocks the whole row, so audio and CDG file go back together or not
            // at all.
            for (const RenameStep& step : std::as_const(row.steps)) {
                // Nothing at all where the rename left the file: another program
                // moved or deleted it since.
                const QString failure =
                    platform::pathOccupied(step.source) ? checkRenameStep(step, cancel) : kRenamedAway;
                if (!failure.isEmpty()) {
                    row.ready = false;
                    row.row.insert(QStringLiteral("message"), failure);
                    break;
                }
            }
            row.row.insert(QStringLiteral("status"),
                           row.ready ? QStringLiteral("Ready") : QStringLiteral("Blocked"));
            if (row.steps.size() > 1)
                row.row.insert(QStringLiteral("sidecar"), QStringLiteral("Restore paired CDG name too."));
        },
        [&](qsizetype done) { reportFileProgress(progress, done, lines.size()); });
    result.rows = std::move(rows);
    // Older entries can want the same old name as newer ones; such rows are blocked here just as
    // in a first review.
    markRenameCollisions(result);
    return result;
}

}  // namespace sablecrest
