// Staging named after its owner, and the sweeps that remove what dead runs
// left: only what such a run recorded as its own by identity, of this
// program's own kinds, in the right form, owned by this user; never a live
// run's, never through a link, never what a name alone looks like. Writer
// locks go the same way when their record names a dead run on this host,
// never one that anyone holds or that another host's run wrote.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "open_fixtures.h"
#include "platform/owned_staging.h"
#include "process_fixtures.h"

using namespace sablecrest::platform;

Q_DECLARE_METATYPE(sablecrest::platform::StagingPlace)

namespace {

// The owner part of a staging name for `pid` started at `ticks`.
QString ownerText(qint64 pid, unsigned long long ticks) { return QStringLiteral("%1-%2").arg(pid).arg(ticks); }

// Field 22 of /proc/PID/stat.
unsigned long long startTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.value(19).toULongLong();
}

bool makeFolderTree(const QString& root, int depth)
{
    QString folder = root;
    for (int level = 0; level < depth; ++level) {
        if (!QDir().mkpath(folder) || !fixtures::writeAll(folder + "/take.wav", "pcm")
            || !fixtures::writeAll(folder + "/.hidden", "h"))
            return false;
        folder += QStringLiteral("/level");
    }
    return true;
}

}  // namespace

class OwnedStagingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void sweepRemovesOnlyWhatDeadRunsLeft_data();
    void sweepRemovesOnlyWhatDeadRunsLeft();
    void sweepRemovesLocksOfDeadRuns_data();
    void sweepRemovesLocksOfDeadRuns();
    void recordedLockGoesOnlyAsItsRunLeftIt_data();
    void recordedLockGoesOnlyAsItsRunLeftIt();
    void templateNamesThisRunAndSweepsFirst();
    void privateFolderNeverAnotherOne_data();
    void privateFolderNeverAnotherOne();
    void temporaryFolderThatIsNoFolder_data();
    void temporaryFolderThatIsNoFolder();
    void startUpSweepsTheFoldersOfDeadRuns();
    void recordedTemporaryFolderSweptOnlyAsItsOwn_data();
    void recordedTemporaryFolderSweptOnlyAsItsOwn();
    void fullTemporaryFolderFailsNamingIt();
    void recordGoesWithTheLastStaging();
    void cleanExitLeavesNoRecord();

private:
    // `{dead}`, `{self}`, `{live}` and `{reused}` replaced by owners.
    QString named(QString pattern) const;
    // The run that the name pattern `pattern` names, when it is a dead one
    // ({dead} or {reused}); empty otherwise.
    QString deadOwnerIn(const QString& pattern) const;
    // Records the entry at `path` as it is now (or with the identity of what
    // `identityOf` holds), a staging entry of the kind of folder `place`, for
    // the run `owner`, as that run did before it died.
    static bool recordFor(const QString& owner, const QString& path, StagingPlace place,
                          const QString& identityOf = {});

    QTemporaryDir m_dir;
    QProcess m_live;  // another run that stays alive meanwhile
    qint64 m_deadPid = 0;
};

void OwnedStagingTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The temporary folder of this test, for the start-up sweep.
    QVERIFY(QDir().mkpath(m_dir.filePath("tmp")));
    qputenv("TMPDIR", QFile::encodeName(m_dir.filePath("tmp")));
    QCOMPARE(QDir::cleanPath(QDir::tempPath()), QDir::cleanPath(m_dir.filePath("tmp")));

    m_live.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(m_live.waitForStarted(10000));
    QProcess gone;
    gone.start(QStringLiteral("true"), QStringList());
    QVERIFY(gone.waitForStarted(10000));
    m_deadPid = gone.processId();
    QVERIFY(gone.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!fixtures::processRunning(m_deadPid), 10000);
}

void OwnedStagingTest::cleanupTestCase()
{
    m_live.kill();
    m_live.waitForFinished(10000);
}

QString OwnedStagingTest::named(QString pattern) const
{
    const qint64 self = QCoreApplication::applicationPid();
    return pattern.replace("{dead}", ownerText(m_deadPid, 1234))
        .replace("{self}", stagingOwner())
        .replace("{live}", ownerText(m_live.processId(), startTicks(m_live.processId())))
        .replace("{reused}", ownerText(self, startTicks(self) + 1));
}

QString OwnedStagingTest::deadOwnerIn(const QString& pattern) const
{
    const qint64 self = QCoreApplication::applicationPid();
    if (pattern.contains("{dead}"))
        return ownerText(m_deadPid, 1234);
    if (pattern.contains("{reused}"))
        return ownerText(self, startTicks(self) + 1);
    return {};
}

bool OwnedStagingTest::recordFor(const QString& owner, const QString& path, StagingPlace place,
                                 const QString& identityOf)
{
    StagedEntry entry;
    entry.place = place;
    entry.folder = QFileInfo(path).path();
    entry.name = QFile::encodeName(QFileInfo(path).fileName());
    const QString identified = identityOf.isEmpty() ? path : identityOf;
    if (owner.isEmpty() || ::lstat(QFile::encodeName(identified).constData(), &entry.identity) != 0)
        return false;
    recordStagedEntryAs(owner, entry);
    return true;
}

