// The media write route over real FLAC, Ogg Vorbis and WAV files: in-place
// writes with backups, new copies, the writer lock, and failures that must
// leave the original untouched.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "core/media_write.h"
#include "core/open_file.h"
#include "core/sha256.h"
#include "write_fixtures.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"

using namespace sablecrest;

namespace {

// The leading space and trailing ": " let this sit between a finished sentence and a path. The
// cancel rows build "...is unchanged. Backup retained: " from it, and the test then appends the
// backup path directly.
const QString kRetained = QStringLiteral(" Backup retained: ");

// Lists staging and lock files still lying in one folder, without looking into subfolders.
// Published backups do not match: their names start with the source's name, as in
// "a.flac.sablecrest-backup-...", not with the dot. A folder that does not exist also gives an
// empty list.
QStringList leftovers(const QString& dir)
{
    // Hidden is needed because the first pattern matches dot files, which QDir otherwise leaves
    // out. System adds entries that are not regular files, such as dangling links.
    return QDir(dir).entryList({".sablecrest-*", "*.sablecrest.lock"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Matches on the whole file name, extension included, so several sources can share a folder
// without seeing each other's backups. In "inplace", the backup of a.flac is not counted for
// b.ogg.
QStringList backupsOf(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + ".sablecrest-backup-*"}, QDir::Files | QDir::Hidden);
}

// Upper-case A to F fail. An empty text passes, since the loop never runs, so the caller has to
// check the length as well.
bool isHex(const QString& text)
{
    for (const QChar c : text)
        if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f')))
            return false;
    return true;
}

// name.sablecrest-backup-yyyyMMdd-HHmmss-zzz-<8 hex>.bak
bool isBackupName(const QString& name, const QString& sourceName)
{
    // The prefix carries the full source name, so a correct stamp attached to another file's name
    // is still rejected.
    const QString prefix = sourceName + ".sablecrest-backup-";
    if (!name.startsWith(prefix) || !name.endsWith(".bak"))
        return false;
    // The 4 is the length of ".bak". For a.flac the prefix has 25 characters, so a 57-character
    // name leaves 57 - 25 - 4 = 28, as in "20240131-235959-123-0a1b2c3d".
    const QString middle = name.mid(prefix.size(), name.size() - prefix.size() - 4);
    const QStringList parts = middle.split('-');
    // The count is tested first, so parts[3] is read only when it exists.
    if (parts.size() != 4 || !isHex(parts[3]) || parts[3].size() != 8)
        return false;
    // Date, time and milliseconds are joined into one run of digits, such as "20240131235959123",
    // and parsed. This turns down stamps of the right shape that name no real moment, such as
    // month 13.
    return QDateTime::fromString(parts[0] + parts[1] + parts[2], "yyyyMMddHHmmsszzz").isValid();
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A failed stat
// gives 0, so a missing file fails a comparison with 0640 instead of passing unnoticed.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

// QtTest runs initTestCase once, then the test slots; a slot ending in _data fills the rows for
// the slot it is named after. The cases share only the rendered fixtures, which they copy and
// never write to. Each case or row works on its own file names below m_dir, so a failed one does
// not disturb the next.
class MediaWriteTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void writesInPlaceWithBackup_data();
    void writesInPlaceWithBackup();
    void copyGetsNewFileModeAndKeepsSource();
    void secondWriterRefusedAtOnce();
    void destinationAppearingBeforePublicationIsKept();
    void injectedFailureLeavesOriginal_data();
    void injectedFailureLeavesOriginal();
    void refusedBeforeStaging_data();
    void refusedBeforeStaging();
    void changedSourceIsNotReplaced_data();
    void changedSourceIsNotReplaced();
    void cancelledWriteSaysSo_data();
    void cancelledWriteSaysSo();

private:
    // A fresh copy of a rendered fixture, opened.
    FileSnapshot openFresh(const QString& fixture, const QString& name);

    // Holds the fixtures and all case folders; the whole tree is deleted when the test object is
    // destroyed.
    QTemporaryDir m_dir;
    // Paths of the rendered files, set in initTestCase. The _data slots put them into their rows,
    // so they have to be filled before any of those run.
    QString m_flac, m_taggedFlac, m_vorbis, m_wav, m_opus, m_aiff, m_m4a;
};

// A failed check here makes QtTest skip all the test slots, so they need not test the fixture
// paths again.
void MediaWriteTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkdir("fixtures"));
    // This string has the same name as the helper namespace. A name in front of :: is looked up
    // only among namespaces and types, so fixtures::renderTone still finds the helper.
    const QString fixtures = m_dir.filePath("fixtures");
    m_flac = fixtures::renderTone(fixtures, "tone.flac", {"-c:a", "flac"});
    // The only FLAC rendered with a title of its own, needed by the row that clears the standard
    // fields.
    m_taggedFlac = fixtures::renderTone(fixtures, "tagged.flac", {"-c:a", "flac", "-metadata", "title=Old Title"});
    m_vorbis = fixtures::renderTone(fixtures, "tone.ogg", {"-c:a", "libvorbis"});
    m_wav = fixtures::renderTone(fixtures, "tone.wav", {"-c:a", "pcm_s16le"});
    m_opus = fixtures::renderTone(fixtures, "tone.opus", {"-c:a", "libopus"});
    m_aiff = fixtures::renderTone(fixtures, "tone.aiff", {"-c:a", "pcm_s16be"});
    m_m4a = fixtures::renderTone(fixtures, "tone.m4a", {"-c:a", "aac"});
    for (const QString& path : {m_flac, m_taggedFlac, m_vorbis, m_wav, m_opus, m_aiff, m_m4a})
        QVERIFY2(!path.isEmpty(), "ffmpeg could not render a fixture");
}

