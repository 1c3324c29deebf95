// Saving a draft into a new file: the source is only read, an existing file
// is never overwritten, and a failed copy leaves nothing at the destination.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <unistd.h>

#include "core/open_file.h"
#include "durable_fixtures.h"
#include "write_fixtures.h"
#include "core/save_copy.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

// Lists names directly inside dir, not in subfolders. The hidden flag is needed because the
// pattern starts with a dot, and such names are otherwise skipped.
QStringList stagingLeftovers(const QString& dir)
{
    // The system flag also takes in special entries such as broken links, so a leftover that is
    // not a regular file still shows.
    return QDir(dir).entryList({".sablecrest-*"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Takes away this process's right to make files in `folder`, the way a user
// meets a shared or system folder: the superuser, whom permission bits do not
// stop, makes it immutable; anyone else takes away their own write bit.
// False (with the reason in `skip`) when this user cannot be stopped.
bool lockFolder(const QString& folder, QString& skip)
{
    // Each branch is true when the lock could not be set. The owner keeps read and execute, so the
    // folder can still be listed and entered and lookups in it go on working.
    if (::geteuid() == 0 ? !fixtures::setImmutable(folder, true)
                         : !QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner)) {
        skip = QStringLiteral("cannot take away the right to write ") + folder;
        return false;
    }
    // A successful call does not prove that the folder refuses files, so one creation is tried.
    // NewOnly makes the open fail on a file that already exists, so nothing is truncated or
    // removed by mistake.
    QFile probe(QDir(folder).filePath(QStringLiteral("probe")));
    if (probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        probe.remove();
        skip = QStringLiteral("folder rights do not stop this user");
        return false;
    }
    return true;
}

void unlockFolder(const QString& folder)
{
    // The immutable flag has to go first, because the system refuses permission changes on the
    // folder while it is set.
    if (::geteuid() == 0)
        fixtures::setImmutable(folder, false);
    // With owner access back, the temporary directory can delete the folder and its contents at
    // the end.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace

// Checks saveMetadataCopy from the outside, by comparing bytes and folder listings before and
// after the call. Two fixtures are rendered once in initTestCase, and each case then opens its own
// fresh copy in its own subfolder of the temporary directory, so a case can lock or fill its
// folder without touching another one.
class SaveCopyTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mp3CopyToNewName();
    void refusedDestinations_data();
    void refusedDestinations();
    void failedPublicationLeavesNothing();
    void copyIsDurableInOrder_data();
    void copyIsDurableInOrder();

private:
    FileSnapshot openFresh(const QString& fixture, const QString& name);

    QTemporaryDir m_dir;
    // Paths of the rendered fixtures, set in initTestCase. The tests pass them to openFresh as
    // sources and save from the resulting copies.
    QString m_mp3, m_flac;
};

void SaveCopyTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkdir("fixtures"));
    const QString fixtures = m_dir.filePath("fixtures");
    // The frames are rendered without an ID3v2 tag or a Xing header, so that the tags of the
    // finished fixture are the ones added below.
    const QString frames =
        fixtures::renderTone(fixtures, "frames.mp3", {"-c:a", "libmp3lame", "-write_id3v2", "0", "-write_xing", "0"});
    m_flac = fixtures::renderTone(fixtures, "tone.flac", {"-c:a", "flac"});
    QVERIFY2(!frames.isEmpty() && !m_flac.isEmpty(), "ffmpeg could not render a fixture");
    m_mp3 = QDir(fixtures).filePath("tone.mp3");
    // The file gets a tag at both ends with different titles: an ID3v2.3 tag, the bare frames,
    // then an ID3v1 tail. A copy therefore has both a tag to rewrite and trailing bytes to keep.
    QVERIFY(fixtures::writeAll(m_mp3, fixtures::id3v23Title("Old Title") + fixtures::readAll(frames)
                                          + fixtures::id3v1Tail("Tail Title")));
}

// The name is relative to the temporary directory. An empty path in the returned snapshot means
// the copy could not be opened, so callers check it before going on.
FileSnapshot SaveCopyTest::openFresh(const QString& fixture, const QString& name)
{
    return fixtures::openFreshCopy(fixture, m_dir.filePath(name));
}