void OwnedStagingTest::sweepRemovesOnlyWhatDeadRunsLeft_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("form");  // file, folder, deep folder, empty file or folder, link to a folder or file
    QTest::addColumn<StagingPlace>("place");  // the kind of folder it lies in, and is swept as
    QTest::addColumn<bool>("removed");
    // What the run the name names recorded: "found", the entry as it is
    // found (the default); "none"; "other", another entry of the name that
    // is gone since.
    QTest::addColumn<QString>("record");
    const StagingPlace user = StagingPlace::UserFolder;
    const StagingPlace temporary = StagingPlace::Temporary;

    QTest::newRow("dead run's export") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "file" << user << true
                                       << QString("found");
    QTest::newRow("dead run's bundle copy") << ".sablecrest-bundle-{dead}-x9Y8z7" << "folder" << user << true
                                            << QString("found");
    QTest::newRow("dead run's download, deep") << ".hesk-vault-{dead}-QwErTy" << "deep folder" << user << true
                                               << QString("found");
    QTest::newRow("dead run's decrypted archive") << "hesk-vault-download-{dead}-a1B2c3" << "file" << temporary
                                                  << true << QString("found");
    QTest::newRow("dead run's upload archive") << "hesk-vault-upload-{dead}-a1B2c3" << "file" << temporary << true
                                               << QString("found");
    QTest::newRow("process id taken by another run") << ".sablecrest-audio-{reused}-Ab12Cd.tmp" << "file" << user << true
                                                     << QString("found");
    QTest::newRow("this run's staging") << ".sablecrest-bundle-{self}-x9Y8z7" << "folder" << user << false
                                        << QString("found");
    QTest::newRow("live run's staging") << ".sablecrest-audio-{live}-Ab12Cd.tmp" << "file" << user << false
                                        << QString("found");
    QTest::newRow("live run's download") << ".hesk-vault-{live}-QwErTy" << "folder" << user << false
                                         << QString("found");
    QTest::newRow("name without an owner") << ".sablecrest-audio-Ab12Cd.tmp" << "file" << user << false
                                           << QString("found");
    QTest::newRow("other suffix") << ".sablecrest-audio-{dead}-Ab12Cd.bak" << "file" << user << false
                                  << QString("found");
    QTest::newRow("not hidden") << "sablecrest-audio-{dead}-Ab12Cd.tmp" << "file" << user << false << QString("found");
    QTest::newRow("random part too short") << ".sablecrest-bundle-{dead}-x9Y8z" << "folder" << user << false
                                           << QString("found");
    QTest::newRow("random part not alphanumeric") << ".sablecrest-bundle-{dead}-x9Y.z7" << "folder" << user << false
                                                  << QString("found");
    QTest::newRow("other program's staging") << ".othertool-bundle-{dead}-x9Y8z7" << "folder" << user << false
                                             << QString("found");
    QTest::newRow("folder where a file belongs") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "folder" << user << false
                                                 << QString("found");
    QTest::newRow("file where a folder belongs") << ".sablecrest-bundle-{dead}-x9Y8z7" << "file" << user << false
                                                 << QString("found");
    QTest::newRow("link to a folder") << ".sablecrest-bundle-{dead}-x9Y8z7" << "link to a folder" << user << false
                                      << QString("found");
    QTest::newRow("link to a file") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "link to a file" << user << false
                                    << QString("found");
    QTest::newRow("another user's") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "file of another user" << user << false
                                    << QString("found");

    // Every other kind: a dead run's goes, a live run's stays.
    // Every other kind: a dead run's goes from the kind of folder it is made
    // in, a live run's stays, and a sweep of another kind of folder leaves
    // it alone (there it is a name somebody chose).
    const struct {
        const char* name;
        const char* form;
        StagingPlace place;
    } kinds[] = {
        {".sablecrest-media-{owner}-Ab12Cd.flac", "file", user},
        {".sablecrest-conversion-{owner}-Ab12Cd.mp2", "file", user},
        {".sablecrest-{owner}-Ab12Cd.mp3", "file", user},
        {".sablecrest-backup-{owner}-Ab12Cd.tmp", "file", user},
        {".sablecrest-replace-{owner}-Ab12Cd.flac", "file", user},
        {".sablecrest-artwork-{owner}-Ab12Cd.tmp", "file", user},
        {".sablecrest-lyrics-{owner}-Ab12Cd.tmp", "file", user},
        {".sablecrest-mp4-{owner}-Ab12Cd.m4a", "file", user},
        {".sablecrest-mp4-track-{owner}-Ab12Cd.m4b", "file", user},
        {".sablecrest-eq-{owner}-x9Y8z7", "folder", user},
        {".sablecrest-mix-{owner}-Ab12Cd.wav", "file", user},
        {".sablecrest-mix-export-{owner}-x9Y8z7", "folder", user},
        {".hesk-private-{owner}-Ab12Cd", "file", user},
        {"sablecrest-dff-review-{owner}-Ab12Cd.dff", "file", temporary},
        {"sablecrest-batch-{owner}-x9Y8z7", "folder", temporary},
        {"Hesk Sablecrest-{owner}-x9Y8z7", "folder", temporary},
        {"sablecrest-tool-input-{owner}-x9Y8z7", "folder", temporary},
        {"request-{owner}-Ab12Cd.json", "file", StagingPlace::VaultStorage},
        {".calderwick-migration-{owner}-x9Y8z7", "folder", StagingPlace::DataRoots},
    };
    for (const auto& [name, form, place] : kinds) {
        const QString pattern = QString::fromLatin1(name);
        const QString dead = QString(pattern).replace("{owner}", "{dead}");
        QTest::addRow("dead run's %s", name) << dead << form << place << true << QString("found");
        QTest::addRow("live run's %s", name) << QString(pattern).replace("{owner}", "{live}") << form << place
                                             << false << QString("found");
        QTest::addRow("dead run's %s elsewhere", name)
            << dead << form << (place == user ? temporary : user) << false << QString("found");
    }
    // Names a person chose that look like staging, in a folder of the
    // user's: they are the user's.
    for (const auto& [name, form] : {
             std::pair{"request-2025-01-report.json", "file"},
             {"request-2024-12-budget.json", "file"},
             {"request-7-1-letter.json", "file"},
             {"Hesk Sablecrest-2024-12-backup", "folder"},
             {"sablecrest-batch-2024-11-photos", "folder"},
             {"sablecrest-tool-input-2023-10-drafts", "folder"},
             {"hesk-vault-upload-2024-12-backup", "file"},
             {"hesk-vault-download-2024-09-backup", "file"},
             {"sablecrest-dff-review-2024-10-mixdow.dff", "file"},
         })
        QTest::addRow("user's %s", name) << QString::fromLatin1(name) << form << user << false << QString("found");
    QTest::newRow("copy without its suffix") << ".sablecrest-media-{dead}-Ab12Cd" << "file" << user << false
                                             << QString("found");
    QTest::newRow("published backup") << "a.flac.sablecrest-backup-20260101-120000-000-0a1b2c3d.bak" << "file"
                                      << user << false << QString("found");
    // A case-only rename's interim name holds the user's own file.
    QTest::newRow("file being renamed") << ".sablecrest-rename-0f8fad5b-d9cb-469f-a165-70867728950e.tmp" << "file"
                                        << user << false << QString("found");
    // Named as a dead run's, but not what that run recorded: a run killed
    // before it recorded an entry leaves it, and whatever took a recorded
    // entry's name since is somebody else's.
    QTest::newRow("dead run's export, unrecorded") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "file" << user << false
                                                   << QString("none");
    QTest::newRow("dead run's bundle copy, another since") << ".sablecrest-bundle-{dead}-x9Y8z7" << "folder" << user
                                                           << false << QString("other");
    QTest::newRow("dead run's scratch folder, unrecorded") << "Hesk Sablecrest-{dead}-x9Y8z7" << "folder" << temporary
                                                           << false << QString("none");
    // Named by a run that was killed after it made the entry and before it
    // recorded its identity: the entry goes while it is still empty.
    QTest::newRow("dead run's bundle copy, killed as it was made") << ".sablecrest-bundle-{dead}-x9Y8z7"
                                                                   << "empty folder" << user << true
                                                                   << QString("named");
    QTest::newRow("dead run's export, killed as it was made") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "empty file"
                                                              << user << true << QString("named");
    QTest::newRow("dead run's scratch folder, killed as it was made")
        << "Hesk Sablecrest-{dead}-x9Y8z7" << "empty folder" << temporary << true << QString("named, any name");
    QTest::newRow("dead run's named bundle copy, filled since") << ".sablecrest-bundle-{dead}-x9Y8z7" << "folder"
                                                                << user << false << QString("named");
    QTest::newRow("dead run's named export, written since") << ".sablecrest-audio-{dead}-Ab12Cd.tmp" << "file" << user
                                                            << false << QString("named");
    QTest::newRow("dead run's named bundle copy, a link there") << ".sablecrest-bundle-{dead}-x9Y8z7"
                                                                << "link to a folder" << user << false
                                                                << QString("named");
    QTest::newRow("dead run's named export, a folder there") << ".sablecrest-audio-{dead}-Ab12Cd.tmp"
                                                             << "empty folder" << user << false << QString("named");
    QTest::newRow("dead run's named bundle copy, another name") << ".sablecrest-bundle-{dead}-x9Y8z7"
                                                                << "empty folder" << user << false
                                                                << QString("named otherwise");
    // Hidden names a person chose beside the music that read like staging
    // with any digits for an owner and any six characters after them.
    QTest::newRow("user's hidden backup") << ".sablecrest-2024-12-backup.flac" << "file" << user << false
                                          << QString("none");
    QTest::newRow("user's hidden photos") << ".hesk-vault-2024-12-photos" << "deep folder" << user << false
                                          << QString("none");
    QTest::newRow("user's hidden bundle backup") << ".sablecrest-bundle-2024-12-backup" << "folder" << user << false
                                                 << QString("none");
}


