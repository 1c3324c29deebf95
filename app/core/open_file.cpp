#include "core/open_file.h"

#include "core/sha256.h"
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include "core/admission.h"
#include "core/audio_digest.h"
#include "core/engine_client.h"
#include "core/held_source.h"
#include "core/leading_tag.h"
#include "core/side_task.h"
#include "core/technical.h"

namespace sablecrest {

namespace {

const QString kCancelled = QStringLiteral("Cancelled.");
const QString kChanged = QStringLiteral("The file changed while opening. Open it again.");
const QString kMismatch = QStringLiteral("The file contents do not match its audio extension.");
constexpr qint64 kTailBytes = 128;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
};

bool sameFile(const struct stat& a, const Identity& b) { return a.st_dev == b.device && a.st_ino == b.inode; }

// The path must still name the very file the job holds open, at its size.
bool pathStillNames(const QString& path, const Identity& identity, qint64 size)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
           && sameFile(info, identity) && info.st_size == size;
}

bool fileFailed(const QFile& file) { return file.error() != QFileDevice::NoError; }

// One pass over the whole file in blocks of at most 1 MiB, reading the token
// before each block. Answers the failure, or nothing with `digest` and
// `counted` set.
std::optional<FileResult> hashWholeFile(QFile& file, qint64 size, const CancelToken& token,
                                        const QString& readFailure, const QString& grewFailure,
                                        QByteArray& digest, qint64& counted)
{
    switch (hashOpenFile(file, size, token, digest, counted)) {
    case HashOutcome::Done:
        return std::nullopt;
    case HashOutcome::Cancelled:
        return FileResult(kCancelled, true);
    case HashOutcome::Grew:
        return FileResult(grewFailure, false);
    case HashOutcome::ReadFailed:
        break;
    }
    return FileResult(readFailure, false);
}

std::mutex observerGuard;
OpenObserver openObserver;

void observeOpen(OpenMoment moment)
{
    OpenObserver current;
    {
        std::lock_guard<std::mutex> hold(observerGuard);
        current = openObserver;
    }
    if (current)
        current(moment);
}

void appendWarning(QJsonObject& reply, const QString& warning)
{
    QJsonArray warnings = reply.value(QLatin1String("warnings")).toArray();
    warnings.append(warning);
    reply.insert(QStringLiteral("warnings"), warnings);
}

}  // namespace

namespace {

// What is being opened: a file a person named, or a staging file that has no
// name yet and is reached through its handle.
struct OpenTarget {
    QString suffixName;    // its suffix picks the route and must match the content
    QString readPath;      // what digests and tools read
    QString snapshotPath;  // the canonical path the snapshot records
    std::function<bool(qint64 size)> unchanged;  // the bytes still belong to the opened file
    // A named file, held through its descriptor with a read lease where one
    // was granted: another program may write it meanwhile, so what the job
    // read is proven by the lease, or else by hashes around the readings.
    // Null for an unnamed staging file, which has no other writer.
    HeldSource* held = nullptr;
    // Whether this job hashes the file at all (see StagedHash).
    bool hashHere = true;
    // Whether ffprobe runs for the technical properties alone.
    bool probeTechnical = true;
    // Only the refusals that come before the hash: no hash, digest or
    // snapshot (see screenAudioFile).
    bool screenOnly = false;
    // What a review knew of the file before (see openReviewedFile).
    const ReviewedFile* reviewed = nullptr;
    // The original whose audio a staging file's should be (see AudioOriginal).
    const AudioOriginal* original = nullptr;
};

FileResult inspectOpenedFile(QFile& file, qint64 size, const OpenTarget& target, const CancelToken& token,
                             bool again = false);

}  // namespace

