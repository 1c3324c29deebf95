// Another program changes a song while it is opened or reviewed, or puts a
// link to another folder's song at its name.
//
// An open's values and its hash come from the same bytes: a change of the
// title, through a writable mapping (which moves no timestamp) or by a write
// that puts the modification time back, made after the tags were read, after
// the first hash pass or after the audio was read, gives either a refusal or
// a snapshot whose values and hash are those of one state of the file. A
// batch review's draft and the hash its apply proves against come from the
// same bytes too: such a change is never written over. A chosen name is
// resolved only up to its folder: a link to another folder's song swapped in
// at the name while it is opened, or right after a copy was published under
// it, never makes that other song the current file.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "core/admission.h"
#include "core/open_file.h"
#include "core/sha256.h"
#include "document_fixtures.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "rename/batch_engine.h"
#include "shell/startup.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

const QString kChanged = QStringLiteral("The file changed while opening. Open it again.");

// How the other program changes the title's byte.
enum class Change { Mapped, WriteKeepingTime };

// A same-size write of `byte` at `at`, with the modification time put back
// to the nanosecond.
bool writeKeepingTime(const QString& path, qsizetype at, char byte)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    if (::stat(name.constData(), &before) != 0)
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, &byte, 1, off_t(at)) == 1;
    ::close(fd);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    return written && ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0;
}

// Makes the change of `at` to `byte` in `path` when an open reaches `moment`,
// while this lives; the mapping is made (and its page dirtied) at once.
class ChangeAtMoment {
public:
    ChangeAtMoment(Change kind, const QString& path, qsizetype at, char byte, OpenMoment moment)
        : m_mapped(kind == Change::Mapped ? new fixtures::MappedWriter(path, at) : nullptr)
    {
        m_previous = setOpenObserver([=, this](OpenMoment now) {
            if (now != moment || m_made.exchange(true))
                return;
            if (m_mapped)
                m_mapped->change(byte);
            else
                m_failed = !writeKeepingTime(path, at, byte);
        });
    }
    ~ChangeAtMoment() { setOpenObserver(m_previous); }
    ChangeAtMoment(const ChangeAtMoment&) = delete;
    ChangeAtMoment& operator=(const ChangeAtMoment&) = delete;

    bool ready() const { return !m_mapped || m_mapped->mapped(); }
    bool made() const { return m_made && !m_failed; }

private:
    std::unique_ptr<fixtures::MappedWriter> m_mapped;
    OpenObserver m_previous;
    std::atomic<bool> m_made = false;
    std::atomic<bool> m_failed = false;
};

// Exchanges the names `a` and `b` over and over on a thread of its own until
// it is destroyed.
class NameSwapper {
public:
    NameSwapper(const QString& a, const QString& b)
        : m_a(QFile::encodeName(a)), m_b(QFile::encodeName(b)), m_thread([this] {
              while (!m_stop)
                  if (::renameat2(AT_FDCWD, m_a.constData(), AT_FDCWD, m_b.constData(), RENAME_EXCHANGE) == 0)
                      ++m_swaps;
          })
    {
    }
    ~NameSwapper()
    {
        m_stop = true;
        m_thread.join();
        // Back where they began, whichever way the last exchange left them.
        if (m_swaps % 2)
            ::renameat2(AT_FDCWD, m_a.constData(), AT_FDCWD, m_b.constData(), RENAME_EXCHANGE);
    }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;

private:
    const QByteArray m_a;
    const QByteArray m_b;
    std::atomic<bool> m_stop = false;
    long m_swaps = 0;
    std::thread m_thread;
};

QString titleOf(const QString& path)
{
    const FileResult opened = openAudioFile(path, makeCancelToken());
    return opened.ok ? opened.snapshot.values.value("title").toString() : "(" + opened.message + ")";
}

}  // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(OpenMoment)

class OpenRaceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void openValuesAndHashAreOneState_data();
    void openValuesAndHashAreOneState();
    void batchReviewNeverWritesOverAChange_data();
    void batchReviewNeverWritesOverAChange();
    void chosenNameStaysInItsFolder();
    void savedCopyIsTheNameItWasPublishedAt();
    void nameNotUtf8IsRefusedForWhatItIs();

private:
    // Adds the rows of `formats` at every moment, on the build folder's file
    // system and on tmpfs.
    static void momentRows(const QStringList& formats, bool withWrites);
    // The titled song of `format` copied into a folder of its own on the
    // build folder's file system or on tmpfs, with the offset of its title's
    // second letter; no folder where there is no tmpfs.
    struct RowSong {
        std::unique_ptr<QTemporaryDir> folder;
        QString path;
        QByteArray original;
        qsizetype at = -1;
    };
    RowSong rowSong(const QString& format, bool tmpfs);

    QTemporaryDir m_dir;
    QMap<QString, QString> m_titled;  // by suffix, with the title "Old Title"
};

