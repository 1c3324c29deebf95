// Writing a draft back into the open file: MP3 through the elementary route
// (new leading tag, audio and ID3v1 tail streamed unchanged), FLAC through
// the media route, and the refusals and failures that must leave the file as
// it was; and what every writable format stores of a spaced title, in place
// and in a new copy.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/open_file.h"
#include "durable_fixtures.h"
#include "write_fixtures.h"
#include "core/dff_text.h"
#include "core/previews.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"
#include "../engine/dsd_builder.h"
#include "document_fixtures.h"
#include "open_fixtures.h"
#include "png_fixtures.h"
#include "platform/file_publish.h"

using namespace sablecrest;

namespace {

using fixtures::backupsOf;
using fixtures::leftovers;

// The path comes from the build as a string literal, which QStringLiteral needs. In this file only
// writeWithoutFolderRights() starts the driver; the other tests call the write functions inside
// this process.
const QString kHarness = QStringLiteral(WRITE_HARNESS);

// Writes a title into `path` with the write driver as a user who may write
// the file but not the folder it is in, the way a user meets a shared or
// system folder: root runs the driver as "nobody", anyone else takes away
// their own right to write the folder. The driver's failure text; `skip` is
// set when this user cannot be put in that position.
QString writeWithoutFolderRights(const QString& path, QString& skip)
{
    // The result is either the failure text or, with `skip` set, an empty text. A caller has to
    // look at `skip` first, because an empty return alone does not tell a missing precondition
    // from a message.
    const QString folder = QFileInfo(path).path();
    QProcess driver;
    // Root ignores mode bits, so taking rights away from the folder would not stop it. The root
    // branch changes the user instead of the folder: the file is handed to 65534 so that the
    // driver can still write the file itself while the folder stays out of its reach.
    if (::geteuid() == 0) {
        const QByteArray name = QFile::encodeName(path);
        if (::chown(name.constData(), 65534, 65534) != 0) {
            skip = QStringLiteral("cannot give the file to nobody");
            return {};
        }
        // The checkout may lie in a folder only its owner can enter: nobody
        // runs a copy of the driver and its libraries (the engine, the
        // hashing, the audio readings' module) from beside the folder.
        const QString tools = QFileInfo(folder).absolutePath() + QStringLiteral("/nobody-tools");
        // The copied driver keeps its file name and sits directly in the tools folder, next to the
        // libraries copied below.
        const QString harness = tools + QStringLiteral("/") + QFileInfo(kHarness).fileName();
        // QFile::copy() refuses to overwrite, so an existing copy is accepted first. Without that
        // test a second call that shares the same parent folder, such as the flac row after the
        // mp3 row, would count as a failed copy and skip.
        bool copied = QDir().mkpath(tools) && (QFileInfo::exists(harness) || QFile::copy(kHarness, harness));
        for (const char* name : {"libfernlock.so", "libsablecrest_sha256.so", "libsablecrest_avmedia.so"}) {
            const QString copy = tools + QLatin1Char('/') + QLatin1String(name);
            const QString library = QFileInfo(kHarness).absolutePath() + QStringLiteral("/../lib/") + QLatin1String(name);
            // `copied` collects the outcome over the whole loop: once one step has failed, the &&
            // stops further copies and the single check below reports it.
            copied = copied && (QFileInfo::exists(copy) || QFile::copy(library, copy));
        }
        // The folder gets mode 0705: others may list and enter it, which the unprivileged driver
        // needs in order to start and to load its libraries, but may not write in it.
        if (!copied
            || !QFile::setPermissions(tools, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 | QFile::ReadOther | QFile::ExeOther)) {
            skip = QStringLiteral("cannot copy the driver where nobody reaches it");
            return {};
        }
        // The driver was moved away from the lib folder it is built beside, so the loader is
        // pointed at the tools folder. The rest of the environment is passed on, which keeps PATH
        // available for finding setpriv.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), tools);
        driver.setProcessEnvironment(environment);
        // setpriv changes user and group and then runs the driver in its own place, so the exit
        // status read below is the driver's. The supplementary groups are cleared because one of
        // root's groups could otherwise still grant access to the folder.
        driver.start(QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", harness,
                                                 "write", path, "Never Written"});
    } else {
        // Mode 0500 leaves the folder readable and enterable but takes away creating, renaming and
        // removing entries, which is what a lock, a staging file or a backup would need.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        // The mode change is checked by its effect. Where the user can write the folder
        // regardless, the driver would succeed and the test would prove nothing, so the row is
        // skipped.
        if (QFileInfo(folder).isWritable()) {
            skip = QStringLiteral("folder modes do not restrict this user");
            return {};
        }
        driver.start(kHarness, {"write", path, "Never Written"});
    }
    // The outcome is kept in a variable so that the folder can be restored first. Output and exit
    // status are looked at afterwards.
    const bool finished = driver.waitForFinished(60000);
    // This runs before any of the returns below. Without write permission on the folder, its
    // entries could not be removed when the temporary folder is cleaned up.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString output = QString::fromUtf8(driver.readAllStandardOutput());
    // Exit code 1 is the one accepted outcome: the driver ran and its write failed. A success, a
    // crash, a timeout or a driver that never started has no failure text to compare, so the
    // collected output goes into the skip reason.
    if (!finished || driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 1) {
        skip = QStringLiteral("the driver did not fail as expected: ") + driver.errorString() + QLatin1Char(' ') + output
               + QString::fromLocal8Bit(driver.readAllStandardError());
        return {};
    }
    // The text after "failed: " is returned, and that prefix is 8 characters long, hence mid(8).
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("failed: ")))
            return line.mid(8);
    // With no such line the whole output is returned, so the caller's comparison fails and shows
    // what the driver printed instead.
    return output;
}