// The permissions amount to mode 0640. Callers check that the snapshot's path is not empty before
// going on, because a QVERIFY in here could not end the calling test.
FileSnapshot MediaWriteTest::openFresh(const QString& fixture, const QString& name)
{
    return fixtures::openFreshCopy(fixture, m_dir.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

void MediaWriteTest::writesInPlaceWithBackup_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("name");
    QTest::newRow("flac") << m_flac << "inplace/a.flac";
    QTest::newRow("ogg vorbis") << m_vorbis << "inplace/b.ogg";
    QTest::newRow("wav") << m_wav << "inplace/c.wav";
    // The staged copy is checked through its descriptor, without a name or
    // an extension to guide the decoder's probe.
    QTest::newRow("opus") << m_opus << "inplace/d.opus";
    QTest::newRow("aiff") << m_aiff << "inplace/e.aiff";
    QTest::newRow("m4a") << m_m4a << "inplace/f.m4a";
}

// Takes one file per format through a complete in-place write, then checks the result from
// outside: bytes hashed, tools started, tags read back from disk, the backup, the mode and the
// modification time.
void MediaWriteTest::writesInPlaceWithBackup()
{
    QFETCH(QString, fixture);
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    // QFile::copy neither creates folders nor overwrites a file, so the folder is made and any old
    // target removed first.
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    QVERIFY(QFile::copy(fixture, path));
    // Gives the file mode 0640 whatever the fixture had, which the mode check at the end relies
    // on.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // Far enough in the past that a replacement stamped with the current time cannot be mistaken
    // for one that kept the old time.
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-40).addMSecs(-123);
    {
        // The block closes this writable handle before the file is opened and written by the code
        // under test. The time is set last, because a later change to the content would move it
        // again.
        QFile touch(path);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        QVERIFY(touch.setFileTime(old, QFileDevice::FileModificationTime));
    }
    const FileResult opened = openAudioFile(path, makeCancelToken());
    QVERIFY2(opened.ok, qPrintable(opened.message));
    const QByteArray before = fixtures::readAll(path);

    // Starts from the values as opened, so only the two fields below differ. The title holds a
    // character outside Latin-1 to show that text survives the round trip in each format.
    QVariantMap draft = opened.snapshot.values;
    draft.insert("title", QStringLiteral("Neuer Titel ✓"));
    draft.insert("artist", QStringLiteral("Someone"));
    const WriteGuards guards{true, true, true, true};
    // The staged copy's audio check (digest and properties) is read
    // in-process: no tool starts.
    const QString logDir = QFileInfo(path).path() + "/log-" + QFileInfo(path).fileName();
    QVERIFY(QDir().mkpath(logDir));
    // This folder goes in front of PATH, so a tool started by name is found here first and leaves
    // a trace in logDir.
    const QString tools = fixtures::loggingToolFolder(logDir);
    QVERIFY(!tools.isEmpty());
    const QByteArray savedPath = qgetenv("PATH");
    // The counter is a running total. Reading it after the file was opened and subtracting it
    // after the write leaves out the hashing done by openAudioFile.
    const qint64 hashedBefore = Sha256::bytesHashed();
    qputenv("PATH", QFile::encodeName(tools) + ":" + savedPath);
    const FileResult result = writeMediaMetadata(opened.snapshot, draft, path, true, guards, makeCancelToken());
    // Restored before the first check on the result: a failing QVERIFY returns from the slot at
    // once, and the changed PATH would otherwise stay for later rows.
    qputenv("PATH", savedPath);
    const qint64 hashed = Sha256::bytesHashed() - hashedBefore;
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(result.committed);
    // Four passes at most: the staging copy (the backup written from the
    // same reads), the staged copy's audio digest, its transfer into the
    // replacement and the check of the written file. The source is proven
    // unchanged before the replacement by the lease held since before the
    // staging copy read it.
    const qint64 largest = qMax<qint64>(before.size(), QFileInfo(path).size());
    QVERIFY2(hashed <= 4 * largest, qPrintable(QStringLiteral("%1 bytes hashed for %2").arg(hashed).arg(largest)));
    QStringList started = fixtures::loggedToolStarts(logDir);
    started.sort();
    QCOMPARE(started, QStringList());
    QVERIFY(QDir(logDir).removeRecursively());
    QCOMPARE(result.snapshot.path, QFileInfo(path).canonicalFilePath());

    // Opening the file anew proves that the tags are on disk and not merely echoed from the draft.
    // The file hash must match the one the write reported, and the audio digest the one from
    // before the write.
    const FileResult reread = openAudioFile(path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("Neuer Titel ✓"));
    QCOMPARE(reread.snapshot.values.value("artist").toString(), QStringLiteral("Someone"));
    QCOMPARE(reread.snapshot.sha256, result.snapshot.sha256);
    QCOMPARE(reread.snapshot.audioDigest, opened.snapshot.audioDigest);

    // One backup, properly named, holding the former bytes.
    const QStringList backups = backupsOf(path);
    QCOMPARE(backups.size(), 1);
    QVERIFY2(isBackupName(backups.first(), QFileInfo(path).fileName()), qPrintable(backups.first()));
    QCOMPARE(result.backupPath, QFileInfo(path).dir().filePath(backups.first()));
    QCOMPARE(fixtures::readAll(result.backupPath), before);

    // Replacement keeps the file's mode and, as asked, its modification time.
    QCOMPARE(modeOf(path), mode_t(0640));
    QCOMPARE(QFileInfo(path).lastModified().toUTC(), old);
    QCOMPARE(leftovers(QFileInfo(path).path()), QStringList());
}

