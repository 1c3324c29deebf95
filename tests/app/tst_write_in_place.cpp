// Writing a draft back into the open file: MP3 through the elementary route
// (new leading tag, audio and ID3v1 tail streamed unchanged), FLAC through
// the media route, and the refusals and failures that must leave the file as
// it was.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "core/open_file.h"
#include "write_fixtures.h"
#include "core/previews.h"
#include "core/write_in_place.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"

using namespace sablecrest;

namespace {

QStringList leftovers(const QString& dir)
{
    return QDir(dir).entryList({".sablecrest-*", "*.sablecrest.lock"}, QDir::Files | QDir::Hidden | QDir::System);
}

QStringList backupsOf(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + ".sablecrest-backup-*"}, QDir::Files | QDir::Hidden);
}

// Every standard field present and blank.
QVariantMap blanked(QVariantMap draft)
{
    for (const QString& key : standardFieldKeys())
        draft.insert(key, QStringLiteral(" "));
    return draft;
}

}  // namespace

class WriteInPlaceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mp3TitleWrittenInPlace();
    void flacTitleWrittenInPlace();
    void elementaryResultIsReadBackFromStaging_data();
    void elementaryResultIsReadBackFromStaging();
    void stagedSecondaryTailReplacesOldOne_data();
    void stagedSecondaryTailReplacesOldOne();
    void refusedWithoutChange_data();
    void refusedWithoutChange();
    void injectedFailureLeavesOriginal_data();
    void injectedFailureLeavesOriginal();

private:
    FileSnapshot openFresh(const QString& fixture, const QString& name);

    QTemporaryDir m_dir;
    QString m_mp3, m_flac;
    QByteArray m_tail;
};

void WriteInPlaceTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkdir("fixtures"));
    const QString fixtures = m_dir.filePath("fixtures");
    const QString frames =
        fixtures::renderTone(fixtures, "frames.mp3", {"-c:a", "libmp3lame", "-write_id3v2", "0", "-write_xing", "0"});
    m_flac = fixtures::renderTone(fixtures, "tone.flac", {"-c:a", "flac"});
    QVERIFY2(!frames.isEmpty() && !m_flac.isEmpty(), "ffmpeg could not render a fixture");
    // A leading ID3v2.3 tag and an ID3v1 tail around the raw frames.
    m_tail = fixtures::id3v1Tail("Tail Title");
    m_mp3 = QDir(fixtures).filePath("tone.mp3");
    QVERIFY(fixtures::writeAll(m_mp3, fixtures::id3v23Title("Old Title") + fixtures::readAll(frames) + m_tail));
}

FileSnapshot WriteInPlaceTest::openFresh(const QString& fixture, const QString& name)
{
    return fixtures::openFreshCopy(fixture, m_dir.filePath(name));
}

