#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tool_runner.h"
#include "platform/owned_staging.h"
#include "process_fixtures.h"
#include "open_fixtures.h"

using namespace sablecrest;

class ToolRunnerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A fake tool: a shell script that the test controls completely.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + "\n") < 0)
            qFatal("cannot write script");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    static ToolBounds quickBounds()
    {
        ToolBounds b;
        b.startMs = 60000;
        b.timeLimitMs = 1500;
        b.pollMs = 20;
        b.maxStandardOutput = 100;
        b.maxStandardError = 50;
        b.killWaitMs = 60000;
        return b;
    }

    // The same caps, with time enough for a run that must finish.
    static ToolBounds roomyBounds()
    {
        ToolBounds b = quickBounds();
        b.timeLimitMs = 60000;
        return b;
    }

    // Only the "time" rows are meant to meet the time limit: the others
    // must meet their own bound however slowly the machine runs.
    static ToolBounds boundsFor(const char* row)
    {
        return QByteArray(row) == "time" ? quickBounds() : roomyBounds();
    }

    // The child wrote its pid first; once the runner returns it must be gone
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

    void findsToolsOnlyOnThePath()
    {
        const QString fake = script(QStringLiteral("fakeprobe-xyz"), "exit 0");
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", m_dir.path().toLocal8Bit() + ":" + oldPath);
        QCOMPARE(findTool(QStringLiteral("fakeprobe-xyz")), fake);
        qputenv("PATH", oldPath);
        QCOMPARE(findTool(QStringLiteral("fakeprobe-xyz")), QString());
    }

    // A file handed to a tool is the one opened and checked before the tool
    // started: a FIFO put at its name meanwhile is never read (the tool
    // would wait on it). The tool's name for it keeps the extension, its
    // messages name the file by its own path, and the private name goes
    // with the run.
    void toolReadsTheFileOpenedForIt()
    {
        const QString folder = m_dir.filePath(QStringLiteral("handed"));
        QVERIFY(QDir().mkpath(folder));
        const QString song = folder + QStringLiteral("/song.mp3");
        QVERIFY(fixtures::writeAll(song, "the checked bytes"));
        const QString tool = script(QStringLiteral("reader"), "cat \"$1\"; printf '%s: odd' \"$1\" >&2");
        QString link;
        {
            ToolInputs inputs;
            link = inputs.add(song);
            QCOMPARE(QFileInfo(link).fileName(), QStringLiteral("input-0.mp3"));
            QVERIFY(QFileInfo(link).dir().dirName().startsWith(QStringLiteral("sablecrest-tool-input-")));
            QCOMPARE(QFileInfo(QFileInfo(link).path()).permissions() & 0x0077, QFile::Permissions());
            const QByteArray fifo = QFile::encodeName(folder + QStringLiteral("/waiting"));
            QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
            QCOMPARE(::rename(fifo.constData(), QFile::encodeName(song).constData()), 0);
            ToolBounds bounds = roomyBounds();
            bounds.maxStandardError = 4096;  // the names are longer than the usual cap
            const ToolRun run = runBoundedTool(tool, {link}, bounds, CancelToken(), &inputs);
            QVERIFY(run.exitedCleanly());
            QCOMPARE(run.standardOutput, QByteArray("the checked bytes"));
            QCOMPARE(run.standardError, QFile::encodeName(song) + ": odd");
        }
        QVERIFY(!QFileInfo::exists(QFileInfo(link).path()));
    }

    // What is not a regular file at the name is refused before any tool
    // starts; a link only where links are followed.
    void inputsAreRegularFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("followLinks");
        QTest::addColumn<int>("error");  // 0: accepted
        QTest::newRow("file") << "file" << false << 0;
        QTest::newRow("FIFO") << "fifo" << false << int(ENXIO);
        QTest::newRow("folder") << "folder" << false << int(EISDIR);
        QTest::newRow("missing") << "missing" << false << int(ENOENT);
        QTest::newRow("link") << "link" << false << int(ELOOP);
        QTest::newRow("link followed") << "link" << true << 0;
        QTest::newRow("another file") << "other" << false << int(ESTALE);
    }
    void inputsAreRegularFiles()
    {
        QFETCH(QString, kind);
        QFETCH(bool, followLinks);
        QFETCH(int, error);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file = folder.filePath(QStringLiteral("file.flac"));
        QVERIFY(fixtures::writeAll(file, "audio"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        const platform::ExpectedFile identity = platform::ExpectedFile::identityOf(info);
        const QString path = folder.filePath(QStringLiteral("given.flac"));
        const QByteArray name = QFile::encodeName(path);
        if (kind == "file")
            QVERIFY(QFile::rename(file, path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "link")
            QVERIFY(QFile::link(file, path));
        else if (kind == "other")
            QVERIFY(fixtures::writeAll(path, "audio"));
        platform::UserFileRequest request;
        request.followLinks = followLinks;
        request.expected = &identity;
        ToolInputs inputs;
        platform::UserFile opened;
        const QString argument = inputs.add(path, request, &opened);
        QCOMPARE(opened.error, error);
        QCOMPARE(argument.isEmpty(), error != 0);
    }

    // A temporary folder where the private folder cannot be made (it is
    // missing, or a file stands in its path, which even root cannot get
    // past) is named as the cause; a file refused for itself keeps the
    // route's own words. The temporary folder is read at every add, so one
    // that works again is used again.
    void unusableTemporaryFolderIsNamed_data()
    {
        QTest::addColumn<QString>("temporary");  // under the test's folder
        QTest::addColumn<QString>("reason");     // empty: the folder is usable
        QTest::newRow("missing") << "nowhere/tmp" << QString::fromLocal8Bit(std::strerror(ENOENT));
        QTest::newRow("under a file") << "plain.txt/tmp" << QString::fromLocal8Bit(std::strerror(ENOTDIR));
        QTest::newRow("usable") << "usable" << QString();
    }
    void unusableTemporaryFolderIsNamed()
    {
        QFETCH(QString, temporary);
        QFETCH(QString, reason);
        QVERIFY(fixtures::writeAll(m_dir.filePath(QStringLiteral("plain.txt")), "not a folder"));
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("usable"))));
        const QString song = m_dir.filePath(QStringLiteral("song.flac"));
        QVERIFY(fixtures::writeAll(song, "audio"));
        const QString folder = m_dir.filePath(temporary);
        const QString refused = QStringLiteral("The route's own refusal.");
        fixtures::TemporaryFolder tmp(folder);

        ToolInputs inputs;
        platform::UserFile opened;
        const QString link = inputs.add(song, {}, &opened);
        QCOMPARE(link.isEmpty(), !reason.isEmpty());
        QCOMPARE(opened.opened(), reason.isEmpty());
        if (reason.isEmpty()) {
            // The run's folder of links lies in the program's private folder there.
            QCOMPARE(QFileInfo(QFileInfo(link).path()).path(), platform::privateTemporaryFolder(folder));
            QCOMPARE(QFileInfo(platform::privateTemporaryFolder(folder)).path(), folder);
            QCOMPARE(inputs.refusal(refused), refused);
        } else {
            QCOMPARE(inputs.refusal(refused),
                     QStringLiteral("Cannot use the temporary folder %1: %2.").arg(folder, reason));
        }
        // The file's own refusal comes first: nothing is made for it.
        ToolInputs missing;
        QVERIFY(missing.add(m_dir.filePath(QStringLiteral("gone.flac"))).isEmpty());
        QCOMPARE(missing.refusal(refused), refused);
    }

    void finishedRunKeepsChannelsApart()
    {
        const QString tool = script(QStringLiteral("echoer"),
                                    "printf '%s|' \"$@\"; printf 'warn' >&2; exit 3");
        const ToolRun run = runBoundedTool(tool, {QStringLiteral("-i"), QStringLiteral("/a b/c.flac")},
                                           roomyBounds(), CancelToken());
        QCOMPARE(run.status, ToolStatus::Finished);
        QVERIFY(run.normalExit);
        QCOMPARE(run.exitCode, 3);
        QVERIFY(!run.exitedCleanly());
        QCOMPARE(run.standardOutput, QByteArray("-i|/a b/c.flac|"));
        QCOMPARE(run.standardError, QByteArray("warn"));
    }

    void outputExactlyAtTheCapIsInside()
    {
        const QString tool = script(QStringLiteral("exact"), "head -c 100 /dev/zero; head -c 50 /dev/zero >&2");
        const ToolRun run = runBoundedTool(tool, {}, roomyBounds(), CancelToken());
        QCOMPARE(run.status, ToolStatus::Finished);
        QVERIFY(run.exitedCleanly());
        QCOMPARE(run.standardOutput.size(), 100);
    }

    void boundsKillAndReap_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("time") << QByteArray("exec sleep 30");
        QTest::newRow("standard output") << QByteArray("exec yes");
        QTest::newRow("standard error") << QByteArray("head -c 51 /dev/zero >&2; exec sleep 30");
        QTest::newRow("output then exit") << QByteArray("head -c 101 /dev/zero; exit 0");
    }
    void boundsKillAndReap()
    {
        QFETCH(QByteArray, body);
        const QString pidFile = m_dir.filePath(QStringLiteral("pid-%1").arg(QTest::currentDataTag()));
        const QString tool = script(QStringLiteral("bounded"), "echo $$ > '" + pidFile.toLocal8Bit() + "'\n" + body);
        QElapsedTimer clock;
        clock.start();
        const ToolRun run = runBoundedTool(tool, {}, boundsFor(QTest::currentDataTag()), CancelToken());
        QCOMPARE(run.status, ToolStatus::Exceeded);
        QVERIFY(!run.normalExit);
        QVERIFY(clock.elapsed() < 20000);  // the fake tools last 30 s
        verifyReaped(pidFile);
    }

    void cancellation()
    {
        // Set before the start: nothing runs.
        const QString marker = m_dir.filePath(QStringLiteral("started"));
        const QString starter = script(QStringLiteral("starter"), "touch '" + marker.toLocal8Bit() + "'");
        CancelToken token = makeCancelToken();
        token->store(true);
        QCOMPARE(runBoundedTool(starter, {}, quickBounds(), token).status, ToolStatus::Cancelled);
        QVERIFY(!QFile::exists(marker));

        // Set while it runs: killed at the next poll, reported as cancelled
        // even though the time bound is long.
        const QString pidFile = m_dir.filePath(QStringLiteral("pid-cancel"));
        const QString sleeper = script(QStringLiteral("sleeper"), "echo $$ > '" + pidFile.toLocal8Bit() + "'\nexec sleep 30");
        CancelToken running = makeCancelToken();
        fixtures::CancelWhenStarted canceller(running, pidFile);
        QElapsedTimer clock;
        clock.start();
        const ToolRun run = runBoundedTool(sleeper, {}, roomyBounds(), running);
        canceller.join();
        QCOMPARE(run.status, ToolStatus::Cancelled);
        QVERIFY(clock.elapsed() < 20000);
        verifyReaped(pidFile);
    }

    // Streaming: every block handed on is whole frames of at most 64 KiB and
    // all bytes arrive in order; an incomplete tail is reported, not consumed.
    void streamingHandsOnWholeFrames_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("consumed");
        QTest::addColumn<qint64>("pending");
        QTest::newRow("many blocks") << QByteArray("head -c 1000000 /dev/urandom | tee '%1'") << qint64(999999)
                                     << qint64(1);
        QTest::newRow("whole frames") << QByteArray("head -c 300000 /dev/urandom | tee '%1'") << qint64(300000)
                                      << qint64(0);
        QTest::newRow("written slowly")
            << QByteArray("for i in 1 2 3 4 5; do head -c 1001 /dev/urandom; sleep 0.05; done | tee '%1'")
            << qint64(5004) << qint64(1);
    }
    void streamingHandsOnWholeFrames()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, consumed);
        QFETCH(qint64, pending);
        const QString copy = m_dir.filePath(QStringLiteral("streamed"));
        const QString tool = script(QStringLiteral("streamer"), body.replace("%1", copy.toLocal8Bit()));
        QByteArray received;
        bool wholeFrames = true;
        ToolStream stream;
        stream.frameBytes = 3;
        stream.consume = [&](const char* data, qint64 size) {
            wholeFrames = wholeFrames && size > 0 && size % 3 == 0 && size <= 65536 + 2;
            received.append(data, size);
            return true;
        };
        const ToolRun run = runBoundedTool(tool, {}, roomyBounds(), CancelToken(), stream);
        QCOMPARE(run.status, ToolStatus::Finished);
        QVERIFY(run.exitedCleanly());
        QVERIFY(wholeFrames);
        QCOMPARE(run.pendingBytes, pending);
        QCOMPARE(qint64(received.size()), consumed);
        QVERIFY(run.standardOutput.isEmpty());  // streamed, never collected
        QFile written(copy);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(received, written.readAll().left(consumed));
    }

    void streamingBoundsKillAndReap_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("limit");       // frames the extra bound allows, -1 for none
        QTest::addColumn<bool>("stopOnFrame");
        QTest::addColumn<bool>("stoppedByConsumer");
        QTest::newRow("time") << QByteArray("exec sleep 30") << -1 << false << false;
        QTest::newRow("standard error") << QByteArray("head -c 51 /dev/zero >&2; exec sleep 30") << -1 << false
                                        << false;
        QTest::newRow("decoded amount") << QByteArray("exec cat /dev/zero") << 100000 << false << false;
        QTest::newRow("consumer refuses") << QByteArray("exec cat /dev/zero") << -1 << true << true;
        QTest::newRow("dropped output, file bound") << QByteArray("exec yes") << -1 << false << false;
    }
    void streamingBoundsKillAndReap()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, limit);
        QFETCH(bool, stopOnFrame);
        QFETCH(bool, stoppedByConsumer);
        const QString pidFile = m_dir.filePath(QStringLiteral("spid-%1").arg(QTest::currentDataTag()));
        const QString tool = script(QStringLiteral("sbounded"), "echo $$ > '" + pidFile.toLocal8Bit() + "'\n" + body);
        qint64 frames = 0;
        ToolStream stream;
        QElapsedTimer clock;
        clock.start();
        if (QByteArray(QTest::currentDataTag()).startsWith("dropped")) {
            // Output is read and dropped; the extra bound stands for the file.
            stream.exceeded = [&clock] { return clock.elapsed() > 300; };
        } else {
            stream.frameBytes = 4;
            stream.consume = [&](const char*, qint64 size) {
                frames += size / 4;
                return !stopOnFrame;
            };
            if (limit >= 0)
                stream.exceeded = [&] { return frames > limit; };
        }
        const ToolRun run = runBoundedTool(tool, {}, boundsFor(QTest::currentDataTag()), CancelToken(), stream);
        QCOMPARE(run.status, ToolStatus::Exceeded);
        QCOMPARE(run.stoppedByConsumer, stoppedByConsumer);
        QVERIFY(run.standardOutput.isEmpty());
        QVERIFY(clock.elapsed() < 20000);
        if (limit >= 0)
            QVERIFY(frames > limit && frames <= limit + 16384 + 1);  // stopped within one block
        verifyReaped(pidFile);
    }

    // A program killed while its tool runs takes the tool with it: the tool
    // (which would sleep for ten minutes) must be gone soon after.
    void toolDiesWithTheProgram()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("pid-orphan"));
        const QString tool =
            script(QStringLiteral("long-sleeper"), "echo $$ > '" + pidFile.toLocal8Bit() + "'\nexec sleep 600");
        QProcess program;
        program.start(QStringLiteral(CRASH_HARNESS), {QStringLiteral("tool"), tool});
        QVERIFY(program.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 30000);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 pid = file.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0 && fixtures::processRunning(pid));
        // A survivor is not left sleeping when the test fails.
        const auto survivor = qScopeGuard([pid] {
            if (fixtures::processRunning(pid))
                ::kill(pid_t(pid), SIGKILL);
        });

        program.kill();
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::CrashExit);
        QTRY_VERIFY_WITH_TIMEOUT(!fixtures::processRunning(pid), 20000);
    }

    void missingAndUnstartable()
    {
        QCOMPARE(runBoundedTool(QString(), {}, quickBounds(), CancelToken()).status, ToolStatus::Missing);
        QCOMPARE(runBoundedTool(m_dir.filePath(QStringLiteral("absent")), {}, quickBounds(), CancelToken()).status,
                 ToolStatus::NotStarted);
    }
};

QTEST_GUILESS_MAIN(ToolRunnerTest)
#include "tst_tool_runner.moc"