// Writing to a new name must leave the source's bytes alone, make no backup even with every guard
// set, and report committed as false, since no original was replaced.
void MediaWriteTest::copyGetsNewFileModeAndKeepsSource()
{
    const FileSnapshot snapshot = openFresh(m_flac, "copy/source.flac");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVERIFY(QDir().mkpath(m_dir.filePath("copy/out")));
    // The extension differs from the source's only in case, which must not count as a change of
    // format.
    const QString destination = m_dir.filePath("copy/out/copy.FLAC");

    QVariantMap draft = snapshot.values;
    draft.insert("album", QStringLiteral("Copied Album"));
    // The umask belongs to the whole process, so it is put back right after the write, before a
    // check can return early.
    const mode_t previous = ::umask(027);
    const FileResult result =
        writeMediaMetadata(snapshot, draft, destination, false, WriteGuards{true, true, true, true}, makeCancelToken());
    ::umask(previous);
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(!result.committed);
    QVERIFY(result.backupPath.isEmpty());
    QCOMPARE(result.snapshot.path, QFileInfo(destination).canonicalFilePath());
    QCOMPARE(modeOf(destination), mode_t(0640));  // 0666 & ~027, not a temporary file's 0600
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(openAudioFile(destination, makeCancelToken()).snapshot.values.value("album").toString(),
             QStringLiteral("Copied Album"));
    QCOMPARE(leftovers(m_dir.filePath("copy/out")), QStringList());
    QCOMPARE(backupsOf(snapshot.path), QStringList());
}