void WriteInPlaceTest::mp3TitleWrittenInPlace()
{
    const FileSnapshot snapshot = openFresh(m_mp3, "mp3/a.mp3");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QByteArray audioAndTail = before.mid(snapshot.audioOffset);
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-3).addMSecs(-250);
    {
        QFile touch(snapshot.path);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        QVERIFY(touch.setFileTime(old, QFileDevice::FileModificationTime));
    }
    const QDateTime startedUtc = QDateTime::currentDateTimeUtc();

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("New Title ✓"));
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, true}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(result.committed);

    const QByteArray after = fixtures::readAll(snapshot.path);
    QCOMPARE(result.snapshot.path, snapshot.path);
    QCOMPARE(result.snapshot.sha256, QCryptographicHash::hash(after, QCryptographicHash::Sha256));
    QCOMPARE(result.snapshot.size, qint64(after.size()));
    QCOMPARE(after.left(result.snapshot.audioOffset), result.snapshot.leadingTag);
    QCOMPARE(after.mid(result.snapshot.audioOffset), audioAndTail);  // audio and ID3v1 tail untouched
    QVERIFY(after.endsWith(m_tail));
    QCOMPARE(result.snapshot.values.value("title").toString(), QStringLiteral("New Title ✓"));
    QCOMPARE(QFileInfo(snapshot.path).lastModified().toUTC(), old);

    const FileResult reread = openAudioFile(snapshot.path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("New Title ✓"));

    // One backup holding the former bytes, named with UTC time.
    const QStringList backups = backupsOf(snapshot.path);
    QCOMPARE(backups.size(), 1);
    QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
    QCOMPARE(fixtures::readAll(result.backupPath), before);
    const QString stampText = backups.first().mid(QStringLiteral("a.mp3.sablecrest-backup-").size(), 19);
    QDateTime stamp = QDateTime::fromString(stampText, "yyyyMMdd-HHmmss-zzz");
    stamp.setTimeSpec(Qt::UTC);
    QVERIFY2(stamp.isValid(), qPrintable(backups.first()));
    QVERIFY(qAbs(stamp.secsTo(startedUtc)) < 60);
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void WriteInPlaceTest::flacTitleWrittenInPlace()
{
    const FileSnapshot snapshot = openFresh(m_flac, "flac/a.flac");
    QVERIFY(!snapshot.path.isEmpty());
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Flac Title"));
    const FileResult result = writeMetadataInPlace(snapshot, draft, WriteGuards{}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(result.committed);
    const FileResult reread = openAudioFile(snapshot.path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("Flac Title"));
    QCOMPARE(reread.snapshot.audioDigest, snapshot.audioDigest);
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void WriteInPlaceTest::elementaryResultIsReadBackFromStaging_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("codec");
    QTest::newRow("mp2") << "mp2" << QStringList{"-c:a", "mp2"};
    QTest::newRow("ac3") << "ac3" << QStringList{"-c:a", "ac3"};
    QTest::newRow("eac3") << "eac3" << QStringList{"-c:a", "eac3"};
    QTest::newRow("tta") << "tta" << QStringList{"-c:a", "tta"};
}

void WriteInPlaceTest::elementaryResultIsReadBackFromStaging()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, codec);
    const QString fixture = fixtures::renderTone(m_dir.filePath("fixtures"), "tone." + suffix, codec);
    QVERIFY2(!fixture.isEmpty(), "ffmpeg could not render the fixture");
    const FileSnapshot snapshot = openFresh(fixture, suffix + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    QVERIFY(!snapshot.audioDigest.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Layer Two"));
    const FileResult result = writeMetadataInPlace(snapshot, draft, WriteGuards{false, false, true, false},
                                                   makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    // Only an opened file carries an audio digest: the snapshot came from
    // the verified staging file, checked through its descriptor before it
    // had a name, then published as the source.
    QCOMPARE(result.snapshot.path, snapshot.path);
    QCOMPARE(result.snapshot.audioDigest, snapshot.audioDigest);
    QCOMPARE(result.snapshot.values.value("title").toString(), QStringLiteral("Layer Two"));
    const QByteArray after = fixtures::readAll(snapshot.path);
    QCOMPARE(result.snapshot.sha256, QCryptographicHash::hash(after, QCryptographicHash::Sha256));
    QCOMPARE(after.mid(result.snapshot.audioOffset), before.mid(snapshot.audioOffset));
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void WriteInPlaceTest::stagedSecondaryTailReplacesOldOne_data()
{
    QTest::addColumn<bool>("editedAfterApproval");
    QTest::newRow("approved") << false;
    QTest::newRow("edited after approval") << true;
}

void WriteInPlaceTest::stagedSecondaryTailReplacesOldOne()
{
    QFETCH(bool, editedAfterApproval);
    const FileSnapshot snapshot =
        openFresh(m_mp3, QStringLiteral("secondary-%1/a.mp3").arg(editedAfterApproval ? "late" : "ok"));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Synced Title"));
    const QVariantMap plan{{"action", "sync"}};
    const FileResult preview = previewSecondaryTag(snapshot, draft, plan, makeCancelToken());
    QVERIFY2(preview.ok, qPrintable(preview.message));
    draft.insert("__id3v1", plan);
    draft.insert("__id3v1Expected", preview.review.value("approvedHash").toString());
    if (editedAfterApproval)
        draft.insert("album", QStringLiteral("Changed later"));

    const FileResult result = writeMetadataInPlace(snapshot, draft, WriteGuards{}, makeCancelToken());
    const QByteArray after = fixtures::readAll(snapshot.path);
    if (editedAfterApproval) {
        QVERIFY(!result.ok);
        QCOMPARE(result.message,
                 QStringLiteral("Secondary tag no longer matches its approved draft. Review again."));
        QCOMPARE(after, before);
    } else {
        QVERIFY2(result.ok, qPrintable(result.message));
        // The old 128-byte tail is gone and the planned one ends the file.
        QVERIFY(after.endsWith(preview.stagedBytes));
        QCOMPARE(after.mid(result.snapshot.audioOffset, after.size() - result.snapshot.audioOffset - 128),
                 before.mid(snapshot.audioOffset, before.size() - snapshot.audioOffset - 128));
        QCOMPARE(result.snapshot.size, qint64(after.size()));
        QCOMPARE(result.snapshot.trailingTag, preview.stagedBytes);
        QCOMPARE(result.snapshot.sha256, QCryptographicHash::hash(after, QCryptographicHash::Sha256));
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void WriteInPlaceTest::refusedWithoutChange_data()
{
    QTest::addColumn<bool>("mp3");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("wasCancelled");
    QTest::newRow("mp3 second writer") << true << "locked"
                                       << "Another Sablecrest writer owns this file. Try again after it finishes."
                                       << false;
    QTest::newRow("flac second writer") << false << "locked" << "Another Sablecrest writer holds this file." << false;
    QTest::newRow("mp3 empty write") << true << "blank" << "Clearing every standard field is blocked by Settings."
                                     << false;
    QTest::newRow("flac empty write") << false << "blank" << "Clearing every standard field is blocked in Settings."
                                      << false;
    QTest::newRow("mp3 read-only") << true << "read-only" << "The current file is read-only. Save a copy instead."
                                   << false;
    QTest::newRow("mp3 cancelled") << true << "cancelled" << "Cancelled." << true;
    QTest::newRow("mp3 changed since opening")
        << true << "changed" << "The current file changed since opening. Open it again before writing." << false;
    QTest::newRow("flac id3 conversion") << false << "conversion" << "Conversion requires a leading ID3 audio file."
                                         << false;
}

void WriteInPlaceTest::refusedWithoutChange()
{
    QFETCH(bool, mp3);
    QFETCH(QString, situation);
    QFETCH(QString, message);
    QFETCH(bool, wasCancelled);
    const QString folder = QStringLiteral("refuse-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    const FileSnapshot snapshot = openFresh(mp3 ? m_mp3 : m_flac, folder + (mp3 ? "/a.mp3" : "/a.flac"));
    QVERIFY(!snapshot.path.isEmpty());

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Refused"));
    std::unique_ptr<QLockFile> held;
    const CancelToken token = makeCancelToken();
    if (situation == "locked") {
        held = platform::tryLockWriter(snapshot.path);
        QVERIFY(held);
    } else if (situation == "blank") {
        draft = blanked(draft);
    } else if (situation == "read-only") {
        QFile::setPermissions(snapshot.path, QFile::ReadOwner);
        if (QFileInfo(snapshot.path).isWritable())
            QSKIP("file modes do not restrict this user");
    } else if (situation == "cancelled") {
        token->store(true);
    } else if (situation == "changed") {
        // Same size, one audio byte different: only the hashes can tell.
        QByteArray bytes = fixtures::readAll(snapshot.path);
        bytes[bytes.size() - 200] = char(bytes.at(bytes.size() - 200) ^ 0x01);
        QVERIFY(fixtures::writeAll(snapshot.path, bytes));
    } else if (situation == "conversion") {
        draft.insert("__id3", QVariantMap{{"version", 4}});
    }
    const QByteArray before = fixtures::readAll(snapshot.path);

    QElapsedTimer timer;
    timer.start();
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, false, true}, token);
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, message);
    QCOMPARE(result.cancelled, wasCancelled);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(backupsOf(snapshot.path), QStringList());
    held.reset();
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

void WriteInPlaceTest::injectedFailureLeavesOriginal_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("message");  // the save file's reason follows for a failed commit
    QTest::addColumn<bool>("backupKept");
    QTest::newRow("backup") << int(MediaWriteStage::Backup)
                            << "Could not create the required backup. The file was not changed." << false;
    QTest::newRow("backup publication") << int(MediaWriteStage::Publication)
                                        << "Could not publish the backup. The current file was not replaced."
                                        << false;
    QTest::newRow("atomic replacement") << int(MediaWriteStage::AtomicReplacement)
                                        << "Atomic replacement failed; the original remains. " << true;
}

void WriteInPlaceTest::injectedFailureLeavesOriginal()
{
    QFETCH(int, stage);
    QFETCH(QString, message);
    QFETCH(bool, backupKept);
    const FileSnapshot snapshot = openFresh(m_mp3, QStringLiteral("fail%1/a.mp3").arg(stage));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Never published"));

    MediaWriteHooks hooks;
    hooks.beforeStage = [stage](MediaWriteStage current) { return int(current) != stage; };
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken(), hooks);
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    const QStringList backups = backupsOf(snapshot.path);
    if (backupKept) {
        QCOMPARE(backups.size(), 1);
        QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    } else {
        QCOMPARE(result.message, message);
        QCOMPARE(backups, QStringList());
        QVERIFY(result.backupPath.isEmpty());
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

QTEST_GUILESS_MAIN(WriteInPlaceTest)
#include "tst_write_in_place.moc"
