// Another program changes the current file in the last moment of a write in
// place: after every sync, right before the rename that replaces it. The
// change is kept, the write says the file changed in the words of its route
// (the elementary route of an MP3, the engine's route of FLAC and M4A), and
// the backup holds the file as it was opened.
//
// A tagger that edits a text in place and puts the modification time back
// (size and time unchanged) is caught the same way, wherever its edit lands
// after the write has read what it changes.
//
// Another program that only opens the file for writing and closes it again,
// writing nothing, changes nothing: the write goes on, proves the file by
// its hash and asks for its lease again right before the replacement takes
// the file's name, and writes the file, whenever that open comes (right
// after the names were exchanged, they are given back and the lease asked
// for again), also while a program opens and closes the file every few
// milliseconds. A program that keeps the file open for writing through the
// publication (or mapped writable) makes the write refuse, saying so, and
// the file stays as it was.
//
// A program that holds the file open for writing makes the replacement wait
// for it; should that program save its own version meanwhile (a new file
// renamed over the song), that version stays at the song's name and the
// write says the file changed. A cancel during that wait is a cancel: the
// file stays as it was. A program that keeps opening the file for writing,
// so that no proof of its bytes is ever whole, is told so.
//
// That other program waits only briefly, whatever step a long write is in:
// a tagger (the write driver's edit, a process of its own) that opens a long
// file while the tools read its staged copy goes on within a second, its
// edit is kept, and the write refuses, leaving no staging and no tool behind.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "core/admission.h"
#include "core/media_write.h"
#include "core/sha256.h"
#include "core/write_in_place.h"
#include "core/write_steps.h"
#include "rename/batch_engine.h"
#include "core/open_file.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "process_fixtures.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

const QString kHarness = QStringLiteral(WRITE_HARNESS);

using Change = std::function<bool(const QString& path, const QByteArray& bytes)>;

// Rewrites `path` in place with `bytes` and gives it a modification time of
// its own, so that it never equals the one it had.
bool rewrite(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Another tagger's edit of `path`: the first `from` becomes `to` (as long),
// written in place, and the modification time is put back to the nanosecond.
bool editKeepingTime(const QString& path, const QByteArray& from, const QByteArray& to)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    const qsizetype at = fixtures::readAll(path).indexOf(from);
    if (from.size() != to.size() || at < 0 || ::stat(name.constData(), &before) != 0)
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, to.constData(), size_t(to.size()), off_t(at)) == ssize_t(to.size());
    ::close(fd);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    struct stat after {};
    return written && ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0 && ::stat(name.constData(), &after) == 0
           && after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec
           && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Another tagger's version of the song at `path`: the bytes as opened with
// their title changed, saved the way many programs save (written to a new
// file in the folder, which is renamed over the song).
struct TaggerVersion {
    explicit TaggerVersion(const QString& path)
        : original(fixtures::readAll(path)), theirs(original),
          saved(QFileInfo(path).dir().filePath("." + QFileInfo(path).fileName() + ".tagger-save"))
    {
        theirs.replace(theirs.indexOf("Old Title"), 9, "Odd Title");
    }

    bool saveOver(const QString& path) const
    {
        return fixtures::writeAll(saved, theirs)
               && ::rename(QFile::encodeName(saved).constData(), QFile::encodeName(path).constData()) == 0;
    }

    const QByteArray original;
    QByteArray theirs;
    const QString saved;
};

// When another program's edit lands in a write.
enum class Moment {
    AfterTagRead,       // the backup is begun: an MP3's leading tag was read, a FLAC's staged copy made
    ReplacementFilled,  // the replacement is being filled (beside the staged copy's checks on the engine's route)
    SourceCheck,        // the staged copy passed its checks; the source is about to be proven unchanged
    ReplacementSyncs,   // the replacement's data is being synced
    BeforeRename,       // the replacement is about to take the file's name
    BeforeExchange,     // the replacement is proven and the names are about to be exchanged
    AfterExchange,      // the replacement has the file's name, the replaced file its staging name
    BeforeExchangeBack, // the names were exchanged and the write steps back
    ExchangeBackAsked,  // the exchange back is asked of the system, after the names were last looked at
};

}  // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Moment)

namespace {

// A format, the file the test opens and what its route says of a changed
// file; "{backup}" stands for the backup's path, "{retained}" for
// " Backup retained: " and that path where a backup was published.
struct Route {
    const char* format;
    QStringList codec;
    QString changed;
};

const Route kRoutes[] = {
    {"mp3", {"-c:a", "libmp3lame"}, "The current file changed while preparing the write. Open it again.{retained}"},
    {"flac", {"-c:a", "flac"}, "The original changed before publication. Backup retained: {backup}"},
    {"m4a", {"-c:a", "aac"}, "The original changed before publication. Backup retained: {backup}"},
};

// What a route says of a change, with the backup the write left.
QString saying(QString message, const QString& backup)
{
    return message.replace("{retained}", backup.isEmpty() ? QString() : " Backup retained: " + backup)
        .replace("{backup}", backup);
}

// Rows of the tests that take a format and whether a backup is made.
void addFormatAndBackupRows(const QStringList& formats)
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("backup");
    for (const QString& format : formats)
        for (const bool backup : {true, false})
            QTest::addRow("%s%s", qPrintable(format), backup ? " with a backup" : "") << format << backup;
}

QStringList routeFormats()
{
    QStringList formats;
    for (const Route& route : kRoutes)
        formats << QString::fromLatin1(route.format);
    return formats;
}

// True when the file `before` was opened from holds `title` and the audio
// it held then: the same audio digest, or for an MP3 (whose open makes
// none) the same bytes after the leading tag as `original`.
bool writtenKeepingAudio(const FileSnapshot& before, const QByteArray& original, const QString& title)
{
    const FileResult after = openAudioFile(before.path, makeCancelToken());
    if (!after.ok || after.snapshot.values.value("title").toString() != title)
        return false;
    if (before.format == QLatin1String("MP3"))
        return fixtures::readAll(before.path).mid(after.snapshot.audioOffset) == original.mid(before.audioOffset);
    return !before.audioDigest.isEmpty() && after.snapshot.audioDigest == before.audioDigest;
}

// Runs each action once, when a write of `path` reaches its moment, with the
// name the file has then: through hooks() and, while this lives, the
// durable-step seam. One write may meet two of them.
class AtMoment {
public:
    using Action = std::function<void(const QString&)>;

