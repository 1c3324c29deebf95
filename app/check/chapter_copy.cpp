// The chapter text-track copy: re-review on a fresh check, the new media and
// movie atoms, staging, the staged check and publication.

#include "check/chapter_copy.h"

#include <QFileInfo>
#include <QTemporaryFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>

#include "check/chapter_list_repair.h"
#include "check/chapter_track_review.h"
#include "check/mp4_atom_map.h"
#include "check/report_values.h"
#include "check/sample_table_rebuild.h"
#include "check/structure_check.h"
#include "core/admission.h"

namespace sablecrest {

namespace {

using namespace reportvalues;

// 16 MiB. The limit applies twice: to the reviewed movie atom before it is read into memory, and
// to the edited one after its tables have grown.
constexpr qint64 kMaxMovieAtom = 16777216;
// The largest value an unsigned 32-bit field can hold, which bounds both atom sizes and the
// offsets in an `stco` table.
constexpr qint64 kMax32 = 4294967295LL;
// Chapter times are stored as whole ticks of a media timescale, so a start read back from the
// staged copy may differ slightly from the planned one.
constexpr double kTimeTolerance = 0.005;

// An empty mode is the third accepted case: the chapter track is copied with its chapter list and
// timing left alone.
const QString kTitleEdit = QStringLiteral("title-edit");
const QString kChapterEdit = QStringLiteral("chapter-edit");

FileResult failed(const QString& message, bool cancelled = false) { return FileResult(message, cancelled); }

// One replacement inside the copied movie atom.
struct MovieAtomSplice {
    // Counted from the start of the movie atom, not of the file, and valid only while nothing
    // before it has changed length.
    qint64 offset = 0;
    qint64 length = 0;
    QByteArray bytes;
};

// True when the atom of `size` bytes at `at` of `movie` lies at least 8
// bytes in, ends inside it, and carries `type` and `size` in its header.
bool atomAt(const QByteArray& movie, qint64 at, qint64 size, const QByteArray& type)
{
    // The bounds are tested first, so the short-circuit stops before the header is read outside
    // the buffer.
    return at >= 8 && size >= 8 && at + size <= movie.size() && movie.mid(at + 4, 4) == type
           && readBigEndian32(movie, at) == quint64(size);
}

// The new media atom: header, then one sample per target entry (length,
// UTF-8 title, `encd` atom); empty with `message` set when a size differs
// from the plan.
QByteArray newMediaAtom(const QVariantMap& plan, QString& message)
{
    // Eight bytes is a bare atom header, and the upper limit is what the 32-bit size field can
    // express.
    const qint64 size = number(plan, "newMdatSize");
    if (size < 8 || size > kMax32) {
        message = QStringLiteral("Rebuilt chapter media size is invalid.");
        return {};
    }
    // Allocated at full size once. Each later replace swaps equal lengths, so the array never
    // grows and its size stays equal to the header's.
    QByteArray media(size, '\0');
    writeBigEndian32(media, 0, quint32(size));
    media.replace(4, 4, "mdat");
    // These twelve bytes follow every title; with the two length bytes they make up the 14 added
    // to each title's size below.
    static const QByteArray encoding = QByteArray::fromHex("0000000c656e636400000100");
    const QVariantList targets = list(plan, "targetEntries");
    const QVariantList sizes = list(plan, "sampleSizes");
    qint64 at = 8;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        const QByteArray title = text(targets.at(i).toMap(), "title").toUtf8();
        // A title of 5 UTF-8 bytes gives a sample of 19 bytes: 2 for the length, 5 for the text,
        // 12 for the `encd` atom.
        const qint64 sampleSize = title.size() + 14;
        // The length field has 16 bits and counts UTF-8 bytes, not characters. If the plan lists
        // too few sizes, value(i) yields 0, which can never equal a sample of at least 14 bytes,
        // so the plan is refused.
        if (title.size() > 0xFFFF || sampleSize != sizes.value(i).toLongLong() || sampleSize > size - at) {
            message = QStringLiteral("Rebuilt chapter sample differs from review.");
            return {};
        }
        QByteArray length(2, '\0');
        qToBigEndian(quint16(title.size()), length.data());
        media.replace(at, sampleSize, length + title + encoding);
        at += sampleSize;
    }
    // The samples must fill the atom exactly. Titles of 5 and 3 bytes need 8 + 19 + 17 = 44; a
    // larger planned size would leave zero bytes at the end.
    if (at != size) {
        message = QStringLiteral("Rebuilt chapter sample extent differs from review.");
        return {};
    }
    return media;
}

}  // namespace

