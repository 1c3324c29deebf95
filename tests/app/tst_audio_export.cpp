#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "audio/edit_render.h"
#include "audio_fixtures.h"
#include "platform/file_publish.h"
#include "platform/staged_output.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

const QString kProtected =
    QStringLiteral("Choose a new filename in an existing folder. Originals and existing files are protected.");
const QString kKeep = QStringLiteral("Keep at least 10 ms of audio, in no more than 64 regions.");

EditList whole(qint64 ms) { return EditList{{0, ms}}; }

// Names in `dir` that are staging files of an export.
QStringList stagingFiles(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral(".sablecrest-audio-*.tmp")}, QDir::Files | QDir::Hidden);
}

// What ffmpeg decodes the first audio stream of `path` to, in milliseconds
// (at 48 kHz); -1 when it cannot.
qint64 decodedMs(const QString& path)
{
    QByteArray samples;
    if (!runFfmpeg({"-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"}, &samples))
        return -1;
    return samples.size() / 4 * 1000 / 48000;
}

// The samples ffmpeg decodes the first audio stream of `path` to, as 32-bit
// floats at the file's own rate and layout; empty when it cannot.
QList<float> decodedSamples(const QString& path)
{
    QByteArray bytes;
    if (!runFfmpeg({"-i", path, "-map", "0:a:0", "-f", "f32le", "-"}, &bytes))
        return {};
    QList<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * 4);
    return samples;
}

}  // namespace

class AudioExportTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    FileSnapshot m_source;  // 2 s stereo tone, 48 kHz s24 WAV
    int m_count = 0;

    QString destination(const QString& name)
    {
        const QString folder = m_dir.filePath(QStringLiteral("out%1").arg(++m_count));
        QDir().mkpath(folder);
        return QDir(folder).filePath(name);
    }

    // An ffmpeg that runs the real one, but for the export itself (the only
    // run given "-y") first runs `before` and adds `extra` ahead of the output.
    QString exportWrapper(const QString& name, const QByteArray& before, const QByteArray& extra = {})
    {
        const QString folder = m_dir.filePath(QStringLiteral("wrap-") + name);
        const QByteArray real = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(QStringLiteral("ffmpeg")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write("#!/bin/bash\nargs=(\"$@\")\nif [ \"$4\" != \"-y\" ]; then exec '" + real + "' \"$@\"; fi\n" + before
                   + "\nn=${#args[@]}\nexec '" + real + "' \"${args[@]:0:n-1}\" " + extra + " \"${args[n-1]}\"\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return folder;
    }

    void verifySourceUntouched() { QVERIFY(verifySourceIdentity(m_source.path, m_source.sha256, {})); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString path = renderLavfi(m_dir.path(), QStringLiteral("source.wav"),
                                         QStringLiteral("sine=frequency=440:duration=2:sample_rate=48000"),
                                         {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                                          QStringLiteral("pcm_s24le")});
        QVERIFY(!path.isEmpty());
        m_source = audioSnapshot(path);
        QCOMPARE(m_source.technical.value(QStringLiteral("channels")).toInt(), 2);
    }

    void refusedBeforeDecoding_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("gain");
        QTest::addColumn<qint64>("fade");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("message");
        QTest::newRow("exists") << "exists" << 0.0 << qint64(0) << qint64(1000) << kProtected;
        QTest::newRow("the source") << "source" << 0.0 << qint64(0) << qint64(1000) << kProtected;
        QTest::newRow("dangling link") << "link" << 0.0 << qint64(0) << qint64(1000) << kProtected;
        QTest::newRow("missing folder") << "nofolder" << 0.0 << qint64(0) << qint64(1000) << kProtected;
        QTest::newRow("aiff") << "song.aiff" << 0.0 << qint64(0) << qint64(1000)
                              << QStringLiteral("Export with a .wav, .flac or .mp3 extension.");
        QTest::newRow("no extension") << "song" << 0.0 << qint64(0) << qint64(1000)
                                      << QStringLiteral("Export with a .wav, .flac or .mp3 extension.");
        QTest::newRow("gain +24.1") << "a.wav" << 24.1 << qint64(0) << qint64(1000) << kKeep;
        QTest::newRow("NaN gain") << "a.wav" << std::nan("") << qint64(0) << qint64(1000) << kKeep;
        QTest::newRow("fade beyond output") << "a.wav" << 0.0 << qint64(1001) << qint64(1000) << kKeep;
        QTest::newRow("9 ms") << "a.wav" << 0.0 << qint64(0) << qint64(9) << kKeep;
    }
    void refusedBeforeDecoding()
    {
        QFETCH(QString, kind);
        QFETCH(double, gain);
        QFETCH(qint64, fade);
        QFETCH(qint64, length);
        QFETCH(QString, message);
        // Any decoder start would be logged.
        const QString log = m_dir.filePath(QStringLiteral("starts.log"));
        QFile::remove(log);
        const QString fake = m_dir.filePath(QStringLiteral("logger"));
        shellScript(fake, QStringLiteral("ffmpeg"), "echo started >> '" + QFile::encodeName(log) + "'; exit 1");
        SearchPath path(fake);

        QString dest = destination(kind.contains('.') || kind == "song" ? kind : QStringLiteral("x.wav"));
        QByteArray existing;
        if (kind == "exists") {
            existing = "keep me";
            QVERIFY(writeAll(dest, existing));
        } else if (kind == "source") {
            dest = m_source.path;
        } else if (kind == "link") {
            QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("nowhere.wav")), dest));
        } else if (kind == "nofolder") {
            dest = m_dir.filePath(QStringLiteral("missing/x.wav"));
        }
        const AudioJobResult r = renderEditedAudio(m_source, {}, whole(length), dest, {}, {gain, fade, 0});
        QCOMPARE(r.message, message);
        QVERIFY(!r.ok && r.path.isEmpty());
        QVERIFY(!QFile::exists(log));
        verifySourceUntouched();
        if (kind == "exists")
            QCOMPARE(readAll(dest), existing);
        else if (kind != "source" && kind != "link")
            QVERIFY(!QFile::exists(dest));
        if (QFileInfo(dest).absoluteDir().exists())
            QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
    }

    void missingFfmpeg()
    {
        SearchPath path(m_dir.filePath(QStringLiteral("empty")), true);
        const QString dest = destination(QStringLiteral("a.flac"));
        QCOMPARE(renderEditedAudio(m_source, {}, whole(1000), dest, {}, {}).message,
                 QStringLiteral("FFmpeg is required for audio export."));
        QVERIFY(!QFile::exists(dest));
    }

    // An upper-case extension is accepted; the published file gets a new
    // file's mode, not the staging file's 0600, and nothing else is left.
    void publishesWithANewFilesMode()
    {
        const mode_t previous = ::umask(022);
        const QString dest = destination(QStringLiteral("Song.WAV"));
        const AudioJobResult r =
            renderEditedAudio(m_source, {}, EditList{{0, 500}, {1000, 1700}}, dest, {}, {-6.0, 100, 100});
        ::umask(previous);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.path, QFileInfo(dest).absoluteFilePath());
        QVERIFY(std::abs(r.durationMs - 1200) <= 5);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(dest).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0644));
        const AudioProperties p = probeAudioProperties(dest, {});
        QCOMPARE(p.value("codec").toString(), QStringLiteral("pcm_s24le"));
        QCOMPARE(p.value("channels").toInt(), 2);
        QCOMPARE(p.value("sampleRate").toInt(), 48000);
        QCOMPARE(QDir(QFileInfo(dest).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("Song.WAV")});
        verifySourceUntouched();
    }

    // Only the seven secondary keys are written, "year" as "date", and no
    // metadata is copied from the source.
    void exportArguments()
    {
        const QString log = m_dir.filePath(QStringLiteral("export-args.log"));
        SearchPath path(exportWrapper(QStringLiteral("args"), "printf '%s|' \"$@\" > '" + QFile::encodeName(log) + "'"));
        const QString dest = destination(QStringLiteral("tagged.mp3"));
        const QVariantMap fields{{"year", 1999}, {"title", "T"}, {"comment", ""}, {"composer", "C"},
                                 {"albumArtist", "A"}, {"Title", "case"}};
        const AudioJobResult r = renderEditedAudio(m_source, fields, whole(1500), dest, {}, {});
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(std::abs(r.durationMs - 1500) <= 100);
        const QStringList args = QString::fromUtf8(readAll(log)).split('|');
        const int filter = args.indexOf(QStringLiteral("-filter_complex"));
        QCOMPARE(args.mid(0, 11), QStringList({"-nostdin", "-v", "error", "-y", "-f", "wav", "-format_whitelist", "wav",
                                                "-protocol_whitelist", "file", "-i"}));
        // The source is named by a link of this run's own that keeps its
        // extension, and read as the WAV file its bytes show.
        const QFileInfo input(args.at(11));
        QCOMPARE(input.fileName(), QStringLiteral("input-0.") + QFileInfo(m_source.path).suffix());
        QVERIFY(input.dir().dirName().startsWith(QStringLiteral("sablecrest-tool-input-")));
        QVERIFY(!input.dir().exists());
        QCOMPARE(args.at(12), QStringLiteral("-filter_complex"));
        QCOMPARE(args.mid(filter + 2, 13),
                 QStringList({"-map", "[out]", "-map_metadata", "-1", "-metadata", "comment=", "-metadata",
                              "title=T", "-metadata", "date=1999", "-c:a", "libmp3lame", "-q:a"}));
        QCOMPARE(args.mid(filter + 15, 3), QStringList({"2", "-f", "mp3"}));
        // The export is written through a link of the same kind to the staging
        // file this run made, never by its name in the destination's folder.
        const QFileInfo output(args.at(filter + 18));
        QCOMPARE(output.fileName(), QStringLiteral("output-1"));
        QCOMPARE(output.dir().path(), input.dir().path());
    }

    // An MP3's probed length counts its encoder's delay and padding, which
    // its decoding drops: a plan that reaches the probed end keeps the audio
    // up to the decoded end, and the export is measured against that, also
    // an MP3 export, whose own delay and padding are left out of its length.
    void mp3KeepsItsDecodedEnd_data()
    {
        QTest::addColumn<QString>("source");  // lavfi sine options, then ffmpeg's output options
        QTest::addColumn<qint64>("start");
        QTest::addColumn<bool>("toProbedEnd");  // else to the decoded end
        QTest::addColumn<QString>("name");
        const QString cbr = QStringLiteral("44100|-ac 2 -c:a libmp3lame -b:a 128k");
        const QString vbr = QStringLiteral("48000|-ac 1 -c:a libmp3lame -q:a 4");
        const QString low = QStringLiteral("8000|-ac 1 -c:a libmp3lame -q:a 4");
        QTest::newRow("whole to wav") << cbr << qint64(0) << true << "whole.wav";
        QTest::newRow("whole to flac") << cbr << qint64(0) << true << "whole.flac";
        QTest::newRow("end kept to wav") << vbr << qint64(1500) << true << "end.wav";
        QTest::newRow("end kept to flac") << vbr << qint64(1500) << true << "end.flac";
        QTest::newRow("8 kHz whole to mp3") << low << qint64(0) << false << "low.mp3";
        QTest::newRow("8 kHz end kept to mp3") << low << qint64(1500) << true << "low-end.mp3";
    }
    void mp3KeepsItsDecodedEnd()
    {
        QFETCH(QString, source);
        QFETCH(qint64, start);
        QFETCH(bool, toProbedEnd);
        QFETCH(QString, name);
        const QString rate = source.section('|', 0, 0);
        const QString mp3 = m_dir.filePath(QStringLiteral("tone-%1.mp3").arg(rate));
        if (!QFile::exists(mp3))
            QVERIFY(!renderLavfi(m_dir.path(), QFileInfo(mp3).fileName(),
                                 QStringLiteral("sine=frequency=440:duration=3:sample_rate=") + rate,
                                 source.section('|', 1).split(' '))
                         .isEmpty());
        const FileSnapshot snapshot = audioSnapshot(mp3);
        const qint64 decoded = decodedMs(mp3);
        const qint64 probed = snapshot.technical.value(QStringLiteral("durationMs")).toLongLong();
        QVERIFY2(probed > decoded + 20, "the probed length counts the encoder's delay and padding");

        const QString dest = destination(name);
        const AudioJobResult r =
            renderEditedAudio(snapshot, {}, EditList{{start, toProbedEnd ? probed : decoded}}, dest, {}, {});
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(std::abs(decodedMs(dest) - (decoded - start)) <= 5);
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
    }

    // An Ogg Vorbis file cut by stream copy (ffmpeg -ss 1.5 -c copy) begins
    // with packets of negative timestamps, whose samples the decoder gives
    // and the waveform, so the timeline, shows from its start. An export
    // keeps what the timeline shows, sample for sample: the whole of it, or
    // its last 1.5 s.
    void keepsWhatTheTimelineShows_data()
    {
        QTest::addColumn<qint64>("fromEnd");  // the clip's length before the timeline's end; 0: the whole
        QTest::addColumn<QString>("name");
        QTest::newRow("whole to wav") << qint64(0) << "cut-whole.wav";
        QTest::newRow("last 1.5 s to flac") << qint64(1500) << "cut-end.flac";
    }
    void keepsWhatTheTimelineShows()
    {
        QFETCH(qint64, fromEnd);
        QFETCH(QString, name);
        const QString full = m_dir.filePath(QStringLiteral("sweep.ogg"));
        const QString cut = m_dir.filePath(QStringLiteral("sweep-cut.ogg"));
        if (!QFile::exists(cut)) {
            // A rising tone, so that audio moved in time does not match.
            QVERIFY(!renderLavfi(m_dir.path(), QFileInfo(full).fileName(),
                                 QStringLiteral("aevalsrc=0.5*sin(2*PI*(200+300*t)*t):s=44100:d=7"),
                                 {QStringLiteral("-c:a"), QStringLiteral("libvorbis")})
                         .isEmpty());
            QVERIFY(runFfmpeg({"-ss", "1.5", "-i", full, "-c", "copy", cut}));
        }
        const FileSnapshot snapshot = audioSnapshot(cut);
        const int rate = snapshot.technical.value(QStringLiteral("sampleRate")).toInt();
        QCOMPARE(rate, 44100);
        const AudioJobResult waveform = buildWaveform(snapshot.path, snapshot.sha256, {}, -1);
        QVERIFY2(waveform.ok, qPrintable(waveform.message));
        const qint64 timeline = waveform.durationMs;
        const QList<float> source = decodedSamples(cut);
        QVERIFY(std::abs(qint64(source.size()) * 1000 / rate - timeline) <= 1);

        const qint64 start = fromEnd == 0 ? 0 : timeline - fromEnd;
        const QString dest = destination(name);
        const AudioJobResult r = renderEditedAudio(snapshot, {}, EditList{{start, timeline}}, dest, {}, {});
        QVERIFY2(r.ok, qPrintable(r.message));
        const qint64 first = std::llround(double(start) * rate / 1000);
        const qint64 end = std::llround(double(timeline) * rate / 1000);
        const QList<float> exported = decodedSamples(dest);
        QCOMPARE(qint64(exported.size()), end - first);
        // The same samples, to the 24 bits of the export.
        float largest = 0.0f;
        for (qint64 i = 0; i < qint64(exported.size()); ++i)
            largest = std::max(largest, std::fabs(exported[i] - source[first + i]));
        QVERIFY2(largest < 1e-5f, qPrintable(QString::number(largest)));
    }

    // The pre-check measures the plan after gain: 1.0000005 passes, 1.00001 clips.
    void clipThreshold_data()
    {
        QTest::addColumn<float>("peak");
        QTest::addColumn<bool>("ok");
        QTest::newRow("1.0000005") << 1.0000005f << true;
        QTest::newRow("1.00001") << 1.00001f << false;
    }
    void clipThreshold()
    {
        QFETCH(float, peak);
        QFETCH(bool, ok);
        const QString path = m_dir.filePath(QStringLiteral("hot-%1.wav").arg(QTest::currentDataTag()));
        QVERIFY(writeAll(path, floatWav(1, 48000, levelSamples(48000, 0.25f, {{24000, peak}}))));
        const FileSnapshot hot = audioSnapshot(path);
        const QString dest = destination(QStringLiteral("hot.flac"));
        const AudioJobResult r = renderEditedAudio(hot, {}, whole(1000), dest, {}, {});
        QCOMPARE(r.ok, ok);
        QCOMPARE(QFile::exists(dest), ok);
        if (!ok)
            QCOMPARE(r.message, QStringLiteral("Export would clip. Lower Gain or use Peak Normalize. Original preserved."));
    }

    // Sources the measurement refuses end the export in its pre-check, with
    // the measurement's own message and nothing at the destination.
    void unusableSourcesEndInThePreCheck_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("33 channels") << floatWav(33, 48000, QList<float>(33 * 4800, 0.1f));
        QTest::newRow("768 kHz") << floatWav(1, 768000, QList<float>(76800, 0.1f));
        QTest::newRow("undecodable") << QByteArray("RIFF\x10\0\0\0WAVEjunkjunkjunk", 20) + QByteArray(4000, '\x5a');
    }
    void unusableSourcesEndInThePreCheck()
    {
        QFETCH(QByteArray, bytes);
        const QString path = m_dir.filePath(QStringLiteral("unusable.wav"));
        QVERIFY(writeAll(path, bytes));
        const FileSnapshot unusable = audioSnapshot(path);
        const QString dest = destination(QStringLiteral("unusable.flac"));
        const AudioJobResult r = renderEditedAudio(unusable, {}, whole(100), dest, {}, {});
        QCOMPARE(r.message, QStringLiteral("Unsupported channel/rate or invalid analysis range."));
        QVERIFY(!QFile::exists(dest));
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
        QCOMPARE(readAll(path), bytes);
    }

    // The MP3 encoder writes one or two channels: a source with more is
    // refused before anything is decoded, saying what to choose; WAV and
    // FLAC keep all of them.
    void channelsTheCodecCannotKeep_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");  // empty: exported
        QTest::newRow("six channels to mp3")
            << "six.mp3" << QStringLiteral("This export codec cannot preserve more than two channels. Choose WAV or FLAC.");
        QTest::newRow("six channels to flac") << "six.flac" << QString();
    }
    void channelsTheCodecCannotKeep()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        const QString path = m_dir.filePath(QStringLiteral("six.wav"));
        if (!QFile::exists(path))
            QVERIFY(writeAll(path, floatWav(6, 48000, levelSamples(6 * 4800, 0.25f))));
        const FileSnapshot six = audioSnapshot(path);
        QCOMPARE(six.technical.value(QStringLiteral("channels")).toInt(), 6);
        const QString log = m_dir.filePath(QStringLiteral("six-starts.log"));
        QFile::remove(log);
        SearchPath search(exportWrapper(QStringLiteral("six"), "echo started >> '" + QFile::encodeName(log) + "'"));
        const QString dest = destination(name);
        const AudioJobResult r = renderEditedAudio(six, {}, whole(100), dest, {}, {});
        QCOMPARE(r.message, message);
        QCOMPARE(r.ok, message.isEmpty());
        QCOMPARE(QFile::exists(dest), message.isEmpty());
        // No encoder ran for a refusal.
        QCOMPARE(QFile::exists(log), message.isEmpty());
        if (r.ok)
            QCOMPARE(probeAudioProperties(dest, {}).value(QStringLiteral("channels")).toInt(), 6);
    }

    void mp3CannotKeep96kHz()
    {
        const QString path = renderLavfi(m_dir.path(), QStringLiteral("hires.flac"),
                                         QStringLiteral("sine=frequency=1000:duration=1:sample_rate=96000"), {});
        QVERIFY(!path.isEmpty());
        const FileSnapshot hires = audioSnapshot(path);
        const QString dest = destination(QStringLiteral("hires.mp3"));
        const AudioJobResult r = renderEditedAudio(hires, {}, whole(1000), dest, {}, {});
        QCOMPARE(r.message, QStringLiteral("This export codec cannot preserve the source sample rate. Choose WAV or FLAC."));
        QVERIFY(!QFile::exists(dest));
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
    }

    // The real encoder altered so that the result fails one check after another.
    void verificationFailures_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("name");
        const QString duration = QStringLiteral("Export duration verification failed. Original preserved.");
        const QString wav = QStringLiteral("checked.wav");
        const QString mp3 = QStringLiteral("checked.mp3");
        auto row = [](const char* tag, const QByteArray& before, const QByteArray& extra, const QString& message,
                      const QString& name) { QTest::newRow(tag) << before << extra << message << name; };
        row("6 ms short", {}, "-t 0.994", duration, wav);
        row("4 ms short", {}, "-t 0.996", {}, wav);
        row("mp3 80 ms short", {}, "-t 0.920", {}, mp3);
        row("mp3 150 ms short", {}, "-t 0.850", duration, mp3);
        row("channels", {}, "-ac 1", QStringLiteral("Export channel verification failed."), wav);
        row("rate", {}, "-ar 44100",
            QStringLiteral("This export codec cannot preserve the source sample rate. Choose WAV or FLAC."), wav);
        row("codec", {}, "-c:a pcm_s16le", QStringLiteral("Export codec verification failed."), wav);
        row("encoder fails", "exit 1", {}, QStringLiteral("Audio export failed. Original preserved."), wav);
        row("error output above 32 KiB", "head -c 32769 /dev/zero >&2; exec sleep 60", {},
            QStringLiteral("Audio export cancelled or exceeded its bounds. Original preserved."), wav);
    }
    void verificationFailures()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, extra);
        QFETCH(QString, message);
        QFETCH(QString, name);
        SearchPath path(exportWrapper(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'), before, extra));
        const QString dest = destination(name);
        const AudioJobResult r = renderEditedAudio(m_source, {}, whole(1000), dest, {}, {});
        QCOMPARE(r.message, message);
        QCOMPARE(QFile::exists(dest), message.isEmpty());
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
        verifySourceUntouched();
    }

    // Another program takes the name while the export runs: it is not replaced.
    void destinationAppearsDuringTheRender()
    {
        const QString dest = destination(QStringLiteral("raced.flac"));
        SearchPath path(exportWrapper(QStringLiteral("race"), "printf other > '" + QFile::encodeName(dest) + "'"));
        const AudioJobResult r = renderEditedAudio(m_source, {}, whole(1000), dest, {}, {});
        QCOMPARE(r.message, QStringLiteral("Cannot publish the export without overwriting an existing file."));
        QCOMPARE(readAll(dest), QByteArray("other"));
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
    }

    void sourceChangesDuringTheRender()
    {
        const QString copy = m_dir.filePath(QStringLiteral("changing.wav"));
        QVERIFY(QFile::copy(m_source.path, copy));
        const FileSnapshot changing = audioSnapshot(copy);
        SearchPath path(exportWrapper(QStringLiteral("change"), "printf x >> '" + QFile::encodeName(changing.path) + "'"));
        const QString dest = destination(QStringLiteral("changed.wav"));
        const AudioJobResult r = renderEditedAudio(changing, {}, whole(1000), dest, {}, {});
        QCOMPARE(r.message, QStringLiteral("The source changed before publication. Export cancelled."));
        QVERIFY(!QFile::exists(dest));
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
    }

    // The cancel lands once the encoder has started (after the peak
    // measurement): the encoder is killed and nothing is published.
    void cancelStopsTheEncoder()
    {
        const QString started = m_dir.filePath(QStringLiteral("encoder.pid"));
        SearchPath path(exportWrapper(QStringLiteral("slow"),
                                      "echo $$ > '" + QFile::encodeName(started) + "'\nexec sleep 60"));
        const QString dest = destination(QStringLiteral("cancelled.wav"));
        const CancelToken token = makeCancelToken();
        CancelWhenStarted canceller(token, started);
        const AudioJobResult r = renderEditedAudio(m_source, {}, whole(1000), dest, token, {});
        canceller.join();
        QCOMPARE(r.message, QStringLiteral("Audio export cancelled or exceeded its bounds. Original preserved."));
        const int encoder = waitForLine(started, 0).toInt();
        QVERIFY(encoder > 0);
        QVERIFY(::kill(encoder, 0) != 0);  // killed and reaped
        QVERIFY(!QFile::exists(dest));
        QCOMPARE(stagingFiles(QFileInfo(dest).absolutePath()), QStringList());
    }

    // Someone who may write the destination folder puts a link to a file
    // elsewhere (or another name of that file) at the staging name as soon
    // as it appears, before the encoder starts: the export is written,
    // verified and given its mode through the file it made, which has lost
    // its name, so it is not published; the file elsewhere keeps its bytes
    // and mode, and the name put in the folder stays there.
    void linkAtTheStagingName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hardLink");
        QTest::newRow("wav") << "linked.wav" << false;
        QTest::newRow("flac") << "linked.flac" << false;
        QTest::newRow("mp3") << "linked.mp3" << false;
        QTest::newRow("wav, another name of the file") << "linked.wav" << true;
    }
    void linkAtTheStagingName()
    {
        QFETCH(QString, name);
        QFETCH(bool, hardLink);
        const QString dest = destination(name);
        const OutsideFiles outside(m_dir.filePath(QStringLiteral("outside%1").arg(m_count)));
        AudioJobResult r;
        {
            StagingSwapWatch watch(QFileInfo(dest).absolutePath(), outside.file, outside.folder, outside.scratch,
                                   hardLink);
            QVERIFY(watch.valid());
            watch.holdOpensUntilSwapped();
            r = renderEditedAudio(m_source, {}, whole(1000), dest, {}, {});
            QCOMPARE(watch.swaps(), 1);
        }
        QVERIFY2(outside.unchanged(), readAll(outside.file).left(64).constData());
        QCOMPARE(r.message, QStringLiteral("Cannot publish the export without overwriting an existing file."));
        QVERIFY(!QFileInfo::exists(dest));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(outside.file).constData(), &info), 0);
        QCOMPARE(info.st_nlink, nlink_t(hardLink ? 2 : 1));
        verifySourceUntouched();
    }

    // The render step the export and the bundle mix share, through a fake
    // ffmpeg given the staging file as its one argument: each outcome of the
    // run gives the job's own message, and only a clean exit is ok. The
    // bounds other than the file's size are ten minutes away.
    void stagingRenderOutcomes_data()
    {
        QTest::addColumn<QByteArray>("body");  // empty: no ffmpeg at all
        QTest::addColumn<bool>("cancel");      // once the tool has started
        QTest::addColumn<bool>("withToolError");
        QTest::addColumn<QString>("message");  // empty: ok
        const QByteArray started = "echo $$ > \"$1.pid\"\n";
        QTest::newRow("missing tool") << QByteArray() << false << false << QStringLiteral("not started");
        QTest::newRow("cancelled while running") << started + "exec sleep 60" << true << false
                                                 << QStringLiteral("stopped");
        QTest::newRow("file past its bound") << QByteArray("head -c 1001 /dev/zero > \"$1\"; exec sleep 60") << false
                                             << false << QStringLiteral("stopped");
        QTest::newRow("file at its bound") << QByteArray("head -c 1000 /dev/zero > \"$1\"") << false << false
                                           << QString();
        QTest::newRow("unclean exit") << QByteArray("printf boom >&2; exit 1") << false << false
                                      << QStringLiteral("failed: ");
        QTest::newRow("unclean exit, error shown") << QByteArray("printf boom >&2; exit 1") << false << true
                                                   << QStringLiteral("failed: boom");
        QTest::newRow("error shown up to 1 KiB")
            << QByteArray("head -c 1500 /dev/zero | tr '\\0' e >&2; exit 1") << false << true
            << QStringLiteral("failed: ") + QString(1024, QLatin1Char('e'));
        QTest::newRow("killed by a signal") << QByteArray("kill -9 $$") << false << true
                                            << QStringLiteral("failed: ");
    }
    void stagingRenderOutcomes()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, cancel);
        QFETCH(bool, withToolError);
        QFETCH(QString, message);
        const QString folder = m_dir.filePath(QStringLiteral("render-%1").arg(++m_count));
        const QString tool = body.isEmpty() ? QString() : shellScript(folder, QStringLiteral("ffmpeg"), body);
        QVERIFY(QDir().mkpath(folder));
        const int folderFd = platform::openStagingFolder(folder);
        platform::StagedFile staged;
        QVERIFY(staged.create(folderFd, folder, QStringLiteral("staged.wav")));
        ::close(folderFd);
        ToolInputs inputs;
        const QString staging = inputs.addOutput(staged);
        QVERIFY(!staging.isEmpty());
        const CancelToken token = makeCancelToken();
        std::optional<CancelWhenStarted> canceller;
        if (cancel)
            canceller.emplace(token, staging + QStringLiteral(".pid"));
        const StagingRenderMessages messages{.notStarted = QStringLiteral("not started"),
                                             .stopped = QStringLiteral("stopped"),
                                             .failed = QStringLiteral("failed: "),
                                             .failedWithToolError = withToolError};
        const AudioJobResult r = renderToStaging(tool, {staging}, &inputs, staged, 1000, token, messages);
        if (canceller)
            canceller->join();
        QCOMPARE(r.message, message);
        QCOMPARE(r.ok, message.isEmpty());
    }
};

QTEST_GUILESS_MAIN(AudioExportTest)
#include "tst_audio_export.moc"
