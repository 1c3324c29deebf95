// Songs on the volumes car and portable players read: a FAT16 image mounted
// with fusefat and an exFAT image mounted with exfat-fuse on a loop device,
// each made and mounted once for the run. These file systems keep no mode
// per file, have no hard links, no unnamed files and no exchange of names;
// every write, copy, export and rename still succeeds there, never replaces
// an existing name and leaves nothing of its staging behind, and a file that
// must never have a name (a download's decrypted archive) is made elsewhere. (A staged folder
// is published whole or not at all: fusefat renames a folder's entry without
// what is in it, so a vault download is refused there before it starts.)

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "audio/edit_render.h"
#include "audio_fixtures.h"
#include "core/artwork_files.h"
#include "core/lyrics_lrc.h"
#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"
#include "durable_fixtures.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "platform/staged_output.h"
#include "png_fixtures.h"
#include "rename/batch_engine.h"
#include "rename/rename_engine.h"
#include "vault_fixtures.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

const QString kTitle = QStringLiteral("On the stick");
// Longer than the padding ffmpeg leaves in a FLAC file (8 KiB): the tag
// grows the file.
const QString kLongTitle = kTitle.repeated(800);

struct Volume {
    QString image;
    QString mountPoint;
    QString loopDevice;
    QString skip;  // why it is not mounted
    bool mounted = false;
};

// Runs `program` to its end; its exit code (-1 when it did not start or
// crashed), with what it printed in `output`.
int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll().trimmed();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString tool(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"}) : found;
}

// Everything in `folder`, hidden names too.
QStringList entries(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

}  // namespace

class FatVolumesTest : public QObject {
    Q_OBJECT
public:
    // Also when the run ends early, before its folder goes.
    ~FatVolumesTest() override
    {
        for (Volume& volume : m_volumes)
            unmount(volume);
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void writesMetadata_data();
    void writesMetadata();
    void appliesABatch_data();
    void appliesABatch();
    void exportsSideFiles_data();
    void exportsSideFiles();
    void exportsAudio_data();
    void exportsAudio();
    void renamesAndUndoes_data();
    void renamesAndUndoes();
    void publicationNeverReplaces_data();
    void publicationNeverReplaces();
    void failedFolderSyncTakesTheNameBack_data();
    void failedFolderSyncTakesTheNameBack();
    void unnamedFileIsMadeOffTheVolume_data();
    void unnamedFileIsMadeOffTheVolume();
    void downloadsASession_data();
    void downloadsASession();
    void downloadsPastAFullTemporaryFolder();

private:
    struct VolumeKind {
        QString name;         // of the image and its mount point
        QString mounter;      // the FUSE mount helper
        qint64 megabytes;     // the image's size
        QStringList maker;    // the command that makes the file system, before the image
        QStringList options;  // the mount helper's, before the device and the mount point
        bool blockDevice;     // mounted from a loop device
    };
    // Makes the image and mounts it, or says in `volume.skip` why it cannot.
    void mount(Volume& volume, const VolumeKind& kind);
    void unmount(Volume& volume);
    // A row for each volume, or what `rows` adds for it.
    static void addVolumeRows(const std::function<void(const QString&)>& rows = {});
    // A new empty folder on the volume of the current row (skips the row
    // when that volume is not mounted).
    QString folderOnVolume();
    // A song written to `path` from `fixture` and opened.
    static FileSnapshot placeSong(const QString& fixture, const QString& path);
    // The vault service's stand-in and an installation enrolled there, made
    // on first use (null, with a failure, when the stand-in cannot start).
    fixtures::VaultHome* vaultReceiver();
    // A download of a session of `archive` into `destination` by the
    // enrolled installation.
    fixtures::VaultRun download(const QByteArray& archive, const QString& destination);

    QTemporaryDir m_dir;
    QString m_mp3, m_flac;
    QMap<QString, Volume> m_volumes;
    int m_folders = 0;
    std::unique_ptr<fixtures::VaultStub> m_stub;
    std::unique_ptr<fixtures::VaultHome> m_receiver;
};

void FatVolumesTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString fixtures = m_dir.filePath("fixtures");
    QVERIFY(QDir().mkpath(fixtures));
    const QString frames =
        fixtures::renderTone(fixtures, "frames.mp3", {"-c:a", "libmp3lame", "-write_id3v2", "0", "-write_xing", "0"});
    m_flac = fixtures::renderTone(fixtures, "tone.flac", {"-c:a", "flac", "-metadata", "title=Old Title"});
    QVERIFY2(!frames.isEmpty() && !m_flac.isEmpty(), "ffmpeg could not render a fixture");
    m_mp3 = QDir(fixtures).filePath("tone.mp3");
    QVERIFY(fixtures::writeAll(m_mp3, fixtures::id3v23Title("Old Title") + fixtures::readAll(frames)
                                          + fixtures::id3v1Tail("Tail Title")));