// The plan is both the request and the promise the result is held to. The old movie atom becomes
// free space, and the new media and movie atoms go after the original end of the file. Nothing in
// the original extent moves, so chunk offsets of the other tracks stay valid.
FileResult saveMp4ChapterTrackCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                   const SideFileHooks& hooks)
{
    // 1-4. Cancellation, mode, review and paths.
    if (isCancelled(token))
        return failed(QStringLiteral("Cancelled."), true);
    const QString mode = text(plan, "mode");
    if (!mode.isEmpty() && mode != kTitleEdit && mode != kChapterEdit)
        return failed(QStringLiteral("Unknown MP4 chapter copy plan."));
    // chapterEdit implies edit. A title edit sets only edit, so it replaces the chapter list but
    // not the timing table.
    const bool chapterEdit = mode == kChapterEdit;
    const bool edit = !mode.isEmpty();
    if (plan.value(QStringLiteral("reviewed")) != QVariant(true))
        return failed(QStringLiteral("A reviewed MP4 chapter plan is required."));
    const QString sourcePath = text(plan, "sourcePath");
    if (!mp4copy::admitCopyPaths(sourcePath, destination))
        return failed(QStringLiteral(
            "Choose a new same-format file in an existing folder; existing files and links are protected."));

    // 5-7. A fresh check must give the same plan.
    const FileResult fresh = runStructureCheck(sourcePath, token);
    // Returned unchanged, so the check's own message and cancelled state reach the caller.
    if (!fresh.ok)
        return fresh;
    const QVariantList targets = list(plan, "targetEntries");
    QVariantMap review;
    // The inputs are taken back out of the plan to repeat the review: titles alone for a title
    // edit, full entries for a chapter edit, and an empty list for a plain copy.
    if (mode == kTitleEdit) {
        QVariantList titles;
        for (const QVariant& entry : targets)
            titles.append(entry.toMap().value(QStringLiteral("title")));
        review = previewMp4ChapterTitleEditPlan(fresh.structureCheck, titles);
    } else {
        review = planMp4ChapterTrackCopy(fresh.structureCheck, chapterEdit ? targets : QVariantList(), mode);
    }
    if (!review.value(QStringLiteral("ok")).toBool())
        return failed(text(review, "error"));
    // All offsets and sizes used below come from `plan`. This comparison is what ties them to the
    // file as it is now.
    if (!mp4copy::samePlan(plan, child(review, "request")))
        return failed(QStringLiteral("The MP4 source or chapter text-track plan changed. Review it again."));

    // 8-9. Source identity, then reopen.
    QFile source;
    // Kept until just before publication, when the source is hashed again and must give the same
    // digest.
    QByteArray reviewedDigest;
    FileResult failure;
    if (!mp4copy::reopenReviewedSource(sourcePath, plan, token, source, reviewedDigest, failure))
        return failure;
    const qint64 sourceSize = number(plan, "sourceSize");
    QString message;

    // 10. The movie atom.
    const qint64 moovOffset = number(plan, "moovOffset");
    // The size limits come before the read so that a plan cannot ask for an oversized buffer.
    const qint64 moovSize = number(plan, "moovSize");
    if (moovOffset < 0 || moovSize < 8 || moovSize > kMaxMovieAtom || moovOffset + moovSize > sourceSize
        || !source.seek(moovOffset))
        return failed(QStringLiteral("The reviewed movie atom moved outside its checked extent."));
    const QByteArray movie = source.read(moovSize);
    // Also catches a short read. An atom that uses the 64-bit size form has 1 in this field and is
    // refused, because moovSize is at least 8.
    if (movie.size() != moovSize || movie.mid(4, 4) != "moov" || readBigEndian32(movie, 0) != quint64(moovSize))
        return failed(QStringLiteral("The reviewed movie atom changed."));

    // 11. The sample tables.
    const bool wide = text(plan, "chunkOffsetType") == u"co64";
    // The plan holds file offsets, and subtracting moovOffset turns them into indexes into
    // `movie`. With the movie atom at 1000, a table at 1400 starts at index 400.
    const qint64 stszAt = number(plan, "stszOffset") - moovOffset;
    const qint64 stszSize = number(plan, "stszSize");
    const qint64 stscAt = number(plan, "stscOffset") - moovOffset;
    const qint64 stscSize = number(plan, "stscSize");
    const qint64 chunkAt = number(plan, "chunkOffsetOffset") - moovOffset;
    const qint64 chunkSize = number(plan, "chunkOffsetSize");
    const QString tablesChanged = QStringLiteral("Chapter sample tables changed since review.");
    if (!atomAt(movie, stszAt, stszSize, "stsz") || !atomAt(movie, stscAt, stscSize, "stsc")
        || !atomAt(movie, chunkAt, chunkSize, wide ? "co64" : "stco"))
        return failed(tablesChanged);

    // 12. The new media atom.
    const QByteArray media = newMediaAtom(plan, message);
    // Empty can only mean failure, since a valid media atom has at least its 8-byte header.
    if (media.isEmpty())
        return failed(message);

    // 13. Sample sizes in place.
    const bool rebuildSampleMap = plan.value(QStringLiteral("rebuildSampleMap")).toBool();
    const QVariantList sizes = list(plan, "sampleSizes");
    // Changes go into a copy. `movie` keeps the reviewed bytes, so later header checks and table
    // rebuilds still read original values after `edited` has been altered.
    QByteArray edited = movie;
    // `at` counts from the start of the table atom. A write that would run past the table's end
    // returns false, so it cannot spill into the next atom.
    const auto writeInTable = [&](qint64 tableAt, qint64 tableSize, qint64 at, int width, quint64 value) {
        if (at + width > tableSize)
            return false;
        if (width == 8)
            qToBigEndian(value, edited.data() + tableAt + at);
        else
            writeBigEndian32(edited, tableAt + at, quint32(value));
        return true;
    };
    // When the sample map is rebuilt, whole new tables replace the old ones in step 15, so writing
    // into the old entries would be wasted.
    if (!rebuildSampleMap) {
        // An `stsz` table with a nonzero size at byte 12 uses that one value for all samples and
        // has no entry list, so one write is enough. Otherwise entries start at byte 20, and the
        // third sits at 28. With no samples, nothing is written.
        const bool fixed = plan.value(QStringLiteral("fixedSampleSize")).toULongLong() != 0;
        for (qsizetype i = 0; i < (fixed ? std::min<qsizetype>(sizes.size(), 1) : sizes.size()); ++i) {
            if (!writeInTable(stszAt, stszSize, fixed ? 12 : 20 + 4 * i, 4, sizes.at(i).toULongLong()))
                return failed(tablesChanged);
        }
    }

    // 14. Chunk positions in the new media atom.
    qint64 position = sourceSize + 8;
    // The walk is needed even when the tables are rebuilt, because the final `position` is
    // compared with the end of the new media atom. It starts 8 bytes past the source's end: a
    // source of 5000 bytes puts the first sample at 5008.
    const QVariantList chunks = list(plan, "chunks");
    for (qsizetype k = 0; k < chunks.size(); ++k) {
        // Tested before the write, since a larger value would be cut to 32 bits and point
        // somewhere else in the file.
        if (!wide && position > kMax32)
            return failed(QStringLiteral("A rebuilt chunk offset exceeds its table."));
        // Entries follow 16 bytes of header, version, flags and count. The third one is at byte 24
        // in `stco` and at 32 in `co64`.
        if (!rebuildSampleMap && !writeInTable(chunkAt, chunkSize, 16 + (wide ? 8 : 4) * k, wide ? 8 : 4, position))
            return failed(tablesChanged);
        const QVariantMap chunk = chunks.at(k).toMap();
        const qint64 first = number(chunk, "firstSample");
        // firstSample is a zero-based index into the sizes. From 5008, a chunk holding samples of
        // 19 and 17 bytes puts the next chunk at 5044. An index past the list adds 0, which leaves
        // the total short and fails the check in step 16.
        for (qint64 s = first; s < first + number(chunk, "count"); ++s)
            position += sizes.value(s).toLongLong();
    }

    // 15. The chapter list, timing and single-chunk tables of the edits.
    if (edit) {
        const qint64 udtaAt = number(plan, "udtaOffset") - moovOffset;
        const qint64 udtaSize = number(plan, "udtaSize");
        const qint64 chplAt = number(plan, "chplOffset") - moovOffset;
        const qint64 chplSize = number(plan, "chplSize");
        // The extent tests must stay first: they guarantee that movie.at() reads the version byte
        // inside the buffer. The chapter list must also begin after the 8-byte `udta` header.
        if (udtaAt < 8 || chplAt < udtaAt + 8 || chplSize < 13 || chplAt + chplSize > moovSize
            || movie.mid(udtaAt + 4, 4) != "udta" || movie.mid(chplAt + 4, 4) != "chpl"
            || readBigEndian32(movie, udtaAt) != quint64(udtaSize)
            || readBigEndian32(movie, chplAt) != quint64(chplSize)
            || quint8(movie.at(chplAt + 8)) != number(plan, "chplVersion"))
            return failed(QStringLiteral("The reviewed chapter-list ancestry changed."));
        const QByteArray chapterList = rebuildChplAtom(movie.mid(chplAt, chplSize), targets, message);
        if (chapterList.isEmpty())
            return failed(message);
        // Replacements are only collected here. The size fields still to be written use original
        // offsets, which would be wrong once a replacement had changed the length.
        QList<MovieAtomSplice> splices{{chplAt, chplSize, chapterList}};

        if (chapterEdit) {
            const qint64 sttsAt = number(plan, "sttsOffset") - moovOffset;
            const qint64 sttsSize = number(plan, "sttsSize");
            // 24 bytes is the smallest `stts` with content: 16 bytes of header fields and one
            // 8-byte entry.
            if (sttsSize < 24 || !atomAt(movie, sttsAt, sttsSize, "stts"))
                return failed(QStringLiteral("The reviewed chapter timing atom changed."));
            const QByteArray timing =
                rebuildTimeToSample(movie.mid(sttsAt, sttsSize), list(plan, "sampleDurations"), message);
            if (timing.isEmpty())
                return failed(message);
            // Signed, because fewer chapters can shrink the table. It covers only the sample
            // tables; the chapter list's change is added to `udta` separately. A table going from
            // 24 to 40 bytes gives 16.
            qint64 growth = timing.size() - sttsSize;
            splices.append({sttsAt, sttsSize, timing});
            if (rebuildSampleMap) {
                const QByteArray sizeTable = rebuildSampleSizes(movie.mid(stszAt, stszSize), sizes, message);
                if (sizeTable.isEmpty())
                    return failed(message);
                // The new samples lie back to back, so one chunk can hold them all. Its offset is
                // sourceSize + 8, the same place where `position` started.
                const QByteArray chunkMap =
                    rebuildSampleToChunk(movie.mid(stscAt, stscSize), quint32(targets.size()), message);
                if (chunkMap.isEmpty())
                    return failed(message);
                const QByteArray chunkTable =
                    rebuildChunkOffsets(movie.mid(chunkAt, chunkSize), wide, quint64(sourceSize + 8), message);
                if (chunkTable.isEmpty())
                    return failed(message);
                growth += sizeTable.size() + chunkMap.size() + chunkTable.size() - stszSize - stscSize - chunkSize;
                splices.append({stszAt, stszSize, sizeTable});
                splices.append({stscAt, stscSize, chunkMap});
                splices.append({chunkAt, chunkSize, chunkTable});
            }
            // These atoms enclose the replaced tables, so each one takes the full growth. The
            // movie atom must not be listed: atomAt() refuses anything at index 0, and its size is
            // written last.
            for (const QVariant& value : list(plan, "timingAncestors")) {
                const QVariantMap ancestor = value.toMap();
                const qint64 at = number(ancestor, "offset") - moovOffset;
                const qint64 size = number(ancestor, "size");
                if (!atomAt(movie, at, size, text(ancestor, "type").toLatin1()))
                    return failed(QStringLiteral("The reviewed chapter timing ancestry changed."));
                if (size + growth < 8 || size + growth > kMax32)
                    return failed(QStringLiteral("A rebuilt chapter sample-table ancestor exceeds its size bound."));
                writeBigEndian32(edited, at, quint32(size + growth));
            }
        }
        // Must come before the splices, while udtaAt still points at the right header. A `udta` of
        // 100 bytes whose list goes from 40 to 52 becomes 112.
        writeBigEndian32(edited, udtaAt, quint32(udtaSize + chapterList.size() - chplSize));
        // Highest offset first, so each splice leaves the ones still to come in place.
        std::sort(splices.begin(), splices.end(),
                  [](const MovieAtomSplice& a, const MovieAtomSplice& b) { return a.offset > b.offset; });
        for (const MovieAtomSplice& splice : splices)
            edited.replace(splice.offset, splice.length, splice.bytes);
        if (edited.size() > kMaxMovieAtom)
            return failed(QStringLiteral("The edited movie atom exceeds 16 MiB."));
        // Written after the splices because only now is the final length known. A plain copy skips
        // this, as its movie atom keeps its size.
        writeBigEndian32(edited, 0, quint32(edited.size()));
    }

    // 16. Totals.
    if (position != sourceSize + media.size()
        || sourceSize + edited.size() + media.size() != number(plan, "expectedOutputSize"))
        return failed(QStringLiteral("Rebuilt chapter offsets or output size differ from review."));

    // 17. Staging.
    QTemporaryFile staging(sideStagingTemplate(destination, platform::StagingKind::ChapterTrackCopy));
    if (!platform::openStaging(staging))
        return failed(staging.errorString());
    // Collected while the copy is written, then compared with the staged check, so that the check
    // is known to describe these exact bytes.
    Sha256 stagedHash;
    FileResult stageFailure;
    // Media goes before the movie atom. The chunk offsets assume that the media atom begins
    // exactly at the old end of the file.
    if (!mp4copy::stageRelocatedCopy(source, staging, moovOffset, moovSize, {media, edited},
                                     {QStringLiteral("Could not stage the old movie atom as free space."),
                                      QStringLiteral("Could not stage the old movie free space."),
                                      QStringLiteral("Could not finish rebuilt chapter media/movie atoms.")},
                                     token, hooks, stagedHash, stageFailure))
        return stageFailure;
    source.close();

    // 18. The staged copy, checked completely.
    const QString stagedDiffers = QStringLiteral(
        "Staged MP4 text samples, chapter list, streams or audio differ from review. Original preserved.");
    mp4copy::StagedCopyName stagedName;
    const FileResult staged = mp4copy::checkStagedCopy(staging, token, stagedDiffers, stagedName);
    if (!staged.ok)
        return staged;
    const QVariantMap report = staged.structureCheck;
    const QVariantList samples = list(child(report, "chapterSamples"), "samples");
    // A different number of samples ends the comparison before it starts, and the first mismatch
    // stops the loop.
    bool samplesRebuilt = samples.size() == targets.size();
    for (qsizetype i = 0; samplesRebuilt && i < samples.size(); ++i) {
        const QVariantMap sample = samples.at(i).toMap();
        const QVariantMap target = targets.at(i).toMap();
        // The offset test matters because the old chapter samples are still in the file: a sample
        // below sourceSize + 8 would mean the track still points at them.
        samplesRebuilt = text(sample, "title") == text(target, "title")
                         && std::abs(sample.value(QStringLiteral("startTime")).toDouble()
                                     - target.value(QStringLiteral("startTime")).toDouble())
                                <= kTimeTolerance
                         && sample.value(QStringLiteral("offset")).toULongLong() >= quint64(sourceSize + 8);
    }
    if (!mp4copy::stagedCheckMatches(report, stagedHash.result(), fresh.structureCheck, targets) || !samplesRebuilt)
        return failed(stagedDiffers);

    // 19-20. Source unchanged, then publication.
    const QByteArray finalDigest = rehashRepairSource(sourcePath, token, message);
    // An empty digest means that hashing did not finish; the token tells a cancellation from a
    // read failure.
    if (finalDigest.isEmpty())
        return failed(message, isCancelled(token));
    // Covers the time spent staging and checking, during which another program could have altered
    // the source.
    if (finalDigest != reviewedDigest)
        return failed(QStringLiteral("The source changed before copy publication. Review it again."));
    // Left until last, so a failure in any earlier step returns before the staged copy is offered
    // under the destination name.
    if (!mp4copy::publishCopy(staging, destination, hooks))
        return failed(QStringLiteral("Could not publish the new copy without replacing an existing file."));
    return mp4copy::publishedResult(destination, report);
}

FileResult saveMp4ChapterEditCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                  const SideFileHooks& hooks)
{
    // Refuses other modes, including the empty one that the shared routine accepts, so a caller of
    // this entry point cannot run a different kind of copy by mistake.
    if (text(plan, "mode") != kChapterEdit)
        return failed(QStringLiteral("A reviewed MP4 chapter edit plan is required."));
    return saveMp4ChapterTrackCopy(plan, destination, token, hooks);
}

FileResult saveMp4ChapterTitleCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                   const SideFileHooks& hooks)
{
    // The same guard for title edits; the shared routine then does all the work and repeats the
    // review itself.
    if (text(plan, "mode") != kTitleEdit)
        return failed(QStringLiteral("A reviewed MP4 chapter-title plan is required."));
    return saveMp4ChapterTrackCopy(plan, destination, token, hooks);
}

}  // namespace sablecrest