void OpenRaceTest::initTestCase()
{
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(m_dir.isValid());
    const QMap<QString, QStringList> codecs{
        {"mp3", {"-c:a", "libmp3lame"}}, {"flac", {"-c:a", "flac"}}, {"m4a", {"-c:a", "aac"}}};
    for (auto it = codecs.cbegin(); it != codecs.cend(); ++it) {
        m_titled[it.key()] = fixtures::renderTone(m_dir.path(), "titled." + it.key(),
                                                  it.value() + QStringList{"-metadata", "title=Old Title"});
        QVERIFY(!m_titled[it.key()].isEmpty());
    }
}

void OpenRaceTest::momentRows(const QStringList& formats, bool withWrites)
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<OpenMoment>("moment");
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("tmpfs");
    const std::pair<const char*, OpenMoment> moments[] = {
        {"after the tags were read", OpenMoment::TagsRead},
        {"after the first hash", OpenMoment::Hashed},
        {"after the audio was read", OpenMoment::AudioRead},
    };
    for (const QString& format : formats)
        for (const auto& [name, moment] : moments) {
            for (const bool tmpfs : {false, true})
                QTest::addRow("%s mapped %s%s", qPrintable(format), name, tmpfs ? " on tmpfs" : "")
                    << format << moment << Change::Mapped << tmpfs;
            if (withWrites)
                QTest::addRow("%s written keeping its time %s", qPrintable(format), name)
                    << format << moment << Change::WriteKeepingTime << false;
        }
}

OpenRaceTest::RowSong OpenRaceTest::rowSong(const QString& format, bool tmpfs)
{
    RowSong song;
    const QString root = tmpfs ? QStringLiteral("/dev/shm") : QCoreApplication::applicationDirPath();
    if (tmpfs && !fixtures::onTmpfs(root))
        return song;
    song.folder = std::make_unique<QTemporaryDir>(root + "/open-race-XXXXXX");
    song.path = song.folder->filePath("song." + format);
    if (song.folder->isValid() && QFile::copy(m_titled.value(format), song.path)) {
        song.original = fixtures::readAll(song.path);
        song.at = song.original.indexOf("Old Title") + 1;
    }
    return song;
}

void OpenRaceTest::openValuesAndHashAreOneState_data()
{
    momentRows({"mp3", "flac", "m4a"}, true);
}

void OpenRaceTest::openValuesAndHashAreOneState()
{
    QFETCH(QString, format);
    QFETCH(OpenMoment, moment);
    QFETCH(Change, change);
    QFETCH(bool, tmpfs);
    const RowSong song = rowSong(format, tmpfs);
    if (!song.folder)
        QSKIP("/dev/shm is not a tmpfs here");
    QVERIFY(song.at > 0);
    const QString& path = song.path;
    const qsizetype at = song.at;
    const QByteArray& original = song.original;
    QByteArray theirs = original;
    theirs[at] = 'd';

    FileResult opened;
    {
        ChangeAtMoment other(change, path, at, 'd', moment);
        QVERIFY(other.ready());
        opened = openAudioFile(path, makeCancelToken());
        QVERIFY(other.made());
    }
    QCOMPARE(fixtures::readAll(path), theirs);
    if (!opened.ok) {
        QCOMPARE(opened.message, kChanged);
        return;
    }
    // The values are those of the bytes the hash stands for.
    const QString title = opened.snapshot.values.value("title").toString();
    if (opened.snapshot.sha256 == Sha256::hash(original))
        QCOMPARE(title, QString("Old Title"));
    else if (opened.snapshot.sha256 == Sha256::hash(theirs))
        QCOMPARE(title, QString("Odd Title"));
    else
        QFAIL("the snapshot's hash is of neither state of the file");
}

void OpenRaceTest::batchReviewNeverWritesOverAChange_data()
{
    momentRows({"mp3", "flac"}, false);
}

// The review sets the genre of one file while the other program changes its
// title; the apply that follows never writes the review's title back over
// the change.
void OpenRaceTest::batchReviewNeverWritesOverAChange()
{
    QFETCH(QString, format);
    QFETCH(OpenMoment, moment);
    QFETCH(Change, change);
    QFETCH(bool, tmpfs);
    const RowSong song = rowSong(format, tmpfs);
    if (!song.folder)
        QSKIP("/dev/shm is not a tmpfs here");
    QVERIFY(song.at > 0);
    const QString& path = song.path;
    const qsizetype at = song.at;

    const BatchOperations genre{{"genre", QVariantMap{{"action", "set"}, {"value", "Batch Genre"}}}};
    BatchResult reviewed;
    {
        ChangeAtMoment other(change, path, at, 'd', moment);
        QVERIFY(other.ready());
        reviewed = reviewBatch({path}, genre, WriteGuards{}, makeCancelToken());
        QVERIFY(other.made());
        const BatchResult applied = applyBatch(reviewed.items, WriteGuards{}, makeCancelToken());
        QCOMPARE(applied.items.size(), 1);
    }
    QCOMPARE(titleOf(path), QString("Odd Title"));
}