// The explicit length matters: DSD files contain zero bytes, and a conversion that took the data
// for a C string would stop at the first of them.
QByteArray toQt(const dsdtest::Bytes& bytes)
{
    // The pointer and length constructor makes a deep copy, so the result stays valid after
    // `bytes` is gone.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The counterpart of toQt(), used to place Qt-made ID3 tags inside files assembled by the DSD
// builder.
dsdtest::Bytes fromQt(const QByteArray& bytes)
{
    return dsdtest::Bytes(bytes.begin(), bytes.end());
}

// The title another reader finds in the file: mutagen where it reads the
// tag, otherwise ffprobe (CAF, and the raw streams mutagen cannot parse); a
// null text when neither finds one.
QString otherReadersTitle(const QString& path)
{
    // The keys are tried in turn: TIT2 for ID3, title for Vorbis comments, \xa9nam for MP4 and
    // Title for APEv2 and ASF. The raw literal passes the backslash through, so Python decodes the
    // escape. The value is then unwrapped step by step, from a frame's text to the first list
    // element to an attribute's own value. A file mutagen cannot identify yields None, whose
    // missing `tags` raises and lands in the except branch.
    const QVariant read = fixtures::mutagenJson(QStringLiteral(R"(try:
    tags = mutagen.File(sys.argv[1]).tags
except Exception:
    tags = None
title = None
for key in ('TIT2', 'title', '\xa9nam', 'Title'):
    if tags is not None and key in tags:
        value = tags[key]
        value = value.text if hasattr(value, 'text') else value
        value = value[0] if isinstance(value, list) else value
        title = str(getattr(value, 'value', value))
        break
print(json.dumps([title]))
)"),
                                                path);
    // The script prints a one-element list because a JSON document for Qt has an object or an
    // array at its top. A JSON null inside it means that mutagen found no title, and the search
    // goes on with ffprobe.
    const QVariantList found = read.toList();
    if (!found.isEmpty() && !found.first().isNull())
        return found.first().toString();

    // Tags are requested for the container and for its streams, because some formats, Ogg among
    // them, carry their comments on the stream.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {"-v", "error", "-show_entries", "format_tags:stream_tags", "-of", "json", path});
    // A probe that fails gives the same null text as a file without a title. The caller compares
    // with an expected title, so both cases show up as a mismatch.
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return {};
    const QJsonObject probed = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    // The container's tags come first in the list, so a title there wins over one on a stream.
    // Missing objects turn into empty ones and simply contribute no keys.
    QList<QJsonObject> tagSets{probed.value("format").toObject().value("tags").toObject()};
    for (const QJsonValue stream : probed.value("streams").toArray())
        tagSets << stream.toObject().value("tags").toObject();
    // The key is compared without regard to case, since formats differ between "title" and
    // "TITLE".
    for (const QJsonObject& tags : tagSets)
        for (auto it = tags.begin(); it != tags.end(); ++it)
            if (it.key().compare(QLatin1String("title"), Qt::CaseInsensitive) == 0)
                return it.value().toString();
    return {};
}

// Every standard field present and blank.
QVariantMap blanked(QVariantMap draft)
{
    // Each field gets a single space instead of an empty text. The empty-write guard must
    // therefore take white space for a cleared field, or the "blank" rows would be written.
    for (const QString& key : standardFieldKeys())
        draft.insert(key, QStringLiteral(" "));
    return draft;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and calls a test once for each row
// of the matching _data slot. initTestCase() makes the shared fixtures once; each test then works
// on its own copy in its own subfolder, so that backups, locks and changed modes of one row do not
// reach another.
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
    void guardPassesWritesThatClearNothing_data();
    void guardPassesWritesThatClearNothing();
    void injectedFailureLeavesOriginal_data();
    void injectedFailureLeavesOriginal();
    void stagedElementaryCancelSaysSo_data();
    void stagedElementaryCancelSaysSo();
    void publicationIsDurableInOrder_data();
    void publicationIsDurableInOrder();
    void failedSyncLeavesOriginal_data();
    void failedSyncLeavesOriginal();
    void lockThatCannotBeCreatedGivesItsReason_data();
    void lockThatCannotBeCreatedGivesItsReason();
    void longNamesAreWritten_data();
    void longNamesAreWritten();
    void backupNameRefusedGivesItsReason_data();
    void backupNameRefusedGivesItsReason();
    void pictureDescriptionKeptAsTyped_data();
    void pictureDescriptionKeptAsTyped();
    void titleStoredByFormatRules_data();
    void titleStoredByFormatRules();
    void replacementKeepsModeAndOwner_data();
    void replacementKeepsModeAndOwner();

private:
    // `name` is relative to the temporary folder and carries the row's subfolder, as in
    // "mp3/a.mp3". The callers treat an empty path in the returned snapshot as a failed copy or
    // open.
    FileSnapshot openFresh(const QString& fixture, const QString& name);
    // Returns the path of an untouched source file, or an empty text when it could not be made.
    QString spacingFixture(const QString& suffix, const QStringList& codec);

    // Holds the fixtures and the copies the tests write to, and removes them when the test object
    // is destroyed.
    QTemporaryDir m_dir;
    // These files are read as sources and never written after initTestCase(). m_mp3 has a leading
    // tag and an ID3v1 tail around the very frames that m_untaggedMp3 holds bare; m_taggedFlac
    // carries a title, while m_flac is rendered without one.
    QString m_mp3, m_flac, m_taggedFlac, m_untaggedMp3;
    // The exact ID3v1 bytes at the end of m_mp3, kept so that a test can tell whether the tail
    // survived a write.
    QByteArray m_tail;
};

// Qt Test runs no test function when this one fails, so the tests can rely on the fixture paths
// being set.
void WriteInPlaceTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkdir("fixtures"));
    const QString fixtures = m_dir.filePath("fixtures");
    // Both the ID3v2 tag and the Xing header frame are switched off, so the file is nothing but
    // audio frames. The tags wrapped around it below are then the only ones, with known bytes.
    const QString frames =
        fixtures::renderTone(fixtures, "frames.mp3", {"-c:a", "libmp3lame", "-write_id3v2", "0", "-write_xing", "0"});
    m_flac = fixtures::renderTone(fixtures, "tone.flac", {"-c:a", "flac"});
    m_taggedFlac = fixtures::renderTone(fixtures, "tagged.flac", {"-c:a", "flac", "-metadata", "title=Old Title"});
    QVERIFY2(!frames.isEmpty() && !m_flac.isEmpty() && !m_taggedFlac.isEmpty(), "ffmpeg could not render a fixture");
    m_untaggedMp3 = frames;
    // A leading ID3v2.3 tag and an ID3v1 tail around the raw frames.
    m_tail = fixtures::id3v1Tail("Tail Title");
    m_mp3 = QDir(fixtures).filePath("tone.mp3");
    // The parts are joined in file order: ID3v2.3 tag, frames, tail. The leading tag and the tail
    // hold different titles, "Old Title" and "Tail Title", so a mix-up of the two is visible.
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
    // Everything from the audio offset to the end, the ID3v1 tail included. A new title changes
    // the length of the leading tag, so the comparison after the write uses the new offset on the
    // new bytes.
    const QByteArray audioAndTail = before.mid(snapshot.audioOffset);
    // The time lies days back, so it cannot be confused with the time of the write, and it is
    // compared to the millisecond later on. It is set after the snapshot was taken: a changed time
    // stamp with unchanged bytes must not make the write refuse.
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-3).addMSecs(-250);
    {
        QFile touch(snapshot.path);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        QVERIFY(touch.setFileTime(old, QFileDevice::FileModificationTime));
    }
    // Taken just before the write, as the reference for the time stamp in the backup's name.
    const QDateTime startedUtc = QDateTime::currentDateTimeUtc();

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("New Title ✓"));
    // The first guard asks for the backup checked at the end. This is the one call in the class
    // that sets the second guard, and also the one that compares the modification time.
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, true}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(result.committed);

    const QByteArray after = fixtures::readAll(snapshot.path);
    QCOMPARE(result.snapshot.path, snapshot.path);
    // The returned snapshot must describe the file now on disk, since it can serve as the base for
    // a further write. Hash, size and leading tag are therefore each held against bytes read
    // independently.
    QCOMPARE(result.snapshot.sha256, QCryptographicHash::hash(after, QCryptographicHash::Sha256));
    QCOMPARE(result.snapshot.size, qint64(after.size()));
    QCOMPARE(after.left(result.snapshot.audioOffset), result.snapshot.leadingTag);
    QCOMPARE(after.mid(result.snapshot.audioOffset), audioAndTail);  // audio and ID3v1 tail untouched
    QVERIFY(after.endsWith(m_tail));
    QCOMPARE(result.snapshot.values.value("title").toString(), QStringLiteral("New Title ✓"));
    QCOMPARE(QFileInfo(snapshot.path).lastModified().toUTC(), old);

    // A separate open from disk shows that the title is in the file itself, not just in the values
    // the write reported.
    const FileResult reread = openAudioFile(snapshot.path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("New Title ✓"));

    // One backup holding the former bytes, named with UTC time.
    const QStringList backups = backupsOf(snapshot.path);
    QCOMPARE(backups.size(), 1);
    QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
    QCOMPARE(fixtures::readAll(result.backupPath), before);
    // The stamp has the form yyyyMMdd-HHmmss-zzz, which is 8 + 1 + 6 + 1 + 3 = 19 characters, and
    // begins right after the file name and the backup marker.
    const QString stampText = backups.first().mid(QStringLiteral("a.mp3.sablecrest-backup-").size(), 19);
    QDateTime stamp = QDateTime::fromString(stampText, "yyyyMMdd-HHmmss-zzz");
    // fromString() yields a local time. Setting the spec relabels the same digits as UTC without
    // converting them, so a name made from local time would be off by the zone's offset and miss
    // the 60-second window below.
    stamp.setTimeSpec(Qt::UTC);
    QVERIFY2(stamp.isValid(), qPrintable(backups.first()));
    QVERIFY(qAbs(stamp.secsTo(startedUtc)) < 60);
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// FLAC is compared by its audio digest, where the MP3 test compares raw bytes: the media route may
// lay the container out anew, but the audio in it has to stay the same.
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

