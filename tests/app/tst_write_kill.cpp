// Writers in other processes: one that holds the lock refuses a second writer
// at once, and one killed at a random moment of an in-place write leaves at
// the path either the original or the complete new file, never a truncated or
// mixed one, and a lock that the next writer takes over. The writes run in a
// driver process so that they can be killed for real.
//
// The jobs that stage a copy beside their destination (an audio export, a
// bundle copy, a vault download) are killed the same way: after the kill and
// one later run of the program (its start-up sweep) no staging is left, the
// destination is absent or complete, the source is unchanged, and no tool the
// job started outlives it.
//
// By default a short run kills FLAC and MP3 writers (with a backup) a few
// times each, and each copy job once right before its publishing rename and
// a few times at random. SABLECREST_KILL_RUNS=N asks for a long run instead:
// N writes of FLAC, MP3, M4A and WAV files, each with and without a backup,
// and N runs of each copy job, spread over SABLECREST_KILL_LANES (default 4)
// drivers side by side, with a summary of the outcomes;
// SABLECREST_KILL_ROUTES (a comma-separated choice of write, export, bundle
// and vault; all by default) picks what a long run kills, and
// SABLECREST_KILL_SEED repeats the kill moments of a run.

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/open_file.h"
#include "core/sha256.h"
#include "core/write_in_place.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "process_fixtures.h"
#include "shell/identity_migration.h"
#include "vault_fixtures.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

const QString kHarness = QStringLiteral(WRITE_HARNESS);
const QString kCrashHarness = QStringLiteral(CRASH_HARNESS);
const QString kNewTitle = QStringLiteral("Written Title");

// One large file, how it is written, and the outcome of writing it once
// without interruption.
struct Format {
    QString suffix;
    bool backup = true;       // the driver backs the file up before writing
    QString original;
    QByteArray originalBytes;
    QByteArray writtenBytes;  // the complete new file, verified once
    qint64 writeMs = 0;       // from the driver's "opened" line to its exit
    // The time after the open over which kills are spread: a little past the
    // write's end. The long run's writers share the machine, so it starts at
    // three times the lone write and follows the writes it sees finish.
    qint64 spreadMs = 0;
    int runs = 0;             // killed runs
    int lanes = 1;            // of which this many run side by side (short run)

    QString label() const { return backup ? suffix : suffix + QStringLiteral(" without backup"); }
    QStringList driverArguments(const QString& path) const
    {
        QStringList args{QStringLiteral("write"), path, kNewTitle};
        if (!backup)
            args << QStringLiteral("--no-backup");
        return args;
    }
};

struct Run;

// A job that stages a copy beside its destination, run by the crash driver:
// where its destination goes, what it reads, and what it made when no kill
// stopped it.
struct Route {
    QString name;         // as the summary and SABLECREST_KILL_ROUTES name it
    QString destination;  // the destination's name in a run's folder
    std::function<QStringList(const Run&)> arguments;  // the driver's, before a kill option
    QProcessEnvironment environment;
    QString source;       // what the job reads (empty: the vault service)
    QByteArray sourceDigest;
    // When set, each run reads `source` through a hard link of this name in
    // its own folder, so that the tools it starts name that folder.
    QString sourceLink;
    QString temporary;    // a temporary folder of the job's own, to be empty after a run
    QByteArray completeDigest;  // of a destination made without interruption
    qint64 jobMs = 0;     // the job of that run, from the driver's "started"
    qint64 spreadMs = 0;  // the time after "started" over which kills are spread
    int runs = 0;
};

struct Run {
    Format* format = nullptr;  // an in-place write of this format, or
    Route* route = nullptr;    // a copy by this route
    int index = 0;
    double fraction = 0;  // where in the spread the kill falls
    qint64 delayMs = 0;   // the kill's moment after the open, set when the run starts
    QString path;         // the file written, or the folder the copy goes to
    QString killAt;       // a durable step a copy dies at instead of a moment

    QString label() const { return format ? format->label() : route->name; }
    QString folder() const { return format ? QFileInfo(path).path() : path; }
    qint64 spreadMs() const { return format ? format->spreadMs : route->spreadMs; }
};

// The outcome of a set of killed runs.
struct Summary {
    QStringList failures;
    QMap<QString, int> outcomes;  // "label: outcome" -> runs
    int kills = 0;
    qint64 budgetMs = 0;
    bool finished = false;  // every run ended within the budget
};

// What a path holds, as one digest: a file's bytes, or a folder's names
// (hidden ones too) with what each holds; links are not followed. Empty
// when nothing is there.
QByteArray treeDigest(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return "link " + QFile::encodeName(info.symLinkTarget());
    if (info.isFile())
        return Sha256::hash(fixtures::readAll(path));
    if (!info.isDir())
        return {};
    QStringList names;
    QDirIterator walk(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext())
        names << QDir(path).relativeFilePath(walk.next());
    names.sort();
    QByteArray listing;
    for (const QString& name : std::as_const(names)) {
        const QString entry = QDir(path).filePath(name);
        listing += name.toUtf8() + '\0'
                   + (QFileInfo(entry).isDir() && !QFileInfo(entry).isSymLink() ? "folder" : treeDigest(entry)) + '\n';
    }
    return Sha256::hash(listing);
}

// The entries of `folder` but those named in `except`, hidden ones included.
QStringList entriesBut(const QString& folder, const QStringList& except)
{
    QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : except)
        entries.removeAll(name);
    return entries;
}

// Waits (within a generous bound) until no running process names `path` in
// its command line: the tools a killed driver started die with it. Answers
// the survivors.
QStringList toolsOutliving(const QString& path)
{
    QElapsedTimer waited;
    waited.start();
    QStringList survivors = fixtures::processesNaming(path);
    while (!survivors.isEmpty() && waited.elapsed() < 20000) {
        QThread::msleep(20);
        survivors = fixtures::processesNaming(path);
    }
    return survivors;
}

// Where a driver run in `environment` records its staging folders, as the
// program's standard locations put it.
QString recordFolderIn(const QProcessEnvironment& environment)
{
    const QString data = environment.value(QStringLiteral("XDG_DATA_HOME"),
                                           environment.value(QStringLiteral("HOME")) + QStringLiteral("/.local/share"));
    return data + QLatin1Char('/') + kOrganizationName + QLatin1Char('/') + kApplicationName
           + QStringLiteral("/staging");
}

