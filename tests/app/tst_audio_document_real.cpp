// The document with the real file services and player: generated MP3, FLAC
// and M4A files are opened, written in place and saved as copies, then read
// back by the open service, ffprobe, mutagen and metaflac; pictures and LRC
// files go in and out through the side-file jobs; the playback glue runs on a
// real file.

#include <QAudioBuffer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/filename_preview.h"
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "playback/media_player.h"
#include "document_fixtures.h"
#include "open_fixtures.h"
#include "png_fixtures.h"

namespace {

// The container's tags as ffprobe reports them, lower-cased keys.
QVariantMap probeTags(const QString& path)
{
    // Errors alone are logged and the JSON goes to standard output, so the output can be parsed as
    // it is.
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of", "json", path});
    // This is also false when ffprobe could not be started. The caller then gets an empty map, and
    // its comparisons with expected tags fail.
    if (!probe.waitForFinished(30000))
        return {};
    // A level missing from the JSON turns into an empty object, so a file without tags ends as an
    // empty map and needs no check of its own.
    const QVariantMap tags = QJsonDocument::fromJson(probe.readAllStandardOutput())
                                 .object()
                                 .value("format")
                                 .toObject()
                                 .value("tags")
                                 .toObject()
                                 .toVariantMap();
    // Containers differ in the case of their keys, for example TITLE in FLAC and title in MP3.
    // Lower-casing lets one lookup serve both; of two keys that differ only in case, the later one
    // stays.
    QVariantMap lower;
    for (auto it = tags.begin(); it != tags.end(); ++it)
        lower.insert(it.key().toLower(), it.value());
    return lower;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    // Runs the event loop while it waits, which the document needs to receive results from its
    // jobs and its player. It returns as soon as the condition holds, and false after the timeout.
    return QTest::qWaitFor(condition, timeoutMs);
}

}  // namespace

// Tests here share one folder but no document: each renders a short tone with ffmpeg, opens it in
// an AudioDocument of its own and follows the jobs through operationFinished. Results are then
// read from disk by other tools, so that a mistake shared by the writer and the reader of the
// program would still show.
class AudioDocumentRealTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so files of earlier tests remain. A new test needs file
    // names of its own.
    QTemporaryDir m_dir;

    // Returns the canonical path, because the tests compare it with paths the document reports,
    // and a temporary folder reached through a link would spell them differently. A failed
    // rendering gives an empty string.
    QString render(const QString& name, const QStringList& codec)
    {
        const QString path = fixtures::renderTone(m_dir.path(), name, codec);
        return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
    }

