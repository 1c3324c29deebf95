// Every route that opens a file a user's folder names, with a FIFO put at
// the file's name at the very moment of the route's open (the open seam of
// platform/user_file.h runs right before open(2)), or standing there from
// the start. Each route must end at once with its own refusal. An open that
// waited for the FIFO would wait for ever: a watchdog lets such a route go
// (by opening both ends of the FIFO) once a generous bound has passed, and
// the row fails.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "rename/batch_engine.h"
#include "rename/rename_engine.h"
#include "shell/identity_migration.h"
#include "vault/vault_files.h"
#include "../engine/dsd_builder.h"
#include "bundle_fixtures.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"
#include "png_fixtures.h"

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
struct Route {
    QString target;
    std::function<Outcome()> run;
};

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

// Lets whatever waits on the FIFO at `path` go on: both of its ends opened
// at once, which never waits.
void releaseFifo(const QByteArray& path)
{
    const int ends = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (ends >= 0)
        ::close(ends);
}

// A cancelled tool is killed at the runner's next poll; its own time limits
// (30 s for a probe, minutes for a decode) lie far beyond this bound.
constexpr int kCancelBoundMs = 15000;

}  // namespace

class SwappedOpensTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_base;
    QByteArray m_path = qgetenv("PATH");
    QString m_flac, m_mp3, m_wv, m_mp2, m_wma, m_caf, m_dsf, m_dff, m_png, m_lrc, m_m4b, m_json;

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
            // A lock a killed writer left, which the write takes over (under
            // its removal lock); and a removal lock a killed remover left.
            if (!name.startsWith("writer lock made") && !fixtures::writeAll(lock, QByteArray()))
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
                        const int removed = platform::sweepStaging(swept);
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
        if (name == "structure check") {
            const QString path = copied(m_flac, folder, "tone.flac");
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
                    }};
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
        // The review opens the file, then its proof copies it.
        QTest::newRow("batch review proof") << "batch review proof" << 2 << "The source changed. Open it again.";
        QTest::newRow("write in place") << "write in place" << 1 << "The source changed. Open it again.";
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
        // The copy checks the file afresh (five opens), then reads it again.
        QTest::newRow("chapter copy") << "chapter copy" << 6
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
            platform::setUserFileOpenHook([=](int at, const char* path) {
                const QByteArray named = QFile::encodeName(QDir::cleanPath(QFile::decodeName(path)));
                if (at != AT_FDCWD || named != target || ++*opens != occurrence)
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
        if (waited) {
            releaseFifo(target);
            if (result.wait_for(kBound) != std::future_status::ready)
                qFatal("%s: the route still waits on the FIFO after it was let go", qPrintable(route));
        }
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

    // The jobs whose child tool finds a FIFO at the file's name, put there
    // as the tool starts (a stand-in for the tool moves it there, then runs
    // the real one, which waits for a writer): a cancel, or the window
    // closing (the document that runs the job going away), ends the job.
    void toolWaitingOnFifo_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("close");  // the window closes instead of a cancel
        QTest::newRow("structure check, cancelled") << "structure check" << false;
        QTest::newRow("structure check, window closed") << "structure check" << true;
        QTest::newRow("waveform, cancelled") << "waveform" << false;
        QTest::newRow("bundle lanes, cancelled") << "bundle lanes" << false;
    }

    void toolWaitingOnFifo()
    {
        QFETCH(QString, job);
        QFETCH(bool, close);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const bool bundle = job == "bundle lanes";
        const QString root = QDir(folder.path()).filePath("Take.hesk");
        QString path;
        if (bundle) {
            QVERIFY(fixtures::writeSessionBundle(root));
            path = QFileInfo(root + "/capture/take.wav").canonicalFilePath();
        } else {
            path = copied(m_flac, folder.path(), "tone.flac");
        }
        const QByteArray target = QFile::encodeName(path);
        const QByteArray fifo = QFile::encodeName(folder.filePath("waiting-fifo"));
        const QString started = folder.filePath("tool-started");
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);

        // The stand-in: the first run that names the file moves the FIFO there.
        const QString tool = job == "structure check" ? "ffprobe" : "ffmpeg";
        const QString real = QStandardPaths::findExecutable(tool);
        QVERIFY(!real.isEmpty());
        const QString tools = folder.filePath("tools");
        QVERIFY(QDir().mkpath(tools));
        const QByteArray script = "#!/bin/sh\nfor argument in \"$@\"; do\n  if [ \"$argument\" = '" + target
                                  + "' ] && mv '" + fifo + "' '" + target + "' 2>/dev/null; then : > '"
                                  + QFile::encodeName(started) + "'; fi\ndone\nexec '" + QFile::encodeName(real)
                                  + "' \"$@\"\n";
        QVERIFY(fixtures::writeAll(tools + "/" + tool, script));
        QVERIFY(QFile::setPermissions(tools + "/" + tool, QFile::ReadOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(tools) + ":" + m_path);

        const CancelToken token = makeCancelToken();
        std::unique_ptr<AudioDocument> document;
        std::unique_ptr<QSignalSpy> finished;
        auto done = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> result = done->get_future();
        if (job == "structure check") {
            document = std::make_unique<AudioDocument>(nullptr, false);
            finished = std::make_unique<QSignalSpy>(document.get(), &AudioDocument::operationFinished);
            document->checkFileStructure(QUrl::fromLocalFile(path));
        } else if (job == "waveform") {
            const QByteArray sha256 = opened(path).sha256;
            std::thread([done, path, sha256, token] {
                const AudioJobResult waveform = buildWaveform(path, sha256, token, -1);
                done->set_value({waveform.ok, waveform.message});
            }).detach();
        } else {
            const QString bundlePath = QFileInfo(root).canonicalFilePath();
            std::thread([done, bundlePath, token] {
                const BundleJobResult opened = openRecordingBundle(bundlePath, token);
                done->set_value({opened.ok, opened.message});
            }).detach();
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 120000);

        // A job that went on waiting is let go once the bound has passed, so
        // that the row fails instead of the whole test hanging.
        std::promise<void> over;
        std::thread watchdog([&target, wait = over.get_future()] {
            if (wait.wait_for(std::chrono::milliseconds(kCancelBoundMs)) != std::future_status::ready)
                releaseFifo(target);
        });
        QElapsedTimer sinceCancel;
        sinceCancel.start();
        bool signalled = true;
        if (document && close) {
            document.reset();  // its destructor cancels the job and waits for it
        } else if (document) {
            document->cancelOperation();
            signalled = !finished->isEmpty() || finished->wait(2 * kCancelBoundMs);
        } else {
            token->store(true);
            result.wait();
        }
        const bool ended = sinceCancel.elapsed() < kCancelBoundMs;
        over.set_value();
        watchdog.join();
        const qint64 elapsed = sinceCancel.elapsed();
        qInfo("%s: the job ended %lld ms after the %s", qPrintable(job), elapsed, close ? "window closed" : "cancel");
        QVERIFY2(ended && signalled, "the job went on waiting after the cancel");
        if (finished && !close)
            QCOMPARE(finished->first(), (QList<QVariant>{"structure-check", false}));
        else if (!document && !close)
            QVERIFY(!result.get().ok);
    }
};

QTEST_MAIN(SwappedOpensTest)
#include "tst_swapped_opens.moc"
