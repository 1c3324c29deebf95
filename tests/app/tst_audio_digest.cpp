/*
 * Checks audioPreservationDigest and inspectAudio against audio whose bytes are known: a change of
 * tags must keep the digest, a change of audio must alter it, and refused input must give an empty
 * digest with an expected message. Most fixtures are encoded by ffmpeg, while DSF, DFF and tag
 * blocks are built byte by byte so that their sizes and offsets can be chosen. They are written to
 * one temporary directory that lasts for the whole run, so a shared counter keeps their names
 * apart. Some tests change PATH for the whole process, which is why it is saved before the first
 * test and put back after each one.
 */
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
#include "core/sha256.h"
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
    // The leading byte 3 marks the text as UTF-8 and counts towards the frame size: "One" gives a
    // text of four bytes.
    const QByteArray text = '\x03' + title;
    // The frame size leaves out the frame's own ten-byte header, so "One" stores size 4 in a frame
    // of 14 bytes.
    const QByteArray frame = "TIT2" + syncsafe(quint32(text.size())) + QByteArray(2, '\0') + text;
    const QByteArray body = frame + QByteArray(padding, '\0');
    // The explicit length 3 keeps the two NUL bytes, where a plain literal would end at the first
    // one. The tag size covers frame and padding but not this ten-byte header: id3v2("One", 10)
    // stores 24 and is 34 bytes long.
    return "ID3" + QByteArray("\x04\x00\x00", 3) + syncsafe(quint32(body.size())) + body;
}

QByteArray id3v1(char fill)
{
    // An ID3v1 tag has a fixed length of 128 bytes, 3 for the marker and 125 for the fields. The
    // fill makes two tags differ without moving anything else.
    return "TAG" + QByteArray(125, fill);
}

QByteArray apeTag(const QByteArray& value, quint32 version = 2000)
{
    // An item is value length, flags, key, a NUL and the value. For the value "one" that is 4 + 4
    // + 5 + 1 + 3 = 17 bytes.
    const QByteArray item = littleEndian32(quint32(value.size())) + littleEndian32(0) + "Title" + '\0' + value;
    // The size field counts the items and the 32-byte footer but not the header. With a 17-byte
    // item it holds 49, while the whole tag takes 81 bytes.
    const QByteArray common = "APETAGEX" + littleEndian32(version) + littleEndian32(quint32(item.size() + 32)) + littleEndian32(1);
    // Header and footer are the same 32 bytes apart from the flags: bit 31 is set in both, bit 29
    // in the header alone.
    return common + littleEndian32(0xA0000000u) + QByteArray(8, '\0') + item + common + littleEndian32(0x80000000u)
           + QByteArray(8, '\0');
}

QByteArray dffChunk(const QByteArray& id, const QByteArray& payload)
{
    // The stored size is that of the payload alone; neither the chunk header nor a pad byte is
    // counted.
    QByteArray out = id + bigEndian64(quint64(payload.size())) + payload;
    // Chunks start at even offsets, so an odd payload gets one more byte. The payload id3v2("One",
    // 1) is 25 bytes long: the size says 25 and 26 bytes follow it.
    if (payload.size() & 1)
        out += '\0';
    return out;
}

QByteArray dsdSamples(char seed)
{
    // 16384 bytes are two blocks of 4096 for each of two channels, which must agree with the block
    // size, channel count and sample count that dsfFile writes into its header.
    QByteArray data(4096 * 2 * 2, '\0');
    // The pattern repeats after 256 bytes, and two seeds such as 1 and 2 give data that differs at
    // each position.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + seed);
    return data;
}

