// Byte tables of the chapter sample-table rebuilders and the Nero chapter
// list rebuilder: exact output, the shape checks of the old atom, the bounds.

#include <QtTest>

#include "check/chapter_list_repair.h"
#include "check/sample_table_rebuild.h"
#include "mp4_fixtures.h"

using namespace sablecrest;
using mp4fixtures::atom;
using mp4fixtures::bigEndian32;
using mp4fixtures::bigEndian64;

namespace {

// The four bytes put ahead of the body are one version byte and three flag bytes, so a value of 1
// sets a flag and 0x01000000 makes the atom version 1.
QByteArray fullBox(const QByteArray& type, const QByteArray& body, quint32 versionFlags = 0)
{
    return atom(type, bigEndian32(versionFlags) + body);
}

// The values travel as 64-bit integers, so a row can hand over 4294967296, which a 32-bit element
// would cut to 0 before the rebuilder saw it.
QVariantList variants(const QList<qint64>& values)
{
    QVariantList list;
    for (qint64 value : values)
        list.append(value);
    return list;
}

// The title comes as bytes with their own length, so a zero byte inside it survives the
// conversion, and a row can state its length in the bytes that the list format counts.
QVariantMap target(double start, const QByteArray& title)
{
    return {{"startTime", start}, {"title", QString::fromUtf8(title)}};
}

// The data column holds these as int, because tables() fetches a plain number and casts it back
// before it picks a rebuilder.
enum class Table { ChunkOffsets, WideChunkOffsets, SampleToChunk, SampleSizes, TimeToSample };

// The offset tables and the sample-to-chunk table take the first value alone, and an empty list
// would give them 0; the size and timing tables take the whole list. The rebuilder itself writes
// the reason for a refusal into `message`.
QByteArray rebuild(Table table, const QByteArray& old, const QVariantList& values, QString& message)
{
    switch (table) {
        case Table::ChunkOffsets:
            return rebuildChunkOffsets(old, false, values.value(0).toULongLong(), message);
        case Table::WideChunkOffsets:
            return rebuildChunkOffsets(old, true, values.value(0).toULongLong(), message);
        case Table::SampleToChunk:
            return rebuildSampleToChunk(old, values.value(0).toUInt(), message);
        case Table::SampleSizes:
            return rebuildSampleSizes(old, values, message);
        case Table::TimeToSample:
            return rebuildTimeToSample(old, values, message);
    }
    return {};
}

// These texts are compared whole. The offset and map tables use one text for a bad old atom and a
// bad new value alike, while the size table tells the old atom, the number of samples and a single
// sample's size apart.
const QString kChunkChanged =
    QStringLiteral("Original chapter chunk-offset atom changed or the rebuilt offset is unsupported.");
const QString kMapChanged =
    QStringLiteral("Original chapter sample-to-chunk atom changed or the target count is unsupported.");
const QString kSizesChanged = QStringLiteral("Original chapter size atom changed.");
const QString kSizeCount = QStringLiteral("The rebuilt chapter sample count is outside the supported bound.");
const QString kSizeBound = QStringLiteral("A rebuilt chapter sample size is outside the supported bound.");
const QString kTimingChanged = QStringLiteral("Original chapter timing atom changed.");
const QString kDurationBound = QStringLiteral("A proposed chapter duration exceeds the MP4 timing bounds.");
const QString kListBounds = QStringLiteral("A proposed chapter title or start time exceeds the MP4 list bounds.");

}  // namespace

