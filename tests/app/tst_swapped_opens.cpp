// Every route that opens a file a user's folder names, with a FIFO put at
// the file's name at the very moment of the route's open (the open seam of
// platform/user_file.h runs right before open(2)), or standing there from
// the start. Each route must end at once with its own refusal. The routes
// that hand the file to ffmpeg or ffprobe also meet a FIFO swapped in as
// the tool starts, which the tool must never read, and a temporary folder
// where the private name for the tool cannot be made. An open that
// waited for the FIFO would wait for ever: a watchdog lets such a route go
// (by opening both ends of the FIFO) once a generous bound has passed, and
// the row fails.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSysInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/audio_job.h"
#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "bundle/bundle_mix.h"
#include "bundle/bundle_open.h"
#include "check/chapter_copy.h"
#include "check/chapter_track_review.h"
#include "check/structure_check.h"
#include "core/artwork_files.h"
#include "core/audio_digest.h"
#include "core/dff_text.h"
#include "core/lyrics_lrc.h"
#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"
#include "data_command.h"
#include "document/audio_document.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"
#include "playback/media_player.h"
#include "rename/batch_engine.h"
#include "rename/rename_engine.h"
#include "shell/identity_migration.h"
#include "vault/vault_files.h"
#include "../engine/dsd_builder.h"
#include "bundle_fixtures.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"
#include "png_fixtures.h"
#include "process_fixtures.h"

using namespace sablecrest;

namespace {

// Far beyond any of these routes on two loaded cores; only an open that
// waits for the FIFO reaches it.
constexpr std::chrono::seconds kBound{60};

struct Outcome {
    bool ok = false;
    QString message;
};

Outcome outcomeOf(const FileResult& result) { return {result.ok, result.message}; }

// The outcome of a job over one file, told by its one row: `done` is the
// row's status when the job went through.
template <typename Rows>
Outcome onlyRowOutcome(const Rows& rows, const char* done)
{
    if (rows.size() != 1)
        return {false, QStringLiteral("no row")};
    const QVariantMap& row = rows.first().row;
    return {row.value("status").toString() == QLatin1String(done), row.value("message").toString()};
}

// A route over the file at `target`: `run` does the work the row names.
// With `beneath`, the route reaches the file inside a folder it holds open,
// by the file's name relative to that folder's descriptor.
struct Route {
    QString target;
    std::function<Outcome()> run;
    bool beneath = false;
};

// The path an open through the open seam names: `path` as given, or, for an
// open inside a folder a route holds (`beneath`), the path of that folder
// (as /proc tells it) and `path`; empty for another open relative to a folder.
QByteArray openedName(int at, const char* path, bool beneath)
{
    if (at == AT_FDCWD)
        return QFile::encodeName(QDir::cleanPath(QFile::decodeName(path)));
    char folder[PATH_MAX];
    const ssize_t length =
        beneath ? ::readlink(("/proc/self/fd/" + QByteArray::number(at)).constData(), folder, sizeof folder) : -1;
    return length > 0 ? QByteArray(folder, length) + '/' + path : QByteArray();
}

QByteArray toQt(const dsdtest::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QVariantMap retitled(const FileSnapshot& snapshot)
{
    QVariantMap draft = snapshot.values;
    draft.insert(QStringLiteral("title"), QStringLiteral("Another Title"));
    return draft;
}

// The route's own outcome of the data command, whose refusal is the message
// of the error object it writes on standard error.
Outcome dataCommandOutcome(const QString& path)
{
    QTemporaryFile errors;
    if (!errors.open())
        return {false, QStringLiteral("no scratch file")};
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(errors.handle(), STDERR_FILENO);
    QByteArray argument = QFile::encodeName(path);
    char program[] = "HeskSablecrest";
    char data[] = "data";
    char stats[] = "stats";
    char* argv[] = {program, data, stats, argument.data(), nullptr};
    const DataCommandResult result = runDataCommand(4, argv, QStringLiteral("HeskSablecrest"), QStringLiteral("1"));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    errors.seek(0);
    const QJsonObject error = QJsonDocument::fromJson(errors.readAll()).object();
    return {result.handled && result.exitCode == 0, error.value(QStringLiteral("message")).toString()};
}

// Lets a route that waits on the FIFO at `path` go on, and again whenever
// another of its opens waits there next, until `result` is ready or the bound
// has passed. False when the route still waits.
bool letGo(const QByteArray& path, std::future<Outcome>& result)
{
    QElapsedTimer waiting;
    waiting.start();
    while (waiting.elapsed() < std::chrono::milliseconds(kBound).count()) {
        fixtures::releaseFifo(path);
        if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready)
            return true;
    }
    return false;
}

// The player's outcome over the file at `path`: its probe (the source loaded)
// or, with the audio already known, its decode played to the end. It runs
// on the calling thread, in an event loop of its own.
Outcome playbackOutcome(const QString& path, bool decode)
{
    QEventLoop loop;  // first: the player's timers and children need this thread's dispatcher
    MediaPlayer player;
    player.setOutput(MediaPlayer::Output::NullSink);
    Outcome outcome;
    bool over = false;
    const auto end = [&](bool ok, const QString& message) {
        if (over)
            return;
        over = true;
        outcome = {ok, message};
        loop.quit();
    };
    QObject::connect(&player, &MediaPlayer::errorOccurred, &loop,
                     [&](QMediaPlayer::Error, const QString& text) { end(false, text); });
    QObject::connect(&player, &MediaPlayer::mediaStatusChanged, &loop, [&](QMediaPlayer::MediaStatus status) {
        if (status == (decode ? QMediaPlayer::EndOfMedia : QMediaPlayer::LoadedMedia))
            end(true, {});
    });
    if (decode) {
        KnownAudio known;
        known.durationMs = 1000;
        known.sampleRate = 48000;
        known.channels = 1;
        player.setSource(QUrl::fromLocalFile(path), known);
        player.play();
    } else {
        player.setSource(QUrl::fromLocalFile(path));
    }
    if (!over)
        loop.exec();
    return outcome;
}

}  // namespace

class SwappedOpensTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_base;
    QByteArray m_path = qgetenv("PATH");
    QString m_flac, m_mp3, m_wv, m_mp2, m_wma, m_caf, m_dsf, m_dff, m_png, m_lrc, m_m4b, m_m4a, m_json;

    // A copy of `fixture` as `name` in `folder`, by its canonical path.
    static QString copied(const QString& fixture, const QString& folder, const QString& name)
    {
        const QString path = QDir(folder).filePath(name);
        if (!QFile::copy(fixture, path))
            return {};
        return QFileInfo(path).canonicalFilePath();
    }

    static FileSnapshot opened(const QString& path)
    {
        const FileResult result = openAudioFile(path, makeCancelToken());
        if (!result.ok)
            qWarning() << "fixture did not open:" << path << result.message;
        return result.snapshot;
    }

    // The route a row names, over fresh copies in `folder`; set up before
    // anything is swapped.
    Route routeFor(const QString& name, const QString& folder)
    {
        const CancelToken token = makeCancelToken();
        const auto digest = [&](const QString& fixture, const QString& file, const QString& format) {
            const QString path = copied(fixture, folder, file);
            return Route{path, [path, format, token] {
                             QString message;
                             const bool ok = !audioPreservationDigest(path, token, message, format).isEmpty();
                             return Outcome{ok, message};
                         }};
        };
        if (name == "open job") {
            const QString path = copied(m_flac, folder, "tone.flac");
            return {path, [path, token] { return outcomeOf(openAudioFile(path, token)); }};
        }
        if (name == "digest, APE trailer")
            return digest(m_wv, "tone.wv", "WavPack");
        if (name == "digest, raw elementary")
            return digest(m_mp2, "tone.mp2", "MP2");
        if (name == "digest, ASF")
            return digest(m_wma, "tone.wma", "Asf");
        if (name == "digest, CAF")
            return digest(m_caf, "tone.caf", "Caf");
        if (name == "digest, DSF")
            return digest(m_dsf, "song.dsf", "Dsf");
        if (name == "digest, DFF")
            return digest(m_dff, "song.dff", "Dff");
        if (name == "batch review proof") {
            const QString path = copied(m_flac, folder, "tone.flac");
            return {path, [path, token] {
                        const BatchOperations title{
                            {"title", QVariantMap{{"action", "set"}, {"value", "Batch Title"}}}};
                        return onlyRowOutcome(reviewBatch({path}, title, WriteGuards{}, token).items, "Ready");
                    }};
        }
        if (name == "write in place" || name == "write in place, elementary") {
            const QString path = copied(name.endsWith("elementary") ? m_mp3 : m_flac, folder,
                                        name.endsWith("elementary") ? "tone.mp3" : "tone.flac");
            const FileSnapshot snapshot = opened(path);
            return {path, [snapshot, token] {
                        return outcomeOf(writeMetadataInPlace(snapshot, retitled(snapshot), WriteGuards{}, token));
                    }};
        }
        if (name == "save copy") {
            const QString path = copied(m_mp3, folder, "tone.mp3");
            const FileSnapshot snapshot = opened(path);
            const QString destination = QDir(folder).filePath("copy.mp3");
            return {path, [snapshot, destination, token] {
                        return outcomeOf(saveMetadataCopy(snapshot, retitled(snapshot), destination, token));
                    }};
        }
        if (name == "publish, writer lock taken over" || name == "publish, FIFO as writer lock"
            || name.startsWith("writer lock made") || name.startsWith("removal lock")) {
            const bool elementary = name.endsWith("elementary");
            const QString path = copied(elementary ? m_mp3 : m_flac, folder, elementary ? "tone.mp3" : "tone.flac");
            const FileSnapshot snapshot = opened(path);
            const QString lock = platform::writerLockPath(path);
            // A lock a killed writer left (its whole record, of a run whose
            // process number went to this one), which the write takes over
            // (under its removal lock); and a removal lock a killed remover
            // left.
            if (!name.startsWith("writer lock made") && !fixtures::writeAll(lock, platform::lockRecordOfThisRun()))
                return {};
            if (name == "removal lock found" && !fixtures::writeAll(lock + ".rmlock", QByteArray()))
                return {};
            return {name.startsWith("removal lock") ? lock + ".rmlock" : lock, [snapshot, token] {
                        return outcomeOf(writeMetadataInPlace(snapshot, retitled(snapshot), WriteGuards{}, token));
                    }};
        }
        if (name == "batch apply, writer lock made") {
            const QString path = copied(m_flac, folder, "tone.flac");
            const BatchOperations title{{"title", QVariantMap{{"action", "set"}, {"value", "Batch Title"}}}};
            const BatchResult review = reviewBatch({path}, title, WriteGuards{}, token);
            return {platform::writerLockPath(path), [review, token] {
                        return onlyRowOutcome(applyBatch(review.items, WriteGuards{}, token).items, "Written");
                    }};
        }
        if (name == "rename apply, writer lock made") {
            const QString path = copied(m_mp3, folder, "tone.mp3");
            const RenameResult review = previewRenames({path}, {{"prefix", "X "}}, false, token);
            return {platform::writerLockPath(path), [review, token] {
                        return onlyRowOutcome(applyRenames(review, token).rows, "Renamed");
                    }};
        }
        if (name == "sweep, removal lock made") {
            // The lock of a run that has died, which the sweep removes under
            // its removal lock.
            const QString path = copied(m_flac, folder, "tone.flac");
            const QString lock = platform::writerLockPath(path);
            if (!fixtures::writeAll(lock, "2147483646\nHeskSablecrest\n" + QSysInfo::machineHostName().toUtf8() + "\n"))
                return {};
            return {lock + ".rmlock", [swept = QFileInfo(path).path()] {
                        const int removed = platform::sweepStaging(swept, platform::StagingPlace::UserFolder);
                        return Outcome{removed > 0, QStringLiteral("%1 removed").arg(removed)};
                    }};
        }
        if (name == "DFF text") {
            const QString path = copied(m_dff, folder, "song.dff");
            const FileSnapshot snapshot = opened(path);
            return {path, [snapshot, token] {
                        return outcomeOf(previewDffNativeText(snapshot, snapshot.values, "sync", token));
                    }};
        }
        if (name == "filename preview") {
            const QString path = copied(m_mp3, folder, "tone.mp3");
            return {path, [path, token] {
                        return onlyRowOutcome(previewRenames({path}, {{"prefix", "X "}}, false, token).rows, "Ready");
                    }};
        }
        if (name == "artwork import") {
            const QString path = copied(m_png, folder, "cover.png");
            return {path, [path, token] { return outcomeOf(importArtworkFile(path, token)); }};
        }
        if (name == "LRC import") {
            const QString path = copied(m_lrc, folder, "words.lrc");
            return {path, [path, token] { return outcomeOf(importLrcFile(path, token)); }};
        }
        if (name.startsWith("structure check")) {
            const QString path = name.endsWith("MP3")   ? copied(m_mp3, folder, "tone.mp3")
                                 : name.endsWith("M4A") ? copied(m_m4a, folder, "book.m4a")
                                                        : copied(m_flac, folder, "tone.flac");
            return {path, [path, token] { return outcomeOf(runStructureCheck(path, token)); }};
        }
        if (name == "chapter copy") {
            const QString path = copied(m_m4b, folder, "book.m4b");
            const FileResult check = runStructureCheck(path, token);
            QVariantMap plan = previewMp4ChapterTitleEditPlan(check.structureCheck, {"One", "Two", "Three"})
                                   .value("request")
                                   .toMap();
            plan.insert("reviewed", true);
            const QString destination = QDir(folder).filePath("copy.m4b");
            return {path, [plan, destination, token] {
                        return outcomeOf(saveMp4ChapterTitleCopy(plan, destination, token));
                    }};
        }
        if (name == "audio job read") {
            const QString path = copied(m_flac, folder, "tone.flac");
            const QByteArray sha256 = opened(path).sha256;
            return {path, [path, sha256, token] {
                        const AudioJobResult waveform = buildWaveform(path, sha256, token, -1);
                        return Outcome{waveform.ok, waveform.message};
                    }};
        }
        if (name == "measurement" || name == "edit render") {
            const QString path = copied(m_flac, folder, "tone.flac");
            const FileSnapshot snapshot = opened(path);
            const EditList clips{{0, 1000}};
            if (name == "measurement")
                return {path, [snapshot, clips, token] {
                            const AudioJobResult measured =
                                measureEditedAudio(snapshot, clips, AudioEffects{}, token, 0, -1, -1, false);
                            return Outcome{measured.ok, measured.message};
                        }};
            const QString destination = QDir(folder).filePath("export.wav");
            return {path, [snapshot, clips, destination, token] {
                        const AudioJobResult rendered =
                            renderEditedAudio(snapshot, {}, clips, destination, token, AudioEffects{});
                        return Outcome{rendered.ok, rendered.message};
                    }};
        }
        if (name == "bundle mix") {
            const QString root = QDir(folder).filePath("Take.hesk");
            if (!fixtures::writeSessionBundle(root))
                return {};
            const BundleJobResult bundle = openRecordingBundle(QFileInfo(root).canonicalFilePath(), token);
            if (!bundle.ok)
                return {};
            const QString destination = QDir(folder).filePath("mix.wav");
            return {bundle.bundle.path + "/capture/take.wav", [model = bundle.bundle, destination, token] {
                        const AudioJobResult mixed = renderBundleMix(model, model.plan, destination, true, token);
                        return Outcome{mixed.ok, mixed.message};
                    }, true};
        }
        if (name == "playback probe" || name == "playback decode") {
            const QString path = copied(m_flac, folder, "tone.flac");
            return {path, [path, decode = name == "playback decode"] { return playbackOutcome(path, decode); }};
        }
        if (name.startsWith("bundle")) {
            const QString root = QDir(folder).filePath("Take.hesk");
            if (!fixtures::writeSessionBundle(root))
                return {};
            const QString canonical = QFileInfo(root).canonicalFilePath();
            const QString file = name.endsWith("manifest") ? "manifest.json"
                                 : name.endsWith("lane")   ? "capture/take.wav"
                                                           : "g.cdg";
            return {canonical + "/" + file, [canonical, token] {
                        const BundleJobResult opened = openRecordingBundle(canonical, token);
                        return Outcome{opened.ok, opened.message};
                    }, true};
        }
        if (name == "vault file") {
            const QString path = copied(m_json, folder, "request.json");
            return {path, [path] {
                        try {
                            vault::readBoundedFile(path, 65536);
                            return Outcome{true, {}};
                        } catch (const std::exception& error) {
                            return Outcome{false, QString::fromUtf8(error.what())};
                        }
                    }};
        }
        if (name == "migration" || name.startsWith("migration, legacy lock")) {
            const QString former = QDir(folder).filePath("former");
            if (!QDir().mkpath(former))
                return {};
            QString path = copied(m_json, former, "settings.json");
            // The lock the former version's run left, which the migration takes.
            if (name != "migration" && fixtures::writeAll(former + "/state.lock", QByteArray()))
                path = QFileInfo(former + "/state.lock").canonicalFilePath();
            const QString target = QFileInfo(former).canonicalFilePath();
            const QString next = QDir(folder).filePath("next");
            return {path, [target, next] {
                        QString error;
                        const bool ok = migrateDataRoot(target, next, &error);
                        return Outcome{ok, error};
                    }};
        }
        if (name == "data command input") {
            const QString path = copied(m_json, folder, "input.json");
            return {path, [path] { return dataCommandOutcome(path); }};
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        // A writer let go by the watchdog must not end the test by SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        QVERIFY(m_base.isValid());
        const QString dir = m_base.path();
        m_flac = fixtures::renderTone(dir, "tone.flac", {"-c:a", "flac"});
        m_mp3 = fixtures::renderTone(dir, "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"});
        m_wv = fixtures::renderTone(dir, "tone.wv", {"-c:a", "wavpack"});
        m_mp2 = fixtures::renderTone(dir, "tone.mp2", {"-c:a", "mp2"});
        m_wma = fixtures::renderTone(dir, "tone.wma", {"-c:a", "wmav2"});
        m_caf = fixtures::renderTone(dir, "tone.caf", {"-c:a", "pcm_s16le"});
        for (const QString& path : {m_flac, m_mp3, m_wv, m_mp2, m_wma, m_caf})
            QVERIFY(!path.isEmpty());
        using namespace dsdtest;
        m_dsf = m_base.filePath("song.dsf");
        QVERIFY(fixtures::writeAll(m_dsf, toQt(build_dsf(DsfSpec{}))));
        m_dff = m_base.filePath("song.dff");
        QVERIFY(fixtures::writeAll(
            m_dff, toQt(form(join({fver(), prop(), diin("Native Title", "Native Artist"), dsd_sound(4096 * 2 * 2),
                                   chunk("ID3 ", bytetest::ascii(fixtures::id3v23Title("Tag Title").toStdString()))})))));
        m_png = m_base.filePath("cover.png");
        QVERIFY(fixtures::writeAll(m_png, fixtures::solidPng(16, 16)));
        m_lrc = m_base.filePath("words.lrc");
        QVERIFY(fixtures::writeAll(m_lrc, "[00:01.00]First line\n[00:02.00]Second line\n"));
        m_json = m_base.filePath("input.json");
        QVERIFY(fixtures::writeAll(m_json, R"({"a":1})"));
        m_m4b = mp4fixtures::chapteredMp4(dir, "book.m4b", {"Opening", "Verse", "Finale"});
        QVERIFY(!m_m4b.isEmpty());
        m_m4a = mp4fixtures::chapteredMp4(dir, "book.m4a", {"Intro", "Outro"});
        QVERIFY(!m_m4a.isEmpty());
    }

    void cleanup()
    {
        platform::setUserFileOpenHook({});
        qputenv("PATH", m_path);
    }

    void fifoAtTheOpen_data()
    {
        QTest::addColumn<QString>("route");
        // The open of the route's file that finds the FIFO (1 for the first);
        // 0 puts the FIFO there before the route begins.
        QTest::addColumn<int>("occurrence");
        // "{target}" stands for the file's path.
        QTest::addColumn<QString>("refusal");

        const QString notAFile = systemText(ENXIO);
        QTest::newRow("open job") << "open job" << 1 << "The file changed while opening. Open it again.";
        for (const char* kind : {"APE trailer", "raw elementary", "ASF", "CAF", "DSF", "DFF"})
            QTest::newRow(qPrintable(QStringLiteral("digest, ") + kind))
                << QStringLiteral("digest, ") + kind << 1 << notAFile;
        // The review opens the file once: its proof copy reads the
        // descriptor the open read.
        QTest::newRow("batch review proof") << "batch review proof" << 1
                                            << "The file changed while opening. Open it again.";
        QTest::newRow("write in place") << "write in place" << 1 << "The source is no longer a readable regular file.";
        QTest::newRow("write in place, elementary")
            << "write in place, elementary" << 1
            << "The current file changed or could not be read. Open it again before writing.";
        QTest::newRow("save copy") << "save copy" << 1
                                   << "The original changed since opening. Open it again before saving.";
        // The locks: the writer lock beside the file, made anew (the first
        // open of its name) or found there (the open that reads what was
        // found, after the making failed); the removal lock, taken before a
        // lock found abandoned is removed; the locks of the former version
        // that the migration takes.
        const QString lockTaken = "Cannot create the writer lock {target}: " + systemText(EEXIST) + ". Original preserved.";
        QTest::newRow("publish, writer lock taken over") << "publish, writer lock taken over" << 2 << lockTaken;
        QTest::newRow("publish, FIFO as writer lock") << "publish, FIFO as writer lock" << 0 << lockTaken;
        QTest::newRow("writer lock made") << "writer lock made" << 1 << lockTaken;
        QTest::newRow("writer lock made again") << "publish, writer lock taken over" << 3 << lockTaken;
        QTest::newRow("writer lock made, elementary")
            << "writer lock made, elementary" << 1
            << "Could not create the writer lock {target}: " + systemText(EEXIST) + ". The file was not changed.";
        QTest::newRow("batch apply, writer lock made") << "batch apply, writer lock made" << 1 << lockTaken;
        QTest::newRow("rename apply, writer lock made")
            << "rename apply, writer lock made" << 1
            << "Could not create the lock file {target}: " + systemText(EEXIST) + ". Nothing was renamed.";
        QTest::newRow("removal lock made") << "removal lock made" << 1 << "Another Sablecrest writer holds this file.";
        QTest::newRow("removal lock found") << "removal lock found" << 2 << "Another Sablecrest writer holds this file.";
        QTest::newRow("sweep, removal lock made") << "sweep, removal lock made" << 1 << "0 removed";
        QTest::newRow("DFF text") << "DFF text" << 1 << "The source changed. Open it again.";
        QTest::newRow("filename preview") << "filename preview" << 1
                                          << "Choose a regular local file; symbolic links are refused.";
        QTest::newRow("artwork import") << "artwork import" << 1 << "Choose a regular PNG or JPEG up to 8 MiB.";
        QTest::newRow("LRC import") << "LRC import" << 1 << "The lyric file changed while reading. Import it again.";
        QTest::newRow("structure check") << "structure check" << 1
                                         << "Cannot read this file within the 4 GiB check limit.";
        // The copy checks the file afresh (eight opens, two of them for the
        // check's tools), then reads it again.
        QTest::newRow("chapter copy") << "chapter copy" << 9
                                      << "Cannot read the source within the 4 GiB repair limit.";
        QTest::newRow("audio job read") << "audio job read" << 1
                                        << "Source changed or waveform cancelled. Reopen the file.";
        QTest::newRow("bundle manifest") << "bundle manifest" << 1 << "Bundle JSON is unreadable or exceeds 1 MiB.";
        QTest::newRow("bundle lane") << "bundle lane" << 1 << "Bundle source cannot be fingerprinted.";
        // The walk hashes the CD+G file first; its renderer loads it next.
        QTest::newRow("bundle CD+G") << "bundle CD+G" << 2 << "Cannot decode the bundled CDG.";
        QTest::newRow("vault file") << "vault file" << 1
                                    << "Cannot read bounded file: {target} (" + notAFile + ").";
        QTest::newRow("migration") << "migration" << 1 << "Cannot copy legacy data file.";
        // The lock the former version left is read (the second open of its
        // name), then made afresh once it was found abandoned and removed (the third).
        for (int occurrence : {2, 3})
            QTest::newRow(qPrintable(QStringLiteral("migration, legacy lock %1").arg(occurrence == 2 ? "found" : "made again")))
                << QStringLiteral("migration, legacy lock") << occurrence
                << "Close the legacy application before migrating its data.";
        QTest::newRow("data command input") << "data command input" << 1 << "Cannot read structured input";
        // The routes that hand the file to ffmpeg or ffprobe open it for the
        // tool first: the open that finds the FIFO is that one.
        const QString checkChanged = "The file changed during the check. Results were discarded.";
        // The check holds the file open for its own reading of the packets
        // before it opens it for the tools.
        QTest::newRow("structure check, held for its reading") << "structure check" << 3 << checkChanged;
        QTest::newRow("structure check, probe input") << "structure check" << 4 << checkChanged;
        QTest::newRow("structure check, decode input") << "structure check" << 5 << checkChanged;
        QTest::newRow("structure check, final hash") << "structure check" << 6
                                                     << "Cannot read this file within the 4 GiB check limit.";
        QTest::newRow("waveform input") << "audio job read" << 2
                                        << "Source changed or waveform cancelled. Reopen the file.";
        QTest::newRow("measurement input") << "measurement" << 2 << "Source changed or analysis cancelled. Reopen it.";
        // The export measures the plan (its third open), then renders (its fifth).
        QTest::newRow("edit render, measurement input")
            << "edit render" << 3 << "Source changed or analysis cancelled. Reopen it.";
        QTest::newRow("edit render input") << "edit render" << 5
                                           << "Source changed or export cancelled. Reopen the file.";
        // The capture is opened for the walk's hash and for its probe, then
        // for the decode of its lanes: that open (the third) finds the FIFO.
        QTest::newRow("bundle lanes input") << "bundle lane" << 3
                                            << "Lane 0: Source changed or waveform cancelled. Reopen the file.";
        // After the fingerprints: the equalised lane's stage, then the mix.
        QTest::newRow("bundle mix, EQ stage input") << "bundle mix" << 2
                                                    << "Bundle changed or render cancelled. Reopen it.";
        QTest::newRow("bundle mix input") << "bundle mix" << 3 << "Bundle changed or render cancelled. Reopen it.";
        QTest::newRow("playback probe input") << "playback probe" << 1 << "The file to play cannot be read.";
        QTest::newRow("playback decode input") << "playback decode" << 1 << "The file to play cannot be read.";
    }

    void fifoAtTheOpen()
    {
        QFETCH(QString, route);
        QFETCH(int, occurrence);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const Route work = routeFor(route, folder.path());
        QVERIFY2(!work.target.isEmpty() && work.run, "the route's fixture could not be made");
        refusal.replace("{target}", work.target);

        // The FIFO waits beside the fixture's folder, on the same file system.
        const QByteArray target = QFile::encodeName(work.target);
        const QByteArray fifo = QFile::encodeName(folder.filePath("waiting-fifo"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        auto opens = std::make_shared<std::atomic<int>>(0);
        if (occurrence == 0) {
            QCOMPARE(::rename(fifo.constData(), target.constData()), 0);
        } else {
            platform::setUserFileOpenHook([=, beneath = work.beneath](int at, const char* path) {
                if (openedName(at, path, beneath) != target || ++*opens != occurrence)
                    return;
                // The file goes to the FIFO's name and the FIFO to the file's.
                // A lock about to be made has nothing at its name yet: the
                // FIFO just goes there.
                if (::renameat2(AT_FDCWD, fifo.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) != 0
                    && (errno != ENOENT || ::rename(fifo.constData(), target.constData()) != 0))
                    qWarning() << "swap failed:" << std::strerror(errno);
            });
        }

        auto done = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> result = done->get_future();
        std::thread([done, run = work.run] { done->set_value(run()); }).detach();
        bool waited = result.wait_for(kBound) != std::future_status::ready;
        if (waited && !letGo(target, result))
            qFatal("%s: the route still waits on the FIFO after it was let go", qPrintable(route));
        const Outcome outcome = result.get();
        platform::setUserFileOpenHook({});
        QVERIFY2(occurrence == 0 || opens->load() >= occurrence,
                 qPrintable(QStringLiteral("the route opened its file %1 times and said: %2")
                                .arg(opens->load())
                                .arg(outcome.message)));
        QVERIFY2(!waited, "the route waited on the FIFO");
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message, refusal);
    }

    // The structure check reads only the file it opened and hashed first: the
    // file put aside for a copy of itself, or for a link to such a copy, as
    // the check opens it for one of its reads, and put back at the next,
    // ends the check as a change, though the copy holds the same bytes.
    void anotherFileAtTheStructureCheck_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("standIn");  // "copy" or "link to a copy"
        QTest::addColumn<int>("occurrence");   // the open of the file that finds it
        QTest::addColumn<QString>("refusal");
        const QString checkChanged = "The file changed during the check. Results were discarded.";
        const QString metadataChanged = "The file changed during metadata inspection.";
        // The check hashes its file (the first open), reads its metadata
        // through the open job (the second), maps an MP4 file's atoms and
        // reads its chapter track, and then hands the file to ffprobe and
        // ffmpeg and hashes it again.
        const struct {
            const char* route;
            const char* read;
            int occurrence;
            QString refusal;
        } reads[] = {
            {"structure check", "probe input", 3, checkChanged},
            {"structure check", "decode input", 4, checkChanged},
            {"structure check", "final hash", 5, checkChanged},
            {"structure check, MP3", "open job", 2, metadataChanged},
            {"structure check, M4A", "open job", 2, metadataChanged},
            {"structure check, M4A", "atom map", 3, checkChanged},
            {"structure check, M4A", "chapter track", 4, checkChanged},
        };
        for (const char* standIn : {"copy", "link to a copy"}) {
            for (const auto& read : reads)
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3").arg(read.route, standIn, read.read)))
                    << read.route << standIn << read.occurrence << read.refusal;
        }
    }

    void anotherFileAtTheStructureCheck()
    {
        QFETCH(QString, route);
        QFETCH(QString, standIn);
        QFETCH(int, occurrence);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const Route work = routeFor(route, folder.path());
        QVERIFY2(!work.target.isEmpty() && work.run, "the route's fixture could not be made");
        const QByteArray target = QFile::encodeName(work.target);
        const QString copy = folder.filePath("copy." + QFileInfo(work.target).suffix());
        QVERIFY(QFile::copy(work.target, copy));
        const QByteArray replacement = QFile::encodeName(folder.filePath("stand-in"));
        if (standIn == QLatin1String("copy"))
            QVERIFY(QFile::copy(work.target, QFile::decodeName(replacement)));
        else
            QCOMPARE(::symlink(QFile::encodeName(copy).constData(), replacement.constData()), 0);

        // The stand-in and the file trade names right before the open that
        // is to find the stand-in, and trade back right before the next one,
        // so that no later read finds anything amiss.
        auto opens = std::make_shared<std::atomic<int>>(0);
        platform::setUserFileOpenHook([=](int at, const char* path) {
            const QByteArray named = QFile::encodeName(QDir::cleanPath(QFile::decodeName(path)));
            if (at != AT_FDCWD || named != target)
                return;
            const int open = ++*opens;
            if ((open == occurrence || open == occurrence + 1)
                && ::renameat2(AT_FDCWD, replacement.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE)
                       != 0)
                qWarning() << "swap failed:" << std::strerror(errno);
        });
        const Outcome outcome = work.run();
        platform::setUserFileOpenHook({});
        QVERIFY2(opens->load() >= occurrence,
                 qPrintable(QStringLiteral("the check opened its file %1 times and said: %2")
                                .arg(opens->load())
                                .arg(outcome.message)));
        QVERIFY2(!outcome.ok, "the check went through with another file in place of its own");
        QCOMPARE(outcome.message, refusal);
    }

    // The routes that hand a user's file to ffmpeg or ffprobe, with a FIFO
    // swapped in at the file's name as the tool starts: a stand-in for the
    // tool, first on the search path, moves the FIFO there on its `start`-th
    // run (whatever its arguments), then runs the real tool. The tool reads
    // the file the route opened and checked, never the FIFO, so the route
    // ends on its own, with `outcome` (what it says once the file is gone
    // from its name; empty when it goes through). A tool that opened the
    // FIFO would wait for a writer: a watchdog lets it go once the bound has
    // passed, and the row fails.
    void fifoWhenTheToolStarts_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("outcome");
        // The decode that follows the probe opens the file afresh: the FIFO is refused there.
        QTest::newRow("structure check, probe")
            << "structure check" << "ffprobe" << 1 << "The file changed during the check. Results were discarded.";
        QTest::newRow("structure check, decode")
            << "structure check" << "ffmpeg" << 1 << "Cannot read this file within the 4 GiB check limit.";
        QTest::newRow("waveform") << "audio job read" << "ffmpeg" << 1
                                  << "The source changed while decoding. Reopen it.";
        QTest::newRow("measurement") << "measurement" << "ffmpeg" << 1 << "Source changed during peak measurement.";
        // The export measures the plan first (the first run), then renders.
        QTest::newRow("edit render input") << "edit render" << "ffmpeg" << 2
                                           << "The source changed before publication. Export cancelled.";
        QTest::newRow("bundle lanes") << "bundle lane" << "ffmpeg" << 1
                                      << "Lane 0: The source changed while decoding. Reopen it.";
        // The equalised lane's stage is rendered first; the mix that follows
        // opens the lane's file afresh, and refuses the FIFO.
        QTest::newRow("bundle mix, EQ stage") << "bundle mix" << "ffmpeg" << 1
                                              << "Bundle changed or render cancelled. Reopen it.";
        QTest::newRow("bundle mix") << "bundle mix" << "ffmpeg" << 2 << "Bundle changed before mix publication.";
        QTest::newRow("playback probe") << "playback probe" << "ffprobe" << 1 << "";
        QTest::newRow("playback decode") << "playback decode" << "ffmpeg" << 1 << "";
    }

    void fifoWhenTheToolStarts()
    {
        QFETCH(QString, route);
        QFETCH(QString, tool);
        QFETCH(int, start);
        QFETCH(QString, outcome);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const Route work = routeFor(route, folder.path());
        QVERIFY2(!work.target.isEmpty() && work.run, "the route's fixture could not be made");
        const QByteArray target = QFile::encodeName(work.target);
        const QByteArray fifo = QFile::encodeName(folder.filePath("waiting-fifo"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);

        const QString real = QStandardPaths::findExecutable(tool);
        QVERIFY(!real.isEmpty());
        const QString tools = folder.filePath("tools");
        QVERIFY(QDir().mkpath(tools));
        const QByteArray count = QFile::encodeName(folder.filePath("starts"));
        const QByteArray swapped = QFile::encodeName(folder.filePath("swapped"));
        const QByteArray script = "#!/bin/sh\nn=$(($(cat '" + count + "' 2>/dev/null || echo 0) + 1))\necho $n > '"
                                  + count + "'\nif [ $n -eq " + QByteArray::number(start) + " ] && mv '" + fifo
                                  + "' '" + target + "'; then : > '" + swapped + "'; fi\nexec '"
                                  + QFile::encodeName(real) + "' \"$@\"\n";
        QVERIFY(fixtures::writeAll(tools + "/" + tool, script));
        QVERIFY(QFile::setPermissions(tools + "/" + tool, QFile::ReadOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(tools) + ":" + m_path);

        auto done = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> result = done->get_future();
        std::thread([done, run = work.run] { done->set_value(run()); }).detach();
        const bool waited = result.wait_for(kBound) != std::future_status::ready;
        if (waited && !letGo(target, result))
            qFatal("%s: the route still waits on the FIFO after it was let go", qPrintable(route));
        const Outcome ended = result.get();
        QVERIFY2(QFile::exists(QFile::decodeName(swapped)), "the stand-in never swapped the FIFO in");
        QVERIFY2(!waited, "the tool waited on the FIFO");
        QCOMPARE(ended.message, outcome);
        QCOMPARE(ended.ok, outcome.isEmpty());
    }

    // The same routes with a temporary folder where the private names for
    // their tools cannot be made (a file stands in its path, which not even
    // root gets past): each says that the temporary folder cannot be used,
    // and where, rather than sending the user after the file.
    void unusableTemporaryFolder_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("prefix");  // the route's own lead-in
        QTest::newRow("structure check") << "structure check" << "";
        QTest::newRow("waveform") << "audio job read" << "";
        QTest::newRow("measurement") << "measurement" << "";
        QTest::newRow("edit render") << "edit render" << "";
        // The first lane that failed is named: every lane fails, the backing first.
        QTest::newRow("bundle lanes") << "bundle lane" << "Backing: ";
        QTest::newRow("bundle mix") << "bundle mix" << "";
        QTest::newRow("playback probe") << "playback probe" << "";
        QTest::newRow("playback decode") << "playback decode" << "";
    }

    void unusableTemporaryFolder()
    {
        QFETCH(QString, route);
        QFETCH(QString, prefix);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const Route work = routeFor(route, folder.path());
        QVERIFY2(!work.target.isEmpty() && work.run, "the route's fixture could not be made");
        const QString blocked = folder.filePath("plain");
        QVERIFY(fixtures::writeAll(blocked, "not a folder"));
        const QString temporary = blocked + "/tmp";
        Outcome outcome;
        {
            fixtures::TemporaryFolder unusable(temporary);
            outcome = work.run();
        }
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message,
                 prefix + "Cannot use the temporary folder " + temporary + ": " + systemText(ENOTDIR) + ".");
    }
};

QTEST_MAIN(SwappedOpensTest)
#include "tst_swapped_opens.moc"