// Makes the folder a run of `route` copies into, with its link to the source.
bool prepareCopyFolder(const Route& route, const QString& folder)
{
    return QDir().mkpath(folder)
           && (route.sourceLink.isEmpty()
               || ::link(QFile::encodeName(route.source).constData(),
                         QFile::encodeName(QDir(folder).filePath(route.sourceLink)).constData())
                      == 0);
}

// One later run of the program in `environment`: its start-up sweep.
bool sweepAsLaterRun(const QProcessEnvironment& environment, QByteArray& output)
{
    QProcess later;
    later.setProcessEnvironment(environment);
    later.start(kCrashHarness, {QStringLiteral("sweep")});
    const bool ended = later.waitForFinished(120000);
    output = later.readAllStandardOutput() + later.readAllStandardError();
    return ended && later.exitStatus() == QProcess::NormalExit && later.exitCode() == 0 && output.startsWith("swept ");
}

void report(const Summary& summary, const char* what)
{
    qInfo("%d %s killed; outcomes:", summary.kills, what);
    for (auto it = summary.outcomes.cbegin(); it != summary.outcomes.cend(); ++it)
        qInfo("  %5d  %s", it.value(), qPrintable(it.key()));
}

// Runs the driver on `path` without interruption; false when it fails.
bool writeUnkilled(const Format& format, const QString& path, qint64& writeMs, QByteArray& output)
{
    QProcess driver;
    driver.start(kHarness, format.driverArguments(path));
    while (!output.contains("opened")) {
        if (!driver.waitForReadyRead(60000))
            return false;
        output += driver.readAllStandardOutput();
    }
    QElapsedTimer timer;
    timer.start();
    if (!driver.waitForFinished(120000))
        return false;
    writeMs = timer.elapsed();
    output += driver.readAllStandardOutput();
    return driver.exitStatus() == QProcess::NormalExit && driver.exitCode() == 0;
}

}  // namespace

class WriteKillTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondWriterInAnotherProcessIsRefused_data();
    void secondWriterInAnotherProcessIsRefused();
    void killedHoldersLockGoesAtTheNextStart();
    void killedWriterLeavesOldOrNewFile();
    void killedAtPublicationIsRemovedLater_data();
    void killedAtPublicationIsRemovedLater();
    void anotherSaveAtTheStagingNameIsKept_data();
    void anotherSaveAtTheStagingNameIsKept();
    void killedCopyLeavesNothingBehind();

private:
    bool prepareFormat(Format& format);
    bool prepareRoutes();
    // Runs `route` once without a kill into `folder`: its duration and what
    // it made; false when it fails.
    bool runUnkilled(Route& route, const QString& folder);
    // Empty when the run's folder is acceptable, otherwise what is wrong.
    // `outcome` names what the run left, for the summary.
    QString evaluate(const Run& run, bool killed, const QByteArray& output, QStringList& staging, QString& outcome);
    QString evaluateCopy(const Run& run, bool killed, const QByteArray& output, QString& outcome);
    // The runs, by lane: a short run gives each format its own lanes, a long
    // one deals all runs, shuffled, to a common set of lanes.
    QList<QList<Run>> planRuns();
    QList<QList<Run>> planCopies();
    QList<QList<Run>> dealt(QList<Run> runs, QRandomGenerator& rng) const;
    // Runs the lanes side by side, the runs of a lane one after another, each
    // in a driver killed as the run says, and judges each with `judge`.
    Summary runLanes(QList<QList<Run>> lanes, int total,
                     const std::function<QString(const Run&, bool, const QByteArray&, QString&)>& judge);
    static void followTheRuns(qint64& spreadMs, const Run& run, bool killed, const QByteArray& output);
    bool selected(const QString& route) const { return m_longRuns == 0 || m_routes.contains(route); }

    QTemporaryDir m_dir;
    QString m_toneFlac, m_toneMp3;
    QList<Format> m_formats;  // the short run's FLAC and MP3 first
    QList<Route> m_copies;
    std::unique_ptr<fixtures::VaultStub> m_stub;
    std::unique_ptr<fixtures::VaultHome> m_receiver;
    quint32 m_seed = 0;
    int m_longRuns = 0;       // SABLECREST_KILL_RUNS; 0 for the short run
    int m_longLanes = 4;
    QStringList m_routes;     // SABLECREST_KILL_ROUTES
};

void WriteKillTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFileInfo(kHarness).isExecutable());
    QVERIFY(QFileInfo(kCrashHarness).isExecutable());
    m_longRuns = qEnvironmentVariableIntValue("SABLECREST_KILL_RUNS");
    if (const int lanes = qEnvironmentVariableIntValue("SABLECREST_KILL_LANES"); lanes > 0)
        m_longLanes = lanes;
    m_routes = qEnvironmentVariable("SABLECREST_KILL_ROUTES", QStringLiteral("write,export,bundle,vault"))
                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
    QVERIFY(QDir(m_dir.path()).mkdir("fixtures"));
    const QString dir = m_dir.filePath("fixtures");
    m_toneFlac = fixtures::renderTone(dir, "tone.flac", {"-c:a", "flac"});
    m_toneMp3 = fixtures::renderTone(dir, "tone.mp3", {"-c:a", "libmp3lame"});
    // About 20 MB each: three minutes of noise, and a minute of MP3 frames
    // repeated ten times behind an ID3v2 tag.
    Format flac;
    flac.suffix = "flac";
    // The media route takes four times as long: two of its runs at a time.
    flac.runs = 8;
    flac.lanes = 2;
    const QString noise = "anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration=180";
    flac.original = fixtures::renderLavfi(dir, "big.flac", noise, {"-ac", "2", "-c:a", "flac"});
    const QString seed = fixtures::renderLavfi(dir, "seed.mp3", "sine=frequency=440:duration=60:sample_rate=44100",
                                               {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0"});
    Format mp3;
    mp3.suffix = "mp3";
    mp3.runs = 12;
    mp3.original = QDir(dir).filePath("big.mp3");
    QVERIFY2(!m_toneFlac.isEmpty() && !m_toneMp3.isEmpty() && !flac.original.isEmpty() && !seed.isEmpty()
                 && fixtures::runFfmpeg({"-stream_loop", "9", "-i", seed, "-c", "copy", "-metadata",
                                         "title=Old Title", "-write_xing", "0", mp3.original}),
             "ffmpeg could not render a fixture");
    m_formats << flac << mp3;

    if (!selected(QStringLiteral("write")))
        m_formats.clear();
    if (m_longRuns > 0 && !m_formats.isEmpty()) {
        // Two more containers of the media route, of about the same size:
        // lossless audio in MP4 and plain PCM in RIFF.
        Format m4a;
        m4a.suffix = "m4a";
        m4a.original = fixtures::renderLavfi(dir, "big.m4a", noise, {"-ac", "2", "-c:a", "alac"});
        Format wav;
        wav.suffix = "wav";
        const QString shorterNoise = "anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration=110";
        wav.original = fixtures::renderLavfi(dir, "big.wav", shorterNoise, {"-ac", "2", "-c:a", "pcm_s16le"});
        QVERIFY2(!m4a.original.isEmpty() && !wav.original.isEmpty(), "ffmpeg could not render a fixture");
        m_formats << m4a << wav;
        // Each of the four with and without a backup, the runs shared evenly.
        const qsizetype kinds = m_formats.size();
        for (qsizetype i = 0; i < kinds; ++i) {
            Format plain = m_formats[i];
            plain.backup = false;
            m_formats << plain;
        }
        for (qsizetype i = 0; i < m_formats.size(); ++i)
            m_formats[i].runs = m_longRuns / int(m_formats.size()) + (i < m_longRuns % m_formats.size() ? 1 : 0);
    }

    for (Format& format : m_formats)
        QVERIFY2(prepareFormat(format), qPrintable(format.label()));
    QVERIFY(prepareRoutes());
    const QByteArray fixed = qgetenv("SABLECREST_KILL_SEED");
    m_seed = fixed.isEmpty() ? QRandomGenerator::global()->generate() : fixed.toUInt();
    for (const Format& format : std::as_const(m_formats))
        qInfo("%s: %lld bytes written in %lld ms", qPrintable(format.label()), qint64(format.originalBytes.size()),
              format.writeMs);
    for (const Route& route : std::as_const(m_copies))
        qInfo("%s: done in %lld ms", qPrintable(route.name), route.jobMs);
    qInfo("kill delays seeded with %u (SABLECREST_KILL_SEED=%u repeats them)", m_seed, m_seed);
}

// Writes the format's file once without interruption and proves the result
// a complete new file: it opens, carries the new title and the same audio.
bool WriteKillTest::prepareFormat(Format& format)
{
    format.originalBytes = fixtures::readAll(format.original);
    const FileResult source = openAudioFile(format.original, makeCancelToken());
    if (!source.ok)
        return false;
    const QString path =
        m_dir.filePath(QStringLiteral("reference-%1%2/a.%1").arg(format.suffix, format.backup ? "" : "-plain"));
    QDir().mkpath(QFileInfo(path).path());
    QByteArray output;
    if (!QFile::copy(format.original, path) || !writeUnkilled(format, path, format.writeMs, output)) {
        qWarning("reference write failed: %s", output.constData());
        return false;
    }
    format.writtenBytes = fixtures::readAll(path);
    const FileResult written = openAudioFile(path, makeCancelToken());
    const bool sameAudio = format.suffix == "mp3"
                               ? format.writtenBytes.mid(written.snapshot.audioOffset)
                                     == format.originalBytes.mid(source.snapshot.audioOffset)
                               : !source.snapshot.audioDigest.isEmpty()
                                     && written.snapshot.audioDigest == source.snapshot.audioDigest;
    const QStringList backups = fixtures::backupsOf(path);
    const QDir folder = QFileInfo(path).dir();
    const bool backupRight = format.backup ? backups.size() == 1
                                                 && fixtures::readAll(folder.filePath(backups.first()))
                                                        == format.originalBytes
                                           : backups.isEmpty();
    return written.ok && written.snapshot.values.value("title").toString() == kNewTitle && sameAudio
           && format.writtenBytes != format.originalBytes && backupRight
           && fixtures::leftovers(QFileInfo(path).path()).isEmpty();
}

// The copy jobs asked for, each with its source and a run without a kill
// that gives its duration and the complete destination.
bool WriteKillTest::prepareRoutes()
{
    const QString dir = m_dir.filePath("fixtures");
    const QProcessEnvironment local = QProcessEnvironment::systemEnvironment();
    if (selected(QStringLiteral("export"))) {
        // Forty seconds of noise, rendered again as FLAC.
        Route route;
        route.name = QStringLiteral("export");
        route.destination = QStringLiteral("export.flac");
        route.source = fixtures::renderLavfi(dir, "export-source.flac",
                                             "anoisesrc=color=pink:amplitude=0.3:seed=11:sample_rate=44100:duration=40",
                                             {"-ac", "2", "-c:a", "flac"});
        route.sourceLink = QStringLiteral("source.flac");
        route.arguments = [](const Run& run) {
            const QDir folder(run.path);
            return QStringList{QStringLiteral("export"), folder.filePath(run.route->sourceLink),
                               folder.filePath(run.route->destination)};
        };
        route.environment = local;
        if (route.source.isEmpty())
            return false;
        m_copies << route;
    }
    if (selected(QStringLiteral("bundle"))) {
        // A recording bundle of two captured lanes, three minutes long.
        Route route;
        route.name = QStringLiteral("bundle");
        route.destination = QStringLiteral("copy.hesk");
        route.source = QDir(dir).filePath("take.hesk");
        const QString manifest = QStringLiteral(
            R"({"schema": "ca.calderwick.hesk.recording-bundle", "schemaVersion": 1, "status": "saved",)"
            R"( "capture": {"path": "capture/take.wav", "channelCount": 2}, "tracks": [)"
            R"({"id": "lane0", "name": "Lane 0", "captured": true, "ordinal": 0},)"
            R"( {"id": "lane1", "name": "Lane 1", "captured": true, "ordinal": 1}]})");
        if (!QDir().mkpath(route.source + "/capture")
            || !fixtures::runFfmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.2:seed=3:sample_rate=48000:duration=180",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=180",
                                     "-filter_complex", "[0:a][1:a]amerge=inputs=2[o]", "-map", "[o]", "-c:a",
                                     "pcm_s16le", route.source + "/capture/take.wav"})
            || !fixtures::writeAll(route.source + "/manifest.json", manifest.toUtf8()))
            return false;
        route.arguments = [](const Run& run) {
            return QStringList{QStringLiteral("bundle-copy"), run.route->source,
                               QDir(run.path).filePath(run.route->destination)};
        };
        route.environment = local;
        m_copies << route;
    }
    QByteArray sessionDigest;
    if (selected(QStringLiteral("vault"))) {
        // A session of 400 recorded files offered to the receiver's device.
        m_stub = std::make_unique<fixtures::VaultStub>();
        if (!m_stub->running()) {
            qWarning("the vault stub did not start (python3-nacl missing?)");
            return false;
        }
        m_receiver = std::make_unique<fixtures::VaultHome>(m_stub->url());
        if (!m_receiver->signedIn()
            || m_receiver->vault({{"action", "register"}, {"recipientFile", m_receiver->path("recipient.json")}})
                       .exitCode != 0)
            return false;
        QList<QPair<QByteArray, QByteArray>> entries;
        const QString expected = m_dir.filePath("expected-session");
        for (int i = 0; i < 400; ++i) {
            const QByteArray name = QStringLiteral("takes/take-%1.wav").arg(i, 3, 10, QLatin1Char('0')).toUtf8();
            const QByteArray content = QByteArray(16384, char('a' + i % 26)) + QByteArray::number(i);
            entries.append({name, content});
            if (!QDir().mkpath(expected + "/takes") || !fixtures::writeAll(expected + "/" + name, content))
                return false;
        }
        sessionDigest = treeDigest(expected);
        const QJsonObject device = QJsonDocument::fromJson(fixtures::fileBytes(m_receiver->deviceFile())).object();
        const QString sessionId = m_stub->control("session", {{"archive", QString::fromLatin1(fixtures::archiveOf(entries).toBase64())},
                                                               {"boxKey", device["boxKey"]},
                                                               {"deviceId", device["id"]},
                                                               {"kind", "recording"},
                                                               {"venueId", QString(32, QLatin1Char('v'))},
                                                               {"sessionDate", "2026-03-14"}})
                                      .value("sessionId")
                                      .toString();
        if (sessionId.isEmpty() || !QDir().mkpath(m_dir.filePath("requests")))
            return false;
        Route route;
        route.name = QStringLiteral("vault");
        route.destination = QStringLiteral("session");
        route.environment = m_receiver->environment();
        route.temporary = m_receiver->path("tmp");
        // Each run's private request file lies outside its folder.
        route.arguments = [this, sessionId](const Run& run) {
            const QString request = m_dir.filePath(
                QStringLiteral("requests/%1.json").arg(run.index < 0 ? QStringLiteral("reference") : QString::number(run.index)));
            const QJsonObject body{{"action", "download"},
                                   {"sessionId", sessionId},
                                   {"destination", QDir(run.path).filePath(run.route->destination)},
                                   {"tokenFile", m_receiver->tokenFile()}};
            QFile::remove(request);
            fixtures::writeBytes(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
            QFile::setPermissions(request, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            return QStringList{QStringLiteral("vault"), request};
        };
        m_copies << route;
    }
    for (Route& route : m_copies) {
        route.sourceDigest = treeDigest(route.source);
        route.runs = m_longRuns > 0 ? m_longRuns : 5;
        if (!runUnkilled(route, m_dir.filePath("reference-" + route.name))) {
            qWarning("%s: the run without a kill failed", qPrintable(route.name));
            return false;
        }
        if (route.name == QLatin1String("vault") && route.completeDigest != sessionDigest) {
            qWarning("vault: the downloaded session differs from the one offered");
            return false;
        }
    }
    return true;
}

bool WriteKillTest::runUnkilled(Route& route, const QString& folder)
{
    Run run;
    run.route = &route;
    run.index = -1;
    run.path = folder;
    if (!prepareCopyFolder(route, folder))
        return false;
    QProcess driver;
    driver.setProcessEnvironment(route.environment);
    driver.start(kCrashHarness, route.arguments(run));
    if (!driver.waitForFinished(600000)) {
        driver.kill();
        driver.waitForFinished();
        return false;
    }
    const QByteArray output = driver.readAllStandardOutput();
    const qsizetype at = output.indexOf("done job_ms=");
    if (driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 0 || at < 0) {
        qWarning("%s%s", output.constData(), driver.readAllStandardError().constData());
        return false;
    }
    route.jobMs = output.mid(at + 12).trimmed().toLongLong();
    route.completeDigest = treeDigest(QDir(folder).filePath(route.destination));
    return !route.completeDigest.isEmpty() && entriesBut(folder, {route.destination, route.sourceLink}).isEmpty();
}

void WriteKillTest::secondWriterInAnotherProcessIsRefused_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("message");
    QTest::newRow("flac") << "flac" << "Another Sablecrest writer holds this file.";
    QTest::newRow("mp3") << "mp3" << "Another Sablecrest writer owns this file. Try again after it finishes.";
}

