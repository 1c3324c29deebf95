/*
 * Checks how audio files are measured: the properties read from probe answers or real files, the
 * frame lengths computed from MPEG, AC-3, E-AC-3 and TTA data, and where the audio of a raw stream
 * ends. Real audio comes from ffmpeg, is kept by extension for the whole run, and is then cut,
 * damaged or joined with hand-built tags. Those bytes go through a fresh file in one shared
 * temporary folder before the probe or the scanner sees them. ffmpeg is found through PATH, so
 * PATH must be intact whenever a fixture is first made.
 */
#include <QFile>
#include <QRandomGenerator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include "core/technical.h"
#include "open_fixtures.h"
#include "png_fixtures.h"

using namespace sablecrest;
using fixtures::littleEndian32;

namespace {

// An APEv2 tag (items, optional header, footer) as a tagger writes it.
QByteArray apeTag(quint32 itemFlags, bool withHeader)
{
    // Value length, item flags, the null-terminated key, then the value: 4 + 4 + 6 + 5 = 19 bytes.
    const QByteArray item = littleEndian32(5) + littleEndian32(itemFlags) + "Title" + '\0' + "hello";
    // An APEv2 size counts the items and the 32-byte footer but not the header, so it is 19 + 32 =
    // 51 here, while a tag with a header takes 83 bytes.
    const quint32 size = quint32(item.size() + 32);
    // The top bit says that the tag has a header. Header and footer both carry it, and bit 29 is
    // set in the header alone to tell the two apart.
    const quint32 flags = withHeader ? 0x80000000u : 0u;
    const QByteArray common = "APETAGEX" + littleEndian32(2000) + littleEndian32(size) + littleEndian32(1);
    const QByteArray footer = common + littleEndian32(flags) + QByteArray(8, '\0');
    const QByteArray header = common + littleEndian32(flags | 0x20000000u) + QByteArray(8, '\0');
    return (withHeader ? header : QByteArray()) + item + footer;
}

// 3 + 125 = 128 bytes, the fixed size of an ID3v1 tag; the fields hold filler.
QByteArray id3v1()
{
    return "TAG" + QByteArray(125, 'x');
}

// An ID3v2.3 tag of `count` front covers, each a small PNG.
QByteArray coversTag(int count)
{
    // Encoding 0, the MIME type with its null, picture type 3 and an empty description: 1 + 10 + 1
    // + 1 = 13. The length is passed because the literal begins with a null and would otherwise
    // end there.
    const QByteArray body = QByteArray("\0image/png\0\x03\0", 13) + fixtures::solidPng(16, 16);
    // ID3v2.3 stores frame sizes as plain big-endian numbers; just the size in the tag header is
    // syncsafe, with seven bits to a byte.
    const QByteArray frame = "APIC" + fixtures::bigEndian32(quint32(body.size())) + QByteArray(2, '\0') + body;
    const QByteArray frames = frame.repeated(count);
    // The size leaves out the 10-byte tag header itself. A count of zero therefore still gives a
    // valid empty tag of 10 bytes with size 0.
    return QByteArray("ID3\x03\x00\x00", 6) + fixtures::syncsafe(quint32(frames.size())) + frames;
}

}  // namespace

class TechnicalTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // PATH as it was before the first test, put back after each one.
    QByteArray m_path;
    // Encoded audio by file extension, so that ffmpeg runs once for each format however many tests
    // ask for it.
    QHash<QString, QByteArray> m_fixtures;
    // Numbers the files made by write() and probeRefusals(), so no test reads what another one
    // left behind.
    int m_count = 0;

    // The file is closed when the local QFile goes out of scope, so the bytes are flushed before
    // the caller opens the path. A short write aborts the run, since later results would mean
    // nothing.
    QString write(const QByteArray& bytes, const QString& suffix = QStringLiteral("bin"))
    {
        const QString path = m_dir.filePath(QStringLiteral("w%1.%2").arg(m_count++).arg(suffix));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write fixture");
        return path;
    }

    // Encodes one second of a sine with ffmpeg and keeps the bytes.
    QByteArray fixture(const QString& extension)
    {
        if (m_fixtures.contains(extension))
            return m_fixtures.value(extension);
        const QString path = m_dir.filePath(QStringLiteral("fixture.") + extension);
        // The rate, channel count and duration are the ones the probe tests expect back: 44100 Hz,
        // 2 channels, 1000 ms. Changing them here means changing those checks too.
        QStringList args = {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                            "-ac", "2", "-ar", "44100", "-fflags", "+bitexact", "-map_metadata", "-1"};
        if (extension == QLatin1String("mp2"))
            args << "-b:a" << "192k";
        args << path;
        // execute() waits for the process, and it returns a negative value if ffmpeg cannot start
        // or crashes, so this one check covers those cases and a failed encode.
        if (QProcess::execute(QStringLiteral("ffmpeg"), args) != 0)
            qFatal("ffmpeg could not make a fixture");
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return m_fixtures[extension] = file.readAll();
    }

    // Runs the scanner on a fresh file holding exactly these bytes. The start is an offset into
    // that file, and message receives the reason for a refusal; the tests read it right after the
    // call that failed, before another scan reuses it.
    ElementaryScan scan(const QByteArray& bytes, const QString& format, QString& message, qint64 start = 0,
                        const CancelToken& token = CancelToken())
    {
        QFile file(write(bytes));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot reopen fixture");
        return scanElementaryFrames(file, start, format, token, message);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = qgetenv("PATH");
    }
    // Qt Test calls this after each test, and after each data row, even when a check has failed
    // and returned early. A test may thus change PATH without breaking later ffmpeg calls.
    void cleanup() { qputenv("PATH", m_path); }

    void propertiesFromProbeAnswers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariantMap>("expected");
        // The probe reports DSD in bytes per second: 352800 x 8 = 2822400 one-bit samples, hence a
        // depth of 1 in spite of the 8 in the answer. The stream has no bit rate of its own, so
        // the container's is taken and labelled as such.
        QTest::newRow("dsd") << QByteArray(R"({"streams":[{"codec_name":"dsd_lsbf_planar","sample_rate":"352800",
            "channels":2,"channel_layout":"stereo","bits_per_sample":8,"duration":"2.5"}],"format":{"bit_rate":"5644800"}})")
                             << QVariantMap{{"codec", "dsd_lsbf_planar"}, {"profile", ""}, {"channelLayout", "stereo"},
                                            {"sampleRate", qint64(352800)}, {"channels", qint64(2)}, {"bitDepth", 1},
                                            {"dsdSampleRate", qint64(2822400)}, {"durationMs", qint64(2500)},
                                            {"bitrate", qint64(5644800)}, {"bitrateSource", "Container average"},
                                            {"compression", "Uncompressed"}};
        // Stream values win over the container's 1 and 99. A bits_per_sample of 0 gives way to the
        // raw 24, and 12.3456 s is 12345.6 ms, rounded to 12346.
        QTest::newRow("eac3, rounding, stream rate") << QByteArray(R"({"streams":[{"codec_name":"eac3","profile":"x",
            "sample_rate":"48000","channels":6,"bits_per_sample":0,"bits_per_raw_sample":"24","duration":"12.3456",
            "bit_rate":"640000"}],"format":{"bit_rate":"1","duration":"99"}})")
                             << QVariantMap{{"codec", "eac3"}, {"profile", "x"}, {"channelLayout", ""},
                                            {"sampleRate", qint64(48000)}, {"channels", qint64(6)}, {"bitDepth", 24},
                                            {"durationMs", qint64(12346)}, {"bitrate", qint64(640000)},
                                            {"bitrateSource", "Audio stream"}, {"compression", "Unknown"}};
        // A zero rate or duration means unknown: the key is left out instead of being stored as 0.
        // Codec, profile and channel layout stay, as empty strings if need be.
        QTest::newRow("no duration, no rates") << QByteArray(R"({"streams":[{"codec_name":"wavpack","sample_rate":"0",
            "duration":"0"}],"format":{}})")
                             << QVariantMap{{"codec", "wavpack"}, {"profile", ""}, {"channelLayout", ""},
                                            {"compression", "Unknown"}};
        // With no duration in the stream the container's is used, and 0.0005 s is half a
        // millisecond, which rounds up to 1.
        QTest::newRow("container duration") << QByteArray(R"({"streams":[{"codec_name":"flac"}],
            "format":{"duration":"0.0005"}})")
                             << QVariantMap{{"codec", "flac"}, {"profile", ""}, {"channelLayout", ""},
                                            {"durationMs", qint64(1)}, {"compression", "Lossless"}};
        const QString twoStreams = "Technical properties unavailable: expected one decodable audio stream.";
        QTest::newRow("two streams") << QByteArray(R"({"streams":[{"codec_name":"mp3"},{"codec_name":"mp3"}]})")
                                     << QVariantMap{{"warning", twoStreams}};
        // Unparsable input ends in the same warning as a wrong number of streams, with no other
        // key in the map.
        QTest::newRow("not json") << QByteArray("garbage") << QVariantMap{{"warning", twoStreams}};
    }
    void propertiesFromProbeAnswers()
    {
        QFETCH(QByteArray, json);
        QFETCH(QVariantMap, expected);
        const AudioProperties props = audioPropertiesFromProbeJson(json);
        QCOMPARE(props, expected);
        // QVariant compares numbers by value across types, so the map comparison above would
        // accept an int. The type is checked separately to hold these keys to 64 bits.
        for (const char* key : {"sampleRate", "channels", "dsdSampleRate", "durationMs", "bitrate"})
            if (props.contains(key))
                QCOMPARE(props.value(key).typeId(), QMetaType::LongLong);
    }

    void compressionClasses()
    {
        // Matching is case-sensitive, as PCM_s16le shows, and a name that is not recognised gives
        // Unknown, not a guess from its spelling: wmalossless is not reported as Lossless.
        const QList<std::pair<const char*, const char*>> cases = {
            {"pcm_s16le", "Uncompressed"}, {"dsd_msbf", "Uncompressed"}, {"PCM_s16le", "Unknown"},
            {"alac", "Lossless"},          {"tak", "Lossless"},          {"musepack8", "Lossy"},
            {"wmapro", "Lossy"},           {"wmalossless", "Unknown"},   {"", "Unknown"}};
        for (const auto& [codec, expected] : cases)
            QCOMPARE(compressionClass(QString::fromLatin1(codec)), QString::fromLatin1(expected));
    }

    void probesARealFile()
    {
        const QString path = write(fixture(QStringLiteral("flac")), QStringLiteral("flac"));
        const AudioProperties props = probeAudioProperties(path, CancelToken());
        QCOMPARE(props.value("codec").toString(), QStringLiteral("flac"));
        QCOMPARE(props.value("sampleRate").toLongLong(), 44100);
        QCOMPARE(props.value("channels").toLongLong(), 2);
        QCOMPARE(props.value("bitDepth").toInt(), 16);
        QCOMPARE(props.value("durationMs").toLongLong(), 1000);
        QCOMPARE(props.value("compression").toString(), QStringLiteral("Lossless"));
        QVERIFY(!props.contains("warning"));
    }

    // Covers are never decoded and do not count against the streams a
    // reading takes: a song with a hundred is read like one without. They
    // have a bound of their own, which names itself, also where libavformat
    // stops making streams long before a hostile tag ends.
    void coversBeyondTheStreams_data()
    {
        QTest::addColumn<int>("covers");
        QTest::addColumn<QString>("warning");  // empty: the song's properties are read
        QTest::newRow("none") << 0 << QString();
        QTest::newRow("one") << 1 << QString();
        QTest::newRow("a hundred") << 100 << QString();
        const QString tooMany = QStringLiteral("Technical properties unavailable: More than 1024 attached pictures.");
        // The bound is inclusive: 1024 pictures are still allowed, so 1025 is the smallest count
        // refused.
        QTest::newRow("one past the bound") << 1025 << tooMany;
        QTest::newRow("twenty thousand") << 20000 << tooMany;
    }
    void coversBeyondTheStreams()
    {
        QFETCH(int, covers);
        QFETCH(QString, warning);
        const QString path = write(coversTag(covers) + fixture(QStringLiteral("mp3")), QStringLiteral("mp3"));
        const AudioProperties props = probeAudioProperties(path, CancelToken());
        // A missing key reads as an empty string, so this line also proves that no warning was
        // left when none is expected.
        QCOMPARE(props.value("warning").toString(), warning);
        if (warning.isEmpty()) {
            QCOMPARE(props.value("codec").toString(), QStringLiteral("mp3"));
            QCOMPARE(props.value("sampleRate").toLongLong(), 44100);
            QCOMPARE(props.value("channels").toLongLong(), 2);
        }
    }

    // A file without one decodable audio stream leaves the warning.
    void probeRefusals_data()
    {
        QTest::addColumn<QStringList>("render");  // ffmpeg's arguments before the output; empty: random bytes
        QTest::addColumn<QString>("suffix");
        QTest::newRow("random bytes") << QStringList() << "mp3";
        QTest::newRow("two audio streams")
            << QStringList{"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i", "sine=frequency=880:duration=1",
                           "-map", "0", "-map", "1", "-c:a", "flac"}
            << "mka";
    }
    void probeRefusals()
    {
        QFETCH(QStringList, render);
        QFETCH(QString, suffix);
        QString path;
        if (render.isEmpty()) {
            QByteArray noise(4096, Qt::Uninitialized);
            // The fixed seed gives the same bytes on each run, so a failure can be repeated.
            QRandomGenerator generator(3);
            for (char& byte : noise)
                byte = char(generator.bounded(256));
            path = write(noise, suffix);
        } else {
            path = m_dir.filePath(QStringLiteral("refused%1.%2").arg(m_count++).arg(suffix));
            // The + binds tighter than <<, so the path is appended last, where ffmpeg expects its
            // output file.
            QCOMPARE(QProcess::execute("ffmpeg", QStringList{"-nostdin", "-y", "-v", "error"} + render << path), 0);
        }
        // The whole map is compared: a refusal must leave the warning and no half-read properties
        // beside it.
        QCOMPARE(probeAudioProperties(path, CancelToken()),
                 (QVariantMap{{"warning", "Technical properties unavailable: expected one decodable audio stream."}}));
    }

    // The properties are read in-process: a relative path is the file under
    // the working folder, no tool is needed, and a set token leaves the map
    // empty.
    void probeNeedsNoTool()
    {
        const QString folder = m_dir.filePath(QStringLiteral("rel"));
        QVERIFY(QDir().mkpath(folder));
        // The fixture has to be made before PATH is replaced below, because this test may run
        // alone and then needs ffmpeg here.
        QVERIFY(QFile::copy(write(fixture(QStringLiteral("flac")), QStringLiteral("flac")), folder + "/x.flac"));
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        qputenv("PATH", m_dir.filePath(QStringLiteral("nothing-here")).toLocal8Bit());
        const AudioProperties props = probeAudioProperties(QStringLiteral("rel/x.flac"), CancelToken());
        // The folder is restored before the results are checked. A failing check returns at once,
        // and cleanup() puts back PATH but not the working folder.
        QVERIFY(QDir::setCurrent(saved));
        QCOMPARE(props.value("codec").toString(), QStringLiteral("flac"));
        QCOMPARE(props.value("compression").toString(), QStringLiteral("Lossless"));

        CancelToken token = makeCancelToken();
        token->store(true);
        // The file is the readable one from above, so the empty map comes from the token alone. It
        // differs from a refusal, which leaves a warning.
        QVERIFY(probeAudioProperties(folder + "/x.flac", token).isEmpty());
    }

    void frameLengths()
    {
        struct Case {
            const char* hex;
            const char* format;
            int length;
        };
        // Length 0 means that the header is refused. Layer II takes 144 x bit rate / sample rate:
        // 144 x 192000 / 48000 = 576; at 44.1 kHz this is 626 rounded down, plus 1 for padding.
        // AC-3 counts 16-bit words, so at 44.1 kHz the odd code 31 adds one word to code 30: 1950
        // + 2 = 1952. E-AC-3 stores the word count less one in 11 bits: 0x1a0 is 416, and (416 +
        // 1) x 2 = 834.
        const Case cases[] = {
            {"fffda400000000", "MP2", 576},   // MPEG-1 Layer II, 192 kbit/s, 48 kHz
            {"fffda200000000", "MP2", 627},   // 44.1 kHz with padding
            {"fff59400000000", "MP2", 480},   // MPEG-2: 80 kbit/s at 24 kHz
            {"ffeda400000000", "MP2", 0},     // reserved version bits
            {"fffba400000000", "MP2", 0},     // Layer III is not MP2
            {"fffdf400000000", "MP2", 0},     // bit-rate index 15
            {"fffdbc00000000", "MP2", 0},     // sampling index 3
            {"fffda400000000", "MP3", 0},
            {"0b7700001e4000", "AC3", 1792},  // 448 kbit/s at 48 kHz
            {"0b7700005e4000", "AC3", 1950},  // 44.1 kHz, frame-size code 30
            {"0b7700005f4000", "AC3", 1952},  // code 31
            {"0b770000804000", "AC3", 192},   // 32 kHz, 32 kbit/s
            {"0b770000264000", "AC3", 0},     // frame-size code 38
            {"0b770000005800", "AC3", 0},     // bitstream id 11 is E-AC-3
            {"0b7701a0748000", "EAC3", 834},
            {"0b7701a0e48000", "EAC3", 834},  // sample-rate code 3 with a valid second code
            {"0b7701a0c48000", "EAC3", 834},
            {"0b7701a0748800", "EAC3", 0},    // bitstream id 17
            {"0b77c1a0748000", "EAC3", 0},    // stream type 3
            {"0b7701a0f48000", "EAC3", 0},    // both sample-rate codes 3
            {"0b7701a07480", "EAC3", 0},      // six bytes only
        };
        for (const Case& c : cases)
            QVERIFY2(elementaryFrameLength(QByteArray::fromHex(c.hex), QString::fromLatin1(c.format)) == c.length,
                     c.hex);
    }

    // Every MPEG audio version and layer, by the lengths of the standard.
    void mpegFrameLengths()
    {
        const QPair<const char*, int> cases[] = {
            {"fffb9064", 417},  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
            {"fffb9264", 418},  // with padding
            {"fff39064", 261},  // MPEG-2 Layer III, 80 kbit/s, 22.05 kHz
            {"ffe38064", 417},  // MPEG-2.5 Layer III, 64 kbit/s, 11.025 kHz
            {"fffde064", 1253}, // MPEG-1 Layer II, 384 kbit/s, 44.1 kHz
            {"ffffc064", 416},  // MPEG-1 Layer I, 384 kbit/s, 44.1 kHz
            {"fff7c264", 420},  // MPEG-2 Layer I, 192 kbit/s, 22.05 kHz, padded
            {"fffb0064", 0},    // free format
            {"fff99064", 0},    // reserved layer
            {"fffb90", 0},      // three bytes only
        };
        for (const auto& [hex, length] : cases)
            QVERIFY2(mpegAudioFrameLength(QByteArray::fromHex(hex)) == length, hex);
    }

    void scansRealStreams_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("format");
        QTest::newRow("mp2") << "mp2" << "MP2";
        QTest::newRow("ac3") << "ac3" << "AC3";
        QTest::newRow("eac3") << "eac3" << "EAC3";
    }
    void scansRealStreams()
    {
        QFETCH(QString, extension);
        QFETCH(QString, format);
        const QByteArray audio = fixture(extension);
        const QByteArray lead = "ID3" + QByteArray(30, '\0');  // the caller says where audio starts
        QString message;

        // framesEnd is an offset in the file, not a length from the start given, so the lead
        // counts towards it.
        ElementaryScan s = scan(lead + audio, format, message, lead.size());
        QVERIFY2(s.ok, qPrintable(message));
        QVERIFY(!s.id3v1Tail && !s.extraBytes && !s.apeTrailer);
        QCOMPARE(s.framesEnd, qint64(lead.size() + audio.size()));

        s = scan(audio + id3v1(), format, message);
        QVERIFY(s.ok && s.id3v1Tail && !s.extraBytes);
        QCOMPARE(s.framesEnd, qint64(audio.size()));

        // An ID3v1 tag is recognised just when it fills the last 128 bytes of the file. One byte
        // short, or one byte after it, and the same data counts as extra bytes.
        s = scan(audio + id3v1().left(127), format, message);
        QVERIFY(s.ok && !s.id3v1Tail && s.extraBytes);
        s = scan(audio + id3v1() + "x", format, message);
        QVERIFY(s.ok && !s.id3v1Tail && s.extraBytes);

        // The first frame must begin exactly at the given start. The scanner does not search ahead
        // for one, and a refusal at this point leaves framesEnd at 0.
        s = scan(QByteArray(40, 'g') + audio, format, message);
        QVERIFY(!s.ok && !s.extraBytes && s.framesEnd == 0);
        QCOMPARE(message, QStringLiteral("No matching elementary audio frame after the leading tag."));

        // The last header still promises a full frame, so a single missing byte is reported as
        // truncation and not passed off as trailing data.
        s = scan(audio.left(audio.size() - 1), format, message);
        QVERIFY(!s.ok);
        QCOMPARE(message, QStringLiteral("Truncated elementary audio frame."));

        // A start equal to the file size is out of range as well, since no byte is left to scan.
        for (qint64 start : {qint64(-1), qint64(audio.size())}) {
            QVERIFY(!scan(audio, format, message, start).ok);
            QCOMPARE(message, QStringLiteral("Invalid elementary audio extent."));
        }

        CancelToken token = makeCancelToken();
        token->store(true);
        QVERIFY(!scan(audio, format, message, 0, token).ok);
        QCOMPARE(message, QStringLiteral("Cancelled."));
    }

    void frameCountBound()
    {
        // 8-byte E-AC-3 frames: 2,000,000 of them end the file exactly.
        const QByteArray frame = QByteArray::fromHex("0b77000300800000");
        QByteArray stream = frame.repeated(2000000);
        QString message;
        ElementaryScan s = scan(stream, QStringLiteral("EAC3"), message);
        QVERIFY2(s.ok, qPrintable(message));
        QCOMPARE(s.framesEnd, stream.size());
        stream += frame;
        s = scan(stream, QStringLiteral("EAC3"), message);
        QVERIFY(!s.ok);
        QCOMPARE(message, QStringLiteral("Elementary audio frame count exceeds bounds."));
    }

    void scansTta()
    {
        const QByteArray audio = fixture(QStringLiteral("tta"));
        QString message;
        ElementaryScan s = scan(audio, QStringLiteral("TTA"), message);
        QVERIFY2(s.ok, qPrintable(message));
        QVERIFY(!s.id3v1Tail && !s.extraBytes && !s.apeTrailer);
        QCOMPARE(s.framesEnd, audio.size());

        struct Case {
            const char* name;
            QByteArray tail;
            bool ape, id3v1, extra;
        };
        // An APE tag sets extraBytes even when it is recognised. Item flags 0 and 3 pass, but 6
        // selects the reserved item type 3 and the tag is not accepted. An ID3v1 tag behind such
        // unrecognised bytes is not reported either, though it is when it follows the audio or an
        // accepted APE tag.
        const Case cases[] = {
            {"id3v1", id3v1(), false, true, false},
            {"ape with header", apeTag(0, true), true, false, true},
            {"ape footer only, id3v1", apeTag(3, false) + id3v1(), true, true, true},
            {"ape item flags 6", apeTag(6, true), false, false, true},
            {"ape item flags 6, id3v1", apeTag(6, false) + id3v1(), false, false, true},
            {"garbage", QByteArray(50, 'z'), false, false, true},
        };
        for (const Case& c : cases) {
            s = scan(audio + c.tail, QStringLiteral("TTA"), message);
            QVERIFY2(s.ok, c.name);
            QVERIFY2(s.apeTrailer == c.ape && s.id3v1Tail == c.id3v1 && s.extraBytes == c.extra, c.name);
            QVERIFY2(s.framesEnd == audio.size(), c.name);
        }

        // Damage: the header CRC, the seek table CRC, a truncated last frame.
        QByteArray bad = audio;
        // A TTA1 header is 22 bytes with its CRC, so byte 12 lies in the sample rate. Byte 24
        // further down is in the first seek table entry, which leaves the header intact and lets
        // the scan reach the second CRC.
        bad[12] = char(bad[12] ^ 1);
        QVERIFY(!scan(bad, QStringLiteral("TTA"), message).ok);
        QCOMPARE(message, QStringLiteral("Unsupported TTA PCM header or CRC."));
        bad = audio;
        bad[24] = char(bad[24] ^ 1);
        QVERIFY(!scan(bad, QStringLiteral("TTA"), message).ok);
        QCOMPARE(message, QStringLiteral("Invalid TTA seek table CRC."));
        QVERIFY(!scan(audio.left(audio.size() - 1), QStringLiteral("TTA"), message).ok);
        QCOMPARE(message, QStringLiteral("Truncated TTA encoded frame."));
        QVERIFY(!scan("xxxx" + audio, QStringLiteral("TTA"), message).ok);
        QCOMPARE(message, QStringLiteral("Missing TTA1 header."));
        // 25 bytes hold the whole header but end inside the first seek table entry.
        QVERIFY(!scan(audio.left(25), QStringLiteral("TTA"), message).ok);
        QCOMPARE(message, QStringLiteral("Invalid TTA header extent."));
        // Bytes before the header are fine once the start skips them; the refusal of the xxxx
        // prefix above came from starting at 0.
        QVERIFY(scan("ID3" + audio, QStringLiteral("TTA"), message, 3).ok);

        CancelToken token = makeCancelToken();
        token->store(true);
        QVERIFY(!scan(audio, QStringLiteral("TTA"), message, 0, token).ok);
        QCOMPARE(message, QStringLiteral("Cancelled."));
    }
};

// The tests run on a QCoreApplication and need no display. The class is declared in a .cpp file,
// so its moc output has to be included after it for the Q_OBJECT code to be built.
QTEST_GUILESS_MAIN(TechnicalTest)
#include "tst_technical.moc"