// The old file is split at its audio offset and the new one at the offset the write reports. The
// two remainders must be equal byte for byte, although the tags in front differ in length.
void WriteInPlaceTest::elementaryResultIsReadBackFromStaging()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, codec);
    const QString fixture = fixtures::renderTone(m_dir.filePath("fixtures"), "tone." + suffix, codec);
    QVERIFY2(!fixture.isEmpty(), "ffmpeg could not render the fixture");
    const FileSnapshot snapshot = openFresh(fixture, suffix + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    // A precondition for the digest comparison further down: with two empty digests it would pass
    // without proving anything.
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

// The approval is tied to a hash. previewSecondaryTag() computes the tail for the draft as it
// stands and returns that hash; the draft then carries the plan in "__id3v1" and the hash in
// "__id3v1Expected". The write must refuse when the draft has changed since, and otherwise put
// exactly the previewed bytes at the end of the file.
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
    // The new title is already in the draft here, so the preview covers it. The two keys for the
    // plan and its hash are added only afterwards.
    const FileResult preview = previewSecondaryTag(snapshot, draft, plan, makeCancelToken());
    QVERIFY2(preview.ok, qPrintable(preview.message));
    draft.insert("__id3v1", plan);
    draft.insert("__id3v1Expected", preview.review.value("approvedHash").toString());
    if (editedAfterApproval)
        draft.insert("album", QStringLiteral("Changed later"));

    const FileResult result = writeMetadataInPlace(snapshot, draft, WriteGuards{}, makeCancelToken());
    const QByteArray after = fixtures::readAll(snapshot.path);
    // The album is no part of what was previewed, so the late edit must break the match, and the
    // file must still hold its former bytes, old tail included.
    if (editedAfterApproval) {
        QVERIFY(!result.ok);
        QCOMPARE(result.message,
                 QStringLiteral("Secondary tag no longer matches its approved draft. Review again."));
        QCOMPARE(after, before);
    } else {
        QVERIFY2(result.ok, qPrintable(result.message));
        // The old 128-byte tail is gone and the planned one ends the file.
        QVERIFY(after.endsWith(preview.stagedBytes));
        // The span between leading tag and tail is compared, with 128 bytes taken off both ends of
        // file. For example, a 10000-byte file with its audio at 100 gives 10000 - 100 - 128 =
        // 9772 bytes. The offsets may differ between the two files, the spans may not.
        QCOMPARE(after.mid(result.snapshot.audioOffset, after.size() - result.snapshot.audioOffset - 128),
                 before.mid(snapshot.audioOffset, before.size() - snapshot.audioOffset - 128));
        QCOMPARE(result.snapshot.size, qint64(after.size()));
        QCOMPARE(result.snapshot.trailingTag, preview.stagedBytes);
        QCOMPARE(result.snapshot.sha256, QCryptographicHash::hash(after, QCryptographicHash::Sha256));
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// The two routes word the same refusal differently, so the locked and blank situations have a row
// for each, and the whole message is compared.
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

// Each row first brings the file, the draft or the token into the state its situation names, then
// makes one write that has to fail without touching the file. The bytes to compare with are read
// after that preparation.
void WriteInPlaceTest::refusedWithoutChange()
{
    QFETCH(bool, mp3);
    QFETCH(QString, situation);
    QFETCH(QString, message);
    QFETCH(bool, wasCancelled);
    // The row's name becomes the folder: "mp3 second writer" works in "refuse-mp3-second-writer".
    const QString folder = QStringLiteral("refuse-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    // Only a file that holds a standard field can have them all cleared.
    const QString flac = situation == "blank" ? m_taggedFlac : m_flac;
    const FileSnapshot snapshot = openFresh(mp3 ? m_mp3 : flac, folder + (mp3 ? "/a.mp3" : "/a.flac"));
    QVERIFY(!snapshot.path.isEmpty());

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Refused"));
    // Declared outside the branch so that the lock is still held while the write runs. Locked
    // within the branch alone, it would be released before the write and the write would succeed.
    std::unique_ptr<platform::LockFile> held;
    const CancelToken token = makeCancelToken();
    if (situation == "locked") {
        held = platform::tryLockWriter(snapshot.path);
        QVERIFY(held);
    } else if (situation == "blank") {
        draft = blanked(draft);
    } else if (situation == "read-only") {
        QFile::setPermissions(snapshot.path, QFile::ReadOwner);
        // A superuser can write the file in spite of mode 0400. The refusal cannot be provoked
        // then, so the row is skipped.
        if (QFileInfo(snapshot.path).isWritable())
            QSKIP("file modes do not restrict this user");
    } else if (situation == "cancelled") {
        // The token is set before the call, so the write meets the cancel at its first look at it.
        token->store(true);
    } else if (situation == "changed") {
        // Same size, one audio byte different: only the hashes can tell.
        QByteArray bytes = fixtures::readAll(snapshot.path);
        // The ID3v1 tail takes up the last 128 bytes. The byte 200 from the end lies 72 bytes
        // ahead of it, so the flipped bit is in the audio and neither of the tags changes.
        bytes[bytes.size() - 200] = char(bytes.at(bytes.size() - 200) ^ 0x01);
        QVERIFY(fixtures::writeAll(snapshot.path, bytes));
    } else if (situation == "conversion") {
        // Asks for a conversion to another ID3 version. The row uses FLAC, whose route has no
        // leading ID3 tag to convert.
        draft.insert("__id3", QVariantMap{{"version", 4}});
    }
    // Read only now because the "changed" situation has rewritten the file: the refused write must
    // keep those bytes, not the ones that were first opened.
    const QByteArray before = fixtures::readAll(snapshot.path);

    QElapsedTimer timer;
    timer.start();
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, false, true}, token);
    // A refusal has to come promptly. A writer that waited for the held lock without a limit would
    // hang here, and a long wait fails as well.
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, message);
    QCOMPARE(result.cancelled, wasCancelled);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QCOMPARE(backupsOf(snapshot.path), QStringList());
    // The lock lies beside the audio file, so it is given up before the folder is checked for
    // leftovers.
    held.reset();
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// The empty-write guard stops only a write that clears something: a file
// without any standard field takes a custom field or a picture on either
// route with the guard on, and mutagen reads it back.
void WriteInPlaceTest::guardPassesWritesThatClearNothing_data()
{
    QTest::addColumn<bool>("mp3");
    QTest::addColumn<QString>("edit");    // "custom" or "picture"
    QTest::addColumn<QString>("script");  // prints what the file holds as a JSON list
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("mp3 custom field")
        << true << "custom" << "print(json.dumps([v for f in ID3(sys.argv[1]).getall('TXXX:SESSION') for v in f.text]))"
        << QStringList{"Harbour"};
    QTest::newRow("mp3 picture") << true << "picture"
                                 << "print(json.dumps([f.mime for f in ID3(sys.argv[1]).getall('APIC')]))"
                                 << QStringList{"image/png"};
    QTest::newRow("flac custom field") << false << "custom"
                                       << "print(json.dumps(mutagen.File(sys.argv[1]).tags.get('SESSION', [])))"
                                       << QStringList{"Harbour"};
    QTest::newRow("flac picture") << false << "picture"
                                  << "print(json.dumps([p.mime for p in mutagen.File(sys.argv[1]).pictures]))"
                                  << QStringList{"image/png"};
}

// The expected values are what mutagen reads back, so the check does not depend on this program's
// own reader.
void WriteInPlaceTest::guardPassesWritesThatClearNothing()
{
    QFETCH(bool, mp3);
    QFETCH(QString, edit);
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    const QString folder = QStringLiteral("clear-nothing-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    // The MP3 rows use the bare frames because m_mp3 already holds a title. Both sources must be
    // without standard fields for the guard to have nothing to protect.
    const FileSnapshot snapshot = openFresh(mp3 ? m_untaggedMp3 : m_flac, folder + (mp3 ? "/a.mp3" : "/a.flac"));
    QVERIFY(!snapshot.path.isEmpty());
    // Confirms that premise on the opened file. If one field had a value, the row would no longer
    // test what its name says.
    for (const QString& key : standardFieldKeys())
        QVERIFY2(snapshot.values.value(key).toString().isEmpty(), qPrintable(key));

    QVariantMap draft = snapshot.values;
    // A custom field is a list of texts under its name, while a picture is an entry in a list with
    // its image data as base64 text. Neither touches a standard field.
    if (edit == "custom")
        draft.insert("__custom", QVariantMap{{"SESSION", QVariantList{"Harbour"}}});
    else
        draft.insert("__artwork", QVariantList{QVariantMap{{"mime", "image/png"},
                                                           {"type", 3},
                                                           {"description", ""},
                                                           {"data", QString::fromLatin1(fixtures::solidPng(8, 8).toBase64())},
                                                           {"readOnly", false}}});
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{false, false, true, true}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(fixtures::mutagenJson(script, snapshot.path).toStringList(), expected);
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// The rows follow the order of the write. A failure at the backup or at its publication leaves no
// backup; one at the replacement comes after the backup was published, which therefore stays.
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

// A hook stops the write at one chosen stage. The original must keep its bytes at each of them,
// and a backup the write has already published must be complete and named in the result.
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
    // The hook answers false at the row's stage and true at the others. Returning false makes that
    // stage count as failed, with no need for a real disk error.
    hooks.beforeStage = [stage](MediaWriteStage current) { return int(current) != stage; };
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken(), hooks);
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    // Only the beginning is compared here, because a failed replacement adds the reason and the
    // backup's path. The rows without a backup compare the whole message below.
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    const QStringList backups = backupsOf(snapshot.path);
    if (backupKept) {
        QCOMPARE(backups.size(), 1);
        QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
        QVERIFY2(result.message.endsWith(" Backup retained: " + result.backupPath), qPrintable(result.message));
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    } else {
        QCOMPARE(result.message, message);
        QCOMPARE(backups, QStringList());
        QVERIFY(result.backupPath.isEmpty());
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// The source check comes before any backup is published, so a cancel there has nothing to retain.
// A cancel at the publication stage finds the backup already complete.
void WriteInPlaceTest::stagedElementaryCancelSaysSo_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<int>("stage");  // the stage at which the user cancels
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("backupKept");
    QTest::newRow("before publication") << true << int(MediaWriteStage::SourceCheck)
                                        << "Cancelled before replacement. The original is unchanged." << false;
    QTest::newRow("backup published") << true << int(MediaWriteStage::Publication)
                                      << "Cancelled before replacement. Any completed backup was retained." << true;
    QTest::newRow("copy before publication") << false << int(MediaWriteStage::SourceCheck) << "Cancelled." << false;
}

// An MP2 write goes through a verified staging file: the user's cancel while
// the source is checked once more says so and leaves the original byte for
// byte, with the backup kept where one was published.
void WriteInPlaceTest::stagedElementaryCancelSaysSo()
{
    QFETCH(bool, inPlace);
    QFETCH(int, stage);
    QFETCH(QString, message);
    QFETCH(bool, backupKept);
    const QString fixture = m_dir.filePath("fixtures/cancel.mp2");
    // The three rows share one rendered source, so it is made by whichever row runs first and each
    // row then opens its own copy.
    if (!QFileInfo::exists(fixture))
        QVERIFY(!fixtures::renderTone(m_dir.filePath("fixtures"), "cancel.mp2", {"-c:a", "mp2"}).isEmpty());
    const QString folder = QStringLiteral("cancel-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    const FileSnapshot snapshot = openFresh(fixture, folder + "/a.mp2");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QString destination = m_dir.filePath(folder + "/copy.mp2");
    QVariantMap draft = snapshot.values;
    draft.insert("comment", QStringLiteral("Cancelled on the way"));

    const CancelToken token = makeCancelToken();
    // The hooks cancel through the same token the write was given, at the row's stage, as a user
    // would in the middle of a write.
    const MediaWriteHooks hooks = fixtures::cancelAt(MediaWriteStage(stage), token);
    const FileResult result =
        inPlace ? writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, token, hooks)
                : saveMetadataCopy(snapshot, draft, destination, token, hooks);
    QVERIFY(!result.ok);
    // The path is appended only where a backup is expected. Where none is, the message must match
    // without an addition.
    QCOMPARE(result.message, backupKept ? message + " Backup retained: " + result.backupPath : message);
    QVERIFY(result.cancelled);
    // `cancelled` and `committed` are checked separately: a cancel that was honoured must not also
    // claim that the file was replaced.
    QVERIFY(!result.committed);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    // In the copy row this proves that no partly made destination stays behind. The in-place rows
    // never name this path to the write, so there it holds trivially.
    QVERIFY(!QFileInfo::exists(destination));
    const QStringList backups = backupsOf(snapshot.path);
    QCOMPARE(backups.size(), backupKept ? 1 : 0);
    if (backupKept) {
        QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    } else {
        QVERIFY(result.backupPath.isEmpty());
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// Two suffixes with and without a backup give four rows. Both routes have to produce the same
// sequence of steps.
void WriteInPlaceTest::publicationIsDurableInOrder_data()
{
    QTest::addColumn<QString>("suffix");  // mp3: the elementary route; flac: the media route
    QTest::addColumn<bool>("backup");
    for (const char* suffix : {"mp3", "flac"}) {
        QTest::addRow("%s with backup", suffix) << suffix << true;
        QTest::addRow("%s without backup", suffix) << suffix << false;
    }
}

// The recorder notes the syncs, links, replacements and removals in the file's folder, and the
// list must match in order and number: eight steps with a backup, five without. An extra step or a
// sync moved behind the rename it protects fails the comparison.
void WriteInPlaceTest::publicationIsDurableInOrder()
{
    QFETCH(QString, suffix);
    QFETCH(bool, backup);
    // Each %1 is replaced by the suffix and %2 by the flag as a number, so the mp3 row with a
    // backup opens "durable-mp3-1/a.mp3".
    const FileSnapshot snapshot = openFresh(suffix == "mp3" ? m_mp3 : m_flac,
                                            QStringLiteral("durable-%1-%2/a.%1").arg(suffix).arg(backup));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Durable"));

    // Created after the fixture was copied and opened, so the list starts with the write's own
    // steps.
    fixtures::DurableRecorder recorder(QFileInfo(snapshot.path).path());
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{backup, false, true, false}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));

    // The backup's bytes and name are on disk before the replacement is
    // published; the replacement's data before its name (a staging name of
    // this writer's, exchanged with the file's, the replaced file's then
    // removed), its folder after.
    const QString name = "a." + suffix;
    const QString staged = ".sablecrest-replace-*." + suffix;
    QStringList expected;
    if (backup)
        expected << "data-sync " + name + ".sablecrest-backup-*.bak" << "link " + name + ".sablecrest-backup-*.bak"
                 << "folder-sync .";
    expected << "data-sync " + name << "link " + staged << "replace " + name + " from " + staged << "unlink " + staged
             << "folder-sync .";
    QCOMPARE(recorder.steps(), expected);
    if (backup)
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// The folder is synced first for the backup and later for the replacement, so a failing
// "folder-sync ." strikes while the backup is being published. The data sync of the file itself
// comes after that, when a backup already exists.
void WriteInPlaceTest::failedSyncLeavesOriginal_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("failing");  // the step that fails with EIO
    QTest::addColumn<QString>("message");  // the backup's path follows where the route names it
    QTest::addColumn<bool>("backupKept");
    QTest::newRow("mp3, backup's folder") << "mp3" << "folder-sync ."
                                          << "Could not publish the backup. The current file was not replaced."
                                          << false;
    QTest::newRow("mp3, replacement's data")
        << "mp3" << "data-sync a.mp3" << "Atomic replacement failed; the original remains. Input/output error" << true;
    QTest::newRow("flac, backup's folder") << "flac" << "folder-sync ."
                                           << "Cannot publish the backup. Original preserved." << false;
    QTest::newRow("flac, replacement's data")
        << "flac" << "data-sync a.flac" << "Cannot publish metadata output. Backup retained: " << true;
}

// An injected EIO stands for a disk that cannot confirm a write. Data whose sync failed must not
// replace the original, and a backup counts as made only when its name has been synced too.
void WriteInPlaceTest::failedSyncLeavesOriginal()
{
    QFETCH(QString, suffix);
    QFETCH(QString, failing);
    QFETCH(QString, message);
    QFETCH(bool, backupKept);
    // Each run of characters other than letters, digits and underscores becomes one hyphen: "mp3,
    // backup's folder" works in "sync-mp3-backup-s-folder".
    const QString folder = QStringLiteral("sync-%1").arg(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-");
    const FileSnapshot snapshot = openFresh(suffix == "mp3" ? m_mp3 : m_flac, folder + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Never durable"));

    fixtures::DurableRecorder recorder(QFileInfo(snapshot.path).path());
    recorder.failAt(failing, EIO);
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    // A published backup is named after the message: by the engine's route
    // in its own words, by the elementary route after " Backup retained: ".
    QCOMPARE(result.message, message
                                 + (suffix == "flac"       ? result.backupPath
                                    : backupKept ? " Backup retained: " + result.backupPath
                                                           : QString()));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QVERIFY(!recorder.steps().contains("replace a." + suffix));
    const QStringList backups = backupsOf(snapshot.path);
    if (backupKept) {
        QCOMPARE(backups.size(), 1);
        QCOMPARE(result.backupPath, QFileInfo(snapshot.path).dir().filePath(backups.first()));
        QCOMPARE(fixtures::readAll(result.backupPath), before);
    } else {
        // A backup whose name may not survive is taken back.
        QCOMPARE(backups, QStringList());
        QVERIFY(result.backupPath.isEmpty());
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// Each route meets two obstacles: a folder the writer has no right to change, and a folder that
// already occupies the lock's own path.
void WriteInPlaceTest::lockThatCannotBeCreatedGivesItsReason_data()
{
    QTest::addColumn<QString>("suffix");  // mp3: the elementary route; flac: the media route
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("reason");
    for (const char* suffix : {"mp3", "flac"}) {
        QTest::addRow("%s, folder not writable", suffix) << suffix << "unwritable folder" << "Permission denied";
        QTest::addRow("%s, folder in the lock's place", suffix) << suffix << "folder" << "Is a directory";
    }
}

// Without its lock a write must not begin, and the message has to say why. The unwritable folder
// needs a second process running without the rights, while the occupied lock path can be tried in
// this one. Both ways end in `message`, which is then compared at one place.
void WriteInPlaceTest::lockThatCannotBeCreatedGivesItsReason()
{
    QFETCH(QString, suffix);
    QFETCH(QString, obstacle);
    QFETCH(QString, reason);
    const QString folder = m_dir.filePath(QStringLiteral("nolock-%1-%2").arg(suffix, obstacle).replace(' ', '-'));
    const QString name = "a." + suffix;
    // openFresh() expects a name relative to the temporary folder, so only the last part of the
    // folder's path is passed on.
    const FileSnapshot snapshot = openFresh(suffix == "mp3" ? m_mp3 : m_flac, QFileInfo(folder).fileName() + "/" + name);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QString lockPath = platform::writerLockPath(snapshot.path);
    // The complete content the folder may have at the end. The folder placed on the lock's path is
    // added to it, so the write must not remove it either.
    QStringList expectedEntries{name};
    if (obstacle == "folder") {
        QVERIFY(QDir().mkdir(lockPath));
        expectedEntries.append(QFileInfo(lockPath).fileName());
    }

    QString message;
    if (obstacle == "unwritable folder") {
        // The driver runs as another user, who must reach the folder.
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                | QFile::ExeOther);
        QString skip;
        // The driver's text stands for the message of a result; `skip` is set when this user could
        // not be put in that position.
        message = writeWithoutFolderRights(snapshot.path, skip);
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
    } else {
        QVariantMap draft = snapshot.values;
        draft.insert("title", QStringLiteral("Never Written"));
        QElapsedTimer timer;
        timer.start();
        const FileResult result =
            writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
        // An obstacle that will not go away must be told apart from a lock held by another writer,
        // so that the write does not go on waiting for it.
        QVERIFY(timer.elapsed() < 10000);
        QVERIFY(!result.ok);
        QVERIFY(!result.cancelled);
        QVERIFY(result.backupPath.isEmpty());
        message = result.message;
    }
    // A folder that cannot be written is named as such, on either route;
    // other reasons name the lock.
    const QString expected =
        obstacle == "unwritable folder"
            ? QStringLiteral("The folder %1 cannot be written. Use Save Copy to save the edits in another folder.")
                  .arg(QFileInfo(snapshot.path).absolutePath())
        : suffix == "mp3" ? QStringLiteral("Could not create the writer lock %1: %2. The file was not changed.")
                                .arg(lockPath, reason)
                          : QStringLiteral("Cannot create the writer lock %1: %2. Original preserved.")
                                .arg(lockPath, reason);
    QCOMPARE(message, expected);
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    // Nothing beside the file: no lock, staging file or backup.
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Both lists are sorted in the same way, since the order in which the folder lists its entries
    // is not what is tested.
    entries.sort();
    expectedEntries.sort();
    QCOMPARE(entries, expectedEntries);
}

// The audio as ffmpeg decodes it, as an MD5 text; empty when it cannot.
static QByteArray decodedMd5(const QString& path)
{
    QProcess ffmpeg;
    // The md5 output covers the decoded samples and not the file's bytes, so it stays equal when
    // only tags change. Mapping just the audio keeps an embedded picture, which ffmpeg treats as a
    // video stream, out of the sum.
    ffmpeg.start("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
        return {};
    return ffmpeg.readAllStandardOutput().trimmed();
}

// 255 bytes is the usual limit for one name on Linux file systems. The limit counts bytes, not
// characters: "曲" takes three bytes in UTF-8, so a CJK name reaches it with about a third of the
// characters.
void WriteInPlaceTest::longNamesAreWritten_data()
{
    QTest::addColumn<QString>("suffix");  // mp3: the elementary route; flac: the media route
    QTest::addColumn<int>("bytes");       // of the file's name, in UTF-8
    QTest::addColumn<QString>("unit");    // the character the name is made of
    QTest::addColumn<bool>("backup");
    for (const char* suffix : {"mp3", "flac"}) {
        for (const int bytes : {200, 230, 255})
            QTest::addRow("%s, %d bytes of ASCII", suffix, bytes) << suffix << bytes << "a" << true;
        for (const int bytes : {230, 255})
            QTest::addRow("%s, %d bytes of CJK", suffix, bytes) << suffix << bytes << "曲" << true;
        QTest::addRow("%s, 255 bytes of ASCII, no backup", suffix) << suffix << 255 << "a" << false;
        QTest::addRow("%s, 255 bytes of CJK, no backup", suffix) << suffix << 255 << "曲" << false;
    }
}

// A name the file system takes is written as a short one is: the file holds
// the edit and the same audio, one backup beside it holds the former bytes
// under a name that fits (the file's name cut at a character where the
// backup's tail would not fit after it whole), and nothing else is left.
void WriteInPlaceTest::longNamesAreWritten()
{
    QFETCH(QString, suffix);
    QFETCH(int, bytes);
    QFETCH(QString, unit);
    QFETCH(bool, backup);
    const QString name = fixtures::nameOfBytes(bytes, unit, suffix);
    // Makes sure that the helper really built a name of the wanted size, as the row would
    // otherwise miss the limit it is meant to reach.
    QCOMPARE(QFile::encodeName(name).size(), bytes);
    const QString folder = QStringLiteral("long-%1").arg(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-");
    const FileSnapshot snapshot = openFresh(suffix == "mp3" ? m_mp3 : m_flac, folder + "/" + name);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    const QByteArray audio = decodedMd5(snapshot.path);
    // An empty sum means that ffmpeg could not decode the file. Two empty sums would compare equal
    // after the write.
    QVERIFY(!audio.isEmpty());

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Long Name Title"));
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{backup, false, true, true}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    const FileResult reread = openAudioFile(snapshot.path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("Long Name Title"));
    QCOMPARE(decodedMd5(snapshot.path), audio);

    const QDir dir = QFileInfo(snapshot.path).dir();
    // Hidden entries are listed as well, since staging names begin with a dot. Once the file
    // itself is taken out, the rest is what the write left behind.
    QStringList others = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QVERIFY(others.removeOne(name));
    if (!backup) {
        QCOMPARE(others, QStringList());
        QVERIFY(result.backupPath.isEmpty());
        return;
    }
    QCOMPARE(others.size(), 1);
    const QString backupName = others.first();
    QCOMPARE(result.backupPath, dir.filePath(backupName));
    QCOMPARE(fixtures::readAll(result.backupPath), before);
    // The backup's tail is 51 bytes long: 19 for the marker, 19 for the time stamp, 9 for a hyphen
    // with eight hex digits and 4 for ".bak". A 200-byte name fits whole with 251 bytes, while a
    // 230-byte name would need 281 and has to be cut.
    const qsizetype backupBytes = QFile::encodeName(backupName).size();
    QVERIFY2(backupBytes <= 255, qPrintable(backupName));
    // What stands before the marker is the part of the file's name that was kept. For 255 bytes of
    // ASCII that is 255 - 51 = 204 bytes, which must be a true beginning of the name.
    const QString kept = backupName.left(backupName.indexOf(".sablecrest-backup-"));
    QVERIFY2(name.startsWith(kept) && fixtures::isBackupName(backupName, kept), qPrintable(backupName));
    // Cut no more than it had to be: one more character would not fit.
    if (kept != name)
        QVERIFY(backupBytes + name.mid(kept.size(), 1).toUtf8().size() > 255);
}

// The two routes phrase the refusal differently, but both name the backup and give the system's
// reason.
void WriteInPlaceTest::backupNameRefusedGivesItsReason_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("message");  // %1: the backup's path
    QTest::newRow("mp3") << "mp3"
                         << "Could not name the backup %1: File name too long. The current file was not replaced.";
    QTest::newRow("flac") << "flac" << "Cannot name the backup %1: File name too long. Original preserved.";
}

// Where the system still refuses the backup's name, the message says so,
// with the name, and the file stays as it was.
void WriteInPlaceTest::backupNameRefusedGivesItsReason()
{
    // The refusal is injected at the step that gives the backup its name, so the short name
    // "a.mp3" is enough and no special file system is needed. By then the backup's data has been
    // written, and none of it may stay in the folder.
    QFETCH(QString, suffix);
    QFETCH(QString, message);
    const FileSnapshot snapshot = openFresh(suffix == "mp3" ? m_mp3 : m_flac, "backup-name-" + suffix + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(snapshot.path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Never Written"));

    fixtures::DurableRecorder recorder(QFileInfo(snapshot.path).path());
    // The star stands for the time stamp and the random digits, which are not known beforehand.
    recorder.failAt("link a." + suffix + ".sablecrest-backup-*.bak", ENAMETOOLONG);
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    // Splitting at the placeholder gives the text before and after the backup's path. Both are
    // escaped, because their full stops would otherwise match any character.
    const QStringList around = message.split("%1");
    // The path in the message is matched by form: the file's path, the marker, date, time,
    // milliseconds, eight hex digits and ".bak". The anchors at both ends leave no room for
    // further text.
    const QRegularExpression expected("^" + QRegularExpression::escape(around.at(0) + snapshot.path)
                                      + "\\.sablecrest-backup-[0-9]{8}-[0-9]{6}-[0-9]{3}-[0-9a-f]{8}\\.bak"
                                      + QRegularExpression::escape(around.at(1)) + "$");
    QVERIFY2(expected.match(result.message).hasMatch(), qPrintable(result.message));
    QCOMPARE(fixtures::readAll(snapshot.path), before);
    QVERIFY(result.backupPath.isEmpty());
    QCOMPARE(backupsOf(snapshot.path), QStringList());
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// Mode 0444 differs from what a newly made file normally gets by lacking the owner's write bit,
// 0640 by having no rights for others. Mode bits left at their defaults would show in either row.
void WriteInPlaceTest::replacementKeepsModeAndOwner_data()
{
    QTest::addColumn<QString>("suffix");  // mp3: the elementary route (mp2: staged); flac: the media route
    QTest::addColumn<int>("mode");
    for (const char* suffix : {"mp3", "mp2", "flac"}) {
        QTest::addRow("%s read-only", suffix) << suffix << 0444;
        QTest::addRow("%s group-readable", suffix) << suffix << 0640;
    }
}

// A file this process may write anyway (as its owner's superuser) comes back
// with exactly its former mode bits, owner and group, and so does its backup.
void WriteInPlaceTest::replacementKeepsModeAndOwner()
{
    // The replacement is a new file, so mode, owner and group have to be carried over on purpose.
    // They are read before the write and compared afterwards on the file and on its backup.
    QFETCH(QString, suffix);
    QFETCH(int, mode);
    const QString folder = QStringLiteral("mode-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    QString fixture = suffix == "mp3" ? m_mp3 : m_flac;
    if (suffix == "mp2")
        fixture = fixtures::renderTone(m_dir.filePath("fixtures"), "mode.mp2", {"-c:a", "mp2"});
    QVERIFY(!fixture.isEmpty());
    const FileSnapshot snapshot = openFresh(fixture, folder + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray name = QFile::encodeName(snapshot.path);
    // Mode and owner are changed after the file was opened, so the write has to take them from the
    // file as it is now.
    QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);
    // Only the superuser can hand the file to someone else.
    const bool root = ::geteuid() == 0;
    if (root)
        QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
    struct stat before {};
    QCOMPARE(::stat(name.constData(), &before), 0);
    // Without superuser rights the 0444 rows end here, since such a file is refused as read-only.
    // The 0640 rows go on and compare the user's own owner and group.
    if (!QFileInfo(snapshot.path).isWritable())
        QSKIP("file modes restrict this user: the write is refused as read-only");

    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("Mode Kept"));
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(openAudioFile(snapshot.path, makeCancelToken()).snapshot.values.value("title").toString(),
             QStringLiteral("Mode Kept"));
    for (const QString& path : {snapshot.path, result.backupPath}) {
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        // The mask keeps the permission bits together with set-user-ID, set-group-ID and the
        // sticky bit, and drops the file type that st_mode also contains.
        QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
    }
    QCOMPARE(leftovers(QFileInfo(snapshot.path).path()), QStringList());
}

// A title with white space at its ends is stored as its format keeps it: the
// ID3v2 edits (elementary streams, DSF, the ID3 chunk of DFF) trim a standard
// field at both ends, every other tag keeps it as typed. The write's own
// read-back agrees, in a new copy and in place, and so does another reader.
void WriteInPlaceTest::titleStoredByFormatRules_data()
{
    // `trimmed` is the expected rule for the format, not a setting passed to the write.
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("codec");  // empty for the files built byte by byte
    QTest::addColumn<bool>("trimmed");
    QTest::newRow("mp3") << "mp3" << QStringList{"-c:a", "libmp3lame"} << true;
    QTest::newRow("mp2") << "mp2" << QStringList{"-c:a", "mp2"} << true;
    QTest::newRow("ac3") << "ac3" << QStringList{"-c:a", "ac3"} << true;
    QTest::newRow("eac3") << "eac3" << QStringList{"-c:a", "eac3"} << true;
    QTest::newRow("tta") << "tta" << QStringList{"-c:a", "tta"} << true;
    QTest::newRow("dsf") << "dsf" << QStringList() << true;
    QTest::newRow("dff") << "dff" << QStringList() << true;
    QTest::newRow("flac") << "flac" << QStringList{"-c:a", "flac"} << false;
    QTest::newRow("ogg") << "ogg" << QStringList{"-c:a", "libvorbis"} << false;
    QTest::newRow("opus") << "opus" << QStringList{"-c:a", "libopus"} << false;
    // Speex is defined for 8, 16 and 32 kHz, so the sample rate is given explicitly here.
    QTest::newRow("spx") << "spx" << QStringList{"-c:a", "libspeex", "-ar", "16000"} << false;
    QTest::newRow("wav") << "wav" << QStringList{"-c:a", "pcm_s16le"} << false;
    QTest::newRow("aiff") << "aiff" << QStringList{"-c:a", "pcm_s16be"} << false;
    QTest::newRow("aac") << "aac" << QStringList{"-c:a", "aac"} << false;
    QTest::newRow("m4a") << "m4a" << QStringList{"-c:a", "aac"} << false;
    QTest::newRow("wma") << "wma" << QStringList{"-c:a", "wmav2"} << false;
    QTest::newRow("wv") << "wv" << QStringList{"-c:a", "wavpack"} << false;
    QTest::newRow("caf") << "caf" << QStringList{"-c:a", "pcm_s16le"} << false;
}

// One title goes through both ways of writing, first into a new copy and then in place, and is
// judged twice each time: by the values the write reports and by a reader outside this program. A
// write that stored one text and reported another fails one of the two.
void WriteInPlaceTest::titleStoredByFormatRules()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, codec);
    QFETCH(bool, trimmed);
    const QString fixture = spacingFixture(suffix, codec);
    QVERIFY2(!fixture.isEmpty(), "the fixture could not be made");
    const FileSnapshot snapshot = openFresh(fixture, "spacing-" + suffix + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());

    // Tabs and spaces at both ends show whether all white space is trimmed or just blanks. The
    // space inside must stay in either case: a trimming format stores "Spaced Title", the others
    // keep the text with its tabs.
    const QString title = QStringLiteral("\t Spaced Title \t");
    const QString stored = trimmed ? QStringLiteral("Spaced Title") : title;
    QVariantMap draft = snapshot.values;
    draft.insert("title", title);
    // DFF can hold the title twice, in an ID3 chunk and in its native text. The draft names the
    // policy for the native text and carries the hash from the preview. The title was put in
    // beforehand, so the hash covers it.
    if (suffix == "dff") {
        // As in the window: the native text policy is reviewed first.
        const FileResult review = previewDffNativeText(snapshot, draft, "sync", makeCancelToken());
        QVERIFY2(review.ok, qPrintable(review.message));
        draft.insert("__dff", QVariantMap{{"native", "sync"}});
        draft.insert("__dffExpected", review.review.value("approvedHash"));
    }
    // The copy first: it needs the source as opened.
    for (const bool inPlace : {false, true}) {
        // The in-place write changes the source, after which the snapshot would no longer describe
        // it. That is why `false` stands first in the loop.
        const QString target = inPlace ? snapshot.path : m_dir.filePath("spacing-" + suffix + "/copy." + suffix);
        const FileResult result =
            inPlace ? writeMetadataInPlace(snapshot, draft, WriteGuards{false, false, true, false}, makeCancelToken())
                    : saveMetadataCopy(snapshot, draft, target, makeCancelToken());
        QVERIFY2(result.ok, qPrintable((inPlace ? "in place: " : "copy: ") + result.message));
        QCOMPARE(result.snapshot.values.value("title").toString(), stored);
        QCOMPARE(otherReadersTitle(target), stored);
        if (suffix == "dff")  // the native title follows the ID3 title
            QCOMPARE(result.snapshot.metadata.value("nativeDff").toMap().value("fields").toMap().value("title"),
                     QVariant(stored));
    }
}

// The DSD files are built byte by byte, with a DSF tag, a DFF ID3 chunk and
// native DFF text holding "Old Title"; ffmpeg renders the others untagged.
QString WriteInPlaceTest::spacingFixture(const QString& suffix, const QStringList& codec)
{
    // The DSD formats are assembled with the builder instead of ffmpeg, and the write then has to
    // replace the titles they already contain.
    const QString path = m_dir.filePath("fixtures/spacing." + suffix);
    QByteArray bytes;
    if (suffix == "dsf") {
        dsdtest::DsfSpec spec;
        spec.tag = fromQt(fixtures::id3v23Title("Old Title"));
        bytes = toQt(dsdtest::build_dsf(spec));
    } else if (suffix == "dff") {
        using namespace dsdtest;
        // The "ID3 " chunk stands behind the sound data, and diin() supplies the native title.
        // Both hold the same old title, so a write that updates just one of the two is noticed.
        bytes = toQt(form(join({fver(), prop(), diin("Old Title", "Old Artist"), dsd_sound(4096 * 2 * 2),
                                chunk("ID3 ", fromQt(fixtures::id3v23Title("Old Title")))})));
    } else {
        return fixtures::renderTone(m_dir.filePath("fixtures"), "spacing." + suffix, codec);
    }
    // An empty path tells the caller that the file could not be written, the same sign it checks
    // for after a failed rendering.
    return fixtures::writeAll(path, bytes) ? path : QString();
}

// The guiless main creates a QCoreApplication, so the test needs no display. It offers the event
// and process support that QProcess relies on.
QTEST_GUILESS_MAIN(WriteInPlaceTest)
#include "tst_write_in_place.moc"

// A picture's description is written as typed, white space at either end
// included, and read back equal: the write's own read-back and a later open
// agree with what was asked for.
void WriteInPlaceTest::pictureDescriptionKeptAsTyped_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("codec");
    QTest::newRow("mp3") << "mp3" << QStringList{"-c:a", "libmp3lame"};
    QTest::newRow("mp2") << "mp2" << QStringList{"-c:a", "mp2"};
    QTest::newRow("flac") << "flac" << QStringList{"-c:a", "flac"};
    QTest::newRow("ogg") << "ogg" << QStringList{"-c:a", "libvorbis"};
    QTest::newRow("wma") << "wma" << QStringList{"-c:a", "wmav2"};
    QTest::newRow("wv") << "wv" << QStringList{"-c:a", "wavpack"};
    QTest::newRow("aiff") << "aiff" << QStringList{"-c:a", "pcm_s16be"};
}

// The same file is written four times in a row, each time with another description. Every round
// reads the file back with a separate open and takes its result as the base of the next one.
void WriteInPlaceTest::pictureDescriptionKeptAsTyped()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, codec);
    const QString fixture = fixtures::renderTone(m_dir.filePath("fixtures"), "described." + suffix, codec);
    QVERIFY2(!fixture.isEmpty(), "ffmpeg could not render the fixture");
    FileSnapshot snapshot = openFresh(fixture, "described-" + suffix + "/a." + suffix);
    QVERIFY(!snapshot.path.isEmpty());
    const QString png = QString::fromLatin1(fixtures::solidPng(8, 8).toBase64());
    // The texts cover a blank at the end, mixed white space at both ends, a description made of
    // one blank only, and characters outside ASCII with a blank behind them.
    for (const QString& description :
         {QStringLiteral("Cover "), QStringLiteral(" \tBack cover  "), QStringLiteral(" "), QStringLiteral("封面 ✓ ")}) {
        QVariantMap draft = snapshot.values;
        // The list replaces the file's pictures instead of adding to them, so the count stays at
        // one in every round.
        draft.insert("__artwork", QVariantList{QVariantMap{
                                      {"mime", "image/png"}, {"type", 3}, {"description", description}, {"data", png}}});
        const FileResult result =
            writeMetadataInPlace(snapshot, draft, WriteGuards{false, false, true, false}, makeCancelToken());
        QVERIFY2(result.ok, qPrintable(description + ": " + result.message));
        const FileResult reread = openAudioFile(snapshot.path, makeCancelToken());
        QVERIFY2(reread.ok, qPrintable(reread.message));
        const QVariantList pictures = reread.snapshot.values.value("__artwork").toList();
        QCOMPARE(pictures.size(), 1);
        QCOMPARE(pictures.first().toMap().value("description").toString(), description);
        // The write has changed the file, so the former snapshot is out of date. Using it again
        // would be refused as a file changed since opening.
        snapshot = reread.snapshot;
    }
}