    AtMoment(Moment moment, const QString& path, Action action) : AtMoment(path, {{moment, std::move(action)}}) {}
    AtMoment(const QString& path, const QList<std::pair<Moment, Action>>& actions) : m_path(path)
    {
        for (const auto& [moment, action] : actions)
            m_actions.emplace_back(moment, action);
        m_previous = platform::setDurableObserver([this](const platform::DurableEvent& event) {
            using Step = platform::DurableStep;
            const bool staging = QFileInfo(event.from).fileName().startsWith(".sablecrest-replace-");
            if (event.step == Step::DataSync && event.path == m_path)
                run(Moment::ReplacementSyncs, m_path);
            if (event.step == Step::Replace && event.path == m_path)
                run(m_exchanged ? Moment::BeforeExchangeBack : Moment::BeforeRename, m_path);
            if (event.step == Step::Instant && event.path == m_path && staging)
                run(Moment::BeforeExchange, m_path);
            if (event.step == Step::Flags && event.path == m_path && staging && m_exchanged)
                run(Moment::ExchangeBackAsked, m_path);
            if (event.step == Step::Look && event.path == m_path)
                m_exchanged = true;
            // The replaced file under the replacement's staging name.
            if (event.step == Step::Unlink && QFileInfo(event.path).fileName().startsWith(".sablecrest-replace-"))
                run(Moment::AfterExchange, event.path);
            return 0;
        });
    }
    ~AtMoment() { platform::setDurableObserver(m_previous); }
    AtMoment(const AtMoment&) = delete;
    AtMoment& operator=(const AtMoment&) = delete;

    MediaWriteHooks hooks()
    {
        MediaWriteHooks hooks;
        hooks.beforeStage = [this](MediaWriteStage stage) {
            if (stage == MediaWriteStage::Backup)
                run(Moment::AfterTagRead, m_path);
            if (stage == MediaWriteStage::AtomicReplacement)
                run(Moment::ReplacementFilled, m_path);
            if (stage == MediaWriteStage::SourceCheck)
                run(Moment::SourceCheck, m_path);
            return true;
        };
        return hooks;
    }

    // Whether every action ran.
    bool allRan() const
    {
        return std::all_of(m_actions.cbegin(), m_actions.cend(), [](const Entry& entry) { return bool(entry.ran); });
    }

private:
    struct Entry {
        Entry(Moment when, Action what) : moment(when), action(std::move(what)) {}
        const Moment moment;
        const Action action;
        std::atomic<bool> ran = false;
    };

    void run(Moment moment, const QString& name)
    {
        for (Entry& entry : m_actions)
            if (entry.moment == moment && !entry.ran.exchange(true))
                entry.action(name);
    }

    const QString m_path;
    std::deque<Entry> m_actions;
    std::atomic<bool> m_exchanged = false;
    platform::DurableObserver m_previous;
};

// Runs `action` on a thread of its own while a write of `path` waits in the
// proof right before its replacement takes the file's name, for a program
// that holds the file open for writing: once the write has come to the
// replacement (the durable-step seam) and has then hashed the whole file, as
// that proof does when it finds the file open for writing.
class InTheWait {
public:
    InTheWait(const QString& path, std::function<void()> action)
        : m_size(QFileInfo(path).size()), m_action(std::move(action))
    {
        m_previous = platform::setDurableObserver([this, path](const platform::DurableEvent& event) {
            if (event.step != platform::DurableStep::Replace || event.path != path || m_started.exchange(true))
                return 0;
            const qint64 hashedBefore = Sha256::bytesHashed();
            m_thread = std::thread([this, hashedBefore] {
                QDeadlineTimer bound(60000);
                while (Sha256::bytesHashed() - hashedBefore < m_size && !bound.hasExpired())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                m_waited = !bound.hasExpired();
                m_action();
            });
            return 0;
        });
    }
    ~InTheWait()
    {
        platform::setDurableObserver(m_previous);
        if (m_thread.joinable())
            m_thread.join();
    }
    InTheWait(const InTheWait&) = delete;
    InTheWait& operator=(const InTheWait&) = delete;

    // True once the action ran in the wait; call after the write returned.
    bool ranInTheWait()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_started && m_waited;
    }

private:
    const qint64 m_size;
    const std::function<void()> m_action;
    std::atomic<bool> m_started = false;
    std::atomic<bool> m_waited = false;
    std::thread m_thread;
    platform::DurableObserver m_previous;
};

// Another program that keeps opening `path` for writing: each time the file
// is read while a lease is held on it, it opens the file for writing without
// waiting, which breaks the lease, and holds nothing open (the open is
// refused while the lease is held). It never has the file open, so a lease
// asked for is always granted, and broken again at the next read.
class LeaseBreaker {
public:
    explicit LeaseBreaker(const QString& path) : m_path(QFile::encodeName(path))
    {
        struct stat info {};
        m_notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        if (m_notify < 0 || m_stop < 0 || ::stat(m_path.constData(), &info) != 0
            || ::inotify_add_watch(m_notify, m_path.constData(), IN_ACCESS) < 0)
            return;
        m_lease = QString::asprintf(" %02x:%02x:%llu ", ::major(info.st_dev), ::minor(info.st_dev),
                                    static_cast<unsigned long long>(info.st_ino))
                      .toLatin1();
        m_thread = std::thread([this] { run(); });
    }
    ~LeaseBreaker()
    {
        if (m_thread.joinable()) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_notify >= 0)
            ::close(m_notify);
        if (m_stop >= 0)
            ::close(m_stop);
    }
    LeaseBreaker(const LeaseBreaker&) = delete;
    LeaseBreaker& operator=(const LeaseBreaker&) = delete;

    bool watching() const { return m_thread.joinable(); }
    // The leases it broke.
    int breaks() const { return m_breaks; }

private:
    // True while /proc/locks lists a lease on the file that is not being broken.
    bool leaseActive() const
    {
        QFile locks(QStringLiteral("/proc/locks"));
        if (!locks.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = locks.readAll().split('\n');
        return std::any_of(lines.cbegin(), lines.cend(), [this](const QByteArray& line) {
            return line.contains("LEASE") && line.contains("ACTIVE") && line.contains(m_lease);
        });
    }

    void run()
    {
        struct pollfd waits[2] = {{m_notify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        char events[4096];
        while (::poll(waits, 2, -1) > 0 && !(waits[1].revents & POLLIN)) {
            while (::read(m_notify, events, sizeof events) > 0) {
            }
            if (!leaseActive())
                continue;
            const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            else if (errno == EAGAIN)
                ++m_breaks;
        }
    }

    const QByteArray m_path;
    QByteArray m_lease;
    int m_notify = -1;
    int m_stop = -1;
    std::atomic<int> m_breaks = 0;
    std::thread m_thread;
};

}  // namespace

class WriteRaceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void changeBeforeReplacementIsKept_data();
    void changeBeforeReplacementIsKept();
    void editKeepingSizeAndTimeIsKept_data();
    void editKeepingSizeAndTimeIsKept();
    void openForWritingAloneIsWritten_data();
    void openForWritingAloneIsWritten();
    void openedAgainAndAgainIsWritten_data();
    void openedAgainAndAgainIsWritten();
    void heldOpenForWritingIsRefused_data();
    void heldOpenForWritingIsRefused();
    void saveAtTheExchangeStays_data();
    void saveAtTheExchangeStays();
    void duringTheWaitForAnotherProgram_data();
    void duringTheWaitForAnotherProgram();
    void openedAgainAndAgainIsTold_data();
    void openedAgainAndAgainIsTold();
    void openDuringLongWriteGoesOn_data();
    void openDuringLongWriteGoesOn();
    void mappedChangeIsKept_data();
    void mappedChangeIsKept();
    void linkAtTheStagingNameIsNamed_data();
    void linkAtTheStagingNameIsNamed();
    void twoSavesMeetTheStepBack_data();
    void twoSavesMeetTheStepBack();
    void goneSongIsToldSo_data();
    void goneSongIsToldSo();

private:
    // A fresh copy of the titled `format` file in a folder named after the
    // current test row, opened.
    FileSnapshot openTitled(const QString& format, QString& folder);

    QTemporaryDir m_dir;
    QMap<QString, QString> m_tones;   // by format
    QMap<QString, QString> m_titled;  // by format, with the title "Old Title"
};

void WriteRaceTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const Route& route : kRoutes) {
        const QString format = QString::fromLatin1(route.format);
        m_tones[format] = fixtures::renderTone(m_dir.path(), "tone." + format, route.codec);
        QVERIFY(!m_tones[format].isEmpty());
        m_titled[format] = fixtures::renderTone(m_dir.path(), "titled." + format,
                                                route.codec + QStringList{"-metadata", "title=Old Title"});
        QVERIFY(!m_titled[format].isEmpty());
    }
    m_titled["wav"] = fixtures::renderTone(m_dir.path(), "titled.wav",
                                           {"-c:a", "pcm_s16le", "-metadata", "title=Old Title"});
    QVERIFY(!m_titled["wav"].isEmpty());
}

FileSnapshot WriteRaceTest::openTitled(const QString& format, QString& folder)
{
    folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-"));
    return fixtures::openFreshCopy(m_titled.value(format), folder + "/a." + format);
}

void WriteRaceTest::changeBeforeReplacementIsKept_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("opensForWriting");
    struct Row {
        const char* name;
        Change change;
        bool opensForWriting;
    };
    const QList<Row> changes = {
        {"truncated", [](const QString& path, const QByteArray& bytes) {
             return QFile::resize(path, bytes.size() / 2);
         }, true},
        {"grown", [](const QString& path, const QByteArray&) {
             QFile file(path);
             return file.open(QIODevice::Append) && file.write(QByteArray(4096, '\x55')) == 4096;
         }, true},
        {"rewritten at the same size", [](const QString& path, const QByteArray& bytes) {
             QByteArray changed = bytes;
             changed[changed.size() - 1] = char(~changed.at(changed.size() - 1));
             return rewrite(path, changed);
         }, true},
        {"replaced by another file", [](const QString& path, const QByteArray& bytes) {
             const QString other = path + QStringLiteral(".other");
             return fixtures::writeAll(other, bytes + "tail")
                    && ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0;
         }, false},
        // Another song beside it takes its name, and the song the other's.
        {"exchanged with another song", [](const QString& path, const QByteArray& bytes) {
             const QFileInfo info(path);
             const QString other = info.dir().filePath("other." + info.suffix());
             return fixtures::writeAll(other, bytes + "other song")
                    && ::renameat2(AT_FDCWD, QFile::encodeName(other).constData(), AT_FDCWD,
                                   QFile::encodeName(path).constData(), RENAME_EXCHANGE)
                           == 0;
         }, false},
    };
    for (const Route& route : kRoutes)
        for (const Row& row : changes)
            QTest::addRow("%s %s", route.format, row.name)
                << QString::fromLatin1(route.format) << route.changed << row.change << row.opensForWriting;
}

void WriteRaceTest::changeBeforeReplacementIsKept()
{
    QFETCH(QString, format);
    QFETCH(QString, message);
    QFETCH(Change, change);
    QFETCH(bool, opensForWriting);
    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const FileSnapshot snapshot = fixtures::openFreshCopy(m_tones.value(format), folder + "/a." + format);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);

    // The change begins when the save file is about to replace the source,
    // after its data and the backup were synced. One that opens the file
    // for writing is made once the write has let go of the file.
    std::atomic<bool> changed = false;
    std::atomic<bool> changeFailed = false;
    fixtures::OtherWriter writer;
    const auto previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
        if (event.step != platform::DurableStep::Replace || event.path != snapshot.path || changed.exchange(true))
            return 0;
        if (opensForWriting)
            writer.start(snapshot.path, [&] { return change(snapshot.path, original); });
        else
            changeFailed = !change(snapshot.path, original);
        return 0;
    });
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, false}, makeCancelToken());
    platform::setDurableObserver(previous);
    if (opensForWriting)
        changeFailed = !writer.finish();
    const QByteArray after = fixtures::readAll(snapshot.path);

    QVERIFY(changed);
    QVERIFY(!changeFailed);
    QCOMPARE(writer.waited(), opensForWriting);
    QVERIFY2(!result.ok, "the write reported success over a changed file");
    QVERIFY(!result.backupPath.isEmpty());
    QCOMPARE(result.message, saying(message, result.backupPath));
    QVERIFY(after != original);
    QVERIFY(!after.contains("Written Title"));
    QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::editKeepingSizeAndTimeIsKept_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<QString>("message");
    // Held open for writing elsewhere, the file cannot be leased: the edit
    // lands at once and the file's version tells it.
    QTest::addColumn<bool>("heldOpen");
    // The moments through the second half of the write, as in the tag
    // region of an M4A, whose tags follow the audio: what the write read
    // last is changed last.
    const std::pair<const char*, Moment> moments[] = {
        {"as the replacement is filled", Moment::ReplacementFilled},
        {"before the source check", Moment::SourceCheck},
        {"while the replacement syncs", Moment::ReplacementSyncs},
        {"right before the rename", Moment::BeforeRename},
        {"in the replaced file right after the exchange", Moment::AfterExchange},
    };
    for (const Route& route : kRoutes) {
        const QString format = QString::fromLatin1(route.format);
        for (const bool heldOpen : {false, true}) {
            const char* held = heldOpen ? ", held open elsewhere" : "";
            if (format == "mp3")
                QTest::addRow("mp3 after its leading tag was read%s", held)
                    << format << Moment::AfterTagRead << route.changed << heldOpen;
            for (const auto& [name, moment] : moments) {
                // A plain MP3 rewrite proves its source without a stage of
                // its own; a file held open elsewhere is never exchanged.
                if ((format == "mp3" && moment == Moment::SourceCheck) || (heldOpen && moment == Moment::AfterExchange))
                    continue;
                QTest::addRow("%s %s%s", route.format, name, held) << format << moment << route.changed << heldOpen;
            }
        }
    }
}