void WriteKillTest::secondWriterInAnotherProcessIsRefused()
{
    QFETCH(QString, suffix);
    QFETCH(QString, message);
    const FileSnapshot snapshot = fixtures::openFreshCopy(suffix == "flac" ? m_toneFlac : m_toneMp3,
                                                          m_dir.filePath("locked-" + suffix + "/a." + suffix));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);

    QProcess holder;
    holder.start(kHarness, {"lock", snapshot.path});
    QVERIFY(holder.waitForReadyRead(60000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));

    QVariantMap draft = snapshot.values;
    draft.insert("title", kNewTitle);
    QElapsedTimer timer;
    timer.start();
    const FileResult refused =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!refused.ok);
    QCOMPARE(refused.message, message);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(fixtures::backupsOf(snapshot.path), QStringList());

    // The holder dies without unlocking: its lock stays on disk but no longer
    // counts, whatever its age.
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY(QFile::exists(platform::writerLockPath(snapshot.path)));
    const FileResult written =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
    QVERIFY2(written.ok, qPrintable(written.message));
    QCOMPARE(openAudioFile(snapshot.path, makeCancelToken()).snapshot.values.value("title").toString(), kNewTitle);
    QCOMPARE(fixtures::backupsOf(snapshot.path).size(), 1);
    QCOMPARE(fixtures::leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// A writer killed while it holds the lock of a file that nobody writes again
// leaves the lock beside it until the next start of the program, whose sweep
// removes it; a live writer's lock beside it stays, until it lets it go.
void WriteKillTest::killedHoldersLockGoesAtTheNextStart()
{
    const QString home = m_dir.filePath("lock-home");
    const QString folder = m_dir.filePath("lock-music");
    QVERIFY(QDir().mkpath(home + "/data") && QDir().mkpath(home + "/tmp") && QDir().mkpath(folder));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("TMPDIR", home + "/tmp");
    const QString killedPath = folder + "/killed.flac";
    const QString livePath = folder + "/live.flac";
    QVERIFY(QFile::copy(m_toneFlac, killedPath) && QFile::copy(m_toneFlac, livePath));

    QProcess killed;
    QProcess live;
    for (const auto& [holder, path] : {std::pair{&killed, killedPath}, std::pair{&live, livePath}}) {
        holder->setProcessEnvironment(environment);
        holder->start(kHarness, {"lock", path});
        QVERIFY(holder->waitForReadyRead(60000));
        QCOMPARE(holder->readAllStandardOutput().trimmed(), QByteArray("locked"));
    }
    const qint64 killedPid = killed.processId();
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!fixtures::processRunning(killedPid), 10000);
    const QString killedLock = platform::writerLockPath(killedPath);
    const QString liveLock = platform::writerLockPath(livePath);
    QVERIFY(QFile::exists(killedLock));

    QByteArray output;
    QVERIFY2(sweepAsLaterRun(environment, output), output.constData());
    QVERIFY2(!QFile::exists(killedLock), output.constData());
    QVERIFY(QFile::exists(liveLock));
    QCOMPARE(entriesBut(folder, {"killed.flac", "live.flac"}), QStringList{QFileInfo(liveLock).fileName()});

    live.closeWriteChannel();
    QVERIFY(live.waitForFinished(10000));
    QCOMPARE(live.exitCode(), 0);
    QCOMPARE(entriesBut(folder, {"killed.flac", "live.flac"}), QStringList());
}