    // "rw+" mounts a FAT image for writing; exfat-fuse mounts block devices only.
    mount(m_volumes["FAT16"], {"fat16", "fusefat", 16, {"mkfs.fat", "-F", "16"}, {"-o", "rw+"}, false});
    mount(m_volumes["exFAT"], {"exfat", "mount.exfat-fuse", 8, {"mkfs.exfat"}, {}, true});
}

void FatVolumesTest::cleanupTestCase()
{
    for (Volume& volume : m_volumes)
        unmount(volume);
}

void FatVolumesTest::mount(Volume& volume, const VolumeKind& kind)
{
    volume.image = m_dir.filePath(kind.name + ".img");
    volume.mountPoint = m_dir.filePath(kind.name);
    QVERIFY(QDir().mkpath(volume.mountPoint));
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        volume.skip = "FUSE is not available here: /dev/fuse cannot be opened.";
        return;
    }
    const QString mounter = tool(kind.mounter);
    if (mounter.isEmpty()) {
        volume.skip = "The mount helper " + kind.mounter + " is not installed.";
        return;
    }
    QFile image(volume.image);
    QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(kind.megabytes * 1024 * 1024));
    image.close();
    QByteArray output;
    QVERIFY2(run(tool(kind.maker.first()), kind.maker.mid(1) << volume.image, &output) == 0, output.constData());
    QString device = volume.image;
    if (kind.blockDevice) {
        if (run(tool("losetup"), {"--find", "--show", volume.image}, &output) != 0) {
            volume.skip = "No loop device is available here: " + QString::fromLocal8Bit(output);
            return;
        }
        volume.loopDevice = device = QString::fromLocal8Bit(output);
    }
    if (run(mounter, kind.options + QStringList{device, volume.mountPoint}, &output) != 0) {
        volume.skip = kind.mounter + " cannot mount here: " + QString::fromLocal8Bit(output);
        return;
    }
    volume.mounted = true;
}

void FatVolumesTest::unmount(Volume& volume)
{
    if (volume.mounted && run(tool("fusermount"), {"-u", volume.mountPoint}) != 0)
        run(tool("umount"), {volume.mountPoint});
    volume.mounted = false;
    if (!volume.loopDevice.isEmpty())
        run(tool("losetup"), {"-d", volume.loopDevice});
    volume.loopDevice.clear();
}

void FatVolumesTest::addVolumeRows(const std::function<void(const QString&)>& rows)
{
    for (const QString& name : {QStringLiteral("FAT16"), QStringLiteral("exFAT")}) {
        if (rows)
            rows(name);
        else
            QTest::newRow(qPrintable(name)) << name;
    }
}

QString FatVolumesTest::folderOnVolume()
{
    QFETCH(QString, volume);
    const Volume& mounted = m_volumes[volume];
    if (!mounted.mounted)
        QTest::qSkip(qPrintable(mounted.skip), __FILE__, __LINE__);
    const QString folder = QDir(mounted.mountPoint).filePath(QStringLiteral("t%1").arg(++m_folders));
    return mounted.mounted && QDir().mkpath(folder) ? folder : QString();
}

FileSnapshot FatVolumesTest::placeSong(const QString& fixture, const QString& path)
{
    if (!fixtures::writeAll(path, fixtures::readAll(fixture)))
        return {};
    const FileResult opened = openAudioFile(path, makeCancelToken());
    if (!opened.ok)
        qWarning("open failed: %s", qPrintable(opened.message));
    return opened.snapshot;
}