QByteArray dsfFile(const QByteArray& samples, const QByteArray& tag)
{
    // The three fixed parts are the DSD chunk, the fmt chunk and the header of the data chunk.
    // With dsdSamples this offset is 92 + 16384 = 16476, which is where the tag starts.
    const quint64 dataEnd = 28 + 52 + 12 + quint64(samples.size());
    // The total size includes the tag, and the metadata pointer is the tag's offset, or 0 without
    // a tag. With a 34-byte tag the fields hold 16510 and 16476. The sample count is per channel:
    // 4096 * 8 * 2 = 65536 one-bit samples fill two blocks.
    return "DSD " + littleEndian64(28) + littleEndian64(dataEnd + quint64(tag.size())) + littleEndian64(tag.isEmpty() ? 0 : dataEnd)
           + "fmt " + littleEndian64(52) + littleEndian32(1) + littleEndian32(0) + littleEndian32(2) + littleEndian32(2) + littleEndian32(2822400) + littleEndian32(1)
           + littleEndian64(4096 * 8 * 2) + littleEndian32(4096) + littleEndian32(0) + "data" + littleEndian64(12 + quint64(samples.size())) + samples + tag;
}

QByteArray dffFile(const QByteArray& samples, const QByteArray& extra)
{
    // The sample rate 0x002b1100 is 2822400, the same as in dsfFile. The compression name is a
    // counted string: 0x0e is the 14 characters of "not compressed", and the explicit length 16
    // takes in the NUL that makes it even.
    const QByteArray prop =
        dffChunk("PROP", "SND " + dffChunk("FS  ", QByteArray::fromHex("002b1100"))
                             + dffChunk("CHNL", QByteArray::fromHex("0002") + "SLFTSRGT")
                             + dffChunk("CMPR", "DSD " + QByteArray("\x0enot compressed\0", 16)));
    // The extra chunk sits before the sound data, so a tag of another length moves the samples
    // within the file and changes the form size.
    const QByteArray body = dffChunk("FVER", QByteArray::fromHex("01050000")) + prop + extra + dffChunk("DSD ", samples);
    // The form size also counts the four bytes of the form type that follows it, hence the + 4.
    return "FRM8" + bigEndian64(quint64(body.size()) + 4) + "DSD " + body;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. The private helpers stop the run with qFatal when a fixture cannot be
// made, since QVERIFY cannot be used in a function that returns a value.
class AudioDigestTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The PATH the run started with. The fixtures need it to find ffmpeg, so cleanup() restores
    // it.
    QByteArray m_path;
    // Shared by the helpers that make files and directories and never reset, so a later fixture
    // does not overwrite an earlier one.
    int m_count = 0;

    // The file is closed when the function returns, so the bytes are on disk before a caller uses
    // the path.
    QString write(const QByteArray& bytes, const QString& suffix)
    {
        // The suffix is the caller's choice and is not checked against the bytes, which lets a
        // test store MP3 audio under an mp2 name.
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

    // Returns the bytes instead of a path, so that a test can put tags around them, flip a bit or
    // cut the end before writing the file that is examined.
    QByteArray encode(const QString& extension, const QStringList& extra = {})
    {
        const QString path = m_dir.filePath(QStringLiteral("enc%1.%2").arg(m_count++).arg(extension));
        // Bit-exact output without source metadata makes two calls with the same arguments give
        // the same audio. The CAF and WMA tests encode twice with different titles and rely on
        // this.
        QStringList args = {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                            "-ac", "2", "-ar", "44100", "-fflags", "+bitexact", "-map_metadata", "-1"};
        // The extra options come after the defaults, and ffmpeg takes the last value of a repeated
        // option: "-ar 48000" from the Opus row replaces 44100.
        args << extra << path;
        if (QProcess::execute(QStringLiteral("ffmpeg"), args) != 0)
            qFatal("ffmpeg could not make a fixture");
        return read(path);
    }

    // A test that expects a refusal passes a message pointer and checks the text. Without one, an
    // unexpected empty digest is logged, so that the comparison failing afterwards can be
    // explained.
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
        // Each call gets a new directory, so tools from an earlier call cannot be found through a
        // later one.
        const QString dir = m_dir.filePath(QStringLiteral("bin%1").arg(m_count++));
        QDir().mkpath(dir);
        for (const auto& [name, body] : tools) {
            QFile file(dir + '/' + name);
            if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + "\n") < 0)
                qFatal("cannot write fake tool");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // This changes the environment of the whole process. With `alone` and no tools, PATH leads
        // to an empty directory, so fixtures that need ffmpeg must be made before the call.
        qputenv("PATH", alone ? dir.toLocal8Bit() : dir.toLocal8Bit() + ":" + m_path);
    }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the remaining tests, none of which could write its
        // fixtures.
        QVERIFY(m_dir.isValid());
        m_path = qgetenv("PATH");
    }
    // Runs after each test function and each data row, also after a failed check, so a test may
    // leave PATH changed when it returns early.
    void cleanup() { qputenv("PATH", m_path); }

    void flacSurvivesTagEditButNotAudioChange()
    {
        const QString path = write(encode("flac"), "flac");
        const QByteArray before = digest(path, "Flac");
        QVERIFY(before.size() > 64);
        // On this route the digest is 64 lowercase hex digits followed directly by a JSON object
        // describing the stream.
        QVERIFY(QRegularExpression("^[0-9a-f]{64}\\{").match(QString::fromLatin1(before)).hasMatch());
        QVERIFY(before.contains(R"("codec_name":"flac")"));

        QCOMPARE(QProcess::execute("metaflac", {"--set-tag=TITLE=A rather long new title", "--set-tag=ARTIST=Someone",
                                                path}),
                 0);
        // Shows that the edit reached the file; without it, equal digests would prove nothing.
        QVERIFY(read(path).contains("A rather long new title"));
        QCOMPARE(digest(path, "Flac"), before);

        QByteArray bytes = read(path);
        // FLAC keeps its metadata at the front, so a byte 2000 from the end belongs to the audio
        // frames. The XOR flips one bit and therefore always changes the byte. The file must be
        // longer than 2000 bytes.
        bytes[bytes.size() - 2000] = char(bytes[bytes.size() - 2000] ^ 0x10);
        const QByteArray changed = digest(write(bytes, "flac"), "Flac");
        // A refused file would give an empty digest, which also differs from the first one, so
        // that case is ruled out before the comparison.
        QVERIFY(!changed.isEmpty());
        QVERIFY(changed != before);
    }

    // A copy's audio compared with its original's, instead of hashed: a copy
    // with other tags has the original's digest, which is also its own; a
    // copy whose audio differs by one byte, or is other audio, never has it.
    // Only a container piece is hashed. An original that cannot be read
    // leaves the copy hashed as without it.
    void copyComparedWithItsOriginal_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QStringList>("codec");
        QTest::addColumn<bool>("piece");  // a container piece is hashed beside the comparison
        QTest::newRow("FLAC") << "Flac" << "flac" << QStringList{"-c:a", "flac"} << false;
        QTest::newRow("WAV") << "Wav" << "wav" << QStringList{"-c:a", "pcm_s16le"} << false;
        // With faststart the index comes before the audio data, so the bytes near the end of the
        // file are audio. The choice of byte to flip depends on this.
        QTest::newRow("M4A") << "Mp4" << "m4a" << QStringList{"-c:a", "aac", "-movflags", "+faststart"} << false;
        // The Opus encoder does not take 44100 Hz, the default rate of encode().
        QTest::newRow("Opus") << "Opus" << "opus" << QStringList{"-c:a", "libopus", "-ar", "48000"} << false;
        QTest::newRow("WavPack") << "WavPack" << "wv" << QStringList{"-c:a", "wavpack"} << false;
        QTest::newRow("CAF") << "Caf" << "caf" << QStringList{"-c:a", "pcm_s16be"} << true;
    }

    void copyComparedWithItsOriginal()
    {
        QFETCH(QString, format);
        QFETCH(QString, extension);
        QFETCH(QStringList, codec);
        QFETCH(bool, piece);
        const QString original = write(encode(extension, codec), extension);
        const QByteArray originalDigest = digest(original, format);
        QVERIFY(!originalDigest.isEmpty());
        // Pairs the original's path with the digest already known for it, which a copy with the
        // same audio is expected to receive.
        const AudioOriginal against{original, originalDigest};

        const QString tagged = m_dir.filePath(QStringLiteral("tagged%1.%2").arg(m_count++).arg(extension));
        // Stream copy moves the encoded packets into a new file unchanged, so the tags and the
        // container layout are what can differ.
        QVERIFY(fixtures::runFfmpeg({"-i", original, "-map", "0", "-c", "copy", "-metadata",
                                     "title=A title the original never had", tagged}));
        QVERIFY(read(tagged) != read(original));
        QByteArray flipped = read(original);
        // The byte must be audio and not header or index: near the end for the M4A, the middle for
        // the other formats.
        const qsizetype at = extension == "m4a" ? flipped.size() - 200 : flipped.size() / 2;
        flipped[at] = char(flipped[at] ^ 0x01);
        const QString oneByte = write(flipped, extension);
        // Half the volume keeps duration, rate and codec, so the difference lies in the encoded
        // sound and not in the stream's description.
        const QString other = write(encode(extension, codec + QStringList{"-af", "volume=0.5"}), extension);

        const struct {
            QString path;
            bool same;
        } copies[] = {{tagged, true}, {oneByte, false}, {other, false}};
        for (const auto& copy : copies) {
            // The counter keeps running across calls, so the work of one inspection is the
            // difference between two readings.
            const qint64 before = Sha256::bytesHashed();
            const AudioFacts facts = inspectAudio(copy.path, CancelToken(), format, AudioCheck::Digest, &against);
            const qint64 hashed = Sha256::bytesHashed() - before;
            // Different audio is no error: the inspection passes for all three copies, and the
            // digest alone tells them apart.
            QVERIFY2(facts.passed, qPrintable(copy.path + ": " + facts.message));
            QCOMPARE(facts.digest == originalDigest, copy.same);
            // Hashing the copy without its original must give the same value, so a digest does not
            // depend on how it was obtained. The call comes after `hashed` was read and is not
            // counted in it.
            if (copy.same)
                QCOMPARE(facts.digest, digest(copy.path, format));
            if (!piece)
                QCOMPARE(hashed, qint64(0));
        }

        // The digest supplied here is correct but its file does not exist. The result must still
        // be the value the tagged copy has by itself, which the loop above has established.
        const AudioOriginal missing{m_dir.filePath("missing." + extension), originalDigest};
        const AudioFacts hashedAlone = inspectAudio(tagged, CancelToken(), format, AudioCheck::Digest, &missing);
        QCOMPARE(hashedAlone.digest, originalDigest);
    }

    void oggSurvivesTagEdit()
    {
        const QString path = write(encode("ogg", {"-c:a", "libvorbis"}), "ogg");
        const QByteArray before = digest(path, "Vorbis");
        QVERIFY(!before.isEmpty());
        // With -c, sys.argv[0] is "-c" itself, so the path is argv[1]. The 5000-character title
        // makes the comment header grow and pushes the audio further back in the file.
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
        // The extension does three jobs: it selects ffmpeg's output format, names the file and is
        // the codec_name expected in the signature.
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
        // Qt's own SHA-256 over the whole untagged file serves as an independent reference.
        const QByteArray hash = QCryptographicHash::hash(audio, QCryptographicHash::Sha256).toHex();
        QCOMPARE(plain.mid(7, 64), hash);
        // The signature starts at 71, after the 7 characters of "RAWID3=" and the 64 hex digits.
        const QJsonObject signature = QJsonDocument::fromJson(plain.mid(71)).object();
        QCOMPARE(signature.value("codec_name").toString(), extension);
        // The rate must be a JSON string: toString() on a number would give an empty string.
        QCOMPARE(signature.value("sample_rate").toString(), QStringLiteral("44100"));

        // Leading and trailing tags added or rewritten: the same digest.
        QCOMPARE(digest(write(id3v2("Title", 200) + audio + id3v1('a'), extension), format), plain);
        // The leading tags have different lengths, 226 bytes above and 41 here, so the audio
        // starts at another offset in each file.
        QCOMPARE(digest(write(id3v2("Another title", 7) + audio + id3v1('b'), extension), format), plain);

        QByteArray changed = audio;
        // One flipped bit near the end leaves the length as it was; the file must still be
        // accepted, with another digest.
        changed[changed.size() - 10] = char(changed[changed.size() - 10] ^ 0x01);
        const QByteArray other = digest(write(changed, extension), format);
        QVERIFY(!other.isEmpty() && other != plain);

        QString message;
        // Dropping three bytes leaves the last frame incomplete. This must be refused and not
        // hashed as shorter audio.
        QVERIFY(digest(write(audio.left(audio.size() - 3), extension), format, &message).isEmpty());
        QVERIFY(message.startsWith("Truncated"));
    }

    void extensionMismatchAndStreamChecks()
    {
        QString message;
        // Real MP3 audio under the mp2 name and format: it is readable, so the refusal must come
        // from comparing the codec with the expected one.
        const QString mp3 = write(encode("mp3"), "mp2");
        QVERIFY(digest(mp3, "MP2", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("The encoded audio does not match its file extension."));

        // A FLAC with a cover picture stream is accepted.
        const QString cover = m_dir.filePath("cover.png");
        QCOMPARE(QProcess::execute("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "color=red:size=8x8",
                                              "-frames:v", "1", cover}),
                 0);
        const QString withCover = m_dir.filePath("cover.flac");
        // The attached_pic disposition marks the PNG stream as a cover; without it the picture
        // would count as ordinary video.
        QCOMPARE(QProcess::execute("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-i", cover,
                                              "-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v",
                                              "attached_pic", withCover}),
                 0);
        QVERIFY(!digest(withCover, "Flac").isEmpty());
    }

    void probedStreamRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("message");
        const QString oneStream = "Choose a file with one supported audio stream.";
        const QString audioOnly = "Choose audio-only files; video and additional streams are protected.";
        const QStringList tone = {"-f", "lavfi", "-i", "sine=duration=1"};
        // Unlike encode(), this leaves the inputs to the caller and returns the path. The + binds
        // tighter than <<, so the output path ends up last, where ffmpeg expects it.
        const auto render = [&](const QString& suffix, const QStringList& arguments) {
            const QString path = m_dir.filePath(QStringLiteral("rules%1.%2").arg(m_count++).arg(suffix));
            QStringList args = {"-nostdin", "-y", "-v", "error"};
            if (QProcess::execute("ffmpeg", args + arguments << path) != 0)
                qFatal("ffmpeg could not make a fixture");
            return path;
        };
        const QString subtitles = write("1\n00:00:00,000 --> 00:00:00,500\nHello\n", "srt");
        const QString picture = render("png", {"-f", "lavfi", "-i", "color=red:size=8x8", "-frames:v", "1"});
        // An attached image would be read as a cover picture: the attachment is text.
        const QString attached = render("mka", tone + QStringList{"-c:a", "flac", "-attach", subtitles,
                                                                  "-metadata:s:t", "mimetype=text/plain"});
        const QString covered = render("flac", tone + QStringList{"-i", picture, "-map", "0", "-map", "1", "-c:v",
                                                                  "png", "-disposition:v", "attached_pic"});
        QTest::newRow("video") << render("mp4", tone + QStringList{"-f", "lavfi", "-i", "color=blue:size=16x16:d=1",
                                                                   "-map", "0", "-map", "1", "-c:v", "mpeg4"})
                               << "Mp4" << audioOnly;
        QTest::newRow("subtitle") << render("m4a", tone + QStringList{"-i", subtitles, "-map", "0", "-map", "1",
                                                                      "-c:a", "aac", "-c:s", "mov_text"})
                                  << "Mp4" << audioOnly;
        // An audiobook's chapters, as a text track its audio refers to.
        const QString chapters = write(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n",
                                       "ffmeta");
        // The chapters come from the second input, and ffmpeg stores them in this container as a
        // text track. That track has a message of its own, unlike the plain subtitle above.
        QTest::newRow("chapter track") << render("m4b", tone + QStringList{"-i", chapters, "-map", "0:a",
                                                                           "-map_chapters", "1", "-c:a", "aac"})
                                       << "Mp4"
                                       << QStringLiteral("Choose audio-only files; this file's chapter text track is "
                                                         "protected. Check Structure… reviews its chapters and saves "
                                                         "chapter copies.");
        // With both a video stream and a chapter track, the general audio-only message must win.
        QTest::newRow("chapter track beside video")
            << render("mp4", tone + QStringList{"-f", "lavfi", "-i", "color=blue:size=16x16:d=1", "-i", chapters,
                                                "-map", "0", "-map", "1", "-map_chapters", "2", "-c:v", "mpeg4"})
            << "Mp4" << audioOnly;
        // Matroska is no container the program reads: only the demuxers of
        // the accepted containers look at a file's bytes.
        QTest::newRow("attachment, flac") << attached << "Flac" << oneStream;
        QTest::newRow("two audio") << render("mka", tone + QStringList{"-f", "lavfi", "-i", "sine=frequency=880:duration=1",
                                                                       "-map", "0", "-map", "1", "-c:a", "flac"})
                                   << "Flac" << oneStream;
        QTest::newRow("probe fails") << write(QByteArray(64, 'x'), "m4a") << "Mp4" << oneStream;
        // The raw FLAC reader would take any bytes for a stream: bytes that
        // no accepted container's probe recognises are refused first.
        QTest::newRow("not flac") << write(QByteArray(64, 'x'), "flac") << "Flac" << oneStream;
        // A missing file gives the same message as bytes that cannot be read.
        QTest::newRow("no file") << m_dir.filePath("nonexistent.flac") << "Flac" << oneStream;
        QTest::newRow("attachment in matroska named tta") << attached << "TTA" << oneStream;
        // The cover passes the rule about additional streams, so the refusal that arrives is the
        // later one about the codec, as the audio is FLAC.
        QTest::newRow("picture, tak is admitted") << covered << "Tak" << "Expected a TAK audio stream.";
    }
    void probedStreamRules()
    {
        QFETCH(QString, path);
        QFETCH(QString, format);
        QFETCH(QString, message);
        QString text;
        QVERIFY(digest(path, format, &text).isEmpty());
        QCOMPARE(text, message);
    }

    // The digest is read in-process: a relative path is the file under the
    // working folder, and no tool is needed on the search path.
    void digestNeedsNoTool_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("format");
        QTest::newRow("flac, stream copy") << "flac" << "Flac";
        QTest::newRow("mp2, raw elementary") << "mp2" << "MP2";
    }
    void digestNeedsNoTool()
    {
        QFETCH(QString, extension);
        QFETCH(QString, format);
        const QString path = write(encode(extension), extension);
        // The reference value is taken under the normal PATH, before the working folder changes.
        const QByteArray withTools = digest(path, format);
        QVERIFY(!withTools.isEmpty());
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        fakeTools({}, true);
        // The bare file name resolves because write() puts its files directly into the directory
        // that is now current.
        const QByteArray without = digest(QFileInfo(path).fileName(), format);
        // The folder is restored before the comparison, since a failing check returns at once and
        // would leave later tests in the wrong folder.
        QVERIFY(QDir::setCurrent(saved));
        QCOMPARE(without, withTools);
    }

    void takRouteReportsTheEngineAnswer()
    {
        // The TAK route reads the stream's properties before it asks the
        // engine where the APE tag lies: bytes no reader takes for TAK fail
        // with the stream rule.
        QString message;
        QVERIFY(digest(write("tBaK" + QByteArray(60, '\0'), "tak"), "Tak", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("Choose a file with one supported audio stream."));
    }

    void apeTrailerRoute()
    {
        // No tools at all: this route reads the bytes directly.
        const QByteArray audio = encode("wv");
        // This route gives the bare hash with no stream signature, so the whole digest can be
        // compared.
        const QByteArray expected = QCryptographicHash::hash(audio, QCryptographicHash::Sha256).toHex();
        // The directory does not exist, so no tool can be found. The line must follow encode(),
        // which needs ffmpeg.
        qputenv("PATH", m_dir.filePath("no-tools").toLocal8Bit());
        QCOMPARE(digest(write(audio, "wv"), "WavPack"), expected);
        // The ID3v1 tag lies behind the APE tag, so its 128 bytes must be set aside before the APE
        // footer can be found.
        QCOMPARE(digest(write(audio + apeTag("one") + id3v1('a'), "wv"), "WavPack"), expected);
        QCOMPARE(digest(write(audio + apeTag("a different value"), "wv"), "WavPack"), expected);

        QString message;
        // An APE tag of another version is refused; its bytes are not hashed as though they were
        // audio.
        QVERIFY(digest(write(audio + apeTag("v1", 1000), "wv"), "WavPack", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("Unsupported APE trailer extent."));
        QByteArray headless = audio + apeTag("x");
        // The header starts right after the audio. Overwriting its eight marker bytes leaves a
        // valid footer pointing at a header that is not there.
        headless.replace(audio.size(), 8, "NOTATAG!");
        QVERIFY(digest(write(headless, "wv"), "WavPack", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("Missing APE tag header."));
        // Once the tag is taken off, no bytes remain, and that is an error and not the hash of
        // empty input.
        QVERIFY(digest(write(apeTag("only a tag"), "wv"), "WavPack", &message).isEmpty());
        QCOMPARE(message, QStringLiteral("No audio payload found."));
    }

    void containerPieces()
    {
        // CAF: rewriting the info chunk keeps the digest.
        const QByteArray caf = digest(write(encode("caf", {"-metadata", "title=Alpha"}), "caf"), "Caf");
        QVERIFY(caf.contains("|CAF="));
        // Titles of different length change the size of the info chunk as well as its content.
        QCOMPARE(digest(write(encode("caf", {"-metadata", "title=A much longer title"}), "caf"), "Caf"), caf);

        // DSF: a different ID3 tag after the data moves the size and the
        // metadata pointer, neither of which is part of the digest.
        const QByteArray dsf = digest(write(dsfFile(dsdSamples(1), id3v2("One", 10)), "dsf"), "Dsf");
        QVERIFY(dsf.contains("|DSF="));
        QCOMPARE(digest(write(dsfFile(dsdSamples(1), id3v2("Two and more", 300)), "dsf"), "Dsf"), dsf);
        // The same tag with other samples must change the digest, which shows that the sound data
        // takes part in it.
        QVERIFY(digest(write(dsfFile(dsdSamples(2), id3v2("One", 10)), "dsf"), "Dsf") != dsf);

        // DFF: the DFF identity is the container piece.
        const QString dffPath = write(dffFile(dsdSamples(1), dffChunk("ID3 ", id3v2("One", 1))), "dff");
        const QByteArray dff = digest(dffPath, "Dff");
        QString message;
        // Computes the identity directly from the same file, so the test shows which value the
        // digest ends with without fixing the value itself.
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
        // The second file is a separate encode with another title; equal digests therefore need
        // encode() to give repeatable audio.
        QCOMPARE(digest(write(encode("wma", {"-metadata", "title=Something else"}), "wma"), "Asf"), before);
    }
};

// Runs the tests under QCoreApplication, without a display. The moc include that follows is needed
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(AudioDigestTest)
#include "tst_audio_digest.moc"
