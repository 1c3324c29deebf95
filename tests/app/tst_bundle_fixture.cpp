// The bundle run's fixture: what the bundle reader makes of it (three lanes,
// CD+G graphics, an EQ-writable second lane, the unknown members kept), the
// pictures its CD+G packets paint over time, and the failures that must give
// false without leaving a bundle behind.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "audio_fixtures.h"
#include "bundle/bundle_open.h"
#include "bundle/cdg_renderer.h"
#include "core/file_records.h"
#include "scripted/bundle_fixture.h"

using namespace sablecrest;

// Prepares the surroundings of a failing build in `scratch` and returns the
// bundle path to build, or nothing when the failure cannot be staged here;
// the guard it may fill keeps the search path changed until the build has run.
using FailureSetup = std::function<QString(const QString& scratch, std::unique_ptr<fixtures::SearchPath>& path)>;
Q_DECLARE_METATYPE(FailureSetup)

namespace {

QByteArray rgba(int r, int g, int b)
{
    const char bytes[4] = {char(r), char(g), char(b), char(255)};
    return QByteArray(bytes, 4);
}

// True when every pixel of the renderer's picture is `colour`.
bool filledWith(const hesk::core::CdgRenderer& renderer, const QByteArray& colour)
{
    const auto* frame = reinterpret_cast<const char*>(renderer.frameBuffer());
    for (int i = 0; i < hesk::core::CdgRenderer::kWidth * hesk::core::CdgRenderer::kHeight; ++i) {
        if (QByteArray::fromRawData(frame + i * 4, 4) != colour)
            return false;
    }
    return true;
}

}  // namespace

