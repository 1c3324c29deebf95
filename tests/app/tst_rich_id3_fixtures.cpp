// The bytes the rich run's ID3 stages build for themselves, read back by
// mutagen: the conversion fixture keeps the source tag and its audio and adds
// a UTF-8 TMOO frame; the ID3v1.1 tail says what the trailing-tag stage
// expects; the legacy tag is an unsynchronised ID3v2.2 tag with the text
// frames and the picture intact.

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include "document_fixtures.h"
#include "open_fixtures.h"
#include "scripted/rich_id3_fixtures.h"

using namespace sablecrest::scripted;

namespace {

QByteArray pngOf(const char* colour)
{
    QImage image(128, 128, QImage::Format_RGB32);
    image.fill(QColor(QLatin1String(colour)));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

class TestRichId3Fixtures : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // MPEG audio frames without any tag.
    QByteArray m_audio;

    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString audio = fixtures::renderLavfi(m_dir.path(), "tone.mp3", "sine=frequency=440:duration=0.5",
                                                    {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"});
        QVERIFY(!audio.isEmpty());
        m_audio = fixtures::readAll(audio);
        QVERIFY(quint8(m_audio.at(0)) == 0xff);
    }

    // The saved MP3 (an ID3v2.4 tag without padding, as the app writes it;
    // here written by mutagen) gains one TMOO frame at the end of its tag;
    // the frames and the audio behind the tag stay as they were, and the
    // audio offset is where mutagen sees the tag end.
    void conversionFixtureAddsMoodToTheSourceTag()
    {
        const QString source = path("saved.mp3");
        QVERIFY(writeFile(source, m_audio));
        const QVariant tagged = fixtures::mutagenJson(
            "from mutagen.id3 import TPE1, TIT3\n"
            "t = ID3()\n"
            "t.add(TPE1(encoding=3, text=['First Artist', 'Second Artist 日本語']))\n"
            "t.add(TIT3(encoding=1, text=['Subtitle']))\n"
            "t.save(sys.argv[1], v2_version=4, padding=lambda info: 0)\n"
            "print(json.dumps([ID3(sys.argv[1]).size]))",
            source);
        QVERIFY(tagged.isValid());
        const qint64 audioOffset = tagged.toList().value(0).toLongLong();
        const QByteArray saved = fixtures::readAll(source);
        QCOMPARE(saved.mid(audioOffset), m_audio);

        const ConversionFixture fixture = buildConversionFixture(saved, audioOffset);
        QCOMPARE(fixture.bytes.size(), saved.size() + 16);
        QCOMPARE(fixture.audioOffset, audioOffset + 16);
        QCOMPARE(fixture.bytes.mid(fixture.audioOffset), m_audio);
        const QString converted = path("Conversion review.mp3");
        QVERIFY(writeFile(converted, fixture.bytes));

        const QVariantMap read = fixtures::mutagenJson(
            "import mutagen.mp3\n"
            "t = ID3(sys.argv[1])\n"
            "m = t.getall('TMOO')[0]\n"
            "print(json.dumps({'version': list(t.version), 'size': t.size, 'mood': m.text, 'encoding': int(m.encoding),"
            " 'artist': t.getall('TPE1')[0].text, 'subtitle': t.getall('TIT3')[0].text,"
            " 'frames': sorted(t.keys()), 'seconds': mutagen.mp3.MP3(sys.argv[1]).info.length}))",
            converted).toMap();
        QCOMPARE(read.value("version").toList(), (QVariantList{2, 4, 0}));
        QCOMPARE(read.value("size").toLongLong(), fixture.audioOffset);
        QCOMPARE(read.value("mood").toStringList(), QStringList{"Happy"});
        QCOMPARE(read.value("encoding").toInt(), 3);
        QCOMPARE(read.value("artist").toStringList(), (QStringList{"First Artist", "Second Artist 日本語"}));
        QCOMPARE(read.value("subtitle").toStringList(), QStringList{"Subtitle"});
        QCOMPARE(read.value("frames").toStringList(), (QStringList{"TIT3", "TMOO", "TPE1"}));
        QVERIFY(read.value("seconds").toDouble() > 0.4);
    }

    // A file without a leading tag before the audio offset makes no fixture.
    void conversionFixtureNeedsALeadingTag()
    {
        QVERIFY(buildConversionFixture(m_audio, 0).bytes.isEmpty());
        QVERIFY(buildConversionFixture(m_audio, 100).bytes.isEmpty());
        const QByteArray tagged = QByteArray("ID3") + QByteArray::fromHex("04000000000000") + m_audio;
        QVERIFY(buildConversionFixture(tagged, tagged.size() + 1).bytes.isEmpty());
        QVERIFY(!buildConversionFixture(tagged, 10).bytes.isEmpty());
    }

    // mutagen's ID3v1 reader, on the tail alone and behind the audio.
    void secondaryTailReadsAsId3v11()
    {
        const QByteArray tail = buildSecondaryId3v1Tail();
        QCOMPARE(tail.size(), 128);
        const QString file = path("Secondary review.mp3");
        QVERIFY(writeFile(file, m_audio + tail));
        const QVariantMap read = fixtures::mutagenJson(
            "from mutagen.id3 import ParseID3v1\n"
            "import mutagen.mp3\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "v1 = {k: str(v) for k, v in ParseID3v1(data[-128:]).items()}\n"
            "m = mutagen.mp3.MP3(sys.argv[1])\n"
            "print(json.dumps({'v1': v1, 'version': list(m.tags.version), 'genres': m.tags.getall('TCON')[0].genres}))",
            file).toMap();
        QCOMPARE(read.value("v1").toMap(), (QVariantMap{{"TIT2", "Legacy title"},
                                                        {"TDRC", "1998"},
                                                        {"TRCK", "7"},
                                                        {"TCON", "17"}}));
        QCOMPARE(read.value("version").toList(), (QVariantList{1, 1}));
        QCOMPARE(read.value("genres").toStringList(), QStringList{"Rock"});

        const QByteArray older = buildOlderId3v1Tail();
        QCOMPARE(older.size(), 128);
        QCOMPARE(older.left(8), QByteArray("TAGOlder"));
        QCOMPARE(older.mid(8), QByteArray(120, '\0'));
    }

    void unsynchronisation_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("FF ends the data") << QByteArray::fromHex("41ff") << QByteArray::fromHex("41ff00");
        QTest::newRow("FF 00") << QByteArray::fromHex("ff0041") << QByteArray::fromHex("ff000041");
        QTest::newRow("FF E0") << QByteArray::fromHex("ffe0") << QByteArray::fromHex("ff00e0");
        QTest::newRow("FF FB") << QByteArray::fromHex("fffb90") << QByteArray::fromHex("ff00fb90");
        QTest::newRow("FF FF") << QByteArray::fromHex("ffff") << QByteArray::fromHex("ff00ff00");
        QTest::newRow("FF DF") << QByteArray::fromHex("ffdf") << QByteArray::fromHex("ffdf");
        QTest::newRow("FF 01") << QByteArray::fromHex("ff0141") << QByteArray::fromHex("ff0141");
        QTest::newRow("no FF") << QByteArray("opaque") << QByteArray("opaque");
    }

    void unsynchronisation()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, expected);
        QCOMPARE(unsynchroniseId3(data), expected);
    }

    void legacyTagReadsAsId3v22_data()
    {
        QTest::addColumn<QByteArray>("picture");
        // The run's own front cover, and a picture with every kind of FF.
        QTest::newRow("front cover") << pngOf("#6FE7BC");
        QTest::newRow("FF pairs") << QByteArray::fromHex("89504e470d0a1a0aff00ffe0ff7fffd8ffffeeff01ff00ff");
    }

    // mutagen reads version 2.2 with the unsynchronisation flag, TT2, TP1 and
    // the picture byte for byte; the size in the header counts the frames
    // after unsynchronisation; the opaque frame keeps its FF E0 escaped.
    void legacyTagReadsAsId3v22()
    {
        QFETCH(QByteArray, picture);
        const QByteArray tag = buildLegacyId3v22Tag(picture);
        QCOMPARE(tag.left(6), QByteArray("ID3") + QByteArray::fromHex("020080"));
        const QByteArray size = tag.mid(6, 4);
        const qint64 declared = (qint64(size[0]) << 21) | (qint64(size[1]) << 14) | (qint64(size[2]) << 7) | size[3];
        QCOMPARE(declared, tag.size() - 10);
        QVERIFY(tag.endsWith(QByteArray("opaque") + QByteArray::fromHex("ff00e0")));

        const QString file = path("Older ID3 review.mp3");
        QVERIFY(writeFile(file, tag + m_audio + buildOlderId3v1Tail()));
        // mutagen keys the version 2.2 frames by their later names, keeps
        // PIC's three-letter image format untranslated, and lists the frame
        // it does not know with its bytes after the unsynchronisation is
        // undone.
        const QVariantMap read = fixtures::mutagenJson(
            "t = ID3(sys.argv[1], translate=False, load_v1=False)\n"
            "p = t.getall('APIC')[0]\n"
            "print(json.dumps({'version': list(t.version), 'size': t.size, 'unsynchronised': bool(t.f_unsynch),"
            " 'frames': sorted(t.keys()), 'title': t.getall('TIT2')[0].text,"
            " 'titleEncoding': int(t.getall('TIT2')[0].encoding), 'artist': t.getall('TPE1')[0].text,"
            " 'format': p.mime, 'type': int(p.type), 'description': p.desc,"
            " 'picture': base64.b64encode(p.data).decode(),"
            " 'unknown': [base64.b64encode(f).decode() for f in t.unknown_frames]}))",
            file).toMap();
        QCOMPARE(read.value("version").toList(), (QVariantList{2, 2, 0}));
        QCOMPARE(read.value("size").toLongLong(), qint64(tag.size()));
        QVERIFY(read.value("unsynchronised").toBool());
        QCOMPARE(read.value("frames").toStringList(), (QStringList{"APIC:", "TIT2", "TPE1"}));
        QCOMPARE(read.value("title").toStringList(), QStringList{"Legacy title"});
        QCOMPARE(read.value("titleEncoding").toInt(), 0);
        QCOMPARE(read.value("artist").toStringList(), QStringList{"Legacy artist"});
        QCOMPARE(read.value("format").toString(), QStringLiteral("PNG"));
        QCOMPARE(read.value("type").toInt(), 3);
        QCOMPARE(read.value("description").toString(), QString());
        QCOMPARE(read.value("unknown").toStringList(),
                 QStringList{QString::fromLatin1((QByteArray("ZZZ") + QByteArray::fromHex("000008") + "opaque"
                                                  + QByteArray::fromHex("ffe0"))
                                                     .toBase64())});
        QCOMPARE(QByteArray::fromBase64(read.value("picture").toString().toLatin1()), picture);
    }
};

QTEST_GUILESS_MAIN(TestRichId3Fixtures)
#include "tst_rich_id3_fixtures.moc"