class Mp4ChapterRebuildTest : public QObject {
    Q_OBJECT

private slots:
    void tables_data()
    {
        QTest::addColumn<int>("table");
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QByteArray>("expected");  // empty: refused
        QTest::addColumn<QString>("message");

        // Size and type take 8 bytes, version and flags 4, the count 4 and the one offset 4: 20
        // bytes. The truncation row below cuts this to 19.
        const QByteArray stco = fullBox("stco", bigEndian32(1) + bigEndian32(100));
        const QByteArray co64 = fullBox("co64", bigEndian32(1) + bigEndian64(100));
        // One run: from chunk 1 on, 3 samples in each chunk, with sample description 1.
        const QByteArray stsc = fullBox("stsc", bigEndian32(1) + bigEndian32(1) + bigEndian32(3) + bigEndian32(1));
        // A nonzero first field means that all 3 samples are 19 bytes long, so no list of sizes
        // follows. The rebuilt atoms below hold 0 there and list the sizes one by one.
        const QByteArray stsz = fullBox("stsz", bigEndian32(19) + bigEndian32(3));
        // One run of 3 samples lasting 1000 ticks each. With its single run the atom is 24 bytes
        // long, which is also the least length the timing rows accept.
        const QByteArray stts = fullBox("stts", bigEndian32(1) + bigEndian32(3) + bigEndian32(1000));
        const int offsets = int(Table::ChunkOffsets);
        const int wide = int(Table::WideChunkOffsets);
        const int map = int(Table::SampleToChunk);
        const int sizes = int(Table::SampleSizes);
        const int timing = int(Table::TimeToSample);

        // 4294967295 is the largest offset that four bytes can hold. The next row asks for one
        // more and must be refused, not wrapped to 0.
        QTest::newRow("stco at the 32-bit limit")
            << offsets << stco << variants({4294967295LL})
            << atom("stco", bigEndian32(0) + bigEndian32(1) + bigEndian32(0xFFFFFFFF)) << QString();
        QTest::newRow("stco past 32 bits")
            << offsets << stco << variants({4294967296LL}) << QByteArray() << kChunkChanged;
        QTest::newRow("co64 at 2^40") << wide << co64 << variants({1LL << 40})
                                      << atom("co64", bigEndian32(0) + bigEndian32(1) + bigEndian64(1ULL << 40))
                                      << QString();
        // The old atom holds six offsets in 40 bytes and the result one offset in 20, so the
        // rebuilder must write a new count and not patch the old bytes in place.
        QTest::newRow("stco of six offsets becomes one")
            << offsets << fullBox("stco", bigEndian32(6) + QByteArray(24, '\x01')) << variants({77})
            << atom("stco", bigEndian32(0) + bigEndian32(1) + bigEndian32(77)) << QString();
        QTest::newRow("co64 given an stco") << wide << stco << variants({1}) << QByteArray() << kChunkChanged;
        QTest::newRow("stco with a flag set") << offsets << fullBox("stco", bigEndian32(1) + bigEndian32(100), 1)
                                              << variants({1}) << QByteArray() << kChunkChanged;
        QTest::newRow("stco of version 1") << offsets << fullBox("stco", bigEndian32(1) + bigEndian32(100), 0x01000000)
                                           << variants({1}) << QByteArray() << kChunkChanged;
        // The size field still says 20 while 19 bytes are there.
        QTest::newRow("truncated stco") << offsets << stco.left(19) << variants({1}) << QByteArray() << kChunkChanged;
        // A size field of 1 announces a 64-bit size after the type. The old atom is refused in
        // that form, although everything after the field is unchanged.
        QTest::newRow("stco with the 64-bit size escape")
            << offsets << bigEndian32(1) + stco.mid(4) << variants({1}) << QByteArray() << kChunkChanged;

        // The expected atom has a single run that begins at chunk 1, so all `count` samples lie in
        // one chunk with sample description 1.
        const auto oneChunk = [](quint32 count) {
            return atom("stsc", bigEndian32(0) + bigEndian32(1) + bigEndian32(1) + bigEndian32(count) + bigEndian32(1));
        };
        QTest::newRow("stsc of 1") << map << stsc << variants({1}) << oneChunk(1) << QString();
        // 512 samples is the upper end of the accepted range and 1 the lower; the rows for 0 and
        // 513 stand just outside it.
        QTest::newRow("stsc of 512") << map << stsc << variants({512}) << oneChunk(512) << QString();
        QTest::newRow("stsc of 0") << map << stsc << variants({0}) << QByteArray() << kMapChanged;
        QTest::newRow("stsc of 513") << map << stsc << variants({513}) << QByteArray() << kMapChanged;
        // Dropping the first 8 bytes keeps the body of a good atom, so the type is the one thing
        // wrong here.
        QTest::newRow("stsc of the wrong type")
            << map << atom("stsz", stsc.mid(8)) << variants({1}) << QByteArray() << kMapChanged;

        // 2 and 4096 are the two ends of the accepted sample size; the rows with 1 and 4097 lie
        // just past them.
        QTest::newRow("stsz of three sizes") << sizes << stsz << variants({19, 2, 4096})
                                             << atom("stsz", bigEndian32(0) + bigEndian32(0) + bigEndian32(3)
                                                                 + bigEndian32(19) + bigEndian32(2) + bigEndian32(4096))
                                             << QString();
        QVariantList many;
        for (int i = 0; i < 512; ++i)
            many.append(20);
        QByteArray manyBytes = bigEndian32(0) + bigEndian32(0) + bigEndian32(512);
        for (int i = 0; i < 512; ++i)
            manyBytes += bigEndian32(20);
        QTest::newRow("stsz of 512 sizes") << sizes << stsz << many << atom("stsz", manyBytes) << QString();
        QTest::newRow("stsz of 513 sizes") << sizes << stsz << (many + QVariantList{20}) << QByteArray() << kSizeCount;
        // An empty list is refused for sizes, whereas the timing table below accepts one.
        QTest::newRow("stsz of none") << sizes << stsz << QVariantList() << QByteArray() << kSizeCount;
        QTest::newRow("stsz size 1") << sizes << stsz << variants({19, 1}) << QByteArray() << kSizeBound;
        QTest::newRow("stsz size 4097") << sizes << stsz << variants({4097}) << QByteArray() << kSizeBound;
        // Cut to 32 bits this value would be 20, a permitted size. The refusal shows that the
        // range is checked before the number is narrowed.
        QTest::newRow("stsz size past 32 bits")
            << sizes << stsz << variants({4294967296LL + 20}) << QByteArray() << kSizeBound;
        QTest::newRow("stsz size that is no number")
            << sizes << stsz << QVariantList{QStringLiteral("x")} << QByteArray() << kSizeBound;
        QTest::newRow("stsz with a flag") << sizes << fullBox("stsz", bigEndian32(19) + bigEndian32(3), 1)
                                          << variants({19}) << QByteArray() << kSizesChanged;

        // Only neighbours with equal durations share a run: 100, 100, 50, 100 becomes 2 x 100, 1 x
        // 50, 1 x 100. The last 100 must not join the first run, or the samples would play in
        // another order of lengths.
        QTest::newRow("stts runs 100 100 50 100")
            << timing << stts << variants({100, 100, 50, 100})
            << atom("stts", bigEndian32(0) + bigEndian32(3) + bigEndian32(2) + bigEndian32(100) + bigEndian32(1)
                                + bigEndian32(50) + bigEndian32(1) + bigEndian32(100))
            << QString();
        // A plan that has been through the script engine carries its durations as doubles;
        // whole-numbered doubles must give the same bytes as integers.
        QTest::newRow("stts of script numbers")
            << timing << stts << QVariantList{303.0, 297.0, 300.0}
            << atom("stts", bigEndian32(0) + bigEndian32(3) + bigEndian32(1) + bigEndian32(303) + bigEndian32(1)
                                + bigEndian32(297) + bigEndian32(1) + bigEndian32(300))
            << QString();
        QTest::newRow("stts of no durations")
            << timing << stts << QVariantList() << atom("stts", bigEndian32(0) + bigEndian32(0)) << QString();
        // The body is all zeros, so the old entry count is 0 although there is room for one run.
        // The atom is still accepted: its type, size and version fit, and the new table does not
        // depend on the old runs.
        QTest::newRow("trial stts of zeros")
            << timing << (bigEndian32(24) + "stts" + QByteArray(16, '\0')) << variants({7})
            << atom("stts", bigEndian32(0) + bigEndian32(1) + bigEndian32(1) + bigEndian32(7)) << QString();
        // One bad duration refuses the whole list, even though the first one is good.
        QTest::newRow("stts duration 0") << timing << stts << variants({100, 0}) << QByteArray() << kDurationBound;
        QTest::newRow("stts duration 2^32")
            << timing << stts << variants({4294967296LL}) << QByteArray() << kDurationBound;
        QTest::newRow("stts duration 2^32 - 1")
            << timing << stts << variants({4294967295LL})
            << atom("stts", bigEndian32(0) + bigEndian32(1) + bigEndian32(1) + bigEndian32(0xFFFFFFFF)) << QString();
        // With no runs the atom is 8 + 4 + 4 = 16 bytes long.
        QTest::newRow("stts shorter than 24 bytes")
            << timing << fullBox("stts", bigEndian32(0)) << variants({1}) << QByteArray() << kTimingChanged;
        // The four added bytes make 28, but the size field still says 24.
        QTest::newRow("stts whose size field differs")
            << timing << (stts + QByteArray(4, '\0')) << variants({1}) << QByteArray() << kTimingChanged;
    }
    // A refused row expects empty bytes together with its message, a rebuilt row the exact bytes
    // with no message. Hex keeps a mismatch readable in the test log.
    void tables()
    {
        QFETCH(int, table);
        QFETCH(QByteArray, old);
        QFETCH(QVariantList, values);
        QFETCH(QByteArray, expected);
        QFETCH(QString, message);
        QString got;
        const QByteArray rebuilt = rebuild(Table(table), old, values, got);
        QCOMPARE(rebuilt.toHex(), expected.toHex());
        QCOMPARE(got, message);
    }

