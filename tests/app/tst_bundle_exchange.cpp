// A recording bundle's name traded (RENAME_EXCHANGE) for a symbolic link to
// another folder's bundle while a job reads it: as the open reads its
// manifest, in a loop while several opens run, and after an open as the
// later jobs (bundle copy, mix preview, export, analysis) start reading. The
// jobs read the folder the user chose through the descriptor they hold, so
// no file of the other bundle is ever opened, by the program or by a tool it
// starts (inotify watches every file and folder there), no job shows its
// contents, and each job that finds its name no longer holding its folder
// refuses with its own words.

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/bundle_open.h"
#include "bundle_fixtures.h"
#include "bundle_session/bundle_session.h"
#include "editor/timeline_tools.h"
#include "platform/user_file.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

// Far beyond any of these jobs on two loaded cores.
constexpr std::chrono::seconds kBound{60};

using Identity = std::pair<dev_t, ino_t>;

bool exchange(const QByteArray& a, const QByteArray& b)
{
    return ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0;
}

// `root` and every file and folder beneath it, listed before any watch is set.
QStringList treeOf(const QString& root)
{
    QStringList paths{root};
    QDirIterator walk(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext())
        paths << walk.next();
    return paths;
}

// An inotify instance watching each of `paths` for `mask` (the watch of
// each path recorded in `names`, when given), or -1 when one cannot be set.
int inotifyOn(const QStringList& paths, uint32_t mask, QHash<int, QString>* names = nullptr)
{
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const QString& path : paths) {
        const int watch = fd < 0 ? -1 : ::inotify_add_watch(fd, QFile::encodeName(path).constData(), mask);
        if (watch < 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        if (names)
            names->insert(watch, path);
    }
    return fd;
}

// Every open and read of a file or folder of the tree at `root` while it
// lives, by any process (inotify IN_OPEN and IN_ACCESS on each entry).
class ReadWatch {
public:
    explicit ReadWatch(const QString& root) : m_fd(inotifyOn(treeOf(root), IN_OPEN | IN_ACCESS, &m_names)) {}
    ~ReadWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool valid() const { return m_fd >= 0; }
    // What was opened or read since the watch began.
    QStringList seen() const
    {
        QStringList seen;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    seen << QStringLiteral("(events lost)");
                    continue;
                }
                const QString entry = event->len > 0 ? m_names.value(event->wd) + QLatin1Char('/')
                                                           + QFile::decodeName(event->name)
                                                     : m_names.value(event->wd);
                seen << ((event->mask & IN_OPEN) ? QStringLiteral("opened ") : QStringLiteral("read ")) + entry;
            }
        }
        seen.removeDuplicates();
        return seen;
    }

private:
    QHash<int, QString> m_names;
    int m_fd = -1;
};

// While it lives, trades the bundle's name with `link` once, from a thread of
// its own, as soon as anything of `triggers` is opened (inotify IN_OPEN): the
// moment a job reading the bundle has opened the first of them. Through the
// open seam of platform/user_file.h, every later open inside the bundle (by
// a path beneath `root`, or relative to a folder of the bundle) waits until
// the names are traded, so that whatever the job does after that first open
// meets the traded name.
class ExchangeAfterFirstOpen {
public:
    ExchangeAfterFirstOpen(const QString& root, const QString& link, const QStringList& triggers)
        : m_root(root), m_name(QFile::encodeName(root)), m_link(QFile::encodeName(link))
    {
        for (const QString& path : treeOf(root)) {
            struct stat info {};
            if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode))
                m_folders.insert({info.st_dev, info.st_ino});
        }
        m_events = std::make_unique<InotifyThread>(inotifyOn(triggers, IN_OPEN), [this](const inotify_event&) {
            std::lock_guard<std::mutex> hold(m_guard);
            if (m_done)
                return;
            m_traded = exchange(m_name, m_link);
            m_done = true;
            m_wake.notify_all();
        });
        platform::setUserFileOpenHook([this](int folder, const char* path) {
            if (!inside(folder, path) || !m_firstPassed.exchange(true))
                return;
            std::unique_lock<std::mutex> waiting(m_guard);
            m_wake.wait_for(waiting, kBound, [this] { return m_done; });
        });
    }
    ~ExchangeAfterFirstOpen()
    {
        platform::setUserFileOpenHook({});
        m_events.reset();
    }
    ExchangeAfterFirstOpen(const ExchangeAfterFirstOpen&) = delete;
    ExchangeAfterFirstOpen& operator=(const ExchangeAfterFirstOpen&) = delete;

    bool valid() const { return m_events->running(); }
    bool traded()
    {
        std::lock_guard<std::mutex> hold(m_guard);
        return m_traded;
    }

private:
    bool inside(int folder, const char* path) const
    {
        if (folder == AT_FDCWD)
            return QDir::cleanPath(QFile::decodeName(path)).startsWith(m_root + QLatin1Char('/'));
        struct stat info {};
        return ::fstat(folder, &info) == 0 && m_folders.count({info.st_dev, info.st_ino}) > 0;
    }

    QString m_root;
    QByteArray m_name;
    QByteArray m_link;
    std::set<Identity> m_folders;
    std::atomic<bool> m_firstPassed{false};
    std::mutex m_guard;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_traded = false;
    std::unique_ptr<InotifyThread> m_events;
};

