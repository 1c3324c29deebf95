// The rename engine's seams (a case-only rename through the temporary name,
// a failing CD+G move with its roll back, cancelling between lines) and the
// rename and batch sessions over a real document with generated MP3 files:
// guards, invalidation, the selection rules, path updates after a rename,
// the undo journal, what a finished batch write lets go, destruction
// while a job runs and how often a review hashes a file's bytes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/sha256.h"
#include "document/audio_document.h"
#include "rename/batch_session.h"
#include "rename/rename_engine.h"
#include "rename/rename_session.h"
#include "document_fixtures.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"

using namespace sablecrest;

namespace {

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return QFileInfo(path).canonicalFilePath();
}

QStringList leftovers(const QString& folder)
{
    QStringList found;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names)
        if (name.endsWith(".sablecrest.lock") || name.startsWith(".sablecrest-rename-"))
            found.append(name);
    return found;
}

// Bytes malloc has handed out and not had back, over every arena and the
// mapped blocks: what the program holds, whatever the kernel keeps resident.
qint64 heapInUse()
{
    const struct mallinfo2 heap = ::mallinfo2();
    return qint64(heap.uordblks + heap.hblkhd);
}

struct ProbeReset {
    ~ProbeReset() { setSameFileProbeForTesting({}); }
};

}  // namespace

class RenameSessionsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_tone;
    int m_folders = 0;

    QString freshFolder()
    {
        const QString folder = m_dir.filePath(QString::number(++m_folders));
        QDir().mkpath(folder);
        return QFileInfo(folder).canonicalFilePath();
    }

    QStringList tones(const QString& folder, const QStringList& names)
    {
        QFile source(m_tone);
        source.open(QIODevice::ReadOnly);
        const QByteArray bytes = source.readAll();
        QStringList paths;
        for (const QString& name : names)
            paths.append(writeFile(folder + "/" + name, bytes));
        return paths;
    }

    // A document holding `paths`, the first one open, every confirmation off.
    bool load(AudioDocument& document, const QStringList& paths)
    {
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        QVariantList urls;
        for (const QString& path : paths)
            urls.append(QUrl::fromLocalFile(path));
        document.setSetting("confirmRename", false);
        document.setSetting("confirmBatchWrite", false);
        document.requestFiles(urls, false);
        return fixtures::waitFinished(finished, 60000) == QList<QVariant>{"open", true}
               && document.files().size() == paths.size();
    }

    // What a job's count reads as it rises: empty at its start, then each
    // file done.
    static QStringList countedTexts(const char* wording, int total)
    {
        QStringList texts{QString()};
        for (int done = 1; done <= total; ++done)
            texts.append(QString::fromUtf8(wording).arg(done).arg(total));
        return texts;
    }

    // A cover that weighs what real covers weigh: a picture of noise, which
    // PNG cannot compress (about 1.2 MB), saved as cover.png in `folder`. Its
    // path, or empty when it could not be saved.
    static QString noiseCover(const QString& folder, quint32 seed)
    {
        QImage noise(640, 640, QImage::Format_RGB888);
        QRandomGenerator random(seed);
        for (int y = 0; y < noise.height(); ++y)
            random.fillRange(reinterpret_cast<quint32*>(noise.scanLine(y)), noise.bytesPerLine() / 4);
        const QString cover = folder + "/cover.png";
        return noise.save(cover, "PNG") ? cover : QString();
    }

    static bool waitIdle(RenameSession& session)
    {
        return QTest::qWaitFor([&] { return !session.busy(); }, 60000);
    }
    static bool waitIdle(BatchSession& session)
    {
        return QTest::qWaitFor([&] { return !session.busy(); }, 60000);
    }