void FatVolumesTest::writesMetadata_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("route");
    addVolumeRows([](const QString& volume) {
        for (const QString format : {"mp3", "flac"})
            for (const QString route : {"in place", "in place with backup", "save copy"})
                QTest::addRow("%s %s %s", qPrintable(volume), qPrintable(format), qPrintable(route))
                    << volume << format << route;
    });
}

// Write Metadata in place by both routes (the elementary one for MP3, the
// media one for FLAC), with and without a backup, the modification time kept
// and the result verified; and Save Copy beside the song. The new tag is
// longer than the old one's room.
void FatVolumesTest::writesMetadata()
{
    QFETCH(QString, format);
    QFETCH(QString, route);
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    const QString path = folder + "/song." + format;
    const FileSnapshot snapshot = placeSong(format == "mp3" ? m_mp3 : m_flac, path);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray before = fixtures::readAll(path);

    QVariantMap draft = snapshot.values;
    draft.insert("title", kLongTitle);
    const bool copying = route == "save copy";
    const bool backup = route.endsWith("backup");
    const QString written = copying ? folder + "/copy." + format : path;
    const FileResult result =
        copying ? saveMetadataCopy(snapshot, draft, written, makeCancelToken())
                : writeMetadataInPlace(snapshot, draft, WriteGuards{backup, true, true, true}, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(result.committed, !copying);

    const FileResult reread = openAudioFile(written, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), kLongTitle);
    if (format == "mp3")
        QCOMPARE(fixtures::readAll(written).mid(reread.snapshot.audioOffset), before.mid(snapshot.audioOffset));
    else
        QCOMPARE(reread.snapshot.audioDigest, snapshot.audioDigest);
    QStringList expected{"song." + format};
    if (copying) {
        QCOMPARE(fixtures::readAll(path), before);
        expected << "copy." + format;
    }
    if (backup) {
        const QStringList backups = fixtures::backupsOf(path);
        QCOMPARE(backups.size(), 1);
        QCOMPARE(result.backupPath, QDir(folder).filePath(backups.first()));
        QCOMPARE(fixtures::readAll(result.backupPath), before);
        expected << backups;
    } else {
        QCOMPARE(result.backupPath, QString());
    }
    expected.sort();
    // The FUSE library removes a file replaced while open once it is closed.
    QTRY_COMPARE(entries(folder), expected);
}

void FatVolumesTest::appliesABatch_data()
{
    QTest::addColumn<QString>("volume");
    addVolumeRows();
}

// A batch apply of reviewed files, each backed up first.
void FatVolumesTest::appliesABatch()
{
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    const QStringList paths{folder + "/a.mp3", folder + "/b.flac", folder + "/c.mp3"};
    QList<QByteArray> before;
    for (const QString& path : paths) {
        QVERIFY(fixtures::writeAll(path, fixtures::readAll(path.endsWith("flac") ? m_flac : m_mp3)));
        before << fixtures::readAll(path);
    }
    const BatchOperations setTitle{{"title", QVariantMap{{"action", "set"}, {"value", kTitle}}}};
    const WriteGuards guards{true, false, true, true};
    const BatchResult reviewed = reviewBatch(paths, setTitle, guards, makeCancelToken());
    QCOMPARE(reviewed.error, QString());
    for (const BatchItem& item : reviewed.items)
        QVERIFY2(item.ready, qPrintable(item.row.value("message").toString()));

    const BatchResult applied = applyBatch(reviewed.items, guards, makeCancelToken());
    QCOMPARE(applied.error, QString());
    QStringList expected{"a.mp3", "b.flac", "c.mp3"};
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const FileResult& file = applied.files.at(i);
        QVERIFY2(file.ok, qPrintable(file.message));
        QCOMPARE(applied.items.at(i).row.value("status").toString(), QString("Written"));
        const FileResult reread = openAudioFile(paths.at(i), makeCancelToken());
        QVERIFY2(reread.ok, qPrintable(reread.message));
        QCOMPARE(reread.snapshot.values.value("title").toString(), kTitle);
        QCOMPARE(fixtures::readAll(file.backupPath), before.at(i));
        expected << QFileInfo(file.backupPath).fileName();
    }
    expected.sort();
    QTRY_COMPARE(entries(folder), expected);
}