class TestBundleFixture : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_bundle;
    BundleJobResult m_opened;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_bundle = m_dir.filePath(QStringLiteral("Studio.hesk"));
        QVERIFY(scripted::buildBundleFixture(m_bundle));
        m_opened = openRecordingBundle(m_bundle, makeCancelToken());
        QVERIFY2(m_opened.ok, qPrintable(m_opened.message));
    }

    // The reader sees what the run's phases rely on: the backing track and the
    // two capture lanes (the uncaptured "karaoke-original" entry folds into the
    // backing lane), 4 s long, graphics present, the second lane EQ-writable.
    void opensAsTheRunExpects()
    {
        const BundleModel& bundle = m_opened.bundle;
        QStringList ids;
        for (const BundleTrack& lane : bundle.tracks)
            ids << lane.id;
        QCOMPARE(ids, (QStringList{QStringLiteral("karaoke-original"), QStringLiteral("microphone-dry"),
                                   QStringLiteral("vocal-b")}));
        for (const BundleTrack& lane : bundle.tracks)
            QVERIFY2(lane.available && qAbs(lane.durationMs - 4000) <= 30, qPrintable(lane.id));
        QVERIFY(bundle.tracks[1].eqModeled);
        QVERIFY(bundle.tracks[1].eqPoints.empty());
        QCOMPARE(bundle.tracks[1].channel, 0);
        QCOMPARE(bundle.tracks[2].channel, 1);
        QVERIFY(qAbs(bundle.durationMs - 4000) <= 30);
        QCOMPARE(bundle.cdgPath, QStringLiteral("original-media/backing.cdg"));
        QVERIFY(bundle.cdg);
        QCOMPARE(QFileInfo(m_bundle + QStringLiteral("/original-media/backing.cdg")).size(), 28800);
        QVERIFY2(bundle.warnings.isEmpty(), qPrintable(bundle.warnings.join('\n')));
        QCOMPARE(bundle.manifest.value("futureField", std::string()), std::string("retain me"));
        QCOMPARE(bundle.automation.value("futureField", std::string()), std::string("retain me too"));
        // Both documents are indented.
        for (const char* name : {"/manifest.json", "/automation/effects.json"}) {
            QFile file(m_bundle + QLatin1String(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(file.readAll().contains("\n    \"schemaVersion\": 1"), name);
        }
    }

    // ffprobe, as an independent reader, sees the two tones as made: 4 s each,
    // the capture a 48 kHz stereo FLAC, the backing track an MP3.
    void mediaAsProbed_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("expected");  // codec,sample rate,channels
        QTest::newRow("capture") << "capture/multitrack-dry.flac" << "flac,48000,2";
        QTest::newRow("backing") << "original-media/backing.mp3" << "mp3,";
    }
    void mediaAsProbed()
    {
        QFETCH(QString, file);
        QFETCH(QString, expected);
        QProcess ffprobe;
        ffprobe.start(QStringLiteral("ffprobe"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                       QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                       QStringLiteral("stream=codec_name,sample_rate,channels:format=duration"), QStringLiteral("-of"),
                       QStringLiteral("csv=p=0"), m_bundle + QLatin1Char('/') + file});
        QVERIFY(ffprobe.waitForFinished(60000) && ffprobe.exitCode() == 0);
        const QStringList lines =
            QString::fromUtf8(ffprobe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(expected), qPrintable(lines[0]));
        QVERIFY2(qAbs(lines[1].toDouble() - 4.0) < 0.06, qPrintable(lines[1]));
    }

    // The graphics the engine renders: red once the first preset has run (one
    // packet after the colour table), green from 1.000 s, red again from 2.000 s.
    void cdgColoursOverTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QByteArray>("colour");
        const QByteArray red = rgba(255, 0, 0);
        const QByteArray green = rgba(0, 255, 0);
        QTest::newRow("first preset") << 1.0 / 300 << red;
        QTest::newRow("0.999 s") << 0.999 << red;
        QTest::newRow("1.000 s") << 1.0 << green;
        QTest::newRow("1.999 s") << 1.999 << green;
        QTest::newRow("2.000 s") << 2.0 << red;
        QTest::newRow("end") << 3.999 << red;
    }
    void cdgColoursOverTime()
    {
        QFETCH(double, seconds);
        QFETCH(QByteArray, colour);
        hesk::core::CdgRenderer& renderer = *m_opened.bundle.cdg;
        QVERIFY(renderer.renderAt(seconds));
        QVERIFY(filledWith(renderer, colour));
    }

    void failureLeavesNoBundle_data()
    {
        QTest::addColumn<FailureSetup>("setup");
        QTest::newRow("no ffmpeg on the search path")
            << FailureSetup([](const QString& scratch, std::unique_ptr<fixtures::SearchPath>& path) {
                   const QString empty = scratch + QStringLiteral("/empty-path");
                   QDir().mkpath(empty);
                   path = std::make_unique<fixtures::SearchPath>(empty, true);
                   return scratch + QStringLiteral("/Studio.hesk");
               });
        QTest::newRow("ffmpeg fails")
            << FailureSetup([](const QString& scratch, std::unique_ptr<fixtures::SearchPath>& path) {
                   fixtures::shellScript(scratch + QStringLiteral("/tools"), QStringLiteral("ffmpeg"), "exit 1");
                   path = std::make_unique<fixtures::SearchPath>(scratch + QStringLiteral("/tools"));
                   return scratch + QStringLiteral("/Studio.hesk");
               });
        // The tones are made, then the manifest cannot be written (a folder
        // holds its name): what was made before goes again.
        QTest::newRow("manifest unwritable")
            << FailureSetup([](const QString& scratch, std::unique_ptr<fixtures::SearchPath>& path) {
                   fixtures::shellScript(scratch + QStringLiteral("/tools"), QStringLiteral("ffmpeg"),
                                         "for last; do :; done\n: > \"$last\"\n"
                                         "mkdir -p \"$(dirname \"$last\")/../manifest.json\"");
                   path = std::make_unique<fixtures::SearchPath>(scratch + QStringLiteral("/tools"));
                   return scratch + QStringLiteral("/Studio.hesk");
               });
        QTest::newRow("parent is a file")
            << FailureSetup([](const QString& scratch, std::unique_ptr<fixtures::SearchPath>&) {
                   QFile file(scratch + QStringLiteral("/plain"));
                   file.open(QIODevice::WriteOnly);
                   return file.fileName() + QStringLiteral("/Studio.hesk");
               });
        QTest::newRow("read-only parent")
            << FailureSetup([](const QString& scratch, std::unique_ptr<fixtures::SearchPath>&) {
                   const QString parent = scratch + QStringLiteral("/locked");
                   QDir().mkpath(parent);
                   QFile::setPermissions(parent, QFile::ReadOwner | QFile::ExeOwner);
                   // A user who writes anyway (root) cannot stage this.
                   return QFileInfo(parent).isWritable() ? QString() : parent + QStringLiteral("/Studio.hesk");
               });
    }
    void failureLeavesNoBundle()
    {
        QFETCH(FailureSetup, setup);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        std::unique_ptr<fixtures::SearchPath> path;
        const QString bundle = setup(scratch.path(), path);
        if (bundle.isEmpty())
            QSKIP("this user writes into read-only folders");
        QVERIFY(!scripted::buildBundleFixture(bundle));
        path.reset();
        QVERIFY(!QFileInfo::exists(bundle));
        QFile::setPermissions(QFileInfo(bundle).path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TestBundleFixture)
#include "tst_bundle_fixture.moc"