void MediaWriteTest::secondWriterRefusedAtOnce()
{
    const FileSnapshot snapshot = openFresh(m_flac, "locked/a.flac");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    // Takes the writer lock as a competing writer would and keeps it until held.reset().
    auto held = platform::tryLockWriter(snapshot.path);
    QVERIFY(held);

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Blocked"));
    QElapsedTimer timer;
    timer.start();
    const FileResult result =
        writeMediaMetadata(snapshot, draft, snapshot.path, true, WriteGuards{true, false, false, false},
                           makeCancelToken());
    // The bound is generous; it only tells a prompt refusal from a write that waits for the lock
    // to come free.
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, QStringLiteral("Another Sablecrest writer holds this file."));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(backupsOf(snapshot.path), QStringList());

    held.reset();
    // The old snapshot still fits, because the refused write changed nothing. Success now shows
    // that the held lock was the only obstacle.
    const FileResult retry = writeMediaMetadata(snapshot, draft, snapshot.path, true, WriteGuards{}, makeCancelToken());
    QVERIFY2(retry.ok, qPrintable(retry.message));
}

void MediaWriteTest::destinationAppearingBeforePublicationIsKept()
{
    const FileSnapshot snapshot = openFresh(m_vorbis, "race/source.ogg");
    QVERIFY(!snapshot.path.isEmpty());
    const QString destination = m_dir.filePath("race/late.ogg");
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Late"));

    MediaWriteHooks hooks;
    // Creates the destination only when publication is about to start, after the name was found
    // free, so the write has to notice it at the last step. Returning true lets the write go on;
    // false would inject a failure instead.
    hooks.beforeStage = [&](MediaWriteStage stage) {
        if (stage == MediaWriteStage::Publication)
            fixtures::writeAll(destination, "someone else's file");
        return true;
    };
    const FileResult result =
        writeMediaMetadata(snapshot, draft, destination, false, WriteGuards{}, makeCancelToken(), hooks);
    QVERIFY(!result.ok);
    // Nothing follows the colon, because a copy has no backup to name.
    QCOMPARE(result.message, QStringLiteral("Cannot publish metadata output. Backup retained: "));
    QCOMPARE(fixtures::readAll(destination), QByteArray("someone else's file"));
    QCOMPARE(leftovers(m_dir.filePath("race")), QStringList());
}

void MediaWriteTest::injectedFailureLeavesOriginal_data()
{
    // Stages travel as int, which QtTest can store in a column without a metatype declaration for
    // the enum.
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("message");  // the backup path follows when a backup was made
    QTest::addColumn<bool>("backupKept");
    QTest::newRow("backup") << int(MediaWriteStage::Backup)
                            << "A complete backup could not be created. Original preserved." << false;
    QTest::newRow("atomic replacement") << int(MediaWriteStage::AtomicReplacement)
                                        << "Cannot stage atomic replacement. Backup retained: " << true;
    QTest::newRow("publication") << int(MediaWriteStage::Publication)
                                 << "Cannot publish metadata output. Backup retained: " << true;
}