void WriteRaceTest::editKeepingSizeAndTimeIsKept()
{
    QFETCH(QString, format);
    QFETCH(Moment, moment);
    QFETCH(QString, message);
    QFETCH(bool, heldOpen);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    QCOMPARE(snapshot.values.value("title").toString(), QStringLiteral("Old Title"));
    const QByteArray original = fixtures::readAll(snapshot.path);
    QByteArray theirs = original;
    theirs.replace(theirs.indexOf("Old Title"), 9, "Odd Title");
    const int held = heldOpen ? ::open(QFile::encodeName(snapshot.path).constData(), O_RDWR | O_CLOEXEC) : -1;
    QCOMPARE(held >= 0, heldOpen);

    fixtures::OtherWriter writer;
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    FileResult result;
    {
        // By the name the file has then: right after the exchange, the
        // replaced file's staging name, as for a tagger that opened it before.
        AtMoment edit(moment, snapshot.path, [&](const QString& name) {
            writer.start(name, [name] { return editKeepingTime(name, "Old Title", "Odd Title"); });
        });
        result = writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, false}, makeCancelToken(),
                                      edit.hooks());
    }
    const bool editMade = writer.finish();
    if (held >= 0)
        ::close(held);

    QVERIFY(writer.started());
    QVERIFY(editMade);
    QCOMPARE(writer.waited(), !heldOpen);
    QVERIFY2(!result.ok, "the write reported success over another program's edit");
    QCOMPARE(result.message, saying(message, result.backupPath));
    // The other program's edit stands; a backup made holds the file as opened.
    QCOMPARE(fixtures::readAll(snapshot.path), theirs);
    if (!result.backupPath.isEmpty())
        QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::openForWritingAloneIsWritten_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<Moment>("moment");
    const std::pair<const char*, Moment> moments[] = {
        {"as the backup is begun", Moment::AfterTagRead},
        {"while the replacement syncs", Moment::ReplacementSyncs},
        {"right before the rename", Moment::BeforeRename},
        {"right after the names were exchanged", Moment::AfterExchange},
    };
    for (const Route& route : kRoutes)
        for (const auto& [name, moment] : moments)
            QTest::addRow("%s %s", route.format, name) << QString::fromLatin1(route.format) << moment;
}

void WriteRaceTest::openForWritingAloneIsWritten()
{
    QFETCH(QString, format);
    QFETCH(Moment, moment);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);

    // Another program opens the file for writing and closes it again; this
    // open does not wait, so it is refused while the write holds the file,
    // and breaks the write's lease all the same. After the exchange the
    // replaced file is found under the staging name, as by an open that
    // looked the file up before.
    std::atomic<bool> opened = false;
    std::atomic<int> refusal = 0;
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    FileResult result;
    {
        AtMoment openForWriting(moment, snapshot.path, [&](const QString& name) {
            opened = true;
            const int fd = ::open(QFile::encodeName(name).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            refusal = fd < 0 ? errno : 0;
            if (fd >= 0)
                ::close(fd);
        });
        result = writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, false}, makeCancelToken(),
                                      openForWriting.hooks());
    }

    QVERIFY(opened);
    QCOMPARE(int(refusal), EAGAIN);
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(writtenKeepingAudio(snapshot, original, "Written Title"));
    QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::openedAgainAndAgainIsWritten_data()
{
    addFormatAndBackupRows({"mp3", "flac", "wav"});
}

// Another process opens the file for writing and closes it again every
// 3 ms, writing nothing, all through the write: the file is written, its
// audio kept.
void WriteRaceTest::openedAgainAndAgainIsWritten()
{
    QFETCH(QString, format);
    QFETCH(bool, backup);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);

    QProcess opener;
    opener.start(kHarness, {"opener", snapshot.path, "3"});
    QVERIFY(opener.waitForReadyRead(30000));
    QCOMPARE(opener.readLine().trimmed(), QByteArray("opening"));
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{backup, true, true, false}, makeCancelToken());
    opener.closeWriteChannel();
    QVERIFY(opener.waitForFinished(30000));
    const QByteArray said = opener.readAllStandardOutput().trimmed();

    QVERIFY2(said.startsWith("opens="), said.constData());
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(writtenKeepingAudio(snapshot, original, "Written Title"));
    if (backup)
        QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::heldOpenForWritingIsRefused_data()
{
    addFormatAndBackupRows(routeFormats());
}

// Another program keeps the file open for writing through the write (and
// writes nothing): no lease is granted, so nothing tells that it will not
// write into the replaced file once the replacement has its name. The write
// refuses, saying that another program has the file open for writing, and
// leaves the file as it was; a backup made holds it.
void WriteRaceTest::heldOpenForWritingIsRefused()
{
    QFETCH(QString, format);
    QFETCH(bool, backup);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);

    const int held = ::open(QFile::encodeName(snapshot.path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(held >= 0);
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{backup, true, true, false}, makeCancelToken());
    ::close(held);

    QVERIFY2(!result.ok, "the write replaced a file another program held open for writing");
    QVERIFY(!result.cancelled);
    QCOMPARE(result.message, detail::openElsewhereMessage()
                                 + (backup ? " Backup retained: " + result.backupPath : QString()));
    QCOMPARE(result.backupPath.isEmpty(), !backup);
    QCOMPARE(fixtures::readAll(snapshot.path), original);
    if (backup)
        QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::saveAtTheExchangeStays_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<bool>("unlinkFails");  // the replaced file's staging name cannot be removed
    for (const QString& format : routeFormats())
        for (const bool unlinkFails : {false, true})
            for (const bool backup : {true, false})
                QTest::addRow("%s %s%s", qPrintable(format),
                              unlinkFails ? "as the replaced file's name fails to go" : "right after the exchange",
                              backup ? " with a backup" : "")
                    << format << backup << unlinkFails;
}

