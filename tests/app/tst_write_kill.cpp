// Writers in other processes: one that holds the lock refuses a second writer
// at once, and one killed at a random moment of an in-place write leaves at
// the path either the original or the complete new file, never a truncated or
// mixed one, and a lock that the next writer takes over. The writes run in a
// driver process so that they can be killed for real.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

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

// One large file and the outcome of writing it once without interruption.
struct Format {
    QString suffix;
    QString original;
    QByteArray originalBytes;
    QByteArray writtenBytes;  // the complete new file, verified once
    qint64 writeMs = 0;       // from the driver's "opened" line to its exit
    int runs = 0;             // killed runs
    int lanes = 1;            // of which this many run side by side
};

struct Run {
    Format* format = nullptr;
    int index = 0;
    qint64 delayMs = 0;
    QString path;
};

// Runs the driver on `path` without interruption; false when it fails.
bool writeUnkilled(const QString& path, qint64& writeMs, QByteArray& output)
{
    QProcess driver;
    driver.start(kHarness, {"write", path, kNewTitle});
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
    QString evaluate(const Run& run, bool killed, const QByteArray& output, QStringList& staging);

    QTemporaryDir m_dir;
    QString m_toneFlac, m_toneMp3;
    Format m_flac, m_mp3;
    quint32 m_seed = 0;
};

void WriteKillTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFileInfo(kHarness).isExecutable());
    QVERIFY(QDir(m_dir.path()).mkdir("fixtures"));
    const QString dir = m_dir.filePath("fixtures");
    m_toneFlac = fixtures::renderTone(dir, "tone.flac", {"-c:a", "flac"});
    m_toneMp3 = fixtures::renderTone(dir, "tone.mp3", {"-c:a", "libmp3lame"});
    // About 20 MB each: three minutes of noise, and a minute of MP3 frames
    // repeated ten times behind an ID3v2 tag.
    m_flac.suffix = "flac";
    // The media route takes four times as long: two of its runs at a time.
    m_flac.runs = 8;
    m_flac.lanes = 2;
    m_flac.original = fixtures::renderLavfi(dir, "big.flac",
                                            "anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration=180",
                                            {"-ac", "2", "-c:a", "flac"});
    const QString seed = fixtures::renderLavfi(dir, "seed.mp3", "sine=frequency=440:duration=60:sample_rate=44100",
                                               {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0"});
    m_mp3.suffix = "mp3";
    m_mp3.runs = 12;
    m_mp3.original = QDir(dir).filePath("big.mp3");
    QVERIFY2(!m_toneFlac.isEmpty() && !m_toneMp3.isEmpty() && !m_flac.original.isEmpty() && !seed.isEmpty()
                 && fixtures::runFfmpeg({"-stream_loop", "9", "-i", seed, "-c", "copy", "-metadata",
                                         "title=Old Title", "-write_xing", "0", m_mp3.original}),
             "ffmpeg could not render a fixture");

    QVERIFY(prepareFormat(m_flac));
    QVERIFY(prepareFormat(m_mp3));
    const QByteArray fixed = qgetenv("SABLECREST_KILL_SEED");
    m_seed = fixed.isEmpty() ? QRandomGenerator::global()->generate() : fixed.toUInt();
    qInfo("flac: %lld bytes written in %lld ms; mp3: %lld bytes written in %lld ms",
          qint64(m_flac.originalBytes.size()), m_flac.writeMs, qint64(m_mp3.originalBytes.size()), m_mp3.writeMs);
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
    const QString path = m_dir.filePath("reference/a." + format.suffix);
    QDir().mkpath(QFileInfo(path).path());
    QByteArray output;
    if (!QFile::copy(format.original, path) || !writeUnkilled(path, format.writeMs, output)) {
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
    return written.ok && written.snapshot.values.value("title").toString() == kNewTitle && sameAudio
           && format.writtenBytes != format.originalBytes && backups.size() == 1
           && fixtures::readAll(QFileInfo(path).dir().filePath(backups.first())) == format.originalBytes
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
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));

    QVariantMap draft = snapshot.values;
    draft.insert("title", kNewTitle);
    QElapsedTimer timer;
    timer.start();
    const FileResult refused =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
    QVERIFY(timer.elapsed() < 2000);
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

QString WriteKillTest::evaluate(const Run& run, bool killed, const QByteArray& output, QStringList& staging)
{
    const Format& format = *run.format;
    const QFileInfo info(run.path);
    const QString where =
        QStringLiteral("%1 run %2 (kill after %3 ms)").arg(format.suffix).arg(run.index).arg(run.delayMs);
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
    qInfo("%s: %s%s%s%s%s", qPrintable(where), original ? "original" : "new", killed ? "" : ", not killed",
          backups ? ", backup" : "", lockLeft ? ", stale lock taken over" : "",
          staging.size() > stagingBefore ? ", staging copy left" : "");
    return {};
}

void WriteKillTest::killedWriterLeavesOldOrNewFile()
{
    // The runs of one lane follow one another; the lanes run side by side.
    QRandomGenerator rng(m_seed);
    QList<QList<Run>> lanes;
    for (Format* format : {&m_flac, &m_mp3}) {
        const qsizetype first = lanes.size();
        lanes.resize(first + format->lanes);
        for (int i = 0; i < format->runs; ++i) {
            Run run;
            run.format = format;
            run.index = i;
            // Spread over the write, a little past its measured end.
            run.delayMs = qint64(rng.bounded(quint32(format->writeMs * 110 / 100 + 1)));
            run.path = m_dir.filePath(QStringLiteral("runs/%1-%2/a.%1").arg(format->suffix).arg(i));
            lanes[first + i % format->lanes].append(run);
        }
    }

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
        const Run run = lanes[lane].takeFirst();
        if (!QDir().mkpath(QFileInfo(run.path).path()) || !QFile::copy(run.format->original, run.path)) {
            failures << "cannot copy the original for " + run.path;
            next(lane);
            return;
        }
        auto* driver = new QProcess;
        running.insert(driver);
        auto output = std::make_shared<QByteArray>();
        QObject::connect(driver, &QProcess::readyReadStandardOutput, driver, [driver, output, run] {
            const bool wasOpen = output->contains("opened");
            *output += driver->readAllStandardOutput();
            if (!wasOpen && output->contains("opened"))
                QTimer::singleShot(run.delayMs, driver, [driver] { driver->kill(); });
        });
        QObject::connect(driver, &QProcess::finished, driver,
                         [&, driver, output, run, lane](int, QProcess::ExitStatus status) {
                             *output += driver->readAllStandardOutput();
                             const QString failure =
                                 evaluate(run, status == QProcess::CrashExit, *output, staging);
                             if (!failure.isEmpty())
                                 failures << failure;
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
        driver->start(kHarness, {"write", run.path, kNewTitle});
    };
    for (int lane = 0; lane < lanes.size(); ++lane)
        next(lane);
    QTimer::singleShot(240000, &loop, &QEventLoop::quit);
    loop.exec();
    for (QProcess* driver : std::as_const(running)) {
        QObject::disconnect(driver, nullptr, nullptr, nullptr);
        driver->kill();
        driver->waitForFinished(5000);
        delete driver;
    }
    QVERIFY2(active == 0, "the runs did not finish in four minutes");
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));

    // Staging files are never given a name before publication, so a killed
    // writer cannot leave one behind.
    QVERIFY2(staging.isEmpty(), qPrintable(staging.join('\n')));
}

QTEST_GUILESS_MAIN(WriteKillTest)
#include "tst_write_kill.moc"
