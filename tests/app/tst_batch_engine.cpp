// The batch engine over many files at once: rows in the order of the paths
// whatever finishes first, a review or a write cancelled half way, the
// progress its workers report, two paths that name one file, the proof copy
// of a file changed since its open, an MP3 review that starts no tool and
// how often a review hashes a file's bytes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/sha256.h"
#include "core/write_in_place.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "rename/batch_engine.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

const BatchOperations kSetTitle{{"title", QVariantMap{{"action", "set"}, {"value", "Batch Title"}}}};

// What the workers reported, in the order of the calls.
struct ProgressLog {
    std::mutex guard;
    std::vector<int> done;
    std::vector<int> totals;

    BatchProgress reporter(const std::function<void(int)>& also = {})
    {
        return [this, also](int count, int total) {
            {
                std::lock_guard<std::mutex> hold(guard);
                done.push_back(count);
                totals.push_back(total);
            }
            if (also)
                also(count);
        };
    }

    // 1, 2, ..., n and always the same total.
    bool risesByOneTo(int n, int total) const
    {
        if (int(done.size()) != n)
            return false;
        for (int i = 0; i < n; ++i)
            if (done[std::size_t(i)] != i + 1 || totals[std::size_t(i)] != total)
                return false;
        return true;
    }
};

QString statusOf(const BatchItem& item) { return item.row.value("status").toString(); }
QString messageOf(const BatchItem& item) { return item.row.value("message").toString(); }

}  // namespace

class BatchEngineTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_tone;  // an MP3 titled "Old"
    QString m_flac;  // a FLAC file on the media route
    int m_folders = 0;

    QString freshFolder()
    {
        const QString folder = m_dir.filePath(QString::number(++m_folders));
        QDir().mkpath(folder);
        return QFileInfo(folder).canonicalFilePath();
    }

    // `count` copies of the tone in a new folder, a.mp3 ... in order.
    QStringList copies(int count, QString* folderOut = nullptr)
    {
        const QString folder = freshFolder();
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = folder + QStringLiteral("/%1.mp3").arg(i, 3, 10, QLatin1Char('0'));
            if (!QFile::copy(m_tone, path))
                return {};
            paths.append(path);
        }
        if (folderOut)
            *folderOut = folder;
        return paths;
    }

    static QString titleOf(const QString& path)
    {
        const FileResult opened = openAudioFile(path, makeCancelToken());
        return opened.ok ? opened.snapshot.values.value("title").toString() : QStringLiteral("<%1>").arg(opened.message);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The review's private staging folders go here, to be checked.
        QVERIFY(QDir().mkpath(m_dir.filePath("tmp")));
        qputenv("TMPDIR", QFile::encodeName(m_dir.filePath("tmp")));
        const QString plain = fixtures::renderTone(m_dir.path(), "plain.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"});
        QVERIFY(!plain.isEmpty());
        m_tone = m_dir.filePath("tone.mp3");
        QVERIFY(fixtures::runFfmpeg({"-i", plain, "-c", "copy", "-metadata", "title=Old", m_tone}));
        m_flac = fixtures::renderTone(m_dir.path(), "tone.flac", {"-c:a", "flac"});
        QVERIFY(!m_flac.isEmpty());
    }

    // Rows of every outcome, more files than workers: each row belongs to
    // the path at its index, and the progress counts every file once.
    void reviewKeepsThePathOrder()
    {
        QString folder;
        QStringList paths = copies(20, &folder);
        QVERIFY(!paths.isEmpty());
        const QString empty = folder + "/empty.mp3";
        QVERIFY(fixtures::writeAll(empty, QByteArray()));
        const QString titled = folder + "/titled.mp3";
        QVERIFY(fixtures::runFfmpeg({"-i", m_tone, "-c", "copy", "-metadata", "title=Batch Title", titled}));
        paths.insert(3, "relative.mp3");
        paths.insert(7, paths.at(2));
        paths.insert(9, folder + "/missing.mp3");
        paths.insert(12, empty);
        paths.insert(15, titled);

        ProgressLog progress;
        const BatchResult result =
            reviewBatch(paths, kSetTitle, WriteGuards{true, false, true, true}, makeCancelToken(), progress.reporter());
        QCOMPARE(result.error, QString());
        QCOMPARE(result.items.size(), paths.size());
        QVERIFY(progress.risesByOneTo(int(paths.size()), int(paths.size())));
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const BatchItem& item = result.items.at(i);
            QCOMPARE(item.row.value("path").toString(), QFileInfo(paths.at(i)).absoluteFilePath());
            QString status = "Ready";
            if (i == 3 || i == 7 || i == 9 || i == 12)
                status = "Blocked";
            else if (i == 15)
                status = "Unchanged";
            QVERIFY2(statusOf(item) == status, qPrintable(QStringLiteral("%1: %2").arg(i).arg(messageOf(item))));
            QCOMPARE(item.ready, status == "Ready");
        }
        QCOMPARE(messageOf(result.items.at(3)), QString("Choose unique absolute local file paths."));
        QCOMPARE(messageOf(result.items.at(7)), QString("Choose unique absolute local file paths."));
        QCOMPARE(messageOf(result.items.at(12)), QString("Choose an audio file smaller than 4 GiB."));
        QCOMPARE(messageOf(result.items.at(15)), QString("No changes needed."));
        const QVariantList changes = result.items.at(0).row.value("changes").toList();
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().toMap().value("after").toStringList(), QStringList{"Batch Title"});
        // The review wrote nothing beside the files and left no staging.
        QCOMPARE(titleOf(paths.at(0)), QString("Old"));
        QCOMPARE(fixtures::leftovers(folder), QStringList());
        const QString temporary = m_dir.filePath("tmp");
        QCOMPARE(QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QFileInfo(platform::privateTemporaryFolder(temporary)).fileName()});
        QCOMPARE(QDir(platform::privateTemporaryFolder(temporary))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    // Cancelled once three files are done: the rows are those a loop over
    // the paths would have made, a prefix in order that ends at the first
    // file still in review when the token was set; the files after it may
    // have run too, but make no row.
    void reviewCancelledHalfWay()
    {
        const QStringList paths = copies(40);
        QVERIFY(!paths.isEmpty());
        const CancelToken cancel = makeCancelToken();
        ProgressLog progress;
        const BatchResult result = reviewBatch(paths, kSetTitle, WriteGuards{}, cancel,
                                               progress.reporter([&](int done) {
                                                   if (done == 3)
                                                       cancel->store(true);
                                               }));
        QCOMPARE(result.error, QString("Batch review cancelled. No files were written."));
        QVERIFY(result.items.size() >= 1);
        QVERIFY(result.items.size() < paths.size());
        QVERIFY(int(progress.done.size()) >= int(result.items.size()));
        for (qsizetype i = 0; i < result.items.size(); ++i) {
            const BatchItem& item = result.items.at(i);
            QCOMPARE(item.row.value("path").toString(), paths.at(i));
            // A file still in review when the token was set stops at its
            // next check, blocked with the cancellation of that step.
            QVERIFY2(statusOf(item) == "Ready"
                         || (statusOf(item) == "Blocked" && messageOf(item).startsWith("Cancelled")),
                     qPrintable(messageOf(item)));
        }
    }

    // Cancelled once two files are written: those and any write already
    // running finish; every later ready file is "Not written" and unchanged,
    // and the progress counts the files written only.
    void writeCancelledHalfWay()
    {
        QString folder;
        const QStringList paths = copies(40, &folder);
        QVERIFY(!paths.isEmpty());
        const QByteArray original = fixtures::readAll(paths.first());
        const BatchResult reviewed = reviewBatch(paths, kSetTitle, WriteGuards{}, makeCancelToken());
        QCOMPARE(reviewed.error, QString());
        QCOMPARE(reviewed.items.size(), paths.size());

        const CancelToken cancel = makeCancelToken();
        ProgressLog progress;
        const BatchResult applied =
            applyBatch(reviewed.items, WriteGuards{true, false, true, true}, cancel, progress.reporter([&](int done) {
                           if (done == 2)
                               cancel->store(true);
                       }));
        QCOMPARE(applied.error, QString());
        QCOMPARE(applied.items.size(), paths.size());
        QCOMPARE(applied.files.size(), paths.size());
        // The count is of files written, rising by one to their number; the
        // files the cancel left unwritten are not counted.
        const int replaced = int(std::count_if(applied.files.cbegin(), applied.files.cend(),
                                               [](const FileResult& file) { return file.committed; }));
        QVERIFY(progress.risesByOneTo(replaced, int(paths.size())));
        int written = 0;
        int notWritten = 0;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const BatchItem& item = applied.items.at(i);
            QCOMPARE(item.row.value("path").toString(), paths.at(i));
            QVERIFY(!item.ready);
            const QString status = statusOf(item);
            if (status == "Written") {
                ++written;
                QVERIFY(applied.files.at(i).ok);
                QCOMPARE(titleOf(paths.at(i)), QString("Batch Title"));
                QCOMPARE(fixtures::readAll(item.row.value("backupPath").toString()), original);
            } else if (status == "Not written") {
                ++notWritten;
                QCOMPARE(messageOf(item), QString("Cancelled before this file."));
                QVERIFY(!applied.files.at(i).ok);
                QCOMPARE(fixtures::readAll(paths.at(i)), original);
                QVERIFY(fixtures::backupsOf(paths.at(i)).isEmpty());
            } else {
                // A write the token stopped on its way.
                QCOMPARE(status, QString("Cancelled"));
                QCOMPARE(fixtures::readAll(paths.at(i)), original);
            }
        }
        QVERIFY(written >= 2);
        QVERIFY(notWritten >= 1);
        QCOMPARE(fixtures::leftovers(folder), QStringList());
    }

    // Cancelled once the first file is written: the files replaced by then
    // stay "Written", and every ready file not begun by then is "Not
    // written" with "Cancelled before this file.", untouched; only the
    // writes already running (one a worker) may end otherwise.
    void writeCancelledAfterTheFirstFile()
    {
        QString folder;
        const QStringList paths = copies(16, &folder);
        QVERIFY(!paths.isEmpty());
        const QByteArray original = fixtures::readAll(paths.first());
        const BatchResult reviewed = reviewBatch(paths, kSetTitle, WriteGuards{}, makeCancelToken());
        QCOMPARE(reviewed.items.size(), paths.size());

        const CancelToken cancel = makeCancelToken();
        QStringList replaced;
        const BatchResult applied =
            applyBatch(reviewed.items, WriteGuards{true, false, true, true}, cancel, [&](int done, int) {
                if (done != 1)
                    return;
                cancel->store(true);
                for (const QString& path : paths)
                    if (fixtures::readAll(path) != original)
                        replaced.append(path);
            });
        QVERIFY(!replaced.isEmpty());
        int begun = 0;
        int notWritten = 0;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const BatchItem& item = applied.items.at(i);
            if (replaced.contains(paths.at(i))) {
                QCOMPARE(statusOf(item), QString("Written"));
                QCOMPARE(messageOf(item), QString("Original backup retained."));
            }
            if (statusOf(item) == "Not written") {
                QCOMPARE(messageOf(item), QString("Cancelled before this file."));
                QCOMPARE(fixtures::readAll(paths.at(i)), original);
                QVERIFY(fixtures::backupsOf(paths.at(i)).isEmpty());
                ++notWritten;
            } else {
                ++begun;
            }
        }
        // The first file and those running beside it, one a worker.
        QVERIFY(begun <= fileWorkerCount(paths.size()));
        QCOMPARE(begun + notWritten, int(paths.size()));
        QCOMPARE(fixtures::leftovers(folder), QStringList());
    }

    // The user cancels a write once its backup is being published: the row
    // is "Cancelled" and says that the original is unchanged and where its
    // backup is, which holds the original's bytes as the file still does.
    void cancelledRowSaysTheOriginalIsUnchanged()
    {
        const QString folder = freshFolder();
        const QString path = folder + "/song.flac";
        QVERIFY(QFile::copy(m_flac, path));
        const QByteArray original = fixtures::readAll(path);
        const BatchResult reviewed = reviewBatch({path}, kSetTitle, WriteGuards{}, makeCancelToken());
        QCOMPARE(reviewed.items.size(), 1);
        QCOMPARE(statusOf(reviewed.items.first()), QString("Ready"));

        const CancelToken cancel = makeCancelToken();
        const platform::DurableObserver previous =
            platform::setDurableObserver([cancel](const platform::DurableEvent& event) {
                if (event.path.endsWith(".bak"))
                    cancel->store(true);
                return 0;
            });
        const auto restore = qScopeGuard([&] { platform::setDurableObserver(previous); });
        const BatchResult applied = applyBatch(reviewed.items, WriteGuards{true, false, true, false}, cancel);
        const BatchItem& item = applied.items.first();
        QCOMPARE(statusOf(item), QString("Cancelled"));
        QVERIFY(!item.row.value("committed").toBool());
        const QString backup = item.row.value("backupPath").toString();
        QVERIFY(!backup.isEmpty());
        QCOMPARE(messageOf(item),
                 QString("Cancelled before replacement. The original is unchanged. Backup retained: ") + backup);
        QCOMPARE(fixtures::readAll(path), original);
        QCOMPARE(fixtures::readAll(backup), original);
        QCOMPARE(fixtures::leftovers(folder), QStringList());
    }

    // A file this process may not write is blocked by the review, so Ready
    // means writable. The row speaks of its own file on either route; the
    // write in place, of the file open in the window, in its route's words.
    void readOnlyFileIsBlockedAtReview_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("message");
        QTest::newRow("mp3") << "mp3" << "The current file is read-only. Save a copy instead.";
        QTest::newRow("flac") << "flac" << "The current file is read-only.";
    }

    void readOnlyFileIsBlockedAtReview()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, message);
        const QString folder = freshFolder();
        const QString path = folder + "/song." + suffix;
        QVERIFY(QFile::copy(suffix == "mp3" ? m_tone : m_flac, path));
        const QByteArray original = fixtures::readAll(path);
        const auto unlock = qScopeGuard([&] { fixtures::unlockFile(path); });
        QString skip;
        if (!fixtures::lockFile(path, skip))
            QSKIP(qPrintable(skip));

        const BatchResult reviewed = reviewBatch({path}, kSetTitle, WriteGuards{}, makeCancelToken());
        QCOMPARE(reviewed.error, QString());
        QCOMPARE(reviewed.items.size(), 1);
        const BatchItem& item = reviewed.items.first();
        QCOMPARE(statusOf(item), QString("Blocked"));
        QCOMPARE(messageOf(item), QString("This file is read-only."));
        QVERIFY(!item.ready);

        const FileResult opened = openAudioFile(path, makeCancelToken());
        QVERIFY2(opened.ok, qPrintable(opened.message));
        QVariantMap draft = opened.snapshot.values;
        draft.insert("title", QStringLiteral("Batch Title"));
        QCOMPARE(writeMetadataInPlace(opened.snapshot, draft, WriteGuards{}, makeCancelToken()).message, message);
        QCOMPARE(fixtures::readAll(path), original);
        QCOMPARE(fixtures::leftovers(folder), QStringList());
    }

    // Files whose names take all 255 bytes a name may have, in ASCII and in
    // CJK, on both write routes: each is written as a short name would be,
    // with one backup beside it holding its former bytes and nothing else.
    void longNamesAreWritten()
    {
        const QString flac = fixtures::renderTone(m_dir.path(), "long.flac", {"-c:a", "flac"});
        QVERIFY(!flac.isEmpty());
        QStringList paths;
        QList<QByteArray> before;
        for (const QString& unit : {QStringLiteral("a"), QStringLiteral("曲")}) {
            for (const QString& suffix : {QStringLiteral("mp3"), QStringLiteral("flac")}) {
                const QString path = freshFolder() + "/" + fixtures::nameOfBytes(255, unit, suffix);
                QVERIFY(QFile::copy(suffix == "mp3" ? m_tone : flac, path));
                paths.append(path);
                before.append(fixtures::readAll(path));
            }
        }
        const WriteGuards defaults{true, false, true, true};
        const BatchResult reviewed = reviewBatch(paths, kSetTitle, defaults, makeCancelToken());
        const BatchResult applied = applyBatch(reviewed.items, defaults, makeCancelToken());
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const QString& path = paths.at(i);
            QVERIFY2(statusOf(applied.items.at(i)) == "Written",
                     qPrintable(QStringLiteral("%1: %2").arg(i).arg(messageOf(applied.items.at(i)))));
            QCOMPARE(titleOf(path), QString("Batch Title"));
            QDir folder = QFileInfo(path).dir();
            const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            QCOMPARE(entries.size(), 2);
            const QString backup = entries.at(entries.at(0) == QFileInfo(path).fileName() ? 1 : 0);
            QVERIFY2(backup.endsWith(".bak"), qPrintable(backup));
            QCOMPARE(fixtures::readAll(folder.filePath(backup)), before.at(i));
        }
    }

    // Two paths through a linked folder name one file: the review takes both,
    // and the write handles them one after the other, in order, as a run of
    // the list would: the second finds the file changed by the first.
    void twoPathsToOneFileWriteInOrder()
    {
        QString folder;
        const QStringList paths = copies(1, &folder);
        QVERIFY(!paths.isEmpty());
        const QString linked = m_dir.filePath(QStringLiteral("link-%1").arg(m_folders));
        QVERIFY(QFile::link(folder, linked));
        const QStringList both{paths.first(), linked + "/" + QFileInfo(paths.first()).fileName()};
        const BatchResult reviewed = reviewBatch(both, kSetTitle, WriteGuards{}, makeCancelToken());
        QCOMPARE(statusOf(reviewed.items.at(0)), QString("Ready"));
        QCOMPARE(statusOf(reviewed.items.at(1)), QString("Ready"));
        const BatchResult applied = applyBatch(reviewed.items, WriteGuards{true, false, true, true}, makeCancelToken());
        QCOMPARE(statusOf(applied.items.at(0)), QString("Written"));
        QCOMPARE(statusOf(applied.items.at(1)), QString("Failed"));
        QVERIFY2(messageOf(applied.items.at(1)).startsWith("The current file changed"),
                 qPrintable(messageOf(applied.items.at(1))));
        QCOMPARE(titleOf(paths.first()), QString("Batch Title"));
        QCOMPARE(fixtures::backupsOf(paths.first()).size(), 1);
    }

    // The proof copy stands on the open's hash only while the lease its
    // open took shows nobody wrote the file: one rewritten since, at the
    // same size, is refused as a changed original.
    void proofCopyOfAChangedFileIsRefused()
    {
        const QString path = copies(1).first();
        HeldSource held;
        const FileResult opened = openReviewedFile(path, makeCancelToken(), {&held, std::nullopt});
        QVERIFY2(opened.ok, qPrintable(opened.message));
        QVERIFY(held.undisturbed());
        QVariantMap draft = opened.snapshot.values;
        draft.insert("title", "Proof");
        const QString staging = freshFolder();

        const FileResult proof = saveMetadataProof(opened.snapshot, draft, staging + "/0.mp3", held, makeCancelToken());
        QVERIFY2(proof.ok, qPrintable(proof.message));
        QCOMPARE(proof.snapshot.values.value("title").toString(), QString("Proof"));
        // Read back and dropped: nothing was published.
        QCOMPARE(QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

        QByteArray bytes = fixtures::readAll(path);
        bytes[bytes.size() - 200] = char(~bytes.at(bytes.size() - 200));
        QVERIFY(fixtures::writeAll(path, bytes));
        const struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        const FileResult refused =
            saveMetadataProof(opened.snapshot, draft, staging + "/1.mp3", held, makeCancelToken());
        QVERIFY(!refused.ok);
        QCOMPARE(refused.message, QString("The original changed since opening. Open it again before saving."));
    }

    // A review hashes each file's bytes only as often as its proofs need: a
    // file the media adapter edits is hashed while its proof copy is made,
    // beside its audio digest, and its proof copy's audio is compared with
    // it, not hashed again; an MP3's open hash stands for its proof, which
    // reads no audio. The apply takes the hash the copy took as the file's.
    void reviewHashesOnlyWhatItProves_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("percent");  // of the files' bytes, at most
        QTest::newRow("MP3") << m_tone << 105;
        QTest::newRow("FLAC") << m_flac << 205;
        QTest::newRow("WavPack") << fixtures::renderTone(m_dir.path(), "tone.wv", {"-c:a", "wavpack"}) << 205;
        QTest::newRow("M4A") << fixtures::renderTone(m_dir.path(), "tone.m4a", {"-c:a", "aac", "-b:a", "96k"}) << 205;
    }

    void reviewHashesOnlyWhatItProves()
    {
        QFETCH(QString, source);
        QFETCH(int, percent);
        QVERIFY(!source.isEmpty());
        const QString suffix = QFileInfo(source).suffix();
        const QString folder = freshFolder();
        QStringList paths;
        qint64 bytes = 0;
        for (int i = 0; i < 3; ++i) {
            paths.append(folder + QStringLiteral("/%1.").arg(i) + suffix);
            QVERIFY(QFile::copy(source, paths.last()));
            bytes += QFileInfo(paths.last()).size();
        }

        const qint64 before = Sha256::bytesHashed();
        const BatchResult reviewed = reviewBatch(paths, kSetTitle, WriteGuards{}, makeCancelToken());
        const qint64 hashed = Sha256::bytesHashed() - before;
        QCOMPARE(reviewed.items.size(), 3);
        for (const BatchItem& item : reviewed.items)
            QCOMPARE(statusOf(item), QString("Ready"));
        QVERIFY2(hashed * 100 <= bytes * percent,
                 qPrintable(QStringLiteral("%1 bytes hashed for %2").arg(hashed).arg(bytes)));

        const BatchResult written = applyBatch(reviewed.items, WriteGuards{}, makeCancelToken());
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(statusOf(written.items.at(i)), QString("Written"));
            QCOMPARE(titleOf(paths.at(i)), QString("Batch Title"));
        }
    }

    // A text file named .mp3 among real ones: its row is blocked with the
    // open's refusal, and a write of the review leaves its bytes alone.
    void reviewBlocksFilesWithoutAudio()
    {
        QString folder;
        QStringList paths = copies(1, &folder);
        QVERIFY(!paths.isEmpty());
        const QByteArray text = QByteArray("Forty bytes of plain text, not audio.\n").leftJustified(40, '.');
        paths.append(folder + "/text.mp3");
        QVERIFY(fixtures::writeAll(paths.last(), text));
        const BatchResult reviewed = reviewBatch(paths, kSetTitle, WriteGuards{}, makeCancelToken());
        QCOMPARE(reviewed.items.size(), 2);
        QCOMPARE(statusOf(reviewed.items.at(0)), QString("Ready"));
        QCOMPARE(statusOf(reviewed.items.at(1)), QString("Blocked"));
        QCOMPARE(messageOf(reviewed.items.at(1)), QString("Choose a file with one supported audio stream."));
        const BatchResult written = applyBatch(reviewed.items, WriteGuards{}, makeCancelToken());
        QCOMPARE(statusOf(written.items.at(0)), QString("Written"));
        QCOMPARE(fixtures::readAll(paths.last()), text);
    }

    // An MP3 carries no audio digest: its review reads no properties, while a
    // plain open reads the properties it shows, in-process: neither starts a
    // tool.
    void mp3ReviewStartsNoTool()
    {
        const QStringList paths = copies(3);
        QVERIFY(!paths.isEmpty());
        const QString logDir = freshFolder();
        const QString tools = fixtures::loggingToolFolder(logDir);
        QVERIFY(!tools.isEmpty());
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(tools) + ":" + savedPath);
        const BatchResult reviewed = reviewBatch(paths, kSetTitle, WriteGuards{}, makeCancelToken());
        const QStringList duringReview = fixtures::loggedToolStarts(logDir);
        const FileResult opened = openAudioFile(paths.first(), makeCancelToken());
        qputenv("PATH", savedPath);
        QCOMPARE(reviewed.items.size(), 3);
        for (const BatchItem& item : reviewed.items)
            QCOMPARE(statusOf(item), QString("Ready"));
        QCOMPARE(duringReview, QStringList());
        QVERIFY(opened.ok);
        QVERIFY(!opened.snapshot.technical.isEmpty());
        QCOMPARE(fixtures::loggedToolStarts(logDir), QStringList());
    }
};

QTEST_GUILESS_MAIN(BatchEngineTest)
#include "tst_batch_engine.moc"