void SaveCopyTest::mp3CopyToNewName()
{
    const FileSnapshot snapshot = openFresh(m_mp3, "copy/song.mp3");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    // The folder must exist before the save, since a missing destination folder is refused rather
    // than created.
    QVERIFY(QDir().mkpath(m_dir.filePath("copy/out")));
    const QString destination = m_dir.filePath("copy/out/song copy.MP3");  // suffix case may differ

    QVariantMap draft = snapshot.values;
    for (const QString& key : standardFieldKeys())
        draft.insert(key, QString());  // no empty-write guard for a copy
    // Set after the loop, because insert replaces the value under an existing key and the loop
    // would otherwise blank the title again.
    draft.insert("title", QStringLiteral("Copied Title"));
    const FileResult result = saveMetadataCopy(snapshot, draft, destination, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    // For a copy, ok alone reports success. The source was not replaced, so nothing counts as
    // committed and there is no backup to name.
    QVERIFY(!result.committed);
    QVERIFY(result.backupPath.isEmpty());
    QCOMPARE(result.snapshot.path, QFileInfo(destination).canonicalFilePath());

    const QByteArray copy = fixtures::readAll(destination);
    // The returned snapshot must describe the bytes now on disk at the destination, not those of
    // the source.
    QCOMPARE(result.snapshot.sha256, QCryptographicHash::hash(copy, QCryptographicHash::Sha256));
    // Each file is cut at its own audio offset, since the new tag may differ in length from the
    // old one. The rest runs to the end of the file, so the ID3v1 tail is compared along with the
    // audio.
    QCOMPARE(copy.mid(result.snapshot.audioOffset), before.mid(snapshot.audioOffset));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    // Opening the destination again checks the title from the file itself, independently of the
    // snapshot the save returned.
    const FileResult reread = openAudioFile(destination, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("Copied Title"));

    // The exact list shows that the copy is alone in its folder and that the upper-case suffix was
    // kept.
    QCOMPARE(QDir(m_dir.filePath("copy/out")).entryList(QDir::Files | QDir::Hidden), QStringList{"song copy.MP3"});
    QCOMPARE(stagingLeftovers(m_dir.filePath("copy")), QStringList());
    // The folder of the source must not gain a backup or a lock file either.
    QCOMPARE(QDir(m_dir.filePath("copy")).entryList({"*.bak", "*.lock"}, QDir::Files | QDir::Hidden), QStringList());
}

void SaveCopyTest::refusedDestinations_data()
{
    QTest::addColumn<bool>("mp3");
    QTest::addColumn<QString>("destination");  // relative to the case folder; "@source" for the source itself
    QTest::addColumn<bool>("occupied");
    QTest::addColumn<QString>("message");  // "%1": the destination's folder
    QTest::addColumn<bool>("lockedFolder");  // the destination's folder refuses new files
    const QString mp3Taken = QStringLiteral("Choose a new filename. Sablecrest preserves the original and existing files.");
    QTest::newRow("mp3 existing destination") << true << "taken.mp3" << true << mp3Taken << false;
    // Not marked occupied, because that would overwrite the source with filler bytes. The
    // comparison of the source before and after covers this row.
    QTest::newRow("mp3 own path") << true << "@source" << false << mp3Taken << false;
    QTest::newRow("mp3 other extension") << true << "other.flac" << false
                                         << "Keep the source file extension; Save Copy does not convert audio." << false;
    QTest::newRow("mp3 missing folder") << true << "missing/new.mp3" << false << "Choose an existing destination folder."
                                        << false;
    // The folder is known only when the row runs, so the message keeps a placeholder that the test
    // fills in.
    QTest::newRow("mp3 folder not writable")
        << true << "locked/new.mp3" << false << "The folder %1 cannot be written. Choose another folder for the copy."
        << true;
    QTest::newRow("flac existing destination") << false << "taken.flac" << true
                                               << "Choose a new filename; existing files are protected." << false;
    // The FLAC route gives one message for a missing and for an unwritable folder, where the MP3
    // route tells them apart.
    QTest::newRow("flac missing folder") << false << "missing/new.flac" << false
                                         << "Cannot create a temporary file in the selected folder." << false;
    QTest::newRow("flac folder not writable") << false << "locked/new.flac" << false
                                              << "Cannot create a temporary file in the selected folder." << true;
}

void SaveCopyTest::refusedDestinations()
{
    QFETCH(bool, mp3);
    QFETCH(QString, destination);
    QFETCH(bool, occupied);
    QFETCH(QString, message);
    QFETCH(bool, lockedFolder);
    // Gives each row its own folder: "mp3 own path" becomes "refuse-mp3-own-path".
    const QString folder = QStringLiteral("refuse-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    const FileSnapshot snapshot = openFresh(mp3 ? m_mp3 : m_flac, folder + (mp3 ? "/a.mp3" : "/a.flac"));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QString target = destination == "@source" ? snapshot.path : m_dir.filePath(folder + "/" + destination);
    if (occupied)
        QVERIFY(fixtures::writeAll(target, "someone else's file"));
    const QString targetFolder = QFileInfo(target).absolutePath();
    // Set up before the lock, so that the folder is unlocked on every way out, including a skip or
    // a failed check. A folder left locked would keep the temporary directory from being deleted.
    const auto unlock = qScopeGuard([&] {
        if (lockedFolder)
            unlockFolder(targetFolder);
    });
    if (lockedFolder) {
        // The folder has to be made while its parent and itself still accept writes. The
        // missing-folder rows do not come here, so their folder stays absent.
        QVERIFY(QDir().mkpath(targetFolder));
        QString skip;
        if (!lockFolder(targetFolder, skip))
            QSKIP(qPrintable(skip));
    }
    // Calling arg on a text without a placeholder prints a warning, so rows with fixed messages
    // are left alone.
    if (message.contains(QLatin1String("%1")))
        message = message.arg(targetFolder);

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Refused"));
    const FileResult result = saveMetadataCopy(snapshot, draft, target, makeCancelToken());
    QVERIFY(!result.ok);
    QCOMPARE(result.message, message);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    // An occupied destination keeps its old bytes and a free one stays free. The source's own path
    // fits neither case and was compared above.
    if (occupied)
        QCOMPARE(fixtures::readAll(target), QByteArray("someone else's file"));
    else if (destination != "@source")
        QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(stagingLeftovers(m_dir.filePath(folder)), QStringList());
}

void SaveCopyTest::failedPublicationLeavesNothing()
{
    const FileSnapshot snapshot = openFresh(m_mp3, "fail/a.mp3");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QString destination = m_dir.filePath("fail/b.mp3");
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Never published"));

    MediaWriteHooks hooks;
    // The hook lets the earlier stages run and refuses the publication, so the save fails once
    // there is staged work to clean up.
    hooks.beforeStage = [](MediaWriteStage stage) { return stage != MediaWriteStage::Publication; };
    const FileResult result = saveMetadataCopy(snapshot, draft, destination, makeCancelToken(), hooks);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, QStringLiteral("Could not publish the copy. Choose a new writable filename."));
    QVERIFY(!QFileInfo::exists(destination));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(stagingLeftovers(m_dir.filePath("fail")), QStringList());
}

void SaveCopyTest::copyIsDurableInOrder_data()
{
    QTest::addColumn<QString>("suffix");   // mp3: the elementary copy; flac: the media route's copy
    QTest::addColumn<QString>("failing");  // the step that fails with EIO; empty for none
    QTest::addColumn<QString>("message");
    QTest::newRow("mp3") << "mp3" << "" << "";
    QTest::newRow("flac") << "flac" << "" << "";
    QTest::newRow("mp3, folder sync fails") << "mp3" << "folder-sync out"
                                            << "Could not publish the copy. Choose a new writable filename.";
    // The whole message is compared, so nothing may follow the colon: a copy has no backup to
    // name.
    QTest::newRow("flac, folder sync fails") << "flac" << "folder-sync out"
                                             << "Cannot publish metadata output. Backup retained: ";
    QTest::newRow("flac, data sync fails") << "flac" << "data-sync out/b.flac"
                                           << "Cannot publish metadata output. Backup retained: ";
}

void SaveCopyTest::copyIsDurableInOrder()
{
    QFETCH(QString, suffix);
    QFETCH(QString, failing);
    QFETCH(QString, message);
    // Runs of characters outside words become one hyphen: "mp3, folder sync fails" gives
    // "durable-mp3-folder-sync-fails".
    const QString folder = QStringLiteral("durable-%1").arg(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-");
    const FileSnapshot snapshot = openFresh(suffix == "mp3" ? m_mp3 : m_flac, folder + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVERIFY(QDir().mkpath(m_dir.filePath(folder + "/out")));
    const QString destination = m_dir.filePath(folder + "/out/b." + suffix);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Durable copy"));

    // Created after the fixture and the out folder, so that the setup is not among the steps. Step
    // names are relative to the source's folder, as in "link out/b.mp3".
    fixtures::DurableRecorder recorder(QFileInfo(snapshot.path).path());
    if (!failing.isEmpty())
        recorder.failAt(failing, EIO);
    const FileResult result = saveMetadataCopy(snapshot, draft, destination, makeCancelToken());
    // The source and the staging files are checked before the branch, since both rules hold for a
    // successful and a failed save.
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(stagingLeftovers(m_dir.filePath(folder + "/out")), QStringList());
    if (!failing.isEmpty()) {
        // A name that may not survive is taken back.
        QVERIFY(!result.ok);
        QCOMPARE(result.message, message);
        QVERIFY(!QFileInfo::exists(destination));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.message));
    // The copy's data before its name, the destination's folder after it.
    QCOMPARE(recorder.steps(),
             (QStringList{"data-sync out/b." + suffix, "link out/b." + suffix, "folder-sync out"}));
}

// No window or clipboard is used here, so the test runs on a core application and needs no
// display.
QTEST_GUILESS_MAIN(SaveCopyTest)
#include "tst_save_copy.moc"