void FatVolumesTest::exportsSideFiles_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("kind");
    addVolumeRows([](const QString& volume) {
        for (const QString kind : {"artwork", "lyrics"})
            QTest::addRow("%s %s", qPrintable(volume), qPrintable(kind)) << volume << kind;
    });
}

// An extracted picture and an exported LRC file: new files only, never
// replacing one that exists.
void FatVolumesTest::exportsSideFiles()
{
    QFETCH(QString, kind);
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    const bool artwork = kind == "artwork";
    const QString name = artwork ? "front.png" : "lyrics.lrc";
    const QByteArray picture = fixtures::solidPng(8, 8);
    const QVariantMap cues{{"kind", "synchronized"}, {"language", "eng"}, {"description", ""},
                           {"readOnly", false},      {"timestampFormat", 2}, {"contentType", 1},
                           {"cues", QVariantList{QVariantMap{{"time", 1000}, {"text", "Hello"}},
                                                 QVariantMap{{"time", 2500}, {"text", "\nWorld"}}}}};
    const QByteArray written = artwork ? picture : QByteArray("[00:01.000]Hello\n[00:02.500]World\n");
    const auto exportTo = [&](const QString& destination) {
        return artwork ? extractArtworkFile({{"data", QString::fromLatin1(picture.toBase64())}}, destination,
                                            makeCancelToken())
                       : exportLrcFile(cues, destination, makeCancelToken());
    };

    const FileResult result = exportTo(folder + "/" + name);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(fixtures::readAll(folder + "/" + name), written);
    QVERIFY(fixtures::writeAll(folder + "/taken", "keep me"));
    QVERIFY(!exportTo(folder + "/taken").ok);
    QCOMPARE(fixtures::readAll(folder + "/taken"), QByteArray("keep me"));
    QTRY_COMPARE(entries(folder), QStringList({name, "taken"}));
}

void FatVolumesTest::exportsAudio_data()
{
    QTest::addColumn<QString>("volume");
    addVolumeRows();
}

// Export Audio, which ffmpeg writes through a private link to its staging
// file on the volume.
void FatVolumesTest::exportsAudio()
{
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    QVERIFY(fixtures::writeAll(folder + "/song.flac", fixtures::readAll(m_flac)));
    const FileSnapshot source = fixtures::audioSnapshot(folder + "/song.flac");
    const AudioJobResult exported =
        renderEditedAudio(source, {}, EditList{{0, 1000}}, folder + "/export.wav", {}, {});
    QVERIFY2(exported.ok, qPrintable(exported.message));
    QCOMPARE(exported.path, folder + "/export.wav");
    QCOMPARE(probeAudioProperties(exported.path, {}).value("sampleRate").toInt(), 48000);
    QVERIFY(!renderEditedAudio(source, {}, EditList{{0, 1000}}, folder + "/export.wav", {}, {}).ok);
    QTRY_COMPARE(entries(folder), QStringList({"export.wav", "song.flac"}));
}

void FatVolumesTest::renamesAndUndoes_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("renamed");
    addVolumeRows([](const QString& volume) {
        QTest::addRow("%s prefix", qPrintable(volume)) << volume << "X Song.mp3";
        // The volume ignores letter case in names: a case-only rename goes
        // through a temporary name.
        QTest::addRow("%s letter case", qPrintable(volume)) << volume << "song.mp3";
    });
}

