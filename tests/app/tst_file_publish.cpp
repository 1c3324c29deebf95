// The Linux publishing primitives: no-replace moves, writer locks, identity
// and the mode of published files.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durable_fixtures.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "write_fixtures.h"

using namespace sablecrest::platform;

namespace {
const QString kHarness = QStringLiteral(WRITE_HARNESS);
}

class FilePublishTest : public QObject {
    Q_OBJECT
private slots:
    void moveNeverReplaces_data();
    void moveNeverReplaces();
    void unnamedStagingIsPublishedByLink_data();
    void unnamedStagingIsPublishedByLink();
    void movesAreDurableInOrder_data();
    void movesAreDurableInOrder();
    void linkedNameTakenBackWhenFolderSyncFails();
    void swappedStagingNameNeverReplacesTarget_data();
    void swappedStagingNameNeverReplacesTarget();
    void linkMoveKeepsAFileRenamedOverItsOldName();
    void replacementTakesOutOnlyTheProvenFile_data();
    void replacementTakesOutOnlyTheProvenFile();
    void stepBackMovesOnlyWhatItProved_data();
    void stepBackMovesOnlyWhatItProved();
    void secondWriterRefusedAtOnce();
    void abandonedLockIsTakenOver_data();
    void abandonedLockIsTakenOver();
    void locksJudgedAsTheToolkitJudgesItsOwn();
    void longNamesHaveLocksOfTheirOwn_data();
    void longNamesHaveLocksOfTheirOwn();
    void identityDoesNotFollowLinks();
    void publishedModeFollowsUmask();
};

void FilePublishTest::moveNeverReplaces_data()
{
    QTest::addColumn<QString>("occupant");  // what already sits at the target
    QTest::newRow("free name") << "";
    QTest::newRow("existing file") << "file";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("folder") << "folder";
}

void FilePublishTest::moveNeverReplaces()
{
    QFETCH(QString, occupant);
    // The system call and the link-based fallback must agree.
    using Move = bool (*)(const QString&, const QString&, QString*, QString*);
    for (const Move move : {Move(&moveWithoutReplace), Move(&moveByLink)}) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString from = dir.filePath(".staging");
        const QString to = dir.filePath("published.flac");
        QVERIFY(fixtures::writeAll(from, "new bytes"));
        if (occupant == "file")
            QVERIFY(fixtures::writeAll(to, "old bytes"));
        else if (occupant == "dangling")
            QVERIFY(QFile::link(dir.filePath("nowhere"), to));
        else if (occupant == "folder")
            QVERIFY(QDir(dir.path()).mkdir("published.flac"));

        QString error;
        const bool moved = move(from, to, &error, nullptr);
        QCOMPARE(moved, occupant.isEmpty());
        if (moved) {
            QCOMPARE(fixtures::readAll(to), QByteArray("new bytes"));
            QVERIFY(!QFile::exists(from));
            QCOMPARE(fileIdentity(to).links, nlink_t(1));
            continue;
        }
        QVERIFY(!error.isEmpty());
        QCOMPARE(fixtures::readAll(from), QByteArray("new bytes"));
        if (occupant == "file")
            QCOMPARE(fixtures::readAll(to), QByteArray("old bytes"));
        if (occupant == "dangling") {
            QVERIFY(fileIdentity(to).symlink);
            QVERIFY(!QFile::exists(dir.filePath("nowhere")));
        }
    }
}

void FilePublishTest::secondWriterRefusedAtOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tone.flac");
    QVERIFY(fixtures::writeAll(path, "x"));

    QElapsedTimer timer;
    timer.start();
    auto first = tryLockWriter(path);
    QVERIFY(first);
    QVERIFY(QFile::exists(path + ".sablecrest.lock"));
    QVERIFY(!tryLockWriter(path));
    QVERIFY(timer.elapsed() < 10000);

    first.reset();
    QVERIFY(!QFile::exists(path + ".sablecrest.lock"));
    QVERIFY(tryLockWriter(path));
}

