// The rich run's DSD fixtures as other readers see them: the DSF it builds
// is the mono DSD64 file ffprobe and mutagen read, and the read-only
// variants it seeds differ from the files they come from in one byte only,
// or are not made at all when the chunk that byte belongs to has moved.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <functional>

#include "scripted/rich_dsd_fixtures.h"

using namespace sablecrest::scripted;

using Seeder = std::function<QByteArray(const QByteArray&)>;
// Makes the std::function type known to the meta-type system, so that addColumn and QFETCH can
// carry a seeder as test data.
Q_DECLARE_METATYPE(Seeder)

namespace {

// The JSON a peer prints, or an empty object when it fails.
QJsonObject peerJson(const QString& program, const QStringList& arguments)
{
    // Every failure ends in an empty object. Its missing values read as 0 or an empty string, so
    // the callers' comparisons with real rates and counts fail there, after the warning has shown
    // the peer's own error text.
    QProcess process;
    process.start(program, arguments);
    // waitForFinished is also false when the program could not be started. The exit status is
    // tested before the exit code because the code means nothing after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s: %s", qPrintable(program), process.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

QByteArray bigEndian64(quint64 value)
{
    // The eight bytes have no terminator and mostly hold zeros, so the length is passed explicitly
    // below.
    char raw[8];
    qToBigEndian(value, raw);
    return QByteArray(raw, 8);
}

// A DSDIFF chunk is a four-byte ID, a big-endian 64-bit size and the payload, padded to an even
// length. The size leaves the pad byte out: the CMPR payload is 4 + 1 + 14 = 19 bytes, its size
// field says 19, and the chunk takes 12 + 20 = 32 bytes.
QByteArray dffChunk(const QByteArray& id, const QByteArray& payload)
{
    QByteArray chunk = id + bigEndian64(quint64(payload.size())) + payload;
    if (payload.size() % 2)
        chunk.append('\0');
    return chunk;
}

// A small mono DSDIFF file: FVER 1.5.0.0, PROP with rate, channel and
// compression, 4,096 bytes of sound data.
QByteArray smallDff()
{
    const QByteArray rate = QByteArray::fromHex("002b1100");  // 2,822,400
    const QByteArray channels = QByteArray::fromHex("0001") + "C   ";
    const QByteArray properties = "SND " + dffChunk("FS  ", rate) + dffChunk("CHNL", channels)
                                  + dffChunk("CMPR", "DSD " + QByteArray(1, char(14)) + "not compressed");
    // FVER has to come first: after FRM8, the size and the form type it starts at 4 + 8 + 4 = 16,
    // which puts its version bytes 01 05 00 00 at 28 to 31.
    const QByteArray body = dffChunk("FVER", QByteArray::fromHex("01050000")) + dffChunk("PROP", properties)
                            + dffChunk("DSD ", QByteArray(4096, char(0x69)));
    // The form size counts the four bytes of the form type and the body, but not the FRM8 ID or
    // the size field itself.
    return "FRM8" + bigEndian64(quint64(body.size() + 4)) + "DSD " + body;
}

// Returns the path written, or an empty string on failure. The folder must exist already, as QFile
// creates none. The file is closed on return, so a peer started afterwards sees all the bytes.
QString writeScratch(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return file.fileName();
}

}  // namespace

class TestRichDsdFixtures : public QObject {
    Q_OBJECT

private:
    // Shared by the tests, which write under different names and so do not depend on their order.
    QTemporaryDir m_dir;

private slots:
    void dsfFixtureIsMonoDsd64ForPeers()
    {
        const QByteArray bytes = buildIsolatedDsfFixture();
        // The 28-byte DSD chunk, the 52-byte fmt chunk and the 12-byte data header make 92 bytes,
        // followed by 286,720 bytes of sound.
        QCOMPARE(bytes.size(), 286812);
        // DSF numbers are little-endian, unlike those of DSDIFF. Offset 12 holds the total file
        // size, and offset 20 the position of the metadata, where 0 means there is no tag.
        QCOMPARE(qFromLittleEndian<quint64>(bytes.constData() + 12), quint64(bytes.size()));
        QCOMPARE(qFromLittleEndian<quint64>(bytes.constData() + 20), quint64(0));
        const QString path = writeScratch(m_dir, QStringLiteral("fixture.dsf"), bytes);
        QVERIFY(!path.isEmpty());

        // ffprobe gives DSD streams the byte rate: 352,800 bytes of eight
        // one-bit samples each second are 2,822,400 Hz.
        const QJsonObject probed = peerJson(QStringLiteral("ffprobe"),
                                            {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                             "stream=codec_name,sample_rate,channels,duration", "-of", "json", path});
        const QJsonObject stream = probed.value("streams").toArray().first().toObject();
        QCOMPARE(stream.value("codec_name").toString(), QStringLiteral("dsd_lsbf_planar"));
        QCOMPARE(stream.value("sample_rate").toString().toInt() * 8, 2822400);
        QCOMPARE(stream.value("channels").toInt(), 1);
        // 2,293,760 samples at 2,822,400 Hz last 0.812698 seconds.
        QCOMPARE(stream.value("duration").toString(), QStringLiteral("0.812698"));

        const QJsonObject read = peerJson(
            QStringLiteral("/usr/bin/python3"),
            {"-c",
             "import sys, json\nfrom mutagen.dsf import DSF\ni = DSF(sys.argv[1]).info\n"
             "print(json.dumps({'rate': i.sample_rate, 'channels': i.channels, 'bits': i.bits_per_sample,"
             " 'samples': round(i.length * i.sample_rate)}))",
             path});
        QCOMPARE(read.value("rate").toInt(), 2822400);
        QCOMPARE(read.value("channels").toInt(), 1);
        QCOMPARE(read.value("bits").toInt(), 1);
        // One bit per sample: 286,720 bytes of sound times 8. The script rounds length times rate
        // to get back from seconds to a whole count.
        QCOMPARE(read.value("samples").toInteger(), 2293760);
    }

