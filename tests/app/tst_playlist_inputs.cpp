// An HLS playlist saved under an audio file's name, naming a song in another
// folder by its absolute path or by a relative one that climbs from wherever
// the tool is given the playlist: as a bundle's lane and as a song, on every
// route that hands a tool a file. ffmpeg and ffprobe pick their playlist
// demuxer by content, whatever the name says, and would open the named song.
// No tool may open it (inotify watches its folder, as any process opens it),
// the bundle's open refuses the lane in words that name it, and each other
// route fails in its own words.

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "audio/audio_job.h"
#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "bundle/bundle_format.h"
#include "bundle/bundle_mix.h"
#include "bundle/bundle_open.h"
#include "bundle_fixtures.h"
#include "bundle_session/bundle_session.h"
#include "check/structure_check.h"
#include "editor/timeline_tools.h"
#include "playback/media_player.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

constexpr int kBoundMs = 120000;

const QString kBackingPath = QStringLiteral("original/backing.mp3");

// The six lines of a playlist whose one segment is `target`.
QByteArray playlist(const QString& target)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4.0,\n" + QFile::encodeName(target)
           + "\n#EXT-X-ENDLIST\n";
}

QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

}  // namespace

class PlaylistInputsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_root;          // canonical path of m_dir
    QString m_elsewhere;     // the folder of the named song, watched
    QString m_song;          // the named song
    CdgFrameProvider m_provider;
    int m_made = 0;

    // The segment line: the song's absolute path, or a relative path with
    // more "../" than any folder the tool may be given the playlist in is
    // deep, so that it climbs to the root and down to the song.
    QString target(bool relative) const
    {
        return relative ? QStringLiteral("../").repeated(40) + m_song.mid(1) : m_song;
    }

    // A new folder for one case.
    QString caseFolder()
    {
        const QString folder = m_root + QStringLiteral("/case-%1").arg(++m_made);
        return QDir().mkpath(folder) ? folder : QString();
    }

    // A session bundle (MP3 backing lane "Backing", two capture lanes) in a
    // new folder, with the playlist in place of the backing lane's file when
    // `lanePlaylist` is not empty.
    QString bundleWith(const QByteArray& lanePlaylist)
    {
        const QString root = caseFolder() + QStringLiteral("/Take.hesk");
        if (!writeSessionBundle(root))
            return {};
        if (!lanePlaylist.isEmpty() && !writeBytes(root + QLatin1Char('/') + kBackingPath, lanePlaylist))
            return {};
        return root;
    }

    int backingLane(const BundleModel& model) const
    {
        for (std::size_t i = 0; i < model.tracks.size(); ++i)
            if (model.tracks[i].path == kBackingPath)
                return int(i);
        return -1;
    }