// A rename and its undo.
void FatVolumesTest::renamesAndUndoes()
{
    QFETCH(QString, renamed);
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    const QString source = folder + "/Song.mp3";
    QVERIFY(fixtures::writeAll(source, fixtures::readAll(m_mp3)));
    const QByteArray bytes = fixtures::readAll(source);
    const QVariantMap rules = renamed.startsWith("X ") ? QVariantMap{{"prefix", "X "}} : QVariantMap{{"case", "lower"}};

    const RenameResult reviewed = previewRenames({source}, rules, true, makeCancelToken());
    QCOMPARE(reviewed.rows.size(), 1);
    QVERIFY2(reviewed.rows.first().ready, qPrintable(reviewed.rows.first().row.value("message").toString()));
    const RenameResult applied = applyRenames(reviewed, makeCancelToken());
    QCOMPARE(applied.rows.first().row.value("status").toString(), QString("Renamed"));
    QTRY_COMPARE(entries(folder), QStringList{renamed});
    QCOMPARE(fixtures::readAll(folder + "/" + renamed), bytes);

    const RenameResult undoReview = reviewRenameUndo(applied.undo, makeCancelToken());
    QCOMPARE(undoReview.rows.size(), 1);
    QVERIFY2(undoReview.rows.first().ready, qPrintable(undoReview.rows.first().row.value("message").toString()));
    const RenameResult undone = applyRenames(undoReview, makeCancelToken());
    QVERIFY2(undone.rows.first().row.value("status").toString() == "Renamed", qPrintable(undone.rows.first().row.value("message").toString()));
    QTRY_COMPARE(entries(folder), QStringList{"Song.mp3"});
    QCOMPARE(fixtures::readAll(source), bytes);
}

void FatVolumesTest::publicationNeverReplaces_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("occupant");
    // fusefat renames a folder's entry without what is in it.
    QTest::addColumn<bool>("foldersMove");
    addVolumeRows([](const QString& volume) {
        for (const QString occupant : {"", "file", "folder"})
            QTest::addRow("%s %s", qPrintable(volume), occupant.isEmpty() ? "free name" : qPrintable(occupant))
                << volume << occupant << (volume != "FAT16");
    });
}

// The publishing steps every route shares, on a name that is free or taken:
// a move, a temporary file published by name, and a staged file and folder
// (the bundle copy's and the mix's) published from their descriptors. A
// folder is published whole or not at all.
void FatVolumesTest::publicationNeverReplaces()
{
    QFETCH(QString, occupant);
    QFETCH(bool, foldersMove);
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    const auto occupy = [&](const QString& path) {
        if (occupant == "file")
            return fixtures::writeAll(path, "old bytes");
        return occupant != "folder" || QDir().mkdir(path);
    };
    const auto stillThere = [&](const QString& path) {
        if (occupant == "file")
            return fixtures::readAll(path) == "old bytes";
        return occupant == "folder" ? QFileInfo(path).isDir() : true;
    };
    const bool free = occupant.isEmpty();
    QStringList expected{"moved", "temporary", "staged file", "staged folder"};

    QVERIFY(fixtures::writeAll(folder + "/from", "moved bytes"));
    QVERIFY(occupy(folder + "/moved"));
    QString error;
    QCOMPARE(platform::moveWithoutReplace(folder + "/from", folder + "/moved", &error), free);
    QVERIFY(stillThere(folder + "/moved"));
    if (free)
        QCOMPARE(fixtures::readAll(folder + "/moved"), QByteArray("moved bytes"));
    else
        expected << "from";

    {
        QTemporaryFile temporary(folder + "/.staging-XXXXXX");
        QVERIFY(temporary.open());
        QVERIFY(temporary.write("temporary bytes") == 15);
        QVERIFY(occupy(folder + "/temporary"));
        QCOMPARE(platform::publishWithoutReplace(temporary, folder + "/temporary"), free);
        QVERIFY(stillThere(folder + "/temporary"));
        // What anybody puts at the name the published file had is theirs.
        if (free) {
            QVERIFY(fixtures::writeAll(temporary.fileName(), "somebody's"));
            expected << QFileInfo(temporary.fileName()).fileName();
        }
    }
    if (free)
        QCOMPARE(fixtures::readAll(folder + "/temporary"), QByteArray("temporary bytes"));

    {
        platform::StagedFile staged;
        QVERIFY(staged.create(folder, platform::StagingKind::Mix));
        QVERIFY(::write(staged.fd(), "staged bytes", 12) == 12);
        QVERIFY(staged.setPublishedMode());
        QVERIFY(occupy(folder + "/staged file"));
        QCOMPARE(staged.publish(folder + "/staged file"), free);
        QVERIFY(stillThere(folder + "/staged file"));
    }
    if (free)
        QCOMPARE(fixtures::readAll(folder + "/staged file"), QByteArray("staged bytes"));

    {
        platform::StagedFolder staged;
        QVERIFY2(staged.create(folder, platform::StagingKind::BundleCopy), std::strerror(errno));
        QFile inside;
        platform::UserFileRequest making;
        making.access = platform::UserFileRequest::Access::Write;
        making.create = platform::UserFileRequest::Create::New;
        QVERIFY(staged.openFile("inner/manifest.json", making, inside));
        QVERIFY(inside.write("{}") == 2);
        inside.close();
        QVERIFY(staged.setPublishedMode());
        QVERIFY(occupy(folder + "/staged folder"));
        QCOMPARE(staged.publish(folder + "/staged folder"), free && foldersMove);
        QVERIFY(stillThere(folder + "/staged folder"));
    }
    if (free && foldersMove)
        QCOMPARE(fixtures::readAll(folder + "/staged folder/inner/manifest.json"), QByteArray("{}"));
    else if (free)
        expected.removeOne("staged folder");

    expected.sort();
    QTRY_COMPARE(entries(folder), expected);
}