void OwnedStagingTest::sweepRemovesOnlyWhatDeadRunsLeft()
{
    QFETCH(QString, name);
    QFETCH(QString, form);
    QFETCH(StagingPlace, place);
    QFETCH(bool, removed);
    QFETCH(QString, record);
    const QString folder = m_dir.filePath(QStringLiteral("sweep/%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString outside = folder + "-outside";
    QVERIFY(QDir().mkpath(folder) && makeFolderTree(outside, 2));
    // The program's private folder in the temporary folder is this user's alone.
    if (place == StagingPlace::Temporary)
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QString entry = QDir(folder).filePath(named(name));
    // A user's file beside it is never touched.
    QVERIFY(fixtures::writeAll(folder + "/song.flac", "user"));
    if (form == "file" || form == "file of another user") {
        QVERIFY(fixtures::writeAll(entry, "staged"));
    } else if (form == "folder") {
        // Staged files, a nested folder and a link out of the staging.
        QVERIFY(makeFolderTree(entry, 3));
        QVERIFY(QFile::link(outside, entry + "/link-out"));
        QVERIFY(QFile::link(outside + "/take.wav", entry + "/level/take-link"));
    } else if (form == "empty folder") {
        QVERIFY(QDir().mkpath(entry));
    } else if (form == "empty file") {
        QVERIFY(fixtures::writeAll(entry, ""));
    } else if (form == "deep folder") {
        QVERIFY(makeFolderTree(entry, 200));
    } else if (form == "link to a folder") {
        QVERIFY(QFile::link(outside, entry));
    } else if (form == "link to a file") {
        QVERIFY(QFile::link(outside + "/take.wav", entry));
    }
    if (form == "file of another user" && ::chown(QFile::encodeName(entry).constData(), 65534, 65534) != 0)
        QSKIP("only the superuser can give a file to another user");
    const QString owner = deadOwnerIn(name);
    if (record == "found" && !owner.isEmpty()) {
        QVERIFY(recordFor(owner, entry, place));
    } else if (record == "other") {
        // The run recorded an entry of that name that is gone since, while
        // this one still held its inode (so that it cannot be this one's).
        const QString gone = folder + "/gone";
        QVERIFY(QDir().mkpath(gone));
        QVERIFY(recordFor(owner, entry, place, gone));
        QVERIFY(QDir(gone).removeRecursively());
    } else if (record.startsWith("named")) {
        // Recorded by its name (or as any name of its kind) and its folder's
        // device alone, before it was made.
        StagedEntry named;
        named.role = StagedRole::Named;
        named.place = place;
        named.folder = folder;
        if (record == "named")
            named.name = QFile::encodeName(QFileInfo(entry).fileName());
        else if (record == "named, any name")
            named.kind = StagingKind::ScratchFolder;
        else if (record == "named otherwise")
            named.name = QFile::encodeName(QFileInfo(entry).fileName()).replace("x9Y8z7", "x9Y8z8");
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &named.identity), 0);
        named.identity.st_ino = 0;
        recordStagedEntryAs(owner, named);
    }

    const int count = sweepStaging(folder, place);

    QCOMPARE(count, removed ? 1 : 0);
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(entry).constData(), &info) != 0, removed);
    QCOMPARE(fixtures::readAll(folder + "/song.flac"), QByteArray("user"));
    // Nothing is followed out of the folder swept.
    QCOMPARE(fixtures::readAll(outside + "/take.wav"), QByteArray("pcm"));
    QCOMPARE(fixtures::readAll(outside + "/level/take.wav"), QByteArray("pcm"));
}