void FilePublishTest::abandonedLockIsTakenOver_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("takenOver");
    // A dead writer whose process number now belongs to another run of the
    // same program (this test stands in for it).
    QTest::newRow("process number reused")
        << QByteArray::number(QCoreApplication::applicationPid()) + '\n' + QCoreApplication::applicationName().toUtf8()
               + '\n' + QSysInfo::machineHostName().toUtf8() + '\n'
        << true;
    // No whole record of a lock: a file of the user's named like the lock
    // (or what a writer killed between making its lock and writing its
    // record left, which only a later start's sweep knows for its run's).
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("the user's notes") << QByteArray("notes about song.flac\n") << false;
    QTest::newRow("record cut short") << QByteArray::number(QCoreApplication::applicationPid()) + "\nHesk" << false;
    // A whole record of a run on another host (a writer there, on a shared
    // volume), which nobody here can have open, and notes of the user's
    // that happen to read as one: neither names a run that is known dead.
    QTest::newRow("another host's writer")
        << QByteArray("4242\nHeskSablecrest\nstudio.example\n0123456789abcdef\nfedcba9876543210\n") << false;
    QTest::newRow("the user's notes, a number first")
        << QByteArray("12\nGuitar parts\nverse\nchorus\n") << false;
}

// A lock nobody holds any more is taken over when it holds a whole record
// of a run of this host; one that a process still has open, as a writer
// creating it does, is not.
// A file without such a record that nobody has open is no lock of a run
// here: it stays as it is, and the lock cannot be created beside it.
void FilePublishTest::abandonedLockIsTakenOver()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, takenOver);
    QTemporaryDir dir;
    const QString path = dir.filePath("tone.flac");
    QVERIFY(fixtures::writeAll(path, "x"));
    const QString lockPath = writerLockPath(path);
    QVERIFY(fixtures::writeAll(lockPath, contents));

    QProcess holder;
    holder.start("sh", {"-c", "exec 3<\"$1\"; echo open; exec sleep 30", "sh", lockPath});
    QVERIFY(holder.waitForReadyRead(60000));
    QString error;
    QVERIFY(!tryLockWriter(path, &error));
    QCOMPARE(error, QString());
    QCOMPARE(fixtures::readAll(lockPath), contents);
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));

    if (!takenOver) {
        QVERIFY(!tryLockWriter(path, &error));
        QCOMPARE(error, QString::fromLocal8Bit(std::strerror(EEXIST)));
        QCOMPARE(fixtures::readAll(lockPath), contents);
        return;
    }
    auto lock = tryLockWriter(path);
    QVERIFY(lock);
    qint64 pid = 0;
    QString host, application;
    QVERIFY(QLockFile(lockPath).getLockInfo(&pid, &host, &application));
    QCOMPARE(pid, QCoreApplication::applicationPid());
    QVERIFY(!tryLockWriter(path));
    lock.reset();
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"tone.flac"});
}

// An older Sablecrest takes the same names with the toolkit's QLockFile. Our
// lock file holds exactly what QLockFile writes for this process, so the
// toolkit judges it as its own: held while its owner lives (it refuses it),
// stale once its owner has died (it takes it over); and its held lock is
// another writer's to us.
void FilePublishTest::locksJudgedAsTheToolkitJudgesItsOwn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("tone.flac");
    QVERIFY(fixtures::writeAll(path, "x"));
    const QString lockPath = writerLockPath(path);
    const QString toolkitPath = dir.filePath("toolkit.lock");
    {
        QLockFile toolkit(toolkitPath);
        QVERIFY(toolkit.tryLock(0));
        auto ours = tryLockWriter(path);
        QVERIFY(ours);
        QCOMPARE(fixtures::readAll(lockPath), fixtures::readAll(toolkitPath));

        QLockFile older(lockPath);
        older.setStaleLockTime(0);
        QVERIFY(!older.tryLock(0));
        QCOMPARE(older.error(), QLockFile::LockFailedError);
        QVERIFY(QFile::exists(lockPath));
    }
    QVERIFY(!QFile::exists(lockPath));
    {
        QLockFile older(lockPath);
        QVERIFY(older.tryLock(0));
        QString error;
        QVERIFY(!tryLockWriter(path, &error));
        QCOMPARE(error, QString());
    }

    // Our lock left by a writer killed while it held it.
    QProcess holder;
    holder.start(kHarness, {"lock", path});
    QVERIFY(holder.waitForStarted(60000));
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("locked")
                                 || holder.state() == QProcess::NotRunning,
                             60000);
    QCOMPARE(holder.state(), QProcess::Running);
    const qint64 holderPid = holder.processId();
    holder.kill();
    QVERIFY(holder.waitForFinished(60000));
    QVERIFY(QFile::exists(lockPath));
    qint64 pid = 0;
    QString host, application;
    QLockFile older(lockPath);
    older.setStaleLockTime(0);
    QVERIFY(older.getLockInfo(&pid, &host, &application));
    QCOMPARE(pid, holderPid);
    QVERIFY(older.tryLock(0));
}