// Another tagger saves its own version (a new file renamed over the song)
// the moment the write has exchanged the names: right after the exchange,
// or as the replaced file's staging name is to be removed, which then fails
// so the write steps back. The tagger's version stays at the song's name,
// whole, and stays there through a later write's sweep; the write says the
// file changed in its route's words, and nothing hidden is left.
void WriteRaceTest::saveAtTheExchangeStays()
{
    QFETCH(QString, format);
    QFETCH(bool, backup);
    QFETCH(bool, unlinkFails);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const TaggerVersion tagger(snapshot.path);
    const QByteArray& original = tagger.original;
    const QByteArray& theirs = tagger.theirs;

    std::atomic<bool> renamedOver = false;
    const auto previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
        const bool moment = unlinkFails ? event.step == platform::DurableStep::Unlink
                                              && event.path.contains("/.sablecrest-replace-")
                                        : event.step == platform::DurableStep::Look && event.path == snapshot.path;
        if (!moment || renamedOver.exchange(true))
            return 0;
        renamedOver = tagger.saveOver(snapshot.path);
        return unlinkFails ? EIO : 0;
    });
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{backup, true, true, false}, makeCancelToken());
    platform::setDurableObserver(previous);

    QVERIFY(renamedOver);
    QVERIFY2(!result.ok, "the write said it wrote, and another program's version stands at the name");
    QCOMPARE(result.message, saying(kRoutes[routeFormats().indexOf(format)].changed, result.backupPath));
    QCOMPARE(result.backupPath.isEmpty(), !backup);
    QCOMPARE(fixtures::readAll(snapshot.path), theirs);
    if (backup)
        QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
    // Nothing of it is hidden where a sweep would take it for staging.
    QCOMPARE(platform::sweepStaging(folder, platform::StagingPlace::UserFolder), 0);
    QCOMPARE(fixtures::readAll(snapshot.path), theirs);
}

void WriteRaceTest::duringTheWaitForAnotherProgram_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<bool>("cancel");  // the user cancels; otherwise the tagger saves its version
    for (const QString& format : routeFormats())
        for (const bool cancel : {false, true})
            for (const bool backup : {true, false})
                QTest::addRow("%s %s%s", qPrintable(format), cancel ? "cancelled" : "saved over by the tagger",
                              backup ? " with a backup" : "")
                    << format << backup << cancel;
}