// A lock file's record as the toolkit writes it: process id, program, host,
// machine id and boot id, one a line. The live process here runs "sleep".
void OwnedStagingTest::sweepRemovesLocksOfDeadRuns_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("holder");  // "", "held" (a live writer holds it), "other user"
    QTest::addColumn<bool>("removed");

    const QString whole = QStringLiteral("{pid}\n{program}\n{host}\n{machine}\n{boot}\n");
    const auto record = [&whole](const char* pid, const char* program, const char* host = "{host}",
                                 const char* machine = "{machine}", const char* boot = "{boot}") {
        return QString(whole)
            .replace("{pid}", pid)
            .replace("{program}", program)
            .replace("{host}", host)
            .replace("{machine}", machine)
            .replace("{boot}", boot);
    };
    const QString lock = QStringLiteral("song.flac.sablecrest.lock");
    QTest::newRow("dead run's") << lock << record("{dead}", "HeskSablecrest") << "" << true;
    QTest::newRow("dead run's, long name cut short")
        << "so-0123456789abcdef.sablecrest.lock" << record("{dead}", "HeskSablecrest") << "" << true;
    QTest::newRow("dead run's removal lock") << lock + ".rmlock" << record("{dead}", "HeskSablecrest") << "" << true;
    QTest::newRow("dead run's, without machine and boot")
        << lock << QStringLiteral("{dead}\nHeskSablecrest\n{host}\n") << "" << true;
    QTest::newRow("process id taken by another program") << lock << record("{live}", "HeskSablecrest") << "" << true;
    QTest::newRow("run of an earlier boot") << lock << record("{live}", "sleep", "{host}", "{machine}", "0f8fad5b")
                                            << "" << true;
    QTest::newRow("live run's") << lock << record("{live}", "sleep") << "" << false;
    QTest::newRow("held by a live writer") << lock << record("{dead}", "HeskSablecrest") << "held" << false;
    QTest::newRow("another host's") << lock << record("{dead}", "HeskSablecrest", "elsewhere.example") << ""
                                    << false;
    QTest::newRow("another machine's of the same host name")
        << lock << record("{dead}", "HeskSablecrest", "{host}", "0123456789abcdef0123456789abcdef") << "" << false;
    QTest::newRow("record cut short") << lock << QStringLiteral("{dead}\nHeskSable") << "" << false;
    QTest::newRow("empty") << lock << QString() << "" << false;
    QTest::newRow("other name") << "song.flac.lock" << record("{dead}", "HeskSablecrest") << "" << false;
    QTest::newRow("another user's") << lock << record("{dead}", "HeskSablecrest") << "other user" << false;
}

void OwnedStagingTest::sweepRemovesLocksOfDeadRuns()
{
    QFETCH(QString, name);
    QFETCH(QString, record);
    QFETCH(QString, holder);
    QFETCH(bool, removed);
    const QString folder = m_dir.filePath(QStringLiteral("locks/%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(fixtures::writeAll(folder + "/song.flac", "user"));
    const QString path = folder + "/" + name;
    record.replace("{dead}", QString::number(m_deadPid))
        .replace("{live}", QString::number(m_live.processId()))
        .replace("{host}", QSysInfo::machineHostName())
        .replace("{machine}", QString::fromLatin1(QSysInfo::machineUniqueId()))
        .replace("{boot}", QString::fromLatin1(QSysInfo::bootUniqueId()));
    QVERIFY(fixtures::writeAll(path, record.toUtf8()));
    if (holder == "other user" && ::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
        QSKIP("only the superuser can give a file to another user");
    int held = -1;
    if (holder == "held") {
        held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);
    }

    // Locks stand only beside the files they lock.
    QCOMPARE(sweepStaging(folder, StagingPlace::Temporary), 0);
    QVERIFY(QFileInfo::exists(path));
    const int count = sweepStaging(folder, StagingPlace::UserFolder);
    if (held >= 0)
        ::close(held);

    QCOMPARE(count, removed ? 1 : 0);
    QCOMPARE(!QFileInfo::exists(path), removed);
    // Nothing else is touched, and the removal leaves none of its own.
    QStringList left{"song.flac"};
    if (!removed)
        left << name;
    left.sort();
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), left);
}

