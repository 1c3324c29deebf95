// The in-process audio readings against the tools they stand in for: ffprobe's
// stream members, the technical properties from ffprobe's own answer, and
// ffmpeg's stream-copy and decoded PCM digests, over every format ffmpeg
// makes here; damaged files, cancellation and the time bounds.

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "avmedia/inspection.h"
#include "core/audio_digest.h"
#include "core/sha256.h"
#include "core/technical.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

const char* const kStreamMembers[] = {"codec_type",      "codec_name",          "profile",  "sample_fmt",
                                      "sample_rate",     "channels",            "channel_layout",
                                      "bits_per_sample", "bits_per_raw_sample", "bit_rate", "duration"};
const char* const kSignatureKeys[] = {"codec_name", "profile",        "sample_fmt",      "sample_rate",
                                      "channels",   "channel_layout", "bits_per_sample", "bits_per_raw_sample"};

// What a tool prints on standard output (empty when it could not run, or,
// with `succeeded`, when it ended with a failure).
QByteArray toolOutput(const QString& program, const QStringList& arguments, bool succeeded = false)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return {};
    if (succeeded && (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0))
        return {};
    return process.readAllStandardOutput();
}

QByteArray ffmpegHash(const QString& path, bool decoded)
{
    QStringList args = {"-nostdin", "-v", "error"};
    if (decoded)
        args << "-err_detect" << "explode";
    args << "-i" << path << "-map" << "0:a" << "-c:a" << (decoded ? "pcm_s32le" : "copy") << "-f" << "hash"
         << "-hash" << "sha256" << "-";
    const QByteArray line = toolOutput("ffmpeg", args, true).trimmed();
    return line.startsWith("SHA256=") ? line.mid(7) : QByteArray();
}

av::Inspection inspectFile(const QString& path, av::Hash hash)
{
    return av::inspect(audioSource(path), av::Limits{}, hash);
}