QString WriteKillTest::evaluate(const Run& run, bool killed, const QByteArray& output, QStringList& staging,
                                QString& outcome)
{
    const Format& format = *run.format;
    const QFileInfo info(run.path);
    const QString where =
        QStringLiteral("%1 run %2 (kill after %3 ms)").arg(format.label()).arg(run.index).arg(run.delayMs);
    // The tools the writer started (they read the file) die with it.
    if (const QStringList survivors = toolsOutliving(run.path); !survivors.isEmpty())
        return where + ": tools outlived the writer: " + survivors.join("; ");
    const QByteArray now = fixtures::readAll(run.path);
    const bool original = now == format.originalBytes;
    // The new bytes are those of the verified reference write: the engine's
    // output does not depend on when or where it runs.
    if (!original && now != format.writtenBytes)
        return where + QStringLiteral(": the file is neither the original nor the new one (%1 bytes)").arg(now.size());
    if (!killed && (original || !output.contains("written")))
        return where + ": the driver finished without writing: " + QString::fromUtf8(output);

    const qsizetype stagingBefore = staging.size();
    // Killed between its link and its rename: the complete new file under
    // the writer's own staging name, which a later run's sweep removes; killed
    // between the exchange of the two names and the removal of the replaced
    // file's, the original under it.
    QStringList replacements;
    int backups = 0;
    bool lockLeft = false;
    QStringList left;
    for (const QString& entry :
         info.dir().entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry == info.fileName())
            continue;
        if (fixtures::isBackupName(entry, info.fileName())) {
            if (fixtures::readAll(info.dir().filePath(entry)) != format.originalBytes)
                return where + ": the backup differs from the original";
            ++backups;
        } else if (entry == QFileInfo(platform::writerLockPath(run.path)).fileName()) {
            lockLeft = true;
        } else if (entry.startsWith(".sablecrest-replace-") && killed) {
            replacements << entry;
        } else if (entry.startsWith(".sablecrest-") && killed) {
            staging << where + ": " + entry;
        } else {
            left << entry;
        }
    }
    if (!left.isEmpty())
        return where + ": left behind " + left.join(", ");
    for (const QString& entry : std::as_const(replacements))
        if (fixtures::readAll(info.dir().filePath(entry)) != (original ? format.writtenBytes : format.originalBytes))
            return where + ": a staged replacement that is neither the complete new file beside the original nor "
                           "the original beside the new file: " + entry;
    // The sweep removes the dead writer's lock as well, where it was left
    // (a writer killed while it publishes still holds its lock).
    if (!replacements.isEmpty()
        && (platform::sweepStaging(info.path(), platform::StagingPlace::UserFolder) != replacements.size() + (lockLeft ? 1 : 0)
            || !entriesBut(info.path(), {}).filter(QStringLiteral(".sablecrest-replace-")).isEmpty()))
        return where + ": a later run's sweep left the staged replacement";
    if (backups > 1)
        return where + ": more than one backup";
    if (backups > 0 && !format.backup)
        return where + ": a backup was made without being asked for";
    if (lockLeft) {
        if (!killed)
            return where + ": a finished writer kept its lock";
        auto lock = platform::tryLockWriter(run.path);
        if (!lock)
            return where + ": the dead writer's lock blocks the next writer";
        lock.reset();
        if (QFile::exists(platform::writerLockPath(run.path)))
            return where + ": the lock taken over was not removed";
    }
    outcome = QStringLiteral("%1%2%3%4%5%6")
                  .arg(original ? "original" : "new", killed ? "" : ", not killed", backups ? ", backup" : "",
                       lockLeft ? ", stale lock taken over" : "",
                       staging.size() > stagingBefore ? ", staging copy left" : "",
                       replacements.isEmpty() ? "" : ", staged replacement swept");
    if (m_longRuns == 0)
        qInfo("%s: %s", qPrintable(where), qPrintable(outcome));
    return {};
}

