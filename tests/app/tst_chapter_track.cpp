/*
 * Checks how the text samples of an MP4 chapter track are located and read, from the track
 * reference through edit list, media atoms and sample tables down to the sample bytes. Table rows
 * start from a healthy synthetic file and alter it, then compare status, detail text and sample
 * count. `write` stores the built bytes under a fresh name; `inspect` first maps the atoms of that
 * file and hands the map to the chapter check, which opens the same path again, so map and file
 * must belong together. The last tests repeat this on files made by ffmpeg and use ffprobe as the
 * second opinion.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "check/chapter_track.h"
#include "check/mp4_atom_map.h"
#include "mp4_fixtures.h"

using namespace sablecrest;
using namespace mp4fixtures;

namespace {

// Three samples: Intro with an `encd` atom, Middle, and an empty title.
ChapterTrackFile healthyFile()
{
    // A sample is a two-byte text length, the text and an optional trailing atom. The three
    // samples take 19, 8 and 2 bytes, numbers that rows on sizes and placement below depend on.
    return chapterTrackFile({textSample("Intro", encdAtom()), textSample("Middle"), textSample("")});
}

// A fixed size other than zero applies to all samples, and no list follows. `count` is passed
// separately from `sizes` so that a row can claim more samples than it lists.
QByteArray stsz(quint32 fixedSize, quint32 count, const QList<quint32>& sizes = {})
{
    QByteArray bytes = bigEndian32(0) + bigEndian32(fixedSize) + bigEndian32(count);
    for (quint32 size : sizes)
        bytes += bigEndian32(size);
    return bytes;
}

// Each entry is a number of samples and their duration in timescale ticks. The entry count is
// taken from the list; rows that need a mismatch append or replace bytes afterwards.
QByteArray stts(const QList<QPair<quint32, quint32>>& entries)
{
    QByteArray bytes = bigEndian32(0) + bigEndian32(quint32(entries.size()));
    for (const auto& entry : entries)
        bytes += bigEndian32(entry.first) + bigEndian32(entry.second);
    return bytes;
}

// Entries of first chunk and samples per chunk, all with description 1.
QByteArray stsc(const QList<QPair<quint32, quint32>>& entries, quint32 descriptionIndex = 1)
{
    // Chunk numbers start at 1, and an entry holds until the next one begins: {1, 2}, {2, 1} puts
    // two samples in chunk 1 and one in chunk 2 and any later chunk.
    QByteArray bytes = bigEndian32(0) + bigEndian32(quint32(entries.size()));
    for (const auto& entry : entries)
        bytes += bigEndian32(entry.first) + bigEndian32(entry.second) + bigEndian32(descriptionIndex);
    return bytes;
}

// The offsets count from the start of the file, not from the media data, so they have to come from
// the finished layout of the fixture.
QByteArray stco(const QList<quint32>& offsets)
{
    QByteArray bytes = bigEndian32(0) + bigEndian32(quint32(offsets.size()));
    for (quint32 offset : offsets)
        bytes += bigEndian32(offset);
    return bytes;
}

// The same table as stco with offsets of 64 bits; the entry count stays at 32 bits.
QByteArray co64(const QList<quint64>& offsets)
{
    QByteArray bytes = bigEndian32(0) + bigEndian32(quint32(offsets.size()));
    for (quint64 offset : offsets)
        bytes += bigEndian64(offset);
    return bytes;
}

// A header payload (tkhd or mdhd) of `version` with `value` at 12 or 20.
QByteArray versionedHeader(quint8 version, quint32 value)
{
    // Version 1 stores the two times before the field in 8 bytes each instead of 4, which moves it
    // from 4 + 8 = 12 to 4 + 16 = 20. Any other version gets the short form with its version byte
    // set.
    QByteArray bytes(version == 1 ? 32 : 24, '\0');
    bytes[0] = char(version);
    const QByteArray field = bigEndian32(value);
    bytes.replace(version == 1 ? 20 : 12, 4, field);
    return bytes;
}

// Small equal samples for the rows that test the limit on their number.
QList<QByteArray> plainSamples(int count)
{
    QList<QByteArray> samples;
    for (int i = 0; i < count; ++i)
        samples.append(textSample("c"));
    return samples;
}

}  // namespace

// Tests share the temporary directory and the file counter but no inspection results; each builds
// or copies the layout it needs.
class ChapterTrackTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Counts up with each written fixture, so a later row does not overwrite an earlier file.
    int m_files = 0;

    QString write(const QByteArray& bytes)
    {
        const QString path = writeBytes(m_dir.path(), QStringLiteral("t%1.m4a").arg(++m_files), bytes);
        // The helper returns a path and cannot report a test failure to its caller, so it ends the
        // run instead of letting a row inspect a file that is not there.
        if (path.isEmpty())
            qFatal("cannot write fixture");
        return path;
    }

    // Runs both steps on one path. The token reaches the chapter check alone; the atom map is made
    // without one.
    static QVariantMap inspect(const QString& path, const CancelToken& cancel = {})
    {
        return inspectChapterTrack(path, inspectContainerLayout(path, QStringLiteral("Mp4"), {}), cancel);
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void trackOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("samples");

        // The file is turned into bytes when the row is added, so `f` can be changed right
        // afterwards. Changes pile up until the next `f = healthyFile()`, and several rows below
        // build on the one before.
        const auto row = [](const char* name, const ChapterTrackFile& file, const char* status, const QString& detail,
                            int samples = 0) {
            QTest::newRow(name) << file.build() << QString::fromLatin1(status) << detail << samples;
        };
        const QString resolved =
            QStringLiteral("%1 referenced text samples resolved through sample timing, chunk mapping and media bytes.");
        ChapterTrackFile f = healthyFile();
        row("healthy", f, "passed", resolved.arg(3), 3);
        // With a single sample the message has its own singular wording, so it cannot come from
        // the template above.
        row("one sample", chapterTrackFile({textSample("Only")}), "passed",
            QStringLiteral("1 referenced text sample resolved through sample timing, chunk mapping and media bytes."),
            1);

        // Reference resolution.
        f = healthyFile();
        // A missing reference is not a defect: the status is "absent" and not "failed".
        f.chapReference.clear();
        row("no reference", f, "absent", QStringLiteral("No referenced QuickTime chapter track is present."));
        f = healthyFile();
        // Two IDs in one atom and two atoms, as in the next case, are told apart by their
        // messages.
        f.chapReference = bigEndian32(2) + bigEndian32(3);
        row("one chap with two IDs", f, "unverified",
            QStringLiteral("Multiple referenced chapter tracks need separate review."));
        f = healthyFile();
        f.chapAtoms = 2;
        row("two chap atoms", f, "unverified", QStringLiteral("Chapter track references are ambiguous."));
        f = healthyFile();
        // Zero is not a valid track ID in MP4, so it is rejected before any track is searched.
        f.chapReference = bigEndian32(0);
        row("referenced ID 0", f, "unverified", QStringLiteral("Chapter track references are ambiguous."));
        const QString unresolved = QStringLiteral("Referenced chapter track ID does not resolve to exactly one track.");
        f = healthyFile();
        f.chapReference = bigEndian32(9);
        row("no track with the ID", f, "failed", unresolved);
        f = healthyFile();
        // Gives the first track the ID of the chapter track. The reference then matches two
        // tracks, which is as unusable as matching none.
        f.firstTrackId = 2;
        row("two tracks with the ID", f, "failed", unresolved);
        f = healthyFile();
        // Version 1 places the track ID at byte 20 instead of 12; the track must still be found.
        f.tkhd = versionedHeader(1, 2);
        row("tkhd version 1", f, "passed", resolved.arg(3), 3);
        // The ID of an unknown header version is not used, so the reference finds no track.
        f.tkhd = versionedHeader(2, 2);
        row("tkhd version 2", f, "failed", unresolved);
        f = healthyFile();
        // 12 + 4 + 7 = 23 bytes. The ID is complete and in its place, but the payload is one byte
        // short of a version 0 header and is not accepted.
        f.tkhd = QByteArray(12, '\0') + bigEndian32(2) + QByteArray(7, '\0');
        row("tkhd payload below 24 bytes", f, "failed", unresolved);

        // Edit list.
        const QString editTiming = QStringLiteral("Chapter edit timing needs separate review.");
        f = healthyFile();
        // Media time 0 and rate 65536, which is 1.0 in 16.16 fixed point, leave the timing as it
        // is. Any other edit would shift or stretch the start times, so the rows below end as
        // unverified.
        f.edts = {atom("elst", elstPayload(0, 65536))};
        row("unit edit list", f, "passed", resolved.arg(3), 3);
        f.edts = {atom("elst", elstPayload(1000, 65536))};
        row("edit media time 1000", f, "unverified", editTiming);
        f.edts = {atom("elst", elstPayload(0, 2 * 65536))};
        row("edit rate 2.0", f, "unverified", editTiming);
        // One entry needs 8 + 12 = 20 bytes. Four more make the length disagree with the entry
        // count.
        f.edts = {atom("elst", elstPayload(0, 65536) + bigEndian32(0))};
        row("edit list of 24 bytes", f, "unverified", editTiming);
        // The count says two entries while the bytes hold one.
        f.edts = {
            atom("elst", bigEndian32(0) + bigEndian32(2) + bigEndian32(6000) + bigEndian32(0) + bigEndian32(65536))};
        row("two edit entries", f, "unverified", editTiming);
        f.edts = {atom("free")};
        row("edts without elst", f, "unverified", QStringLiteral("Chapter edit list is missing or ambiguous."));
        f.edts = {atom("elst", elstPayload(0, 65536)), atom("elst", elstPayload(0, 65536))};
        row("two edts", f, "unverified", QStringLiteral("Multiple chapter edit containers are unsupported."));

        // Media atoms.
        f = healthyFile();
        // Adds a second media atom to the track. A doubled atom is treated like a missing one,
        // since there is no rule for choosing between them.
        f.trackExtra = atom("mdia");
        row("two mdia", f, "failed", QStringLiteral("Chapter track has no unique media atom."));
        f = healthyFile();
        f.mediaExtra = atom("minf");
        row("two minf", f, "failed", QStringLiteral("Chapter media header or media information is missing."));
        const QString timescale = QStringLiteral("Chapter media timescale is unsupported.");
        f = healthyFile();
        // The timescale moves to byte 20 in version 1 and must still be read as 1000.
        f.mdhd = versionedHeader(1, 1000);
        row("mdhd version 1", f, "passed", resolved.arg(3), 3);
        f.mdhd = versionedHeader(2, 1000);
        row("mdhd version 2", f, "unverified", timescale);
        // Start times are ticks divided by the timescale, so zero has to be refused before any
        // division.
        f.mdhd = versionedHeader(0, 0);
        row("timescale 0", f, "unverified", timescale);
        // The timescale of version 0 occupies bytes 12 to 15, so 14 bytes cut it in half.
        f.mdhd = QByteArray(14, '\0');
        row("mdhd too short", f, "unverified", timescale);
        f = healthyFile();
        f.minfExtra = atom("stbl");
        row("two stbl", f, "failed", QStringLiteral("Chapter sample table is missing."));
        f = healthyFile();
        // The table has no entries and would shift nothing, but its presence alone is enough to
        // leave the track unverified.
        f.setTable("ctts", bigEndian32(0) + bigEndian32(0));
        row("composition offsets", f, "unverified",
            QStringLiteral("Chapter composition offsets need separate review."));

        // Table presence and versions.
        const QString incomplete = QStringLiteral("Chapter sample table is incomplete or exceeds a payload bound.");
        f = healthyFile();
        // Adds the 64-bit table beside the 32-bit one. The next row removes stco from this same
        // file and so leaves co64 as the single chunk table.
        f.setTable("co64", co64({f.sampleOffset(0)}));
        row("stco and co64", f, "unverified",
            QStringLiteral("Both 32-bit and 64-bit chapter chunk tables are present."));
        f.removeTable("stco");
        row("co64 only", f, "passed", resolved.arg(3), 3);
        f = healthyFile();
        f.removeTable("stco");
        row("no chunk table", f, "unverified", incomplete);
        f = healthyFile();
        // Appended to the list directly, so the sample table really holds two atoms of the same
        // type.
        f.stbl.append({"stco", stco({f.sampleOffset(0)})});
        row("two stco", f, "unverified", incomplete);
        f = healthyFile();
        f.removeTable("stsz");
        row("no stsz", f, "unverified", incomplete);
        f = healthyFile();
        // The leading 16 bytes are a valid table; the 65,536 bytes behind them push the payload
        // over the size that is read.
        f.setTable("stts", stts({{3, 1000}}) + QByteArray(65536, '\0'));
        row("stts beyond the payload bound", f, "unverified", incomplete);
        f = healthyFile();
        // Drops the first four bytes of a valid table and puts 1 in their place, which sets a flag
        // and leaves the entries intact.
        f.setTable("stts", bigEndian32(1) + stts({{3, 1000}}).mid(4));
        row("stts flags", f, "unverified", QStringLiteral("Chapter sample table version or flags are unsupported."));

        // Sample description.
        const QString description =
            QStringLiteral("Only one self-contained QuickTime text sample description is supported.");
        f = healthyFile();
        // The positions refer to the stsd payload: the entry count at 4, the entry size at 8, its
        // type at 12 and the data reference index at 22. Each replacement starts from a fresh
        // description, so these four cases do not add up.
        f.setTable("stsd", textDescription().replace(12, 4, "tx3g"));
        row("tx3g description", f, "unverified", description);
        f.setTable("stsd", textDescription().replace(22, 2, bigEndian16(2)));
        row("external data reference", f, "unverified", description);
        f.setTable("stsd", textDescription().replace(4, 4, bigEndian32(2)));
        row("two descriptions", f, "unverified", description);
        // The entry claims 25 bytes and would end beyond the table that holds it.
        f.setTable("stsd", textDescription().replace(8, 4, bigEndian32(25)));
        row("description beyond its table", f, "unverified", description);

        // Sample sizes and timing.
        const QString countBound = QStringLiteral("Chapter sample count is empty or exceeds 512.");
        const QString sizeBound = QStringLiteral("A chapter text sample is outside the 2–4,096 byte bound.");
        f = healthyFile();
        f.setTable("stsz", stsz(0, 0));
        row("no samples", f, "unverified", countBound);
        // The last accepted and the first rejected count. The limit keeps a file from asking for
        // an unbounded number of reads.
        f = chapterTrackFile(plainSamples(512));
        row("512 samples", f, "passed", resolved.arg(512), 512);
        f = chapterTrackFile(plainSamples(513));
        row("513 samples", f, "unverified", countBound);
        f = healthyFile();
        // The header promises three sizes and two follow. Unlike a size out of range this is a
        // contradiction within the file, so it fails.
        f.setTable("stsz", stsz(0, 3, {19, 8}));
        row("listed sizes cut", f, "failed", QStringLiteral("Chapter sample sizes are truncated."));
        // Two bytes are the least a sample can have, since the text length takes that much. The
        // sizes tried here are 1, 5,000 and 4,097, the last one just past the upper end.
        f.setTable("stsz", stsz(1, 3));
        row("fixed size 1", f, "unverified", sizeBound);
        f.setTable("stsz", stsz(5000, 3));
        row("fixed size 5,000", f, "unverified", sizeBound);
        f.setTable("stsz", stsz(0, 3, {19, 4097, 2}));
        row("listed size 4,097", f, "unverified", sizeBound);

        const QString sttsInvalid = QStringLiteral("Chapter time-to-sample table is invalid.");
        const QString timingInvalid = QStringLiteral("Chapter sample timing count or duration is invalid.");
        f = healthyFile();
        // Eight more bytes bring the payload to the 16 bytes of a one-entry table, so the entry
        // count of zero is what is refused, not the length.
        f.setTable("stts", stts({}) + bigEndian64(0));
        row("stts without entries", f, "failed", sttsInvalid);
        f.setTable("stts", stts({{3, 1000}}) + bigEndian32(0));
        row("stts payload with stray bytes", f, "failed", sttsInvalid);
        // Four timed samples against three real ones. The opposite case, two against three, comes
        // at the end of this group and has its own message.
        f.setTable("stts", stts({{4, 1000}}));
        row("stts times four of three samples", f, "failed", timingInvalid);
        // A duration of zero would give several chapters the same start time.
        f.setTable("stts", stts({{3, 0}}));
        row("stts delta 0", f, "failed", timingInvalid);
        // The first entry is fine and the second covers no samples; such an entry is refused even
        // though it would change nothing.
        f.setTable("stts", stts({{2, 1000}, {0, 1000}}));
        row("stts entry of no samples", f, "failed", timingInvalid);
        f.setTable("stts", stts({{2, 1000}}));
        row("stts times two of three samples", f, "failed",
            QStringLiteral("Chapter timing and sample counts disagree."));

        // Chunk mapping.
        const QString chunkBound = QStringLiteral("Chapter chunk table is unsupported or exceeds 512 entries.");
        const QString mappingInvalid = QStringLiteral("Chapter sample-to-chunk mapping is invalid.");
        f = healthyFile();
        // The four extra bytes keep the payload at the length of a one-entry table, so the row
        // tests the count of zero.
        f.setTable("stco", stco({}) + bigEndian32(0));
        row("no chunks", f, "unverified", chunkBound);
        f.setTable("stco", stco({f.sampleOffset(0)}) + bigEndian32(0));
        row("chunk table with stray bytes", f, "unverified", chunkBound);
        f = healthyFile();
        f.setTable("stsc", stsc({{1, 3}}) + bigEndian32(0));
        row("stsc with stray bytes", f, "unverified", chunkBound);
        // Nothing would say how many samples chunk 1 holds.
        f.setTable("stsc", stsc({{2, 3}}));
        row("mapping from chunk 2", f, "failed",
            QStringLiteral("Chapter sample-to-chunk mapping must begin at chunk one."));
        // Two chunks from here on: the first starts at sample 1 and the second at sample 3. The
        // rows that follow keep this table and change only the stsc.
        f.setTable("stco", stco({f.sampleOffset(0), f.sampleOffset(2)}));
        f.setTable("stsc", stsc({{1, 2}, {1, 1}}));
        row("first chunks 1 and 1", f, "failed", QStringLiteral("Chapter sample-to-chunk groups are out of order."));
        // The second group starts at chunk 3, but the table has two chunks.
        f.setTable("stsc", stsc({{1, 2}, {3, 1}}));
        row("first chunk beyond the table", f, "failed",
            QStringLiteral("Chapter sample-to-chunk groups are out of order."));
        // Chunk 1 holds two samples and chunk 2 one, which adds up to the three samples of the
        // file.
        f.setTable("stsc", stsc({{1, 2}, {2, 1}}));
        row("two chunks", f, "passed", resolved.arg(3), 3);
        f.setTable("stsc", stsc({{1, 2}, {2, 1}}, 2));
        row("description index 2", f, "failed", mappingInvalid);
        // 2 + 2 = 4 samples are mapped while three exist, so the walk over the chunks would run
        // past the size list.
        f.setTable("stsc", stsc({{1, 2}, {2, 2}}));
        row("chunk beyond the samples", f, "failed", mappingInvalid);
        f.setTable("stsc", stsc({{1, 0}}));
        row("no samples per chunk", f, "failed", mappingInvalid);
        // One sample in each of the two chunks leaves the third sample without a position.
        f.setTable("stsc", stsc({{1, 1}}));
        row("chunks cover two of three samples", f, "failed",
            QStringLiteral("Chapter chunk mapping does not cover every sample."));

        // Placement.
        f = healthyFile();
        // The second chunk begins 5 bytes into the first sample, which is 19 bytes long. Both
        // positions are inside the media data, so the overlap needs a check of its own.
        f.setTable("stco", stco({f.sampleOffset(0), f.sampleOffset(0) + 5}));
        f.setTable("stsc", stsc({{1, 2}, {2, 1}}));
        row("overlapping chunks", f, "failed", QStringLiteral("Chapter text samples overlap in media data."));
        // Offset 16 is inside the file but before the payload of the media data atom. Being within
        // the file is not enough for a sample.
        f.setTable("stco", stco({16}));
        f.setTable("stsc", stsc({{1, 3}}));
        row("sample in the mdat header", f, "failed", QStringLiteral("Chapter 1 sample points outside media data."));
        f.setTable("stco", stco({0}));
        row("sample in ftyp", f, "failed", QStringLiteral("Chapter 1 sample points outside media data."));
        // Moves the whole chunk by one byte. The samples lie back to back, so the first two still
        // end within the media data and only the third passes its end by one byte.
        f.setTable("stco", stco({f.sampleOffset(0) + 1}));
        row("last sample past the mdat", f, "failed", QStringLiteral("Chapter 3 sample points outside media data."));

        // Sample bytes.
        f = healthyFile();
        // The length says 18, but after the two length bytes the 19-byte sample has 17 left. The
        // tables are sound, so all three samples are still reported.
        f.samples[0] = bigEndian16(18) + "Intro" + encdAtom();
        row("text length beyond the sample", f, "failed", QStringLiteral("Chapter 1 text length exceeds its sample."),
            3);
        f = healthyFile();
        // The literal is split because "dd" are hexadecimal digits and would otherwise be read as
        // part of the \xFE escape.
        f.samples[1] = textSample(
            "Mi\xFF\xFE"
            "dd");
        row("invalid UTF-8 text", f, "failed", QStringLiteral("Chapter 2 Text is invalid UTF-8."), 3);
        f = healthyFile();
        // The explicit length keeps the text behind the NUL, which a plain literal would cut off.
        f.samples[1] = textSample(QByteArray("Mid\0le", 6));
        row("text with NUL", f, "failed", QStringLiteral("Chapter 2 Text is invalid UTF-8."), 3);
        f = healthyFile();
        // Twelve bytes, as many as the atom of the healthy sample, but without a valid atom
        // header. The text itself is readable, so the result is unverified and not failed.
        f.samples[0] = textSample("Intro", "abc" + QByteArray(9, '\0'));
        row("stray bytes after the text", f, "unverified",
            QStringLiteral("Chapter 1 Unsupported trailing sample data."), 3);
        f = healthyFile();
        // An atom header alone takes 8 bytes, so a size of 7 is impossible and must not be used to
        // step forward.
        f.samples[0] = textSample("Intro", bigEndian32(7) + "encd" + QByteArray(4, '\0'));
        row("trailing atom below 8 bytes", f, "unverified",
            QStringLiteral("Chapter 1 Unsupported trailing sample data."), 3);
        f = healthyFile();
        // The atom claims 13 bytes where 12 are left.
        f.samples[0] = textSample("Intro", bigEndian32(13) + "encd" + QByteArray(4, '\0'));
        row("trailing atom beyond the sample", f, "unverified",
            QStringLiteral("Chapter 1 Unsupported trailing sample data."), 3);
        f = healthyFile();
        // Sample 1 fails and sample 2 is unverified. The overall status takes "unverified", while
        // the detail stays with the first sample that had a problem.
        f.samples[0] = textSample("Int\xFF\xFF", encdAtom());
        f.samples[1] = textSample("Mid", "abc");
        row("unverified sample outranks a failed one", f, "unverified",
            QStringLiteral("Chapter 1 Text is invalid UTF-8."), 3);
    }

    void trackOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(int, samples);
        const QVariantMap check = inspect(write(bytes));
        QCOMPARE(check.value("status").toString(), status);
        QCOMPARE(check.value("detail").toString(), detail);
        QCOMPARE(check.value("samples").toList().size(), samples);
        QCOMPARE(check.value("count").toLongLong(), qint64(samples));
        // The table is filled in exactly when samples are reported, so a refused track does not
        // hand out a partly resolved table.
        QCOMPARE(check.value("sampleTable").toMap().isEmpty(), samples == 0);
    }

    void sampleTableDescribesTheTrack()
    {
        // Four samples in four chunks: chunks 1 and 2 follow the first stsc
        // entry, 3 and 4 the second; timing 2 × 1000, 1 × 500, 1 × 250.
        ChapterTrackFile f =
            chapterTrackFile({textSample("One"), textSample("Two", encdAtom()), textSample("Three"), textSample("")});
        // Moves the samples away from the start of the media data. It has to be set before the
        // offsets are taken below.
        f.mdatPrefix = "pad";
        // The durations add up to 2000 + 500 + 250 = 2750 ticks, which at the timescale of 500 set
        // below is 5.5 seconds.
        f.setTable("stts", stts({{2, 1000}, {1, 500}, {1, 250}}));
        f.setTable("stsc", stsc({{1, 1}, {3, 1}}));
        f.setTable("stco", stco({f.sampleOffset(0), f.sampleOffset(1), f.sampleOffset(2), f.sampleOffset(3)}));
        f.mdhd = versionedHeader(0, 500);
        const QString path = write(f.build());
        const QVariantMap layout = inspectContainerLayout(path, QStringLiteral("Mp4"), {});
        const QVariantMap check = inspectChapterTrack(path, layout, {});
        QCOMPARE(check.value("status").toString(), QStringLiteral("passed"));

        const QVariantMap table = check.value("sampleTable").toMap();
        // Fixes the number of keys, so a new entry in the table needs a matching change here.
        QCOMPARE(table.size(), 19);
        QCOMPARE(table.value("status").toString(), QStringLiteral("passed"));
        QCOMPARE(table.value("trackId").toULongLong(), quint64(2));
        QCOMPARE(table.value("count").toUInt(), 4U);
        QCOMPARE(table.value("timescale").toDouble(), 500.0);
        QCOMPARE(table.value("durationTicks").toULongLong(), quint64(2750));
        QCOMPARE(table.value("durationSeconds").toDouble(), 5.5);
        QCOMPARE(table.value("fixedSampleSize").toUInt(), 0U);
        QCOMPARE(table.value("chunkOffsetType").toString(), QStringLiteral("stco"));
        QCOMPARE(table.value("timing").toList().size(), 3);
        QCOMPARE(table.value("timing").toList().at(1).toMap(), QVariantMap({{"count", 1U}, {"delta", 500U}}));

        // The table extents are those of the atoms in the layout.
        QVariantMap extents;
        // Collected by type, so a type that occurs more than once keeps the extent of its last
        // node in the list.
        for (const QVariant& value : layout.value("nodes").toList()) {
            const QVariantMap node = value.toMap();
            extents.insert(node.value("type").toString(), QVariantList{node.value("offset"), node.value("size")});
        }
        QCOMPARE((QVariantList{table.value("sttsOffset"), table.value("sttsSize")}), extents.value("stts").toList());
        QCOMPARE((QVariantList{table.value("stscOffset"), table.value("stscSize")}), extents.value("stsc").toList());
        QCOMPARE((QVariantList{table.value("stszOffset"), table.value("stszSize")}), extents.value("stsz").toList());
        QCOMPARE((QVariantList{table.value("chunkOffsetOffset"), table.value("chunkOffsetSize")}),
                 extents.value("stco").toList());

        const QVariantList chunks = table.value("chunks").toList();
        QCOMPARE(chunks.size(), 4);
        // The third chunk. Index and first sample count from 0 in the result, although the stsc
        // table numbers its chunks from 1.
        QCOMPARE(
            chunks.at(2).toMap(),
            QVariantMap({{"index", 2U}, {"offset", quint64(f.sampleOffset(2))}, {"firstSample", 2U}, {"count", 1U}}));

        const QVariantList slotMaps = table.value("slots").toList();
        const QVariantList samples = check.value("samples").toList();
        const QStringList titles{"One", "Two", "Three", ""};
        // Running sums of the durations, 0, 1000, 2000 and 2500 ticks, divided by 500.
        const QList<double> starts{0.0, 2.0, 4.0, 5.0};
        for (int i = 0; i < 4; ++i) {
            const QVariantMap slot = slotMaps.at(i).toMap();
            QCOMPARE(slot.value("index").toInt(), i);
            QCOMPARE(slot.value("offset").toULongLong(), quint64(f.sampleOffset(i)));
            QCOMPARE(slot.value("size").toUInt(), quint32(f.samples.at(i).size()));
            QCOMPARE(slot.value("startTime").toDouble(), starts.at(i));
            // Taking out status and title must leave exactly the slot, so a reported sample is its
            // slot with those two keys added and nothing else changed.
            QVariantMap sample = samples.at(i).toMap();
            QCOMPARE(sample.take("status").toString(), QStringLiteral("passed"));
            QCOMPARE(sample.take("title").toString(), titles.at(i));
            QCOMPARE(sample, slot);
        }
    }

    void fixedSampleSizeFillsEverySlot()
    {
        // Each sample is 2 + 6 = 8 bytes, so a single size can stand for all three.
        ChapterTrackFile f = chapterTrackFile({textSample("Aaaaaa"), textSample("Bbbbbb"), textSample("Cccccc")});
        // The table has no size list. Reading the right title from the third sample shows that the
        // fixed size was also used to step through the chunk.
        f.setTable("stsz", stsz(8, 3));
        const QVariantMap check = inspect(write(f.build()));
        QCOMPARE(check.value("status").toString(), QStringLiteral("passed"));
        const QVariantMap table = check.value("sampleTable").toMap();
        QCOMPARE(table.value("fixedSampleSize").toUInt(), 8U);
        QCOMPARE(check.value("samples").toList().at(2).toMap().value("title").toString(), QStringLiteral("Cccccc"));
        for (const QVariant& slot : table.value("slots").toList())
            QCOMPARE(slot.toMap().value("size").toUInt(), 8U);
    }

    void earlyResults()
    {
        const QString path = write(healthyFile().build());
        const QVariantMap layout = inspectContainerLayout(path, QStringLiteral("Mp4"), {});

        // The file itself is healthy and only the map is altered, which shows that the check
        // relies on the map's verdict before it looks at any atom.
        QVariantMap unbounded = layout;
        unbounded.insert("topologyStatus", QStringLiteral("failed"));
        QVariantMap check = inspectChapterTrack(path, unbounded, {});
        QCOMPARE(check.value("status").toString(), QStringLiteral("unverified"));
        QCOMPARE(check.value("detail").toString(), QStringLiteral("MP4 atom topology is not fully bounded."));
        // Without a format the layout gives no bounded topology, and the check stops with the same
        // message.
        check = inspectChapterTrack(path, inspectContainerLayout(path, QString(), {}), {});
        QCOMPARE(check.value("detail").toString(), QStringLiteral("MP4 atom topology is not fully bounded."));

        // The map is valid but the path does not exist, so the failure comes from opening the
        // source a second time.
        check = inspectChapterTrack(m_dir.filePath("gone.m4a"), layout, {});
        QCOMPARE(check.value("status").toString(), QStringLiteral("unverified"));
        QCOMPARE(check.value("detail").toString(), QStringLiteral("Chapter track source is unreadable."));

        // The token is set before the call, and the result must then be empty and not hold samples
        // read so far.
        const CancelToken token = makeCancelToken();
        token->store(true);
        check = inspectChapterTrack(path, layout, token);
        QCOMPARE(check.value("status").toString(), QStringLiteral("unverified"));
        QCOMPARE(check.value("detail").toString(), QStringLiteral("Cancelled chapter sample inspection."));
        QVERIFY(check.value("samples").toList().isEmpty());
        QVERIFY(check.value("sampleTable").toMap().isEmpty());
        QCOMPARE(check.value("count").toLongLong(), qint64(0));
    }

    // Real ffmpeg files: every text sample agrees with ffprobe's chapters.
    void ffmpegChapterTracks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("m4a") << QStringLiteral("plain.m4a") << QStringList();
        // Puts the index in front of the media data, so every chunk offset differs from that of
        // the default order.
        QTest::newRow("m4a, moov first") << QStringLiteral("fast.m4a") << QStringList({"-movflags", "+faststart"});
        QTest::newRow("m4b") << QStringLiteral("book.m4b") << QStringList();
        // Leaves the chapter track as the file's one chapter list, so the check cannot lean on the
        // other.
        QTest::newRow("without Nero list")
            << QStringLiteral("nochpl.m4a") << QStringList({"-movflags", "+disable_chpl"});
        // Titles of one byte length give a fixed-size stsz.
        QTest::newRow("equal title lengths") << QStringLiteral("fixed.m4a") << QStringList();
    }

    void ffmpegChapterTracks()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, arguments);
        // The mixed titles cover an umlaut of two UTF-8 bytes, an empty title and a percent sign.
        // The equal ones let all samples have one size.
        const QStringList titles = name == QLatin1String("fixed.m4a")
                                       ? QStringList{"Aaaa", "Bbbb", "Cccc"}
                                       : QStringList{"Intro", "Zweiter Teil \xC3\xBC", "", "Outro 100%"};
        const QString path = chapteredMp4(m_dir.path(), name, titles, arguments);
        QVERIFY(!path.isEmpty());
        const QVariantMap check = inspect(path);
        QCOMPARE(check.value("status").toString(), QStringLiteral("passed"));
        const QVariantMap table = check.value("sampleTable").toMap();
        QCOMPARE(table.value("trackId").toULongLong(), quint64(2));
        // The fixed size must be set for the file with equal titles and zero for the others, so
        // both forms of the size table are met in real files.
        QCOMPARE(table.value("fixedSampleSize").toUInt() != 0, name == QLatin1String("fixed.m4a"));

        const QJsonArray peer = ffprobeChapters(path);
        const QVariantList samples = check.value("samples").toList();
        QCOMPARE(samples.size(), titles.size());
        QCOMPARE(peer.size(), samples.size());
        for (qsizetype i = 0; i < samples.size(); ++i) {
            const QVariantMap sample = samples.at(i).toMap();
            // ffprobe gives start times as strings, so the value is converted by way of a string.
            // A chapter without a title tag reads as empty and matches an empty sample.
            const QJsonObject chapter = peer.at(i).toObject();
            QCOMPARE(sample.value("title").toString(), chapter.value("tags").toObject().value("title").toString());
            QCOMPARE(sample.value("title").toString(), titles.at(i));
            // Allows half a millisecond, since the two times are computed and rounded in different
            // ways.
            QVERIFY(qAbs(sample.value("startTime").toDouble() - chapter.value("start_time").toString().toDouble())
                    <= 0.0005);
        }
    }

    void damagedFfmpegSampleIsReported()
    {
        const QString path = chapteredMp4(m_dir.path(), QStringLiteral("damaged.m4a"), {"Intro", "Middle", "End"});
        QVERIFY(!path.isEmpty());
        const QVariantMap healthy = inspect(path);
        QCOMPARE(healthy.value("status").toString(), QStringLiteral("passed"));
        // The position comes from an inspection of the intact file, because the layout chosen by
        // ffmpeg is not known in advance. The patch then sets the length to 0x0100, 256 bytes,
        // where the text has 5.
        const qint64 first = healthy.value("samples").toList().first().toMap().value("offset").toLongLong();
        // The first sample's length now claims more bytes than it holds.
        QVERIFY(patchBytes(path, first, bigEndian16(0x0100)));
        const QVariantMap damaged = inspect(path);
        QCOMPARE(damaged.value("status").toString(), QStringLiteral("failed"));
        QCOMPARE(damaged.value("detail").toString(), QStringLiteral("Chapter 1 text length exceeds its sample."));
        const QVariantList samples = damaged.value("samples").toList();
        QCOMPARE(samples.size(), 3);
        // The damaged sample stays in the list without a title, and the samples after it are still
        // read, so one bad length does not hide the other chapters.
        QCOMPARE(samples.at(0).toMap().value("status").toString(), QStringLiteral("failed"));
        QVERIFY(!samples.at(0).toMap().contains("title"));
        QCOMPARE(samples.at(2).toMap().value("title").toString(), QStringLiteral("End"));
    }
};

// The inspection works on files alone, so a core application without a display is enough.
QTEST_GUILESS_MAIN(ChapterTrackTest)
#include "tst_chapter_track.moc"
