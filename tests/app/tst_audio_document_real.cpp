// The document with the real file services and player: generated MP3 and
// FLAC files are opened, written in place and saved as copies, then read back
// by the open service and by ffprobe; the playback glue runs on a real file.

#include <QAudioBuffer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/open_file.h"
#include "playback/media_player.h"
#include "document_fixtures.h"
#include "open_fixtures.h"

namespace {

// The container's tags as ffprobe reports them, lower-cased keys.
QVariantMap probeTags(const QString& path)
{
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of", "json", path});
    if (!probe.waitForFinished(30000))
        return {};
    const QVariantMap tags = QJsonDocument::fromJson(probe.readAllStandardOutput())
                                 .object()
                                 .value("format")
                                 .toObject()
                                 .value("tags")
                                 .toObject()
                                 .toVariantMap();
    QVariantMap lower;
    for (auto it = tags.begin(); it != tags.end(); ++it)
        lower.insert(it.key().toLower(), it.value());
    return lower;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

}  // namespace

class AudioDocumentRealTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString render(const QString& name, const QStringList& codec)
    {
        const QString path = fixtures::renderTone(m_dir.path(), name, codec);
        return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
    }

private slots:
    void initTestCase()
    {
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
    }

    void writeAndSaveCopyEndToEnd_data()
    {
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
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.requestFiles(QVariantList{QUrl::fromLocalFile(path)});
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"open", true}));
        QCOMPARE(document.status(), QString("Ready to edit."));
        QCOMPARE(document.filePath(), path);
        QVERIFY(document.technical().value("durationMs").toLongLong() > 900);

        // Write in place without a confirmation, with the default backup.
        document.setSetting("confirmWrite", false);
        QVERIFY(document.setField("title", "Real Title"));
        QVERIFY(document.setField("artist", "Real Artist"));
        document.requestWriteMetadata();
        QCOMPARE(document.status(), QString("Preparing a protected metadata write…"));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"write", true}));
        QVERIFY2(document.status().startsWith("Metadata written. Original backup: "), qPrintable(document.error()));
        QVERIFY(QFileInfo::exists(document.lastBackupPath()));
        QVERIFY(!document.dirty());
        QCOMPARE(document.fields().value("title").toString(), QString("Real Title"));
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(path));

        const sablecrest::FileResult reread = sablecrest::openAudioFile(path, sablecrest::makeCancelToken());
        QVERIFY(reread.ok);
        QCOMPARE(reread.snapshot.values.value("title").toString(), QString("Real Title"));
        QCOMPARE(reread.snapshot.values.value("artist").toString(), QString("Real Artist"));
        const QVariantMap tags = probeTags(path);
        QCOMPARE(tags.value("title").toString(), QString("Real Title"));
        QCOMPARE(tags.value("artist").toString(), QString("Real Artist"));

        // Save an edited copy: it becomes current and takes the list entry.
        QVERIFY(document.setField("album", "Copy Album"));
        const QUrl copy = document.suggestedCopyUrl();
        QCOMPARE(copy.fileName(), QFileInfo(path).completeBaseName() + " - edited." + QFileInfo(path).suffix());
        document.saveCopy(copy);
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", true}));
        QCOMPARE(document.status(), QString("Saved a new copy. The original was preserved."));
        QCOMPARE(document.filePath(), copy.toLocalFile());
        QCOMPARE(document.files().size(), 1);
        QCOMPARE(document.files().first().toMap().value("path").toString(), copy.toLocalFile());
        QCOMPARE(probeTags(copy.toLocalFile()).value("album").toString(), QString("Copy Album"));
        QCOMPARE(probeTags(copy.toLocalFile()).value("title").toString(), QString("Real Title"));
        QVERIFY(!probeTags(path).contains("album"));

        // A copy onto an existing name is refused by the service.
        QVERIFY(document.setField("album", "Again"));
        document.saveCopy(QUrl::fromLocalFile(path));
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"save", false}));
        QCOMPARE(document.status(), QString("Could not save the file."));
        QVERIFY2(document.error().startsWith("Choose a new filename"), qPrintable(document.error()));
        QCOMPARE(document.filePath(), copy.toLocalFile());
    }

    void emptyWriteGuardOnRealFile()
    {
        const QString path = render("guard.flac", {"-c:a", "flac", "-metadata", "title=Only"});
        QVERIFY(!path.isEmpty());
        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.requestFiles(QVariantList{QUrl::fromLocalFile(path)});
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"open", true}));
        QCOMPARE(document.fields().value("title").toString(), QString("Only"));
        document.setSetting("confirmWrite", false);
        document.setSetting("verifyAfterWrite", false);
        document.setSetting("backupBeforeWrite", false);

        // The document's guard stops the request before any job.
        QVERIFY(document.setField("title", " "));
        document.requestWriteMetadata();
        QCOMPARE(document.status(), QString("Write blocked."));
        QVERIFY(!document.busy());
        // With the setting off the service's own guard is off too.
        document.setSetting("preventEmptyWrite", false);
        document.requestWriteMetadata();
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"write", true}));
        QCOMPARE(document.status(), QString("Metadata written to the current file."));
        QVERIFY(document.lastBackupPath().isEmpty());
        QCOMPARE(sablecrest::openAudioFile(path, sablecrest::makeCancelToken()).snapshot.values.value("title"),
                 QVariant(" "));
    }

    void playbackGlue()
    {
        const QString path = render("play.mp3", {"-c:a", "libmp3lame", "-b:a", "96k"});
        const QString preview = render("preview.flac", {"-c:a", "flac"});
        QVERIFY(!path.isEmpty() && !preview.isEmpty());

        // Without a file the preview flag is set but nothing is played.
        {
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
        QVERIFY(waitFor([&] { return document.seekable() && document.duration() > 0; }));
        const qlonglong duration = document.duration();

        document.seek(-500);
        QCOMPARE(document.position(), 0);
        document.seek(duration + 10000);
        QCOMPARE(document.position(), duration);
        document.seek(0);

        // Play: the spectrum fills while playing and visible, and clears on pause.
        QSignalSpy spectrum(&document, &AudioDocument::spectrumChanged);
        document.togglePlayback();
        QVERIFY(waitFor([&] { return document.playing(); }));
        QVERIFY(waitFor([&] { return document.spectrumAvailable(); }, 5000));
        QCOMPARE(document.bands().size(), 24);
        for (const QVariant& band : document.bands())
            QVERIFY(band.toDouble() >= 0.0 && band.toDouble() <= 1.0);

        document.setSetting("showSpectrum", false);
        QVERIFY(document.bands().isEmpty());
        QVERIFY(!document.spectrumAvailable());
        document.setSetting("showSpectrum", true);
        QVERIFY(waitFor([&] { return document.spectrumAvailable(); }, 5000));

        // An output change pauses playback once; while paused it does nothing.
        auto* devices = document.findChild<QMediaDevices*>();
        QVERIFY(devices);
        QMetaObject::invokeMethod(devices, "audioOutputsChanged");
        QVERIFY(waitFor([&] { return document.paused(); }));
        QCOMPARE(document.status(), QString("Playback paused because the audio output changed."));
        QVERIFY(document.bands().isEmpty());
        QVERIFY(!document.spectrumAvailable());
        document.setStatus("Unrelated.", QString());
        QMetaObject::invokeMethod(devices, "audioOutputsChanged");
        QCOMPARE(document.status(), QString("Unrelated."));

        // A processed preview replaces the file as the player's source, and back.
        document.setPreviewSource(preview);
        QVERIFY(document.processedPreview());
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(preview));
        QVERIFY(!document.playing());
        document.setPreviewSource(QString());
        QVERIFY(!document.processedPreview());
        QCOMPARE(document.player().source(), QUrl::fromLocalFile(path));

        // While busy, transport commands are refused.
        QVERIFY(waitFor([&] { return document.seekable(); }));
        document.setExternalBusy(true);
        document.togglePlayback();
        QVERIFY(!document.playing());
        document.seek(500);
        QCOMPARE(document.position(), 0);
        document.setExternalBusy(false);

        // Played to its end through the null sink: every block of the one
        // second tone reaches the tap, the spectrum shows on the way and is
        // cleared when playback stops by itself.
        QSignalSpy buffers(&document.player(), &sablecrest::MediaPlayer::audioBufferReceived);
        bool bandsShown = false;
        connect(&document, &AudioDocument::spectrumChanged, this,
                [&] { bandsShown = bandsShown || document.spectrumAvailable(); });
        document.togglePlayback();
        QVERIFY(waitFor([&] { return document.playing(); }));
        QVERIFY(waitFor([&] { return !document.playing() && !document.paused(); }, 10000));
        QVERIFY(bandsShown);
        QVERIFY(document.bands().isEmpty());
        QVERIFY(!document.spectrumAvailable());
        qint64 frames = 0;
        int rate = 0;
        for (const QList<QVariant>& received : buffers) {
            const auto buffer = received.at(0).value<QAudioBuffer>();
            frames += buffer.frameCount();
            rate = buffer.format().sampleRate();
        }
        QVERIFY(buffers.size() > 10);
        QCOMPARE(rate, 48000);
        QVERIFY2(qAbs(frames - 48000) < 48000 / 20, qPrintable(QString::number(frames)));
    }
};

QTEST_MAIN(AudioDocumentRealTest)
#include "tst_audio_document_real.moc"
