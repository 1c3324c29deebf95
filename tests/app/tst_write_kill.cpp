// Writers in other processes: one that holds the lock refuses a second writer
// at once, and one killed at a random moment of an in-place write leaves at
// the path either the original or the complete new file, never a truncated or
// mixed one, and a lock that the next writer takes over. The writes run in a
// driver process so that they can be killed for real.
//
// By default a short run kills FLAC and MP3 writers (with a backup) a few
// times each. SABLECREST_KILL_RUNS=N asks for a long run instead: N writes of
// FLAC, MP3, M4A and WAV files, each with and without a backup, spread over
// SABLECREST_KILL_LANES (default 4) drivers side by side, with a summary of
// the outcomes; SABLECREST_KILL_SEED repeats the kill moments of a run.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/open_file.h"
#include "core/write_in_place.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

const QString kHarness = QStringLiteral(WRITE_HARNESS);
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

struct Run {
    Format* format = nullptr;
    int index = 0;
    double fraction = 0;  // where in the spread the kill falls
    qint64 delayMs = 0;   // the kill's moment after the open, set when the run starts
    QString path;
};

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
    void killedWriterLeavesOldOrNewFile();

private:
    bool prepareFormat(Format& format);
    // Empty when the run's folder is acceptable, otherwise what is wrong.
    // `outcome` names what the run left, for the summary.
    QString evaluate(const Run& run, bool killed, const QByteArray& output, QStringList& staging, QString& outcome);
    // The runs, by lane: a short run gives each format its own lanes, a long
    // one deals all runs, shuffled, to a common set of lanes.
    QList<QList<Run>> planRuns();
    static void followTheWrites(Format& format, const Run& run, bool killed, const QByteArray& output);

    QTemporaryDir m_dir;
    QString m_toneFlac, m_toneMp3;
    QList<Format> m_formats;  // the short run's FLAC and MP3 first
    quint32 m_seed = 0;
    int m_longRuns = 0;       // SABLECREST_KILL_RUNS; 0 for the short run
    int m_longLanes = 4;
};

void WriteKillTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFileInfo(kHarness).isExecutable());
    m_longRuns = qEnvironmentVariableIntValue("SABLECREST_KILL_RUNS");
    if (const int lanes = qEnvironmentVariableIntValue("SABLECREST_KILL_LANES"); lanes > 0)
        m_longLanes = lanes;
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

    if (m_longRuns > 0) {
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
    const QByteArray fixed = qgetenv("SABLECREST_KILL_SEED");
    m_seed = fixed.isEmpty() ? QRandomGenerator::global()->generate() : fixed.toUInt();
    for (const Format& format : std::as_const(m_formats))
        qInfo("%s: %lld bytes written in %lld ms", qPrintable(format.label()), qint64(format.originalBytes.size()),
              format.writeMs);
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

QString WriteKillTest::evaluate(const Run& run, bool killed, const QByteArray& output, QStringList& staging,
                                QString& outcome)
{
    const Format& format = *run.format;
    const QFileInfo info(run.path);
    const QString where =
        QStringLiteral("%1 run %2 (kill after %3 ms)").arg(format.label()).arg(run.index).arg(run.delayMs);
    const QByteArray now = fixtures::readAll(run.path);
    const bool original = now == format.originalBytes;
    // The new bytes are those of the verified reference write: the engine's
    // output does not depend on when or where it runs.
    if (!original && now != format.writtenBytes)
        return where + QStringLiteral(": the file is neither the original nor the new one (%1 bytes)").arg(now.size());
    if (!killed && (original || !output.contains("written")))
        return where + ": the driver finished without writing: " + QString::fromUtf8(output);

    const qsizetype stagingBefore = staging.size();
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
        } else if (entry.startsWith(".sablecrest-") && killed) {
            staging << where + ": " + entry;
        } else {
            left << entry;
        }
    }
    if (!left.isEmpty())
        return where + ": left behind " + left.join(", ");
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
    outcome = QStringLiteral("%1%2%3%4%5")
                  .arg(original ? "original" : "new", killed ? "" : ", not killed", backups ? ", backup" : "",
                       lockLeft ? ", stale lock taken over" : "",
                       staging.size() > stagingBefore ? ", staging copy left" : "");
    if (m_longRuns == 0)
        qInfo("%s: %s", qPrintable(where), qPrintable(outcome));
    return {};
}

