#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include "core/audio_digest.h"
#include "core/dff_identity.h"
#include "open_fixtures.h"

using namespace sablecrest;
using fixtures::bigEndian64;
using fixtures::littleEndian32;
using fixtures::littleEndian64;

namespace {

// An ID3v2.4 tag with one title frame and some padding.
QByteArray id3v2(const QByteArray& title, int padding)
{
    using fixtures::syncsafe;
    const QByteArray text = '\x03' + title;
    const QByteArray frame = "TIT2" + syncsafe(quint32(text.size())) + QByteArray(2, '\0') + text;
    const QByteArray body = frame + QByteArray(padding, '\0');
    return "ID3" + QByteArray("\x04\x00\x00", 3) + syncsafe(quint32(body.size())) + body;
}

QByteArray id3v1(char fill)
{
    return "TAG" + QByteArray(125, fill);
}

QByteArray apeTag(const QByteArray& value, quint32 version = 2000)
{
    const QByteArray item = littleEndian32(quint32(value.size())) + littleEndian32(0) + "Title" + '\0' + value;
    const QByteArray common = "APETAGEX" + littleEndian32(version) + littleEndian32(quint32(item.size() + 32)) + littleEndian32(1);
    return common + littleEndian32(0xA0000000u) + QByteArray(8, '\0') + item + common + littleEndian32(0x80000000u)
           + QByteArray(8, '\0');
}

QByteArray dffChunk(const QByteArray& id, const QByteArray& payload)
{
    QByteArray out = id + bigEndian64(quint64(payload.size())) + payload;
    if (payload.size() & 1)
        out += '\0';
    return out;
}

QByteArray dsdSamples(char seed)
{
    QByteArray data(4096 * 2 * 2, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + seed);
    return data;
}

QByteArray dsfFile(const QByteArray& samples, const QByteArray& tag)
{
    const quint64 dataEnd = 28 + 52 + 12 + quint64(samples.size());
    return "DSD " + littleEndian64(28) + littleEndian64(dataEnd + quint64(tag.size())) + littleEndian64(tag.isEmpty() ? 0 : dataEnd)
           + "fmt " + littleEndian64(52) + littleEndian32(1) + littleEndian32(0) + littleEndian32(2) + littleEndian32(2) + littleEndian32(2822400) + littleEndian32(1)
           + littleEndian64(4096 * 8 * 2) + littleEndian32(4096) + littleEndian32(0) + "data" + littleEndian64(12 + quint64(samples.size())) + samples + tag;
}

QByteArray dffFile(const QByteArray& samples, const QByteArray& extra)
{
    const QByteArray prop =
        dffChunk("PROP", "SND " + dffChunk("FS  ", QByteArray::fromHex("002b1100"))
                             + dffChunk("CHNL", QByteArray::fromHex("0002") + "SLFTSRGT")
                             + dffChunk("CMPR", "DSD " + QByteArray("\x0enot compressed\0", 16)));
    const QByteArray body = dffChunk("FVER", QByteArray::fromHex("01050000")) + prop + extra + dffChunk("DSD ", samples);
    return "FRM8" + bigEndian64(quint64(body.size()) + 4) + "DSD " + body;
}

}  // namespace

class AudioDigestTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_path;
    int m_count = 0;

    QString write(const QByteArray& bytes, const QString& suffix)
    {
        const QString path = m_dir.filePath(QStringLiteral("w%1.%2").arg(m_count++).arg(suffix));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write fixture");
        return path;
    }

    QByteArray read(const QString& path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QByteArray encode(const QString& extension, const QStringList& extra = {})
    {
        const QString path = m_dir.filePath(QStringLiteral("enc%1.%2").arg(m_count++).arg(extension));
        QStringList args = {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                            "-ac", "2", "-ar", "44100", "-fflags", "+bitexact", "-map_metadata", "-1"};
        args << extra << path;
        if (QProcess::execute(QStringLiteral("ffmpeg"), args) != 0)
            qFatal("ffmpeg could not make a fixture");
        return read(path);
    }

    QByteArray digest(const QString& path, const QString& format, QString* message = nullptr,
                      const CancelToken& token = CancelToken())
    {
        QString text;
        const QByteArray result = audioPreservationDigest(path, token, text, format);
        if (message)
            *message = text;
        else if (result.isEmpty())
            qWarning() << "digest failed:" << text;
        return result;
    }

    // Puts a directory holding only the given fake tools first on PATH (or
    // alone on it when `alone`).
    void fakeTools(const QList<std::pair<QString, QByteArray>>& tools, bool alone = false)
    {
        const QString dir = m_dir.filePath(QStringLiteral("bin%1").arg(m_count++));
        QDir().mkpath(dir);
        for (const auto& [name, body] : tools) {
            QFile file(dir + '/' + name);
            if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + "\n") < 0)
                qFatal("cannot write fake tool");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", alone ? dir.toLocal8Bit() : dir.toLocal8Bit() + ":" + m_path);
    }

    static QByteArray probeAnswer(const QByteArray& streams)
    {
        return "echo '{\"streams\":[" + streams + "]}'";
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = qgetenv("PATH");
    }
    void cleanup() { qputenv("PATH", m_path); }

    void flacSurvivesTagEditButNotAudioChange()
    {
        const QString path = write(encode("flac"), "flac");
        const QByteArray before = digest(path, "Flac");
        QVERIFY(before.size() > 64);
        QVERIFY(QRegularExpression("^[0-9a-f]{64}\\{").match(QString::fromLatin1(before)).hasMatch());
        QVERIFY(before.contains(R"("codec_name":"flac")"));

        QCOMPARE(QProcess::execute("metaflac", {"--set-tag=TITLE=A rather long new title", "--set-tag=ARTIST=Someone",
                                                path}),
                 0);
        QVERIFY(read(path).contains("A rather long new title"));
        QCOMPARE(digest(path, "Flac"), before);

        QByteArray bytes = read(path);
        bytes[bytes.size() - 2000] = char(bytes[bytes.size() - 2000] ^ 0x10);
        const QByteArray changed = digest(write(bytes, "flac"), "Flac");
        QVERIFY(!changed.isEmpty());
        QVERIFY(changed != before);
    }

    void oggSurvivesTagEdit()
    {
        const QString path = write(encode("ogg", {"-c:a", "libvorbis"}), "ogg");
        const QByteArray before = digest(path, "Vorbis");
        QVERIFY(!before.isEmpty());
        const int rc = QProcess::execute("/usr/bin/python3",
                                         {"-c", "import sys, mutagen.oggvorbis as o; f = o.OggVorbis(sys.argv[1]); "
                                                "f['title'] = ['x' * 5000]; f.save()",
                                          path});
        QCOMPARE(rc, 0);
        QVERIFY(read(path).contains(QByteArray(5000, 'x')));
        QCOMPARE(digest(path, "Vorbis"), before);
    }

    void elementaryRawRoute_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("format");
        QTest::newRow("mp2") << "mp2" << "MP2";
        QTest::newRow("ac3") << "ac3" << "AC3";
        QTest::newRow("eac3") << "eac3" << "EAC3";
        QTest::newRow("tta") << "tta" << "TTA";
    }
    void elementaryRawRoute()
    {
        QFETCH(QString, extension);
        QFETCH(QString, format);
        const QByteArray audio = encode(extension);
        const QByteArray plain = digest(write(audio, extension), format);
        QVERIFY(plain.startsWith("RAWID3="));
        const QByteArray hash = QCryptographicHash::hash(audio, QCryptographicHash::Sha256).toHex();
        QCOMPARE(plain.mid(7, 64), hash);
        const QJsonObject signature = QJsonDocument::fromJson(plain.mid(71)).object();
        QCOMPARE(signature.value("codec_name").toString(), extension);
        QCOMPARE(signature.value("sample_rate").toString(), QStringLiteral("44100"));

        // Leading and trailing tags added or rewritten: the same digest.
        QCOMPARE(digest(write(id3v2("Title", 200) + audio + id3v1('a'), extension), format), plain);
        QCOMPARE(digest(write(id3v2("Another title", 7) + audio + id3v1('b'), extension), format), plain);

        QByteArray changed = audio;
        changed[changed.size() - 10] = char(changed[changed.size() - 10] ^ 0x01);
        const QByteArray other = digest(write(changed, extension), format);
        QVERIFY(!other.isEmpty() && other != plain);

        QString message;
        QVERIFY(digest(write(audio.left(audio.size() - 3), extension), format, &message).isEmpty());
        QVERIFY(message.startsWith("Truncated"));
    }

    void extensionMismatchAndStreamChecks()
    {
        QString message;
        const QString mp3 = write(encode("mp3"), "mp2");
        QVERIFY(digest(mp3, "MP2", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("The encoded audio does not match its file extension."));

        // A FLAC with a cover picture stream is accepted.
        const QString cover = m_dir.filePath("cover.png");
        QCOMPARE(QProcess::execute("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "color=red:size=8x8",
                                              "-frames:v", "1", cover}),
                 0);
        const QString withCover = m_dir.filePath("cover.flac");
        QCOMPARE(QProcess::execute("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-i", cover,
                                              "-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v",
                                              "attached_pic", withCover}),
                 0);
        QVERIFY(!digest(withCover, "Flac").isEmpty());
    }

    void probedStreamRules_data()
    {
        QTest::addColumn<QByteArray>("probe");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("message");
        const QByteArray audio = R"({"codec_type":"audio","codec_name":"flac"})";
        const QString oneStream = "Choose a file with one supported audio stream.";
        const QString audioOnly = "Choose audio-only files; video and additional streams are protected.";
        QTest::newRow("video") << probeAnswer(audio + R"(,{"codec_type":"video","disposition":{"attached_pic":0}})")
                               << "Flac" << audioOnly;
        QTest::newRow("subtitle") << probeAnswer(audio + R"(,{"codec_type":"subtitle"})") << "Flac" << audioOnly;
        QTest::newRow("attachment, flac") << probeAnswer(audio + R"(,{"codec_type":"attachment"})") << "Flac"
                                          << audioOnly;
        QTest::newRow("two audio") << probeAnswer(audio + "," + audio) << "Flac" << oneStream;
        QTest::newRow("no audio") << probeAnswer("") << "Flac" << oneStream;
        QTest::newRow("empty codec") << probeAnswer(R"({"codec_type":"audio","codec_name":""})") << "Flac"
                                     << oneStream;
        QTest::newRow("probe fails") << QByteArray(probeAnswer(audio) + "; exit 1") << "Flac" << oneStream;
        QTest::newRow("attachment, tta is admitted")
            << probeAnswer(R"({"codec_type":"audio","codec_name":"mp3"},{"codec_type":"attachment"})") << "TTA"
            << "The encoded audio does not match its file extension.";
        QTest::newRow("picture, tak is admitted")
            << probeAnswer(R"({"codec_type":"audio","codec_name":"flac"},{"codec_type":"video","disposition":{"attached_pic":1}})")
            << "Tak" << "Expected a TAK audio stream.";
        QTest::newRow("probe floods") << QByteArray("exec yes") << "Flac"
                                      << "Audio property verification cancelled or exceeded its bounds.";
        QTest::newRow("probe floods errors") << QByteArray("head -c 32769 /dev/zero >&2") << "Flac"
                                             << "Audio property verification cancelled or exceeded its bounds.";
    }
    void probedStreamRules()
    {
        QFETCH(QByteArray, probe);
        QFETCH(QString, format);
        QFETCH(QString, message);
        fakeTools({{"ffprobe", probe}, {"ffmpeg", "exit 0"}});
        QString text;
        QVERIFY(digest(QStringLiteral("/nonexistent.file"), format, &text).isEmpty());
        QCOMPARE(text, message);
    }

    void hashLineRules_data()
    {
        QTest::addColumn<QByteArray>("ffmpeg");
        QTest::addColumn<QString>("message");
        const QByteArray line = "SHA256=" + QByteArray(64, 'a');
        QTest::newRow("good") << QByteArray("echo '  " + line + "  '") << QString();
        QTest::newRow("short line, exit 0") << QByteArray("echo 'SHA256=abc'; echo oops >&2")
                                            << "Could not verify the encoded audio: oops\n";
        QTest::newRow("wrong prefix") << QByteArray("echo 'MD5=" + QByteArray(67, 'a') + "'")
                                      << "Could not verify the encoded audio: ";
        QTest::newRow("non-zero exit") << QByteArray("echo '" + line + "'; printf 'bad' >&2; exit 1")
                                       << "Could not verify the encoded audio: bad";
        QTest::newRow("long diagnostics") << QByteArray("yes e | head -c 1400 | tr -d '\\n' >&2; exit 1")
                                          << "Could not verify the encoded audio: " + QString(500, 'e');
        QTest::newRow("floods") << QByteArray("exec yes") << "Audio verification exceeded its bounds.";
        QTest::newRow("floods errors") << QByteArray("head -c 32769 /dev/zero >&2; exit 0")
                                       << "Audio verification exceeded its bounds.";
    }
    void hashLineRules()
    {
        QFETCH(QByteArray, ffmpeg);
        QFETCH(QString, message);
        const QString argsFile = m_dir.filePath("ffmpeg-args");
        fakeTools({{"ffprobe", probeAnswer(R"({"codec_type":"audio","codec_name":"flac","sample_rate":"44100","channels":2})")},
                   {"ffmpeg", "printf '%s\\n' \"$@\" > '" + argsFile.toLocal8Bit() + "'\n" + ffmpeg}});
        QString text;
        const QByteArray result = digest(QStringLiteral("rel.flac"), "Flac", &text);
        QCOMPARE(text, message);
        if (message.isEmpty()) {
            QCOMPARE(result, QByteArray(64, 'a') + R"({"channels":2,"codec_name":"flac","sample_rate":"44100"})");
            QCOMPARE(read(argsFile), "-nostdin\n-v\nerror\n-i\n" + QDir::current().absoluteFilePath("rel.flac").toUtf8()
                                         + "\n-map\n0:a\n-c:a\ncopy\n-f\nhash\n-hash\nsha256\n-\n");
        }
    }

    void takRouteReportsTheEngineAnswer()
    {
        // The TAK route asks the engine where the APE tag lies; a stream it
        // cannot read fails with the engine's own text, before ffmpeg runs.
        const QString marker = m_dir.filePath("tak-ffmpeg-ran");
        fakeTools({{"ffprobe", probeAnswer(R"({"codec_type":"audio","codec_name":"tak"},{"codec_type":"attachment"})")},
                   {"ffmpeg", "touch '" + marker.toLocal8Bit() + "'"}});
        QString message;
        QVERIFY(digest(write("tBaK" + QByteArray(60, '\0'), "tak"), "Tak", &message).isEmpty());
        QVERIFY(!message.isEmpty());
        QVERIFY(!QFile::exists(marker));
    }

    void missingTools()
    {
        QString message;
        fakeTools({{"ffprobe", "exit 0"}}, true);
        QVERIFY(digest("x.mp2", "MP2", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("FFmpeg is required to verify audio preservation for this format."));
        fakeTools({{"ffmpeg", "exit 0"}}, true);
        QVERIFY(digest("x.flac", "Flac", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("FFprobe is required to verify audio properties."));
    }

    void cancellationWhileToolsRun()
    {
        const QByteArray probe = probeAnswer(R"({"codec_type":"audio","codec_name":"flac"})");
        // The hanging tool says when it has started; the cancel waits for that.
        const QString started = m_dir.filePath("hanging.pid");
        const QByteArray hang = "echo $$ > '" + started.toLocal8Bit() + "'; exec /bin/sleep 30";
        const struct {
            QByteArray ffprobe, ffmpeg;
            const char* message;
        } cases[] = {
            {hang, "exit 0", "Audio property verification cancelled or exceeded its bounds."},
            {probe, hang, "Cancelled."},
        };
        for (const auto& c : cases) {
            QFile::remove(started);
            fakeTools({{"ffprobe", c.ffprobe}, {"ffmpeg", c.ffmpeg}});
            CancelToken token = makeCancelToken();
            fixtures::CancelWhenStarted canceller(token, started);
            QElapsedTimer clock;
            clock.start();
            QString message;
            QVERIFY(digest("x.flac", "Flac", &message, token).isEmpty());
            canceller.join();
            QCOMPARE(message, QString::fromLatin1(c.message));
            QVERIFY(clock.elapsed() < 20000);  // the hanging tool lasts 30 s
        }
    }

    void apeTrailerRoute()
    {
        // No tools at all: this route reads the bytes directly.
        const QByteArray audio = encode("wv");
        const QByteArray expected = QCryptographicHash::hash(audio, QCryptographicHash::Sha256).toHex();
        qputenv("PATH", m_dir.filePath("no-tools").toLocal8Bit());
        QCOMPARE(digest(write(audio, "wv"), "WavPack"), expected);
        QCOMPARE(digest(write(audio + apeTag("one") + id3v1('a'), "wv"), "WavPack"), expected);
        QCOMPARE(digest(write(audio + apeTag("a different value"), "wv"), "WavPack"), expected);

        QString message;
        QVERIFY(digest(write(audio + apeTag("v1", 1000), "wv"), "WavPack", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("Unsupported APE trailer extent."));
        QByteArray headless = audio + apeTag("x");
        headless.replace(audio.size(), 8, "NOTATAG!");
        QVERIFY(digest(write(headless, "wv"), "WavPack", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("Missing APE tag header."));
        QVERIFY(digest(write(apeTag("only a tag"), "wv"), "WavPack", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("No audio payload found."));
    }

    void containerPieces()
    {
        // CAF: rewriting the info chunk keeps the digest.
        const QByteArray caf = digest(write(encode("caf", {"-metadata", "title=Alpha"}), "caf"), "Caf");
        QVERIFY(caf.contains("|CAF="));
        QCOMPARE(digest(write(encode("caf", {"-metadata", "title=A much longer title"}), "caf"), "Caf"), caf);

        // DSF: a different ID3 tag after the data moves the size and the
        // metadata pointer, neither of which is part of the digest.
        const QByteArray dsf = digest(write(dsfFile(dsdSamples(1), id3v2("One", 10)), "dsf"), "Dsf");
        QVERIFY(dsf.contains("|DSF="));
        QCOMPARE(digest(write(dsfFile(dsdSamples(1), id3v2("Two and more", 300)), "dsf"), "Dsf"), dsf);
        QVERIFY(digest(write(dsfFile(dsdSamples(2), id3v2("One", 10)), "dsf"), "Dsf") != dsf);

        // DFF: the DFF identity is the container piece.
        const QString dffPath = write(dffFile(dsdSamples(1), dffChunk("ID3 ", id3v2("One", 1))), "dff");
        const QByteArray dff = digest(dffPath, "Dff");
        QString message;
        QVERIFY(dff.endsWith("|DFF=" + dffIdentityDigest(dffPath, CancelToken(), message)));
        QCOMPARE(digest(write(dffFile(dsdSamples(1), dffChunk("ID3 ", id3v2("Longer", 90))), "dff"), "Dff"), dff);

        // The ASF piece refuses what is not an ASF header.
        QVERIFY(digest(write(encode("flac"), "wma"), "Asf", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("Invalid ASF header."));
    }

    void asfDataObjectPiece()
    {
        const QString first = write(encode("wma", {"-metadata", "title=First"}), "wma");
        const QByteArray before = digest(first, "Asf");
        QVERIFY(before.contains("|ASF="));
        QCOMPARE(digest(write(encode("wma", {"-metadata", "title=Something else"}), "wma"), "Asf"), before);
    }
};

QTEST_GUILESS_MAIN(AudioDigestTest)
#include "tst_audio_digest.moc"