namespace {

FileResult openNamedFile(const QString& path, const CancelToken& token, TechnicalProbe technical, bool screenOnly,
                         const platform::ExpectedFile* expected = nullptr, platform::UserFile* found = nullptr,
                         const ReviewedFile* reviewed = nullptr)
{
    if (isCancelled(token))
        return FileResult(kCancelled, true);
    if (const QString refusal = admitAudioFile(path); !refusal.isEmpty())
        return FileResult(refusal, false);

    // O_NOFOLLOW keeps a link swapped in after admission from being opened,
    // and anything but a regular file (or another file than the expected
    // one) swapped in is refused without waiting; the handle's identity is
    // then compared with the path at every check. A review may hold the file
    // already (it hashed it through the same descriptor), or has it held here
    // for its later steps.
    HeldSource own;
    HeldSource& held = reviewed && reviewed->held ? *reviewed->held : own;
    if (!held.isOpen()) {
        platform::UserFile opened;
        const bool readable = held.open(path, expected, &opened);
        if (found)
            *found = opened;
        if (!readable)
            return FileResult(openedOtherKind(opened.info) || opened.status == platform::UserFileStatus::Changed
                                  ? kChanged
                                  : qt_error_string(opened.error),
                              false);
        // Before anything of the file is read.
        if (!screenOnly)
            held.hold();
    }
    QFile& file = held.file();
    const Identity identity{held.info().st_dev, held.info().st_ino};
    const qint64 size = file.size();
    if (!pathStillNames(path, identity, size))
        return FileResult(kChanged, false);
    const QString canonicalPath = canonicalInFolder(path);
    if (canonicalPath.isEmpty())
        return FileResult(kChanged, false);
    // The audio readings read this very handle: what was checked is what
    // they read, whatever happens to the name meanwhile.
    OpenTarget target{path, held.descriptorPath(), canonicalPath,
                      [&path, identity](qint64 expected) { return pathStillNames(path, identity, expected); }};
    target.held = screenOnly ? nullptr : &held;
    target.probeTechnical = technical == TechnicalProbe::Run;
    target.screenOnly = screenOnly;
    target.reviewed = reviewed;
    return inspectOpenedFile(file, size, target, token);
}

}  // namespace

OpenObserver setOpenObserver(OpenObserver observer)
{
    std::lock_guard<std::mutex> hold(observerGuard);
    std::swap(openObserver, observer);
    return observer;
}

FileResult openAudioFile(const QString& path, const CancelToken& token, TechnicalProbe technical,
                         const platform::ExpectedFile* expected, platform::UserFile* opened)
{
    return openNamedFile(path, token, technical, false, expected, opened);
}

FileResult openReviewedFile(const QString& path, const CancelToken& token, const ReviewedFile& reviewed)
{
    return openNamedFile(path, token, TechnicalProbe::Skip, false, nullptr, nullptr, &reviewed);
}

FileResult screenAudioFile(const QString& path, const CancelToken& token)
{
    return openNamedFile(path, token, TechnicalProbe::Skip, true);
}

FileResult openStagedAudioFile(QFileDevice& staging, const QString& suffixName, const CancelToken& token,
                               StagedHash hashing, const AudioOriginal* original)
{
    if (isCancelled(token))
        return FileResult(kCancelled, true);
    if (!staging.flush() || staging.handle() < 0)
        return FileResult(staging.errorString(), false);
    // A second, read-only description of the same file, so the staging
    // device's own position is left alone; tools in other processes reach it
    // through this process's descriptor table.
    QFile file;
    struct stat opened {};
    QString error;
    if (!openForReading(QByteArray("/proc/self/fd/") + QByteArray::number(staging.handle()), true, file, opened,
                        error))
        return FileResult(openedOtherKind(opened) ? kChanged : error, false);
    const int fd = file.handle();
    const qint64 size = file.size();
    const QString readPath = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
    // The snapshot names the staging device's own descriptor, which stays
    // valid for as long as the caller keeps the staging file open.
    const QString devicePath = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(staging.handle());
    OpenTarget target{suffixName, readPath, devicePath, [fd](qint64 expected) {
                          struct stat now {};
                          return ::fstat(fd, &now) == 0 && now.st_size == expected;
                      }};
    target.hashHere = hashing == StagedHash::Read;
    target.original = original;
    return inspectOpenedFile(file, size, target, token);
}

namespace {

// The end of a screening: the content matches the extension, and the audio
// passes the check the open would make, short of its digest.
FileResult screenedAudio(const QString& readPath, const QString& format, bool contentMatches, AudioCheck check,
                         const CancelToken& token)
{
    if (!contentMatches)
        return FileResult(kMismatch, false);
    if (check != AudioCheck::Properties) {
        const AudioFacts facts =
            inspectAudio(readPath, token, format,
                         check == AudioCheck::Digest || check == AudioCheck::Verdict ? AudioCheck::Screen : check);
        if (!facts.message.isEmpty())
            return FileResult(facts.message, token);
    }
    if (isCancelled(token))
        return FileResult(kCancelled, true);
    FileResult result;
    result.ok = true;
    return result;
}

// What the open reads of a file's tags: the engine's reply (with the
// elementary route's additions), the leading bytes it relies on and the
// final tag bytes. Two readings of the same bytes are equal.
struct TagReading {
    QJsonObject reply;
    QByteArray leading;
    QByteArray tail;
    qint64 audioOffset = 0;
    qint64 tailPosition = 0;
    std::optional<FileResult> failure;