// The long run's kills follow how long its writes take on the shared machine:
// a write that finished sets the spread a little past its end; a writer
// killed near the end of the spread means the writes run longer, so the
// spread grows. Kills keep reaching every part of the write, and few runs
// finish unkilled.
void WriteKillTest::followTheWrites(Format& format, const Run& run, bool killed, const QByteArray& output)
{
    if (!killed) {
        const qsizetype at = output.indexOf("write_ms=");
        if (at >= 0) {
            const qint64 writeMs = output.mid(at + 9, output.indexOf(' ', at) - at - 9).toLongLong();
            if (writeMs > 0)
                format.spreadMs = writeMs * 110 / 100;
        }
    } else if (run.delayMs * 10 >= format.spreadMs * 9) {
        format.spreadMs = format.spreadMs * 110 / 100;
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
    if (m_longRuns > 0) {
        std::shuffle(runs.begin(), runs.end(), rng);
        lanes.resize(m_longLanes);
        for (qsizetype i = 0; i < runs.size(); ++i)
            lanes[i % m_longLanes].append(runs[i]);
    }
    return lanes;
}

void WriteKillTest::killedWriterLeavesOldOrNewFile()
{
    // The runs of one lane follow one another; the lanes run side by side.
    QList<QList<Run>> lanes = planRuns();
    // How long the runs may take: four minutes for the short run; for a long
    // one three times the measured writes (plus the driver's start and the
    // checks) over the lanes.
    qint64 budgetMs = 0;
    for (const QList<Run>& lane : std::as_const(lanes)) {
        qint64 laneMs = 0;
        for (const Run& run : lane)
            laneMs += 3 * run.format->writeMs + 5000;
        budgetMs = std::max(budgetMs, laneMs);
    }
    budgetMs = m_longRuns == 0 ? 240000 : std::max<qint64>(budgetMs, 240000);
    QMap<QString, int> outcomes;  // "format: outcome" -> runs
    int kills = 0;
    int finished = 0;

    QStringList failures;
    QStringList staging;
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
        run.delayMs = qint64(run.fraction * double(run.format->spreadMs));
        if (!QDir().mkpath(QFileInfo(run.path).path()) || !QFile::copy(run.format->original, run.path)) {
            failures << "cannot copy the original for " + run.path;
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
                             const QString failure = evaluate(run, killed, *output, staging, outcome);
                             if (!failure.isEmpty())
                                 failures << failure
                                                 + QStringLiteral(" [exit status %1, code %2, stderr: %3]")
                                                       .arg(killed ? "crash" : "normal")
                                                       .arg(driver->exitCode())
                                                       .arg(QString::fromUtf8(driver->readAllStandardError()));
                             else
                                 ++outcomes[run.format->label() + QStringLiteral(": ") + outcome];
                             kills += killed ? 1 : 0;
                             if (m_longRuns > 0)
                                 followTheWrites(*run.format, run, killed, *output);
                             if (m_longRuns > 0 && ++finished % 100 == 0)
                                 qInfo("%d of %d runs, %d writers killed", finished, m_longRuns, kills);
                             // Two large files per run add up; the verdict is in.
                             QDir(QFileInfo(run.path).path()).removeRecursively();
                             running.remove(driver);
                             driver->deleteLater();
                             next(lane);
                         });
        QObject::connect(driver, &QProcess::errorOccurred, driver, [&, driver, lane](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            failures << "the driver did not start";
            running.remove(driver);
            driver->deleteLater();
            next(lane);
        });
        // The driver kills itself the given time after its open, by its own
        // clock: the moment does not wait for this busy event loop.
        driver->start(kHarness, run.format->driverArguments(run.path)
                                    << QStringLiteral("--kill-after-ms") << QString::number(run.delayMs));
    };
    for (int lane = 0; lane < lanes.size(); ++lane)
        next(lane);
    QTimer::singleShot(budgetMs, &loop, &QEventLoop::quit);
    loop.exec();
    for (QProcess* driver : std::as_const(running)) {
        QObject::disconnect(driver, nullptr, nullptr, nullptr);
        driver->kill();
        driver->waitForFinished(5000);
        delete driver;
    }
    qInfo("%d writers killed; outcomes:", kills);
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        qInfo("  %5d  %s", it.value(), qPrintable(it.key()));
    QVERIFY2(active == 0, qPrintable(QStringLiteral("the runs did not finish in %1 s").arg(budgetMs / 1000)));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));

    // Staging files are never given a name before publication, so a killed
    // writer cannot leave one behind.
    QVERIFY2(staging.isEmpty(), qPrintable(staging.join('\n')));
}

int main(int argc, char** argv)
{
    // A long run outlasts Qt Test's watchdog of five minutes per test function.
    if (qEnvironmentVariableIntValue("SABLECREST_KILL_RUNS") > 0
        && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "86400000");
    QCoreApplication app(argc, argv);
    WriteKillTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_write_kill.moc"
