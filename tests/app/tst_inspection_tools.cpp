#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include "check/inspection_tools.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

const QString kUnavailable = QStringLiteral("Required inspection tool is unavailable.");
const QString kBounds = QStringLiteral("Inspection exceeded its time or diagnostic bounds.");
const QString kAbnormal = QStringLiteral("Inspection tool terminated abnormally.");
const QString kNotStarted = QStringLiteral("Inspection tool could not start.");
const QString kCancelled = QStringLiteral("Cancelled.");
const QString kUnreadable = QStringLiteral("Cannot read this file within the 4 GiB check limit.");
constexpr qint64 kLimit = 4294967296LL;

}  // namespace

class InspectionToolsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A fake tool: a shell script that the test controls completely.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("#!/bin/sh\n" + body + "\n") < 0)
            qFatal("cannot write script");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    QString fileWith(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            qFatal("cannot write file");
        return path;
    }

    QString sparseFile(const QString& name, qint64 size)
    {
        const QString path = fileWith(name, QByteArray());
        QFile file(path);
        if (!file.resize(size))
            qFatal("cannot size file");
        return path;
    }

    // The tool wrote its pid first; once the runner returned it must be gone
    // (killed and reaped, not a zombie).
    void verifyReaped(const QString& pidFile)
    {
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const int pid = file.readAll().trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, 0) != 0);
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void findsToolsOnlyOnTheSearchPath()
    {
        QTemporaryDir tools;
        QVERIFY(tools.isValid());
        const QString fake = tools.filePath(QStringLiteral("ffprobe"));
        QVERIFY(QFile::copy(script(QStringLiteral("probe-source"), "exit 0"), fake));
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", tools.path().toLocal8Bit());
        QCOMPARE(findInspectionTool(QStringLiteral("ffprobe")), fake);
        QCOMPARE(findInspectionTool(QStringLiteral("ffmpeg")), QString());
        // A missing tool reaches the runner as an empty path.
        const InspectionToolRun run =
            runInspectionTool(findInspectionTool(QStringLiteral("ffmpeg")), {}, 1000, CancelToken());
        qputenv("PATH", oldPath);
        QVERIFY(!run.normalExit);
        QVERIFY(!run.exitOk);
        QCOMPARE(run.errorText, kUnavailable);
        QCOMPARE(checkStatusRow(run),
                 (QVariantMap{{QStringLiteral("status"), QStringLiteral("unverified")},
                              {QStringLiteral("detail"), kUnavailable}}));
    }

    void runs_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<bool>("normalExit");
        QTest::addColumn<bool>("exitOk");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");

        const QString passed = QStringLiteral("passed");
        const QString failed = QStringLiteral("failed");
        const QString unverified = QStringLiteral("unverified");
        QTest::newRow("standard output at 1 MiB")
            << QByteArray("head -c 1048576 /dev/zero") << 30000 << true << true << QString() << passed << QString();
        QTest::newRow("standard output one byte over")
            << QByteArray("head -c 1048577 /dev/zero") << 30000 << false << false << kBounds << unverified << kBounds;
        QTest::newRow("standard error at 64 KiB")
            << QByteArray("head -c 65536 /dev/zero | tr '\\0' x >&2") << 30000 << true << true << QString() << passed
            << QString(65536, QLatin1Char('x'));
        QTest::newRow("standard error one byte over")
            << QByteArray("head -c 65537 /dev/zero >&2") << 30000 << false << false << kBounds << unverified << kBounds;
        QTest::newRow("flooding standard output")
            << QByteArray("exec yes") << 30000 << false << false << kBounds << unverified << kBounds;
        QTest::newRow("flooding standard error")
            << QByteArray("exec yes >&2") << 30000 << false << false << kBounds << unverified << kBounds;
        QTest::newRow("hanging") << QByteArray("exec sleep 30") << 300 << false << false << kBounds << unverified
                                 << kBounds;
        QTest::newRow("exit 1 with standard error")
            << QByteArray("echo 'Invalid data found' >&2; exit 1") << 30000 << true << false << QString() << failed
            << QStringLiteral("Invalid data found\n");
        QTest::newRow("killed by another process")
            << QByteArray("(sleep 0.3; kill -KILL $$) & exec sleep 30") << 30000 << false << false << kAbnormal
            << unverified << kAbnormal;
        QTest::newRow("crashed after writing")
            << QByteArray("echo partial >&2; kill -SEGV $$") << 30000 << false << false << kAbnormal << unverified
            << kAbnormal;
    }
    void runs()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, timeLimitMs);
        QFETCH(bool, normalExit);
        QFETCH(bool, exitOk);
        QFETCH(QString, errorText);
        QFETCH(QString, status);
        QFETCH(QString, detail);

        const QString pidFile = m_dir.filePath(QStringLiteral("pid-%1").arg(QTest::currentDataTag()));
        const QString tool = script(QStringLiteral("tool"), "echo $$ > '" + pidFile.toLocal8Bit() + "'\n" + body);
        const InspectionToolRun run = runInspectionTool(tool, {}, timeLimitMs, CancelToken());
        QCOMPARE(run.normalExit, normalExit);
        QCOMPARE(run.exitOk, exitOk);
        QCOMPARE(run.errorText, errorText);
        const QVariantMap row = checkStatusRow(run);
        QCOMPARE(row.keys(), (QStringList{QStringLiteral("detail"), QStringLiteral("status")}));
        QCOMPARE(row.value(QStringLiteral("status")).toString(), status);
        QCOMPARE(row.value(QStringLiteral("detail")).toString(), detail);
        verifyReaped(pidFile);
    }

    void channelsAndArgumentsStayApart()
    {
        const QString tool = script(QStringLiteral("echoer"), "printf '%s|' \"$@\"; printf 'warn' >&2");
        const InspectionToolRun run = runInspectionTool(
            tool, {QStringLiteral("-i"), QStringLiteral("/a b/$HOME;c.m4a"), QString()}, 30000, CancelToken());
        QVERIFY(run.exitOk);
        QCOMPARE(run.standardOutput, QByteArray("-i|/a b/$HOME;c.m4a||"));
        QCOMPARE(run.standardError, QByteArray("warn"));
        QCOMPARE(checkStatusRow(run).value(QStringLiteral("detail")).toString(), QStringLiteral("warn"));
    }

    void toolThatCannotStart()
    {
        const QString notExecutable = fileWith(QStringLiteral("plain"), "#!/bin/sh\nexit 0\n");
        for (const QString& program : {m_dir.filePath(QStringLiteral("absent")), notExecutable}) {
            const InspectionToolRun run = runInspectionTool(program, {}, 30000, CancelToken());
            QCOMPARE(run.errorText, kNotStarted);
            QVERIFY(!run.normalExit);
            QCOMPARE(checkStatusRow(run).value(QStringLiteral("status")).toString(), QStringLiteral("unverified"));
        }
    }

    void cancellation()
    {
        // Set before the call: nothing starts.
        const QString marker = m_dir.filePath(QStringLiteral("started"));
        const QString starter = script(QStringLiteral("starter"), "touch '" + marker.toLocal8Bit() + "'");
        CancelToken token = makeCancelToken();
        token->store(true);
        const InspectionToolRun early = runInspectionTool(starter, {}, 30000, token);
        QCOMPARE(early.errorText, kCancelled);
        QVERIFY(!QFile::exists(marker));

        // Set while the tool runs: killed and reaped, reported as cancelled.
        const QString pidFile = m_dir.filePath(QStringLiteral("pid-cancel"));
        const QString sleeper =
            script(QStringLiteral("sleeper"), "echo $$ > '" + pidFile.toLocal8Bit() + "'\nexec sleep 60");
        CancelToken running = makeCancelToken();
        fixtures::CancelWhenStarted canceller(running, pidFile);
        const InspectionToolRun run = runInspectionTool(sleeper, {}, 600000, running);
        canceller.join();
        QCOMPARE(run.errorText, kCancelled);
        QVERIFY(!run.normalExit);
        QCOMPARE(checkStatusRow(run).value(QStringLiteral("detail")).toString(), kCancelled);
        verifyReaped(pidFile);
    }

    void hashing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<QString>("failure");

        const QByteArray blocks = QByteArray(3 * 1048576 + 5, 'q');
        QTest::newRow("empty file") << fileWith(QStringLiteral("empty"), QByteArray()) << false
                                    << QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256) << QString();
        QTest::newRow("several blocks") << fileWith(QStringLiteral("blocks"), blocks) << false
                                        << QCryptographicHash::hash(blocks, QCryptographicHash::Sha256) << QString();
        QTest::newRow("missing") << m_dir.filePath(QStringLiteral("missing")) << false << QByteArray() << kUnreadable;
        QTest::newRow("folder") << m_dir.path() << false << QByteArray() << kUnreadable;
        // Exactly at the limit the hash starts (and here stops at the token);
        // one byte more is refused before anything is read.
        QTest::newRow("exactly 4 GiB") << sparseFile(QStringLiteral("limit"), kLimit) << true << QByteArray()
                                       << kCancelled;
        QTest::newRow("one byte over 4 GiB") << sparseFile(QStringLiteral("over"), kLimit + 1) << true << QByteArray()
                                             << kUnreadable;
        QTest::newRow("cancelled") << fileWith(QStringLiteral("cancelled"), "abc") << true << QByteArray()
                                   << kCancelled;
    }
    void hashing()
    {
        QFETCH(QString, path);
        QFETCH(bool, cancelled);
        QFETCH(QByteArray, digest);
        QFETCH(QString, failure);

        CancelToken token = makeCancelToken();
        token->store(cancelled);
        QString message = QStringLiteral("as passed");
        const QByteArray result = hashFileForCheck(path, token, message);
        QCOMPARE(result, digest);
        QCOMPARE(message, failure.isEmpty() ? QStringLiteral("as passed") : failure);
        if (!digest.isEmpty())
            QCOMPARE(result.size(), 32);
    }

    void fileAppendedWhileHashed()
    {
        const QString path = fileWith(QStringLiteral("growing"), QByteArray(64 * 1048576, 'g'));
        QFile appender(path);
        QVERIFY(appender.open(QIODevice::Append | QIODevice::Unbuffered));
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done.load())
                appender.write("+", 1);
        });
        // The hash starts once the writer is appending.
        const bool appending = QTest::qWaitFor([&] { return QFileInfo(path).size() > 64 * 1048576; }, 60000);
        QString message;
        const QByteArray digest = hashFileForCheck(path, CancelToken(), message);
        done.store(true);
        writer.join();
        QVERIFY(appending);
        QVERIFY(digest.isEmpty());
        QCOMPARE(message, QStringLiteral("File changed during the check."));
    }
};

QTEST_GUILESS_MAIN(InspectionToolsTest)
#include "tst_inspection_tools.moc"