void FilePublishTest::longNamesHaveLocksOfTheirOwn_data()
{
    QTest::addColumn<QString>("unit");  // the character the names are made of
    QTest::newRow("ASCII") << "a";
    QTest::newRow("CJK") << "曲";
}

// Names of 255 bytes leave no room for ".sablecrest.lock" after them, yet
// each file has its lock beside it: the same one for every writer of the
// file, one of its own for a name that differs only at its end, and one
// that a killed writer left is taken over (its removal names a file after
// the lock, which must fit too).
void FilePublishTest::longNamesHaveLocksOfTheirOwn()
{
    QFETCH(QString, unit);
    QTemporaryDir dir;
    const QString one = dir.filePath(fixtures::nameOfBytes(255, unit, "1.flac"));
    const QString two = dir.filePath(fixtures::nameOfBytes(255, unit, "2.flac"));
    QCOMPARE(QFile::encodeName(QFileInfo(one).fileName()).size(), 255);
    QVERIFY(fixtures::writeAll(one, "x"));
    QVERIFY(fixtures::writeAll(two, "x"));

    QString error;
    auto first = tryLockWriter(one, &error);
    QVERIFY2(first, qPrintable(error));
    const QString lockPath = writerLockPath(one);
    QVERIFY(QFile::exists(lockPath));
    QCOMPARE(QFileInfo(lockPath).path(), dir.path());
    const QString lockName = QFileInfo(lockPath).fileName();
    QVERIFY2(QFile::encodeName(lockName + ".rmlock").size() <= 255, qPrintable(lockName));
    QVERIFY(lockName.endsWith(".sablecrest.lock"));
    QVERIFY(QFileInfo(one).fileName().startsWith(lockName.left(lockName.lastIndexOf('-'))));
    QVERIFY(!tryLockWriter(one, &error));
    QCOMPARE(error, QString());

    auto second = tryLockWriter(two, &error);
    QVERIFY2(second, qPrintable(error));
    QVERIFY(writerLockPath(two) != lockPath);

    first.reset();
    QVERIFY(!QFile::exists(lockPath));
    // A writer killed while it held its lock, whose process number went to
    // another run of the program since (this test stands in for it).
    QVERIFY(fixtures::writeAll(lockPath, QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                                             + QCoreApplication::applicationName().toUtf8() + '\n'
                                             + QSysInfo::machineHostName().toUtf8() + '\n'));
    first = tryLockWriter(one, &error);
    QVERIFY2(first, qPrintable(error));
    first.reset();
    second.reset();
    QStringList entries = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(entries.size(), 2);
}

void FilePublishTest::identityDoesNotFollowLinks()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a");
    QVERIFY(fixtures::writeAll(path, "x"));
    QVERIFY(QFile::link(path, dir.filePath("link")));
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(dir.filePath("hard")).constData()) == 0);

    const FileIdentity file = fileIdentity(path);
    const FileIdentity link = fileIdentity(dir.filePath("link"));
    const FileIdentity hard = fileIdentity(dir.filePath("hard"));
    QVERIFY(file.valid && file.regular && !file.symlink);
    QCOMPARE(file.links, nlink_t(2));
    QVERIFY(link.valid && link.symlink && !link.regular);
    QVERIFY(link.inode != file.inode);
    QVERIFY(hard.device == file.device && hard.inode == file.inode);
    QVERIFY(!fileIdentity(dir.filePath("missing")).valid);
    QVERIFY(!pathOccupied(dir.filePath("missing")));
}

void FilePublishTest::publishedModeFollowsUmask()
{
    QTemporaryDir dir;
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        const mode_t previous = ::umask(mask);
        QCOMPARE(currentUmask(), mask);
        QTemporaryFile file(dir.filePath(".sablecrest-XXXXXX.tmp"));
        QVERIFY(file.open());
        const bool applied = applyPublishedMode(file);
        ::umask(previous);
        QVERIFY(applied);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file.fileName()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0666 & ~mask);
    }
}