void FatVolumesTest::failedFolderSyncTakesTheNameBack_data()
{
    QTest::addColumn<QString>("volume");
    addVolumeRows();
}

// A name given without a link, and a move: when the folder cannot be synced
// afterwards, the new name is free again and the bytes are back under their
// former name.
void FatVolumesTest::failedFolderSyncTakesTheNameBack()
{
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    QVERIFY(fixtures::writeAll(folder + "/from", "moved bytes"));
    fixtures::DurableRecorder recorder(folder);
    recorder.failAt("folder-sync .", EIO);
    QString error;
    QVERIFY(!platform::moveWithoutReplace(folder + "/from", folder + "/moved", &error));
    QCOMPARE(error, QStringLiteral("Input/output error"));
    QCOMPARE(fixtures::readAll(folder + "/from"), QByteArray("moved bytes"));

    recorder.failAt("folder-sync .", EIO);
    {
        QTemporaryFile temporary(folder + "/.staging-XXXXXX");
        QVERIFY(temporary.open());
        QVERIFY(temporary.write("temporary bytes") == 15);
        QVERIFY(!platform::publishWithoutReplace(temporary, folder + "/temporary", &error));
        QCOMPARE(error, QStringLiteral("Input/output error"));
        QVERIFY(temporary.exists());
        QCOMPARE(fixtures::readAll(temporary.fileName()), QByteArray("temporary bytes"));
    }
    QTRY_COMPARE(entries(folder), QStringList{"from"});
}

void FatVolumesTest::unnamedFileIsMadeOffTheVolume_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<bool>("localFolder");
    addVolumeRows([](const QString& name) {
        QTest::addRow("%s, then a local folder", qPrintable(name)) << name << true;
        QTest::addRow("%s alone", qPrintable(name)) << name << false;
    });
}

// The volume cannot make a file without a name: it is made in the next
// folder given, on that folder's volume, or else in memory; nothing is ever
// named on the volume.
void FatVolumesTest::unnamedFileIsMadeOffTheVolume()
{
    QFETCH(bool, localFolder);
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    const QString local = m_dir.filePath("unnamed");
    QVERIFY(QDir().mkpath(local));
    const int fd = platform::openUnnamedFile(localFolder ? QStringList{folder, local} : QStringList{folder});
    QVERIFY(fd >= 0);
    QFile file;
    QVERIFY(file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle));
    QVERIFY(file.write("decrypted bytes") == 15 && file.flush() && file.seek(0));
    QCOMPARE(file.readAll(), QByteArray("decrypted bytes"));
    struct stat held {};
    struct stat there {};
    QCOMPARE(::fstat(fd, &held), 0);
    QCOMPARE(held.st_nlink, nlink_t(0));
    QCOMPARE(::stat(QFile::encodeName(local).constData(), &there), 0);
    const QString shown = QFile::symLinkTarget(platform::descriptorPath(fd));
    if (localFolder)
        QVERIFY2(held.st_dev == there.st_dev && shown.startsWith(local + "/#"), qPrintable(shown));
    else
        QVERIFY2(shown.startsWith("/memfd:"), qPrintable(shown));
    QCOMPARE(entries(folder), QStringList());
    QCOMPARE(entries(local), QStringList());
}