private slots:
    void initTestCase()
    {
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_root = QFileInfo(m_dir.path()).canonicalFilePath();
        m_elsewhere = m_root + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(m_elsewhere));
        m_song = renderLavfi(m_elsewhere, QStringLiteral("private.mp3"),
                             QStringLiteral("sine=frequency=700:duration=4"), {"-c:a", "libmp3lame"});
        QVERIFY(!m_song.isEmpty());
    }

    void routes_data()
    {
        QTest::addColumn<bool>("relative");
        QTest::newRow("absolute") << false;
        QTest::newRow("relative") << true;
    }

    // The open decodes a waveform of every lane: a lane whose bytes are no
    // audio the program reads is refused, by its name and its file.
    void bundleOpenRefusesThePlaylistLane_data() { routes_data(); }
    void bundleOpenRefusesThePlaylistLane()
    {
        QFETCH(bool, relative);
        const QString bundle = bundleWith(playlist(target(relative)));
        QVERIFY(!bundle.isEmpty());
        OpenWatch watch(m_elsewhere);
        QVERIFY(watch.valid());
        BundleSession session(&m_provider, nullptr);
        session.open(QUrl::fromLocalFile(bundle));
        bool ok = true;
        QVERIFY(waitForBundleJob(session, QStringLiteral("open"), &ok, kBoundMs));
        QCOMPARE(watch.opened(), QStringList());
        QVERIFY(!ok);
        QCOMPARE(session.status(),
                 QStringLiteral("Backing: original/backing.mp3 is not audio in a format this program reads."));
        QVERIFY(session.tracks().isEmpty());
    }

    // The jobs after an open read the lanes again. Here the lane's file is
    // the playlist while the opened model holds its fingerprint, so that
    // every check before the tools passes: the mix render (which Play,
    // Export Mix and the mix analysis start with), with and without the
    // lane's EQ stage, and the lane analysis read no other file.
    void bundleJobsReadNoOtherFile_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("relative");
        for (const char* job : {"mix", "mix with EQ", "lane analysis"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, absolute").arg(job))) << QString::fromLatin1(job) << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, relative").arg(job))) << QString::fromLatin1(job) << true;
        }
    }
    void bundleJobsReadNoOtherFile()
    {
        QFETCH(QString, job);
        QFETCH(bool, relative);
        const QString bundle = bundleWith({});
        QVERIFY(!bundle.isEmpty());
        const BundleJobResult opened = openRecordingBundle(bundle, {});
        QVERIFY2(opened.ok, qPrintable(opened.message));
        BundleModel model = opened.bundle;
        const int backing = backingLane(model);
        QVERIFY(backing >= 0);

        const QByteArray bytes = playlist(target(relative));
        QVERIFY(writeBytes(bundle + QLatin1Char('/') + kBackingPath, bytes));
        for (FileFingerprint& print : model.fingerprints) {
            if (print.path == kBackingPath) {
                print.sha256 = sha256(bytes);
                print.size = bytes.size();
            }
        }
        QVERIFY(verifyBundleFingerprints(model, {}));
        BundlePlan plan = model.plan;
        if (job == QLatin1String("mix with EQ")) {
            EqPoint point;
            point.gains.assign(15, 3.0);
            plan.mix[std::size_t(backing)].eqPoints = {point};
        }
        QString invalid;
        QVERIFY2(validateBundlePlan(model, plan, invalid), qPrintable(invalid));

        OpenWatch watch(m_elsewhere);
        QVERIFY(watch.valid());
        AudioJobResult result;
        const QString mix = caseFolder() + QStringLiteral("/mix.wav");
        if (job == QLatin1String("lane analysis")) {
            QFile lane(bundle + QLatin1Char('/') + kBackingPath);
            QVERIFY(lane.open(QIODevice::ReadOnly));
            result = measureEditedAudio(lane.handle(), bundle + QLatin1Char('/') + kBackingPath, sha256(bytes),
                                        plan.clips, AudioEffects{}, {}, 500, 1500, -1, true);
        } else {
            result = renderBundleMix(model, plan, mix, false, {});
        }
        QCOMPARE(watch.opened(), QStringList());
        QVERIFY(!result.ok);
        QVERIFY(!result.message.isEmpty());
        QVERIFY(!QFileInfo::exists(mix));
    }

    // The playlist as a song, on the routes that hand a tool a song: its
    // waveform, its structure check, playback (the probe of a new source, and
    // the decode of one whose properties are known), export and analysis.
    // Named .mp3, it is read as what that name says, and named as a playlist
    // (.m3u8) in none of the formats the program reads.
    void songRoutesReadNoOtherFile_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("relative");
        QTest::addColumn<QString>("name");
        for (const char* route : {"waveform", "structure check", "playback probe", "playback decode", "export",
                                  "analysis"}) {
            const QString text = QString::fromLatin1(route);
            QTest::newRow(qPrintable(text + QStringLiteral(", absolute"))) << text << false << "song.mp3";
            QTest::newRow(qPrintable(text + QStringLiteral(", relative"))) << text << true << "song.mp3";
            QTest::newRow(qPrintable(text + QStringLiteral(", relative, .m3u8"))) << text << true << "song.m3u8";
        }
    }
    void songRoutesReadNoOtherFile()
    {
        QFETCH(QString, route);
        QFETCH(bool, relative);
        QFETCH(QString, name);
        const QString folder = caseFolder();
        QVERIFY(!folder.isEmpty());
        const QString song = folder + QLatin1Char('/') + name;
        const QByteArray bytes = playlist(target(relative));
        QVERIFY(writeBytes(song, bytes));
        FileSnapshot snapshot;
        snapshot.path = song;
        snapshot.sha256 = sha256(bytes);
        snapshot.size = bytes.size();
        snapshot.format = QStringLiteral("MP3");
        const EditList clips{ClipRange{0, 2000}};

        OpenWatch watch(m_elsewhere);
        QVERIFY(watch.valid());
        // Each route ends refused, in its own words: `refused` tells, with
        // what it ended in.
        bool refused = false;
        QString outcome;
        if (route == QLatin1String("waveform")) {
            const AudioJobResult result = buildWaveform(song, snapshot.sha256, {}, -1);
            refused = result.message == QLatin1String("Could not decode a waveform for this file.");
            outcome = result.message;
        } else if (route == QLatin1String("structure check")) {
            const FileResult result = runStructureCheck(song, makeCancelToken());
            const QVariantMap report = result.structureCheck;
            const QVariantMap container = report.value(QStringLiteral("container")).toMap();
            refused = result.ok && container.value(QStringLiteral("status")).toString() == QLatin1String("failed")
                      && report.value(QStringLiteral("audioDecode")).toMap().value(QStringLiteral("status"))
                             == QLatin1String("unverified")
                      && report.value(QStringLiteral("status")).toString() == QLatin1String("attention");
            outcome = result.message + QLatin1Char(' ') + container.value(QStringLiteral("detail")).toString();
        } else if (route.startsWith(QLatin1String("playback"))) {
            MediaPlayer player;
            player.setOutput(MediaPlayer::Output::NullSink);
            QSignalSpy failed(&player, &MediaPlayer::errorOccurred);
            KnownAudio known;
            if (route == QLatin1String("playback decode"))
                known = KnownAudio{4000, 44100, 1};
            player.setSource(QUrl::fromLocalFile(song), known);
            player.play();
            // It fails, or (reading the named song) plays on.
            QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty() || player.position() > 0, kBoundMs);
            refused = player.error() != QMediaPlayer::NoError && player.playbackState() == QMediaPlayer::StoppedState;
            outcome = player.errorString();
        } else if (route == QLatin1String("export")) {
            const QString destination = folder + QStringLiteral("/export.wav");
            const AudioJobResult result = renderEditedAudio(snapshot, {}, clips, destination, {}, {});
            refused = !result.ok && !QFileInfo::exists(destination);
            outcome = result.message;
        } else {
            const AudioJobResult result = measureEditedAudio(snapshot, clips, AudioEffects{}, {}, 0, -1, -1, true);
            refused = !result.ok;
            outcome = result.message;
        }
        QCOMPARE(watch.opened(), QStringList());
        QVERIFY2(refused, qPrintable(outcome));
    }
};

QTEST_MAIN(PlaylistInputsTest)
#include "tst_playlist_inputs.moc"
