// The chapter text track inspection of the structure check: reference
// resolution, track and sample table checks, sample placement and the
// reading of every text sample.

#include "check/chapter_track.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <optional>

#include "check/mp4_atom_map.h"
#include "core/admission.h"

namespace sablecrest {

namespace {

// Largest table payload read.
constexpr qint64 kPayloadBound = 65536;
// Largest number of samples and of entries in each table.
constexpr quint32 kMaxTableEntries = 512;
// A sample opens with a 16-bit text length, and readTextSample reads those two bytes
// unconditionally, so nothing shorter may get past the size check.
constexpr quint32 kMinSampleSize = 2;
// Bounds a single read; with 512 samples at most, the reading loop takes no more than 2 MiB in
// total.
constexpr quint32 kMaxSampleSize = 4096;
// Rate 1.0 in 16.16 fixed point.
constexpr quint32 kUnitMediaRate = 65536;

// A result with an empty sample list and an empty table. It ends the inspection before the tables
// are accepted, and also on cancellation, where samples already read are dropped.
QVariantMap earlyResult(const char* status, const QString& detail)
{
    return chapterTrackResult(QString::fromLatin1(status), detail, {}, {});
}

// Turns the layout's `nodes` maps back into records. Conversions are lenient: a missing number
// becomes 0, so a node without `parent` counts as a child of ID 0 and not as file-level, which is
// -1.
QList<AtomRecord> recordsFromNodes(const QVariantList& nodes)
{
    QList<AtomRecord> records;
    records.reserve(nodes.size());
    for (const QVariant& value : nodes) {
        const QVariantMap node = value.toMap();
        records.append(
            AtomRecord{node.value(QStringLiteral("type")).toString(), node.value(QStringLiteral("id")).toInt(),
                       node.value(QStringLiteral("parent")).toInt(), node.value(QStringLiteral("offset")).toLongLong(),
                       node.value(QStringLiteral("size")).toLongLong()});
    }
    return records;
}

// The track ID field of a `tkhd` or the timescale of an `mdhd`: at 12 for
// version 0, at 20 for version 1; nothing for another version or a payload
// too short to hold it.
std::optional<quint32> versionedField(const QByteArray& payload)
{
    // An unreadable or refused payload arrives here empty, and at(0) needs at least one byte.
    if (payload.isEmpty())
        return std::nullopt;
    const quint8 version = quint8(payload.at(0));
    // Four bytes of version and flags come first, then creation and modification times of 4 bytes
    // each (4 + 4 + 4 = 12) or, in version 1, of 8 bytes each (4 + 8 + 8 = 20).
    const qsizetype at = version == 0 ? 12 : version == 1 ? 20 : -1;
    if (at < 0 || payload.size() < at + 4)
        return std::nullopt;
    return readBigEndian32(payload, at);
}

// One chapter sample as the tables place it.
struct SampleSlot {
    // Position of the sample's first byte in the file, not within its chunk or `mdat`.
    quint64 offset = 0;
    quint32 size = 0;
    // Start in units of the track's media timescale; the division into seconds comes only when the
    // slot maps are built.
    quint64 startTick = 0;