private slots:
    void initTestCase()
    {
        // Set before the first document, and with it the first player, is created.
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
    }

    void writeAndSaveCopyEndToEnd_data()
    {
        // The codec column holds the ffmpeg output arguments for the row.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("codec");
        QTest::newRow("mp3") << "tone.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "128k"};
        QTest::newRow("flac") << "tone.flac" << QStringList{"-c:a", "flac"};
    }

    void writeAndSaveCopyEndToEnd()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, codec);
        const QString path = render(name, codec);
        QVERIFY2(!path.isEmpty(), "ffmpeg could not render the fixture");

        AudioDocument document(nullptr, false);
        // One spy serves the whole test. It is connected before the first request, and each job is
        // waited for before the next one starts.
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.requestFiles(QVariantList{QUrl::fromLocalFile(path)});
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"open", true}));
        QCOMPARE(document.status(), QString("Ready to edit."));
        QCOMPARE(document.filePath(), path);
        // The tone lasts about a second. The bound is loose because encoders may change the length
        // a little.
        QVERIFY(document.technical().value("durationMs").toLongLong() > 900);

        // Write in place without a confirmation, with the default backup.
        document.setSetting("confirmWrite", false);
        QVERIFY(document.setField("title", "Real Title"));
        QVERIFY(document.setField("artist", "Real Artist"));
        // With confirmWrite off the request starts the job directly, without the step through
        // confirmWriteMetadata().
        document.requestWriteMetadata();
        QCOMPARE(document.status(), QString("Preparing a protected metadata write…"));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"write", true}));
        // Only the start of the status is fixed, since the path of the backup follows it. On
        // failure the document's error is printed.
        QVERIFY2(document.status().startsWith("Metadata written. Original backup: "), qPrintable(document.error()));
        QVERIFY(QFileInfo::exists(document.lastBackupPath()));
        // After a write the draft counts as clean and the player has the written file as its
        // source again.
        QVERIFY(!document.dirty());
        QCOMPARE(document.fields().value("title").toString(), QString("Real Title"));
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(path));

        // Opens the file again apart from the document, so the values come from disk and not from
        // a draft still in memory.
        const sablecrest::FileResult reread = sablecrest::openAudioFile(path, sablecrest::makeCancelToken());
        QVERIFY(reread.ok);
        QCOMPARE(reread.snapshot.values.value("title").toString(), QString("Real Title"));
        QCOMPARE(reread.snapshot.values.value("artist").toString(), QString("Real Artist"));
        const QVariantMap tags = probeTags(path);
        QCOMPARE(tags.value("title").toString(), QString("Real Title"));
        QCOMPARE(tags.value("artist").toString(), QString("Real Artist"));

        // Save an edited copy: it becomes current and takes the list entry.
        QVERIFY(document.setField("album", "Copy Album"));
        // The suggestion puts a mark before the suffix: tone.mp3 becomes tone - edited.mp3.
        const QUrl copy = document.suggestedCopyUrl();
        QCOMPARE(copy.fileName(), QFileInfo(path).completeBaseName() + " - edited." + QFileInfo(path).suffix());
        document.saveCopy(copy);
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", true}));
        QCOMPARE(document.status(), QString("Saved a new copy. The original was preserved. This window now edits the "
                                            "copy, %1.")
                                        .arg(copy.fileName()));
        QCOMPARE(document.filePath(), copy.toLocalFile());
        // Still one entry: the copy replaces the original in the list and is not added beside it.
        QCOMPARE(document.files().size(), 1);
        QCOMPARE(document.files().first().toMap().value("path").toString(), copy.toLocalFile());
        QCOMPARE(probeTags(copy.toLocalFile()).value("album").toString(), QString("Copy Album"));
        // The title was written to the original earlier, so the copy must carry it along with the
        // new album.
        QCOMPARE(probeTags(copy.toLocalFile()).value("title").toString(), QString("Real Title"));
        // The album was edited after the write, so it belongs to the copy and must not have
        // reached the original.
        QVERIFY(!probeTags(path).contains("album"));

        // A copy onto an existing name is refused by the service.
        QVERIFY(document.setField("album", "Again"));
        // The original still exists under this name. The refusal also leaves the copy as the
        // current file.
        document.saveCopy(QUrl::fromLocalFile(path));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", false}));
        QCOMPARE(document.status(), QString("Could not save the file."));
        QVERIFY2(document.error().startsWith("Choose a new filename"), qPrintable(document.error()));
        QCOMPARE(document.filePath(), copy.toLocalFile());
    }

    // The copy becomes the current file, as the status says. When the folder
    // it went into is deleted and made again, a second copy into it is
    // refused for what happened: the copy is gone, and the original it was
    // saved from is there to open again (not as a link, nor with advice to
    // open the copy where it is now, which is nowhere); with a current file
    // that is there, a copy goes into the folder made again.
    void saveCopyIntoAFolderMadeAgain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("codec");
        QTest::newRow("mp3") << "again.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "128k"};
        QTest::newRow("flac") << "again.flac" << QStringList{"-c:a", "flac"};
    }
    void saveCopyIntoAFolderMadeAgain()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, codec);
        const QString song = render(name, codec);
        QVERIFY2(!song.isEmpty(), "ffmpeg could not render the fixture");
        // The suffix is part of the folder name, again-mp3 and again-flac, so the two rows do not
        // share a folder.
        const QString folder = m_dir.filePath(QFileInfo(name).completeBaseName() + "-" + QFileInfo(name).suffix());
        const QString suffix = QStringLiteral(".") + QFileInfo(name).suffix();
        QVERIFY(QDir().mkpath(folder));

        AudioDocument document(nullptr, false);
        QVERIFY(fixtures::openAndWait(document, song));
        // Kept now, because saving makes the copy current and the error below has to name this
        // path.
        const QString original = document.filePath();
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.saveCopy(QUrl::fromLocalFile(folder + "/one" + suffix));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", true}));
        QCOMPARE(document.filePath(), folder + "/one" + suffix);
        QCOMPARE(document.status(), "Saved a new copy. The original was preserved. This window now edits the copy, one"
                                        + suffix + ".");

        // The folder is there again afterwards, but the current file one is not. The next save
        // therefore fails over its source, although its destination could be written.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QDir().mkpath(folder));
        document.saveCopy(QUrl::fromLocalFile(folder + "/two" + suffix));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", false}));
        QCOMPARE(document.status(), QString("Could not save the file."));
        // Both paths go into one arg() call, which fills the two places in a single pass. A
        // percent sign inside the first path cannot be taken for a placeholder.
        QCOMPARE(document.error(),
                 QString("The copy %1 is gone: it was moved or deleted. Open the original, %2, again to go on.")
                     .arg(folder + "/one" + suffix, original));
        // Hidden files are listed too, so a temporary file left by the refused save would be
        // noticed.
        QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());

        QVERIFY(fixtures::openAndWait(document, song));
        // The spy has recorded the end of the open as well. It is cleared so that the next wait
        // sees the save.
        finished.clear();
        document.saveCopy(QUrl::fromLocalFile(folder + "/two" + suffix));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", true}));
        // The new copy must be the only file in the folder, with nothing left over from staging
        // it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"two" + suffix});
    }

    // A PNG imported into an MP3 is written as a front cover that mutagen
    // reads back byte for byte, and extraction gives the same bytes back.
    void pictureImportWriteAndExtract()
    {
        const QString path = render("cover.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Cover"});
        QVERIFY(!path.isEmpty());
        // The bytes are kept in memory as the reference for the written frame and for the
        // extracted file.
        const QByteArray png = fixtures::solidPng(24, 16);
        const QString image = m_dir.filePath("cover.png");
        QVERIFY(fixtures::writeAll(image, png));

        AudioDocument document(nullptr, false);
        QVERIFY(fixtures::openAndWait(document, path));
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(document.artworkWritable());
        // The file starts without pictures, so the single entry further down can only come from
        // the import.
        QVERIFY(document.artwork().isEmpty());
        document.importArtwork(QUrl::fromLocalFile(image));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-import", true}));
        QCOMPARE(document.status(), QString("Artwork added to the draft. Review before writing or saving."));
        QCOMPARE(document.artwork().size(), 1);
        // The size is that of the encoded PNG in bytes, not of its pixels.
        QCOMPARE(document.artwork().first().toMap().value("size").toLongLong(), png.size());
        QVERIFY(fixtures::writeDraft(document, finished));

        // The picture is passed as base64 because JSON cannot carry raw bytes. All picture frames
        // are listed, so a second one would fail the count.
        const QVariantList frames =
            fixtures::mutagenJson("print(json.dumps([{'type': int(f.type), 'mime': f.mime, 'data': base64.b64encode(f.data).decode()}"
                        " for f in ID3(sys.argv[1]).getall('APIC')]))",
                        path)
                .toList();
        QCOMPARE(frames.size(), 1);
        // Picture type 3 is the front cover in ID3.
        QCOMPARE(frames.first().toMap().value("type").toInt(), 3);
        QCOMPARE(frames.first().toMap().value("mime").toString(), QString("image/png"));
        QCOMPARE(QByteArray::fromBase64(frames.first().toMap().value("data").toByteArray()), png);

        // The written file's picture, as reopened by the write, comes back out.
        QCOMPARE(document.artwork().size(), 1);
        // Extraction goes to a new name, so the comparison cannot read the imported image by
        // mistake.
        const QString extracted = m_dir.filePath("extracted.png");
        document.extractArtwork(0, QUrl::fromLocalFile(extracted));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-extract", true}));
        QCOMPARE(document.status(), "Artwork extracted to " + QFileInfo(extracted).absoluteFilePath());
        QCOMPARE(fixtures::readAll(extracted), png);
    }

    void providerWrittenAndReadBack_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("codec");
        QTest::addColumn<QString>("script");  // prints the provider values as a JSON list
        // In ID3 a custom field is a TXXX frame with the name as its description. The script
        // collects the values of all frames of that name, so a duplicate frame would lengthen the
        // list.
        QTest::newRow("mp3") << "provider.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "128k"}
                             << "print(json.dumps([v for f in ID3(sys.argv[1]).getall('TXXX:KARAOKE_PROVIDER')"
                                " for v in f.text]))";
        // A missing field gives an empty list, so the test fails in its comparison and not with a
        // Python error.
        QTest::newRow("flac") << "provider.flac" << QStringList{"-c:a", "flac"}
                              << "print(json.dumps(mutagen.File(sys.argv[1]).tags.get('KARAOKE_PROVIDER', [])))";
        // MP4 keeps custom fields as freeform atoms, whose values mutagen returns as bytes. They
        // are decoded before they go into JSON.
        QTest::newRow("m4a") << "provider.m4a" << QStringList{"-c:a", "aac", "-b:a", "96k"}
                             << "print(json.dumps([bytes(v).decode() for v in mutagen.File(sys.argv[1]).tags"
                                ".get('----:com.apple.iTunes:KARAOKE_PROVIDER', [])]))";
    }

    // The provider code is staged as a custom field and written under its
    // one name; other tools read it back.
    void providerWrittenAndReadBack()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, codec);
        QFETCH(QString, script);
        const QString path = render(name, codec + QStringList{"-metadata", "title=Provider"});
        QVERIFY2(!path.isEmpty(), "ffmpeg could not render the fixture");

        AudioDocument document(nullptr, false);
        QVERIFY(fixtures::openAndWait(document, path));
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(document.karaokeProviderWritable());
        QVERIFY(document.karaokeProvider().isEmpty());
        // The code is trimmed and upper-cased when it is set: " sc " becomes "SC", already in the
        // draft and before any write.
        QVERIFY(document.setKaraokeProvider(" sc "));
        QCOMPARE(document.karaokeProvider(), QString("SC"));
        QVERIFY(fixtures::writeDraft(document, finished));
        // Checked again because the document now shows what the write left in the file. The clean
        // draft shows that nothing remains staged.
        QCOMPARE(document.karaokeProvider(), QString("SC"));
        QVERIFY(!document.dirty());

        // Comparing the whole list also proves that there is exactly one value.
        QCOMPARE(fixtures::mutagenJson(script, path).toStringList(), QStringList{"SC"});
        // metaflac prints the field name as it is stored, so this also checks the upper case of
        // the name, which mutagen ignores when it looks up a FLAC tag.
        if (name.endsWith(".flac")) {
            QProcess metaflac;
            metaflac.start("metaflac", {"--show-tag=KARAOKE_PROVIDER", path});
            QVERIFY(metaflac.waitForFinished(30000));
            QCOMPARE(metaflac.readAllStandardOutput(), QByteArray("KARAOKE_PROVIDER=SC\n"));
        }
        const sablecrest::FileResult reread = sablecrest::openAudioFile(path, sablecrest::makeCancelToken());
        QVERIFY(reread.ok);
        QCOMPARE(sablecrest::karaokeProviderValues(reread.snapshot.values, reread.snapshot.metadata),
                 QVariantList{"SC"});
    }

    // An LRC file imported and staged is written as synchronized lyrics in
    // milliseconds, and exported again to the same bytes.
    void lrcImportWriteAndExport()
    {
        const QString path = render("lyrics.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Lyrics"});
        QVERIFY(!path.isEmpty());
        // The text has the form the exporter writes: three-digit fractions, no header lines and a
        // line break at the end. The export could not match it byte for byte otherwise.
        const QByteArray lrc("[00:00.250]Harbour lights\n[00:00.500]Call me home\n[01:02.075]Last line\n");
        const QString source = m_dir.filePath("lyrics.lrc");
        QVERIFY(fixtures::writeAll(source, lrc));

        AudioDocument document(nullptr, false);
        QVERIFY(fixtures::openAndWait(document, path));
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVERIFY(document.lyricsWritable());
        document.importLrc(QUrl::fromLocalFile(source));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"lyrics-import", true}));
        QCOMPARE(document.lyricImport().value("cues").toList().size(), 3);
        // The offset is asked for, but the file has no offset header, so the times stay as they
        // are.
        QVERIFY2(document.stageLrc("eng", "", true, true), qPrintable(document.error()));
        QVERIFY(fixtures::writeDraft(document, finished));

        // mutagen gives the cues of a SYLT frame as pairs of text and time, in that order.
        const QVariantList frames =
            fixtures::mutagenJson("print(json.dumps([{'format': f.format, 'type': f.type, 'lang': f.lang,"
                        " 'cues': [[t, ms] for t, ms in f.text]} for f in ID3(sys.argv[1]).getall('SYLT')]))",
                        path)
                .toList();
        QCOMPARE(frames.size(), 1);
        const QVariantMap frame = frames.first().toMap();
        QCOMPARE(frame.value("format").toInt(), 2);  // milliseconds
        QCOMPARE(frame.value("type").toInt(), 1);  // lyrics
        QCOMPARE(frame.value("lang").toString(), QString("eng"));
        // The third time is 1 minute and 2.075 seconds: 62 * 1000 + 75 = 62075. Cues after the
        // first carry a leading line break, which staging has added.
        QCOMPARE(frame.value("cues").toList(),
                 (QVariantList{QVariantList{"Harbour lights", 250}, QVariantList{"\nCall me home", 500},
                               QVariantList{"\nLast line", 62075}}));

        // The written record, as reopened by the write, goes out again.
        QCOMPARE(document.lyrics().size(), 1);
        const QString exported = m_dir.filePath("again.lrc");
        document.exportLrc(0, QUrl::fromLocalFile(exported));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"lyrics-export", true}));
        QCOMPARE(document.status(), "Lyrics exported to " + QFileInfo(exported).absoluteFilePath());
        // Equal bytes mean that the export has dropped those leading line breaks and turned 62075
        // back into 01:02.075.
        QCOMPARE(fixtures::readAll(exported), lrc);
    }

    // The guard stops only a write that would clear every standard field of
    // a file that holds one: a file without any gets a picture, lyrics or a
    // custom field written, and other tools read them back.
    void emptyWriteGuardOnRealFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("codec");
        QTest::addColumn<QString>("edit");  // "custom", "picture", "lyrics" or "blank title"
        QTest::addColumn<bool>("guard");
        QTest::addColumn<QString>("script");  // prints what the file holds as a JSON list; empty: blocked
        QTest::addColumn<QStringList>("expected");

        // A map_metadata value of -1 keeps ffmpeg from copying any tags of its input, so the file
        // starts without standard fields.
        const QStringList untaggedMp3{"-c:a", "libmp3lame", "-b:a", "128k", "-map_metadata", "-1"};
        const QStringList untaggedFlac{"-c:a", "flac", "-map_metadata", "-1"};
        const QStringList taggedMp3{"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Only"};
        const QStringList taggedFlac{"-c:a", "flac", "-metadata", "title=Only"};
        // The placeholder takes the name of the field, which lets the custom field and the title
        // rows share one script.
        const QString flacTag = "print(json.dumps(mutagen.File(sys.argv[1]).tags.get('%1', [])))";
        // The guard is on in this row and in the other untagged ones. They must still be written,
        // because there is no standard field to lose.
        QTest::newRow("untagged mp3, custom field")
            << "untagged-custom.mp3" << untaggedMp3 << "custom" << true
            << "print(json.dumps([v for f in ID3(sys.argv[1]).getall('TXXX:SESSION') for v in f.text]))"
            << QStringList{"Harbour"};
        QTest::newRow("untagged mp3, picture")
            << "untagged-picture.mp3" << untaggedMp3 << "picture" << true
            << "print(json.dumps([f.mime for f in ID3(sys.argv[1]).getall('APIC')]))" << QStringList{"image/png"};
        QTest::newRow("untagged mp3, lyrics")
            << "untagged-lyrics.mp3" << untaggedMp3 << "lyrics" << true
            << "print(json.dumps([f.text for f in ID3(sys.argv[1]).getall('USLT')]))" << QStringList{"Quiet words"};
        QTest::newRow("untagged flac, custom field") << "untagged-custom.flac" << untaggedFlac << "custom" << true
                                                     << flacTag.arg("SESSION") << QStringList{"Harbour"};
        // The title is the only standard field of this file, so blanking it clears them all. The
        // empty script marks the row as blocked, and its expected list is not used.
        QTest::newRow("tagged mp3, every field cleared")
            << "guard.mp3" << taggedMp3 << "blank title" << true << QString() << QStringList();
        QTest::newRow("tagged flac, every field cleared")
            << "guard.flac" << taggedFlac << "blank title" << true << QString() << QStringList();
        // The same edit with the guard off is written, and the title then holds the single space
        // as its value.
        QTest::newRow("tagged flac, every field cleared, guard off")
            << "unguarded.flac" << taggedFlac << "blank title" << false << flacTag.arg("TITLE") << QStringList{" "};
    }

    void emptyWriteGuardOnRealFile()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, codec);
        QFETCH(QString, edit);
        QFETCH(bool, guard);
        QFETCH(QString, script);
        QFETCH(QStringList, expected);
        const QString path = render(name, codec);
        QVERIFY(!path.isEmpty());
        AudioDocument document(nullptr, false);
        QVERIFY(fixtures::openAndWait(document, path));
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        const bool tagged = edit == QLatin1String("blank title");
        // Confirms the starting point the guard depends on: a tagged file has just its title, an
        // untagged one has no standard field at all.
        for (const QString& key : sablecrest::standardFieldKeys())
            QCOMPARE(document.fields().value(key).toString(), tagged && key == "title" ? QString("Only") : QString());
        // Without confirmation, verification and backup the request leads straight to the job, and
        // the status at the end is the short one that names no backup.
        document.setSetting("confirmWrite", false);
        document.setSetting("verifyAfterWrite", false);
        document.setSetting("backupBeforeWrite", false);
        document.setSetting("preventEmptyWrite", guard);

        if (edit == QLatin1String("custom")) {
            QVERIFY(document.setCustomValues("SESSION", {"Harbour"}));
        } else if (edit == QLatin1String("picture")) {
            // The image is named after the row's audio file, so that rows do not overwrite each
            // other's pictures.
            const QString image = m_dir.filePath(name + ".png");
            QVERIFY(fixtures::writeAll(image, fixtures::solidPng(8, 8)));
            document.importArtwork(QUrl::fromLocalFile(image));
            // The import is a job of its own, and its end has to be taken from the spy before the
            // write is started.
            QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-import", true}));
        } else if (edit == QLatin1String("lyrics")) {
            QVERIFY(document.setLyrics({QVariantMap{
                {"kind", "plain"}, {"language", "eng"}, {"description", ""}, {"text", "Quiet words"}}}));
        } else {
            // A single space is not an empty string, but the guard counts it as cleared.
            QVERIFY(document.setField("title", " "));
        }
        QVERIFY(document.dirty());
        // Read after the edit and before the request. In the blocked rows the file must still have
        // exactly these bytes.
        const QByteArray before = fixtures::readAll(path);
        document.requestWriteMetadata();

        if (script.isEmpty()) {
            // The document's guard stops the request before any job.
            QCOMPARE(document.status(), QString("Write blocked."));
            QCOMPARE(document.error(), QString("Clearing every standard field is blocked in Settings."));
            QVERIFY(!document.busy());
            // This holds because the blocked rows only set a field. No job has run since the spy
            // was connected.
            QVERIFY(finished.isEmpty());
            QCOMPARE(fixtures::readAll(path), before);
            return;
        }
        // Without a confirmation the write starts at once; the service checks
        // the same guard again on its side.
        QVERIFY2(document.busy(), qPrintable(document.status() + " / " + document.error()));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"write", true}));
        QVERIFY2(document.error().isEmpty(), qPrintable(document.error()));
        QCOMPARE(document.status(), QString("Metadata written to the current file."));
        // With backups switched off there must be no path, unlike in the end-to-end test, where
        // the default makes one.
        QVERIFY(document.lastBackupPath().isEmpty());
        QVERIFY(!document.dirty());
        // Whole lists are compared, so an extra value fails as surely as a missing one.
        QCOMPARE(fixtures::mutagenJson(script, path).toStringList(), expected);
    }

    void playbackGlue()
    {
        const QString path = render("play.mp3", {"-c:a", "libmp3lame", "-b:a", "96k"});
        const QString preview = render("preview.flac", {"-c:a", "flac"});
        QVERIFY(!path.isEmpty() && !preview.isEmpty());

        // Without a file the preview flag is set but nothing is played.
        {
            // A separate document in its own scope, gone before the one with a file is created.
            AudioDocument empty(nullptr, false);
            empty.setPreviewSource(preview);
            QVERIFY(empty.processedPreview());
            QCOMPARE(empty.player().source(), QUrl());
            empty.togglePlayback();
            QVERIFY(!empty.playing());
        }

        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.requestFiles(QVariantList{QUrl::fromLocalFile(path)});
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"open", true}));
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(path));
        // The player loads its source asynchronously. Seeking makes sense only once the source is
        // seekable and its length is known.
        QVERIFY(waitFor([&] { return document.seekable() && document.duration() > 0; }));
        const qlonglong duration = document.duration();

        // Positions are held within the file: -500 becomes 0, and ten seconds past the end becomes
        // the duration.
        document.seek(-500);
        QCOMPARE(document.position(), 0);
        document.seek(duration + 10000);
        QCOMPARE(document.position(), duration);
        // Back to the start, so that playback below has the whole tone ahead of it.
        document.seek(0);

        // Play: the spectrum fills while playing and visible, and clears on pause.
        QSignalSpy spectrum(&document, &AudioDocument::spectrumChanged);
        document.togglePlayback();
        QVERIFY(waitFor([&] { return document.playing(); }));
        QVERIFY(waitFor([&] { return document.spectrumAvailable(); }));
        // The number of bands is fixed, and each level is a fraction from 0 to 1.
        QCOMPARE(document.bands().size(), 24);
        for (const QVariant& band : document.bands())
            QVERIFY(band.toDouble() >= 0.0 && band.toDouble() <= 1.0);

        // Switching the setting off clears the bands at once, in the middle of playback. After it
        // is switched on again they return only with new audio, hence the wait.
        document.setSetting("showSpectrum", false);
        QVERIFY(document.bands().isEmpty());
        QVERIFY(!document.spectrumAvailable());
        document.setSetting("showSpectrum", true);
        QVERIFY(waitFor([&] { return document.spectrumAvailable(); }));

        // An output change pauses playback once; while paused it does nothing.
        auto* devices = document.findChild<QMediaDevices*>();
        QVERIFY(devices);
        // The signal is emitted by name on the document's own device watcher, because a test
        // cannot plug in or remove a real output.
        QMetaObject::invokeMethod(devices, "audioOutputsChanged");
        QVERIFY(waitFor([&] { return document.paused(); }));
        QCOMPARE(document.status(), QString("Playback paused because the audio output changed."));
        QVERIFY(document.bands().isEmpty());
        QVERIFY(!document.spectrumAvailable());
        // A marker status: if the second signal were acted on, the pause message would replace it.
        document.setStatus("Unrelated.", QString());
        QMetaObject::invokeMethod(devices, "audioOutputsChanged");
        QCOMPARE(document.status(), QString("Unrelated."));

        // A processed preview replaces the file as the player's source, and back.
        document.setPreviewSource(preview);
        QVERIFY(document.processedPreview());
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(preview));
        // Changing the source does not start playback by itself.
        QVERIFY(!document.playing());
        // An empty path ends the preview and gives the player the current file again.
        document.setPreviewSource(QString());
        QVERIFY(!document.processedPreview());
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(path));

        // While busy, transport commands are refused.
        QVERIFY(waitFor([&] { return document.seekable(); }));
        // The file was just set as the source again, so the wait above lets it load first.
        // Otherwise a refused seek could not be told from one made too early.
        document.setExternalBusy(true);
        document.togglePlayback();
        QVERIFY(!document.playing());
        // The position stays at 0, where it would be 500 if the seek had been accepted.
        document.seek(500);
        QCOMPARE(document.position(), 0);
        document.setExternalBusy(false);

        // Played to its end through the null sink: every block of the one
        // second tone reaches the tap, the spectrum shows on the way and is
        // cleared when playback stops by itself.
        QSignalSpy buffers(&document.player(), &sablecrest::MediaPlayer::audioBufferReceived);
        // Remembers that bands were shown at some moment, since they are empty again by the time
        // playback has ended.
        bool bandsShown = false;
        connect(&document, &AudioDocument::spectrumChanged, this,
                [&] { bandsShown = bandsShown || document.spectrumAvailable(); });
        document.togglePlayback();
        QVERIFY(waitFor([&] { return document.playing(); }));
        // Neither playing nor paused means stopped. Nothing in the test stops the player here, so
        // it must have reached the end of the tone.
        QVERIFY(waitFor([&] { return !document.playing() && !document.paused(); }));
        QVERIFY(bandsShown);
        QVERIFY(document.bands().isEmpty());
        QVERIFY(!document.spectrumAvailable());
        qint64 frames = 0;
        int rate = 0;
        for (const QList<QVariant>& received : buffers) {
            // The first argument of the signal is the decoded buffer. Its frames are added up, and
            // the sample rate of the last buffer is kept for the check below.
            const auto buffer = received.at(0).value<QAudioBuffer>();
            frames += buffer.frameCount();
            rate = buffer.format().sampleRate();
        }
        // More than ten buffers show that the audio arrived in blocks during playback, not in a
        // few large pieces.
        QVERIFY(buffers.size() > 10);
        QCOMPARE(rate, 48000);
        // One second at 48000 Hz is 48000 frames. The tolerance is 48000 / 20 = 2400, so a total
        // from 45601 to 50399 passes, which leaves room for padding added by the encoder.
        QVERIFY2(qAbs(frames - 48000) < 48000 / 20, qPrintable(QString::number(frames)));
    }
};

// As the class is declared in this source file, its moc output is included below to supply the
// meta-object.
QTEST_MAIN(AudioDocumentRealTest)
#include "tst_audio_document_real.moc"