// Another tagger holds the file open for reading and writing (writing
// nothing through it), so the replacement waits for it. Meanwhile either
// the tagger saves its own version the way many programs do (it writes it
// to a new file in the folder, renames that over the song and closes its
// descriptor of the old one), or the user cancels and the tagger closes the
// file right after. The tagger's version stays at the song's name, whole,
// and the write says the file changed; a cancel is a cancel, in the route's
// words for a cancel before the replacement, and leaves the file as it was.
// A backup made holds the file as it was opened.
void WriteRaceTest::duringTheWaitForAnotherProgram()
{
    QFETCH(QString, format);
    QFETCH(bool, backup);
    QFETCH(bool, cancel);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const TaggerVersion tagger(snapshot.path);
    const QByteArray& original = tagger.original;
    const QByteArray& theirs = tagger.theirs;

    int held = ::open(QFile::encodeName(snapshot.path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(held >= 0);
    const CancelToken token = makeCancelToken();
    std::atomic<bool> renamedOver = false;
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    FileResult result;
    {
        InTheWait act(snapshot.path, [&] {
            if (cancel)
                token->store(true);
            else
                renamedOver = tagger.saveOver(snapshot.path);
            ::close(std::exchange(held, -1));
        });
        result = writeMetadataInPlace(snapshot, draft, WriteGuards{backup, true, true, false}, token);
        QVERIFY(act.ranInTheWait());
    }
    if (held >= 0)
        ::close(held);

    QVERIFY(cancel || renamedOver);
    QVERIFY2(!result.ok, "the write replaced the file after the wait");
    QCOMPARE(result.cancelled, cancel);
    if (cancel) {
        const QString words = format == "mp3"
                                  ? QStringLiteral("Cancelled before replacement. Any completed backup was retained.")
                                  : QStringLiteral("Cancelled before replacement. The original is unchanged.");
        QCOMPARE(result.message, namingBackup(words, result.backupPath));
    } else {
        QCOMPARE(result.message, saying(kRoutes[routeFormats().indexOf(format)].changed, result.backupPath));
    }
    QCOMPARE(result.backupPath.isEmpty(), !backup);
    QCOMPARE(fixtures::readAll(snapshot.path), cancel ? original : theirs);
    if (backup)
        QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::openedAgainAndAgainIsTold_data()
{
    QTest::addColumn<bool>("backup");
    QTest::newRow("with a backup") << true;
    QTest::newRow("without a backup") << false;
}

// Another program keeps opening the file for writing (and closing it), so
// quickly that each open breaks the lease before the hash taken under it is
// whole, but never holds the file open when the write asks for the lease:
// the write is told that the program keeps opening the file, not that it
// holds it, and the file stays as it was. The file is long enough (some
// 48 MB of WAV) that its hash takes longer than the other program needs to
// answer a read of it.
void WriteRaceTest::openedAgainAndAgainIsTold()
{
    QFETCH(bool, backup);
    if (!QFile::exists(QStringLiteral("/proc/locks")))
        QSKIP("/proc/locks does not list the leases here");
    const QString fixture = m_dir.filePath("opened-again.wav");
    if (!QFileInfo::exists(fixture))
        QVERIFY(!fixtures::renderLavfi(m_dir.path(), "opened-again.wav",
                                       "sine=frequency=440:duration=270:sample_rate=44100",
                                       {"-ac", "2", "-c:a", "pcm_s16le", "-metadata", "title=Old Title"})
                     .isEmpty());
    const QString folder = m_dir.filePath(QStringLiteral("opened-again-%1").arg(backup));
    const FileSnapshot snapshot = fixtures::openFreshCopy(fixture, folder + "/a.wav");
    const auto removeFiles = qScopeGuard([&] { QDir(folder).removeRecursively(); });
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray originalSha = snapshot.sha256;

    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    FileResult result;
    int breaks = 0;
    {
        LeaseBreaker opener(snapshot.path);
        QVERIFY(opener.watching());
        result = writeMetadataInPlace(snapshot, draft, WriteGuards{backup, true, true, false}, makeCancelToken());
        breaks = opener.breaks();
    }

    QVERIFY(breaks > 1);
    QVERIFY2(!result.ok, "the write replaced a file another program kept opening");
    QVERIFY(!result.cancelled);
    QCOMPARE(result.message, namingBackup(detail::openedAgainAndAgainMessage(), result.backupPath));
    QCOMPARE(result.backupPath.isEmpty(), !backup);
    QCOMPARE(sha256OfFile(snapshot.path, makeCancelToken()), std::optional<QByteArray>(originalSha));
    if (backup)
        QCOMPARE(sha256OfFile(result.backupPath, makeCancelToken()), std::optional<QByteArray>(originalSha));
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

void WriteRaceTest::openDuringLongWriteGoesOn_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<int>("repeats");
    QTest::addColumn<QString>("message");
    // Ten minutes of stereo noise, over a hundred megabytes in FLAC and ALAC,
    // which the write copies and hashes several times and the tools read.
    QTest::newRow("flac") << "flac" << QStringList{"-ac", "2", "-c:a", "flac", "-metadata", "title=Old Title"} << 1
                          << kRoutes[1].changed;
    QTest::newRow("m4a") << "m4a" << QStringList{"-ac", "2", "-c:a", "alac", "-metadata", "title=Old Title"} << 1
                         << kRoutes[2].changed;
    // An elementary stream, whose staged copy is scanned and hashed again:
    // its frames stand alone, so the rendered ten minutes are repeated behind
    // a leading tag made here (the raw MP2 output has none).
    QTest::newRow("mp2") << "mp2" << QStringList{"-ac", "2", "-c:a", "mp2", "-b:a", "384k"} << 6
                         << kRoutes[0].changed;
}

void WriteRaceTest::openDuringLongWriteGoesOn()
{
    QFETCH(QString, format);
    QFETCH(QStringList, codec);
    QFETCH(int, repeats);
    QFETCH(QString, message);
    QString fixture = fixtures::renderLavfi(m_dir.path(), "long." + format,
                                            "anoisesrc=color=white:amplitude=1:sample_rate=48000:duration=600", codec);
    QVERIFY(!fixture.isEmpty());
    const QString folder = m_dir.filePath("long-" + format);
    // Large files: gone once the row ends.
    const auto removeFiles = qScopeGuard([&] {
        QFile::remove(m_dir.filePath("long." + format));
        QFile::remove(m_dir.filePath("tagged." + format));
        QDir(folder).removeRecursively();
    });
    if (repeats > 1) {
        // An ID3v2.3 tag holding the title alone.
        const QByteArray title = QByteArray(1, '\0') + "Old Title";
        const QByteArray frame = "TIT2" + QByteArray(3, '\0') + char(title.size()) + QByteArray(2, '\0') + title;
        const QByteArray tag = "ID3\x03" + QByteArray(5, '\0') + char(frame.size()) + frame;
        const QByteArray frames = fixtures::readAll(fixture);
        fixture = m_dir.filePath("tagged." + format);
        QVERIFY(fixtures::writeAll(fixture, tag + frames.repeated(repeats)));
    }
    const FileSnapshot snapshot = fixtures::openFreshCopy(fixture, folder + "/a." + format);
    QVERIFY(!snapshot.path.isEmpty());
    QByteArray theirs = fixtures::readAll(snapshot.path);
    QVERIFY(theirs.contains("Old Title"));
    theirs.replace(theirs.indexOf("Old Title"), 9, "Odd Title");

    // The other program is up and waits for the moment to open the file.
    QProcess other;
    other.start(kHarness, {"edit", snapshot.path, "Old Title", "Odd Title"});
    QVERIFY(other.waitForReadyRead(30000));
    QCOMPARE(other.readLine().trimmed(), QByteArray("ready"));

    // The write is under way once it has hashed as much as the whole file:
    // it hashes the file several times over before it publishes.
    const qint64 hashedBefore = Sha256::bytesHashed();
    const qint64 fileSize = QFileInfo(snapshot.path).size();

    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    FileResult result;
    std::atomic<bool> ended = false;
    std::thread write([&] {
        result = writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, false}, makeCancelToken());
        ended = true;
    });
    const auto joinWrite = qScopeGuard([&] { write.join(); });
    QTRY_VERIFY_WITH_TIMEOUT(ended || Sha256::bytesHashed() - hashedBefore > fileSize, 120000);
    other.write("open\n");
    QVERIFY(other.waitForFinished(120000));
    QTRY_VERIFY_WITH_TIMEOUT(ended, 120000);

    const QByteArray edited = other.readAllStandardOutput().trimmed();
    QVERIFY2(edited.startsWith("edited open_us="), edited.constData());
    const double waitedMs = edited.mid(15).toLongLong() / 1000.0;
    QVERIFY2(waitedMs < 1000, qPrintable(QStringLiteral("the other program's open waited %1 ms").arg(waitedMs)));
    QVERIFY2(!result.ok, "the write replaced a file another program opened for writing");
    QVERIFY(!result.cancelled);
    // The write finds the tagger's edit, or, where the tagger still has the
    // file open when the write would publish, says so.
    const QString openElsewhere = namingBackup(detail::openElsewhereMessage(), result.backupPath);
    QVERIFY2(result.message == saying(message, result.backupPath) || result.message == openElsewhere,
             qPrintable(result.message));
    QCOMPARE(fixtures::readAll(snapshot.path), theirs);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
    QCOMPARE(fixtures::processesNaming(QStringLiteral("/proc/%1/fd/").arg(QCoreApplication::applicationPid())),
             QStringList());
}

void WriteRaceTest::twoSavesMeetTheStepBack_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<QString>("second");  // what the tagger does right before the step back puts anything back
    QTest::addColumn<bool>("batch");      // the file is written by a batch apply
    QTest::addColumn<Moment>("secondAt");
    const char* seconds[] = {"deletes the song", "rewrites it in place", "appends to it", "saves over it again"};
    for (const QString& format : routeFormats()) {
        for (const char* second : seconds)
            for (const bool backup : {true, false})
                QTest::addRow("%s %s%s", qPrintable(format), second, backup ? " with a backup" : "")
                    << format << backup << QString::fromLatin1(second) << false << Moment::BeforeExchangeBack;
        QTest::addRow("%s rewrites it in place in a batch", qPrintable(format))
            << format << true << QStringLiteral("rewrites it in place") << true << Moment::BeforeExchangeBack;
        // Its save into the write's new file lands once the step back has
        // looked at the names, as the exchange back is asked of the system.
        for (const char* second : {"rewrites it in place", "appends to it"})
            for (const bool backup : {true, false})
                QTest::addRow("%s %s as the names are exchanged back%s", qPrintable(format), second,
                              backup ? " with a backup" : "")
                    << format << backup << QString::fromLatin1(second) << false << Moment::ExchangeBackAsked;
        QTest::addRow("%s rewrites it in place as the names are exchanged back in a batch", qPrintable(format))
            << format << true << QStringLiteral("rewrites it in place") << true << Moment::ExchangeBackAsked;
    }
}