// A gate the test opens once; those who wait at it go on when it opens (or
// after a minute, so a fault fails the test instead of hanging it).
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_opened.wait_for(hold, std::chrono::minutes(1), [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// A reading on a thread of its own, whose cancel token the test reads and
// sets. A reading asks for its token first as it starts, its memory counted
// from there, then at its reads and while it waits for its turn; `held`
// (when given) holds that first question until the test opens it.
struct Reading {
    std::atomic<int> asked = 0;
    std::atomic<bool> cancel = false;
    std::future<av::Inspection> answer;

    Reading(const QString& path, Gate* held)
    {
        av::Limits limits;
        limits.cancelled = [this, held] {
            if (asked.fetch_add(1) == 0 && held)
                held->wait();
            return cancel.load();
        };
        answer = std::async(std::launch::async,
                            [path, limits] { return av::inspect(audioSource(path), limits, av::Hash::Packets); });
    }
    bool ended() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Resident memory the process takes and touches, as another job could.
std::vector<char> takeMemory(size_t bytes)
{
    std::vector<char> memory(bytes);
    std::memset(memory.data(), 1, memory.size());
    return memory;
}

}  // namespace

class AudioInspectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QHash<QString, QString> m_files;

    QString render(const QString& name, const QStringList& arguments)
    {
        const QString path = m_dir.filePath(name);
        QStringList args = {"-nostdin", "-y", "-v", "error"};
        args << arguments << path;
        if (QProcess::execute("ffmpeg", args) != 0)
            return {};
        m_files.insert(name, path);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QStringList tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100"};
        const QStringList tone48 = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000"};
        const QList<std::pair<QString, QStringList>> plain = {
            {"a.mp3", tone + QStringList{"-c:a", "libmp3lame"}},
            {"a.mp2", tone48 + QStringList{"-c:a", "mp2"}},
            {"a.ac3", tone48 + QStringList{"-c:a", "ac3"}},
            {"a.eac3", tone48 + QStringList{"-c:a", "eac3"}},
            {"a.flac", tone + QStringList{"-ac", "2", "-c:a", "flac"}},
            {"hi.flac", QStringList{"-f", "lavfi", "-i", "sine=duration=1:sample_rate=96000", "-c:a", "flac",
                                    "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}},
            {"a.ogg", tone + QStringList{"-c:a", "libvorbis"}},
            {"a.opus", tone48 + QStringList{"-c:a", "libopus"}},
            {"a.spx", QStringList{"-f", "lavfi", "-i", "sine=duration=1:sample_rate=16000", "-c:a", "libspeex"}},
            {"long.ogg", QStringList{"-f", "lavfi", "-i", "sine=duration=4", "-c:a", "libvorbis"}},
            {"long.opus", QStringList{"-f", "lavfi", "-i", "sine=duration=4:sample_rate=48000", "-c:a", "libopus"}},
            {"long.spx", QStringList{"-f", "lavfi", "-i", "sine=duration=4:sample_rate=16000", "-c:a", "libspeex"}},
            {"a.wav", tone + QStringList{"-ac", "2"}},
            {"u8.wav", tone + QStringList{"-c:a", "pcm_u8"}},
            {"a.aiff", tone},
            {"a.caf", tone},
            {"a.m4a", tone + QStringList{"-c:a", "aac"}},
            {"fast.m4a", tone + QStringList{"-c:a", "aac", "-movflags", "+faststart"}},
            {"a.wma", tone + QStringList{"-c:a", "wmav2"}},
            {"a.tta", tone},
            {"a.wv", tone + QStringList{"-c:a", "wavpack"}},
            {"two.m4a", tone + QStringList{"-f", "lavfi", "-i", "sine=frequency=880:duration=1", "-map", "0",
                                           "-map", "1", "-c:a", "aac"}},
            {"video.mp4", tone + QStringList{"-f", "lavfi", "-i", "color=c=blue:s=32x32:d=1", "-map", "0", "-map",
                                             "1", "-c:a", "aac", "-c:v", "mpeg4"}},
            {"cover.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"}},
        };
        for (const auto& [name, arguments] : plain)
            QVERIFY2(!render(name, arguments).isEmpty(), qPrintable(name));
        const QStringList cover = {"-i", m_files.value("cover.png"), "-map", "0", "-map", "1", "-c:v", "copy",
                                   "-disposition:v", "attached_pic"};
        QVERIFY(!render("cover.mp3", tone + cover + QStringList{"-c:a", "libmp3lame", "-id3v2_version", "3"}).isEmpty());
        // Cut by stream copy: its first packets start before zero.
        QVERIFY(!render("copied.m4a", {"-ss", "0.3", "-i", m_files.value("fast.m4a"), "-c", "copy", "-movflags",
                                       "+faststart"})
                     .isEmpty());
        QVERIFY(!render("cover.flac", tone + cover + QStringList{"-c:a", "flac"}).isEmpty());
    }

    // The FFmpeg libraries (and the many libraries they need) are mapped by
    // the first reading, not before: a program that reads no audio never
    // carries them. The hashed bytes are counted where the program counts
    // its own.
    void librariesLoadAtTheFirstReading()
    {
        const auto mapped = [] {
            QFile maps(QStringLiteral("/proc/self/maps"));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/libavformat.so");
        };
        QVERIFY(!mapped());
        const int64_t before = Sha256::bytesHashed();
        const av::Inspection inspected = inspectFile(m_files.value("a.flac"), av::Hash::Packets);
        QCOMPARE(int(inspected.outcome), int(av::Outcome::Ok));
        QVERIFY(mapped());
        QVERIFY(Sha256::bytesHashed() > before);
    }

    void matchesTheTools_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");   // the digest's format name; empty: no digest is asked
        QTest::addColumn<bool>("decoded");     // the decoded PCM digest is compared too
        QTest::addColumn<QString>("refusal");  // the digest's refusal; empty: accepted

        const QString audioOnly = "Choose audio-only files; video and additional streams are protected.";
        const QString oneStream = "Choose a file with one supported audio stream.";
        QTest::newRow("mp3") << "a.mp3" << "" << false << "";
        QTest::newRow("mp3 with a cover") << "cover.mp3" << "" << false << "";
        QTest::newRow("mp2") << "a.mp2" << "MP2" << false << "";
        QTest::newRow("ac3") << "a.ac3" << "AC3" << false << "";
        QTest::newRow("eac3") << "a.eac3" << "EAC3" << false << "";
        QTest::newRow("flac") << "a.flac" << "Flac" << true << "";
        QTest::newRow("flac 24 bit") << "hi.flac" << "Flac" << true << "";
        QTest::newRow("flac with a cover") << "cover.flac" << "Flac" << true << "";
        QTest::newRow("ogg vorbis") << "a.ogg" << "Vorbis" << false << "";
        QTest::newRow("opus") << "a.opus" << "Opus" << false << "";
        QTest::newRow("speex") << "a.spx" << "Speex" << false << "";
        QTest::newRow("wav") << "a.wav" << "Wav" << true << "";
        QTest::newRow("wav u8") << "u8.wav" << "Wav" << true << "";
        QTest::newRow("aiff") << "a.aiff" << "Aiff" << true << "";
        QTest::newRow("caf") << "a.caf" << "Caf" << false << "";
        QTest::newRow("m4a") << "a.m4a" << "Mp4" << false << "";
        QTest::newRow("wma") << "a.wma" << "Asf" << false << "";
        QTest::newRow("tta") << "a.tta" << "TTA" << true << "";
        QTest::newRow("wavpack") << "a.wv" << "WavPack" << true << "";
        QTest::newRow("two audio streams") << "two.m4a" << "Mp4" << false << oneStream;
        QTest::newRow("video") << "video.mp4" << "Mp4" << false << audioOnly;
    }

    void matchesTheTools()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QFETCH(bool, decoded);
        QFETCH(QString, refusal);
        const QString path = m_files.value(name);
        QVERIFY(!path.isEmpty());

        // The stream members, as ffprobe prints them (type included).
        const av::Inspection copied = inspectFile(path, av::Hash::Packets);
        QCOMPARE(int(copied.outcome), int(av::Outcome::Ok));
        const QJsonObject mine = QJsonDocument::fromJson(QByteArray::fromStdString(copied.probeJson)).object();
        const QJsonObject theirs =
            QJsonDocument::fromJson(toolOutput("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of",
                                                           "json", path}))
                .object();
        const QJsonArray myStreams = mine.value("streams").toArray();
        const QJsonArray theirStreams = theirs.value("streams").toArray();
        QVERIFY(!theirStreams.isEmpty());
        QCOMPARE(myStreams.size(), theirStreams.size());
        QJsonObject signature;
        for (qsizetype i = 0; i < theirStreams.size(); ++i) {
            const QJsonObject a = myStreams.at(i).toObject();
            const QJsonObject b = theirStreams.at(i).toObject();
            for (const char* key : kStreamMembers)
                QVERIFY2(a.value(key) == b.value(key),
                         qPrintable(QStringLiteral("stream %1 %2: %3 against ffprobe's %4")
                                        .arg(i)
                                        .arg(key, QJsonDocument(QJsonObject{{"v", a.value(key)}}).toJson(),
                                             QJsonDocument(QJsonObject{{"v", b.value(key)}}).toJson())));
            QCOMPARE(a.value("disposition").toObject().value("attached_pic"),
                     b.value("disposition").toObject().value("attached_pic"));
            if (b.value("codec_type") == QLatin1String("audio"))
                for (const char* key : kSignatureKeys)
                    if (b.contains(key))
                        signature.insert(key, b.value(key));
        }
        for (const char* key : {"duration", "bit_rate"})
            QCOMPARE(mine.value("format").toObject().value(key), theirs.value("format").toObject().value(key));

        // The packets as ffmpeg's stream copy hashes them, and the decoded PCM.
        QCOMPARE(QByteArray::fromStdString(copied.sha256Hex), ffmpegHash(path, false));
        if (decoded) {
            const av::Inspection pcm = inspectFile(path, av::Hash::DecodedS32);
            QCOMPARE(int(pcm.outcome), int(av::Outcome::Ok));
            QCOMPARE(QByteArray::fromStdString(pcm.sha256Hex), ffmpegHash(path, true));
        }

        // The properties from ffprobe's answer to the properties' own probe.
        const QByteArray answer = toolOutput(
            "ffprobe", {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "a", "-show_entries",
                        "stream=codec_name,profile,sample_rate,channels,channel_layout,bits_per_sample,"
                        "bits_per_raw_sample,bit_rate,duration:format=duration,bit_rate",
                        "-of", "json", path});
        QCOMPARE(probeAudioProperties(path, makeCancelToken()), audioPropertiesFromProbeJson(answer));

        if (format.isEmpty())
            return;
        QString message;
        const QByteArray digest = audioPreservationDigest(path, makeCancelToken(), message, format);
        QCOMPARE(message, refusal);
        if (!refusal.isEmpty() || format == QLatin1String("WavPack"))
            return;
        const QByteArray signatureText = QJsonDocument(signature).toJson(QJsonDocument::Compact);
        QVERIFY2(digest.contains(signatureText), digest.constData());
        if (!QStringList{"MP2", "AC3", "EAC3", "TTA"}.contains(format))
            QVERIFY2(digest.startsWith(ffmpegHash(path, false) + signatureText), digest.constData());

        // The open's reading gives the same digest and properties in one pass.
        const AudioFacts facts = inspectAudio(path, makeCancelToken(), format, AudioCheck::Digest);
        QCOMPARE(facts.digest, digest);
        QCOMPARE(facts.technical, probeAudioProperties(path, makeCancelToken()));
    }

    void damagedFilesFail_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("suffix");
        QByteArray noise(8192, Qt::Uninitialized);
        QRandomGenerator generator(7);
        for (char& byte : noise)
            byte = char(generator.bounded(256));
        const QByteArray flac = fixtures::readAll(m_files.value("a.flac"));
        const QByteArray m4a = fixtures::readAll(m_files.value("a.m4a"));
        QTest::newRow("empty") << QByteArray() << "m4a";
        QTest::newRow("random bytes") << noise << "mp3";
        QTest::newRow("flac cut in its header") << flac.left(3000) << "flac";
        QTest::newRow("m4a without its index") << m4a.left(40) << "m4a";
        QTest::newRow("text named ogg") << QByteArray("OggS but no pages at all, just text.\n") << "ogg";
    }

    void damagedFilesFail()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, suffix);
        const QString path = m_dir.filePath(QStringLiteral("damaged-%1.%2").arg(QTest::currentDataTag(), suffix));
        QVERIFY(fixtures::writeAll(path, bytes));
        QString message;
        QVERIFY(audioPreservationDigest(path, makeCancelToken(), message, "Flac").isEmpty());
        QCOMPARE(message, QStringLiteral("Choose a file with one supported audio stream."));
        QCOMPARE(probeAudioProperties(path, makeCancelToken()),
                 (QVariantMap{{"warning", "Technical properties unavailable: expected one decodable audio stream."}}));
        // The same bytes from memory fail the same way.
        av::Source memory;
        memory.data = reinterpret_cast<const uint8_t*>(bytes.constData());
        memory.size = size_t(bytes.size());
        memory.container = suffix.toStdString();
        const av::Inspection inspected = av::inspect(memory, av::Limits{}, av::Hash::Packets);
        QCOMPARE(int(inspected.outcome), int(av::Outcome::Failed));
        QCOMPARE(int(inspected.stage), int(av::Stage::Probe));
        QVERIFY(!inspected.error.empty());
    }

    // How the audio stream ends beside what the file declares of it, from
    // its packets (and an Ogg file's last pages): every kind of file whole
    // ends as declared; cut short, it ends short of its declared length,
    // inside a frame or inside a page, or without its last page.
    void endingBesideWhatIsDeclared_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("cut");  // bytes cut off the end; -1: the last Ogg page; -2: the last packet
        QTest::addColumn<int>("ending");
        using Ending = av::Inspection::Ending;
        for (const char* name : {"a.mp3", "cover.mp3", "a.mp2", "a.ac3", "a.eac3", "a.flac", "hi.flac", "cover.flac",
                                 "a.ogg", "a.opus", "a.spx", "a.wav", "u8.wav", "a.aiff", "a.caf", "a.m4a", "fast.m4a",
                                 "copied.m4a", "a.wma", "a.tta", "a.wv"})
            QTest::newRow(name) << name << 0 << int(Ending::Whole);
        // Cut by less than a frame, or by whole frames.
        QTest::newRow("mp3 with its frame count, cut") << "a.mp3" << 500 << int(Ending::Short);
        QTest::newRow("aiff, cut") << "a.aiff" << 500 << int(Ending::Short);
        // Cut by whole samples: only the data chunk's length tells.
        QTest::newRow("wav, cut by whole samples") << "a.wav" << 400 << int(Ending::Short);
        QTest::newRow("8-bit wav, cut") << "u8.wav" << 3000 << int(Ending::Short);
        QTest::newRow("caf, cut by whole samples") << "a.caf" << 400 << int(Ending::Short);
        QTest::newRow("flac, cut") << "a.flac" << 3000 << int(Ending::Short);
        QTest::newRow("mp2, cut") << "a.mp2" << 500 << int(Ending::InsideFrame);
        // Longer Ogg files: their first pages alone hold a second of audio.
        QTest::newRow("ogg vorbis, cut") << "long.ogg" << 500 << int(Ending::InsidePage);
        QTest::newRow("opus, cut") << "long.opus" << 500 << int(Ending::InsidePage);
        QTest::newRow("speex, cut") << "long.spx" << 500 << int(Ending::InsidePage);
        QTest::newRow("ogg vorbis without its last page") << "long.ogg" << -1 << int(Ending::NoEndPage);
        // An AAC track's first packet starts before zero (the encoder's
        // delay): the packets that are left still span the declared length.
        QTest::newRow("m4a without its last packet") << "fast.m4a" << -2 << int(Ending::Short);
        QTest::newRow("m4a cut by stream copy, without its last packet") << "copied.m4a" << -2 << int(Ending::Short);
    }
    void endingBesideWhatIsDeclared()
    {
        QFETCH(QString, name);
        QFETCH(int, cut);
        QFETCH(int, ending);
        QByteArray bytes = fixtures::readAll(m_files.value(name));
        QVERIFY(!bytes.isEmpty());
        if (cut == -2) {
            // The file ends with its last packet (its index comes first).
            const QByteArray sizes = toolOutput("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                            "packet=size", "-of", "csv=p=0", m_files.value(name)},
                                                true);
            cut = sizes.trimmed().split('\n').last().toInt();
            QVERIFY(cut > 0);
        }
        bytes.truncate(cut >= 0 ? bytes.size() - cut : bytes.lastIndexOf("OggS"));
        av::Source memory;
        memory.data = reinterpret_cast<const uint8_t*>(bytes.constData());
        memory.size = size_t(bytes.size());
        memory.container = QFileInfo(name).suffix().toStdString();
        av::Limits limits;
        limits.digest = false;
        limits.ending = true;
        const av::Inspection inspected = av::inspect(memory, limits, av::Hash::Packets);
        QCOMPARE(int(inspected.outcome), int(av::Outcome::Ok));
        QCOMPARE(int(inspected.ending), ending);
        if (ending == int(av::Inspection::Ending::Short))
            QVERIFY(inspected.presentSeconds < inspected.declaredSeconds);
    }

    // Bytes in memory read as the file does.
    void readsFromMemory()
    {
        const QByteArray bytes = fixtures::readAll(m_files.value("a.flac"));
        av::Source memory;
        memory.data = reinterpret_cast<const uint8_t*>(bytes.constData());
        memory.size = size_t(bytes.size());
        memory.container = "Flac";
        const av::Inspection fromMemory = av::inspect(memory, av::Limits{}, av::Hash::Packets);
        const av::Inspection fromFile = inspectFile(m_files.value("a.flac"), av::Hash::Packets);
        QCOMPARE(int(fromMemory.outcome), int(av::Outcome::Ok));
        QCOMPARE(fromMemory.sha256Hex, fromFile.sha256Hex);
        QCOMPARE(fromMemory.probeJson, fromFile.probeJson);
    }

    // Damaged files under the strict error mode: the decoded digest fails
    // where the tool fails, and where both succeed they agree.
    void damagedDecodesAgreeWithTheTool_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("damage");
        for (const char* name : {"a.flac", "a.wv", "a.tta", "a.m4a", "a.wav"})
            for (const char* damage : {"flipped", "zeroed", "cut"})
                QTest::addRow("%s %s", name, damage) << QString::fromLatin1(name) << QString::fromLatin1(damage);
    }

    void damagedDecodesAgreeWithTheTool()
    {
        QFETCH(QString, source);
        QFETCH(QString, damage);
        QByteArray bytes = fixtures::readAll(m_files.value(source));
        QVERIFY(bytes.size() > 4096);
        const qsizetype at = bytes.size() * 2 / 5;
        if (damage == "flipped")
            for (qsizetype i = at; i < at + 24; ++i)
                bytes[i] = char(~bytes[i]);
        else if (damage == "zeroed")
            bytes.replace(at, 1024, QByteArray(1024, '\0'));
        else
            bytes.truncate(bytes.size() * 7 / 10);
        const QString path = m_dir.filePath(QStringLiteral("damaged-%1-%2").arg(damage, source));
        QVERIFY(fixtures::writeAll(path, bytes));
        const av::Inspection mine = inspectFile(path, av::Hash::DecodedS32);
        const QByteArray theirs = ffmpegHash(path, true);
        QCOMPARE(mine.outcome == av::Outcome::Ok, !theirs.isEmpty());
        QCOMPARE(QByteArray::fromStdString(mine.sha256Hex), theirs);
    }

    // Only a regular file is read, and it is refused before a byte is read
    // otherwise: a FIFO (whose open would wait for a writer), a link, a
    // folder, a device.
    void onlyRegularFilesAreRead_data()
    {
        QTest::addColumn<QString>("path");
        const QString fifo = m_dir.filePath("pipe.flac");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString link = m_dir.filePath("link.flac");
        QVERIFY(QFile::link(m_files.value("a.flac"), link));
        const QString folder = m_dir.filePath("folder.flac");
        QVERIFY(QDir().mkpath(folder));
        QTest::newRow("fifo") << fifo;
        QTest::newRow("link to a song") << link;
        QTest::newRow("folder") << folder;
        QTest::newRow("device") << "/dev/zero";
    }

    void onlyRegularFilesAreRead()
    {
        QFETCH(QString, path);
        const av::Inspection inspected = av::inspect(audioSource(path, "Flac"), av::Limits{}, av::Hash::Packets);
        QCOMPARE(int(inspected.outcome), int(av::Outcome::Failed));
        QCOMPARE(QString::fromStdString(inspected.error),
                 QStringLiteral("Only a regular file is read; this is not one."));
    }

    // A descriptor the caller holds is read where it stands: another file
    // moved under the same name afterwards is not what is read.
    void descriptorIsReadNotTheName()
    {
        const QString path = m_dir.filePath("held.flac");
        QVERIFY(QFile::copy(m_files.value("a.flac"), path));
        QFile held(path);
        QVERIFY(held.open(QIODevice::ReadOnly));
        const QString other = m_dir.filePath("other.flac");
        QVERIFY(QFile::copy(m_files.value("hi.flac"), other));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(other, path));

        const QString descriptor = QStringLiteral("/proc/self/fd/%1").arg(held.handle());
        const av::Inspection fromHandle = av::inspect(audioSource(descriptor, "Flac"), av::Limits{}, av::Hash::Packets);
        QCOMPARE(int(fromHandle.outcome), int(av::Outcome::Ok));
        QCOMPARE(fromHandle.sha256Hex, inspectFile(m_files.value("a.flac"), av::Hash::Packets).sha256Hex);
        QVERIFY(fromHandle.sha256Hex != inspectFile(path, av::Hash::Packets).sha256Hex);
    }

    // A decoded digest stands for decoded samples: an audio stream no
    // decoder reads fails it instead of hashing nothing.
    void undecodableStreamHasNoDecodedDigest()
    {
        QByteArray wav = fixtures::readAll(m_files.value("a.wav"));
        const qsizetype fmt = wav.indexOf("fmt ");
        QVERIFY(fmt > 0);
        wav[fmt + 8] = char(0x77);  // a format tag no decoder knows
        wav[fmt + 9] = char(0x77);
        const QString path = m_dir.filePath("unknown.wav");
        QVERIFY(fixtures::writeAll(path, wav));
        const av::Inspection decoded = inspectFile(path, av::Hash::DecodedS32);
        QCOMPARE(int(decoded.outcome), int(av::Outcome::Failed));
        QCOMPARE(QString::fromStdString(decoded.error), QStringLiteral("No decoder for the audio stream."));
        QVERIFY(decoded.sha256Hex.empty());
    }

    // The cancel token and the time bounds stop a reading where they are
    // read: a probe gives the probe's texts, a hash the hash's.
    void cancelAndBounds()
    {
        const QString flac = m_files.value("a.flac");
        CancelToken token = makeCancelToken();
        token->store(true);
        QVERIFY(probeAudioProperties(flac, token).isEmpty());
        QString message;
        QVERIFY(audioPreservationDigest(flac, token, message, "Flac").isEmpty());
        QCOMPARE(message, QStringLiteral("Audio property verification cancelled or exceeded its bounds."));
        QCOMPARE(inspectAudio(flac, token, "Flac", AudioCheck::Streams).message, message);

        // A cancel that comes while the probe reads.
        int reads = 0;
        av::Limits limits;
        limits.cancelled = [&] { return ++reads > 2; };
        const av::Inspection probing = av::inspect(audioSource(flac), limits, av::Hash::Packets);
        QCOMPARE(int(probing.outcome), int(av::Outcome::Cancelled));
        QCOMPARE(int(probing.stage), int(av::Stage::Probe));
        QCOMPARE(propertiesFromProbe(probing),
                 (QVariantMap{{"warning", "Audio inspection cancelled or exceeded its bounds."}}));

        // No time left for the hash.
        av::Limits noTime;
        noTime.hashTimeLimitMs = 0;
        const av::Inspection late = av::inspect(audioSource(flac), noTime, av::Hash::Packets);
        QCOMPARE(int(late.outcome), int(av::Outcome::Exceeded));
        QCOMPARE(int(late.stage), int(av::Stage::Hash));
    }

    // A cancel while a large file's packets are hashed ends the digest with
    // "Cancelled." long before the hash could have finished.
    void cancelDuringTheHash()
    {
        const QString big = render("long.wav", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=1200"});
        QVERIFY(!big.isEmpty());
        const auto removeBig = qScopeGuard([&] { QFile::remove(big); });
        CancelToken token = makeCancelToken();
        const qint64 before = Sha256::bytesHashed();
        std::atomic<bool> done = false;
        QElapsedTimer sinceCancel;
        std::thread canceller([&] {
            // Hashing has begun once the process's hashed bytes grow.
            while (!done && Sha256::bytesHashed() == before)
                std::this_thread::yield();
            sinceCancel.start();
            token->store(true);
        });
        QString message;
        const QByteArray digest = audioPreservationDigest(big, token, message, "Wav");
        done = true;
        canceller.join();
        QCOMPARE(message, QStringLiteral("Cancelled."));
        QVERIFY(digest.isEmpty());
        QVERIFY(sinceCancel.elapsed() < 10000);
    }

    // Eight readings of one file, side by side, held at their first question
    // while the process takes more than a reading's memory bound, then let
    // go: each has grown past the bound beside the others, all at once. None
    // is refused for it: each runs again alone, where memory taken before it
    // began does not count, and gives the answer of the file read alone.
    // Readings waiting for their turn (to run alone, or to start while
    // others wait to) still end at once when cancelled.
    void answerDoesNotDependOnCompany_data()
    {
        QTest::addColumn<bool>("cancelWaiting");
        QTest::newRow("run again alone") << false;
        QTest::newRow("cancelled while waiting") << true;
    }

    void answerDoesNotDependOnCompany()
    {
        QFETCH(bool, cancelWaiting);
        const QString flac = m_files.value("a.flac");
        const av::Inspection alone = inspectFile(flac, av::Hash::Packets);
        QCOMPARE(int(alone.outcome), int(av::Outcome::Ok));
        QVERIFY(!alone.ranAlone);

        // When waiting readings are cancelled, a reading that holds its turn
        // to the end keeps the others from running meanwhile.
        Gate holdToTheEnd;
        Gate held;
        std::unique_ptr<Reading> holder;
        std::vector<std::unique_ptr<Reading>> readings;
        const auto letAllGo = qScopeGuard([&] {
            held.open();
            holdToTheEnd.open();
        });
        if (cancelWaiting) {
            holder = std::make_unique<Reading>(flac, &holdToTheEnd);
            QTRY_VERIFY_WITH_TIMEOUT(holder->asked >= 1, 60000);
        }
        for (int i = 0; i < 8; ++i)
            readings.push_back(std::make_unique<Reading>(flac, &held));
        for (const auto& reading : readings)
            QTRY_VERIFY_WITH_TIMEOUT(reading->asked >= 1, 60000);
        const std::vector<char> taken = takeMemory(size_t(av::kReadingMemory) + (64 << 20));
        held.open();

        if (cancelWaiting) {
            // Each asks again only while it waits to run alone.
            for (const auto& reading : readings)
                QTRY_VERIFY_WITH_TIMEOUT(reading->asked >= 2, 60000);
            auto late = std::make_unique<Reading>(flac, nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(late->asked >= 1, 60000);
            readings.push_back(std::move(late));
            for (const auto& reading : readings)
                reading->cancel = true;
            for (const auto& reading : readings) {
                QTRY_VERIFY_WITH_TIMEOUT(reading->ended(), 60000);
                QCOMPARE(int(reading->answer.get().outcome), int(av::Outcome::Cancelled));
            }
            QVERIFY(!holder->ended());
            holdToTheEnd.open();
            readings.clear();
            readings.push_back(std::move(holder));
        }
        for (const auto& reading : readings) {
            QTRY_VERIFY_WITH_TIMEOUT(reading->ended(), 60000);
            const av::Inspection company = reading->answer.get();
            QCOMPARE(int(company.outcome), int(alone.outcome));
            QCOMPARE(company.probeJson, alone.probeJson);
            QCOMPARE(company.sha256Hex, alone.sha256Hex);
            QVERIFY(company.ranAlone);
        }
    }

    // A reading whose own work passes the memory bound is still refused
    // (Exceeded), once it has passed it running alone: its first run, beside
    // whatever else might run, proves nothing, so it runs twice, and the
    // answer is the second run's. The hash of a long file gives the bound
    // time to be read after the memory is taken.
    void readingOverItsBoundAloneIsRefused()
    {
        const QString wave = render("bound.wav", {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo:d=300"});
        QVERIFY(!wave.isEmpty());
        const auto removeWave = qScopeGuard([&] { QFile::remove(wave); });
        std::vector<std::vector<char>> taken;
        const av::Inspection refused =
            av::inspect(audioSource(wave), av::Limits{}, av::Hash::Packets, [&](const av::Inspection&) {
                taken.push_back(takeMemory(size_t(av::kReadingMemory) + (64 << 20)));
                return true;
            });
        QCOMPARE(int(refused.outcome), int(av::Outcome::Exceeded));
        QCOMPARE(int(refused.stage), int(av::Stage::Hash));
        QVERIFY(refused.sha256Hex.empty());
        QVERIFY(refused.ranAlone);
        QCOMPARE(taken.size(), size_t(2));
    }
};

QTEST_GUILESS_MAIN(AudioInspectionTest)
#include "tst_audio_inspection.moc"