void FilePublishTest::unnamedStagingIsPublishedByLink_data()
{
    QTest::addColumn<QString>("occupant");  // what already sits at the target
    QTest::newRow("free name") << "";
    QTest::newRow("existing file") << "file";
    QTest::newRow("dangling symbolic link") << "dangling";
}

void FilePublishTest::unnamedStagingIsPublishedByLink()
{
    QFETCH(QString, occupant);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString to = dir.filePath("published.flac");
    if (occupant == "file")
        QVERIFY(fixtures::writeAll(to, "old bytes"));
    else if (occupant == "dangling")
        QVERIFY(QFile::link(dir.filePath("nowhere"), to));
    const auto entries = [&] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    const QStringList before = entries();
    {
        QTemporaryFile staging(dir.filePath(".sablecrest-media-XXXXXX.flac"));
        QVERIFY(staging.open());
        QCOMPARE(staging.write("new bytes"), qint64(9));
        // Written but never named: a writer killed now leaves nothing.
        QCOMPARE(entries(), before);

        QString error;
        const bool published = publishWithoutReplace(staging, to, &error);
        QCOMPARE(published, occupant.isEmpty());
        QCOMPARE(error.isEmpty(), published);
    }
    if (occupant.isEmpty()) {
        QCOMPARE(fixtures::readAll(to), QByteArray("new bytes"));
        QCOMPARE(entries(), QStringList{"published.flac"});
        QCOMPARE(fileIdentity(to).links, nlink_t(1));
    } else {
        QCOMPARE(entries(), before);
        if (occupant == "file")
            QCOMPARE(fixtures::readAll(to), QByteArray("old bytes"));
    }
}

void FilePublishTest::movesAreDurableInOrder_data()
{
    QTest::addColumn<bool>("byLink");       // the link-based fallback instead of the rename
    QTest::addColumn<QString>("toFolder");  // "a": the same folder as the moved name
    QTest::addColumn<bool>("tree");         // a folder holding a file is moved
    QTest::addColumn<QString>("failing");   // the step that fails with EIO; empty for none
    QTest::newRow("rename in one folder") << false << "a" << false << "";
    QTest::newRow("rename between folders") << false << "b" << false << "";
    QTest::newRow("link between folders") << true << "b" << false << "";
    QTest::newRow("folder tree between folders") << false << "b" << true << "";
    QTest::newRow("rename, data sync fails") << false << "b" << false << "data-sync b/published from a/.staging";
    QTest::newRow("rename, target folder fails") << false << "b" << false << "folder-sync b";
    QTest::newRow("rename, source folder fails") << false << "b" << false << "folder-sync a";
    QTest::newRow("link, source folder fails") << true << "b" << false << "folder-sync a";
    QTest::newRow("folder tree, target folder fails") << false << "b" << true << "folder-sync b";
}