    bool sameAs(const TagReading& other) const
    {
        return !failure && !other.failure && reply == other.reply && leading == other.leading && tail == other.tail;
    }
};

TagReading readTags(QFile& file, qint64 size, const QString& elementary, const CancelToken& token)
{
    TagReading tags;
    const bool elementaryRoute = !elementary.isEmpty();
    QJsonObject& reply = tags.reply;
    if (elementaryRoute) {
        reply = inspectLeadingTag(file, tags.leading, std::nullopt).object;
    } else {
        if (!file.seek(0)) {
            tags.failure = FileResult(file.errorString(), false);
            return tags;
        }
        tags.leading = file.read(10);
        reply = callMediaAdapter(file, std::nullopt, token);
    }
    const auto fail = [&tags](FileResult failure) {
        tags.failure = std::move(failure);
        return tags;
    };
    if (!reply.value(QLatin1String("ok")).toBool(false))
        return fail(FileResult(reply.value(QLatin1String("error")).toString(), token));
    tags.audioOffset = qint64(reply.value(QLatin1String("audioOffset")).toDouble(0));
    if (!elementaryRoute)
        return tags;

    tags.tailPosition = size > kTailBytes ? size - kTailBytes : 0;
    if (!file.seek(tags.tailPosition))
        return fail(FileResult(file.errorString(), false));
    const qint64 tailLength = qMin(size, kTailBytes);
    tags.tail = file.read(tailLength);
    if (tags.tail.size() != tailLength || fileFailed(file))
        return fail(FileResult(QStringLiteral("Could not read the final tag bytes."), false));

    if (elementary != QLatin1String("MP3")) {
        QString message;
        const ElementaryScan scan = scanElementaryFrames(file, tags.audioOffset, elementary, token, message);
        if (!scan.ok)
            return fail(FileResult(message, token));
        if (!scan.id3v1Tail)
            tags.tail.clear();
        if (scan.apeTrailer)
            appendWarning(reply, QStringLiteral("Secondary APEv2 is preserved exactly. Its values are not "
                                                "synchronized by ID3 edits."));
        if (scan.extraBytes)
            appendWarning(reply, QStringLiteral("Bytes after elementary frames are preserved exactly; no "
                                                "trailer is changed without frame-boundary admission."));
    }

    EngineReply review;
    callId3v1Request(tags.tail, nullptr, review);
    if (!review.object.value(QLatin1String("ok")).toBool(false))
        return fail(FileResult(review.object.value(QLatin1String("error")).toString(), false));
    if (review.object.value(QLatin1String("present")).toBool(false) && size - kTailBytes < tags.audioOffset)
        return fail(FileResult(QStringLiteral("Leading and trailing tags overlap."), false));
    reply.insert(QStringLiteral("id3v1"), review.object);
    return tags;
}

// `again` is the second run of an open whose lease broke while it read.
FileResult inspectOpenedFile(QFile& file, qint64 size, const OpenTarget& target, const CancelToken& token,
                             bool again)
{
    // Looked at before anything of the file is read: while the lease stays
    // unbroken to the end, every read of this job, the tools' included, saw
    // the bytes the file has.
    const bool leasedAtStart = !again && target.held && target.held->undisturbed();
    const QString elementary = elementaryStreamFormat(target.suffixName);
    const bool elementaryRoute = !elementary.isEmpty();
    const TagReading tags = readTags(file, size, elementary, token);
    if (tags.failure)
        return *tags.failure;
    if (target.held)
        observeOpen(OpenMoment::TagsRead);
    const QJsonObject& reply = tags.reply;
    const QByteArray& leading = tags.leading;
    const QByteArray& tail = tags.tail;
    const qint64 audioOffset = tags.audioOffset;

    const QString format = elementaryRoute ? elementary : reply.value(QLatin1String("format")).toString();
    // MP3 files carry no audio digest and skip the content check.
    const bool digested = elementary != QLatin1String("MP3");
    const bool contentMatches =
        !digested || formatExtensions(format).contains(QFileInfo(target.suffixName).suffix().toLower());
    // An MP3 still needs one supported audio stream. Consecutive frames after
    // the leading tag prove it without a tool; otherwise ffprobe must answer.
    const bool verdictOnly = target.reviewed && target.reviewed->audio == ReviewedAudio::Verdict;
    const AudioCheck check = digested                                    ? (verdictOnly ? AudioCheck::Verdict
                                                                                        : AudioCheck::Digest)
                             : provesMpegAudioFrames(file, audioOffset) ? AudioCheck::Properties
                                                                         : AudioCheck::Streams;
    if (target.screenOnly)
        return screenedAudio(target.readPath, format, contentMatches, check, token);

    // A named file nobody can be shown not to write meanwhile (no lease) is
    // read between two hashes: the first pass, the tags read again (the
    // same reading must give the same answer), the tools, the second pass.
    // Otherwise the tools read the file while this thread hashes it; what
    // they answer is looked at only after the hash and identity checks, so
    // the outcome is that of the steps one after the other.
    const bool bracketed = target.held && !leasedAtStart;
    AudioFacts facts;
    std::optional<SideTask> audio;
    const bool runTools = contentMatches && (check != AudioCheck::Properties || target.probeTechnical);
    const auto startTools = [&] {
        audio.emplace(token, [&](const CancelToken& side) {
            facts = inspectAudio(target.readPath, side, format, check, target.original);
        });
    };
    if (runTools && !bracketed)
        startTools();

    QByteArray sha256;
    qint64 counted = size;
    // A review that hashed the file under the lease this open reads under
    // lends its hash.
    const bool hashLent = target.reviewed && target.reviewed->sha256 && leasedAtStart;
    if (hashLent) {
        sha256 = *target.reviewed->sha256;
    } else if (target.hashHere) {
        if (auto failure = hashWholeFile(file, size, token, QStringLiteral("Could not read the audio file."),
                                         kChanged, sha256, counted))
            return *failure;
    }

    if (target.held)
        observeOpen(OpenMoment::Hashed);

    // Nothing the job relied on may have moved: the leading bytes, the size,
    // the handle's file at the path and, for elementary files, the tail.
    if (!file.seek(0) || file.read(leading.size()) != leading || counted != size || file.size() != size
        || !target.unchanged(size))
        return FileResult(kChanged, false);
    if (elementaryRoute && (!file.seek(tags.tailPosition) || file.read(tail.size()) != tail))
        return FileResult(QStringLiteral("The final tag changed while opening."), false);
    if (bracketed) {
        const TagReading second = readTags(file, size, elementary, token);
        if (second.failure && isCancelled(token))
            return FileResult(kCancelled, true);
        if (!second.sameAs(tags))
            return FileResult(kChanged, false);
        if (runTools)
            startTools();
    }

    FileSnapshot snapshot;
    snapshot.path = target.snapshotPath;
    snapshot.values = draftValuesFromReply(reply);
    snapshot.sha256 = sha256;
    snapshot.size = size;
    snapshot.audioOffset = audioOffset;
    snapshot.id3Version = leading.startsWith("ID3") && leading.size() > 3 ? quint8(leading.at(3)) : 0;
    snapshot.format = format;
    snapshot.tagType = elementaryRoute ? QString() : reply.value(QLatin1String("tagType")).toString();

    if (!contentMatches)
        return FileResult(kMismatch, false);
    if (audio)
        audio->wait();
    if (target.held)
        observeOpen(OpenMoment::AudioRead);
    if (leasedAtStart && !target.held->undisturbed()) {
        // Another program opened the file for writing while it was read, so
        // the lease vouches for nothing: the readings are made once more,
        // between hashes.
        if (isCancelled(token))
            return FileResult(kCancelled, true);
        return inspectOpenedFile(file, size, target, token, true);
    }
    if (check == AudioCheck::Streams && !facts.message.isEmpty())
        return FileResult(facts.message, token);
    if (digested) {
        if (!facts.passed)
            return FileResult(facts.message, token);
        snapshot.audioDigest = facts.digest;

        // Without the lease held throughout, the second pass proves that the
        // bytes the tools read are the bytes hashed.
        if (bracketed) {
            const QString unverified = QStringLiteral("Could not verify file identity.");
            QByteArray second;
            if (auto failure = hashWholeFile(file, size, token, unverified, unverified, second, counted))
                return *failure;
            if (second != sha256 || counted != size || !target.unchanged(size))
                return FileResult(kChanged, false);
        }
    }

    snapshot.metadata = reply.toVariantMap();
    if (elementaryRoute) {
        snapshot.leadingTag = leading;
        snapshot.trailingTag = tail;
    }
    snapshot.technical = facts.technical;

    if (isCancelled(token))
        return FileResult(kCancelled, true);
    FileResult result;
    result.ok = true;
    result.snapshot = std::move(snapshot);
    return result;
}

}  // namespace

}  // namespace sablecrest