    void seedChangesOneByte_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<Seeder>("seed");
        QTest::addColumn<int>("offset");
        QTest::addColumn<char>("value");
        QTest::newRow("dsf reserved field")
            << buildIsolatedDsfFixture() << Seeder(seedDsfReservedFixture) << 76 << char(1);
        // FVER's payload starts at 16 + 12 = 28, so offset 29 is the second version byte, which
        // goes from 5 to 6.
        QTest::newRow("dff format version") << smallDff() << Seeder(seedDffFutureFixture) << 29 << char(6);
    }

    void seedChangesOneByte()
    {
        QFETCH(QByteArray, source);
        QFETCH(Seeder, seed);
        QFETCH(int, offset);
        QFETCH(char, value);

        const QByteArray seeded = seed(source);
        QCOMPARE(seeded.size(), source.size());
        QCOMPARE(seeded.at(offset), value);
        // Without this a seeder that returned its input unchanged could pass.
        QVERIFY(source.at(offset) != value);
        // The bytes before and after the offset are compared separately, which leaves the seeded
        // byte as the one difference.
        QCOMPARE(seeded.first(offset), source.first(offset));
        QCOMPARE(seeded.sliced(offset + 1), source.sliced(offset + 1));
    }

    void dffSourceIsReadByMutagen()
    {
        // The small DFF of the seed cases is a DSDIFF file for mutagen, so
        // the FVER chunk the seed finds at offset 16 is a real one.
        const QString path = writeScratch(m_dir, QStringLiteral("small.dff"), smallDff());
        QVERIFY(!path.isEmpty());
        const QJsonObject read =
            peerJson(QStringLiteral("/usr/bin/python3"),
                     {"-c",
                      "import sys, json\nfrom mutagen.dsdiff import DSDIFF\ni = DSDIFF(sys.argv[1]).info\n"
                      "print(json.dumps({'rate': i.sample_rate, 'channels': i.channels}))",
                      path});
        QCOMPARE(read.value("rate").toInt(), 2822400);
        QCOMPARE(read.value("channels").toInt(), 1);
    }

    void seedRefusesMovedLayout_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<Seeder>("seed");
        const QByteArray dsf = buildIsolatedDsfFixture();
        const QByteArray dff = smallDff();
        // Each row edits its own copy, so dsf and dff stay intact for the rows below. Four zeros
        // at 28 push the fmt chunk to 32.
        QTest::newRow("dsf fmt chunk moved") << QByteArray(dsf).insert(28, QByteArray(4, '\0'))
                                             << Seeder(seedDsfReservedFixture);
        // Offset 32 is the low byte of the fmt chunk's size, after its four-byte ID at 28: 52
        // becomes 64.
        QTest::newRow("dsf fmt chunk resized") << QByteArray(dsf).replace(32, 1, "\x40", 1)
                                               << Seeder(seedDsfReservedFixture);
        // Offsets 0 to 75 remain, one byte too few to reach offset 76.
        QTest::newRow("dsf cut before the reserved byte") << dsf.first(76) << Seeder(seedDsfReservedFixture);
        // The COMT chunk is 12 + 2 = 14 bytes long, so FVER moves from 16 to 30.
        QTest::newRow("dff version chunk moved") << QByteArray(dff).insert(16, dffChunk("COMT", "xx"))
                                                 << Seeder(seedDffFutureFixture);
        QTest::newRow("dff not a DSD form") << QByteArray(dff).replace(12, 4, "DST ") << Seeder(seedDffFutureFixture);
        QTest::newRow("dsf given as dff") << dsf << Seeder(seedDffFutureFixture);
        QTest::newRow("empty") << QByteArray() << Seeder(seedDsfReservedFixture);
    }

    void seedRefusesMovedLayout()
    {
        QFETCH(QByteArray, source);
        QFETCH(Seeder, seed);
        // A seeder reports refusal by returning an empty array.
        QVERIFY(seed(source).isEmpty());
    }

    void dffFixtureLiesInFormatsBesideSmokeFolder()
    {
        // The kit's layout: smoke/smoke.mp3 and formats/ side by side.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("kit/smoke")));
        // writeScratch creates no folders, so this one must be made first.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("kit/formats")));
        const QString fixture =
            writeScratch(m_dir, QStringLiteral("kit/formats/Sablecrest Test - DFF Native.dff"), smallDff());
        QVERIFY(!fixture.isEmpty());
        // smoke.mp3 itself is not created here; the lookup has to work from its path alone.
        const QString found = dffFormatFixturePath(m_dir.filePath(QStringLiteral("kit/smoke/smoke.mp3")));
        // Canonical paths make differently spelled routes to one file equal. A path that does not
        // exist gives an empty string, which cannot match the fixture just written.
        QCOMPARE(QFileInfo(found).canonicalFilePath(), QFileInfo(fixture).canonicalFilePath());
    }
};

QTEST_GUILESS_MAIN(TestRichDsdFixtures)
#include "tst_rich_dsd_fixtures.moc"