void OwnedStagingTest::recordedLockGoesOnlyAsItsRunLeftIt_data()
{
    QTest::addColumn<QByteArray>("contents");  // "{dead}" replaced by the dead run's process id
    QTest::addColumn<bool>("removed");
    // Recorded by its name alone, before it was made: the run was killed
    // before it recorded the lock's identity.
    QTest::addColumn<bool>("namedOnly");
    QTest::newRow("empty, the run killed making it") << QByteArray() << true << false;
    QTest::newRow("the run's record, cut short") << QByteArray("{dead}\nHeskSab") << true << false;
    QTest::newRow("the run's whole record") << QByteArray("{dead}\nHeskSablecrest\nhost\n") << true << false;
    // The run removed its lock; a file of the user's made at that name since
    // was given the same inode, as file systems give a freed one to the next
    // file made.
    QTest::newRow("the user's notes on the lock's inode") << QByteArray("notes about song.flac\n") << false << false;
    QTest::newRow("the user's notes beginning with a number") << QByteArray("12\nGuitar parts\n") << false << false;
    QTest::newRow("empty, the run killed before it recorded it") << QByteArray() << true << true;
    QTest::newRow("named only, the run's record in it") << QByteArray("{dead}\n") << false << true;
    QTest::newRow("named only, the user's notes") << QByteArray("notes about song.flac\n") << false << true;
}