fixtures::VaultHome* FatVolumesTest::vaultReceiver()
{
    if (!m_stub) {
        m_stub = std::make_unique<fixtures::VaultStub>();
        if (m_stub->running())
            m_receiver = fixtures::enrolledHome(*m_stub);
    }
    if (!m_receiver)
        QTest::qFail("the vault stub did not start (python3-nacl missing?)", __FILE__, __LINE__);
    return m_receiver.get();
}

fixtures::VaultRun FatVolumesTest::download(const QByteArray& archive, const QString& destination)
{
    const QString id = m_stub->offerSession(fixtures::deviceOf(*m_receiver), archive, {{"kind", "recording"}});
    return m_receiver->vault({{"action", "download"}, {"sessionId", id}, {"destination", destination}});
}

void FatVolumesTest::downloadsASession_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("layout");
    addVolumeRows([](const QString& volume) {
        for (const QString layout : {"one file", "two files", "a file in a folder"})
            QTest::addRow("%s %s", qPrintable(volume), qPrintable(layout)) << volume << layout;
    });
}

// A vault download onto the volume appears whole, or, where the volume
// loses what a folder holds when it renames the folder (FAT through
// fusefat), is refused before anything is fetched, saying so, and leaves
// nothing there.
void FatVolumesTest::downloadsASession()
{
    QFETCH(QString, volume);
    QFETCH(QString, layout);
    const QString folder = folderOnVolume();
    if (folder.isEmpty())
        return;
    fixtures::VaultHome* receiver = vaultReceiver();
    if (!receiver)
        return;
    QList<QPair<QByteArray, QByteArray>> files{{"take.wav", QByteArray(70000, 't')}};
    if (layout == "two files")
        files << QPair<QByteArray, QByteArray>{"manifest.json", "{}"};
    if (layout == "a file in a folder")
        files = {{"tracks/take.wav", QByteArray(70000, 't')}};
    const qsizetype before = m_stub->requests().size();
    const fixtures::VaultRun run = download(fixtures::archiveOf(files), folder + "/Hesk Session.hesk");
    if (volume == "FAT16") {
        QCOMPARE(run.err, QByteArray("Cannot download onto this volume: it loses what a folder holds when it renames "
                                     "the folder (as FAT mounted through fusefat does), so no session could appear "
                                     "there whole. Choose a folder on another volume.\n"));
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(m_stub->requests().size(), before);
        QTRY_COMPARE(entries(folder), QStringList());
        return;
    }
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.out, QByteArray("Session decrypted and downloaded without overwriting existing files.\n"));
    for (const auto& [path, content] : files)
        QCOMPARE(fixtures::readAll(folder + "/Hesk Session.hesk/" + QString::fromUtf8(path)), content);
    QTRY_COMPARE(entries(folder), QStringList{"Hesk Session.hesk"});
}

// A download onto a volume that makes no file without a name decrypts into
// one in the temporary folder; when that folder fills up part way, what it
// held goes on in memory and the download succeeds.
void FatVolumesTest::downloadsPastAFullTemporaryFolder()
{
    const Volume& exfat = m_volumes["exFAT"];
    if (!exfat.mounted)
        QSKIP(qPrintable(exfat.skip));
    fixtures::VaultHome* receiver = vaultReceiver();
    if (!receiver)
        return;
    // The installation's temporary folder, on a volume of its own of 512 KiB.
    const fixtures::SmallVolume temporary(receiver->path("tmp"), "size=512k");
    if (!temporary.mounted())
        QSKIP(qPrintable(temporary.skip));
    const QString folder = QDir(exfat.mountPoint).filePath(QStringLiteral("t%1").arg(++m_folders));
    QVERIFY(QDir().mkpath(folder));
    QByteArray content(2500000, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 % 251);
    const fixtures::VaultRun downloaded =
        download(fixtures::archiveOf({{"take.wav", content}}), folder + "/Hesk Session.hesk");
    QCOMPARE(downloaded.err, QByteArray());
    QCOMPARE(downloaded.exitCode, 0);
    QCOMPARE(fixtures::readAll(folder + "/Hesk Session.hesk/take.wav"), content);
    QTRY_COMPARE(entries(folder), QStringList{"Hesk Session.hesk"});
}

QTEST_GUILESS_MAIN(FatVolumesTest)
#include "tst_fat_volumes.moc"
