/*
 * Builds small MP4 files from hand-made bytes, passes each to inspectContainerLayout and checks
 * the returned map: overall status, topology status, detail text, the flat node list and the
 * chapter models. Data-driven slots take their rows from the matching _data slot and write a
 * fixture, usually through layoutOf. Expected offsets and node counts are sums over the fixture
 * bytes, so changing a fixture helper means reworking those sums. The last test runs on ffmpeg
 * output and uses mutagen as an independent reader of the chapter list.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "check/mp4_atom_map.h"
#include "mp4_fixtures.h"

using namespace sablecrest;
using namespace mp4fixtures;

namespace {

// `levels` nested `moov` atoms (depths 0 to levels - 1) around `innermost`.
QByteArray nestedMoov(int levels, const QByteArray& innermost)
{
    // Wraps from the inside out, so zero levels returns innermost unchanged and innermost itself
    // ends up at depth `levels`.
    QByteArray bytes = innermost;
    for (int i = 0; i < levels; ++i)
        bytes = atom("moov", bytes);
    return bytes;
}

// IDs run from 1 to count at four bytes each: 256 of them fill 1,024 bytes and 257 fill 1,028, the
// two sides of the payload limit tested below.
QByteArray trackIds(int count)
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes += bigEndian32(quint32(i));
    return bytes;
}

// The shortest path on which a chap payload is parsed. It yields four atom nodes, with chap at
// index 3 and byte offset 24 (three enclosing 8-byte headers); tests rely on both numbers.
QByteArray chapAtom(const QByteArray& payload)
{
    return atom("moov", atom("trak", atom("tref", atom("chap", payload))));
}

// Starts are in 100 ns units, so the chapters lie one second apart. They must not decrease, or the
// list would be rejected for its order before the node bound is reached.
QList<NeroChapter> numberedChapters(int count)
{
    QList<NeroChapter> chapters;
    for (int i = 0; i < count; ++i)
        chapters.append({quint64(i) * 10000000, "c"});
    return chapters;
}

// An index past the end gives an empty map instead of an assertion in QList, so a missing node
// shows up as a failed comparison.
QVariantMap nodeAt(const QVariantMap& layout, int index) { return layout.value("nodes").toList().value(index).toMap(); }

QVariantList models(const QVariantMap& layout) { return layout.value("chapterModels").toList(); }

}  // namespace

// Qt Test runs the private slots as tests, except that the _data ones only supply rows. The two
// helpers stay outside that section so that they are not run as tests themselves. All fixtures
// share one temporary directory, which is removed with the object.
class Mp4AtomMapTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Incremented before each use (f1.m4a, f2.m4a and so on), so a test that builds two layouts
    // never reuses a file name.
    int m_files = 0;

    // Writes the bytes to a new file and inspects it with the hint fixed to "Mp4". A write failure
    // aborts the whole run through qFatal, because QVERIFY returns without a value and so does not
    // suit a function that returns a map.
    QVariantMap layoutOf(const QByteArray& bytes, const CancelToken& cancel = {})
    {
        const QString path = writeBytes(m_dir.path(), QStringLiteral("f%1.m4a").arg(++m_files), bytes);
        if (path.isEmpty())
            qFatal("cannot write fixture");
        return inspectContainerLayout(path, QStringLiteral("Mp4"), cancel);
    }

    // The file starts as a single mdat atom whose stored size means "up to the end of the file",
    // so it stays well formed at whatever length resize gives it. Growing the file this way needs
    // no 4 GiB buffer; a size of zero cuts the header off too and leaves an empty file.
    QString sparseFile(const QString& name, qint64 size)
    {
        const QString path = writeBytes(m_dir.path(), name, toEndAtom("mdat"));
        QFile file(path);
        if (path.isEmpty() || !file.resize(size))
            qFatal("cannot size fixture");
        return path;
    }

private slots:
    // Qt Test calls this first and runs no test function if it fails, so the tests can use m_dir
    // without checking it again.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void otherFormatsHaveNoMap_data()
    {
        QTest::addColumn<QString>("hint");
        QTest::newRow("empty") << QString();
        // Shows that the format hint is matched with case: "mp4" is not "Mp4".
        QTest::newRow("lower case") << QStringLiteral("mp4");
        QTest::newRow("flac") << QStringLiteral("Flac");
    }

    void otherFormatsHaveNoMap()
    {
        QFETCH(QString, hint);
        // The content is a well-formed atom and the name ends in .m4a, so only the hint can be the
        // reason for refusing a map.
        const QString path = writeBytes(m_dir.path(), QStringLiteral("hint.m4a"), atom("free"));
        const QVariantMap layout = inspectContainerLayout(path, hint, {});
        QCOMPARE(layout.value("status").toString(), QStringLiteral("unverified"));
        QCOMPARE(layout.value("detail").toString(), QStringLiteral("No byte-level atom map for this format."));
        QCOMPARE(layout.value("scope").toString(), QStringLiteral("MP4/QuickTime atom map only"));
        // A missing topologyStatus differs from a failed one: here no walk was started at all.
        QVERIFY(!layout.contains("topologyStatus"));
        QVERIFY(layout.value("nodes").toList().isEmpty());
        QVERIFY(layout.value("chapterModels").toList().isEmpty());
    }

    void fileSizeLimits_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("walked");
        QTest::newRow("empty") << qint64(0) << false;
        // 4294967296 is 2 to the power of 32, and the limit is inclusive. That size no longer fits
        // in 32 bits, so this row also covers 64-bit size handling.
        QTest::newRow("exactly 4 GiB") << qint64(4294967296LL) << true;
        QTest::newRow("one byte more") << qint64(4294967297LL) << false;
    }

    void fileSizeLimits()
    {
        QFETCH(qint64, size);
        QFETCH(bool, walked);
        const QString path = sparseFile(QStringLiteral("sparse.m4a"), size);
        const QVariantMap layout = inspectContainerLayout(path, QStringLiteral("Mp4"), {});
        // Removed before the checks, because a failing QCOMPARE returns at once and would leave a
        // file of about 4 GiB behind while the other tests run.
        QFile::remove(path);
        if (!walked) {
            QCOMPARE(layout.value("status").toString(), QStringLiteral("unverified"));
            QCOMPARE(layout.value("detail").toString(),
                     QStringLiteral("MP4 file is unreadable or outside the 4 GiB limit."));
            QVERIFY(!layout.contains("topologyStatus"));
            // Unlike the result for a foreign format, which does carry a scope text, a refused
            // file has none.
            QVERIFY(!layout.contains("scope"));
            return;
        }
        QCOMPARE(layout.value("status").toString(), QStringLiteral("passed"));
        QCOMPARE(nodeAt(layout, 0).value("size").toLongLong(), size);
        QCOMPARE(nodeAt(layout, 0).value("sizeEncoding").toString(), QStringLiteral("to-end"));
    }

    // A file that cannot be opened shares its detail text with one of a refused size, so callers
    // cannot tell the two apart by that text.
    void missingFileIsUnreadable()
    {
        const QVariantMap layout = inspectContainerLayout(m_dir.filePath("missing.m4a"), QStringLiteral("Mp4"), {});
        QCOMPARE(layout.value("detail").toString(),
                 QStringLiteral("MP4 file is unreadable or outside the 4 GiB limit."));
    }

    // The two status columns vary independently. A failed topology means the walk stopped early,
    // with status "unverified" if a display bound was hit and "failed" if the structure is broken.
    // With a passed topology, a bad chpl payload can still lower the status. The nodes column
    // counts what was kept up to the stop.
    void walkOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("topology");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("nodes");

        const QString passed = QStringLiteral("passed");
        const QString failed = QStringLiteral("failed");
        const QString unverified = QStringLiteral("unverified");
        // The number in the text covers entry and reference nodes as well as atoms, so it equals
        // the length of the node list.
        const auto counted = [](int n) {
            return QStringLiteral("%1 bounded atoms inspected; payloads are not universally validated.").arg(n);
        };
        const QString malformed =
            QStringLiteral("MP4 atom extents are bounded, but a chapter-list payload is malformed.");
        const QString unsupported = QStringLiteral("A recognized chapter representation uses an unsupported version.");
        const QString atomBound = QStringLiteral("MP4 atom display exceeds the 1,024-node bound");

        QTest::newRow("to-end atom at file level")
            << atom("ftyp", "M4A " + bigEndian32(0)) + toEndAtom("mdat", "abc") << passed << passed << counted(2) << 2;
        // Only moov is kept: an atom that breaks a rule gets no node of its own, while those
        // before it stay in the list.
        QTest::newRow("zero size inside moov") << atom("moov", toEndAtom("free")) << failed << failed
                                               << QStringLiteral("MP4 zero-size atom is not at file level") << 1;
        QTest::newRow("truncated header")
            << atom("free") + "abcd" << failed << failed << QStringLiteral("Truncated MP4 atom header at byte 8") << 1;
        // A stored size of 1 announces a 64-bit size after the type. Only three of its eight bytes
        // are present here.
        QTest::newRow("truncated extended size") << bigEndian32(1) + "mdat" + "abc" << failed << failed
                                                 << QStringLiteral("Truncated MP4 extended atom size") << 0;
        // An extended header takes 16 bytes, so a size of 15 would end inside it. Sizes that are
        // too small share the "exceeds its parent" text with those that are too large.
        QTest::newRow("extended size inside its header")
            << bigEndian32(1) + "free" + bigEndian64(15) << failed << failed
            << QStringLiteral("MP4 atom free exceeds its parent at byte 0") << 0;
        QTest::newRow("size below the header") << atom("free") + bigEndian32(4) + "skip" << failed << failed
                                               << QStringLiteral("MP4 atom skip exceeds its parent at byte 8") << 1;
        QTest::newRow("atom beyond the file") << bigEndian32(100) + "free" << failed << failed
                                              << QStringLiteral("MP4 atom free exceeds its parent at byte 0") << 0;
        // The moov ends at byte 16, but its child at byte 8 claims 16 bytes and would end at 24.
        // That is still inside the file, so only a check against the parent catches it.
        QTest::newRow("child overlaps its parent's end")
            << atom("moov", bigEndian32(16) + "free") + atom("free") << failed << failed
            << QStringLiteral("MP4 atom free exceeds its parent at byte 8") << 1;
        // A uuid atom needs 24 bytes: the 8-byte header and a 16-byte identifier. All 23 declared
        // bytes exist in the file, so the refusal comes from that minimum and not from a short
        // file.
        QTest::newRow("uuid of 23 bytes")
            << atom("free") + bigEndian32(23) + "uuid" + QByteArray(15, 'u') << failed << failed
            << QStringLiteral("MP4 atom uuid exceeds its parent at byte 8") << 1;
        QTest::newRow("uuid of 24 bytes")
            << atom("free") + atom("uuid", QByteArray(16, 'u')) << passed << passed << counted(2) << 2;
        QTest::newRow("1,024 atoms") << freeAtoms(1024) << passed << passed << counted(1024) << 1024;
        QTest::newRow("1,025 atoms") << freeAtoms(1025) << unverified << failed << atomBound << 1024;
        // 1,022 free atoms plus moov and udta fill the 1,024 places, so the innermost atom is one
        // too many. The bound counts across all levels, not per parent.
        QTest::newRow("1,025th atom nested")
            << freeAtoms(1022) + atom("moov", atom("udta", atom("free"))) << unverified << failed << atomBound << 1024;
        // Depth counts from 0, so thirteen nested atoms reach depth 12, the deepest allowed. The
        // next row puts one more atom at depth 13.
        QTest::newRow("depths 0 to 12") << nestedMoov(13, {}) << passed << passed << counted(13) << 13;
        QTest::newRow("a child at depth 13")
            << nestedMoov(13, atom("free")) << unverified << failed
            << QStringLiteral("MP4 atom nesting exceeds the 12-level inspection bound") << 13;
        // The payload "ab" is shorter than the four bytes of version and flags. With another atom
        // after it the walk is expected to go on; as the last atom of the file, in the next row,
        // it is a failure.
        QTest::newRow("short meta with bytes after it")
            << atom("moov", atom("udta", atom("meta", "ab")) + atom("free")) << passed << passed << counted(4) << 4;
        QTest::newRow("short meta at the end of the file")
            << atom("meta", "ab") << failed << failed << QStringLiteral("Truncated MP4 meta version/flags") << 1;
        // Five bytes are the whole version-0 header: four of version and flags and a one-byte
        // count, here zero. An empty list is valid.
        QTest::newRow("chpl v0 without chapters")
            << atom("chpl", QByteArray(5, '\0')) << passed << passed << counted(1) << 1;
        QTest::newRow("chpl v0 with a trailing byte")
            << atom("chpl", QByteArray(5, '\0') + "x") << failed << passed << malformed << 1;
        QTest::newRow("chpl v2") << atom("chpl", "\x02" + QByteArray(8, '\0')) << unverified << passed << unsupported
                                 << 1;
        // Where both problems occur, the unsupported version decides the status and detail even
        // though the corrupt list comes first.
        QTest::newRow("chpl v2 beside a corrupt chpl")
            << atom("chpl", QByteArray(5, '\0') + "x") + atom("chpl", "\x02" + QByteArray(8, '\0')) << unverified
            << passed << unsupported << 2;
        // The 1,000 free atoms and the chpl leave room for 23 of the 30 entries. Running out of
        // room fails the topology, unlike a malformed chpl payload.
        QTest::newRow("chpl entries beyond the node bound")
            << freeAtoms(1000) + chpl(1, numberedChapters(30)) << unverified << failed
            << QStringLiteral("MP4 chapter display exceeds the 1,024-node bound") << 1024;
        // Six bytes are not a whole number of 4-byte IDs. A bad chap extent fails the topology and
        // ends the walk, whereas a corrupt chpl does not.
        QTest::newRow("tref/chap of 6 bytes") << chapAtom("abcdef") << failed << failed
                                              << QStringLiteral("Invalid MP4 tref/chap track-reference extent") << 4;
        QTest::newRow("tref/chap of 1,028 bytes")
            << chapAtom(trackIds(257)) << failed << failed
            << QStringLiteral("Invalid MP4 tref/chap track-reference extent") << 4;
        // The largest accepted payload: 4 atoms and 256 reference nodes make 260.
        QTest::newRow("tref/chap of 1,024 bytes") << chapAtom(trackIds(256)) << passed << passed << counted(260) << 260;
        // After 1,000 free atoms and the four atoms of the path, 20 of the 40 IDs still fit.
        QTest::newRow("track IDs beyond the node bound")
            << freeAtoms(1000) + chapAtom(trackIds(40)) << unverified << failed
            << QStringLiteral("MP4 chapter reference display exceeds the 1,024-node bound") << 1024;
        // Two bytes would be an invalid reference extent, so passing proves that the payload was
        // not parsed. The next row shows the same for a tref that is not inside moov/trak.
        QTest::newRow("chap outside tref is an ordinary atom")
            << atom("moov", atom("chap", "ab")) << passed << passed << counted(2) << 2;
        QTest::newRow("tref at file level does not parse chap")
            << atom("tref", atom("chap", "ab")) << passed << passed << counted(2) << 2;
    }

    void walkOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, status);
        QFETCH(QString, topology);
        QFETCH(QString, detail);
        QFETCH(int, nodes);
        const QVariantMap layout = layoutOf(bytes);
        QCOMPARE(layout.value("status").toString(), status);
        QCOMPARE(layout.value("topologyStatus").toString(), topology);
        QCOMPARE(layout.value("detail").toString(), detail);
        QCOMPARE(layout.value("nodes").toList().size(), nodes);
        // The scope text is the same for each outcome, including walks that failed or stopped at a
        // bound.
        QCOMPARE(layout.value("scope").toString(),
                 QStringLiteral("MP4/QuickTime atom extents and recognized chapter-list/reference payloads. Unknown "
                                "atom payloads and chapter-track samples remain unverified."));
        // Node ids are list positions, and every entry keeps its parent's depth + 1.
        const QVariantList list = layout.value("nodes").toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QVariantMap node = list.at(i).toMap();
            QCOMPARE(node.value("id").toLongLong(), qint64(i));
            const int parent = node.value("parent").toInt();
            // File-level nodes have parent -1. Parents come before their children, which lets a
            // reader resolve depth and path in one forward pass.
            QVERIFY(parent < i);
            QCOMPARE(node.value("depth").toInt(), parent < 0 ? 0 : nodeAt(layout, parent).value("depth").toInt() + 1);
        }
    }

    void nodesRecordSizeEncodingsAndTypes()
    {
        // Covers both item forms under ilst: a type with a non-ASCII first byte that holds data,
        // and "----" with mean and name.
        const QByteArray ilst = atom("ilst", atom("\xA9nam", atom("data", bigEndian32(1) + bigEndian32(0) + "Song"))
                                                 + atom("----", atom("mean", "com.x") + atom("name", "key")));
        const QByteArray moov = extendedAtom("moov", atom("udta", atom("meta", bigEndian32(0) + ilst)));
        // The free atom inside this file-level atom is missing from the expected types. A type of
        // this form has its children listed under ilst but counts as a leaf here.
        const QByteArray bytes = moov + atom("\xA9xyz", atom("free")) + toEndAtom("mdat", QByteArray(10, 'm'));
        const QVariantMap layout = layoutOf(bytes);
        QCOMPARE(layout.value("status").toString(), QStringLiteral("passed"));

        QStringList types;
        for (const QVariant& node : layout.value("nodes").toList())
            types << node.toMap().value("type").toString();
        // List order is depth first, each parent directly before its contents. A type with a byte
        // outside printable ASCII appears as hex of all four bytes, so A9 followed by "nam"
        // becomes 0xa96e616d.
        QCOMPARE(types, QStringList({"moov", "udta", "meta", "ilst", "0xa96e616d", "data", "----", "mean", "name",
                                     "0xa978797a", "mdat"}));

        const QVariantMap moovNode = nodeAt(layout, 0);
        QCOMPARE(moovNode.value("sizeEncoding").toString(), QStringLiteral("extended"));
        QCOMPARE(moovNode.value("size").toLongLong(), qint64(moov.size()));
        QCOMPARE(moovNode.value("label").toString(), QStringLiteral("moov · %1 bytes").arg(moov.size()));
        QCOMPARE(moovNode.value("parent").toInt(), -1);
        QCOMPARE(moovNode.value("problem").toBool(), false);
        QVERIFY(!moovNode.contains("detail"));
        // Children of an extended atom start after its 16-byte header, those of meta after its version.
        QCOMPARE(nodeAt(layout, 1).value("offset").toLongLong(), qint64(16));
        // 16 for the extended moov header, 8 for udta, and 12 for meta, whose four version bytes
        // come between its header and its first child: byte 36.
        QCOMPARE(nodeAt(layout, 3).value("offset").toLongLong(), qint64(16 + 8 + 12));
        QCOMPARE(nodeAt(layout, 5).value("depth").toInt(), 5);
        QCOMPARE(nodeAt(layout, 9).value("sizeEncoding").toString(), QStringLiteral("standard"));

        const QVariantMap mdat = nodeAt(layout, 10);
        QCOMPARE(mdat.value("sizeEncoding").toString(), QStringLiteral("to-end"));
        // The stored size is zero, yet the node reports the resolved extent: 8 header bytes plus
        // 10 of payload, the last 18 bytes of the file.
        QCOMPARE(mdat.value("offset").toLongLong(), qint64(bytes.size() - 18));
        QCOMPARE(mdat.value("size").toLongLong(), qint64(18));
        QCOMPARE(mdat.value("label").toString(), QStringLiteral("mdat · 18 bytes"));
    }

    void parsedNeroListAddsEntryNodes()
    {
        // Two equal starts are accepted; only a start earlier than the one before it is an error.
        const QByteArray list = chpl(1, {{0, "Intro"}, {0, "Same start"}, {25000000, "Zwei \xC3\xBC"}});
        const QVariantMap layout = layoutOf(atom("moov", atom("udta", list)) + atom("free"));
        QCOMPARE(layout.value("status").toString(), QStringLiteral("passed"));

        const QVariantMap chplNode = nodeAt(layout, 2);
        QCOMPARE(chplNode.value("type").toString(), QStringLiteral("chpl"));
        QCOMPARE(chplNode.value("detail").toString(), QStringLiteral("Nero chapter list · 3 entries"));
        const QVariantMap single = layoutOf(atom("moov", atom("udta", chpl(1, {{0, "Only"}}))) + atom("free"));
        QCOMPARE(nodeAt(single, 2).value("detail").toString(), QStringLiteral("Nero chapter list · 1 entry"));
        const QVariantMap third = nodeAt(layout, 5);
        QCOMPARE(third.value("type").toString(), QStringLiteral("chpl-entry"));
        QCOMPARE(third.value("parent").toInt(), 2);
        QCOMPARE(third.value("depth").toInt(), 3);
        // The chpl starts at 16, then come its 8-byte atom header and the 9-byte version-1 list
        // header. Each entry has 9 fixed bytes (8 of start, 1 of title length) before its title,
        // so "Intro" takes 14 and "Same start" 19. The third entry is at byte 66.
        QCOMPARE(third.value("offset").toLongLong(), qint64(16 + 8 + 9 + 9 + 5 + 9 + 10));
        // The title length is in bytes, not characters: "Zwei ü" has six characters but seven
        // bytes in UTF-8.
        QCOMPARE(third.value("size").toInt(), 9 + 7);
        // 25,000,000 units of 100 ns are 2.5 seconds.
        QCOMPARE(third.value("label").toString(), QStringLiteral("Chapter 3 · 2.500 s · Zwei ü"));
        QCOMPARE(third.value("problem").toBool(), false);
        // Entries are not atoms and have no size field, so this key is left out.
        QVERIFY(!third.contains("sizeEncoding"));
        // Entry nodes are placed directly after their chpl, which moves the next atom from index 3
        // to index 6.
        QCOMPARE(nodeAt(layout, 6).value("type").toString(), QStringLiteral("free"));

        QCOMPARE(models(layout).size(), 1);
        const QVariantMap model = models(layout).first().toMap();
        QCOMPARE(model.value("kind").toString(), QStringLiteral("nero-chpl"));
        QCOMPARE(model.value("path").toString(), QStringLiteral("moov/udta/chpl"));
        QCOMPARE(model.value("status").toString(), QStringLiteral("parsed"));
        QCOMPARE(model.value("version").toInt(), 1);
        QCOMPARE(model.value("count").toLongLong(), qint64(3));
        const QVariantList chapters = model.value("chapters").toList();
        QCOMPARE(chapters.at(2).toMap().value("start100ns").toULongLong(), quint64(25000000));
        QCOMPARE(chapters.at(2).toMap().value("title").toString(), QStringLiteral("Zwei ü"));
        QCOMPARE(chapters.at(1).toMap().value("title").toString(), QStringLiteral("Same start"));
    }

    // The parsed column is the number of sound entries before the first error. Version is -1 where
    // the payload is shorter than the five-byte minimum header, even if its version byte is
    // present.
    void corruptNeroLists_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("parsed");

        const QByteArray v0 = QByteArray(4, '\0');
        // Version 1 has four more bytes between the flags and the count, so its count is at byte 8
        // of the payload and not at byte 4.
        const QByteArray v1 = "\x01" + QByteArray(7, '\0');
        QTest::newRow("header of 4 bytes")
            << QByteArray(4, '\0') << QStringLiteral("Truncated MP4 chpl chapter-list header at byte 24") << -1 << 0;
        QTest::newRow("version-1 header cut")
            << v1.left(6) << QStringLiteral("Truncated MP4 chpl version-1 header") << 1 << 0;
        QTest::newRow("version-1 header without count")
            << v1 << QStringLiteral("Missing MP4 chpl chapter count") << 1 << 0;
        // An entry needs at least nine bytes, and only four follow the count.
        QTest::newRow("entry cut by the end of the file")
            << v0 + "\x01" + bigEndian32(0) << QStringLiteral("Truncated MP4 chpl chapter entry 1") << 0 << 0;
        QTest::newRow("second start earlier")
            << v0 + "\x02" + chplEntries({{20, "a"}, {10, "b"}})
            << QStringLiteral("MP4 chpl chapter starts are out of order at entry 2") << 0 << 1;
        // The title claims ten bytes and three follow. The length and the text are separate
        // literals because "a", "b" and "c" are hex digits and would otherwise be read as part of
        // the \x escape.
        QTest::newRow("title beyond the atom")
            << v1 + "\x01" + bigEndian64(0) + "\x0A" + "abc"
            << QStringLiteral("MP4 chpl title exceeds its atom at entry 1") << 1 << 0;
        QTest::newRow("count above the entries")
            << v1 + "\x02" + chplEntries({{0, "a"}}) + bigEndian64(1) + "\x05"
            << QStringLiteral("MP4 chpl title exceeds its atom at entry 2") << 1 << 1;
        QTest::newRow("invalid UTF-8 title") << v0 + "\x01" + chplEntries({{0, "\xFF\xFE"}})
                                             << QStringLiteral("Invalid MP4 chpl title text at entry 1") << 0 << 0;
        // C0 80 is an overlong form of NUL, which strict UTF-8 forbids. A lenient decoder would
        // let it through.
        QTest::newRow("overlong UTF-8 title") << v0 + "\x01" + chplEntries({{0, QByteArray("\xC0\x80", 2)}})
                                              << QStringLiteral("Invalid MP4 chpl title text at entry 1") << 0 << 0;
        // The explicit length of 3 is needed, since a QByteArray built from a plain C string would
        // stop at the NUL.
        QTest::newRow("title with NUL") << v1 + "\x02" + chplEntries({{0, "ok"}, {5, QByteArray("a\0b", 3)}})
                                        << QStringLiteral("Invalid MP4 chpl title text at entry 2") << 1 << 1;
        // The entry itself is sound and is kept, although the bytes after it make the list
        // corrupt.
        QTest::newRow("bytes after the last entry")
            << v0 + "\x01" + chplEntries({{0, "a"}}) + "zz" << QStringLiteral("MP4 chpl has unexpected trailing bytes")
            << 0 << 1;
    }

    void corruptNeroLists()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, detail);
        QFETCH(int, version);
        QFETCH(int, parsed);
        // The list is the last atom of the file, at moov/udta/chpl (offset 16).
        const QByteArray list = atom("chpl", payload);
        const QVariantMap layout = layoutOf(atom("moov", atom("udta", list)));
        QCOMPARE(layout.value("status").toString(), QStringLiteral("failed"));
        QCOMPARE(layout.value("topologyStatus").toString(), QStringLiteral("passed"));

        const QVariantMap node = nodeAt(layout, 2);
        QCOMPARE(node.value("problem").toBool(), true);
        QCOMPARE(node.value("detail").toString(), detail);
        // The three atoms moov, udta and chpl, plus one node for each entry read before the error.
        QCOMPARE(layout.value("nodes").toList().size(), 3 + parsed);

        QCOMPARE(models(layout).size(), 1);
        const QVariantMap model = models(layout).first().toMap();
        QCOMPARE(model.value("status").toString(), QStringLiteral("corrupt"));
        QCOMPARE(model.value("detail").toString(), detail);
        QCOMPARE(model.value("version").toInt(), version);
        // The count reports entries actually read, not the count byte in the file: the row that
        // declares two but holds one complete entry gives 1.
        QCOMPARE(model.value("count").toLongLong(), qint64(parsed));
        QCOMPARE(model.value("chapters").toList().size(), parsed);
        QCOMPARE(model.value("offset").toLongLong(), qint64(16));
        QCOMPARE(model.value("size").toLongLong(), qint64(list.size()));
    }

    void corruptListDoesNotStopTheWalk()
    {
        const QByteArray bad = atom("chpl", QByteArray(4, '\0') + "\x01" + chplEntries({{0, "\xFF"}}));
        const QVariantMap layout =
            layoutOf(atom("moov", atom("udta", bad) + atom("trak", atom("tref", atom("chap", bigEndian32(2))))));
        QCOMPARE(layout.value("status").toString(), QStringLiteral("failed"));
        // The bad entry adds no node, so the seven are moov, udta, chpl, trak, tref, chap and one
        // chap-ref.
        QCOMPARE(layout.value("nodes").toList().size(), 7);
        QCOMPARE(models(layout).size(), 2);
        QCOMPARE(models(layout).at(1).toMap().value("kind").toString(), QStringLiteral("quicktime-track-reference"));
    }

    void trackReferenceIsParsed()
    {
        // 4,000,000,000 is above the signed 32-bit maximum of 2,147,483,647 and would turn
        // negative if IDs were read as signed.
        const QVariantMap layout = layoutOf(chapAtom(bigEndian32(2) + bigEndian32(4000000000U)));
        QCOMPARE(layout.value("status").toString(), QStringLiteral("passed"));
        QCOMPARE(nodeAt(layout, 3).value("detail").toString(),
                 QStringLiteral("Chapter track reference · IDs 2, 4000000000"));
        const QVariantMap second = nodeAt(layout, 5);
        QCOMPARE(second.value("type").toString(), QStringLiteral("chap-ref"));
        QCOMPARE(second.value("parent").toInt(), 3);
        QCOMPARE(second.value("depth").toInt(), 4);
        // The payload of chap starts at 24 + 8 = 32, so its second ID is at 36.
        QCOMPARE(second.value("offset").toLongLong(), qint64(36));
        QCOMPARE(second.value("size").toInt(), 4);
        QCOMPARE(second.value("label").toString(), QStringLiteral("Chapter track ID 4000000000"));

        const QVariantMap model = models(layout).first().toMap();
        QCOMPARE(model.value("kind").toString(), QStringLiteral("quicktime-track-reference"));
        QCOMPARE(model.value("path").toString(), QStringLiteral("moov/trak/tref/chap"));
        // The fixture has no track with either ID, so a passed layout does not mean that the
        // referenced chapter tracks exist.
        QCOMPARE(model.value("status").toString(), QStringLiteral("references-only"));
        QCOMPARE(model.value("count").toLongLong(), qint64(2));
        QCOMPARE(model.value("trackIds").toList().at(1).toULongLong(), quint64(4000000000U));
    }

    void cancelledWalkIsUnverified()
    {
        const CancelToken token = makeCancelToken();
        // Set before the walk begins, so the result does not depend on timing. Cancelling yields
        // an ordinary layout with the same pair of statuses as hitting a bound.
        token->store(true);
        const QVariantMap layout = layoutOf(freeAtoms(3), token);
        QCOMPARE(layout.value("status").toString(), QStringLiteral("unverified"));
        QCOMPARE(layout.value("topologyStatus").toString(), QStringLiteral("failed"));
        QCOMPARE(layout.value("detail").toString(), QStringLiteral("Cancelled MP4 atom inspection"));
    }

    void typeTexts()
    {
        QCOMPARE(atomTypeText("moov"), QStringLiteral("moov"));
        // Space (0x20) and tilde (0x7E) are the ends of the printable range; the two cases below
        // use 0x1F and 0x7F, the bytes just outside it. The literals there are split because "c"
        // is a hex digit and would extend the escape.
        QCOMPARE(atomTypeText(" ~a~"), QStringLiteral(" ~a~"));
        QCOMPARE(atomTypeText(QByteArray("ab\x1F"
                                         "c")),
                 QStringLiteral("0x61621f63"));
        QCOMPARE(atomTypeText(QByteArray("ab\x7F"
                                         "c")),
                 QStringLiteral("0x61627f63"));
    }

    // Real ffmpeg files: the layout passes, and the Nero list agrees with mutagen.
    void ffmpegChapteredFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("nero");
        QTest::newRow("m4a") << QStringLiteral("plain.m4a") << QStringList() << true;
        // With faststart the moov atom precedes the media data, so the walker meets the chapter
        // atoms early in the file.
        QTest::newRow("m4a, moov first") << QStringLiteral("fast.m4a") << QStringList({"-movflags", "+faststart"})
                                         << true;
        QTest::newRow("m4b") << QStringLiteral("book.m4b") << QStringList() << true;
        QTest::newRow("without Nero list")
            << QStringLiteral("nochpl.m4a") << QStringList({"-movflags", "+disable_chpl"}) << false;
    }

    void ffmpegChapteredFiles()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, arguments);
        QFETCH(bool, nero);
        // The titles cover multi-byte UTF-8, an empty title and a percent sign.
        const QStringList titles{"Intro", "Zweiter Teil \xC3\xBC", "", "Outro 100%"};
        const QString path = chapteredMp4(m_dir.path(), name, titles, arguments);
        // No file means a failed row, not a skipped one.
        QVERIFY(!path.isEmpty());
        const QVariantMap layout = inspectContainerLayout(path, QStringLiteral("Mp4"), {});
        QCOMPARE(layout.value("status").toString(), QStringLiteral("passed"));
        QCOMPARE(layout.value("topologyStatus").toString(), QStringLiteral("passed"));

        QVariantMap list;
        QVariantMap reference;
        // Models are sorted by kind because their order follows the file. If a kind occurred
        // twice, the later model would replace the earlier one.
        for (const QVariant& value : models(layout)) {
            const QVariantMap model = value.toMap();
            (model.value("kind").toString() == QLatin1String("nero-chpl") ? list : reference) = model;
        }
        QCOMPARE(reference.value("path").toString(), QStringLiteral("moov/trak/tref/chap"));
        QCOMPARE(reference.value("trackIds").toList(), QVariantList({2U}));

        const QJsonArray peer = mutagenChapters(path);
        QCOMPARE(list.isEmpty(), !nero);
        // Without the Nero list mutagen is expected to find no chapters, while the track reference
        // checked above must still be there.
        QCOMPARE(peer.size(), nero ? titles.size() : 0);
        if (!nero)
            return;
        QCOMPARE(list.value("path").toString(), QStringLiteral("moov/udta/chpl"));
        QCOMPARE(list.value("version").toInt(), 1);
        const QVariantList chapters = list.value("chapters").toList();
        QCOMPARE(chapters.size(), peer.size());
        for (qsizetype i = 0; i < chapters.size(); ++i) {
            const QVariantMap chapter = chapters.at(i).toMap();
            QCOMPARE(chapter.value("title").toString(), peer.at(i).toArray().at(1).toString());
            QCOMPARE(chapter.value("title").toString(), titles.at(i));
            // Each mutagen entry is a pair of start in seconds and title. Dividing by 1e7 turns
            // 100 ns units into seconds, and the tolerance of one microsecond equals ten units.
            QVERIFY(
                qAbs(double(chapter.value("start100ns").toULongLong()) / 1e7 - peer.at(i).toArray().at(0).toDouble())
                < 1e-6);
        }
    }
};

// The guiless main runs on QCoreApplication, so no display is needed. The moc include must follow
// the class, because Q_OBJECT is used in a .cpp file and not in a header.
QTEST_GUILESS_MAIN(Mp4AtomMapTest)
#include "tst_mp4_atom_map.moc"
