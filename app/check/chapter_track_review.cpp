// The chapter text-track planner: the checks of a review in their fixed
// order, the target entries on the media clock, and every size and extent the
// copy will rely on.

#include "check/chapter_track_review.h"

#include <QSet>

#include <cmath>
#include <limits>

#include "check/report_values.h"
#include "check/sample_table_rebuild.h"

namespace sablecrest {

namespace {

using namespace reportvalues;

// Bounds the sample slots and, separately, the chunks of the checked table, so the per-sample
// loops below run at most 512 times.
constexpr qsizetype kMaxReviewSlots = 512;
constexpr qsizetype kMaxEditChapters = 255;
constexpr qsizetype kMaxTitleBytes = 255;
// Applies to the movie atom both as found and as planned, so an edit cannot grow a 16 MiB atom
// past the bound its source had to meet.
constexpr qint64 kMaxMovieAtom = 16777216;
constexpr qint64 kMaxOutputSize = 4294967296LL;
// One less than `kMaxOutputSize`: the largest value a 32-bit offset or size field can hold,
// whereas the output as a whole may reach exactly 4 GiB.
constexpr qint64 kMax32 = 4294967295LL;
// Chapter times within this many seconds of each other agree.
constexpr double kTimeTolerance = 0.005;
// A start moved by more than this many seconds counts as a change.
constexpr double kStartChange = 0.0000001;

const QString kTitleEdit = QStringLiteral("title-edit");
const QString kChapterEdit = QStringLiteral("chapter-edit");

// Chapter-list times count units of 100 ns, so 15000000 becomes 1.5 seconds, the unit of the
// samples' `startTime`.
double chapterStart(const QVariantMap& chapter) { return number(chapter, "start100ns") / 10000000.0; }

}  // namespace

QVariantMap planRefusal(const QString& text)
{
    return QVariantMap{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

QVariantMap nodeMapAt(const QVariantList& list, int index)
{
    // A top-level node has parent -1, so looking up its parent gives an empty map, which the
    // callers below refuse because its type or size encoding does not match.
    if (index < 0 || index >= list.size())
        return {};
    return list.at(index).toMap();
}

QVariantMap planMp4ChapterTrackCopy(const QVariantMap& report, const QVariantList& entries, const QString& mode)
{
    // 1. Mode.
    const bool chapterEdit = mode == kChapterEdit;
    // A mode that equals neither constant leaves both flags false and plans a recovery. Each later
    // step branches on these two flags, and `edit` also covers chapter edits.
    const bool edit = chapterEdit || mode == kTitleEdit;

    // 2. Check gate.
    const QVariantMap layout = child(report, "containerLayout");
    const QVariantMap samplesCheck = child(report, "chapterSamples");
    const QVariantMap table = child(samplesCheck, "sampleTable");
    const QString samplesStatus = text(samplesCheck, "status");
    // The sample check must have passed for an edit but failed for a recovery, so a recovery of a
    // file with intact samples is refused here. The hash is tested only for its length of 64
    // characters.
    if (text(report, "path").isEmpty() || text(report, "sourceSha256").size() != 64
        || text(layout, "status") != u"passed" || samplesStatus != (edit ? u"passed" : u"failed")
        || text(table, "status") != u"passed" || (edit && status(report, "chapterTimeline") != u"passed")
        || status(report, "container") != u"passed" || status(report, "audioDecode") != u"passed")
        return planRefusal(edit ? QStringLiteral("Chapter editing needs a complete MP4 check with matching chapter "
                                                 "representations, valid sample tables and passing container/audio "
                                                 "checks.")
                                : QStringLiteral("Text-track recovery needs a complete MP4 check with damaged sample "
                                                 "text, valid sample tables, bounded atoms and passing container/audio "
                                                 "checks."));

    // 3. Review bound.
    const QVariantList slotList = list(table, "slots");
    const QVariantList samples = list(samplesCheck, "samples");
    const QVariantList checkedChunks = list(table, "chunks");
    // Slots and samples are paired by position from here on, so their counts must match before
    // anything indexes them.
    if (slotList.isEmpty() || slotList.size() > kMaxReviewSlots || slotList.size() != samples.size()
        || checkedChunks.isEmpty() || checkedChunks.size() > kMaxReviewSlots)
        return planRefusal(
            QStringLiteral("Referenced chapter sample slots are incomplete or outside the review bound."));

    // 4. Sample states.
    for (const QVariant& value : samples) {
        const QString status = text(value.toMap(), "status");
        // A recovery accepts a mix of passed and failed samples. Any third state, such as
        // "unverified", refuses in every mode, since such a sample was never established as plain
        // text.
        if (status != u"passed" && (edit || status != u"failed"))
            return planRefusal(QStringLiteral(
                "An unsupported chapter sample is present; its payload cannot be safely rebuilt by this path."));
    }

    // 5. Streams.
    const StreamTally streams = tallyStreams(list(report, "streams"));
    if (streams.unrelated)
        return planRefusal(QStringLiteral("An unrelated stream is present; text-track recovery is unavailable."));
    const QVariant trackId = streams.trackId;

    // 6. Track match.
    if (streams.audio != 1 || streams.chapterTracks != 1
        || trackId.toULongLong() != table.value(QStringLiteral("trackId")).toULongLong())
        return planRefusal(
            QStringLiteral("Recovery requires one audio stream and one matching referenced chapter text track."));

    // 7. Chapter models.
    const ChapterModelTally models = tallyChapterModels(list(layout, "chapterModels"));
    const QVariantMap& listModel = models.list;
    // Both chapter representations must be unambiguous: one parsed list at the usual path, and one
    // reference naming a single track, which has to be the track found among the streams.
    if (models.lists != 1 || models.references != 1 || text(listModel, "status") != u"parsed"
        || text(listModel, "path") != u"moov/udta/chpl" || number(models.reference, "count") != 1
        || !list(models.reference, "trackIds").contains(trackId))
        return planRefusal(
            QStringLiteral("Recovery requires one complete ordinary chapter list and one matching track reference."));

    // 8. Counts.
    const QVariantList chapters = list(listModel, "chapters");
    // With this, chapters, slots and samples all have `n` elements, which makes the positional
    // access in steps 12 and 13 valid.
    if (chapters.isEmpty() || chapters.size() != slotList.size())
        return planRefusal(QStringLiteral("Chapter-list and text-track sample counts disagree."));
    const qsizetype n = chapters.size();

    // 9. Title count.
    if (mode == kTitleEdit && entries.size() != n)
        return planRefusal(QStringLiteral("Provide one title for every checked chapter."));

    // 10. Chapter count.
    if (chapterEdit && (entries.isEmpty() || entries.size() > kMaxEditChapters))
        return planRefusal(QStringLiteral("Keep between 1 and 255 chapters in the reviewed copy."));
    // Decides how much of the sample table is replaced. With an unchanged count the checked chunk
    // grouping is kept; with a changed one, say 5 chapters to 3, all samples go into one new chunk
    // that starts 8 bytes past the source's end.
    const bool countChanged = chapterEdit && entries.size() != n;

    // 11. Duration.
    const double timescale = table.value(QStringLiteral("timescale")).toDouble();
    const quint64 durationTicks = table.value(QStringLiteral("durationTicks")).toULongLong();
    // Written as a negated comparison so that a NaN timescale is refused too. Both values are
    // needed later, to round starts to ticks and to close the last chapter.
    if (chapterEdit && (!(timescale > 0) || durationTicks == 0))
        return planRefusal(QStringLiteral("The checked chapter duration cannot be edited safely."));

    // 12. Agreement.
    if (edit) {
        for (qsizetype i = 0; i < n; ++i) {
            const QVariantMap sample = samples.at(i).toMap();
            const QVariantMap chapter = chapters.at(i).toMap();
            // The negated `<=` also refuses a NaN difference. Starts of 10.004 and 10.0 seconds
            // agree, 10.006 and 10.0 do not. A recovery skips this step, because its damaged
            // samples cannot match the list.
            if (text(sample, "title") != text(chapter, "title")
                || !(std::abs(sample.value(QStringLiteral("startTime")).toDouble() - chapterStart(chapter))
                     <= kTimeTolerance))
                return planRefusal(QStringLiteral(
                    "The checked chapter list and referenced samples disagree; chapter editing is unavailable."));
        }
    }

    // 13. Target entries.
    const qsizetype targetCount = chapterEdit ? entries.size() : n;
    // Starts at 8 for the header of the new media atom; each target entry then adds its sample.
    qint64 newMdatSize = 8;
    bool changed = countChanged;
    QVariantList targetEntries;
    QVariantList sampleSizes;
    QList<quint64> ticks;
    for (qsizetype k = 0; k < targetCount; ++k) {
        // Entries beyond the old chapter count have no counterpart and get an empty map, so
        // `oldStart` means nothing for them. The `k >= n` test below marks them as changed before
        // that value matters.
        const QVariantMap chapter = k < n ? chapters.at(k).toMap() : QVariantMap();
        const QVariantMap entry = edit ? entries.at(k).toMap() : QVariantMap();
        // A recovery takes its text from the chapter list, not from the samples, so a damaged
        // sample never feeds the copy.
        const QString title = edit ? text(entry, "title") : text(chapter, "title");
        const QByteArray bytes = title.toUtf8();
        const double oldStart = chapterStart(chapter);
        double newStart = chapterEdit ? entry.value(QStringLiteral("startTime")).toDouble() : oldStart;
        const QString entryRefusal =
            QStringLiteral("Chapter-list entry %1 cannot safely replace its sample timing or text.").arg(k + 1);
        // The limit counts UTF-8 bytes, not characters: 127 two-byte letters fit, 128 do not.
        // Converting back catches text that UTF-8 cannot carry, such as a lone surrogate, which
        // would otherwise be replaced silently. Non-finite and negative starts must be refused
        // before the rounding below.
        if (bytes.isEmpty() || bytes.size() > kMaxTitleBytes || bytes.contains('\0')
            || QString::fromUtf8(bytes) != title || !std::isfinite(newStart) || newStart < 0)
            return planRefusal(entryRefusal);
        // Recovery and title edit leave the timing table as it is, so the list's start must
        // already agree with the slot's. For a recovery this is the only comparison of the two
        // time sources.
        if (!chapterEdit
            && !(std::abs(newStart - slotList.at(k).toMap().value(QStringLiteral("startTime")).toDouble())
                 <= kTimeTolerance))
            return planRefusal(entryRefusal);
        if (chapterEdit) {
            // On the media clock, halves away from zero.
            const double rounded = std::round(newStart * timescale);
            // Compared as doubles before the conversion, because converting a double outside the
            // range of `quint64` is undefined. The rounded tick decides: at timescale 1000 and
            // 60000 ticks, a start of 59.9996 s rounds to 60000 and is refused although it lies
            // before 60 s.
            const bool inTrack = rounded < double(durationTicks);
            const quint64 tick = inTrack ? quint64(rounded) : 0;
            // Order is tested on ticks, not seconds, because two distinct starts can share a tick:
            // at timescale 1000, 1.0001 and 1.0004 both become 1000 and are refused. Likewise a
            // first start of 0.0004 is accepted as 0.
            if (!inTrack || (k == 0 && tick != 0) || (k > 0 && tick <= ticks.last()))
                return planRefusal(QStringLiteral(
                    "Chapter starts must begin at 0, increase strictly and remain before the existing track end."));
            ticks.append(tick);
            // The plan carries the time the table can represent, not the one requested, and the
            // change test below sees it too. At timescale 1000, moving a start from 1.0 to 1.0004
            // lands on 1.0 again and counts as no change.
            newStart = double(tick) / timescale;
        }
        if (k >= n || title != text(chapter, "title") || std::abs(newStart - oldStart) > kStartChange)
            changed = true;
        // Each rebuilt sample takes 14 bytes besides its text. Titles of 5 and 7 bytes give
        // samples of 19 and 21, and a media atom of 8 + 19 + 21 = 48 bytes.
        const qint64 sampleSize = bytes.size() + 14;
        sampleSizes.append(sampleSize);
        newMdatSize += sampleSize;
        targetEntries.append(QVariantMap{{QStringLiteral("startTime"), newStart}, {QStringLiteral("title"), title}});
    }

    // 14. Something changed.
    if (edit && !changed)
        return planRefusal(QStringLiteral("Change at least one chapter title or start time before previewing a copy."));

    // 15. Durations.
    QVariantList sampleDurations;
    // Each chapter lasts until the next start and the last one until the old track end: ticks 0,
    // 1000, 2500 with 4000 in total give 1000, 1500, 1500. As the first tick is 0 and ticks rise
    // strictly, the durations are positive and add up to the unchanged track length. The list
    // stays empty outside a chapter edit.
    for (qsizetype k = 0; chapterEdit && k < ticks.size(); ++k)
        sampleDurations.append(quint64((k + 1 < ticks.size() ? ticks.at(k + 1) : durationTicks) - ticks.at(k)));

    // 16. Fixed sample size.
    const QVariant fixedSampleSize = table.value(QStringLiteral("fixedSampleSize"));
    // A fixed-size table holds one size for all samples and has no room for separate ones, so
    // titles of 5 and 6 bytes cannot share it. A changed count is exempt, since step 22 then
    // budgets for a new table with one size per sample.
    if (!countChanged && fixedSampleSize.toULongLong() != 0) {
        for (const QVariant& size : sampleSizes) {
            if (size != sampleSizes.first())
                return planRefusal(
                    QStringLiteral("Fixed-size chapter samples would become unequal; this sample table "
                                   "needs a different repair path."));
        }
    }

    // 17. Chunk grouping.
    qint64 covered = 0;
    for (const QVariant& value : checkedChunks) {
        const QVariantMap chunk = value.toMap();
        // Chunks must follow one another without gap or overlap, and none may be empty. For 5
        // samples, chunks starting at 0 with 3 and at 3 with 2 pass; a second chunk starting at 4
        // does not.
        if (number(chunk, "firstSample") != covered || number(chunk, "count") < 1)
            return planRefusal(QStringLiteral("Chapter chunk grouping is incomplete."));
        covered += number(chunk, "count");
    }
    if (covered != slotList.size())
        return planRefusal(QStringLiteral("Chapter chunk grouping does not cover every sample."));

    // 18. File-level atoms.
    const QVariantList nodes = list(layout, "nodes");
    static const QSet<QString> fileLevelTypes{QStringLiteral("ftyp"), QStringLiteral("free"), QStringLiteral("mdat"),
                                              QStringLiteral("moov")};
    QVariantMap listNode;
    QVariantMap movie;
    int listNodes = 0;
    int movies = 0;
    int mediaAtoms = 0;
    for (const QVariant& value : nodes) {
        const QVariantMap node = value.toMap();
        const QString type = text(node, "type");
        // Lists are counted at every depth, before the top-level filter, so a second one anywhere
        // in the file makes an edit refuse in step 19.
        if (type == u"chpl") {
            ++listNodes;
            listNode = node;
        }
        if (number(node, "parent") != -1)
            continue;
        // Top-level atoms outside this short set refuse the plan, as does one whose size is not in
        // the standard encoding.
        if (!fileLevelTypes.contains(type) || text(node, "sizeEncoding") != u"standard")
            return planRefusal(QStringLiteral("A top-level atom is outside the bounded recovery contract."));
        if (type == u"moov") {
            ++movies;
            movie = node;
        } else if (type == u"mdat") {
            ++mediaAtoms;
        }
    }
    // `movie` may still be empty here, or the last of several, as the count is tested only in step
    // 23. The sizes worked out until then are provisional, so that test has to stay ahead of
    // building the plan.
    const qint64 moovOffset = number(movie, "offset");
    const qint64 moovSize = number(movie, "size");
    qint64 newMovieSize = moovSize;

    // 19. Chapter list atom.
    QVariantMap userData;
    // Any text other than "1" gives 0 here. Edits verify the version just below; a recovery never
    // uses the value.
    const int listVersion = text(listModel, "version") == u"1" ? 1 : 0;
    if (edit) {
        const QString version = text(listModel, "version");
        if (listNodes != 1 || (version != u"0" && version != u"1"))
            return planRefusal(QStringLiteral("Chapter editing needs one ordinary version-0/1 chapter-list atom."));
        // The parent's id is used as a position in `nodes`, here and in the ancestor walk below,
        // so this relies on the layout listing each node at the index equal to its id.
        userData = nodeMapAt(nodes, int(number(listNode, "parent")));
        if (text(userData, "type") != u"udta" || number(userData, "parent") != number(movie, "id"))
            return planRefusal(QStringLiteral("The chapter list is not directly inside movie user data."));
        // The length of the rewritten list atom: a base that depends on the version, plus 9 bytes
        // and the UTF-8 text per entry. Version 1 with titles of 5 and 7 bytes gives 17 + 14 + 16
        // = 47.
        qint64 listSize = listVersion == 1 ? 17 : 13;
        for (const QVariant& value : targetEntries)
            listSize += 9 + text(value.toMap(), "title").toUtf8().size();
        // Swaps the old list's length for the new one. A recovery skips this and keeps the movie
        // atom at its old size.
        newMovieSize = listSize + moovSize - number(listNode, "size");
    }

    // 20. Sample-table extents.
    const qint64 body = moovOffset + 8;
    const qint64 end = moovOffset + moovSize;
    // The whole extent must lie in the movie's payload; `body` leaves out the 8-byte header, so no
    // table may overlap it.
    const auto inMovie = [&](qint64 offset, qint64 size) { return offset >= body && offset + size <= end; };
    const qint64 stszOffset = number(table, "stszOffset");
    const qint64 stszSize = number(table, "stszSize");
    const qint64 stscOffset = number(table, "stscOffset");
    const qint64 stscSize = number(table, "stscSize");
    const qint64 chunkOffsetOffset = number(table, "chunkOffsetOffset");
    const qint64 chunkOffsetSize = number(table, "chunkOffsetSize");
    const QVariant chunkOffsetType = table.value(QStringLiteral("chunkOffsetType"));
    const bool wideOffsets = chunkOffsetType.toString() == u"co64";
    // The table sizes must follow exactly from the counts checked earlier. Five samples of varying
    // size need 40 bytes; two chunks need 24 bytes of offsets, or 32 with `co64`. The
    // sample-to-chunk atom only has a minimum, since its length depends on how the chunks are
    // grouped.
    if (!inMovie(stszOffset, stszSize) || !inMovie(stscOffset, stscSize) || !inMovie(chunkOffsetOffset, chunkOffsetSize)
        || stszSize != (fixedSampleSize.toULongLong() != 0 ? 20 : 20 + 4 * slotList.size()) || stscSize < 28
        || chunkOffsetSize != 16 + (wideOffsets ? 8 : 4) * checkedChunks.size())
        return planRefusal(QStringLiteral(
            "Chapter size, sample-to-chunk or chunk-offset atoms do not match the checked movie extents."));

    // 21. 32-bit offsets.
    const qint64 sourceSize = number(report, "size");
    // New samples are appended behind the source, so their offsets stay below the sum of both
    // sizes. If that sum exceeds 32 bits, only a `co64` table can address them.
    if (!wideOffsets && sourceSize + newMdatSize > kMax32)
        return planRefusal(QStringLiteral("Rebuilt chapter chunk offsets exceed the 32-bit table."));

    // 22. Timing atoms.
    QVariantList timingAncestors;
    const qint64 sttsOffset = number(table, "sttsOffset");
    const qint64 sttsSize = number(table, "sttsSize");
    if (chapterEdit) {
        QVariantMap timingNode;
        QVariantMap sizeNode;
        QVariantMap chunkMapNode;
        QVariantMap chunkOffsetNode;
        // The table map gives extents but no parents, so the layout node with the same type,
        // offset and size is looked up to learn where each table hangs.
        const auto matches = [](const QVariantMap& node, const QString& type, qint64 offset, qint64 size) {
            return text(node, "type") == type && number(node, "offset") == offset && number(node, "size") == size;
        };
        for (const QVariant& value : nodes) {
            const QVariantMap node = value.toMap();
            if (matches(node, QStringLiteral("stts"), sttsOffset, sttsSize))
                timingNode = node;
            if (matches(node, QStringLiteral("stsz"), stszOffset, stszSize))
                sizeNode = node;
            if (matches(node, QStringLiteral("stsc"), stscOffset, stscSize))
                chunkMapNode = node;
            if (matches(node, chunkOffsetType.toString(), chunkOffsetOffset, chunkOffsetSize))
                chunkOffsetNode = node;
        }
        if (timingNode.isEmpty() || sttsSize < 24 || !inMovie(sttsOffset, sttsSize))
            return planRefusal(QStringLiteral("The chapter timing atom does not match the checked movie extent."));
        const qint64 tableParent = number(timingNode, "parent");
        // With a changed count all four tables change length. Sharing one parent means the single
        // ancestor chain collected below covers every one of those changes; with an unchanged
        // count only the timing atom can change length, so the others are not compared.
        if (countChanged
            && (sizeNode.isEmpty() || chunkMapNode.isEmpty() || chunkOffsetNode.isEmpty()
                || number(sizeNode, "parent") != tableParent || number(chunkMapNode, "parent") != tableParent
                || number(chunkOffsetNode, "parent") != tableParent))
            return planRefusal(
                QStringLiteral("The chapter sample tables do not share one checked sample-table parent."));
        // A trial atom of the reviewed size: only the rebuilt length matters.
        QByteArray trial(sttsSize, '\0');
        writeBigEndian32(trial, 0, quint32(sttsSize));
        trial.replace(4, 4, "stts");
        QString timingError;
        const QByteArray timing = rebuildTimeToSample(trial, sampleDurations, timingError);
        // An empty result means the durations could not be rebuilt, and the reason given by the
        // rebuild becomes the refusal text.
        if (timing.isEmpty())
            return planRefusal(timingError);
        QSet<qint64> visited;
        qint64 current = tableParent;
        while (current != number(movie, "id")) {
            // The walk goes from parent to parent up to the movie atom. Reaching -1 means the
            // table does not belong to this movie, and `visited` stops a layout whose parents form
            // a loop.
            if (current < 0 || visited.contains(current))
                return planRefusal(QStringLiteral("The chapter timing ancestry is incomplete."));
            visited.insert(current);
            const QVariantMap ancestor = nodeMapAt(nodes, int(current));
            if (ancestor.isEmpty() || text(ancestor, "sizeEncoding") != u"standard"
                || !inMovie(number(ancestor, "offset"), number(ancestor, "size")))
                return planRefusal(QStringLiteral("The chapter timing ancestry is outside the bounded movie atom."));
            // Ancestors are collected innermost first, and the movie atom itself is left out,
            // since its extent is a separate part of the plan.
            timingAncestors.append(QVariantMap{{QStringLiteral("offset"), ancestor.value(QStringLiteral("offset"))},
                                               {QStringLiteral("size"), ancestor.value(QStringLiteral("size"))},
                                               {QStringLiteral("type"), ancestor.value(QStringLiteral("type"))}});
            current = number(ancestor, "parent");
        }
        newMovieSize += timing.size() - sttsSize;
        // Three new tables replace the old ones: 20 + 4 per sample for sizes, 28 for one
        // sample-to-chunk entry, and 20 for one 32-bit chunk offset, 68 + 4 per sample together. A
        // 64-bit offset takes 4 bytes more, hence the extra unit: three samples need 80 bytes, or
        // 84 with `co64`.
        if (countChanged)
            newMovieSize +=
                68 + 4 * (wideOffsets ? targetCount + 1 : targetCount) - chunkOffsetSize - stscSize - stszSize;
    }

    // 23. Bounds.
    if (movies != 1 || mediaAtoms != 1 || moovSize < 8 || moovSize > kMaxMovieAtom || newMovieSize < 8
        || newMovieSize > kMaxMovieAtom || newMdatSize > kMax32 || sourceSize < 1
        || sourceSize + newMovieSize + newMdatSize > kMaxOutputSize)
        return planRefusal(QStringLiteral("Movie/media atoms or output size exceed bounded recovery limits."));

    // 24. Chunks.
    const QVariantList chunks = countChanged
                                    ? QVariantList{QVariantMap{{QStringLiteral("index"), 0},
                                                               {QStringLiteral("offset"), quint64(sourceSize + 8)},
                                                               {QStringLiteral("firstSample"), 0},
                                                               {QStringLiteral("count"), qint64(targetCount)}}}
                                    : checkedChunks;

    // 25. Plan.
    QVariantMap plan{{QStringLiteral("sourcePath"), text(report, "path")},
                     {QStringLiteral("sourceSha256"), text(report, "sourceSha256")},
                     {QStringLiteral("sourceSize"), sourceSize},
                     {QStringLiteral("moovOffset"), moovOffset},
                     {QStringLiteral("moovSize"), moovSize},
                     {QStringLiteral("stszOffset"), stszOffset},
                     {QStringLiteral("stszSize"), stszSize},
                     {QStringLiteral("stscOffset"), stscOffset},
                     {QStringLiteral("stscSize"), stscSize},
                     {QStringLiteral("chunkOffsetOffset"), chunkOffsetOffset},
                     {QStringLiteral("chunkOffsetSize"), chunkOffsetSize},
                     {QStringLiteral("chunkOffsetType"), chunkOffsetType},
                     {QStringLiteral("fixedSampleSize"), fixedSampleSize},
                     {QStringLiteral("oldSamples"), samples},
                     {QStringLiteral("chunks"), chunks},
                     {QStringLiteral("targetEntries"), targetEntries},
                     {QStringLiteral("sampleSizes"), sampleSizes},
                     {QStringLiteral("rebuildSampleMap"), countChanged},
                     {QStringLiteral("newMdatSize"), newMdatSize},
                     {QStringLiteral("expectedOutputSize"), sourceSize + newMovieSize + newMdatSize},
                     {QStringLiteral("reviewed"), false}};
    // Only edits rewrite the chapter list, so only their plans carry its extent and that of the
    // enclosing user data.
    if (edit) {
        plan.insert(QStringLiteral("mode"), mode);
        plan.insert(QStringLiteral("chplOffset"), listNode.value(QStringLiteral("offset")));
        plan.insert(QStringLiteral("chplSize"), listNode.value(QStringLiteral("size")));
        plan.insert(QStringLiteral("chplVersion"), listVersion);
        plan.insert(QStringLiteral("udtaOffset"), userData.value(QStringLiteral("offset")));
        plan.insert(QStringLiteral("udtaSize"), userData.value(QStringLiteral("size")));
    }
    if (chapterEdit) {
        plan.insert(QStringLiteral("sttsOffset"), table.value(QStringLiteral("sttsOffset")));
        plan.insert(QStringLiteral("sttsSize"), table.value(QStringLiteral("sttsSize")));
        plan.insert(QStringLiteral("timingAncestors"), timingAncestors);
        plan.insert(QStringLiteral("sampleDurations"), sampleDurations);
        plan.insert(QStringLiteral("durationTicks"), durationTicks);
    }

    // 26. Summary.
    const QString added = QString::number(newMovieSize + newMdatSize);
    const bool one = targetCount == 1;
    QString detail;
    QString counted;
    if (chapterEdit) {
        detail = QStringLiteral(
            "Edit %1 %2 in both the chapter list and referenced text track while preserving "
            "the existing track end. Original media bytes stay unchanged; the verified new copy "
            "adds %3 bytes.");
        counted = one ? QStringLiteral("chapter") : QStringLiteral("chapters");
    } else if (edit) {
        detail = QStringLiteral(
            "Retitle %1 %2 in both the chapter list and referenced text samples. Original "
            "chapter times and media bytes stay unchanged; the verified new copy adds %3 bytes.");
        counted = one ? QStringLiteral("chapter") : QStringLiteral("chapters");
    } else {
        detail = QStringLiteral(
            "Retire %1 original text-sample %2, including damaged entries; append rebuilt "
            "samples and a redirected movie atom. Original media offsets and bytes stay unchanged. "
            "The new copy adds %3 bytes.");
        counted = one ? QStringLiteral("reference") : QStringLiteral("references");
    }

    // 27. Result.
    return QVariantMap{{QStringLiteral("ok"), true},
                       {QStringLiteral("request"), plan},
                       {QStringLiteral("removed"), samples},
                       {QStringLiteral("rebuilt"), targetEntries},
                       {QStringLiteral("detail"), detail.arg(QString::number(targetCount), counted, added)}};
}

QVariantMap previewMp4ChapterTrackRepairPlan(const QVariantMap& report)
{
    // The null mode equals neither edit constant, so the planner takes the recovery path and never
    // looks at the empty entries.
    return planMp4ChapterTrackCopy(report, {}, QString());
}

QVariantMap previewMp4ChapterTitleEditPlan(const QVariantMap& report, const QVariantList& titles)
{
    // The entries hold no start time; in this mode the planner reads only the title and keeps the
    // listed start.
    QVariantList entries;
    for (const QVariant& title : titles)
        entries.append(QVariantMap{{QStringLiteral("title"), title}});
    return planMp4ChapterTrackCopy(report, entries, kTitleEdit);
}

QVariantMap previewMp4ChapterEditPlan(const QVariantMap& report, const QVariantList& entries)
{
    // Entries are compared with the old chapters by position, so one inserted at the front shifts
    // all later comparisons. That is harmless, since the different count already marks the plan as
    // changed.
    return planMp4ChapterTrackCopy(report, entries, kChapterEdit);
}

}  // namespace sablecrest
