// The MP4 chapter-list repair: its review, its save, and the staging,
// hashing and list helpers the chapter text-track copy shares.

#include "check/chapter_list_repair.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QtEndian>

#include <cmath>

#include "check/chapter_track_review.h"
#include "check/mp4_atom_map.h"
#include "check/report_values.h"
#include "check/sample_table_rebuild.h"
#include "check/structure_check.h"
#include "core/admission.h"
#include "platform/file_publish.h"

namespace sablecrest {

namespace {

using namespace reportvalues;

// The rebuilt list stores its entry count in one byte, so the review refuses a longer timeline
// before any plan exists, and rebuildChplAtom checks the same limit again.
constexpr qsizetype kMaxListEntries = 255;
constexpr qsizetype kMaxLayoutNodes = 900;
// This is 16 MiB. The save reads the whole movie atom into memory and edits it there, so the limit
// applies to both the old and the rebuilt atom.
constexpr qint64 kMaxMovieAtom = 16777216;
// The largest value a 32-bit atom size field can hold.
constexpr qint64 kMaxAtomSize = 4294967295LL;
// In units of 100 ns this limit becomes 9,000,000,000,000,000,000, which still fits below the
// signed 64-bit maximum of about 9.22e18.
constexpr double kMaxStartSeconds = 900000000000.0;
// Seconds, so 5 ms: the largest gap allowed between a start time read back from a list and the
// planned one.
constexpr double kTimeTolerance = 0.005;
// The zero fill of an old movie extent is written in blocks of this size.
constexpr qint64 kZeroBlock = 65536;

// A title that fits one list entry: at most 255 UTF-8 bytes, no NUL.
bool titleFits(const QByteArray& bytes) { return bytes.size() <= 255 && !bytes.contains('\0'); }
bool startFits(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxStartSeconds; }

FileResult failed(const QString& message, bool cancelled = false) { return FileResult(message, cancelled); }

// The refusal of the repair review.
QVariantMap refuse(const char* message) { return planRefusal(QString::fromUtf8(message)); }

}  // namespace

// Works on the check report alone and opens no file. Each gate returns a refusal, and only a
// report that passes them all yields a plan. The save runs this same function on a fresh report
// and compares the two plans, so the result must depend on nothing but the report.
QVariantMap previewMp4ChapterListRepairPlan(const QVariantMap& report)
{
    const QVariantMap layout = child(report, "containerLayout");
    const QVariantMap timeline = child(report, "chapterTimeline");

    // 1-3. A complete check with a specific list conflict.
    if (status(report, "chapterSamples") != u"passed")
        return refuse("Repair needs independently verified referenced chapter text samples.");
    // A failed layout is let through here because a malformed chapter list can be the cause. The
    // test on the list model further down admits it only together with a list marked corrupt.
    const QString layoutStatus = text(layout, "status");
    if (text(report, "path").isEmpty() || text(report, "sourceSha256").size() != 64
        || text(layout, "topologyStatus") != u"passed" || (layoutStatus != u"passed" && layoutStatus != u"failed")
        || text(timeline, "status") != u"failed" || status(report, "container") != u"passed"
        || status(report, "audioDecode") != u"passed")
        return refuse(
            "Repair requires a complete checked MP4 with a specific chapter-list/timeline conflict and "
            "passing container/audio checks.");
    // The kind of failure is recognised by the opening words of the detail text, so rewording
    // those messages where they are produced would make the repair refuse files it now accepts.
    const QString timelineDetail = text(timeline, "detail");
    if (!timelineDetail.startsWith(u"MP4 chapter list and demuxed timeline")
        && !timelineDetail.startsWith(u"MP4 chapter list is malformed:"))
        return refuse(
            "Repair requires a complete demuxed timeline that specifically conflicts with a chapter list or "
            "exposes a malformed list.");

    // 4. Review bound.
    const QVariantList entries = list(timeline, "entries");
    // An empty timeline is refused as well, since there would be nothing to build the new list
    // from.
    const QVariantList nodes = list(layout, "nodes");
    if (entries.isEmpty() || entries.size() > kMaxListEntries || nodes.size() > kMaxLayoutNodes)
        return refuse("Repair exceeds the chapter or atom review bound.");

    // 5. Streams.
    const StreamTally streams = tallyStreams(list(report, "streams"));
    if (streams.unrelated)
        return refuse("An unrelated stream is present; this MP4 repair is unavailable.");
    // Exactly one of each is needed, because the chapter-track reference is matched below against
    // a single track id.
    if (streams.audio != 1 || streams.chapterTracks != 1)
        return refuse("Repair requires one audio stream and one referenced chapter text track.");

    // 6. Chapter models.
    const ChapterModelTally models = tallyChapterModels(list(layout, "chapterModels"));
    const QVariantMap& listModel = models.list;
    const QString listStatus = text(listModel, "status");
    const bool corrupt = listStatus == u"corrupt";
    const QString version = text(listModel, "version");
    // Corruption and layout status must agree. A parsed list in a failed layout means something
    // else is broken, and a corrupt list in a passed layout is contradictory, so both are refused.
    // The last condition ties the reference to the one chapter track found among the streams.
    if (models.lists != 1 || models.references != 1 || (listStatus != u"parsed" && !corrupt)
        || corrupt != (layoutStatus == u"failed") || (version != u"0" && version != u"1")
        || number(models.reference, "count") != 1 || text(listModel, "path") != u"moov/udta/chpl"
        || !list(models.reference, "trackIds").contains(streams.trackId))
        return refuse("Repair requires one ordinary chapter list and one matching chapter-track reference.");

    // 7-8. File-level atoms.
    static const QSet<QString> fileLevelTypes{QStringLiteral("ftyp"), QStringLiteral("free"), QStringLiteral("mdat"),
                                              QStringLiteral("moov")};
    QVariantMap movie;
    QVariantMap listNode;
    int movies = 0;
    int mediaAtoms = 0;
    // A parent of -1 marks a file-level atom; other parents are positions in this same node list.
    // The walk collects the movie atom and the chapter-list atom, whose offsets and sizes go into
    // the plan.
    for (const QVariant& value : nodes) {
        const QVariantMap node = value.toMap();
        const QString type = text(node, "type");
        const qint64 parent = number(node, "parent");
        if (parent == -1) {
            // Only the plain 32-bit size form is accepted, because the save later compares the
            // size field at the head of each file-level atom with the size recorded here.
            if (!fileLevelTypes.contains(type) || text(node, "sizeEncoding") != u"standard")
                return refuse("This MP4 has a top-level atom outside the bounded repair contract.");
            if (type == u"moov") {
                ++movies;
                movie = node;
            } else if (type == u"mdat") {
                ++mediaAtoms;
            }
        } else if (type == u"chpl" && parent >= 0) {
            listNode = node;
        }
    }
    if (movies != 1 || mediaAtoms != 1 || listNode.isEmpty())
        return refuse("Repair requires one movie atom, one media atom and one chapter-list atom.");

    // 9. The list sits directly in the movie's user data.
    const QVariantMap userData = nodeMapAt(nodes, int(number(listNode, "parent")));
    // The save corrects two enclosing sizes, those of udta and moov. With another container in
    // between, that container's size would go stale when the list changes length.
    if (text(userData, "type") != u"udta" || number(userData, "parent") != number(movie, "id"))
        return refuse("The chapter list is not directly inside movie user data.");

    // 10. Rebuilt list size.
    const int listVersion = version == u"1" ? 1 : 0;
    // The fixed part is an 8-byte header, 4 bytes of version and flags, and a 1-byte count, making
    // 13. Version 1 carries 4 more bytes before the count, making 17. This must stay in step with
    // rebuildChplAtom, or the save will reject its own output size.
    qint64 listSize = listVersion == 1 ? 17 : 13;
    for (const QVariant& value : entries) {
        const QVariantMap entry = value.toMap();
        const QByteArray title = text(entry, "title").toUtf8();
        if (!titleFits(title) || !startFits(entry.value(QStringLiteral("startTime")).toDouble()))
            return refuse("A proposed title or start time exceeds the MP4 list bounds.");
        // Each entry takes 8 bytes of start time, 1 byte of title length and the title's UTF-8
        // bytes. Two titles of 5 and 7 bytes in a version 0 list give 13 + 14 + 16 = 43.
        listSize += 9 + title.size();
    }

    // 11. Rebuilt movie size.
    const qint64 sourceSize = number(report, "size");
    const qint64 moovSize = number(movie, "size");
    // Only the list changes length inside the movie atom: a movie of 1000 bytes whose 60-byte list
    // becomes 43 bytes is rebuilt as 983.
    const qint64 rebuiltMovieSize = moovSize - number(listNode, "size") + listSize;
    // The output size is the source plus the whole rebuilt movie, not just the difference, because
    // the old movie's extent stays in the copy as free space.
    if (moovSize < 8 || moovSize > kMaxMovieAtom || rebuiltMovieSize < 8 || rebuiltMovieSize > kMaxMovieAtom
        || sourceSize < 1 || sourceSize + rebuiltMovieSize > kMaxAudioFileSize)
        return refuse("The movie atom or rebuilt copy exceeds the bounded repair size.");

    // 12. Result.
    const QVariantMap plan{{QStringLiteral("sourcePath"), text(report, "path")},
                           {QStringLiteral("sourceSha256"), text(report, "sourceSha256")},
                           {QStringLiteral("sourceSize"), sourceSize},
                           {QStringLiteral("moovOffset"), number(movie, "offset")},
                           {QStringLiteral("moovSize"), moovSize},
                           {QStringLiteral("udtaOffset"), number(userData, "offset")},
                           {QStringLiteral("udtaSize"), number(userData, "size")},
                           {QStringLiteral("chplOffset"), number(listNode, "offset")},
                           {QStringLiteral("chplSize"), number(listNode, "size")},
                           {QStringLiteral("chplVersion"), listVersion},
                           {QStringLiteral("targetEntries"), entries},
                           {QStringLiteral("expectedOutputSize"), sourceSize + rebuiltMovieSize},
                           {QStringLiteral("reviewed"), false}};
    const qint64 readable = number(listModel, "count");
    const QString removedDetail =
        corrupt ? QStringLiteral(
                      "Delete the entire malformed chpl atom at byte %1 (%2 bytes). %3 complete %4 "
                      "readable; the remaining bytes cannot be trusted. %5")
                      .arg(QString::number(number(listNode, "offset")), QString::number(number(listNode, "size")),
                           QString::number(readable),
                           readable == 1 ? QStringLiteral("entry was") : QStringLiteral("entries were"),
                           text(listModel, "detail"))
                : QString();
    // The request leaves with "reviewed" set to false. The save takes it only once that flag is
    // true and every other value is unchanged.
    return QVariantMap{
        {QStringLiteral("ok"), true},
        {QStringLiteral("request"), plan},
        {QStringLiteral("removed"), list(listModel, "chapters")},
        {QStringLiteral("removedCorrupt"), corrupt},
        {QStringLiteral("removedDetail"), removedDetail},
        {QStringLiteral("rebuilt"), entries},
        {QStringLiteral("detail"),
         QStringLiteral(
             "Replace one %1 chapter-list atom; preserve the chapter track and all media bytes at their "
             "original offsets. A new copy adds %2 bytes of movie metadata and keeps the original unchanged.")
             .arg(corrupt ? QStringLiteral("malformed") : QStringLiteral("conflicting"),
                  QString::number(rebuiltMovieSize))}};
}

// Returns the raw SHA-256 digest, or an empty array with the reason in message. Cancellation also
// gives an empty array, so callers ask the token whether the failure was a cancellation.
QByteArray rehashRepairSource(const QString& path, const CancelToken& token, QString& message)
{
    QFile file;
    struct stat opened {};
    QString error;
    // The type and size are taken from the opened file itself, so they describe the same file that
    // is hashed next.
    if (!openForReading(QFile::encodeName(path), false, file, opened, error) || !S_ISREG(opened.st_mode)
        || opened.st_size < 1 || opened.st_size > kMaxAudioFileSize) {
        message = QStringLiteral("Cannot read the source within the 4 GiB repair limit.");
        return {};
    }
    QByteArray digest;
    qint64 counted = 0;
    switch (hashOpenFile(file, opened.st_size, token, digest, counted)) {
        case HashOutcome::Cancelled:
            message = QStringLiteral("Cancelled.");
            return {};
        case HashOutcome::ReadFailed:
            message = QStringLiteral("Source read failed.");
            return {};
        case HashOutcome::Grew:
            message = QStringLiteral("Source changed while hashing.");
            return {};
        case HashOutcome::Done:
            break;
    }
    // The byte count catches a file that ended early, and the second look at the size catches one
    // that changed length during the read.
    if (counted != opened.st_size || file.size() != opened.st_size || digest.isEmpty()) {
        message = QStringLiteral("Source changed while hashing.");
        return {};
    }
    return digest;
}

// Copies from the source's current position, so the caller seeks first. The copied bytes go into
// the running hash, which ends up covering the staged file in order.
bool copyUnchangedRange(QIODevice& source, QIODevice& target, qint64 count, const CancelToken& token, Sha256& hash,
                        QString& message)
{
    switch (copyRangeAndHash(source, target, count, hash, token)) {
        case CopyOutcome::Done:
            return true;
        case CopyOutcome::Cancelled:
            message = QStringLiteral("Cancelled.");
            return false;
        case CopyOutcome::Failed:
            break;
    }
    message = QStringLiteral("Could not stage unchanged MP4 bytes.");
    return false;
}

// Builds a complete new atom from the planned entries and takes only the version, the flags and,
// for version 1, the 4 bytes after them from the old one. An empty result means failure, with the
// reason in message.
QByteArray rebuildChplAtom(const QByteArray& oldAtom, const QVariantList& targets, QString& message)
{
    // 13 bytes is the smallest version 0 atom. The size field must equal the length of the slice,
    // which shows that the planned offset and size still cut out exactly one atom.
    if (oldAtom.size() < 13 || oldAtom.mid(4, 4) != "chpl" || readBigEndian32(oldAtom, 0) != quint64(oldAtom.size())) {
        message = QStringLiteral("Original chapter-list atom changed.");
        return {};
    }
    // The version byte follows the 4-byte size and 4-byte type. Version 1 needs 17 bytes, or the 8
    // bytes copied below would run past its header.
    const char version = oldAtom.at(8);
    if ((version != 0 && version != 1) || (version == 1 && oldAtom.size() < 17)) {
        message = QStringLiteral("Unsupported chapter-list version.");
        return {};
    }
    const QString boundsText = QStringLiteral("A proposed chapter title or start time exceeds the MP4 list bounds.");
    // The count is a single byte: a longer list cannot be stored.
    if (targets.size() > kMaxListEntries) {
        message = boundsText;
        return {};
    }
    // The four zero bytes hold the place of the size, which is known only after the last entry is
    // appended.
    QByteArray atom = QByteArray(4, '\0') + "chpl" + oldAtom.mid(8, version == 1 ? 8 : 4);
    atom.append(char(quint8(targets.size())));
    for (const QVariant& value : targets) {
        const QVariantMap entry = value.toMap();
        const QByteArray title = text(entry, "title").toUtf8();
        const double start = entry.value(QStringLiteral("startTime")).toDouble();
        if (!titleFits(title) || !startFits(start)) {
            message = boundsText;
            return {};
        }
        // 100 ns units, halves away from zero.
        const quint64 units = quint64(std::round(start * 10000000.0));
        // The time is stored big-endian in 8 bytes. A start of 12.5 s gives 125,000,000 units,
        // written as 00 00 00 00 07 73 59 40.
        QByteArray field(8, '\0');
        qToBigEndian(units, field.data());
        atom += field;
        // The length counts UTF-8 bytes, not characters; titleFits has already kept it within one
        // byte.
        atom.append(char(quint8(title.size())));
        atom += title;
    }
    if (atom.size() > kMaxMovieAtom) {
        message = QStringLiteral("Rebuilt chapter list exceeds the 16 MiB atom bound.");
        return {};
    }
    writeBigEndian32(atom, 0, quint32(atom.size()));
    return atom;
}

// Compares by position, so the same chapters in another order do not match. Titles must be
// identical, while times may differ slightly because one side holds 100 ns units and the other
// seconds.
bool chapterListMatchesTargets(const QVariantList& chapters, const QVariantList& targets)
{
    if (chapters.size() != targets.size())
        return false;
    for (qsizetype i = 0; i < chapters.size(); ++i) {
        const QVariantMap chapter = chapters.at(i).toMap();
        const QVariantMap target = targets.at(i).toMap();
        // A stored 125,000,000 is 12.5 s: it matches a target of 12.503 but not one of 12.506. The
        // test is written as "not within tolerance" so that a NaN target counts as a mismatch.
        if (text(chapter, "title") != text(target, "title")
            || !(std::abs(number(chapter, "start100ns") / 10000000.0
                          - target.value(QStringLiteral("startTime")).toDouble())
                 <= kTimeTolerance))
            return false;
    }
    return true;
}

namespace mp4copy {

bool admitCopyPaths(const QString& sourcePath, const QString& destination)
{
    const platform::FileIdentity source = platform::fileIdentity(sourcePath);
    const QFileInfo sourceInfo(sourcePath);
    // The source must be given by its canonical path. Besides ruling out links anywhere in the
    // path, this makes the plain string comparison with the destination below meaningful.
    if (sourcePath.isEmpty() || !source.valid || !source.regular || source.symlink || !sourceInfo.isReadable()
        || sourceInfo.canonicalFilePath() != sourcePath)
        return false;
    const QFileInfo target(destination);
    // The suffix must stay the same apart from letter case, so M4A and m4a are treated as one
    // format.
    return admitNewSideFile(destination) && target.absoluteFilePath() != sourcePath
           && target.suffix().compare(sourceInfo.suffix(), Qt::CaseInsensitive) == 0;
}

// The "reviewed" flag is left out because the caller's plan has it set to true while a newly made
// plan says false. Any other difference, including an added or missing key, makes the plans
// unequal.
bool samePlan(const QVariantMap& given, const QVariantMap& fresh)
{
    QVariantMap left = given;
    QVariantMap right = fresh;
    left.remove(QStringLiteral("reviewed"));
    right.remove(QStringLiteral("reviewed"));
    // QVariant compares numbers by value across integer and floating types,
    // and lists and maps element by element.
    return left == right;
}

// Writes the bytes before the old movie, a free atom of the movie's exact size, the bytes after
// it, and then the appended atoms. Media bytes thus keep their file offsets. With a 5000-byte
// source, a 1000-byte movie at 32 and 983 appended bytes, that is 32 copied, 8 of header, 992
// zeros, 3968 copied and 983 appended: 5983 in all. On false, failure holds the reason.
bool stageRelocatedCopy(QFile& source, QFileDevice& staging, qint64 moovOffset, qint64 moovSize,
                        const QList<QByteArray>& appended, const RelocationTexts& texts, const CancelToken& token,
                        const SideFileHooks& hooks, Sha256& hash, FileResult& failure)
{
    // A failed positioning of the source fails like a failed copy.
    QString message = QStringLiteral("Could not stage unchanged MP4 bytes.");
    // Message is captured by reference, so this reports whatever text the last copy left there, or
    // the initial text when a seek failed.
    const auto copyFailed = [&] {
        failure = FileResult(message, isCancelled(token));
        return false;
    };
    if (!source.seek(0))
        return copyFailed();
    if (!copyUnchangedRange(source, staging, moovOffset, token, hash, message))
        return copyFailed();
    QByteArray header = QByteArray(4, '\0') + "free";
    // The free atom declares the old movie's size, so a reader stepping from atom to atom lands on
    // the same following atom as before.
    writeBigEndian32(header, 0, quint32(moovSize));
    if (staging.write(header) != header.size()) {
        failure = FileResult(texts.freeHeader, false);
        return false;
    }
    hash.addData(header);
    const QByteArray zeros(qsizetype(kZeroBlock), '\0');
    int block = 0;
    // The 8 header bytes are already written. A movie of 100,000 bytes leaves 99,992 zeros,
    // written as blocks of 65,536 and 34,456; one of 8 bytes leaves none.
    for (qint64 left = moovSize - 8; left > 0; ++block) {
        // The hook runs before the cancellation test, so a cancellation it triggers stops this
        // very block.
        if (hooks.beforeBlock)
            hooks.beforeBlock(block);
        if (isCancelled(token)) {
            failure = FileResult(QStringLiteral("Cancelled."), true);
            return false;
        }
        const qint64 count = std::min(left, kZeroBlock);
        if (staging.write(zeros.constData(), count) != count) {
            failure = FileResult(texts.freeSpace, false);
            return false;
        }
        hash.addData(QByteArrayView(zeros.constData(), count));
        left -= count;
    }
    // Skips the old movie in the source; its place in the copy has just been filled.
    if (!source.seek(moovOffset + moovSize))
        return copyFailed();
    // The count is zero when the movie was the last atom in the source.
    if (!copyUnchangedRange(source, staging, source.size() - moovOffset - moovSize, token, hash, message))
        return copyFailed();
    for (const QByteArray& bytes : appended) {
        if (staging.write(bytes) != bytes.size()) {
            failure = FileResult(texts.finish, false);
            return false;
        }
        hash.addData(bytes);
    }
    // The check that follows opens the copy by name, so bytes still held in this object's buffer
    // would be absent from what it reads.
    if (!staging.flush()) {
        failure = FileResult(texts.finish, false);
        return false;
    }
    return true;
}

// Runs on every way out, after a successful publication too, when the copy already has its final
// name. An empty path means the check never got as far as taking over the name.
StagedCopyName::~StagedCopyName()
{
    if (!m_path.isEmpty())
        platform::removeNameHolding(m_path, m_copy);
}

// Takes over the staging name, then runs the full structure check on it. The identity taken from
// the open descriptor is passed along, so the check is tied to the file that was written and not
// merely to its path.
FileResult checkStagedCopy(QTemporaryFile& staging, const CancelToken& token, const QString& refusal,
                           StagedCopyName& name)
{
    struct stat held {};
    if (::fstat(staging.handle(), &held) != 0)
        return failed(refusal);
    // The identity is stored before the path, since a non-empty path is what makes the destructor
    // act on it.
    name.m_copy = platform::ExpectedFile::identityOf(held);
    // Named now, the copy keeps its name until publication has linked it
    // from its descriptor; the name then goes only while it holds the copy.
    name.m_path = staging.fileName();
    // From here the removal belongs to StagedCopyName. Left on, QTemporaryFile would delete by
    // name alone, whatever file held that name by then.
    staging.setAutoRemove(false);
    const FileResult checked = runStructureCheck(name.m_path, token, &name.m_copy);
    // When the check fails because the name no longer leads to the staged file, its own message
    // would describe some other file, so the caller's refusal replaces it. A cancellation is
    // passed on as it is.
    if (!checked.ok && !isCancelled(token) && !platform::nameHolds(name.m_path, staging))
        return failed(refusal);
    return checked;
}

// The hook comes before the occupancy test, so a test can place a file at the destination and see
// the publication refused.
bool publishCopy(QTemporaryFile& staging, const QString& destination, const SideFileHooks& hooks)
{
    if (hooks.beforePublish)
        hooks.beforePublish();
    // The link that publishes fails when the name was taken meanwhile.
    return !platform::pathOccupied(QFileInfo(destination).absoluteFilePath())
           && publishNewSideFile(staging, destination);
}

bool stagedCheckMatches(const QVariantMap& staged, const QByteArray& writtenDigest, const QVariantMap& fresh,
                        const QVariantList& targets)
{
    // Ties the report to the bytes hashed during writing: a copy altered between staging and check
    // gives another digest.
    if (text(staged, "sourceSha256") != QString::fromLatin1(writtenDigest.toHex()))
        return false;
    // The container layout must pass here even if it failed for the source, because the malformed
    // list that caused the failure has been replaced.
    for (const char* check : {"containerLayout", "chapterSamples", "chapterTimeline", "container", "audioDecode"}) {
        if (status(staged, check) != u"passed")
            return false;
    }
    // The streams must be reported exactly as for the source, since a chapter change must leave
    // them as they were.
    if (list(staged, "streams") != list(fresh, "streams"))
        return false;
    // One matching nero-chpl list is enough; without such a list the copy is refused.
    for (const QVariant& value : list(child(staged, "containerLayout"), "chapterModels")) {
        const QVariantMap model = value.toMap();
        if (text(model, "kind") == u"nero-chpl" && chapterListMatchesTargets(list(model, "chapters"), targets))
            return true;
    }
    return false;
}

// Hashes the source and compares it with the plan before opening it for copying. On success the
// source is left open for the caller, and the digest is handed back so that it can be compared
// once more before publication.
bool reopenReviewedSource(const QString& sourcePath, const QVariantMap& plan, const CancelToken& token, QFile& source,
                          QByteArray& reviewedDigest, FileResult& failure)
{
    QString message;
    reviewedDigest = rehashRepairSource(sourcePath, token, message);
    if (reviewedDigest.isEmpty()) {
        failure = failed(message, isCancelled(token));
        return false;
    }
    if (QString::fromLatin1(reviewedDigest.toHex()) != text(plan, "sourceSha256")) {
        failure = failed(QStringLiteral("The MP4 source changed after review. Review it again."));
        return false;
    }
    struct stat opened {};
    QString error;
    // The hash was taken through a separate open, so the size is compared again on the handle that
    // the copy will read from.
    if (!openForReading(QFile::encodeName(sourcePath), false, source, opened, error)
        || opened.st_size != number(plan, "sourceSize")) {
        failure = failed(QStringLiteral("Cannot reopen the reviewed MP4 source."));
        return false;
    }
    return true;
}

// The report was made under the temporary staging name, so its path is replaced with the final one
// before it is returned.
FileResult publishedResult(const QString& destination, QVariantMap stagedReport)
{
    FileResult result;
    result.ok = true;
    result.committed = true;
    result.outputPath = QFileInfo(destination).absoluteFilePath();
    stagedReport.insert(QStringLiteral("path"), result.outputPath);
    result.structureCheck = stagedReport;
    return result;
}

}  // namespace mp4copy

// The caller's plan is acted on only after a fresh check of the source yields the same plan. The
// copy is then staged, checked and compared with the fresh report, and the source is hashed again
// just before publication. An early return leaves the destination unpublished.
FileResult saveMp4ChapterListCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                  const SideFileHooks& hooks)
{
    // 1-3. Cancellation, review and paths.
    if (isCancelled(token))
        return failed(QStringLiteral("Cancelled."), true);
    // A missing flag gives an invalid QVariant, which does not equal true, so an unmarked plan is
    // refused.
    if (plan.value(QStringLiteral("reviewed")) != QVariant(true))
        return failed(QStringLiteral("A reviewed MP4 chapter-list plan is required."));
    const QString sourcePath = text(plan, "sourcePath");
    if (!mp4copy::admitCopyPaths(sourcePath, destination))
        return failed(QStringLiteral(
            "Choose a new same-format file in an existing folder; existing files and links are protected."));

    // 4-6. A fresh check must give the same plan.
    const FileResult fresh = runStructureCheck(sourcePath, token);
    // Returned unchanged, so the check's own message and its cancelled state reach the caller.
    if (!fresh.ok)
        return fresh;
    const QVariantMap review = previewMp4ChapterListRepairPlan(fresh.structureCheck);
    if (!review.value(QStringLiteral("ok")).toBool())
        return failed(text(review, "error"));
    if (!mp4copy::samePlan(plan, child(review, "request")))
        return failed(QStringLiteral("The MP4 source or chapter repair plan changed. Review it again."));

    // 7-8. Source identity, then reopen.
    QFile source;
    QByteArray reviewedDigest;
    FileResult failure;
    if (!mp4copy::reopenReviewedSource(sourcePath, plan, token, source, reviewedDigest, failure))
        return failure;
    const qint64 sourceSize = number(plan, "sourceSize");
    QString message;

    // 9. File-level atoms are where the check found them.
    for (const QVariant& value : list(child(fresh.structureCheck, "containerLayout"), "nodes")) {
        const QVariantMap node = value.toMap();
        if (number(node, "parent") != -1)
            continue;
        const qint64 offset = number(node, "offset");
        const qint64 size = number(node, "size");
        if (offset < 0 || size < 8 || size > kMaxAtomSize || !source.seek(offset))
            return failed(QStringLiteral("A top-level MP4 atom is outside the repair bounds."));
        const QByteArray head = source.read(8);
        // A size field of 0 (runs to the end of the file) or 1 (a 64-bit size follows) can never
        // equal a size of at least 8, so both forms are refused. An atom that runs to the end
        // would otherwise swallow the movie appended after it.
        if (head.size() != 8 || readBigEndian32(head, 0) != quint64(size)
            || head.mid(4) != text(node, "type").toLatin1())
            return failed(
                QStringLiteral("A zero-size, extended or changed top-level atom prevents safe movie relocation."));
    }

    // 10-12. The movie atom and the list's ancestry.
    const qint64 moovOffset = number(plan, "moovOffset");
    const qint64 moovSize = number(plan, "moovSize");
    const qint64 udtaOffset = number(plan, "udtaOffset");
    const qint64 udtaSize = number(plan, "udtaSize");
    const qint64 chplOffset = number(plan, "chplOffset");
    const qint64 chplSize = number(plan, "chplSize");
    // Each atom must start at least one 8-byte header inside its parent, and the list must end
    // within the movie. The slices and edits below rely on these bounds.
    if (moovOffset < 0 || moovSize < 8 || moovSize > kMaxMovieAtom || moovOffset + moovSize > sourceSize
        || udtaOffset < moovOffset + 8 || chplOffset < udtaOffset + 8 || chplOffset + chplSize > moovOffset + moovSize
        || !source.seek(moovOffset))
        return failed(QStringLiteral("The reviewed movie atom is no longer at its checked extent."));
    const QByteArray movie = source.read(moovSize);
    if (movie.size() != moovSize || movie.mid(4, 4) != "moov" || readBigEndian32(movie, 0) != quint64(moovSize))
        return failed(QStringLiteral("The reviewed movie atom changed."));
    // From here positions count from the start of the movie buffer instead of the start of the
    // file.
    const qint64 udtaAt = udtaOffset - moovOffset;
    const qint64 chplAt = chplOffset - moovOffset;
    if (movie.mid(udtaAt + 4, 4) != "udta" || readBigEndian32(movie, udtaAt) != quint64(udtaSize)
        || movie.mid(chplAt + 4, 4) != "chpl" || readBigEndian32(movie, chplAt) != quint64(chplSize))
        return failed(QStringLiteral("The reviewed chapter-list ancestry changed."));

    // 13-15. The rebuilt list and movie atom.
    const QVariantList targets = list(plan, "targetEntries");
    const QByteArray chapterList = rebuildChplAtom(movie.mid(chplAt, chplSize), targets, message);
    if (chapterList.isEmpty())
        return failed(message);
    QByteArray rebuilt = movie;
    // The user data and the movie grow or shrink by the same amount as the list: with a list going
    // from 60 to 43 bytes, a udta of 80 becomes 63. The user data starts before the list, so the
    // replacement below does not move this field.
    writeBigEndian32(rebuilt, udtaAt, quint32(udtaSize - chplSize + chapterList.size()));
    rebuilt.replace(chplAt, chplSize, chapterList);
    if (rebuilt.size() > kMaxMovieAtom)
        return failed(QStringLiteral("The rebuilt movie atom exceeds 16 MiB."));
    writeBigEndian32(rebuilt, 0, quint32(rebuilt.size()));
    // The review worked out this size without building anything, so agreement confirms that both
    // calculations describe the same atom.
    if (sourceSize + rebuilt.size() != number(plan, "expectedOutputSize"))
        return failed(QStringLiteral("The rebuilt file size differs from review."));

    // 16-17. Staging.
    QTemporaryFile staging(
        sideStagingTemplate(destination, platform::StagingKind::ChapterListCopy));
    if (!platform::openStaging(staging))
        return failed(staging.errorString());
    Sha256 stagedHash;
    FileResult stageFailure;
    // Only the rebuilt movie is appended. The chunk offsets inside it count from the start of the
    // file and stay valid because no media byte has moved.
    if (!mp4copy::stageRelocatedCopy(source, staging, moovOffset, moovSize, {rebuilt},
                                     {QStringLiteral("Could not stage the old movie extent as free space."),
                                      QStringLiteral("Could not stage the old movie free space."),
                                      QStringLiteral("Could not finish the rebuilt movie atom.")},
                                     token, hooks, stagedHash, stageFailure))
        return stageFailure;
    // The final rehash opens the path anew, so this handle is no longer needed.
    source.close();

    // 18-19. The staged copy, checked completely.
    const QString readbackDiffers =
        QStringLiteral("Staged MP4 chapter, stream or complete-audio readback differs from review. Original preserved.");
    // Declared after staging and therefore destroyed first, while the staging descriptor is still
    // open.
    mp4copy::StagedCopyName stagedName;
    const FileResult staged = mp4copy::checkStagedCopy(staging, token, readbackDiffers, stagedName);
    if (!staged.ok)
        return staged;
    const QVariantMap report = staged.structureCheck;
    const QVariantMap freshReport = fresh.structureCheck;
    // This repair leaves the chapter text track alone, so its samples must read back exactly as in
    // the source, on top of the shared checks.
    if (!mp4copy::stagedCheckMatches(report, stagedHash.result(), freshReport, targets)
        || list(child(report, "chapterSamples"), "samples") != list(child(freshReport, "chapterSamples"), "samples"))
        return failed(readbackDiffers);

    // 20-22. Source unchanged, then publication.
    const QByteArray finalDigest = rehashRepairSource(sourcePath, token, message);
    // A long staging and check have passed since the first hash. A source changed in that time
    // would leave a copy that no longer corresponds to it, so nothing is published.
    if (finalDigest.isEmpty())
        return failed(message, isCancelled(token));
    if (finalDigest != reviewedDigest)
        return failed(QStringLiteral("The source changed before copy publication. Review it again."));
    if (!mp4copy::publishCopy(staging, destination, hooks))
        return failed(QStringLiteral("Could not publish the new copy without replacing an existing file."));
    return mp4copy::publishedResult(destination, report);
}

}  // namespace sablecrest
