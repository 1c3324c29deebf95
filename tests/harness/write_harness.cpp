// Test-only driver of the metadata write in place, for the tests that kill a
// writer half way, fill its disk or race it with another process, and for
// the write benchmark.
//
//   write_harness write FILE TITLE [--no-backup] [--no-verify] [--their-save SAVE] [KILL OPTION]
//       Opens FILE the way the document does, then writes TITLE as its title
//       in place (backup before writing and verification after it unless
//       switched off; a kill option of kill_switch.h, armed after the open,
//       sends the driver SIGKILL part way). With --their-save, another
//       program's save SAVE is renamed over FILE right before the names are
//       exchanged: it stands at the staging name the moment after the
//       exchange (as though the exchange took it out of FILE's name), in
//       place of the original, which that rename would have removed.
//       Prints "opened open_ms=N" once the file is open, then
//       either "written write_ms=N rchar=N wchar=N hashed=N backup=PATH"
//       (rchar and wchar: bytes read and written during the write by this
//       process and the tools it started, whose counts join their parent's
//       when they are reaped; hashed: bytes this process added to SHA-256
//       hashes) or "failed: MESSAGE".
//   write_harness lock FILE
//       Takes the writer lock of FILE, prints "locked" and holds it until
//       standard input ends.
//   write_harness edit FILE FROM TO
//       Another tagger's edit: prints "ready" and waits for a line on
//       standard input (or its end), then opens FILE for reading and writing
//       (an open that waits while a write in place holds its lease on the
//       file), overwrites the first FROM in it with TO (as long) in place and
//       prints "edited open_us=N" (how long the open took, in microseconds)
//       or "failed: REASON".
//   write_harness opener FILE MS
//       Another program that only looks: opens FILE for writing and closes
//       it again, writing nothing, every MS milliseconds until standard
//       input ends (an open waits while a write in place holds its lease).
//       Prints "opening" after its first open and "opens=N" at the end, or
//       "failed: REASON" when an open fails.
//
// Every command runs under the program's own names, so that the records of
// staging folders are where a later start of the program looks.
// Exit status: 0 on success, 1 when the open or the write failed, 2 for a
// usage problem.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_records.h"
#include "core/open_file.h"
#include "core/sha256.h"
#include "core/write_in_place.h"
#include "platform/app_identity.h"
#include "platform/file_publish.h"

#include "io_counters.h"
#include "kill_switch.h"

using namespace sablecrest;
using harness::IoCounters;
using harness::ioCounters;