QString WriteKillTest::evaluateCopy(const Run& run, bool killed, const QByteArray& output, QString& outcome)
{
    const Route& route = *run.route;
    const QString where = QStringLiteral("%1 run %2 (%3)")
                              .arg(route.name)
                              .arg(run.index)
                              .arg(run.killAt.isEmpty() ? QStringLiteral("kill after %1 ms").arg(run.delayMs)
                                                        : QStringLiteral("kill at ") + run.killAt);
    if (const QStringList survivors = toolsOutliving(run.path); !survivors.isEmpty())
        return where + ": tools outlived the job: " + survivors.join("; ");
    const QStringList kept{route.destination, route.sourceLink};
    const QStringList staged = entriesBut(run.path, kept);

    QByteArray swept;
    if (!sweepAsLaterRun(route.environment, swept))
        return where + ": the later run failed: " + QString::fromUtf8(swept);
    if (const QStringList left = entriesBut(run.path, kept); !left.isEmpty())
        return where + ": left behind after a later run: " + left.join(", ");
    if (!route.temporary.isEmpty() && !QDir(route.temporary).isEmpty())
        return where + ": left in the temporary folder: " + entriesBut(route.temporary, {}).join(", ");
    const QByteArray destination = treeDigest(QDir(run.path).filePath(route.destination));
    if (!destination.isEmpty() && destination != route.completeDigest)
        return where + ": the destination is incomplete";
    if (!killed && (destination.isEmpty() || !output.contains("done job_ms=")))
        return where + ": the job finished without its destination: " + QString::fromUtf8(output);
    if (treeDigest(route.source) != route.sourceDigest)
        return where + ": the source changed";
    outcome = QStringLiteral("%1%2%3")
                  .arg(destination.isEmpty() ? "absent" : "complete", killed ? "" : ", not killed",
                       staged.isEmpty() ? "" : ", staging removed by a later run");
    if (m_longRuns == 0)
        qInfo("%s: %s", qPrintable(where), qPrintable(outcome));
    return {};
}

// The long run's kills follow how long its jobs take on the shared machine:
// a job that finished sets the spread a little past its end; a job killed
// near the end of the spread means the jobs run longer, so the spread grows.
// Kills keep reaching every part of the job, and few runs finish unkilled.
void WriteKillTest::followTheRuns(qint64& spreadMs, const Run& run, bool killed, const QByteArray& output)
{
    if (!run.killAt.isEmpty())
        return;
    if (!killed) {
        const QByteArray key = run.format ? "write_ms=" : "job_ms=";
        const qsizetype at = output.indexOf(key);
        if (at >= 0) {
            const qsizetype from = at + key.size();
            const qint64 jobMs = output.mid(from, output.indexOf(' ', from) - from).trimmed().toLongLong();
            if (jobMs > 0)
                spreadMs = jobMs * 110 / 100;
        }
    } else if (run.delayMs * 10 >= spreadMs * 9) {
        spreadMs = spreadMs * 110 / 100;
    }
}

QList<QList<Run>> WriteKillTest::planRuns()
{
    QRandomGenerator rng(m_seed);
    QList<Run> runs;
    QList<QList<Run>> lanes;
    for (Format& format : m_formats) {
        format.spreadMs = m_longRuns == 0 ? format.writeMs * 110 / 100 : format.writeMs * 3;
        const qsizetype first = lanes.size();
        if (m_longRuns == 0)
            lanes.resize(first + format.lanes);
        for (int i = 0; i < format.runs; ++i) {
            Run run;
            run.format = &format;
            run.index = i;
            run.fraction = rng.generateDouble();
            run.path = m_dir.filePath(QStringLiteral("runs/%1%2-%3/a.%1")
                                          .arg(format.suffix, format.backup ? "" : "-plain")
                                          .arg(i));
            if (m_longRuns == 0)
                lanes[first + i % format.lanes].append(run);
            else
                runs.append(run);
        }
    }
    if (m_longRuns > 0)
        lanes = dealt(runs, rng);
    return lanes;
}

// A long run's runs, shuffled and dealt to a common set of lanes.
QList<QList<Run>> WriteKillTest::dealt(QList<Run> runs, QRandomGenerator& rng) const
{
    std::shuffle(runs.begin(), runs.end(), rng);
    QList<QList<Run>> lanes(m_longLanes);
    for (qsizetype i = 0; i < runs.size(); ++i)
        lanes[i % m_longLanes].append(runs[i]);
    return lanes;
}

// The copies: a short run gives each job a lane whose first run dies at the
// last moment before publication (its publishing rename) and the others at
// random; a long one deals all runs, shuffled, to a common set of lanes.
QList<QList<Run>> WriteKillTest::planCopies()
{
    QRandomGenerator rng(m_seed ^ 0x9e3779b9u);
    QList<Run> runs;
    QList<QList<Run>> lanes;
    for (Route& route : m_copies) {
        route.spreadMs = m_longRuns == 0 ? route.jobMs * 110 / 100 : route.jobMs * 3;
        if (m_longRuns == 0)
            lanes.append(QList<Run>());
        for (int i = 0; i < route.runs; ++i) {
            Run run;
            run.route = &route;
            run.index = i;
            run.fraction = rng.generateDouble();
            run.path = m_dir.filePath(QStringLiteral("copies/%1-%2").arg(route.name).arg(i));
            // The moments a kill must leave nothing at: the publishing
            // rename, and the one between making the staging and recording it.
            if (m_longRuns == 0 && i < 2)
                run.killAt = QString::fromLatin1(i == 0 ? "rename" : "made");
            if (m_longRuns == 0)
                lanes.last().append(run);
            else
                runs.append(run);
        }
    }
    if (m_longRuns > 0)
        lanes = dealt(runs, rng);
    return lanes;
}