// The start-up sweep removes a writer lock that a dead run recorded by its
// identity, whatever record it holds (an empty one from a run killed making
// it included), only while what it holds is that run's: its process id
// first, or a beginning of it. A file of the user's at that name, with the
// same device and inode, stays.
void OwnedStagingTest::recordedLockGoesOnlyAsItsRunLeftIt()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, removed);
    QFETCH(bool, namedOnly);
    const QString folder =
        m_dir.filePath(QStringLiteral("recorded-locks/%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(fixtures::writeAll(folder + "/song.flac", "user"));
    const QString lock = folder + "/song.flac.sablecrest.lock";
    QVERIFY(fixtures::writeAll(lock, contents.replace("{dead}", QByteArray::number(m_deadPid))));
    StagedEntry entry;
    entry.role = StagedRole::Lock;
    entry.folder = folder;
    entry.name = "song.flac.sablecrest.lock";
    QCOMPARE(::lstat(QFile::encodeName(lock).constData(), &entry.identity), 0);
    if (namedOnly) {
        entry.role = StagedRole::Named;
        entry.identity.st_ino = 0;
    }
    recordStagedEntryAs(deadOwnerIn("{dead}"), entry);

    sweepAbandonedStaging();

    QCOMPARE(!QFileInfo::exists(lock), removed);
    if (!removed)
        QCOMPARE(fixtures::readAll(lock), contents);
    QVERIFY(QFileInfo::exists(folder + "/song.flac"));
}

void OwnedStagingTest::templateNamesThisRunAndSweepsFirst()
{
    const QString folder = m_dir.filePath("template");
    QVERIFY(QDir().mkpath(folder));
    const QString left = named(folder + "/.sablecrest-bundle-{dead}-x9Y8z7");
    QVERIFY(makeFolderTree(left, 2));
    QVERIFY(recordFor(deadOwnerIn("{dead}"), left, StagingPlace::UserFolder));

    const QString pattern = ownedStagingTemplate(folder, StagingKind::BundleCopy);
    QCOMPARE(pattern, folder + "/.sablecrest-bundle-" + stagingOwner() + "-XXXXXX");
    QVERIFY(!QFileInfo::exists(left));
    QTemporaryDir staging(pattern);
    QVERIFY(staging.isValid());
    QVERIFY(QFileInfo(staging.path()).fileName().startsWith(".sablecrest-bundle-" + stagingOwner() + "-"));
    // The owner is alive: a later sweep leaves it alone.
    QCOMPARE(sweepStaging(folder, StagingPlace::UserFolder), 0);
    QVERIFY(QFileInfo(staging.path()).isDir());

    // The folder is recorded for this run, once however often it stages there.
    QVERIFY(ownedStagingTemplate(folder, StagingKind::AudioExport)
                .startsWith(folder + "/.sablecrest-audio-" + stagingOwner() + "-XXXXXX"));
    const QByteArray record = fixtures::readAll(stagingRecordFolder() + "/" + stagingOwner());
    QCOMPARE(record.count(QFile::encodeName(folder) + '\0'), 1);

    // The kinds of the temporary folder lie in the program's private folder
    // there, this user's alone; its sweep leaves the temporary folder itself alone.
    const QString temporary = m_dir.filePath("template-tmp");
    QVERIFY(QDir().mkpath(temporary));
    const QString users = named(temporary + "/sablecrest-batch-{dead}-x9Y8z7");
    QVERIFY(makeFolderTree(users, 1));
    const QString privateFolder = temporary + "/.sablecrest-" + QString::number(::geteuid());
    QCOMPARE(privateTemporaryFolder(temporary), privateFolder);
    QCOMPARE(ownedStagingTemplate(temporary, StagingKind::BatchReview),
             privateFolder + "/sablecrest-batch-" + stagingOwner() + "-XXXXXX");
    QVERIFY(QFileInfo::exists(users));
    struct stat info {};
    QVERIFY(::lstat(QFile::encodeName(privateFolder).constData(), &info) == 0);
    QVERIFY(S_ISDIR(info.st_mode) && info.st_uid == ::geteuid());
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QVERIFY(fixtures::readAll(stagingRecordFolder() + "/" + stagingOwner())
                .contains('T' + QFile::encodeName(privateFolder) + '\0'));

    // A copy's name ends in its destination's suffix.
    QCOMPARE(ownedStagingTemplate(folder, StagingKind::MediaWrite, "flac"),
             folder + "/.sablecrest-media-" + stagingOwner() + "-XXXXXX.flac");
    // The identity migration stages beside data roots, which a record would
    // put in use before they are migrated: it sweeps there but records nothing.
    const QString dataRoots = m_dir.filePath("data-roots");
    QVERIFY(QDir().mkpath(dataRoots));
    const QString abandoned = named(dataRoots + "/.calderwick-migration-{dead}-x9Y8z7");
    QVERIFY(makeFolderTree(abandoned, 1));
    QVERIFY(recordFor(deadOwnerIn("{dead}"), abandoned, StagingPlace::DataRoots));
    QCOMPARE(ownedStagingTemplate(dataRoots, StagingKind::IdentityMigration),
             dataRoots + "/.calderwick-migration-" + stagingOwner() + "-XXXXXX");
    QVERIFY(!QFileInfo::exists(abandoned));
    QVERIFY(!fixtures::readAll(stagingRecordFolder() + "/" + stagingOwner()).contains(QFile::encodeName(dataRoots)));
    // Its record beside the data roots goes with the last entry it names.
    QCOMPARE(QDir(dataRoots).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// Whatever else holds the private folder's name in the temporary folder (a
// link to a folder of the user's, a file) is never staged in: a folder of
// the run's own is made beside it, which goes when the run ends. A folder
// of this user's that others may enter is closed to them.
void OwnedStagingTest::privateFolderNeverAnotherOne_data()
{
    QTest::addColumn<QString>("found");  // what holds the name
    QTest::newRow("link to a folder") << "link";
    QTest::newRow("file") << "file";
    QTest::newRow("folder others may enter") << "open folder";
}

void OwnedStagingTest::privateFolderNeverAnotherOne()
{
    QFETCH(QString, found);
    const QString temporary = m_dir.filePath("private/" + found).replace(' ', '-');
    const QString music = temporary + "-music";
    QVERIFY(QDir().mkpath(temporary) && QDir().mkpath(music));
    const QString name = temporary + "/.sablecrest-" + QString::number(::geteuid());
    if (found == "link")
        QVERIFY(QFile::link(music, name));
    else if (found == "file")
        QVERIFY(fixtures::writeAll(name, "notes"));
    else
        QVERIFY(QDir().mkpath(name) && ::chmod(QFile::encodeName(name).constData(), 0777) == 0);

    const QString pattern = ownedStagingTemplate(temporary, StagingKind::ScratchFolder);
    QTemporaryDir scratch(pattern);
    QVERIFY(scratch.isValid());

    const QString folder = QFileInfo(scratch.path()).path();
    struct stat info {};
    QVERIFY(::lstat(QFile::encodeName(folder).constData(), &info) == 0);
    QVERIFY(S_ISDIR(info.st_mode) && info.st_uid == ::geteuid());
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(QFileInfo(folder).path(), temporary);
    QCOMPARE(folder == name, found == "open folder");
    QCOMPARE(QDir(music).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // The next staging of this run goes to the same folder.
    QCOMPARE(QFileInfo(ownedStagingTemplate(temporary, StagingKind::ToolInput)).path(), folder);
    // A run that ends with nothing staged takes its own folder away with
    // its record, so that such folders do not pile up run after run.
    QVERIFY(scratch.remove());
    QVERIFY(releaseStagingRecord());
    QCOMPARE(QFileInfo::exists(folder), found == "open folder");
}

// A TMPDIR that names no folder (Qt's temporary path is then empty) stays
// the temporary folder: what is staged there fails, naming that folder,
// and nothing lands in the current folder instead.
void OwnedStagingTest::temporaryFolderThatIsNoFolder_data()
{
    QTest::addColumn<QString>("temporary");  // under the test's folder
    QTest::newRow("missing") << "missing/tmp";
    QTest::newRow("under a file") << "plain/tmp";
}

void OwnedStagingTest::temporaryFolderThatIsNoFolder()
{
    QFETCH(QString, temporary);
    QVERIFY(fixtures::writeAll(m_dir.filePath("plain"), "not a folder"));
    const QString current = m_dir.filePath("current");
    QVERIFY(QDir().mkpath(current));
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(current));
    const QString folder = m_dir.filePath(temporary);
    bool made = true;
    {
        fixtures::TemporaryFolder unusable(folder);
        QCOMPARE(temporaryFolder(), folder);
        QString failure;
        made = makeTemporaryStagingFolder(StagingKind::ScratchFolder, &failure) != nullptr;
        QVERIFY2(failure.startsWith("Cannot use the temporary folder " + folder + ": "), qPrintable(failure));
    }
    QVERIFY(QDir::setCurrent(saved));
    QVERIFY(!made);
    QCOMPARE(QDir(current).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void OwnedStagingTest::startUpSweepsTheFoldersOfDeadRuns()
{
    const QString deadRuns = m_dir.filePath("dead-runs");
    const QString liveRuns = m_dir.filePath("live-runs");
    const QString records = stagingRecordFolder();
    QVERIFY(QDir().mkpath(deadRuns) && QDir().mkpath(liveRuns) && QDir().mkpath(records));
    const QString exported = named(deadRuns + "/.sablecrest-audio-{dead}-Ab12Cd.tmp");
    const QString copied = named(deadRuns + "/.sablecrest-bundle-{dead}-x9Y8z7");
    // Recorded only by a live run: nothing looks there at start.
    const QString unrecorded = named(liveRuns + "/.sablecrest-audio-{dead}-Ab12Cd.tmp");
    const QString temporary = named(privateTemporaryFolder() + "/hesk-vault-download-{dead}-a1B2c3");
    QVERIFY(fixtures::writeAll(exported, "staged") && makeFolderTree(copied, 2) && fixtures::writeAll(unrecorded, "s")
            && fixtures::writeAll(temporary, "decrypted"));
    // What lies directly in the temporary folder, and a kind of another
    // place in a recorded folder of the user's, are the user's, whatever
    // their names.
    const QStringList users{named(QDir::tempPath() + "/hesk-vault-download-{dead}-a1B2c3"),
                            named(QDir::tempPath() + "/sablecrest-dff-review-{dead}-Ab12Cd.dff"),
                            QDir::tempPath() + "/sablecrest-dff-review-2024-10-mixdow.dff",
                            named(deadRuns + "/request-{dead}-Ab12Cd.json"),
                            deadRuns + "/request-2025-01-report.json"};
    for (const QString& path : users)
        QVERIFY(fixtures::writeAll(path, "the user's"));
    QVERIFY(makeFolderTree(named(QDir::tempPath() + "/Hesk Sablecrest-{dead}-x9Y8z7"), 1));
    // A dead run's request in the vault's storage goes.
    const QString vault = m_dir.filePath("vault-storage");
    const QString request = named(vault + "/request-{dead}-Ab12Cd.json");
    QVERIFY(QDir().mkpath(vault) && fixtures::writeAll(request, "{}"));

    const QString deadRecord = records + "/" + ownerText(m_deadPid, 1234);
    const QString liveRecord = records + "/" + ownerText(m_live.processId(), startTicks(m_live.processId()));
    const QString goneRecord = records + "/" + ownerText(m_deadPid, 99);
    QVERIFY(fixtures::writeAll(deadRecord, QFile::encodeName(deadRuns) + '\0' + 'V' + QFile::encodeName(vault) + '\0'));
    const QString dead = deadOwnerIn("{dead}");
    QVERIFY(recordFor(dead, exported, StagingPlace::UserFolder) && recordFor(dead, copied, StagingPlace::UserFolder)
            && recordFor(dead, temporary, StagingPlace::Temporary)
            && recordFor(dead, request, StagingPlace::VaultStorage));
    QVERIFY(fixtures::writeAll(liveRecord, QFile::encodeName(liveRuns) + '\0'));
    QVERIFY(fixtures::writeAll(goneRecord, QFile::encodeName(m_dir.filePath("no-such-folder")) + '\0'));
    QVERIFY(fixtures::writeAll(records + "/notes.txt", QFile::encodeName(liveRuns) + '\0'));

    QCOMPARE(sweepAbandonedStaging(), 4);

    for (const QString& path : users)
        QCOMPARE(fixtures::readAll(path), QByteArray("the user's"));
    QVERIFY(QFileInfo::exists(named(QDir::tempPath() + "/Hesk Sablecrest-{dead}-x9Y8z7/take.wav")));
    QVERIFY(!QFileInfo::exists(request));
    QVERIFY(!QFileInfo::exists(exported));
    QVERIFY(!QFileInfo::exists(copied));
    QVERIFY(!QFileInfo::exists(temporary));
    QVERIFY(QFileInfo::exists(unrecorded));
    // A dead run's record goes once its folders were swept or are gone.
    QVERIFY(!QFileInfo::exists(deadRecord));
    QVERIFY(!QFileInfo::exists(goneRecord));
    QVERIFY(QFileInfo::exists(liveRecord));
    QVERIFY(QFileInfo::exists(records + "/notes.txt"));
}

void OwnedStagingTest::recordedTemporaryFolderSweptOnlyAsItsOwn_data()
{
    // What holds the name of the folder a dead run made in the temporary
    // folder (beside a private folder's name somebody else held) when a
    // later start sweeps: that folder as the run left it, or what another
    // account or a temporary-folder cleaner put there after it was gone.
    QTest::addColumn<QString>("found");
    QTest::newRow("the run's own folder") << "own";
    QTest::newRow("link to the music folder") << "link";
    QTest::newRow("another user's folder") << "other user";
    QTest::newRow("file") << "file";
    QTest::newRow("the run's folder, opened to others") << "open";
}

// A dead run's own folder in the temporary folder goes with what it holds
// at the next start, so that such folders do not pile up; but only while
// the recorded name opens, without following a link, as that very folder,
// this user's alone. Whatever else holds the name is never swept, and
// nothing is followed out of it: the user's folders named like the
// temporary folder's staging stay.
void OwnedStagingTest::recordedTemporaryFolderSweptOnlyAsItsOwn()
{
    QFETCH(QString, found);
    const QString base = m_dir.filePath("own-" + QString(QTest::currentDataTag()).replace(' ', '-'));
    const QString music = base + "-music";
    const QString own = base + "/.sablecrest-" + QString::number(::geteuid()) + "-Qx7pL2";
    QVERIFY(QDir().mkpath(base) && QDir().mkpath(own) && ::chmod(QFile::encodeName(own).constData(), 0700) == 0);
    const QString staged = named(own + "/sablecrest-batch-{dead}-x9Y8z7");
    QVERIFY(makeFolderTree(staged, 2));
    const QStringList users{"sablecrest-batch-2024-11-photos", "Hesk Sablecrest-2024-12-backup",
                            named("sablecrest-batch-{dead}-x9Y8z7")};
    for (const QString& name : users)
        QVERIFY(makeFolderTree(music + "/" + name, 1));

    // The dead run's record: its folder there, the folder itself and what
    // it staged in it.
    const QString dead = deadOwnerIn("{dead}");
    const QString records = stagingRecordFolder();
    QVERIFY(QDir().mkpath(records));
    QVERIFY(fixtures::writeAll(records + "/" + dead, 'T' + QFile::encodeName(own) + '\0'));
    StagedEntry folder;
    folder.role = StagedRole::OwnFolder;
    folder.place = StagingPlace::Temporary;
    folder.folder = base;
    folder.name = QFile::encodeName(QFileInfo(own).fileName());
    QVERIFY(::lstat(QFile::encodeName(own).constData(), &folder.identity) == 0);
    recordStagedEntryAs(dead, folder);
    QVERIFY(recordFor(dead, staged, StagingPlace::Temporary));

    if (found == "open") {
        QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0755), 0);
    } else if (found != "own") {
        QVERIFY(QDir(own).removeRecursively());
        if (found == "link") {
            QVERIFY(QFile::link(music, own));
        } else if (found == "file") {
            QVERIFY(fixtures::writeAll(own, "notes"));
        } else {
            QVERIFY(makeFolderTree(own + "/" + named("sablecrest-batch-{dead}-x9Y8z7"), 1));
            if (::chown(QFile::encodeName(own).constData(), 65534, 65534) != 0)
                QSKIP("only the superuser can give a folder to another user");
        }
    }
    struct stat before {};
    QVERIFY(::lstat(QFile::encodeName(own).constData(), &before) == 0);

    sweepAbandonedStaging();

    for (const QString& name : users)
        QCOMPARE(fixtures::readAll(music + "/" + name + "/take.wav"), QByteArray("pcm"));
    struct stat after {};
    const bool gone = ::lstat(QFile::encodeName(own).constData(), &after) != 0;
    QCOMPARE(gone, found == "own");
    if (gone)
        return;
    // Whatever else is there stays as it was.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    if (found == "file")
        QCOMPARE(fixtures::readAll(own), QByteArray("notes"));
    else if (found != "link")
        QVERIFY(QFileInfo::exists(own + "/" + named("sablecrest-batch-{dead}-x9Y8z7") + "/take.wav"));
}

// The temporary folder is full (no inode left on its volume) while another
// account holds the private folder's name there as a link to the user's
// music: neither the private folder nor one of the run's own can be made,
// so a batch review, which stages its proof copies there, fails, naming the
// temporary folder and the reason. Nothing is made in the music folder, nor
// swept there as though it were the program's.
void OwnedStagingTest::fullTemporaryFolderFailsNamingIt()
{
    const QString root = m_dir.filePath("full");
    const QString temporary = root + "/tmp";
    const QString music = root + "/music";
    QVERIFY(QDir().mkpath(temporary) && QDir().mkpath(root + "/data"));
    const QStringList users{"sablecrest-batch-2024-11-photos", "Hesk Sablecrest-2024-12-backup"};
    for (const QString& name : users)
        QVERIFY(makeFolderTree(music + "/" + name, 1));
    const QString song = music + "/song.mp3";
    QVERIFY(fixtures::writeAll(song, "a song"));
    const QString request = root + "/request.json";
    QVERIFY(fixtures::writeAll(
        request, QJsonDocument(QJsonObject{{"paths", QJsonArray{song}},
                                           {"operations", QJsonObject{{"title", QJsonObject{{"action", "set"},
                                                                                             {"value", "New"}}}}}})
                     .toJson()));
    // A tmpfs of its own in a mount namespace of its own (in a user
    // namespace where this user is no superuser), filled to its last inode.
    const char* const script = R"script(
mount -t tmpfs -o size=1m,nr_inodes=64 tmpfs "$1" || exit 90
ln -s "$2" "$1/.sablecrest-$(id -u)" || exit 91
i=0
while touch "$1/fill-$i" 2>/dev/null; do i=$((i+1)); done
exec "$3" batch-review "$4"
)script";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temporary);
    environment.insert("XDG_DATA_HOME", root + "/data");
    QProcess run;
    run.setProcessEnvironment(environment);
    const QStringList unshare = ::geteuid() == 0 ? QStringList{"-m"} : QStringList{"-r", "-m"};
    run.start("unshare", unshare + QStringList{"sh", "-c", script, "sh", temporary, music,
                                               QStringLiteral(FILES_HARNESS), request});
    QVERIFY(run.waitForFinished(120000));
    const QByteArray said = run.readAllStandardOutput();
    if (run.exitStatus() == QProcess::NormalExit && (run.exitCode() == 90 || run.exitCode() == 1))
        QSKIP("no tmpfs can be mounted in a mount namespace here");
    const QJsonObject review = QJsonDocument::fromJson(said.trimmed()).object();
    QCOMPARE(review.value("error").toString(),
             "Unable to create batch review staging. Cannot use the temporary folder "
                 + QFileInfo(temporary).canonicalFilePath() + ": " + QString::fromLocal8Bit(std::strerror(ENOSPC))
                 + ".");
    QStringList left = users;
    left << "song.mp3";
    left.sort();
    QCOMPARE(QDir(music).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), left);
    for (const QString& name : users)
        QCOMPARE(fixtures::readAll(music + "/" + name + "/take.wav"), QByteArray("pcm"));
}

// A run's record of its staging folders goes when it is released with none of
// its staging left in them; a run that still has staging keeps it for a
// later start's sweep.
void OwnedStagingTest::recordGoesWithTheLastStaging()
{
    const QString folder = m_dir.filePath("released");
    QVERIFY(QDir().mkpath(folder));
    const QString record = stagingRecordFolder() + "/" + stagingOwner();
    auto staging = std::make_unique<QTemporaryDir>(ownedStagingTemplate(folder, StagingKind::BundleCopy));
    QVERIFY(staging->isValid());
    QVERIFY(QFileInfo::exists(record));

    QVERIFY(!releaseStagingRecord());
    QVERIFY(QFileInfo::exists(record));
    staging.reset();
    QVERIFY(releaseStagingRecord());
    QVERIFY(!QFileInfo::exists(record));

    // Staging again afterwards is recorded again.
    QVERIFY(ownedStagingTemplate(folder, StagingKind::AudioExport).startsWith(folder));
    QCOMPARE(fixtures::readAll(record), QFile::encodeName(folder) + '\0');
}

// A run of the program that staged files and ended normally (here an export
// by the crash driver, under the program's names) leaves no record behind.
void OwnedStagingTest::cleanExitLeavesNoRecord()
{
    const QString home = m_dir.filePath("clean-exit");
    const QString tone = fixtures::renderTone(m_dir.path(), "clean-exit.wav", {"-c:a", "pcm_s16le"});
    QVERIFY(!tone.isEmpty() && QDir().mkpath(home + "/data") && QDir().mkpath(home + "/tmp")
            && QDir().mkpath(home + "/out"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("TMPDIR", home + "/tmp");
    QProcess run;
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral(CRASH_HARNESS), {"export", tone, home + "/out/export.flac"});
    QVERIFY(run.waitForFinished(120000));
    const QByteArray output = run.readAllStandardOutput() + run.readAllStandardError();
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
    QVERIFY(QFileInfo(home + "/out/export.flac").isFile());

    QStringList left;
    QDirIterator walk(home + "/data", QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext())
        left << walk.next();
    QCOMPARE(left, QStringList());
    QCOMPARE(QDir(home + "/out").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"export.flac"});
}

QTEST_GUILESS_MAIN(OwnedStagingTest)
#include "tst_owned_staging.moc"