namespace {

void say(const QString& line)
{
    // Unbuffered so that a reader sees each line the moment it is reached.
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int usage()
{
    std::fputs("usage: write_harness write FILE TITLE [--no-backup] [--no-verify] [--their-save SAVE]\n"
               "                             [--kill-after-ms N | --kill-at STEP[:N]]\n"
               "       write_harness lock FILE\n"
               "       write_harness edit FILE FROM TO\n"
               "       write_harness opener FILE MS\n",
               stderr);
    return 2;
}

int writeTitle(const QString& path, const QString& title, const QStringList& options)
{
    QElapsedTimer timer;
    timer.start();
    const FileResult opened = openAudioFile(path, makeCancelToken());
    if (!opened.ok) {
        say(QStringLiteral("failed: ") + opened.message);
        return 1;
    }
    say(QStringLiteral("opened open_ms=%1").arg(timer.elapsed()));
    QStringList rest = options;
    if (!harness::armKillSwitch(rest)) {
        say(QStringLiteral("failed: a malformed kill option"));
        return 2;
    }
    if (const qsizetype at = rest.indexOf(QStringLiteral("--their-save")); at >= 0) {
        const QByteArray theirs = QFile::encodeName(rest.value(at + 1));
        // Seen before the kill switch, at the same step.
        const platform::DurableObserver kill = platform::setDurableObserver({});
        const auto saved = std::make_shared<std::atomic<bool>>(false);
        platform::setDurableObserver([theirs, kill, saved](const platform::DurableEvent& event) {
            if (event.step == platform::DurableStep::Look && !saved->exchange(true))
                ::rename(theirs.constData(), QFile::encodeName(event.from).constData());
            return kill ? kill(event) : 0;
        });
    }

    QVariantMap draft = opened.snapshot.values;
    draft.insert(QStringLiteral("title"), title);
    WriteGuards guards;
    guards.backupBeforeWrite = !options.contains(QStringLiteral("--no-backup"));
    guards.verifyAfterWrite = !options.contains(QStringLiteral("--no-verify"));
    guards.preserveModifiedTime = true;

    const IoCounters before = ioCounters();
    const qint64 hashedBefore = Sha256::bytesHashed();
    timer.restart();
    const FileResult written = writeMetadataInPlace(opened.snapshot, draft, guards, makeCancelToken());
    const qint64 elapsed = timer.elapsed();
    const IoCounters after = ioCounters();
    const qint64 hashed = Sha256::bytesHashed() - hashedBefore;
    if (!written.ok) {
        say(QStringLiteral("failed: ") + written.message);
        return 1;
    }
    say(QStringLiteral("written write_ms=%1 rchar=%2 wchar=%3 hashed=%4 backup=%5")
            .arg(elapsed)
            .arg(after.rchar - before.rchar)
            .arg(after.wchar - before.wchar)
            .arg(hashed)
            .arg(written.backupPath));
    return 0;
}

int holdLock(const QString& path)
{
    const auto lock = platform::tryLockWriter(path);
    if (!lock) {
        say(QStringLiteral("failed: the lock is held"));
        return 1;
    }
    say(QStringLiteral("locked"));
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int editInPlace(const QString& path, const QByteArray& from, const QByteArray& to)
{
    if (from.isEmpty() || from.size() != to.size())
        return usage();
    say(QStringLiteral("ready"));
    std::string line;
    std::getline(std::cin, line);
    QElapsedTimer timer;
    timer.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    const qint64 openUs = timer.nsecsElapsed() / 1000;
    if (fd < 0) {
        say(QStringLiteral("failed: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return 1;
    }
    struct stat info {};
    QByteArray bytes;
    if (::fstat(fd, &info) == 0) {
        bytes.resize(qsizetype(info.st_size));
        if (::pread(fd, bytes.data(), size_t(bytes.size()), 0) != ssize_t(bytes.size()))
            bytes.clear();
    }
    const qsizetype at = bytes.indexOf(from);
    const bool written =
        at >= 0 && ::pwrite(fd, to.constData(), size_t(to.size()), off_t(at)) == ssize_t(to.size());
    ::close(fd);
    if (!written) {
        say(QStringLiteral("failed: the text was not found or could not be written"));
        return 1;
    }
    say(QStringLiteral("edited open_us=%1").arg(openUs));
    return 0;
}

int openAgainAndAgain(const QString& path, int intervalMs)
{
    if (intervalMs < 1)
        return usage();
    const QByteArray name = QFile::encodeName(path);
    qint64 opens = 0;
    for (;;) {
        const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            say(QStringLiteral("failed: ") + QString::fromLocal8Bit(std::strerror(errno)));
            return 1;
        }
        ::close(fd);
        if (++opens == 1)
            say(QStringLiteral("opening"));
        // The interval, or less once standard input has ended.
        struct pollfd input {STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, intervalMs) > 0) {
            char byte = 0;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
    }
    say(QStringLiteral("opens=%1").arg(opens));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setOrganizationDomain(kOrganizationDomain);
    QCoreApplication::setApplicationName(kApplicationName);
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 3 && args[0] == QLatin1String("write"))
        return writeTitle(args[1], args[2], args.mid(3));
    if (args.size() == 2 && args[0] == QLatin1String("lock"))
        return holdLock(args[1]);
    if (args.size() == 4 && args[0] == QLatin1String("edit"))
        return editInPlace(args[1], args[2].toUtf8(), args[3].toUtf8());
    if (args.size() == 3 && args[0] == QLatin1String("opener"))
        return openAgainAndAgain(args[1], args[2].toInt());
    return usage();
}