private slots:
    void initTestCase()
    {
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_tone = fixtures::renderTone(m_dir.path(), "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"});
        QVERIFY(!m_tone.isEmpty());
    }

    // Where two spellings name one file, the move goes through a temporary
    // name, under one lock, and leaves no temporary file behind.
    void caseOnlyRenameThroughTemporaryName()
    {
        const QString folder = freshFolder();
        const QString source = tones(folder, {"Song.mp3"}).first();
        const QString target = folder + "/song.mp3";
        ProbeReset reset;
        // Two spellings that differ only in letter case name one file, as on
        // a case-insensitive volume.
        setSameFileProbeForTesting(
            [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; });
        RenameResult reviewed = previewRenames({source}, {{"case", "lower"}}, true, nullptr);
        QCOMPARE(reviewed.rows.first().row.value("status").toString(), QString("Ready"));
        const RenameResult applied = applyRenames(reviewed, nullptr);
        QCOMPARE(applied.rows.first().row.value("status").toString(), QString("Renamed"));
        QVERIFY(QFileInfo::exists(target));
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(leftovers(folder), QStringList());
        QString actual;
        // The direct route: the temporary name really is used.
        const QString other = tones(folder, {"Other.mp3"}).first();
        QByteArray sha;
        qint64 size = 0;
        QVERIFY(readRenameIdentity(other, sha, size, nullptr).isEmpty());
        QVERIFY(moveWithoutOverwrite({other, folder + "/other.mp3", sha, size}, actual).isEmpty());
        QCOMPARE(actual, folder + "/other.mp3");
        QCOMPARE(leftovers(folder), QStringList());
    }

    // On a volume whose rename takes no flags but which has hard links (as
    // ntfs-3g), a rename links the new name and then takes the old one out.
    // Should another tagger save its version over the old name in that
    // instant, the version comes out with it and goes back; should the
    // tagger save once more right before it goes back, the newer save keeps
    // the name, and the older is kept beside it under a visible name the
    // line's message gives. Nothing of anybody's is replaced.
    void putBackOnAVolumeWithLinksButNoFlags()
    {
        const QString folder = freshFolder();
        const QString source = tones(folder, {"Song.mp3"}).first();
        const QByteArray song = fixtures::readAll(source);
        QVERIFY(!writeFile(folder + "/.first-save", "their first save").isEmpty());
        QVERIFY(!writeFile(folder + "/.second-save", "their second save").isEmpty());
        const RenameResult reviewed = previewRenames({source}, {{"prefix", "X "}}, true, nullptr);
        QCOMPARE(reviewed.rows.first().row.value("status").toString(), QString("Ready"));

        std::atomic<bool> firstSaved = false;
        std::atomic<bool> secondSaved = false;
        const auto saveOver = [&](const char* saved) {
            return ::rename(QFile::encodeName(folder + "/" + saved).constData(), QFile::encodeName(source).constData())
                   == 0;
        };
        const platform::DurableObserver previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
            using Step = platform::DurableStep;
            if (event.step == Step::Flags)
                return EINVAL;
            // Right before the old name is renamed aside, and right before
            // what came out goes back to it.
            if (event.step == Step::Instant && event.from == source && !firstSaved.exchange(true))
                firstSaved = saveOver(".first-save");
            else if (event.step == Step::Instant && event.path == source && event.from.contains("/.sablecrest-replace-")
                     && !secondSaved.exchange(true))
                secondSaved = saveOver(".second-save");
            return 0;
        });
        const RenameResult applied = applyRenames(reviewed, nullptr);
        platform::setDurableObserver(previous);

        QVERIFY(firstSaved);
        QVERIFY(secondSaved);
        const QVariantMap row = applied.rows.first().row;
        QCOMPARE(row.value("status").toString(), QString("Renamed"));
        QCOMPARE(fixtures::readAll(folder + "/X Song.mp3"), song);
        QCOMPARE(fixtures::readAll(source), QByteArray("their second save"));
        const QStringList kept = QDir(folder).entryList({"Song (kept *).mp3"}, QDir::Files | QDir::Hidden);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(fixtures::readAll(folder + "/" + kept.first()), QByteArray("their first save"));
        QCOMPARE(row.value("message").toString(),
                 "Renamed and verified. File bytes unchanged. A version another program saved meanwhile was kept as "
                     + folder + "/" + kept.first() + ".");
        QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        entries.sort();
        QStringList expected{"Song.mp3", kept.first(), "X Song.mp3"};
        expected.sort();
        QCOMPARE(entries, expected);
    }

    // The undo review of a file that another program moved or deleted says
    // the file is missing; one with a link in its place is refused as a link.
    void undoReviewOfAFileGoneAway_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<QString>("message");
        QTest::newRow("renamed away") << "rename" << "File is missing: it was moved or deleted after the rename.";
        QTest::newRow("deleted") << "delete" << "File is missing: it was moved or deleted after the rename.";
        QTest::newRow("a link in its place")
            << "link" << "Choose a regular local file; symbolic links are refused.";
    }

    void undoReviewOfAFileGoneAway()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QString, message);
        const QString folder = freshFolder();
        const QStringList sources = tones(folder, {"a1.mp3", "a2.mp3"});
        const RenameResult applied = applyRenames(previewRenames(sources, {{"prefix", "X "}}, true, nullptr), nullptr);
        QCOMPARE(applied.undo.size(), 2);
        const QString renamed = folder + "/X a1.mp3";
        if (meanwhile == "rename") {
            QVERIFY(QFile::rename(renamed, folder + "/elsewhere.mp3"));
        } else if (meanwhile == "delete") {
            QVERIFY(QFile::remove(renamed));
        } else {
            QVERIFY(QFile::rename(renamed, folder + "/elsewhere.mp3"));
            QVERIFY(QFile::link(folder + "/elsewhere.mp3", renamed));
        }
        const RenameResult undo = reviewRenameUndo(applied.undo, nullptr);
        QCOMPARE(undo.rows.size(), 2);
        // The later line comes first.
        QCOMPARE(undo.rows.at(0).row.value("status").toString(), QString("Ready"));
        const QVariantMap row = undo.rows.at(1).row;
        QCOMPARE(row.value("before").toString(), QString("X a1.mp3"));
        QCOMPARE(row.value("status").toString(), QString("Blocked"));
        QCOMPARE(row.value("message").toString(), message);
        QVERIFY(!undo.rows.at(1).ready);
    }

    // A name from the file's fields needs the file opened as audio: a text
    // file named .mp3 blocks its row with the open's refusal.
    void fieldNamesNeedAudio()
    {
        const QString folder = freshFolder();
        const QString song =
            writeFile(folder + "/Song.mp3", fixtures::id3v23Title("Harbour") + fixtures::readAll(m_tone));
        const QString text = writeFile(folder + "/text.mp3", "Forty bytes of plain text, not audio....\n");
        const RenameResult reviewed = previewRenames({song, text}, {{"template", "Take %t"}}, true, nullptr);
        QCOMPARE(reviewed.rows.size(), 2);
        QCOMPARE(reviewed.rows.at(0).row.value("status").toString(), QString("Ready"));
        QCOMPARE(QFileInfo(reviewed.rows.at(0).row.value("after").toString()).fileName(), QString("Take Harbour.mp3"));
        QCOMPARE(reviewed.rows.at(1).row.value("status").toString(), QString("Blocked"));
        QCOMPARE(reviewed.rows.at(1).row.value("message").toString(),
                 QString("Choose a file with one supported audio stream."));
    }

    // A song whose cover weighs what real covers weigh (a picture of noise,
    // which PNG cannot compress: about 1.2 MB) is named from its tags like
    // any other; the picture is no part of the name's request.
    void namesOfSongsWithRealCovers_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QStringList>("audioCodec");
        QTest::newRow("MP3") << "mp3" << QStringList{"-c:a", "copy", "-id3v2_version", "3"};
        QTest::newRow("FLAC") << "flac" << QStringList{"-c:a", "flac"};
    }

    void namesOfSongsWithRealCovers()
    {
        QFETCH(QString, suffix);
        QFETCH(QStringList, audioCodec);
        const QString folder = freshFolder();
        const QString cover = noiseCover(folder, 83);
        QVERIFY(!cover.isEmpty());
        QVERIFY2(QFileInfo(cover).size() > 1200000, qPrintable(QString::number(QFileInfo(cover).size())));
        const QString song = folder + "/Song." + suffix;
        QVERIFY(fixtures::runFfmpeg(QStringList{"-i", m_tone, "-i", cover, "-map", "0:a", "-map", "1:v"} + audioCodec
                                    + QStringList{"-c:v", "copy", "-disposition:v", "attached_pic", "-metadata",
                                                  "title=Harbour", song}));
        QVERIFY(QFileInfo(song).size() > 1200000);

        const RenameResult reviewed =
            previewRenames({QFileInfo(song).canonicalFilePath()}, {{"template", "Take %t"}}, true, nullptr);
        QCOMPARE(reviewed.rows.size(), 1);
        const QVariantMap row = reviewed.rows.first().row;
        QCOMPARE(row.value("message").toString(), QString("Extension and complete file bytes preserved."));
        QCOMPARE(row.value("status").toString(), QString("Ready"));
        QCOMPARE(row.value("after").toString(), "Take Harbour." + suffix);
    }

    // A review that names files from their tags passes over each file's bytes
    // once: the identity's hash stands for the bytes the open reads through
    // the same descriptor while the lease taken before it was hashed holds,
    // and a rename, which never
    // rewrites the audio, makes no audio digest.
    void renameReviewHashesEachFileOnce_data()
    {
        // The whole file is hashed once, and only once: the open reads the
        // audio for its verdict without hashing it again.
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QStringList>("audioCodec");
        QTest::addColumn<int>("percentOfBytes");
        QTest::newRow("MP3") << "mp3" << QStringList{"-c:a", "copy"} << 105;
        QTest::newRow("FLAC") << "flac" << QStringList{"-c:a", "flac"} << 105;
        QTest::newRow("WavPack") << "wv" << QStringList{"-c:a", "wavpack"} << 105;
        QTest::newRow("M4A") << "m4a" << QStringList{"-c:a", "aac", "-b:a", "96k"} << 105;
    }

    void renameReviewHashesEachFileOnce()
    {
        QFETCH(QString, suffix);
        QFETCH(QStringList, audioCodec);
        QFETCH(int, percentOfBytes);
        const QString folder = freshFolder();
        QStringList songs;
        qint64 bytes = 0;
        for (int i = 0; i < 3; ++i) {
            const QString song = folder + QStringLiteral("/%1.").arg(i) + suffix;
            QVERIFY(fixtures::runFfmpeg(QStringList{"-i", m_tone} + audioCodec
                                        + QStringList{"-metadata", QStringLiteral("title=Harbour %1").arg(i), song}));
            songs.append(QFileInfo(song).canonicalFilePath());
            bytes += QFileInfo(song).size();
        }

        const qint64 before = Sha256::bytesHashed();
        const RenameResult reviewed = previewRenames(songs, {{"template", "Take %t"}}, true, nullptr);
        const qint64 hashed = Sha256::bytesHashed() - before;
        QCOMPARE(reviewed.rows.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(reviewed.rows.at(i).row.value("status").toString(), QString("Ready"));
            QCOMPARE(reviewed.rows.at(i).row.value("after").toString(),
                     QStringLiteral("Take Harbour %1.").arg(i) + suffix);
        }
        QVERIFY2(hashed <= bytes * percentOfBytes / 100, qPrintable(QStringLiteral("%1 bytes hashed for %2").arg(hashed).arg(bytes)));
    }

    // A CD+G move that fails after the audio file moved: the audio file is
    // moved back and the line is "Failed"; when the way back is blocked too,
    // the line "Needs attention" and names where the audio file is.
    void failedCdgMoveRollsBack_data()
    {
        QTest::addColumn<bool>("blockWayBack");
        QTest::newRow("rolled back") << false;
        QTest::newRow("way back blocked") << true;
    }
    void failedCdgMoveRollsBack()
    {
        QFETCH(bool, blockWayBack);
        const QString folder = freshFolder();
        const QString audio = tones(folder, {"Song.mp3"}).first();
        const QString cdg = writeFile(folder + "/Song.cdg", "graphics");
        const RenameResult reviewed = previewRenames({audio}, {{"prefix", "01 "}}, true, nullptr);
        QCOMPARE(reviewed.rows.first().steps.size(), 2);
        const QString cdgTarget = folder + "/01 Song.cdg";
        const QString audioTarget = folder + "/01 Song.mp3";
        ProbeReset reset;
        // Asked by the move of the CDG step, once the audio file has moved:
        // a file appears at the CDG destination (and at the audio file's old
        // name when the way back is to fail too).
        setSameFileProbeForTesting([&](const QString& a, const QString& b) {
            if (a == cdg && b == cdgTarget && QFileInfo::exists(audioTarget)) {
                writeFile(cdgTarget, "someone else");
                if (blockWayBack)
                    writeFile(audio, "new file");
            }
            return false;
        });
        const RenameResult applied = applyRenames(reviewed, nullptr);
        const QVariantMap row = applied.rows.first().row;
        QCOMPARE(row.value("message").toString(),
                 QString("Could not rename without overwriting. Check destination permissions and preview again."));
        if (!blockWayBack) {
            QCOMPARE(row.value("status").toString(), QString("Failed"));
            QVERIFY(applied.renamed.isEmpty());
            QVERIFY(applied.undo.isEmpty());
            QVERIFY(QFileInfo::exists(audio));
        } else {
            QCOMPARE(row.value("status").toString(), QString("Needs attention"));
            QCOMPARE(row.value("actualPaths").toString(), audioTarget);
            QCOMPARE(applied.renamed.value(audio).toString(), audioTarget);
            QCOMPARE(applied.undo.size(), 1);
        }
        QCOMPARE(leftovers(folder), QStringList());
    }

    // Cancelling during the step checks of the second of three lines: the
    // first is renamed, the second fails with "Cancelled.", the third is not
    // renamed, and the progress counted the one file renamed.
    void cancelBetweenLines()
    {
        const QString folder = freshFolder();
        const QStringList paths = tones(folder, {"a.mp3", "b.mp3", "c.mp3"});
        const RenameResult reviewed = previewRenames(paths, {{"prefix", "X "}}, true, nullptr);
        QCOMPARE(reviewed.rows.size(), 3);
        const CancelToken token = makeCancelToken();
        ProbeReset reset;
        // The lock pass of a line asks whether its target is its source.
        setSameFileProbeForTesting([&](const QString& a, const QString& b) {
            if (a == paths.at(1) || b == paths.at(1))
                token->store(true);
            return false;
        });
        QList<QPair<int, int>> counts;
        const RenameResult applied =
            applyRenames(reviewed, token, [&counts](int done, int total) { counts.append({done, total}); });
        QCOMPARE(applied.rows.at(0).row.value("status").toString(), QString("Renamed"));
        QCOMPARE(applied.rows.at(1).row.value("status").toString(), QString("Failed"));
        QCOMPARE(applied.rows.at(1).row.value("message").toString(), QString("Cancelled."));
        QCOMPARE(applied.rows.at(2).row.value("status").toString(), QString("Not renamed"));
        QCOMPARE(applied.rows.at(2).row.value("message").toString(), QString("Cancelled before this file."));
        // The count is of files renamed: one of the three.
        QCOMPARE(counts, (QList<QPair<int, int>>{{1, 3}}));
    }

    // Five files reviewed on several threads, the token set while one of
    // them (a large one) is still being hashed and every other file is done.
    // Every name would become song.mp3. Cancelled in the third file: that row
    // is "Blocked" with "Cancelled.", the review stops there with its error,
    // the fourth and fifth files get no row although they were reviewed, and
    // no collision pass runs. Cancelled in the last file: only that row is
    // blocked, no error, and the collision pass blocks the other four.
    void reviewCancelledDuringAHash_data()
    {
        QTest::addColumn<int>("large");
        QTest::newRow("third of five") << 2;
        QTest::newRow("last of five") << 4;
    }
    void reviewCancelledDuringAHash()
    {
        QFETCH(int, large);
        const QString folder = freshFolder();
        const QStringList paths = tones(folder, {"song1.mp3", "song2.mp3", "song3.mp3", "song4.mp3", "song5.mp3"});
        {
            // Sparse: a hash long enough to be cancelled half way.
            QFile big(paths.at(large));
            QVERIFY(big.open(QIODevice::ReadWrite));
            QVERIFY(big.resize(qint64(3) << 30));
        }
        // The token is set once every other file is done and the large one
        // is being read: the process has read far more than the small files
        // hold since the review began.
        const auto bytesRead = [] {
            QFile io(QStringLiteral("/proc/self/io"));
            if (!io.open(QIODevice::ReadOnly))
                return qint64(-1);
            for (const QByteArray& line : io.readAll().split('\n'))
                if (line.startsWith("rchar:"))
                    return line.mid(6).trimmed().toLongLong();
            return qint64(-1);
        };
        const qint64 before = bytesRead();
        QVERIFY(before >= 0);
        const CancelToken token = makeCancelToken();
        std::atomic<int> reports = 0;
        std::atomic<bool> ended = false;
        std::thread canceller([&] {
            while (!ended && !(reports >= 4 && bytesRead() - before > (qint64(64) << 20)))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            token->store(true);
        });
        const RenameResult reviewed =
            previewRenames(paths, {{"find", "[0-9]"}, {"regex", true}, {"replace", ""}}, true, token,
                           [&](int, int) { ++reports; });
        ended = true;
        canceller.join();
        const auto statusAt = [&](int i) { return reviewed.rows.at(i).row.value("status").toString(); };
        const auto messageAt = [&](int i) { return reviewed.rows.at(i).row.value("message").toString(); };
        QCOMPARE(reviewed.rows.size(), large + 1);
        QCOMPARE(statusAt(large), QString("Blocked"));
        QCOMPARE(messageAt(large), QString("Cancelled."));
        QVERIFY(!reviewed.rows.at(large).ready);
        if (large == 2) {
            QCOMPARE(reviewed.error, QString("Preview cancelled. No files renamed."));
            for (int i = 0; i < large; ++i) {
                QCOMPARE(reviewed.rows.at(i).row.value("source").toString(), paths.at(i));
                QCOMPARE(statusAt(i), QString("Ready"));
                QCOMPARE(reviewed.rows.at(i).row.value("after").toString(), QString("song.mp3"));
            }
        } else {
            QCOMPARE(reviewed.error, QString());
            for (int i = 0; i < large; ++i) {
                QCOMPARE(statusAt(i), QString("Blocked"));
                QCOMPARE(messageAt(i), QString("Two selected files share a source or destination name. Adjust "
                                               "the rules or scope."));
            }
        }
        QCOMPARE(reports.load(), 5);
    }

    // The undo review checks its entries on several threads: each entry
    // keeps its row, newest first; a set token blocks every check with
    // "Cancelled." and the review still ends without an error.
    void undoReviewKeepsEveryEntry_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("running") << false;
        QTest::newRow("cancelled") << true;
    }
    void undoReviewKeepsEveryEntry()
    {
        QFETCH(bool, cancelled);
        const QString folder = freshFolder();
        QStringList names;
        for (int i = 0; i < 12; ++i)
            names.append(QStringLiteral("t%1.mp3").arg(i, 2, 10, QLatin1Char('0')));
        const QStringList paths = tones(folder, names);
        const RenameResult applied =
            applyRenames(previewRenames(paths, {{"prefix", "X "}}, true, nullptr), nullptr);
        QCOMPARE(applied.undo.size(), paths.size());
        const CancelToken token = makeCancelToken();
        token->store(cancelled);
        // Reports come from the workers, one at a time.
        QList<int> counts;
        QList<int> totals;
        const RenameResult undo = reviewRenameUndo(applied.undo, token, [&](int done, int total) {
            counts.append(done);
            totals.append(total);
        });
        QCOMPARE(undo.error, QString());
        QCOMPARE(undo.rows.size(), paths.size());
        for (qsizetype i = 0; i < undo.rows.size(); ++i) {
            const QVariantMap row = undo.rows.at(i).row;
            const QString old = paths.at(paths.size() - 1 - i);
            QCOMPARE(row.value("target").toString(), old);
            QCOMPARE(row.value("status").toString(), cancelled ? QString("Blocked") : QString("Ready"));
            QCOMPARE(row.value("message").toString(), cancelled ? QString("Cancelled.") : QString());
        }
        QCOMPARE(counts.size(), paths.size());
        for (qsizetype i = 0; i < counts.size(); ++i) {
            QCOMPARE(counts.at(i), int(i + 1));
            QCOMPARE(totals.at(i), int(paths.size()));
        }
    }

    // With five loaded files: 1 plain, 3 Shift gives 1, 2, 3; 0 Ctrl+Shift
    // adds 0 after them; the anchor stays 1. A Shift click without an anchor
    // selects only the clicked file.
    void batchSelectionRules()
    {
        const QStringList paths = tones(freshFolder(), {"0.mp3", "1.mp3", "2.mp3", "3.mp3", "4.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        batch.select(3, false, true);
        QCOMPARE(batch.selectedPaths(), QStringList{paths.at(3)});
        batch.select(1);
        batch.select(3, false, true);
        QCOMPARE(batch.selectedPaths(), (QStringList{paths.at(1), paths.at(2), paths.at(3)}));
        batch.select(0, true, true);
        QCOMPARE(batch.selectedPaths(), (QStringList{paths.at(1), paths.at(2), paths.at(3), paths.at(0)}));
        batch.select(2, false, true);
        QCOMPARE(batch.selectedPaths(), (QStringList{paths.at(1), paths.at(2)}));
        batch.select(1, true);
        QCOMPARE(batch.selectedPaths(), QStringList{paths.at(2)});
        batch.select(9);
        QCOMPARE(batch.selectedPaths(), QStringList{paths.at(2)});
        batch.selectAll();
        QCOMPARE(batch.selectedPaths(), paths);

        // A rename keeps a selected file selected under its new path.
        QSignalSpy selection(&batch, &BatchSession::selectionChanged);
        batch.updatePaths({{paths.at(4), "/elsewhere/4.mp3"}, {"/not/selected.mp3", "/x.mp3"}});
        QCOMPARE(batch.selectedPaths().last(), QString("/elsewhere/4.mp3"));
        QCOMPARE(selection.count(), 1);

        // A new file list keeps, in their order, the selected files still in it.
        batch.selectAll();
        batch.select(0, true);
        QCOMPARE(batch.selectedPaths(), paths.mid(1));
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        document.requestFiles({QUrl::fromLocalFile(paths.at(3)), QUrl::fromLocalFile(paths.at(0)),
                               QUrl::fromLocalFile(paths.at(1))},
                              false);
        QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"open", true}));
        QCOMPARE(batch.selectedPaths(), (QStringList{paths.at(1), paths.at(3)}));
        // The anchor went with the old list: a Shift click selects one file.
        batch.select(2, false, true);
        QCOMPARE(batch.selectedPaths(), QStringList{paths.at(1)});
    }

    // The text size only changes how a review reads: changing it keeps the
    // rename and batch reviews, which another setting drops.
    void textSizeKeepsTheReviews()
    {
        const QStringList paths = tones(freshFolder(), {"a1.mp3", "a2.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        RenameSession renamer(&document, &batch);
        renamer.review(2, {{"prefix", "X "}});
        QVERIFY(waitIdle(renamer));
        batch.review(true, {{"title", QVariantMap{{"action", "set"}, {"value", "Batch"}}}});
        QVERIFY(waitIdle(batch));
        QVERIFY(renamer.reviewed() && batch.reviewed());
        QCOMPARE(renamer.readyCount(), 2);

        const int size = document.settings().value("fontAdjustment").toInt();
        document.setSetting("fontAdjustment", size + 2);
        document.setSetting("fontAdjustment", size - 2);
        QCOMPARE(document.settings().value("fontAdjustment").toInt(), size - 2);
        QVERIFY(renamer.reviewed() && batch.reviewed());
        QCOMPARE(renamer.rows().size(), 2);
        QCOMPARE(renamer.readyCount(), 2);
        QCOMPARE(batch.rows().size(), 2);

        document.setSetting("renamePairedCdg", false);
        QVERIFY(!renamer.reviewed() && !batch.reviewed());
        QVERIFY(renamer.rows().isEmpty() && batch.rows().isEmpty());
    }

    // The batch review refuses a dirty draft, and a draft edit, a settings
    // change or a selection change drop a finished review.
    void batchGuardsAndInvalidation()
    {
        const QStringList paths = tones(freshFolder(), {"a.mp3", "b.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        const QVariantMap set{{"title", QVariantMap{{"action", "set"}, {"value", "Batch"}}}};
        batch.review(false, set);
        QVERIFY(waitIdle(batch));
        QCOMPARE(batch.status(), QString("Choose between 1 and 128 files for one batch."));
        QVERIFY(!batch.reviewed());

        batch.review(true, set);
        QVERIFY(waitIdle(batch));
        QVERIFY(batch.reviewed());
        QCOMPARE(batch.readyCount(), 2);
        document.setSetting("warnCdg", false);
        QVERIFY(!batch.reviewed());
        QVERIFY(batch.rows().isEmpty());

        QVERIFY(document.setField("title", "Edited"));
        batch.review(true, set);
        QCOMPARE(batch.status(),
                 QString("Save or revert the current metadata draft before batch editing. Your draft is preserved."));
        document.revert();

        // Written with confirmation on: only pending until confirmed.
        document.setSetting("confirmBatchWrite", true);
        batch.review(true, set);
        QVERIFY(waitIdle(batch));
        batch.requestApply();
        QVERIFY(batch.confirmationPending());
        QVERIFY(!batch.busy());
        QSignalSpy finished(&batch, &BatchSession::operationFinished);
        batch.confirmApply();
        QVERIFY(waitIdle(batch));
        QCOMPARE(finished.first(), (QList<QVariant>{"write", true}));
        QCOMPARE(batch.rows().first().toMap().value("status").toString(), QString("Written"));
        QCOMPARE(batch.readyCount(), 0);
        QCOMPARE(batch.status(),
                 QString("Batch finished. Check each file’s result; earlier writes are retained if later files fail."));
        QVERIFY(!document.busy());
    }

    // A caller that waits for a job through `busy` from its next tick relies
    // on every batch job being busy, with the document, when its call
    // returns: the review, the write started by an unconfirmed apply and the
    // write of a confirmed one.
    void batchJobsAreBusyWhenTheirCallsReturn()
    {
        const QStringList paths = tones(freshFolder(), {"a.mp3", "b.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        const auto set = [](const QString& field, const QString& value) {
            return QVariantMap{{field, QVariantMap{{"action", "set"}, {"value", value}}}};
        };

        batch.review(true, set("album", "First"));
        QVERIFY(batch.busy() && document.busy());
        QVERIFY(waitIdle(batch));
        QVERIFY(batch.reviewed());
        batch.requestApply();
        QVERIFY(batch.busy() && document.busy());
        QVERIFY(waitIdle(batch));

        document.setSetting("confirmBatchWrite", true);
        batch.review(true, set("genre", "Second"));
        QVERIFY(waitIdle(batch));
        batch.requestApply();
        QVERIFY(batch.confirmationPending() && !batch.busy());
        batch.confirmApply();
        QVERIFY(batch.busy() && document.busy());
        QVERIFY(waitIdle(batch));
        QVERIFY(!document.busy());
        QCOMPARE(batch.rows().first().toMap().value("status").toString(), QString("Written"));
    }

    // Each job's progress rises from 0 to 1; a write of the current file
    // shows its new title and keeps the technical properties the document
    // read, which the review of an MP3 does not probe again.
    void batchProgressAndCurrentFile()
    {
        const QStringList paths = tones(freshFolder(), {"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        const QVariantMap technical = document.technical();
        QVERIFY(!technical.isEmpty());
        BatchSession batch(&document);
        QList<double> seen;
        connect(&batch, &BatchSession::progressChanged, this, [&] { seen.append(batch.progress()); });
        const auto risesToOne = [&seen] {
            if (seen.isEmpty() || seen.first() != 0.0 || seen.last() != 1.0)
                return false;
            for (qsizetype i = 1; i < seen.size(); ++i)
                if (seen.at(i) < seen.at(i - 1))
                    return false;
            return true;
        };

        QStringList texts;
        connect(&batch, &BatchSession::progressChanged, this, [&] { texts.append(batch.progressText()); });

        batch.review(true, {{"title", QVariantMap{{"action", "set"}, {"value", "Batch"}}}});
        QVERIFY(waitIdle(batch));
        QCOMPARE(batch.readyCount(), 4);
        QVERIFY2(risesToOne(), qPrintable(QDebug::toString(seen)));
        QCOMPARE(texts, countedTexts("Reviewing %1 of %2 files…", 4));
        QCOMPARE(batch.statusSummary(), QString("4 ready"));
        seen.clear();
        texts.clear();
        batch.requestApply();
        QVERIFY(waitIdle(batch));
        QVERIFY2(risesToOne(), qPrintable(QDebug::toString(seen)));
        QCOMPARE(texts, countedTexts("Writing %1 of %2 files…", 4));
        QCOMPARE(batch.statusSummary(), QString("4 written"));
        for (const QVariant& row : batch.rows())
            QCOMPARE(row.toMap().value("status").toString(), QString("Written"));
        QCOMPARE(document.fields().value("title").toString(), QString("Batch"));
        QCOMPARE(document.technical(), technical);
    }

    // Once an apply has ended nothing can write its drafts again, so the
    // session lets the reviewed files' snapshots and drafts go (their tags,
    // covers included) and keeps only the rows that show the outcome.
    void batchApplyLetsTheReviewedFilesGo()
    {
        const QString folder = freshFolder();
        const QString cover = noiseCover(folder, 29);
        QVERIFY(!cover.isEmpty());
        const QString song = folder + "/covered.mp3";
        QVERIFY(fixtures::runFfmpeg({"-i", m_tone, "-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", "copy",
                                     "-c:v", "copy", "-disposition:v", "attached_pic", song}));
        QFile covered(song);
        QVERIFY(covered.open(QIODevice::ReadOnly));
        const QByteArray bytes = covered.readAll();
        covered.close();
        QStringList paths;
        for (int i = 0; i < 12; ++i)
            paths.append(writeFile(QStringLiteral("%1/%2.mp3").arg(folder).arg(i, 2, 10, QChar('0')), bytes));
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);

        const qint64 before = heapInUse();
        batch.review(true, {{"title", QVariantMap{{"action", "set"}, {"value", "Batch"}}}});
        QVERIFY(waitIdle(batch));
        QCOMPARE(batch.readyCount(), paths.size());
        const qint64 reviewed = heapInUse() - before;
        // The review holds every file's tag, its cover in it.
        QVERIFY2(reviewed > paths.size() * (bytes.size() / 2), qPrintable(QString::number(reviewed)));

        batch.requestApply();
        QVERIFY(waitIdle(batch));
        const QVariantList rows = batch.rows();
        QCOMPARE(rows.size(), paths.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const QVariantMap row = rows.at(i).toMap();
            QCOMPARE(row.value("path").toString(), paths.at(i));
            QCOMPARE(row.value("status").toString(), QString("Written"));
            QCOMPARE(row.value("changes").toList().size(), 1);
        }
        QCOMPARE(batch.statusSummary(), QString("12 written"));
        const qint64 applied = heapInUse() - before;
        QVERIFY2(applied < reviewed / 4, qPrintable(QStringLiteral("%1 held after the apply, %2 after the review")
                                                         .arg(applied)
                                                         .arg(reviewed)));

        // Nothing a later review needs went with them.
        batch.review(true, {{"title", QVariantMap{{"action", "set"}, {"value", "Again"}}}});
        QVERIFY(waitIdle(batch));
        QCOMPARE(batch.readyCount(), paths.size());
        batch.requestApply();
        QVERIFY(waitIdle(batch));
        QCOMPARE(batch.statusSummary(), QString("12 written"));
        QCOMPARE(document.fields().value("title").toString(), QString("Again"));
    }

    // Rename scopes, the dirty-draft guard, invalidation, the path update,
    // undo of a part of the last rename.
    void renameSessionFlow()
    {
        const QString folder = freshFolder();
        const QStringList paths = tones(folder, {"a.mp3", "b.mp3", "c.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        RenameSession renamer(&document, &batch);
        const QVariantMap rules{{"prefix", "X "}};

        // Selected files in the order of the file list.
        batch.select(2);
        batch.select(0, true);
        renamer.review(1, rules);
        QVERIFY(waitIdle(renamer));
        QCOMPARE(renamer.rows().size(), 2);
        QCOMPARE(renamer.rows().at(0).toMap().value("source").toString(), paths.at(0));
        QVERIFY(renamer.reviewed());
        QCOMPARE(renamer.status(), QString("2 file(s) ready. Check the before/after names before applying."));

        // Settings, selection and the draft clear an idle review.
        document.setSetting("reducedMotion", true);
        QVERIFY(renamer.rows().isEmpty());
        renamer.review(2, rules);
        QVERIFY(waitIdle(renamer));
        QVERIFY(document.setField("title", "Typed"));
        QVERIFY(renamer.rows().isEmpty() && !renamer.reviewed());
        renamer.review(2, rules);
        QCOMPARE(renamer.status(),
                 QString("Save or revert the current Meta draft before renaming. Your draft is preserved."));
        QVERIFY(!renamer.busy());
        document.revert();

        // Confirmation on: pending only; then the rename.
        document.setSetting("confirmRename", true);
        renamer.review(2, rules);
        QVERIFY(waitIdle(renamer));
        QCOMPARE(renamer.readyCount(), 3);
        renamer.requestApply();
        QVERIFY(renamer.confirmationPending());
        QSignalSpy finished(&renamer, &RenameSession::operationFinished);
        renamer.confirmApply();
        QVERIFY(waitIdle(renamer));
        QCOMPARE(finished.last(), (QList<QVariant>{"apply", true}));
        QCOMPARE(renamer.status(), QString("Finished. Check each result; completed renames remain if another file "
                                           "fails or work is cancelled."));
        QCOMPARE(document.filePath(), folder + "/X a.mp3");
        QCOMPARE(batch.selectedPaths(), (QStringList{folder + "/X c.mp3", folder + "/X a.mp3"}));
        QVERIFY(renamer.canUndo());
        QCOMPARE(renamer.undoJournal().size(), 3);
        QCOMPARE(renamer.rows().size(), 3);  // the finished lines stay on show
        QVERIFY(!document.busy());

        // An undo in which one old name has been taken meanwhile.
        writeFile(paths.at(1), "new b");
        renamer.reviewUndo();
        QVERIFY(waitIdle(renamer));
        QVERIFY(renamer.undoing());
        QCOMPARE(renamer.readyCount(), 2);
        QCOMPARE(renamer.rows().at(1).toMap().value("status").toString(), QString("Blocked"));
        renamer.requestApply();
        renamer.confirmApply();
        QVERIFY(waitIdle(renamer));
        QVERIFY(renamer.undoing());
        QCOMPARE(renamer.undoJournal().size(), 1);
        QCOMPARE(renamer.undoJournal().first().first().source, paths.at(1));
        QVERIFY(QFileInfo::exists(paths.at(0)) && QFileInfo::exists(paths.at(2)));
        QCOMPARE(document.filePath(), paths.at(0));
        QCOMPARE(leftovers(folder), QStringList());

        // Scope 0 without an open file.
        AudioDocument empty(nullptr, false);
        BatchSession emptyBatch(&empty);
        RenameSession emptyRenamer(&empty, &emptyBatch);
        emptyRenamer.review(0, rules);
        QVERIFY(waitIdle(emptyRenamer));
        QCOMPARE(emptyRenamer.status(), QString("Choose between 1 and 128 audio files."));
        QVERIFY(!emptyRenamer.reviewed());
    }

    // Each rename job counts its files as they are done, worded for the job,
    // and the rows' statuses are summed up once it ends.
    void renameProgressAndSummary()
    {
        const QString folder = freshFolder();
        const QStringList paths = tones(folder, {"a1.mp3", "a2.mp3", "b.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        RenameSession renamer(&document, &batch);
        QStringList texts;
        connect(&renamer, &RenameSession::progressChanged, this, [&] { texts.append(renamer.progressText()); });
        const auto step = [&](const std::function<void()>& start, const char* wording, int total,
                              const QString& summary) {
            texts.clear();
            start();
            if (!waitIdle(renamer))
                return QStringLiteral("still busy");
            if (texts != countedTexts(wording, total))
                return QDebug::toString(texts);
            if (renamer.statusSummary() != summary)
                return renamer.statusSummary();
            return QString();
        };

        QCOMPARE(step([&] { renamer.review(2, {{"find", "a"}, {"replace", "x"}}); }, "Reviewing %1 of %2 files…", 3,
                      "2 ready, 1 unchanged"),
                 QString());
        QCOMPARE(step([&] { renamer.requestApply(); }, "Renaming %1 of %2 files…", 2, "2 renamed, 1 unchanged"),
                 QString());
        QCOMPARE(step([&] { renamer.reviewUndo(); }, "Checking %1 of %2 renames…", 2, "2 ready"), QString());
        QCOMPARE(step([&] { renamer.requestApply(); }, "Undoing %1 of %2 renames…", 2, "2 renamed"), QString());
        QVERIFY(QFileInfo::exists(paths.at(0)) && QFileInfo::exists(paths.at(1)));
    }

    // A caller that waits for a rename job through `busy` from its next tick
    // relies on every job being busy, with the document, when its call
    // returns: the review, a confirmed rename, the undo review and a rename
    // that an unconfirmed apply starts at once.
    void renameJobsAreBusyWhenTheirCallsReturn()
    {
        const QString folder = freshFolder();
        const QStringList paths = tones(folder, {"a.mp3", "b.mp3"});
        AudioDocument document(nullptr, false);
        QVERIFY(load(document, paths));
        BatchSession batch(&document);
        RenameSession renamer(&document, &batch);
        const auto busyNow = [&] { return renamer.busy() && document.busy(); };

        document.setSetting("confirmRename", true);
        renamer.review(2, {{"prefix", "One "}});
        QVERIFY(busyNow());
        QVERIFY(waitIdle(renamer));
        QVERIFY(renamer.reviewed());
        renamer.requestApply();
        QVERIFY(renamer.confirmationPending() && !renamer.busy());
        renamer.confirmApply();
        QVERIFY(busyNow());
        QVERIFY(waitIdle(renamer));
        QVERIFY(renamer.canUndo());

        renamer.reviewUndo();
        QVERIFY(busyNow());
        QVERIFY(waitIdle(renamer));
        QVERIFY(renamer.reviewed() && renamer.undoing());

        document.setSetting("confirmRename", false);
        renamer.review(2, {{"prefix", "Two "}});
        QVERIFY(waitIdle(renamer));
        renamer.requestApply();
        QVERIFY(busyNow());
        QVERIFY(waitIdle(renamer));
        QVERIFY(!document.busy());
        QCOMPARE(renamer.rows().first().toMap().value("status").toString(), QString("Renamed"));
        QVERIFY(QFileInfo::exists(folder + "/Two One a.mp3"));
    }

    // A session destroyed while its job runs cancels and waits for it.
    void destructionWhileRunning()
    {
        const QStringList paths = tones(freshFolder(), {"a.mp3", "b.mp3", "c.mp3"});
        {
            AudioDocument document(nullptr, false);
            QVERIFY(load(document, paths));
            auto batch = std::make_unique<BatchSession>(&document);
            auto renamer = std::make_unique<RenameSession>(&document, batch.get());
            renamer->review(2, {{"template", "%a - %t"}});
            QVERIFY(renamer->busy());
            renamer.reset();
        }
        {
            AudioDocument document(nullptr, false);
            QVERIFY(load(document, paths));
            auto batch = std::make_unique<BatchSession>(&document);
            batch->review(true, {{"title", QVariantMap{{"action", "set"}, {"value", "x"}}}});
            QVERIFY(batch->busy());
            batch.reset();
        }
        for (const QString& path : paths)
            QVERIFY(QFileInfo::exists(path));
    }
};

QTEST_MAIN(RenameSessionsTest)
#include "tst_rename_sessions.moc"