// While it lives, trades the bundle's name with `link` again and again,
// from a thread of its own, each time anything below the bundle's folder is
// opened or read (inotify IN_OPEN and IN_ACCESS on its files and folders):
// the name flips back and forth while a job reads the bundle.
class TradeAtEveryRead {
public:
    TradeAtEveryRead(const QString& root, const QString& link)
        : m_name(QFile::encodeName(root)), m_link(QFile::encodeName(link))
    {
        QStringList beneath = treeOf(root);
        beneath.removeFirst();
        const int fd = inotifyOn(beneath, IN_OPEN | IN_ACCESS);
        m_events = std::make_unique<InotifyThread>(fd, [this](const inotify_event&) {
            if (exchange(m_name, m_link))
                ++m_trades;
        });
    }
    TradeAtEveryRead(const TradeAtEveryRead&) = delete;
    TradeAtEveryRead& operator=(const TradeAtEveryRead&) = delete;

    bool valid() const { return m_events->running(); }
    int trades() const { return m_trades.load(); }

private:
    QByteArray m_name;
    QByteArray m_link;
    std::atomic<int> m_trades{0};
    std::unique_ptr<InotifyThread> m_events;
};

QStringList laneNames(const BundleModel& model)
{
    QStringList names;
    for (const BundleTrack& lane : model.tracks)
        names << lane.name;
    return names;
}

}  // namespace

class BundleExchangeTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_root;   // the bundle the jobs are given (canonical)
    QString m_other;  // the bundle in another folder
    QString m_link;   // beside m_root: a symbolic link to m_other
    BundleModel m_reference;
    CdgFrameProvider m_provider;

    // The bundle's own name holds it again.
    void restoreName()
    {
        if (QFileInfo(m_root).isSymLink())
            QVERIFY(exchange(QFile::encodeName(m_root), QFile::encodeName(m_link)));
        QVERIFY(QFileInfo(m_link).isSymLink());
    }

    bool waitFor(BundleSession& session, const QString& kind, bool* ok)
    {
        return fixtures::waitForBundleJob(session, kind, ok, int(std::chrono::milliseconds(kBound).count()));
    }