// Another tagger saves its own version of the song (a new file renamed over
// it) right before the write exchanges the names, so the exchange takes that
// version out and the write steps back; right before the step back puts
// anything back, the tagger acts again: it deletes the song, saves into it
// in place (a rewrite, an append: the song's name holds the write's new file
// then; also once the step back has looked at the names, as it asks for the
// exchange back) or saves another version over it. Each of its saves stands
// afterwards at the song's name or at the visible name the message gives,
// the one it saved last at the song's name, and the write says the file
// changed; nothing of them is left hidden where a sweep would remove it.
void WriteRaceTest::twoSavesMeetTheStepBack()
{
    QFETCH(QString, format);
    QFETCH(bool, backup);
    QFETCH(QString, second);
    QFETCH(bool, batch);
    QFETCH(Moment, secondAt);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const TaggerVersion first(snapshot.path);
    QByteArray last = first.original;
    last.replace(last.indexOf("Old Title"), 9, "New Title");
    const QByteArray tail = "their appended bytes";
    const QString lastSaved = folder + "/.last-save";

    const WriteGuards guards{backup, true, true, false};
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    BatchResult reviewed;
    if (batch) {
        const BatchOperations setTitle{{"title", QVariantMap{{"action", "set"}, {"value", "Written Title"}}}};
        reviewed = reviewBatch({snapshot.path}, setTitle, guards, makeCancelToken());
        QCOMPARE(reviewed.items.size(), 1);
        QCOMPARE(reviewed.items.first().row.value("status").toString(), QString("Ready"));
    }
    std::atomic<bool> firstSaved = false;
    std::atomic<bool> secondDone = false;
    FileResult result;
    QString batchMessage;
    {
        AtMoment twice(snapshot.path,
                       {{Moment::BeforeExchange, [&](const QString& path) { firstSaved = first.saveOver(path); }},
                        {secondAt, [&](const QString& path) {
                             QFile song(path);
                             if (second == "deletes the song")
                                 secondDone = song.remove();
                             else if (second == "rewrites it in place")
                                 secondDone = rewrite(path, last);
                             else if (second == "appends to it")
                                 secondDone = song.open(QIODevice::Append) && song.write(tail) == tail.size();
                             else
                                 secondDone = fixtures::writeAll(lastSaved, last)
                                              && ::rename(QFile::encodeName(lastSaved).constData(),
                                                          QFile::encodeName(path).constData())
                                                     == 0;
                         }}});
        if (batch) {
            const BatchResult applied = applyBatch(reviewed.items, guards, makeCancelToken());
            QCOMPARE(applied.files.size(), 1);
            result = applied.files.first();
            QCOMPARE(applied.items.first().row.value("status").toString(), QString("Failed"));
            batchMessage = applied.items.first().row.value("message").toString();
        } else {
            result = writeMetadataInPlace(snapshot, draft, guards, makeCancelToken());
        }
        QVERIFY(twice.allRan());
    }

    QVERIFY(firstSaved);
    QVERIFY(secondDone);
    QVERIFY2(!result.ok, "the write said it wrote, and another program's versions stand");
    QVERIFY(!result.cancelled);
    QCOMPARE(result.backupPath.isEmpty(), !backup);
    if (backup)
        QCOMPARE(fixtures::readAll(result.backupPath), first.original);
    const QString name = "a." + format;
    const QStringList kept = QDir(folder).entryList({"a (kept *)." + format}, QDir::Files | QDir::Hidden);
    // The route's words for a changed file, with the kept version named
    // before the backup.
    QString message = kRoutes[routeFormats().indexOf(format)].changed;
    message.replace("{retained}", "{kept}{retained}").replace(" Backup retained: {backup}", "{kept} Backup retained: {backup}");
    message = saying(message, result.backupPath);
    if (second == "deletes the song") {
        // Its first version has the free name again.
        QCOMPARE(kept, QStringList());
        QCOMPARE(fixtures::readAll(snapshot.path), first.theirs);
        QCOMPARE(result.message, message.replace("{kept}", QString()));
    } else {
        // Its first version, which the exchange took out, is the older one.
        QCOMPARE(kept.size(), 1);
        const QString keptPath = QDir(folder).filePath(kept.first());
        QCOMPARE(fixtures::readAll(keptPath), first.theirs);
        QCOMPARE(result.message, message.replace("{kept}", keptVersionSentence(keptPath)));
        const QByteArray atName = fixtures::readAll(snapshot.path);
        if (second == "appends to it")
            QVERIFY(atName.endsWith(tail) && atName.contains("Written Title"));
        else
            QCOMPARE(atName, last);
    }
    if (batch)
        QCOMPARE(batchMessage, result.message);
    QStringList expected = QStringList{name} + kept;
    if (backup)
        expected << QFileInfo(result.backupPath).fileName();
    expected.sort();
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    entries.sort();
    QCOMPARE(entries, expected);
    const QByteArray standing = fixtures::readAll(snapshot.path);
    QCOMPARE(platform::sweepStaging(folder, platform::StagingPlace::UserFolder), 0);
    QCOMPARE(fixtures::readAll(snapshot.path), standing);
}

void WriteRaceTest::goneSongIsToldSo_data()
{
    QTest::addColumn<QString>("format");
    // "deleted" right before the exchange, its folder "moved at the start"
    // of the write or "moved at the exchange", once the backup is published
    QTest::addColumn<QString>("gone");
    QTest::addColumn<bool>("backup");
    for (const QString& format : routeFormats()) {
        for (const bool backup : {true, false})
            QTest::addRow("%s deleted right before the exchange%s", qPrintable(format), backup ? " with a backup" : "")
                << format << QString("deleted") << backup;
        QTest::addRow("%s folder moved away as the write begins", qPrintable(format))
            << format << QString("moved at the start") << true;
        QTest::addRow("%s folder moved away right before the exchange", qPrintable(format))
            << format << QString("moved at the exchange") << true;
    }
}

// The song is deleted right before the names would be exchanged, or its
// folder is moved away once the write has begun (after the checks that
// found it there): the write says that the file was moved or deleted, on
// either route, naming a backup it made, which holds the song as opened;
// nothing of its staging is left.
void WriteRaceTest::goneSongIsToldSo()
{
    QFETCH(QString, format);
    QFETCH(QString, gone);
    QFETCH(bool, backup);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);
    const WriteGuards guards{backup, true, true, false};
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");

    FileResult result;
    const QString moved = folder + "-moved";
    if (gone == "moved at the exchange") {
        {
            AtMoment away(Moment::BeforeExchange, snapshot.path,
                          [&](const QString&) { QVERIFY(QDir().rename(folder, moved)); });
            result = writeMetadataInPlace(snapshot, draft, guards, makeCancelToken());
        }
        QCOMPARE(fixtures::readAll(moved + "/a." + format), original);
        // The backup is named where it is now, and the writer lock is gone
        // from the folder it went with.
        QCOMPARE(QFileInfo(result.backupPath).path(), moved);
        QCOMPARE(fixtures::readAll(result.backupPath), original);
        QCOMPARE(fixtures::leftovers(moved), QStringList());
    } else if (gone == "moved at the start") {
        QVERIFY(QDir().rename(folder, moved));
        // The route itself, as it runs once the checks before it passed.
        result = format == "mp3" ? detail::writeElementary(snapshot, draft, snapshot.path, true, guards,
                                                           makeCancelToken(), {})
                                 : writeMediaMetadata(snapshot, draft, snapshot.path, true, guards, makeCancelToken());
        QCOMPARE(fixtures::readAll(moved + "/a." + format), original);
        QCOMPARE(fixtures::leftovers(moved), QStringList());
        QVERIFY(result.backupPath.isEmpty());
    } else {
        std::atomic<bool> deleted = false;
        {
            AtMoment gone(Moment::BeforeExchange, snapshot.path,
                          [&](const QString& path) { deleted = QFile::remove(path); });
            result = writeMetadataInPlace(snapshot, draft, guards, makeCancelToken());
        }
        QVERIFY(deleted);
        QVERIFY(!platform::pathOccupied(snapshot.path));
        QCOMPARE(result.backupPath.isEmpty(), !backup);
        if (backup)
            QCOMPARE(fixtures::readAll(result.backupPath), original);
        QCOMPARE(fixtures::leftovers(folder), QStringList());
    }
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    QCOMPARE(result.message, namingBackup(goneMessage(snapshot.path), result.backupPath));
}

