// The read-only variants of the rich run's container stages: an MP4 whose
// first tag value carries locale 1 and a CAF whose file flags are 1, each
// made from a file by changing one byte. Generated files are seeded and read
// back by walking their structure in Python (the MP4 atom tree, the CAF file
// header) and by mutagen; layouts without the byte are refused with the run's
// message and left as they were.

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "open_fixtures.h"
#include "scripted/rich_container_fixtures.h"

using namespace sablecrest::scripted;

namespace {

const QString kMp4Refusal = QStringLiteral("Cannot locate MP4 locale fixture header");
const QString kCafRefusal = QStringLiteral("Cannot prepare CAF flag fixture");

// Walks the atom tree to the first item of moov/udta/meta/ilst and its first
// "data" atom: the offset of the locale's last byte, the locale, and the tag
// keys mutagen reads.
const char* kMp4Probe = R"(
import json, struct, sys, mutagen.mp4
data = open(sys.argv[1], 'rb').read()
def children(start, end):
    while start + 8 <= end:
        size, kind = struct.unpack('>I4s', data[start:start + 8])
        yield start, size, kind
        start += size
def child(start, end, name):
    return next((s, z) for s, z, k in children(start, end) if k == name)
moov = child(0, len(data), b'moov')
udta = child(moov[0] + 8, sum(moov), b'udta')
meta = child(udta[0] + 8, sum(udta), b'meta')
ilst = child(meta[0] + 12, sum(meta), b'ilst')
item = next(children(ilst[0] + 8, sum(ilst)))
value = child(item[0] + 8, item[0] + item[1], b'data')
locale = struct.unpack('>I', data[value[0] + 12:value[0] + 16])[0]
print(json.dumps({'offset': value[0] + 15, 'locale': locale,
                  'keys': sorted(mutagen.mp4.MP4(sys.argv[1]).tags.keys())}))
)";

// The CAF file header: file type, version and flags.
const char* kCafProbe = R"(
import json, struct, sys
kind, version, flags = struct.unpack('>4sHH', open(sys.argv[1], 'rb').read(8))
print(json.dumps({'type': kind.decode('latin-1'), 'version': version, 'flags': flags}))
)";

QVariantMap probe(const char* script, const QString& path)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
    if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        qWarning("%s", python.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).toVariant().toMap();
}

// The offsets at which two arrays of the same size differ.
QList<qsizetype> differences(const QByteArray& a, const QByteArray& b)
{
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < qMin(a.size(), b.size()); ++i)
        if (a.at(i) != b.at(i))
            offsets.append(i);
    return offsets;
}

QByteArray atom(const char* kind, const QByteArray& payload)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(8 + payload.size()), bytes.data());
    return bytes + kind + payload;
}

}  // namespace

class TestRichContainerFixtures : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The seeded MP4 differs from its source in the last byte of the first
    // value's locale only, that locale reads as 1, and the tag still reads.
    void mp4LocaleSeed()
    {
        const QString source = fixtures::renderTone(m_dir.path(), QStringLiteral("source.m4a"),
                                                    {"-c:a", "aac", "-metadata", "title=Seed", "-metadata", "artist=A"});
        QVERIFY(!source.isEmpty());
        const QByteArray original = fixtures::readAll(source);
        const QVariantMap before = probe(kMp4Probe, source);
        QCOMPARE(before.value("locale").toInt(), 0);

        QByteArray seeded = original;
        QCOMPARE(seedMp4Locale(seeded), QString());
        QCOMPARE(seeded.size(), original.size());
        QCOMPARE(differences(original, seeded), QList<qsizetype>{before.value("offset").toLongLong()});

        const QString seededPath = m_dir.filePath(QStringLiteral("seeded.m4a"));
        QVERIFY(fixtures::writeAll(seededPath, seeded));
        const QVariantMap after = probe(kMp4Probe, seededPath);
        QCOMPARE(after.value("locale").toInt(), 1);
        QCOMPARE(after.value("keys"), before.value("keys"));
        QVERIFY(after.value("keys").toStringList().contains(QStringLiteral("\u00a9nam")));
    }

    // The seeded CAF differs from its source in byte 7 only: the file flags
    // read 1, type and version stay.
    void cafFlagsSeed()
    {
        const QString source = fixtures::renderTone(m_dir.path(), QStringLiteral("source.caf"), {"-c:a", "pcm_s16le"});
        QVERIFY(!source.isEmpty());
        const QByteArray original = fixtures::readAll(source);
        const QVariantMap before = probe(kCafProbe, source);
        QCOMPARE(before.value("flags").toInt(), 0);

        QByteArray seeded = original;
        QCOMPARE(seedCafFlags(seeded), QString());
        QCOMPARE(seeded.size(), original.size());
        QCOMPARE(differences(original, seeded), QList<qsizetype>{7});

        const QString seededPath = m_dir.filePath(QStringLiteral("seeded.caf"));
        QVERIFY(fixtures::writeAll(seededPath, seeded));
        const QVariantMap after = probe(kCafProbe, seededPath);
        QCOMPARE(after.value("type").toString(), QStringLiteral("caff"));
        QCOMPARE(after.value("version"), before.value("version"));
        QCOMPARE(after.value("flags").toInt(), 1);
    }

    // Layouts without the byte where the rule puts it: refused with the
    // run's message, the bytes untouched. The last rows are the smallest
    // layouts that still hold it.
    void layouts_data()
    {
        QTest::addColumn<bool>("mp4");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qsizetype>("seededAt");

        const QByteArray value = atom("data", QByteArray::fromHex("00000001" "00000000") + "Seed");
        const QByteArray list = atom("ilst", atom("\xa9nam", value));
        QTest::newRow("mp4 without ilst") << true << atom("moov", atom("udta", value)) << kMp4Refusal << qsizetype(-1);
        QTest::newRow("mp4 with data only before ilst")
            << true << value + atom("ilst", atom("free", {})) << kMp4Refusal << qsizetype(-1);
        QTest::newRow("mp4 ilst without data") << true << atom("ilst", atom("\xa9nam", atom("name", "x")))
                                               << kMp4Refusal << qsizetype(-1);
        QTest::newRow("mp4 locale past the end")
            << true << QByteArray("ilst") + QByteArray("data") + QByteArray(7, '\0') << kMp4Refusal << qsizetype(-1);
        QTest::newRow("caf shorter than its header") << false << QByteArray("caff\0\1\0", 7) << kCafRefusal
                                                     << qsizetype(-1);
        QTest::newRow("caf of another type") << false << list << kCafRefusal << qsizetype(-1);
        QTest::newRow("mp4 locale as the last byte")
            << true << QByteArray("ilst") + QByteArray("data") + QByteArray(8, '\0') << QString() << qsizetype(15);
        QTest::newRow("mp4 ilst item") << true << list << QString() << qsizetype(8 + 8 + 15);
        QTest::newRow("caf header alone") << false << QByteArray("caff\0\1\0\0", 8) << QString() << qsizetype(7);
    }

    void layouts()
    {
        QFETCH(bool, mp4);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QFETCH(qsizetype, seededAt);

        QByteArray seeded = bytes;
        QCOMPARE(mp4 ? seedMp4Locale(seeded) : seedCafFlags(seeded), message);
        if (seededAt < 0) {
            QCOMPARE(seeded, bytes);
            return;
        }
        QCOMPARE(differences(bytes, seeded), QList<qsizetype>{seededAt});
        QCOMPARE(seeded.at(seededAt), char(1));
    }
};

QTEST_GUILESS_MAIN(TestRichContainerFixtures)
#include "tst_rich_container_fixtures.moc"