// The window opens a song given on the command line while another program
// exchanges its name with a link to a song of another folder, over and over.
// Each open either opens the song of the named folder or refuses; none makes
// the other folder's song the current file.
void OpenRaceTest::chosenNameStaysInItsFolder()
{
    const QString here = m_dir.filePath("chosen");
    const QString elsewhere = m_dir.filePath("elsewhere");
    QVERIFY(QDir().mkpath(here) && QDir().mkpath(elsewhere));
    const QString song = QFileInfo(here).canonicalFilePath() + "/song.mp3";
    const QString other = QFileInfo(elsewhere).canonicalFilePath() + "/song.mp3";
    QVERIFY(QFile::copy(m_titled.value("mp3"), song));
    QVERIFY(QFile::copy(m_titled.value("mp3"), other));
    const QString link = here + "/swap";
    QVERIFY(QFile::link(other, link));

    int opened = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        AudioDocument document(nullptr, false);
        QSignalSpy finished(&document, &AudioDocument::operationFinished);
        {
            const NameSwapper swapper(song, link);
            QVariantList urls;
            for (const QUrl& url : startupFileUrls({"song.mp3"}, here))
                urls.append(url);
            document.requestFiles(urls, false);
            if (document.busy())
                QVERIFY(!fixtures::waitFinished(finished, 60000).isEmpty());
        }
        QVERIFY2(!document.filePath().startsWith(QFileInfo(elsewhere).canonicalFilePath()),
                 qPrintable(document.filePath()));
        for (const QVariant& row : document.files())
            QVERIFY2(!row.toMap().value("path").toString().startsWith(QFileInfo(elsewhere).canonicalFilePath()),
                     qPrintable(row.toMap().value("path").toString()));
        if (!document.filePath().isEmpty()) {
            QCOMPARE(document.filePath(), song);
            ++opened;
        }
    }
    QVERIFY(opened > 0);
}

// Another program renames a link to another folder's song over a copy's
// name right after Save Copy published it there: the copy is gone from that
// name, so the save says so, and the window stays on the song it had.
void OpenRaceTest::savedCopyIsTheNameItWasPublishedAt()
{
    const QString here = m_dir.filePath("copied");
    const QString elsewhere = m_dir.filePath("copied-elsewhere");
    QVERIFY(QDir().mkpath(here) && QDir().mkpath(elsewhere));
    const QString song = QFileInfo(here).canonicalFilePath() + "/song.flac";
    const QString other = QFileInfo(elsewhere).canonicalFilePath() + "/other.flac";
    QVERIFY(QFile::copy(m_titled.value("flac"), song));
    QVERIFY(QFile::copy(m_titled.value("flac"), other));
    const QString copy = QFileInfo(here).canonicalFilePath() + "/copy.flac";
    const QString link = here + "/swap";
    QVERIFY(QFile::link(other, link));

    AudioDocument document(nullptr, false);
    QVERIFY(fixtures::openAndWait(document, song));
    QSignalSpy finished(&document, &AudioDocument::operationFinished);
    QVERIFY(document.setField("album", "Copy Album"));
    std::atomic<bool> linked = false;
    std::atomic<bool> swapped = false;
    const auto previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
        if (event.step == platform::DurableStep::Link && event.path == copy)
            linked = true;
        else if (event.step == platform::DurableStep::FolderSync && linked && !swapped.exchange(true)
                 && ::rename(QFile::encodeName(link).constData(), QFile::encodeName(copy).constData()) != 0)
            qWarning() << "rename failed:" << std::strerror(errno);
        return 0;
    });
    document.saveCopy(QUrl::fromLocalFile(copy));
    const QList<QVariant> outcome = fixtures::waitFinished(finished, 60000);
    platform::setDurableObserver(previous);

    QVERIFY(swapped);
    QCOMPARE(outcome, (QList<QVariant>{"save", false}));
    QVERIFY2(document.error().contains("another file has taken that name"), qPrintable(document.error()));
    QCOMPARE(document.filePath(), song);
    QCOMPARE(QFileInfo(copy).symLinkTarget(), other);
}

// A song whose name's bytes are not UTF-8 text, given on the command line:
// the window says why it is refused.
void OpenRaceTest::nameNotUtf8IsRefusedForWhatItIs()
{
    const QByteArray native = QFile::encodeName(m_dir.path()) + "/song\xff.mp3";
    QVERIFY(QFile::copy(m_titled.value("mp3"), m_dir.filePath("plain.mp3")));
    QCOMPARE(::rename(QFile::encodeName(m_dir.filePath("plain.mp3")).constData(), native.constData()), 0);
    // Such a name is out of reach of the temporary folder's own removal.
    const auto remove = qScopeGuard([&native] { ::unlink(native.constData()); });
    AudioDocument document(nullptr, false);
    QVariantList urls;
    for (const QUrl& url : startupFileUrls({QString::fromLocal8Bit(native)}, m_dir.path()))
        urls.append(url);
    document.requestFiles(urls, false);
    QVERIFY(!document.busy());
    QCOMPARE(document.status(), QString("Choose readable local audio files."));
    QCOMPARE(document.error(), undecodableNameRefusal());
}

QTEST_MAIN(OpenRaceTest)

#include "tst_open_race.moc"