Summary WriteKillTest::runLanes(QList<QList<Run>> lanes, int total,
                                const std::function<QString(const Run&, bool, const QByteArray&, QString&)>& judge)
{
    Summary summary;
    // How long the runs may take: four minutes for the short run; for a long
    // one three times the measured jobs (plus the driver's start and the
    // checks) over the lanes.
    for (const QList<Run>& lane : std::as_const(lanes)) {
        qint64 laneMs = 0;
        for (const Run& run : lane)
            laneMs += 3 * (run.format ? run.format->writeMs : run.route->jobMs) + 5000;
        summary.budgetMs = std::max(summary.budgetMs, laneMs);
    }
    summary.budgetMs = m_longRuns == 0 ? 240000 : std::max<qint64>(summary.budgetMs, 240000);
    int finished = 0;

    QEventLoop loop;
    int active = int(lanes.size());
    QSet<QProcess*> running;
    std::function<void(int)> next = [&](int lane) {
        if (lanes[lane].isEmpty()) {
            if (--active == 0)
                loop.quit();
            return;
        }
        Run run = lanes[lane].takeFirst();
        run.delayMs = qint64(run.fraction * double(run.spreadMs()));
        const bool prepared =
            run.format ? QDir().mkpath(run.folder()) && QFile::copy(run.format->original, run.path)
                       : prepareCopyFolder(*run.route, run.path);
        if (!prepared) {
            summary.failures << "cannot prepare " + run.path;
            next(lane);
            return;
        }
        auto* driver = new QProcess;
        running.insert(driver);
        auto output = std::make_shared<QByteArray>();
        QObject::connect(driver, &QProcess::readyReadStandardOutput, driver,
                         [driver, output] { *output += driver->readAllStandardOutput(); });
        QObject::connect(driver, &QProcess::finished, driver,
                         [&, driver, output, run, lane](int, QProcess::ExitStatus status) {
                             *output += driver->readAllStandardOutput();
                             const bool killed = status == QProcess::CrashExit;
                             QString outcome;
                             const QString failure = judge(run, killed, *output, outcome);
                             if (!failure.isEmpty())
                                 summary.failures << failure
                                                         + QStringLiteral(" [exit status %1, code %2, stderr: %3]")
                                                               .arg(killed ? "crash" : "normal")
                                                               .arg(driver->exitCode())
                                                               .arg(QString::fromUtf8(driver->readAllStandardError()));
                             else
                                 ++summary.outcomes[run.label() + QStringLiteral(": ") + outcome];
                             summary.kills += killed ? 1 : 0;
                             if (m_longRuns > 0)
                                 followTheRuns(run.format ? run.format->spreadMs : run.route->spreadMs, run, killed,
                                               *output);
                             if (m_longRuns > 0 && ++finished % 100 == 0)
                                 qInfo("%d of %d runs, %d killed", finished, total, summary.kills);
                             // Large files add up; the verdict is in.
                             QDir(run.folder()).removeRecursively();
                             running.remove(driver);
                             driver->deleteLater();
                             next(lane);
                         });
        QObject::connect(driver, &QProcess::errorOccurred, driver, [&, driver, lane](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            summary.failures << "the driver did not start";
            running.remove(driver);
            driver->deleteLater();
            next(lane);
        });
        // The driver kills itself the given time after its open, by its own
        // clock (the moment does not wait for this busy event loop), or at
        // the step it is given.
        const QStringList kill = run.killAt.isEmpty()
                                     ? QStringList{QStringLiteral("--kill-after-ms"), QString::number(run.delayMs)}
                                     : QStringList{QStringLiteral("--kill-at"), run.killAt};
        if (run.format) {
            driver->start(kHarness, run.format->driverArguments(run.path) << kill);
        } else {
            driver->setProcessEnvironment(run.route->environment);
            driver->start(kCrashHarness, run.route->arguments(run) << kill);
        }
    };
    for (int lane = 0; lane < lanes.size(); ++lane)
        next(lane);
    QTimer::singleShot(summary.budgetMs, &loop, &QEventLoop::quit);
    loop.exec();
    for (QProcess* driver : std::as_const(running)) {
        QObject::disconnect(driver, nullptr, nullptr, nullptr);
        driver->kill();
        driver->waitForFinished(5000);
        delete driver;
    }
    summary.finished = active == 0;
    return summary;
}

void WriteKillTest::killedWriterLeavesOldOrNewFile()
{
    if (m_formats.isEmpty())
        QSKIP("no write was asked for (SABLECREST_KILL_ROUTES)");
    QStringList staging;
    const Summary summary = runLanes(planRuns(), m_longRuns,
                                     [&](const Run& run, bool killed, const QByteArray& output, QString& outcome) {
                                         return evaluate(run, killed, output, staging, outcome);
                                     });
    report(summary, "writers");
    QVERIFY2(summary.finished,
             qPrintable(QStringLiteral("the runs did not finish in %1 s").arg(summary.budgetMs / 1000)));
    QVERIFY2(summary.failures.isEmpty(), qPrintable(summary.failures.join('\n')));

    // Staging files are never given a name before publication (but for the
    // complete replacement at its last step, which a later run removes), so
    // a killed writer cannot leave one behind.
    QVERIFY2(staging.isEmpty(), qPrintable(staging.join('\n')));
}

void WriteKillTest::killedAtPublicationIsRemovedLater_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("later");  // "write": a later write of the file; "start": a later start of the program
    QTest::addColumn<QString>("step");   // the durable step the writer dies at
    for (const char* suffix : {"mp3", "flac"})
        for (const char* later : {"write", "start"})
            for (const char* step : {"replace", "unlink"})
                QTest::addRow("%s at %s, later %s", suffix, step, later) << suffix << later << step;
}

// A writer killed at the moment of publication, when its complete new file
// has a name but has not yet replaced the original, leaves the original and
// that copy under its own staging name; killed once the two have exchanged
// their names, it leaves the new file and the original under the staging
// name. A later write of the same file, or a later start of the program,
// removes what is under the staging name.
void WriteKillTest::killedAtPublicationIsRemovedLater()
{
    QFETCH(QString, suffix);
    QFETCH(QString, later);
    QFETCH(QString, step);
    const auto found = std::find_if(m_formats.cbegin(), m_formats.cend(),
                                    [&](const Format& format) { return format.suffix == suffix && format.backup; });
    if (found == m_formats.cend())
        QSKIP("no write was asked for (SABLECREST_KILL_ROUTES)");
    const Format& format = *found;
    const QString run = m_dir.filePath(QStringLiteral("publication-%1-%2-%3").arg(suffix, later, step));
    const QString path = run + "/files/a." + suffix;
    QVERIFY(QDir().mkpath(run + "/files") && QDir().mkpath(run + "/data")
            && QFile::copy(format.original, path));
    // The driver records its staging folders where a later start looks.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", run + "/data");

    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.start(kHarness, format.driverArguments(path) << "--kill-at" << step);
    QVERIFY(driver.waitForFinished(120000));
    QCOMPARE(driver.exitStatus(), QProcess::CrashExit);
    const bool exchanged = step == "unlink";
    const QByteArray published = exchanged ? format.writtenBytes : format.originalBytes;
    QCOMPARE(fixtures::readAll(path), published);
    const QDir folder(run + "/files");
    const QStringList staged =
        folder.entryList({".sablecrest-replace-*." + suffix}, QDir::Files | QDir::Hidden | QDir::System);
    QCOMPARE(staged.size(), 1);
    QCOMPARE(fixtures::readAll(folder.filePath(staged.first())),
             exchanged ? format.originalBytes : format.writtenBytes);

    if (later == "write") {
        // A later run of the program writes the file: it finds the dead
        // writer's record where every run of the program keeps its own.
        QProcess writer;
        writer.setProcessEnvironment(environment);
        writer.start(kHarness, format.driverArguments(path));
        QVERIFY(writer.waitForFinished(120000));
        const QByteArray said = writer.readAllStandardOutput();
        QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0, said.constData());
        QCOMPARE(fixtures::readAll(path), format.writtenBytes);
    } else {
        QByteArray swept;
        QVERIFY2(sweepAsLaterRun(environment, swept), swept.constData());
        QCOMPARE(fixtures::readAll(path), published);
    }
    QCOMPARE(folder.entryList({".sablecrest-*"}, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList());
}