private slots:
    void initTestCase()
    {
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        const QString mine = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/mine");
        m_root = mine + QStringLiteral("/Take.hesk");
        QVERIFY(writeSessionBundle(m_root));
        // The other bundle has every file the first one has, other lanes and
        // a shorter capture of other tones.
        m_other = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/elsewhere/Take.hesk");
        QVERIFY(writeSessionBundle(m_other));
        QVERIFY(writeCaptureWav(m_other + QStringLiteral("/capture/take.wav"), {523, 1500}, 2.0, 0.3));
        QFile manifestFile(m_other + QStringLiteral("/manifest.json"));
        QVERIFY(manifestFile.open(QIODevice::ReadOnly));
        BundleJson manifest = BundleJson::parse(manifestFile.readAll().toStdString());
        manifestFile.close();
        for (BundleJson& lane : manifest["tracks"])
            lane["name"] = "Elsewhere " + lane["id"].get<std::string>();
        QVERIFY(writeJson(m_other + QStringLiteral("/manifest.json"), manifest));
        m_link = mine + QStringLiteral("/elsewhere-link");
        QVERIFY(QFile::link(m_other, m_link));

        const BundleJobResult reference = openRecordingBundle(m_root, {});
        QVERIFY2(reference.ok, qPrintable(reference.message));
        m_reference = reference.bundle;
        const BundleJobResult other = openRecordingBundle(m_other, {});
        QVERIFY2(other.ok, qPrintable(other.message));
        QVERIFY(laneNames(other.bundle) != laneNames(m_reference));
    }

    void cleanup() { restoreName(); }

    // The names are traded as the open opens the manifest: everything the
    // open reads after it is the chosen bundle's all the same, and the open
    // refuses, as its name no longer holds that bundle.
    void exchangedAsTheOpenReadsItsManifest()
    {
        ReadWatch elsewhere(m_other);
        QVERIFY(elsewhere.valid());
        BundleJobResult opened;
        {
            ExchangeAfterFirstOpen trade(m_root, m_link, {m_root + QStringLiteral("/manifest.json")});
            QVERIFY(trade.valid());
            opened = openRecordingBundle(m_root, {});
            QVERIFY(trade.traded());
        }
        const QStringList read = elsewhere.seen();
        QVERIFY2(read.isEmpty(), qPrintable(read.join(QLatin1Char('\n'))));
        QVERIFY(!opened.ok);
        QCOMPARE(opened.message, QStringLiteral("Bundle changed while opening. Reopen it."));
        QVERIFY(opened.bundle.tracks.empty());
    }

    // A thread trades the names back and forth at every read of the bundle
    // while opens run, each of them started with the name holding the
    // bundle. An open whose name no longer holds its folder at its final
    // check refuses as changed; one whose name holds it again by then (the
    // names traded an even number of times) opens it, with the chosen
    // bundle's contents, since it read nothing else. A trade still on its
    // way as an open starts may show it the link: refused as no bundle.
    void exchangedBackAndForthWhileOpening()
    {
        ReadWatch elsewhere(m_other);
        QVERIFY(elsewhere.valid());
        QStringList outcomes;
        int pastTheCheck = 0;
        int trades = 0;
        {
            TradeAtEveryRead trading(m_root, m_link);
            QVERIFY(trading.valid());
            QElapsedTimer clock;
            clock.start();
            while (pastTheCheck < 4 && clock.elapsed() < std::chrono::milliseconds(kBound).count()) {
                if (QFileInfo(m_root).isSymLink())
                    QVERIFY(exchange(QFile::encodeName(m_root), QFile::encodeName(m_link)));
                const BundleJobResult opened = openRecordingBundle(m_root, {});
                if (opened.ok) {
                    outcomes << QStringLiteral("opened");
                    if (laneNames(opened.bundle) != laneNames(m_reference)
                        || opened.bundle.durationMs != m_reference.durationMs
                        || opened.bundle.tracks[1].peaks != m_reference.tracks[1].peaks)
                        outcomes << QStringLiteral("other contents: ") + laneNames(opened.bundle).join(u',');
                } else {
                    outcomes << opened.message;
                }
                if (opened.message != QLatin1String("Open a .hesk folder bundle."))
                    ++pastTheCheck;
            }
            trades = trading.trades();
        }
        const QStringList read = elsewhere.seen();
        QVERIFY2(read.isEmpty(), qPrintable(read.join(QLatin1Char('\n'))));
        QVERIFY2(pastTheCheck >= 4 && trades >= pastTheCheck, qPrintable(outcomes.join(QLatin1Char('\n'))));
        for (const QString& outcome : outcomes)
            QVERIFY2(outcome == QLatin1String("opened") || outcome == QLatin1String("Open a .hesk folder bundle.")
                         || outcome == QLatin1String("Bundle changed while opening. Reopen it."),
                     qPrintable(outcome));
    }

    // After the open, the names are traded as a later job starts reading the
    // bundle: the job reads nothing of the other bundle, refuses in its own
    // words and publishes nothing.
    void exchangedAsALaterJobReads_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("bundle copy") << "save" << "Bundle changed or save cancelled. Reopen it.";
        QTest::newRow("mix preview") << "preview" << "Bundle changed or render cancelled. Reopen it.";
        QTest::newRow("mix export") << "export" << "Bundle changed or render cancelled. Reopen it.";
        QTest::newRow("lane analysis") << "analyze lane" << "Bundle changed or analysis cancelled.";
        QTest::newRow("mix analysis") << "analyze mix" << "Bundle changed or analysis cancelled.";
    }
    void exchangedAsALaterJobReads()
    {
        QFETCH(QString, job);
        QFETCH(QString, refusal);
        BundleSession session(&m_provider, nullptr);
        session.open(QUrl::fromLocalFile(m_root));
        bool ok = false;
        QVERIFY(waitFor(session, QStringLiteral("open"), &ok));
        QVERIFY2(ok, qPrintable(session.status()));
        session.select(500, 1500);
        const QVariantList rows = session.tracks();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].toMap().value(QStringLiteral("id")).toString() == QLatin1String("lane0"))
                session.setSelectedTrack(i);
        const QString output = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/out");
        QVERIFY(QDir().mkpath(output));
        const QString target = output + (job == QLatin1String("save") ? QStringLiteral("/Copy.hesk")
                                                                      : QStringLiteral("/mix.wav"));
        const QString kind = job.section(QLatin1Char(' '), 0, 0);

        ReadWatch elsewhere(m_other);
        QVERIFY(elsewhere.valid());
        {
            QStringList beneath = treeOf(m_root);
            beneath.removeFirst();
            ExchangeAfterFirstOpen trade(m_root, m_link, beneath);
            QVERIFY(trade.valid());
            if (job == QLatin1String("save"))
                session.saveCopy(QUrl::fromLocalFile(target));
            else if (job == QLatin1String("preview"))
                session.preview();
            else if (job == QLatin1String("export"))
                session.exportTo(QUrl::fromLocalFile(target));
            else
                session.analyzeSelection(job.endsWith(QLatin1String("mix")));
            QVERIFY(waitFor(session, kind, &ok));
            QVERIFY(trade.traded());
        }
        const QStringList read = elsewhere.seen();
        QVERIFY2(read.isEmpty(), qPrintable(read.join(QLatin1Char('\n'))));
        QVERIFY(!ok);
        QCOMPARE(session.status(), refusal);
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!session.previewReady());
        QVERIFY(!session.metrics().contains(QStringLiteral("frequency")));
    }
};

QTEST_MAIN(BundleExchangeTest)
#include "tst_bundle_exchange.moc"