void MediaWriteTest::injectedFailureLeavesOriginal()
{
    QFETCH(int, stage);
    QFETCH(QString, message);
    QFETCH(bool, backupKept);
    const FileSnapshot snapshot = openFresh(m_flac, QStringLiteral("fail%1/a.flac").arg(stage));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Never published"));

    MediaWriteHooks hooks;
    // Returning false makes the chosen stage fail, while the other stages run normally.
    hooks.beforeStage = [stage](MediaWriteStage current) { return int(current) != stage; };
    const FileResult result = writeMediaMetadata(snapshot, draft, snapshot.path, true,
                                                 WriteGuards{true, true, true, false}, makeCancelToken(), hooks);
    QVERIFY(!result.ok);
    // An injected failure must not be reported as the user's cancellation.
    QVERIFY(!result.cancelled);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    const QStringList backups = backupsOf(snapshot.path);
    // A failure at the backup stage leaves no backup behind. At the two later stages it already
    // exists, so it must hold the former bytes, and its path must close the message.
    if (backupKept) {
        QCOMPARE(backups.size(), 1);
        QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
        QCOMPARE(result.message, message + result.backupPath);
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    } else {
        QCOMPARE(backups, QStringList());
        QVERIFY(result.backupPath.isEmpty());
        QCOMPARE(result.message, message);
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void MediaWriteTest::refusedBeforeStaging_data()
{
    QTest::addColumn<QString>("destination");  // relative to the case folder; empty: in place
    QTest::addColumn<QString>("occupant");     // "file" or "dangling" at the destination
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QString>("message");

    // Spaces and a tab stand among the empty strings because a field with nothing but whitespace
    // must count as blank too.
    const QVariantMap blank{{"title", "  "}, {"artist", ""}, {"album", "\t"}, {"year", ""}, {"track", ""},
                            {"genre", ""}, {"comment", ""}};
    QTest::newRow("existing destination") << "out.flac" << "file" << QVariantMap()
                                          << "Choose a new filename; existing files are protected.";
    // An existence check that follows links reports a dangling link as absent, so this row needs
    // its own handling in the write: the name is taken although nothing can be read there.
    QTest::newRow("dangling link destination") << "out.flac" << "dangling" << QVariantMap()
                                               << "Choose a new filename; existing files are protected.";
    QTest::newRow("other extension") << "out.ogg" << "" << QVariantMap()
                                     << "Keep the original file extension; saving does not convert audio.";
    QTest::newRow("every standard field blank") << "" << "" << blank
                                                << "Clearing every standard field is blocked in Settings.";
    // The extra key alone must get the draft refused, since the source is a FLAC file.
    QTest::newRow("native review on flac") << "" << "" << QVariantMap{{"__dffExpected", QString(64, 'a')}}
                                           << "Native DFF review cannot be applied to another format.";
}

void MediaWriteTest::refusedBeforeStaging()
{
    QFETCH(QString, destination);
    QFETCH(QString, occupant);
    QFETCH(QVariantMap, changes);
    QFETCH(QString, message);
    // Spaces in the row's name become dashes, so "existing destination" works in
    // "refuse-existing-destination".
    const QString folder = QStringLiteral("refuse-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    // Only a file that holds a standard field can have them all cleared.
    const bool clearing = message.startsWith("Clearing");
    const FileSnapshot snapshot = openFresh(clearing ? m_taggedFlac : m_flac, folder + "/a.flac");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);

    QVariantMap draft = snapshot.values;
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        draft.insert(it.key(), it.value());
    // Blanking every standard field: the keys not named above are dropped.
    if (clearing)
        for (const QString& key : draft.keys())
            if (!key.startsWith("__") && !changes.contains(key))
                draft.remove(key);

    // An empty destination means the source itself, and the same test below passes true for an
    // in-place write.
    const QString target = destination.isEmpty() ? snapshot.path : m_dir.filePath(folder + "/" + destination);
    if (occupant == "file")
        QVERIFY(fixtures::writeAll(target, "taken"));
    else if (occupant == "dangling")
        QVERIFY(QFile::link(m_dir.filePath(folder + "/nowhere"), target));
    const FileResult result = writeMediaMetadata(snapshot, draft, target, destination.isEmpty(),
                                                 WriteGuards{true, true, true, true}, makeCancelToken());
    QVERIFY(!result.ok);
    QCOMPARE(result.message, message);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    if (occupant == "file")
        QCOMPARE(fixtures::readAll(target), QByteArray("taken"));
    QCOMPARE(leftovers(m_dir.filePath(folder)), QStringList());
}

namespace {

// Flips one byte near the end of the file without changing its size.
bool alterInPlace(const QString& path)
{
    QFile file(path);
    // Moves to the last byte but one: offset 998 in a file of 1000 bytes. A file too short for
    // that makes the seek fail, and the function returns false.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(file.size() - 2))
        return false;
    // peek leaves the position where it is, so the write lands on the byte just read. XOR with a
    // nonzero value changes any byte; 0x00 becomes 0x5A.
    const char byte = file.peek(1).at(0);
    return file.write(QByteArray(1, char(byte ^ 0x5A))) == 1;
}

}  // namespace

void MediaWriteTest::changedSourceIsNotReplaced_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    // This row changes the size, while the next alters a byte and keeps it; the two are expected
    // to give different messages.
    QTest::newRow("grown after opening") << "grow" << "The source changed. Open it again.";
    QTest::newRow("altered before staging") << "alter"
                                            << "The source changed or staging failed. Original preserved.";
    QTest::newRow("altered while staged") << "alter-late" << "The original changed before publication. Backup retained: ";
    // The file itself stays as it was; only the snapshot loses its digest. A missing digest must
    // stop the write, not pass as a match.
    QTest::newRow("opened without audio digest") << "no-digest"
                                                 << "Audio preservation check failed. Original preserved.";
}

void MediaWriteTest::changedSourceIsNotReplaced()
{
    QFETCH(QString, change);
    QFETCH(QString, message);
    FileSnapshot snapshot = openFresh(m_wav, QStringLiteral("changed-%1/a.wav").arg(change));
    QVERIFY(!snapshot.path.isEmpty());
    MediaWriteHooks hooks;
    // Declared outside the hook because it is started in there but finished only after the write
    // has returned.
    fixtures::OtherWriter writer;
    if (change == "grow") {
        // The file closes at the end of this branch, so the four added bytes are on disk before
        // the write looks at the source.
        QFile file(snapshot.path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("more");
    } else if (change == "alter") {
        alterInPlace(snapshot.path);
    } else if (change == "alter-late") {
        // Lets staging finish against the intact source and alters it only when the replacement is
        // due. The hook still returns true, so the refusal has to come from the write's own check.
        hooks.beforeStage = [&](MediaWriteStage stage) {
            if (stage == MediaWriteStage::AtomicReplacement)
                writer.start(snapshot.path, [&] { return alterInPlace(snapshot.path); });
            return true;
        };
    } else {
        snapshot.audioDigest.clear();
    }
    // Read after the early changes, so for "grow" and "alter" it already holds the changed bytes,
    // and the refused write must leave exactly those. In the late case it predates the change and
    // is not compared.
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Not over a changed file"));

    const FileResult result = writeMediaMetadata(snapshot, draft, snapshot.path, true,
                                                 WriteGuards{false, true, true, false}, makeCancelToken(), hooks);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, message);
    if (change != "alter-late")
        QCOMPARE(fixtures::readAll(snapshot.path), before);
    else
        QVERIFY(writer.finish());
    // The first guard is off in this test and no row may report a backup, so the late message ends
    // right after its colon.
    QVERIFY(result.backupPath.isEmpty());
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void MediaWriteTest::cancelledWriteSaysSo_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<int>("stage");       // the stage at which the user cancels
    QTest::addColumn<QString>("message"); // the backup's path follows when one was published
    QTest::addColumn<bool>("backupKept");
    QTest::addColumn<bool>("written");
    const QString unchanged = QStringLiteral("Cancelled before replacement. The original is unchanged.");
    QTest::newRow("while staging") << true << int(MediaWriteStage::Staging) << unchanged << false << false;
    QTest::newRow("while backing up") << true << int(MediaWriteStage::Backup) << unchanged << false << false;
    // By the source check the backup has been published, so this answer has to name it, unlike the
    // two rows above.
    QTest::newRow("before publication") << true << int(MediaWriteStage::SourceCheck) << unchanged + kRetained << true
                                        << false;
    // The cancellation comes as publication starts, yet the replacement goes through. The result
    // is a failure with committed set, the new tags in the file and the former bytes in the
    // backup.
    QTest::newRow("after replacement")
        << true << int(MediaWriteStage::Publication)
        << "Metadata was written, but post-write verification was cancelled. Backup retained: " << true << true;
    QTest::newRow("copy while staging") << false << int(MediaWriteStage::Staging) << "Cancelled." << false << false;
    // Same stage as the in-place row, but a copy replaces no original, so no backup is kept and
    // the short message stands alone.
    QTest::newRow("copy before publication") << false << int(MediaWriteStage::SourceCheck) << "Cancelled." << false
                                             << false;
}

// The user cancels at one stage of a write: the answer says what happened.
// Before the replacement the original stays byte for byte and the write says
// it was cancelled, naming the backup once one is published; after it only
// the check of the written file was cut short.
void MediaWriteTest::cancelledWriteSaysSo()
{
    QFETCH(bool, inPlace);
    QFETCH(int, stage);
    QFETCH(QString, message);
    QFETCH(bool, backupKept);
    QFETCH(bool, written);
    const QString folder = QStringLiteral("cancel-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    const FileSnapshot snapshot = openFresh(m_flac, folder + "/a.flac");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QString destination = inPlace ? snapshot.path : m_dir.filePath(folder + "/copy.flac");
    QVariantMap draft = snapshot.values;
    draft.insert("comment", QStringLiteral("Cancelled on the way"));

    // The hook and the write must share this one token; cancelling any other would not reach the
    // write.
    const CancelToken token = makeCancelToken();
    const MediaWriteHooks hooks = fixtures::cancelAt(MediaWriteStage(stage), token);
    const FileResult result = writeMediaMetadata(snapshot, draft, destination, inPlace,
                                                 WriteGuards{true, false, true, false}, token, hooks);
    QVERIFY(!result.ok);
    QCOMPARE(result.committed, written);
    // Every row was stopped by the user, the last one after its file was
    // replaced: only the check of the written file was cut short.
    QVERIFY(result.cancelled);
    const QStringList backups = backupsOf(snapshot.path);
    QCOMPARE(backups.size(), backupKept ? 1 : 0);
    if (backupKept) {
        QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    }
    // Rows without a backup expect the bare message, so this also fails if such a row reports a
    // backup path.
    QCOMPARE(result.message, message + result.backupPath);
    if (written)
        QCOMPARE(openAudioFile(snapshot.path, makeCancelToken()).snapshot.values.value("comment").toString(),
                 QStringLiteral("Cancelled on the way"));
    else
        QCOMPARE(fixtures::readAll(snapshot.path), before);
    // A cancelled copy must not leave a destination file, whole or partial.
    if (!inPlace)
        QVERIFY(!QFileInfo::exists(destination));
    QCOMPARE(leftovers(m_dir.filePath(folder)), QStringList());
}

// Runs the tests under QCoreApplication, so no display is needed. Q_OBJECT sits in a .cpp file
// here, so the generated moc code has to be included after the class.
QTEST_GUILESS_MAIN(MediaWriteTest)
#include "tst_media_write.moc"