void WriteKillTest::anotherSaveAtTheStagingNameIsKept_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("killAt");  // the durable step the writer dies at
    // "renamed over the song": another program renames its save over the
    // song right before the names are exchanged, so that the exchange takes
    // it out; "written into the original": another program that waited on
    // the lease writes into the original at the staging name once the
    // writer is gone, keeping its size and modification time.
    QTest::addColumn<QString>("theirs");
    QTest::newRow("FLAC, save renamed over the song, killed before the exchange back")
        << "flac" << "replace:2" << "renamed over the song";
    QTest::newRow("MP3, save renamed over the song, killed before the exchange back")
        << "mp3" << "replace:2" << "renamed over the song";
    QTest::newRow("FLAC, killed after the exchange, the original written since")
        << "flac" << "look" << "written into the original";
}

// A writer killed while another program's save stands at its staging name
// leaves that save there; the next start of the program gives it a visible
// name beside the song ("NAME (kept DATE TIME).EXT"), whole, instead of
// removing it with what the writer left: nothing hidden stays, and the
// song's name keeps what it holds.
void WriteKillTest::anotherSaveAtTheStagingNameIsKept()
{
    QFETCH(QString, suffix);
    QFETCH(QString, killAt);
    QFETCH(QString, theirs);
    const auto found = std::find_if(m_formats.cbegin(), m_formats.cend(),
                                    [&](const Format& format) { return format.suffix == suffix && format.backup; });
    if (found == m_formats.cend())
        QSKIP("no write was asked for (SABLECREST_KILL_ROUTES)");
    const Format& format = *found;
    const QString run = m_dir.filePath(QStringLiteral("their-save-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString path = run + "/files/a." + suffix;
    QVERIFY(QDir().mkpath(run + "/files") && QDir().mkpath(run + "/data") && QFile::copy(format.original, path));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", run + "/data");
    QStringList arguments = format.driverArguments(path) << "--kill-at" << killAt;
    QByteArray theirBytes = "their save of a." + suffix.toUtf8();
    if (theirs == "renamed over the song") {
        const QString save = run + "/their-save.tmp";
        QVERIFY(fixtures::writeAll(save, theirBytes));
        arguments << "--their-save" << save;
    }

    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.start(kHarness, arguments);
    QVERIFY(driver.waitForFinished(120000));
    QCOMPARE(driver.exitStatus(), QProcess::CrashExit);
    QCOMPARE(fixtures::readAll(path), format.writtenBytes);
    const QDir folder(run + "/files");
    const QStringList staged =
        folder.entryList({".sablecrest-replace-*." + suffix}, QDir::Files | QDir::Hidden | QDir::System);
    QCOMPARE(staged.size(), 1);
    const QByteArray stagedPath = QFile::encodeName(folder.filePath(staged.first()));
    if (theirs == "written into the original") {
        QCOMPARE(fixtures::readAll(stagedPath), format.originalBytes);
        const int fd = ::open(stagedPath.constData(), O_WRONLY | O_CLOEXEC);
        struct stat before {};
        QVERIFY(fd >= 0 && ::fstat(fd, &before) == 0);
        QCOMPARE(::pwrite(fd, "EDIT", 4, before.st_size / 2), ssize_t(4));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::futimens(fd, times), 0);
        ::close(fd);
        theirBytes = fixtures::readAll(stagedPath);
    }
    QCOMPARE(fixtures::readAll(stagedPath), theirBytes);

    QByteArray swept;
    QVERIFY2(sweepAsLaterRun(environment, swept), swept.constData());
    QCOMPARE(fixtures::readAll(path), format.writtenBytes);
    const QStringList kept = folder.entryList({"a (kept *)." + suffix}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(fixtures::readAll(folder.filePath(kept.first())), theirBytes);
    QCOMPARE(folder.entryList({".sablecrest-*"}, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList());
}

void WriteKillTest::killedCopyLeavesNothingBehind()
{
    if (m_copies.isEmpty())
        QSKIP("no copy job was asked for (SABLECREST_KILL_ROUTES)");
    int total = 0;
    for (const Route& route : std::as_const(m_copies))
        total += route.runs;
    const Summary summary =
        runLanes(planCopies(), total, [this](const Run& run, bool killed, const QByteArray& output, QString& outcome) {
            return evaluateCopy(run, killed, output, outcome);
        });
    report(summary, "copy jobs");
    QVERIFY2(summary.finished,
             qPrintable(QStringLiteral("the runs did not finish in %1 s").arg(summary.budgetMs / 1000)));
    QVERIFY2(summary.failures.isEmpty(), qPrintable(summary.failures.join('\n')));

    // With every driver gone, one more start leaves no record of a run.
    // This process runs under the program's names too: its own record goes
    // as a run's does when it ends, since it stages nothing now.
    QVERIFY(platform::releaseStagingRecord());
    for (const Route& route : std::as_const(m_copies)) {
        QByteArray swept;
        QVERIFY2(sweepAsLaterRun(route.environment, swept), swept.constData());
        const QString records = recordFolderIn(route.environment);
        QCOMPARE(entriesBut(records, {}), QStringList());
    }
}

int main(int argc, char** argv)
{
    // A long run outlasts Qt Test's watchdog of five minutes per test function.
    if (qEnvironmentVariableIntValue("SABLECREST_KILL_RUNS") > 0
        && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "86400000");
    QCoreApplication app(argc, argv);
    // The program's own names: the sweeps this test makes itself find the
    // records the drivers keep where every run of the program keeps them.
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setApplicationName(kApplicationName);
    WriteKillTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_write_kill.moc"