    // The first byte after the sample; saturated, so that a chunk offset near
    // the top of the range never wraps round to the start of the file.
    quint64 end() const
    {
        return offset > std::numeric_limits<quint64>::max() - size ? std::numeric_limits<quint64>::max()
                                                                   : offset + size;
    }
};

// Treats slots as half-open ranges, so neighbours that touch do not overlap: 100–110 and 110–120
// pass, 100–111 and 110–120 do not.
bool overlap(const SampleSlot& a, const SampleSlot& b) { return a.offset < b.end() && b.offset < a.end(); }

// True when the slot lies inside a file-level `mdat` past its 8-byte header
// and inside the file.
bool placedInMediaData(const SampleSlot& slot, const QList<AtomRecord>& records, qint64 fileSize)
{
    const quint64 size = slot.size;
    // The size is compared first so that the subtraction cannot wrap below zero, and subtracting
    // instead of adding keeps a huge offset from overflowing.
    if (size > quint64(fileSize) || slot.offset > quint64(fileSize) - size)
        return false;
    return std::any_of(records.cbegin(), records.cend(), [&](const AtomRecord& mdat) {
        // Negative extents are refused before the casts below, which would turn them into huge
        // unsigned values.
        if (mdat.type != QLatin1String("mdat") || mdat.parent != -1 || mdat.offset < 0 || mdat.size < 0)
            return false;
        const quint64 start = quint64(mdat.offset);
        const quint64 extent = quint64(mdat.size);
        // The extent test comes first because it keeps the last subtraction from dropping below
        // the start. For an `mdat` at 1000 of 108 bytes and a sample of 20, offsets 1008 to 1088
        // are accepted.
        return extent >= size + 8 && slot.offset >= start + 8 && slot.offset <= start + extent - size;
    });
}

// Reads one text sample into `sample` (which holds its slot keys): its
// `status` and its `title` or `detail`.
void readTextSample(QFile& file, const SampleSlot& slot, QVariantMap& sample)
{
    // Records a sample that did not pass. It returns void, so `return verdict(...)` both stores
    // the outcome and leaves the function.
    const auto verdict = [&](const char* status, const QString& detail) {
        sample.insert(QStringLiteral("status"), QString::fromLatin1(status));
        sample.insert(QStringLiteral("detail"), detail);
    };
    // The cast keeps the value because placedInMediaData has already bounded the offset by the
    // file size; a slot must pass that check before it is read here.
    if (!file.seek(qint64(slot.offset)))
        return verdict("failed", QStringLiteral("Sample could not be seeked."));
    const QByteArray bytes = file.read(slot.size);
    if (bytes.size() != qsizetype(slot.size))
        return verdict("failed", QStringLiteral("Sample bytes are unreadable."));
    const quint16 textLength = readBigEndian16(bytes, 0);
    // The length counts text bytes without its own two: a 10-byte sample can hold at most 8 bytes
    // of text.
    if (textLength > bytes.size() - 2)
        return verdict("failed", QStringLiteral("text length exceeds its sample."));
    QString title;
    if (!decodeStrictUtf8(bytes.mid(2, textLength), title))
        return verdict("failed", QStringLiteral("Text is invalid UTF-8."));
    // Whatever follows the text must be whole atoms (such as `encd`).
    qsizetype at = 2 + textLength;
    // Walks the trailing atoms by their sizes. With 5 bytes of text in a 19-byte sample, the walk
    // starts at 7, finds 12 bytes left, and a 12-byte atom ends it exactly at 19. Fewer than 8
    // remaining bytes count as size 0 and are refused; requiring at least 8 also guarantees that
    // the loop advances.
    while (at < bytes.size()) {
        const qsizetype remaining = bytes.size() - at;
        const quint32 atomSize = remaining >= 8 ? readBigEndian32(bytes, at) : 0;
        if (atomSize < 8 || atomSize > quint64(remaining))
            return verdict("unverified", QStringLiteral("Unsupported trailing sample data."));
        at += atomSize;
    }
    // Stored only after the trailing data has been accepted, so a sample with any other status
    // carries `detail` and no `title`.
    sample.insert(QStringLiteral("status"), QStringLiteral("passed"));
    sample.insert(QStringLiteral("title"), title);
}

// The position and size of a whole atom, header included, under the given keys, ready to be merged
// into the sample table map.
QVariantMap atomExtent(const char* offsetKey, const char* sizeKey, const AtomRecord& record)
{
    return QVariantMap{{QString::fromLatin1(offsetKey), record.offset}, {QString::fromLatin1(sizeKey), record.size}};
}

}  // namespace

// Looks at direct children only and keeps the order of `records`. Callers use the list's size to
// tell a missing atom from a duplicated one.
QList<AtomRecord> childAtoms(const QList<AtomRecord>& records, int parentId, const QString& type)
{
    QList<AtomRecord> children;
    for (const AtomRecord& record : records) {
        if (record.parent == parentId && record.type == type)
            children.append(record);
    }
    return children;
}

// Folds "missing" and "duplicated" into the same empty record. Where the two must be told apart,
// use childAtoms.
AtomRecord uniqueChildAtom(const QList<AtomRecord>& records, int parentId, const QString& type)
{
    const QList<AtomRecord> children = childAtoms(records, parentId, type);
    return children.size() == 1 ? children.first() : AtomRecord{};
}

// Reads what follows the 8-byte header. Refusals return an empty array without a reason, so
// callers check the payload's length before reading fields from it.
QByteArray readAtomPayload(QFileDevice& device, qint64 fileSize, const AtomRecord& record, qint64 bound)
{
    // The size is checked before 8 is taken from it, and the offset is compared with `fileSize -
    // record.size` because adding offset and size could overflow.
    if (record.size < 8 || record.size - 8 > bound || record.offset < 0 || record.offset > fileSize - record.size)
        return {};
    return readFileBytes(device, fileSize, record.offset + 8, record.size - 8);
}

// A missing, duplicated, oversized or out-of-range atom gives an empty payload here, with no way
// to tell which it was.
QByteArray uniqueChildPayload(QFileDevice& device, qint64 fileSize, const QList<AtomRecord>& records, int parentId,
                              const QString& type)
{
    return readAtomPayload(device, fileSize, uniqueChildAtom(records, parentId, type), kPayloadBound);
}

// The `count` here is the number of samples listed, so it is 0 for an early result; the count
// declared by the file is kept inside `sampleTable`.
QVariantMap chapterTrackResult(const QString& status, const QString& detail, const QVariantList& samples,
                               const QVariantMap& sampleTable)
{
    return QVariantMap{{QStringLiteral("status"), status},
                       {QStringLiteral("detail"), detail},
                       {QStringLiteral("samples"), samples},
                       {QStringLiteral("count"), qint64(samples.size())},
                       {QStringLiteral("sampleTable"), sampleTable}};
}

// Works from the reference to the track, then to its tables, and reads text only once all samples
// have a checked size, time and place. "absent" means no track reference, "failed" mostly means
// that the file contradicts itself, and "unverified" covers unsupported forms, unreadable input
// and cancellation.
QVariantMap inspectChapterTrack(const QString& path, const QVariantMap& layout, const CancelToken& cancel,
                                const platform::ExpectedFile* expected, platform::UserFile* opened)
{
    // Reference resolution.
    if (layout.value(QStringLiteral("topologyStatus")).toString() != QLatin1String("passed"))
        return earlyResult("unverified", QStringLiteral("MP4 atom topology is not fully bounded."));
    const QList<AtomRecord> records = recordsFromNodes(layout.value(QStringLiteral("nodes")).toList());
    int references = 0;
    quint64 trackId = 0;
    for (const QVariant& value : layout.value(QStringLiteral("chapterModels")).toList()) {
        const QVariantMap model = value.toMap();
        if (model.value(QStringLiteral("kind")).toString() != QLatin1String("quicktime-track-reference"))
            continue;
        const QVariantList ids = model.value(QStringLiteral("trackIds")).toList();
        // Also refuses a reference with an empty ID list.
        if (ids.size() != 1)
            return earlyResult("unverified",
                               QStringLiteral("Multiple referenced chapter tracks need separate review."));
        ++references;
        trackId = ids.first().toULongLong();
    }
    if (references == 0)
        return earlyResult("absent", QStringLiteral("No referenced QuickTime chapter track is present."));
    // The counter counts models, so two references to the same track are ambiguous as well. Zero
    // is no valid track ID, and it is also what a non-numeric value converts to.
    if (references > 1 || trackId == 0)
        return earlyResult("unverified", QStringLiteral("Chapter track references are ambiguous."));

    QFile file;
    if (!openExpectedForReading(QFile::encodeName(path), expected, file, opened))
        return earlyResult("unverified", QStringLiteral("Chapter track source is unreadable."));
    const qint64 fileSize = file.size();
    const auto payloadOf = [&](const AtomRecord& record) {
        return readAtomPayload(file, fileSize, record, kPayloadBound);
    };

    int matches = 0;
    AtomRecord track;
    // The loop does not stop at the first match, because a second track with the same ID must make
    // the reference fail.
    for (const AtomRecord& record : records) {
        if (record.type != QLatin1String("trak"))
            continue;
        const QList<AtomRecord> headers = childAtoms(records, record.id, QStringLiteral("tkhd"));
        if (headers.size() != 1)
            continue;
        const QByteArray payload = payloadOf(headers.first());
        // Version 1 ends its ID field at byte 24. The same minimum is applied to version 0, though
        // versionedField alone would accept 16 bytes there.
        const std::optional<quint32> id = payload.size() >= 24 ? versionedField(payload) : std::nullopt;
        if (id && *id == trackId) {
            ++matches;
            track = record;
        }
    }
    if (matches != 1)
        return earlyResult("failed",
                           QStringLiteral("Referenced chapter track ID does not resolve to exactly one track."));

    // Track checks.
    const QList<AtomRecord> edits = childAtoms(records, track.id, QStringLiteral("edts"));
    if (edits.size() > 1)
        return earlyResult("unverified", QStringLiteral("Multiple chapter edit containers are unsupported."));
    if (edits.size() == 1) {
        const QList<AtomRecord> lists = childAtoms(records, edits.first().id, QStringLiteral("elst"));
        if (lists.size() != 1)
            return earlyResult("unverified", QStringLiteral("Chapter edit list is missing or ambiguous."));
        const QByteArray elst = payloadOf(lists.first());
        // 20 bytes are version and flags, an entry count of one, then duration, media time and
        // rate of 4 bytes each. Requiring media time 0 and rate 1.0 means that the edit neither
        // shifts nor scales, so sample ticks can be used as start times unchanged. The size test
        // must stay first, since an unreadable payload is empty.
        if (elst.size() != 20 || quint8(elst.at(0)) != 0 || readBigEndian32(elst, 4) != 1
            || readBigEndian32(elst, 12) != 0 || readBigEndian32(elst, 16) != kUnitMediaRate)
            return earlyResult("unverified", QStringLiteral("Chapter edit timing needs separate review."));
    }
    const QList<AtomRecord> media = childAtoms(records, track.id, QStringLiteral("mdia"));
    if (media.size() != 1)
        return earlyResult("failed", QStringLiteral("Chapter track has no unique media atom."));
    const QList<AtomRecord> mediaHeaders = childAtoms(records, media.first().id, QStringLiteral("mdhd"));
    const QList<AtomRecord> mediaInformation = childAtoms(records, media.first().id, QStringLiteral("minf"));
    if (mediaHeaders.size() != 1 || mediaInformation.size() != 1)
        return earlyResult("failed", QStringLiteral("Chapter media header or media information is missing."));
    const std::optional<quint32> timescaleField = versionedField(payloadOf(mediaHeaders.first()));
    // Start times and the duration are divided by this value further down.
    if (!timescaleField || *timescaleField == 0)
        return earlyResult("unverified", QStringLiteral("Chapter media timescale is unsupported."));
    const double timescale = *timescaleField;
    const QList<AtomRecord> tables = childAtoms(records, mediaInformation.first().id, QStringLiteral("stbl"));
    if (tables.size() != 1)
        return earlyResult("failed", QStringLiteral("Chapter sample table is missing."));
    const int stbl = tables.first().id;
    // Composition offsets would move samples away from the times that `stts` gives, which are the
    // only ones computed here.
    if (!childAtoms(records, stbl, QStringLiteral("ctts")).isEmpty())
        return earlyResult("unverified", QStringLiteral("Chapter composition offsets need separate review."));

    const AtomRecord stsdAtom = uniqueChildAtom(records, stbl, QStringLiteral("stsd"));
    const AtomRecord sttsAtom = uniqueChildAtom(records, stbl, QStringLiteral("stts"));
    const AtomRecord stscAtom = uniqueChildAtom(records, stbl, QStringLiteral("stsc"));
    const AtomRecord stszAtom = uniqueChildAtom(records, stbl, QStringLiteral("stsz"));
    const QByteArray stsd = payloadOf(stsdAtom);
    const QByteArray stts = payloadOf(sttsAtom);
    const QByteArray stsc = payloadOf(stscAtom);
    const QByteArray stsz = payloadOf(stszAtom);

    const AtomRecord stcoAtom = uniqueChildAtom(records, stbl, QStringLiteral("stco"));
    const AtomRecord co64Atom = uniqueChildAtom(records, stbl, QStringLiteral("co64"));
    // uniqueChildAtom returns an empty record for an atom it cannot single out, so a positive size
    // serves as the sign of presence.
    if (stcoAtom.size > 0 && co64Atom.size > 0)
        return earlyResult("unverified", QStringLiteral("Both 32-bit and 64-bit chapter chunk tables are present."));
    // A duplicated `stco` is still the track's table: its payload stays empty
    // and the table is reported incomplete rather than replaced by a `co64`.
    const bool wideOffsets = childAtoms(records, stbl, QStringLiteral("stco")).isEmpty();
    const AtomRecord chunkAtom = wideOffsets ? co64Atom : stcoAtom;
    const QByteArray chunkTable = payloadOf(chunkAtom);

    // The minimums cover the fixed fields plus one entry: 8 + 16 for `stsd`, 8 + 8 for `stts`, 8 +
    // 12 for `stsc`, 8 + 4 for a 32-bit chunk table; `stsz` needs its 12 fixed bytes. Missing,
    // duplicated and oversized atoms have empty payloads and end here too. The fixed-position
    // reads below depend on this check.
    if (stsd.size() < 24 || stts.size() < 16 || stsc.size() < 20 || stsz.size() < 12 || chunkTable.size() < 12)
        return earlyResult("unverified",
                           QStringLiteral("Chapter sample table is incomplete or exceeds a payload bound."));
    for (const QByteArray* payload : {&stsd, &stts, &stsc, &stsz, &chunkTable}) {
        if (readBigEndian32(*payload, 0) != 0)
            return earlyResult("unverified", QStringLiteral("Chapter sample table version or flags are unsupported."));
    }
    const quint32 descriptionSize = readBigEndian32(stsd, 8);
    // The first description starts at byte 8 with its size, followed by its type at 12, six
    // reserved bytes and the data reference index at 22.
    if (readBigEndian32(stsd, 4) != 1 || descriptionSize < 16 || descriptionSize > quint64(stsd.size() - 8)
        || stsd.mid(12, 4) != "text" || readBigEndian16(stsd, 22) != 1)
        return earlyResult("unverified",
                           QStringLiteral("Only one self-contained QuickTime text sample description is supported."));

    // Sample sizes and timing.
    const quint32 count = readBigEndian32(stsz, 8);
    // Must come before the list is allocated; it also limits the pairwise overlap check to 130,816
    // comparisons.
    if (count < 1 || count > kMaxTableEntries)
        return earlyResult("unverified", QStringLiteral("Chapter sample count is empty or exceeds 512."));
    const quint32 fixedSampleSize = readBigEndian32(stsz, 4);
    // A nonzero fixed size applies to all samples and no per-sample sizes are read, so the payload
    // length matters only when it is zero.
    if (fixedSampleSize == 0 && stsz.size() != 12 + 4 * qsizetype(count))
        return earlyResult("failed", QStringLiteral("Chapter sample sizes are truncated."));
    // Filled in three passes: sizes here, start ticks from `stts`, offsets from the chunk tables.
    // The offsets need the sizes, so that order matters.
    QList<SampleSlot> placed(count);
    for (quint32 i = 0; i < count; ++i) {
        placed[i].size = fixedSampleSize != 0 ? fixedSampleSize : readBigEndian32(stsz, 12 + 4 * qsizetype(i));
        if (placed[i].size < kMinSampleSize || placed[i].size > kMaxSampleSize)
            return earlyResult("unverified",
                               QStringLiteral("A chapter text sample is outside the 2–4,096 byte bound."));
    }

    const quint32 timingEntries = readBigEndian32(stts, 4);
    // The length must match exactly, so two entries need 8 + 16 = 24 bytes; the range is checked
    // first.
    if (timingEntries < 1 || timingEntries > kMaxTableEntries || stts.size() != 8 + 8 * qsizetype(timingEntries))
        return earlyResult("failed", QStringLiteral("Chapter time-to-sample table is invalid."));
    QVariantList timing;
    quint64 tick = 0;
    quint32 timed = 0;
    for (quint32 e = 0; e < timingEntries; ++e) {
        const quint32 entryCount = readBigEndian32(stts, 8 + 8 * qsizetype(e));
        const quint32 delta = readBigEndian32(stts, 12 + 8 * qsizetype(e));
        // `timed` never exceeds `count`, so the subtraction cannot wrap, and this limit keeps the
        // loop below from writing past the end of `placed`. Refusing a zero delta makes start
        // ticks strictly increasing.
        if (entryCount == 0 || delta == 0 || entryCount > count - timed)
            return earlyResult("failed", QStringLiteral("Chapter sample timing count or duration is invalid."));
        timing.append(QVariantMap{{QStringLiteral("count"), entryCount}, {QStringLiteral("delta"), delta}});
        // Entries of 2 × 1000 and 1 × 500 give start ticks 0, 1000 and 2000 and leave `tick` at
        // 2500, the total duration.
        for (quint32 s = 0; s < entryCount; ++s, ++timed) {
            placed[timed].startTick = tick;
            tick += delta;
        }
    }
    // Too many samples were refused inside the loop, so this catches a table that times too few.
    if (timed != count)
        return earlyResult("failed", QStringLiteral("Chapter timing and sample counts disagree."));

    // Chunk mapping.
    const quint32 chunkCount = readBigEndian32(chunkTable, 4);
    const quint32 groupCount = readBigEndian32(stsc, 4);
    const qsizetype offsetWidth = wideOffsets ? 8 : 4;
    if (chunkCount < 1 || chunkCount > kMaxTableEntries || groupCount < 1 || groupCount > kMaxTableEntries
        || chunkTable.size() != 8 + offsetWidth * qsizetype(chunkCount)
        || stsc.size() != 8 + 12 * qsizetype(groupCount))
        return earlyResult("unverified", QStringLiteral("Chapter chunk table is unsupported or exceeds 512 entries."));
    // Groups are numbered from 0 here, while the chunk numbers stored in `stsc` begin at 1.
    const auto firstChunk = [&](quint32 group) { return readBigEndian32(stsc, 8 + 12 * qsizetype(group)); };
    if (firstChunk(0) != 1)
        return earlyResult("failed", QStringLiteral("Chapter sample-to-chunk mapping must begin at chunk one."));
    // Strictly rising first chunks let the mapping loop move through the groups in a single
    // forward pass.
    for (quint32 g = 1; g < groupCount; ++g) {
        if (firstChunk(g) <= firstChunk(g - 1) || firstChunk(g) > chunkCount)
            return earlyResult("failed", QStringLiteral("Chapter sample-to-chunk groups are out of order."));
    }
    QVariantList chunks;
    quint32 mapped = 0;
    quint32 group = 0;
    for (quint32 k = 1; k <= chunkCount; ++k) {
        // A group holds until the next one's first chunk. With four chunks, a group of 3 samples
        // from chunk 1 and one of 1 sample from chunk 3, the chunks hold 3, 3, 1 and 1 samples, 8
        // in all.
        while (group + 1 < groupCount && firstChunk(group + 1) <= k)
            ++group;
        const quint32 perChunk = readBigEndian32(stsc, 12 + 12 * qsizetype(group));
        const quint32 descriptionIndex = readBigEndian32(stsc, 16 + 12 * qsizetype(group));
        // The last condition keeps `mapped` within `placed`, as the matching check does for
        // timing.
        if (firstChunk(group) == 0 || firstChunk(group) > k || perChunk == 0 || descriptionIndex != 1
            || perChunk > count - mapped)
            return earlyResult("failed", QStringLiteral("Chapter sample-to-chunk mapping is invalid."));
        const qsizetype at = 8 + offsetWidth * qsizetype(k - 1);
        const quint64 chunkOffset = wideOffsets ? readBigEndian64(chunkTable, at) : readBigEndian32(chunkTable, at);
        // `index` and `firstSample` count from 0, although `k` counts from 1 as the file does.
        chunks.append(QVariantMap{{QStringLiteral("index"), k - 1},
                                  {QStringLiteral("offset"), chunkOffset},
                                  {QStringLiteral("firstSample"), mapped},
                                  {QStringLiteral("count"), perChunk}});
        // Samples lie back to back within a chunk: sizes 20 and 30 in a chunk at 5000 start at
        // 5000 and 5020. An end that saturates is carried on to the next sample, which
        // placedInMediaData then refuses.
        quint64 offset = chunkOffset;
        for (quint32 s = 0; s < perChunk; ++s, ++mapped) {
            placed[mapped].offset = offset;
            offset = placed[mapped].end();
        }
    }
    if (mapped != count)
        return earlyResult("failed", QStringLiteral("Chapter chunk mapping does not cover every sample."));

    // Placement.
    for (quint32 i = 0; i < count; ++i) {
        // Compares all pairs and not just neighbours, because chunk offsets may appear in any
        // order.
        for (quint32 j = i + 1; j < count; ++j) {
            if (overlap(placed[i], placed[j]))
                return earlyResult("failed", QStringLiteral("Chapter text samples overlap in media data."));
        }
    }
    QVariantList slotMaps;
    for (quint32 i = 0; i < count; ++i) {
        if (!placedInMediaData(placed[i], records, fileSize))
            return earlyResult("failed", QStringLiteral("Chapter %1 sample points outside media data.").arg(i + 1));
        // `index` counts from 0 while messages count chapters from 1. A start tick of 1500 at
        // timescale 600 becomes 2.5 seconds.
        slotMaps.append(QVariantMap{{QStringLiteral("index"), int(i)},
                                    {QStringLiteral("offset"), placed[i].offset},
                                    {QStringLiteral("size"), placed[i].size},
                                    {QStringLiteral("startTime"), double(placed[i].startTick) / timescale}});
    }
    // "passed" here speaks for the tables alone; the overall status can still differ once the text
    // has been read.
    QVariantMap sampleTable{
        {QStringLiteral("status"), QStringLiteral("passed")},
        {QStringLiteral("trackId"), trackId},
        {QStringLiteral("count"), count},
        {QStringLiteral("timescale"), timescale},
        {QStringLiteral("slots"), slotMaps},
        {QStringLiteral("chunks"), chunks},
        {QStringLiteral("timing"), timing},
        {QStringLiteral("durationTicks"), tick},
        {QStringLiteral("durationSeconds"), double(tick) / timescale},
        {QStringLiteral("fixedSampleSize"), fixedSampleSize},
        {QStringLiteral("chunkOffsetType"), wideOffsets ? QStringLiteral("co64") : QStringLiteral("stco")}};
    sampleTable.insert(atomExtent("sttsOffset", "sttsSize", sttsAtom));
    sampleTable.insert(atomExtent("stscOffset", "stscSize", stscAtom));
    sampleTable.insert(atomExtent("stszOffset", "stszSize", stszAtom));
    // `chunkOffsetType` tells whether this extent belongs to a `stco` or a `co64`, and so how wide
    // its entries are.
    sampleTable.insert(atomExtent("chunkOffsetOffset", "chunkOffsetSize", chunkAtom));

    // Sample reading.
    QVariantList samples;
    QString firstProblem;
    bool anyUnverified = false;
    bool anyFailed = false;
    for (quint32 i = 0; i < count; ++i) {
        // Checked before each sample is read; on cancellation the table is left out of the result
        // as well.
        if (isCancelled(cancel))
            return earlyResult("unverified", QStringLiteral("Cancelled chapter sample inspection."));
        // Starts from the slot's map, so a sample keeps its index, offset, size and start time
        // even when its text cannot be read.
        QVariantMap sample = slotMaps.at(i).toMap();
        readTextSample(file, placed[i], sample);
        const QString status = sample.value(QStringLiteral("status")).toString();
        if (status != QLatin1String("passed")) {
            // Reading goes on after a problem so that all samples get a verdict, but the result's
            // detail comes from the first one in chapter order.
            if (firstProblem.isEmpty())
                firstProblem = QStringLiteral("Chapter %1 %2")
                                   .arg(QString::number(i + 1), sample.value(QStringLiteral("detail")).toString());
            anyUnverified = anyUnverified || status == QLatin1String("unverified");
            anyFailed = anyFailed || status == QLatin1String("failed");
        }
        samples.append(sample);
    }
    // A mix of unverified and failed samples is reported as unverified. Both outcomes still carry
    // the samples and the table, unlike an early result.
    if (anyUnverified)
        return chapterTrackResult(QStringLiteral("unverified"), firstProblem, samples, sampleTable);
    if (anyFailed)
        return chapterTrackResult(QStringLiteral("failed"), firstProblem, samples, sampleTable);
    return chapterTrackResult(
        QStringLiteral("passed"),
        QStringLiteral("%1 referenced text %2 resolved through sample timing, chunk mapping and media bytes.")
            .arg(QString::number(count), count == 1 ? QStringLiteral("sample") : QStringLiteral("samples")),
        samples, sampleTable);
}

}  // namespace sablecrest