    void chapterList_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<QVariantList>("targets");
        QTest::addColumn<QByteArray>("expected");  // empty: refused
        QTest::addColumn<QString>("message");

        const QByteArray version0 = mp4fixtures::chpl(0, {{0, "Old"}});
        // The explicit length of 8 is needed because the literal contains zero bytes. Version 1
        // has four more bytes between the flags and the count byte, here AA BB CC DD, which makes
        // its header 17 bytes long against 13 for version 0.
        const QByteArray version1 = atom("chpl", QByteArray("\x01\x00\x00\x02\xAA\xBB\xCC\xDD", 8) + char(0));
        const QVariantList introOutro{target(0, "Intro"), target(1.25, "Outro")};
        // The sum is 13 header bytes plus two entries of 8 + 1 + 5, which is 41. Starts are stored
        // in units of 100 ns, so 1.25 s becomes 12500000.
        QTest::newRow("version 0, Intro and Outro: 41 bytes")
            << version0 << introOutro
            << (bigEndian32(41) + "chpl" + bigEndian32(0) + char(2) + bigEndian64(0) + char(5) + "Intro"
                + bigEndian64(12500000) + char(5) + "Outro")
            << QString();
        // 0.00000025 s is 2.5 units and is stored as 3. The size is 17 + 8 + 1 + 1 = 27.
        QTest::newRow("version 1 keeps flags and its four bytes")
            << version1 << QVariantList{target(0.00000025, "A")}
            << (bigEndian32(27) + "chpl" + QByteArray("\x01\x00\x00\x02\xAA\xBB\xCC\xDD", 8) + char(1) + bigEndian64(3)
                + char(1) + "A")
            << QString();
        QTest::newRow("empty title and no entries")
            << version0 << QVariantList() << (bigEndian32(13) + "chpl" + bigEndian32(0) + char(0)) << QString();
        // 255 is the most that the one-byte title length can state.
        QTest::newRow("title of 255 bytes") << version0 << QVariantList{target(0, QByteArray(255, 'x'))}
                                            << (bigEndian32(13 + 9 + 255) + "chpl" + bigEndian32(0) + char(1)
                                                + bigEndian64(0) + char(255) + QByteArray(255, 'x'))
                                            << QString();
        QVariantList full;
        for (int i = 0; i < 255; ++i)
            full.append(target(i, "t"));
        // The row leaves both expected bytes and message empty, which sends chapterList() to its
        // check of the count byte and the total size.
        QTest::newRow("255 entries") << version0 << full << QByteArray() << QString();
        // The count byte cannot hold 256: such a list would read back with
        // a count of 0.
        QTest::newRow("256 entries") << version0 << (full + QVariantList{target(255, "t")}) << QByteArray()
                                     << kListBounds;
        QTest::newRow("title of 256 bytes")
            << version0 << QVariantList{target(0, QByteArray(256, 'x'))} << QByteArray() << kListBounds;
        QTest::newRow("title with a NUL")
            << version0 << QVariantList{target(0, QByteArray("a\0b", 3))} << QByteArray() << kListBounds;
        QTest::newRow("negative start") << version0 << QVariantList{target(-0.001, "a")} << QByteArray() << kListBounds;
        // 900000000000 s is already 9 x 10^18 units of 100 ns, close to the signed 64-bit limit of
        // about 9.22 x 10^18.
        QTest::newRow("start past the bound")
            << version0 << QVariantList{target(900000000000.5, "a")} << QByteArray() << kListBounds;
        QTest::newRow("infinite start") << version0
                                        << QVariantList{target(std::numeric_limits<double>::infinity(), "a")}
                                        << QByteArray() << kListBounds;
        QTest::newRow("size field differs")
            << (version0 + "x") << introOutro << QByteArray() << QStringLiteral("Original chapter-list atom changed.");
        QTest::newRow("not a chpl") << atom("free", version0.mid(8)) << introOutro << QByteArray()
                                    << QStringLiteral("Original chapter-list atom changed.");
        QTest::newRow("version 2") << atom("chpl", QByteArray("\x02\0\0\0\0", 5)) << introOutro << QByteArray()
                                   << QStringLiteral("Unsupported chapter-list version.");
        // A version-1 header alone needs 17 bytes, so in 13 bytes the count byte has no place.
        QTest::newRow("version 1 of 13 bytes") << atom("chpl", QByteArray("\x01\0\0\0\0", 5)) << introOutro
                                               << QByteArray() << QStringLiteral("Unsupported chapter-list version.");
    }
    // The message decides which check applies: a refusal must return no bytes, and a success is
    // compared either byte for byte or by count and size.
    void chapterList()
    {
        QFETCH(QByteArray, old);
        QFETCH(QVariantList, targets);
        QFETCH(QByteArray, expected);
        QFETCH(QString, message);
        QString got;
        const QByteArray rebuilt = rebuildChplAtom(old, targets, got);
        QCOMPARE(got, message);
        if (!message.isEmpty()) {
            QVERIFY(rebuilt.isEmpty());
        } else if (!expected.isEmpty()) {
            QCOMPARE(rebuilt.toHex(), expected.toHex());
        } else {
            // In a version-0 list the count follows 8 bytes of size and type and 4 of version and
            // flags. The unsigned cast matters because 255 in a signed char would read as -1.
            QCOMPARE(quint8(rebuilt.at(12)), quint8(targets.size()));
            QCOMPARE(rebuilt.size(), 13 + 10 * targets.size());
        }
    }

    // Starts may differ by 0.005 s but not by 0.006 s, while titles must agree in letter case and
    // the two lists in length.
    void chapterListMatches()
    {
        const QVariantList chapters{QVariantMap{{"start100ns", 0}, {"title", "A"}},
                                    QVariantMap{{"start100ns", 20000000}, {"title", "B"}}};
        QVERIFY(chapterListMatchesTargets(chapters, {target(0, "A"), target(2.005, "B")}));
        QVERIFY(!chapterListMatchesTargets(chapters, {target(0, "A"), target(2.006, "B")}));
        QVERIFY(!chapterListMatchesTargets(chapters, {target(0, "A"), target(2, "b")}));
        QVERIFY(!chapterListMatchesTargets(chapters, {target(0, "A")}));
    }
};

// The test class is declared in a source file, so its generated meta-object code has to be
// included below for the slots to be found.
QTEST_GUILESS_MAIN(Mp4ChapterRebuildTest)
#include "tst_mp4_chapter_rebuild.moc"