QTEST_GUILESS_MAIN(WriteRaceTest)
// Another program holds the file mapped for writing (so no lease can be
// taken) and changes one byte of its title through the mapping, at a spread
// of moments before the replacement is published, where no timestamp moves
// (tmpfs, and a page already dirty on the build folder's file system). The
// change is kept: the write refuses in its route's words, the file keeps the
// other program's bytes, and a backup holds the file as opened. The mapping
// stands through the write, so the replacement never takes the file's name:
// the write refuses as for a file open for writing elsewhere, and the change
// made as it gives up its staging name lands in the song.
void WriteRaceTest::mappedChangeIsKept_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("tmpfs");
    const std::pair<const char*, Moment> moments[] = {
        {"as the backup is begun", Moment::AfterTagRead},
        {"before the source check", Moment::SourceCheck},
        {"while the replacement syncs", Moment::ReplacementSyncs},
        {"right before the rename", Moment::BeforeRename},
        {"once the write gives up at the exchange", Moment::AfterExchange},
    };
    for (const bool tmpfs : {false, true})
        for (const Route& route : kRoutes)
            for (const auto& [name, moment] : moments) {
                const QString format = QString::fromLatin1(route.format);
                // A plain MP3 rewrite proves its source right before it
                // publishes, without a stage of its own.
                if (format == "mp3" && moment == Moment::SourceCheck)
                    continue;
                // The staged copy of the engine's route reads the change.
                QString message = route.changed;
                if (format != "mp3" && moment == Moment::AfterTagRead)
                    message = QStringLiteral("The source changed or staging failed. Original preserved.");
                else if (moment == Moment::AfterExchange)
                    message = detail::openElsewhereMessage() + "{retained}";
                QTest::addRow("%s %s%s", route.format, name, tmpfs ? " on tmpfs" : "")
                    << format << moment << message << tmpfs;
            }
}

void WriteRaceTest::mappedChangeIsKept()
{
    QFETCH(QString, format);
    QFETCH(Moment, moment);
    QFETCH(QString, message);
    QFETCH(bool, tmpfs);
    const QString root = tmpfs ? QStringLiteral("/dev/shm") : QCoreApplication::applicationDirPath();
    if (tmpfs && !fixtures::onTmpfs(root))
        QSKIP("/dev/shm is not a tmpfs here");
    QTemporaryDir folder(root + "/mapped-XXXXXX");
    QVERIFY(folder.isValid());
    const FileSnapshot snapshot = fixtures::openFreshCopy(m_titled.value(format), folder.filePath("a." + format));
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);
    const qsizetype at = original.indexOf("Old Title") + 1;
    QVERIFY(at > 0);
    QByteArray theirs = original;
    theirs[at] = 'd';

    fixtures::MappedWriter mapped(snapshot.path, at);
    QVERIFY(mapped.mapped());
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    FileResult result;
    {
        AtMoment change(moment, snapshot.path, [&](const QString&) { mapped.change('d'); });
        result = writeMetadataInPlace(snapshot, draft, WriteGuards{true, false, true, false}, makeCancelToken(),
                                      change.hooks());
    }

    QVERIFY(mapped.changed());
    QVERIFY2(!result.ok, "the write reported success over another program's change");
    QCOMPARE(result.message, saying(message, result.backupPath));
    QCOMPARE(fixtures::readAll(snapshot.path), theirs);
    if (!result.backupPath.isEmpty())
        QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder.path()), QStringList());
}

void WriteRaceTest::linkAtTheStagingNameIsNamed_data()
{
    addFormatAndBackupRows(routeFormats());
}

// Somebody renames a link to another song over the staging name right after
// the names were exchanged, and the replacement is then given up (a failed
// removal of the replaced file's name): the exchange back puts the link at
// the song's name. The refusal never says that the original remains; it
// says where the original's bytes are, which hold the file as opened.
void WriteRaceTest::linkAtTheStagingNameIsNamed()
{
    QFETCH(QString, format);
    QFETCH(bool, backup);
    QString folder;
    const FileSnapshot snapshot = openTitled(format, folder);
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString other = elsewhere + "/other." + format;
    QVERIFY(QFile::copy(m_tones.value(format), other));
    const QString link = folder + "/swapped-link";
    QVERIFY(QFile::link(other, link));

    std::atomic<bool> swapped = false;
    const auto previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
        if (event.step != platform::DurableStep::Unlink
            || !QFileInfo(event.path).fileName().startsWith(".sablecrest-replace-") || swapped.exchange(true))
            return 0;
        if (::rename(QFile::encodeName(link).constData(), QFile::encodeName(event.path).constData()) != 0)
            qWarning() << "rename failed:" << std::strerror(errno);
        return EIO;
    });
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{backup, false, false, false}, makeCancelToken());
    platform::setDurableObserver(previous);

    QVERIFY(swapped);
    QVERIFY(!result.ok);
    QVERIFY2(!result.message.contains("the original remains"), qPrintable(result.message));
    QCOMPARE(QFileInfo(snapshot.path).symLinkTarget(), other);
    QString kept;
    if (backup) {
        QVERIFY2(result.message.contains("the backup holds the original's bytes."), qPrintable(result.message));
        kept = result.backupPath;
    } else {
        const QRegularExpression saved("the original's bytes were saved as (.+\\.bak)\\.");
        const QRegularExpressionMatch match = saved.match(result.message);
        QVERIFY2(match.hasMatch(), qPrintable(result.message));
        kept = match.captured(1);
        QVERIFY(fixtures::isBackupName(QFileInfo(kept).fileName(), QFileInfo(snapshot.path).fileName()));
    }
    QCOMPARE(fixtures::readAll(kept), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

#include "tst_write_race.moc"