void FilePublishTest::movesAreDurableInOrder()
{
    QFETCH(bool, byLink);
    QFETCH(QString, toFolder);
    QFETCH(bool, tree);
    QFETCH(QString, failing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
    const QString from = dir.filePath("a/.staging");
    const QString to = dir.filePath(toFolder + "/published");
    const QString content = tree ? "/inner/data" : "";
    if (tree)
        QVERIFY(QDir().mkpath(from + "/inner"));
    QVERIFY(fixtures::writeAll(from + content, "new bytes"));

    fixtures::DurableRecorder recorder(dir.path());
    if (!failing.isEmpty())
        recorder.failAt(failing, EIO);
    QString error;
    const bool moved = byLink ? moveByLink(from, to, &error) : moveWithoutReplace(from, to, &error);
    const QString name = toFolder + "/published from a/.staging";
    // The link's old name is removed as a step of its own.
    QStringList expected{"data-sync " + name, (byLink ? "link " : "rename ") + name};
    if (byLink)
        expected << "unlink a/.staging";
    expected << "folder-sync " + toFolder;
    if (toFolder != "a")
        expected << "folder-sync a";
    if (failing.isEmpty()) {
        QVERIFY2(moved, qPrintable(error));
        QCOMPARE(fixtures::readAll(to + content), QByteArray("new bytes"));
        QVERIFY(!pathOccupied(from));
        QCOMPARE(recorder.steps(), expected);
        return;
    }
    // A name that may not survive is taken back: the move did not happen.
    QVERIFY(!moved);
    QCOMPARE(error, QStringLiteral("Input/output error"));
    QVERIFY(!pathOccupied(to));
    QCOMPARE(fixtures::readAll(from + content), QByteArray("new bytes"));
    const QStringList steps = recorder.steps();
    QCOMPARE(steps.mid(0, steps.indexOf(failing) + 1), expected.mid(0, expected.indexOf(failing) + 1));
}

void FilePublishTest::linkedNameTakenBackWhenFolderSyncFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString to = dir.filePath("published.flac");
    QTemporaryFile staging(dir.filePath(".sablecrest-media-XXXXXX.flac"));
    QVERIFY(staging.open());
    QCOMPARE(staging.write("new bytes"), qint64(9));

    fixtures::DurableRecorder recorder(dir.path());
    recorder.failAt("folder-sync .", EIO);
    QString error;
    QVERIFY(!publishWithoutReplace(staging, to, &error));
    QCOMPARE(error, QStringLiteral("Input/output error"));
    QVERIFY(!pathOccupied(to));
    QCOMPARE(recorder.steps(), (QStringList{"data-sync published.flac", "link published.flac", "folder-sync .",
                                            "unlink published.flac"}));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

void FilePublishTest::swappedStagingNameNeverReplacesTarget_data()
{
    QTest::addColumn<bool>("leased");    // a read lease is held on the replaced file
    QTest::addColumn<bool>("existing");  // the target exists (otherwise the replacement makes it)
    QTest::newRow("replacement") << false << true;
    QTest::newRow("replacement under a lease") << true << true;
    QTest::newRow("new file") << false << false;
}

// Somebody who can write the folder puts a link to a file elsewhere at the
// replacement's staging name right before it is put in place: the file
// elsewhere keeps its bytes and mode, and the target is never the link.
void FilePublishTest::swappedStagingNameNeverReplacesTarget()
{
    QFETCH(bool, leased);
    QFETCH(bool, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("song.flac");
    const QString elsewhere = dir.filePath("elsewhere/notes.txt");
    QVERIFY(QDir(dir.path()).mkpath("elsewhere"));
    QVERIFY(fixtures::writeAll(elsewhere, "someone else's notes"));
    QVERIFY(QFile::setPermissions(elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString before = fixtures::contentAndMode(elsewhere);
    if (existing)
        QVERIFY(fixtures::writeAll(target, "old bytes"));

    QFile original(target);
    SourceLease lease;
    if (leased) {
        QVERIFY(original.open(QIODevice::ReadOnly));
        lease.take(original);
        original.close();
    }
    QSaveFile replacement(target);
    QVERIFY(openAtomicReplacement(replacement));
    QCOMPARE(replacement.write("new bytes"), qint64(9));

    bool swapped = false;
    const DurableObserver previous = setDurableObserver([&](const DurableEvent& event) {
        if (event.step == DurableStep::Replace && !swapped && !event.from.isEmpty())
            swapped = fixtures::swapInLink(event.from, elsewhere);
        return 0;
    });
    QString error;
    const bool committed = commitReplacement(replacement, &error, nullptr, nullptr, leased ? &lease : nullptr);
    setDurableObserver(previous);

    QVERIFY(swapped || !existing);
    QCOMPARE(fixtures::contentAndMode(elsewhere), before);
    const FileIdentity at = fileIdentity(target);
    if (committed) {
        QVERIFY(at.regular && !at.symlink);
        QCOMPARE(fixtures::readAll(target), QByteArray("new bytes"));
    } else if (existing) {
        QVERIFY(at.regular && !at.symlink);
        QCOMPARE(fixtures::readAll(target), QByteArray("old bytes"));
    } else {
        QVERIFY(!pathOccupied(target));
    }
}

// The link-based move links the new name, then takes the old one out by
// renaming it aside and looking at what came out: should another program
// rename a file of its own over the old name in between, that file goes
// back where it was put, and the moved file has its new name.
void FilePublishTest::linkMoveKeepsAFileRenamedOverItsOldName()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString from = dir.filePath("song.flac");
    const QString to = dir.filePath("renamed.flac");
    const QString theirs = dir.filePath("their-save.tmp");
    QVERIFY(fixtures::writeAll(from, "moved bytes"));
    QVERIFY(fixtures::writeAll(theirs, "their bytes"));

    bool renamedOver = false;
    const DurableObserver previous = setDurableObserver([&](const DurableEvent& event) {
        if (event.step == DurableStep::Unlink && event.path == from && !renamedOver)
            renamedOver = ::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(from).constData()) == 0;
        return 0;
    });
    QString error;
    const bool moved = moveByLink(from, to, &error);
    setDurableObserver(previous);

    QVERIFY(renamedOver);
    QVERIFY2(moved, qPrintable(error));
    QCOMPARE(fixtures::readAll(to), QByteArray("moved bytes"));
    QCOMPARE(fixtures::readAll(from), QByteArray("their bytes"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({"renamed.flac", "song.flac"}));
}

void FilePublishTest::replacementTakesOutOnlyTheProvenFile_data()
{
    QTest::addColumn<int>("proofs");  // the proof at which the other file is renamed over the target
    QTest::newRow("at the first proof") << 1;
    QTest::newRow("at a later proof") << 2;
}

// Another program saves its own version of the target the way many do (a
// new file renamed over the name) while the replacement proves the file it
// replaces, at the first proof or at a later one: the replacement is
// refused as a change, and the other program's file stays at the name,
// whole; nothing of the replacement's is left beside it.
void FilePublishTest::replacementTakesOutOnlyTheProvenFile()
{
    QFETCH(int, proofs);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("song.flac");
    const QString theirs = dir.filePath("their-save.tmp");
    QVERIFY(fixtures::writeAll(target, "old bytes"));
    QVERIFY(fixtures::writeAll(theirs, "their bytes"));
    QFile original(target);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const FileVersion version = fileVersion(original);
    QVERIFY(version.valid);

    QSaveFile replacement(target);
    QVERIFY(openAtomicReplacement(replacement));
    QCOMPARE(replacement.write("new bytes"), qint64(9));
    SourceLease lease;
    QCOMPARE(lease.take(original), LeaseGrant::Granted);
    int asked = 0;
    ReplacedFile replaced{&version, &lease, {}, {}};
    replaced.prove = [&] {
        // Taken anew at each proof, as by a replacement that waited.
        if (++asked > proofs || lease.take(original) != LeaseGrant::Granted)
            return ReplacedProof::Changed;
        if (asked == proofs) {
            if (::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(target).constData()) != 0)
                return ReplacedProof::Changed;
        } else {
            // Before a later proof: a program opens the file for writing
            // (and writes nothing) as the names are about to be exchanged,
            // breaking the lease, so they are given back and the proof is
            // asked again.
            const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        return ReplacedProof::Leased;
    };
    ReplacementOutcome outcome;
    QString error;
    const bool committed = commitReplacement(replacement, &error, replaced, &outcome);

    QCOMPARE(asked, proofs);
    QVERIFY2(!committed, "the replacement took out another program's file");
    QVERIFY(outcome.changed);
    QCOMPARE(fixtures::readAll(target), QByteArray("their bytes"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"song.flac"});
}

void FilePublishTest::stepBackMovesOnlyWhatItProved_data()
{
    // The moments (a step of the replacement, its count among those steps)
    // at which another program renames a save of its own over the target,
    // and how the replacement is to be given back.
    QTest::addColumn<QList<int>>("moments");       // index into the steps below, once each
    QTest::addColumn<QString>("giveBack");         // "unlink fails" or "changed after the exchange"
    QTest::addColumn<bool>("keptBeside");          // one of two saves is kept under a visible name
    // -1: right before the exchange; 0: the look right after it; 1: the
    // removal of the replaced file's staging name; 2: the exchange back; 3:
    // the look after it. (A step back that finds another program's file at
    // the staging name right after the exchange goes on to the exchange
    // back at once: 1 is that exchange.)
    QTest::newRow("right after the exchange") << QList<int>{0} << "changed after the exchange" << false;
    QTest::newRow("as the replaced file's name would go") << QList<int>{1} << "unlink fails" << false;
    QTest::newRow("right before the exchange back") << QList<int>{2} << "changed after the exchange" << false;
    QTest::newRow("right after the exchange back") << QList<int>{3} << "unlink fails" << false;
    QTest::newRow("before the exchange and before the exchange back")
        << QList<int>{-1, 1} << "changed after the exchange" << true;
}

// Another program saves its own version of the target (a new file renamed
// over the name) while a replacement that has exchanged the names steps
// back: the step back moves only the replacement itself, so the other
// program's save stays at the target's name, or goes back to it, and never
// stays hidden at the staging name, where a later sweep would remove it.
// Where two saves meet the step back (one the exchange took out, one
// renamed over the target after it), the newer has the target's name and
// the older is kept under a visible name the outcome gives. The replaced
// file goes; nothing hidden stays.
void FilePublishTest::stepBackMovesOnlyWhatItProved()
{
    QFETCH(QList<int>, moments);
    QFETCH(QString, giveBack);
    QFETCH(bool, keptBeside);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("song.flac");
    QVERIFY(fixtures::writeAll(target, "old bytes"));
    QFile original(target);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const FileVersion version = fileVersion(original);
    QSaveFile replacement(target);
    QVERIFY(openAtomicReplacement(replacement));
    QCOMPARE(replacement.write("new bytes"), qint64(9));

    // Each save is written beside the target and renamed over it.
    int saves = 0;
    const auto save = [&] {
        const QString theirs = dir.filePath(QStringLiteral("their-save-%1.tmp").arg(++saves));
        return fixtures::writeAll(theirs, QByteArray("their bytes ") + QByteArray::number(saves))
               && ::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(target).constData()) == 0;
    };
    bool exchanged = false;
    int step = -1;
    bool saved = true;
    const DurableObserver previous = setDurableObserver([&](const DurableEvent& event) {
        // The steps after the first exchange, in their order.
        const bool exchange = event.step == DurableStep::Replace && event.path == target && !event.from.isEmpty();
        if (!exchanged && event.step == DurableStep::Instant && event.path == target && moments.contains(-1)
            && saves == 0) {
            saved = save() && saved;
            return 0;
        }
        if (!exchanged) {
            exchanged = event.step == DurableStep::Look;
            if (!exchanged)
                return 0;
            step = 0;
        } else if (exchange || event.step == DurableStep::Look
                   || (event.step == DurableStep::Unlink && event.path.contains("/.sablecrest-replace-"))) {
            ++step;
        } else {
            return 0;
        }
        // Counted alike whatever the code takes: the exchange back, the
        // look after it, then the exchange putting a save back.
        if (moments.contains(step))
            saved = save() && saved;
        if (giveBack == "unlink fails" && event.step == DurableStep::Unlink)
            return EIO;
        return 0;
    });
    ReplacedFile replaced{&version, nullptr, {}, {}};
    int looks = 0;
    replaced.unchanged = [&] { return giveBack != "changed after the exchange" || ++looks > 1; };
    ReplacementOutcome outcome;
    QString error;
    const bool committed = commitReplacement(replacement, &error, replaced, &outcome);
    setDurableObserver(previous);

    QVERIFY(saved);
    QCOMPARE(saves, int(moments.size()));
    QVERIFY2(!committed, "published over another program's save");
    QVERIFY(outcome.changed);
    // Another program's save took the name, as it would have without the replacement.
    QVERIFY(outcome.originalAtName);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    if (!keptBeside) {
        QCOMPARE(fixtures::readAll(target), QByteArray("their bytes 1"));
        QCOMPARE(left, QStringList{"song.flac"});
        QVERIFY(outcome.keptAs.isEmpty());
        return;
    }
    // Both saves are whole: the newer at the name, the older beside it, visible.
    QCOMPARE(left.size(), 2);
    QVERIFY(!outcome.keptAs.isEmpty());
    QCOMPARE(QFileInfo(outcome.keptAs).path(), dir.path());
    QVERIFY(QFileInfo(outcome.keptAs).fileName().startsWith("song (kept "));
    QVERIFY(outcome.keptAs.endsWith(".flac"));
    QCOMPARE(fixtures::readAll(target), QByteArray("their bytes 2"));
    QCOMPARE(fixtures::readAll(outcome.keptAs), QByteArray("their bytes 1"));
}

QTEST_GUILESS_MAIN(FilePublishTest)
#include "tst_file_publish.moc"
