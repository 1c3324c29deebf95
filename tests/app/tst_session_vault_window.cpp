// SessionVaultWindow with real `--session-vault` children (this test program
// answers that option as the application does), its view driven headless,
// and the window mode of the real executable with its report.

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QQmlComponent>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "dialog_fixtures.h"
#include "shell/identity_migration.h"
#include "shell/startup.h"
#include "vault/session_vault.h"
#include "vault/session_vault_window.h"
#include "vault/vault_files.h"
#include "vault_fixtures.h"
#include "window_fixtures.h"

using sablecrest::vault::SessionVaultWindow;

namespace {

// Thirty-two characters, the same length as the venue ids built in countsInTheStatus and
// controlsFollowTheDarkTheme. offer() files its sessions under it and the upload tests pass it as
// the venue.
const QString kVenue = QString(32, QLatin1Char('v'));

// The keys go to the window, which hands them to whichever item has active focus, so a caller has
// to focus a field first. Unlike setting the text property, this passes through the field's own
// input limits, such as the six characters of the code field.
void typeInto(QQuickWindow* window, const char* text)
{
    // Stops at the terminating NUL; an empty string sends no key.
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// Items named `name` below `root` in the visual tree (a list's delegates
// have no object parent to find them by).
QList<QQuickItem*> visualItems(QQuickItem* root, const QString& name)
{
    // Breadth first: items are taken from the front of `pending` and their children added at its
    // end, so matches come out level by level. The root itself is compared too.
    QList<QQuickItem*> found;
    QList<QQuickItem*> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == name)
            found.append(item);
        // Children are queued whether or not the item matched, so a match nested inside another
        // match is found as well.
        pending.append(item->childItems());
    }
    return found;
}

// The view over `vault`, loaded as the window mode loads it.
QQuickWindow* loadView(QQmlApplicationEngine& engine, SessionVaultWindow& vault)
{
    // The import path and the initial properties have to be in place before load(), which creates
    // the root object with them. Callers declare the vault object before the engine, so the engine
    // and its bindings are destroyed first and do not outlive the object they read.
    engine.addImportPath("qrc:/qt/qml");
    engine.setInitialProperties({{"vault", QVariant::fromValue<QObject*>(&vault)}, {"serviceHost", "127.0.0.1"}});
    engine.load(QUrl("qrc:/vault/SessionVault.qml"));
    // load() returns nothing; a QML error shows as an empty list of root objects. The null
    // returned then makes the caller's QVERIFY(window) stop the test.
    if (engine.rootObjects().size() != 1)
        return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    // Null as well when the root is not a window or is not exposed within Qt's default wait.
    // Clicks and grabWindow() need a window that is really shown.
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

// Every item below `root` in the visual tree.
QList<QQuickItem*> allItems(QQuickItem* root)
{
    // The list is its own queue: it grows while the loop walks it, and size() is read again on
    // each turn. An index is used because append() may move the storage, which would invalidate an
    // iterator.
    QList<QQuickItem*> items{root};
    for (qsizetype i = 0; i < items.size(); ++i)
        items.append(items.at(i)->childItems());
    return items;
}

// Relative luminance of a pixel, 0 (black) to 1 (white).
double luminance(QRgb pixel)
{
    // The weights add up to 1, so white gives 255 / 255 = 1. They are applied to the stored
    // channel values as they are. For the limit of 0.3 used below, a grey of 76 gives 0.298 and
    // passes as dark, while a grey of 77 gives 0.302 and does not.
    return (0.2126 * qRed(pixel) + 0.7152 * qGreen(pixel) + 0.0722 * qBlue(pixel)) / 255.0;
}

// Runs the event loop until the vault object is no longer busy, which is what lets the end of a
// child process be noticed. It returns at once when nothing runs.
void waitIdle(SessionVaultWindow& vault)
{
    // On a timeout the macro records a failure and returns from this helper, not from the test
    // that called it; that test goes on to its next line.
    QTRY_VERIFY_WITH_TIMEOUT(!vault.busy(), 60000);
}

// Names of the request files now in the vault folder. The tests expect one while a child runs and
// none after it ends or after a refused action; a missing folder also gives an empty list.
QStringList requestFiles()
{
    return QDir(SessionVaultWindow::vaultFolder()).entryList({"request-*"}, QDir::Files | QDir::Hidden);
}

// An account token that the stub refuses, so that a request fails there.
bool refusedToken()
{
    // The folder may not exist yet, as init() clears the application data. With `&&` nothing is
    // written when the folder cannot be made, and the caller's QVERIFY sees the false.
    return QDir().mkpath(SessionVaultWindow::vaultFolder()) &&
           fixtures::writeBytes(SessionVaultWindow::tokenPath(), "expired-token");
}

// The exact status of an action refused for want of an account token;
// signedInWindowAndFailedRefresh and signInFirst compare with it.
const QString kSignInFirst = QStringLiteral("Sign in with your Hesk account first.");

// Stands in for the desktop's file manager.
class FolderRecorder : public QObject {
    Q_OBJECT
public:
    // In the order received, so a second opening by one click would show as an extra entry.
    QList<QUrl> urls;
public slots:
    // Found by its name: QDesktopServices::setUrlHandler is given "open" and calls it with the
    // URL, so it has to stay a slot taking one QUrl.
    void open(const QUrl& url) { urls.append(url); }
};

}  // namespace

// Qt Test runs the private slots: initTestCase once, init before each test function and each data
// row, and the `_data` slots to supply the rows. The tests share one service stub and the
// application data folder, which init() empties, while each builds its own vault object. They call
// that object or click the view, wait with waitIdle(), then compare the status text, the files
// left behind and the number of requests the stub received.
class SessionVaultWindowTest : public QObject {
    Q_OBJECT

private:
    // Made in initTestCase and kept for the whole run. Its request list already holds earlier
    // steps such as signing in, so tests that count requests note the size first and compare with
    // that.
    std::unique_ptr<fixtures::VaultStub> m_stub;

    // Leaves the account token, the device key file and the public recipient file on disk. The
    // outcome is not checked here; a test that depends on it fails at its own next comparison.
    void signInAndEnroll(SessionVaultWindow& vault)
    {
        // Signing in has to finish before enrolling: an action started while another runs is
        // ignored, and enrolling without a token is refused.
        vault.signIn("rider@example.com", "424242");
        waitIdle(vault);
        vault.enroll();
        waitIdle(vault);
    }

    // Has the stub hold a session for this device and returns its id. It needs signInAndEnroll()
    // to have run, because the device's id and box key are read from the key file that enrolling
    // writes. The kind is free text, which viewDrivesTheObject uses to pass markup.
    QString offer(const QString& kind, bool mock)
    {
        // A missing or unreadable key file gives an empty object here, and so no device id or key
        // for the stub to use.
        const QJsonObject device =
            QJsonDocument::fromJson(fixtures::fileBytes(sablecrest::vault::deviceKeyPath())).object();
        // The archive holds the single file h.json with the content {}, which
        // downloadNeedsALocalFolderAndASafeId looks for after decryption. The fixed date is the
        // one viewDrivesTheObject expects in the session labels.
        return m_stub
            ->control("session", {{"archive", QString::fromLatin1(fixtures::archiveOf({{"h.json", "{}"}}).toBase64())},
                                  {"boxKey", device["boxKey"]},
                                  {"deviceId", device["id"]},
                                  {"kind", kind},
                                  {"venueId", kVenue},
                                  {"sessionDate", "2026-03-14"},
                                  {"mock", mock}})
            .value("sessionId")
            .toString();
    }

private slots:
    // The order matters: the warning recorder and the style come before any QML is loaded, and the
    // stub has to run before its address can be stored.
    void initTestCase()
    {
        fixtures::installQmlWarningRecorder();
        // Qt Quick Controls takes its style when the first controls are loaded; a later call would
        // have no effect.
        QQuickStyle::setStyle("Fusion");
        // The children check their runtime folder as a desktop session has it.
        QFile::setPermissions(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_stub = std::make_unique<fixtures::VaultStub>();
        // When this fails, Qt Test skips the test functions, which could do nothing without the
        // service.
        QVERIFY(m_stub->running());
        // The service address travels through the settings, not through the vault object's
        // constructor. sync() writes it to disk at once, where other processes can read it.
        QSettings().setValue("vault/serviceUrl", m_stub->url());
        QSettings().sync();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    // Undoes what an earlier test or row may have left: failuresReachTheView changes the service
    // address and several tests set faults. Removing the application data also drops a saved
    // token, so a test starts signed out unless it signs in itself.
    void init()
    {
        QSettings().setValue("vault/serviceUrl", m_stub->url());
        QSettings().sync();
        m_stub->setFaults({});
        // Warnings are gathered in one shared list; clearing it makes the isEmpty() check at the
        // end of a test speak of that test alone.
        fixtures::qmlWarnings().clear();
        // Every test enrols a device of its own.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    // Follows one vault object through a refused request, a code request, sign-in, enrolment and a
    // venue list, so it also shows that a failure does not block later actions.
    void statusFollowsTheChild()
    {
        SessionVaultWindow vault(true);
        QVERIFY(vault.sableCrest());
        QCOMPARE(vault.status(), QStringLiteral("Sign in with your Hesk account to begin."));
        // Without some token the refresh would be refused before a child starts. The token is
        // written after the object was built, so its presence has to be looked up at the time of
        // the action.
        QVERIFY(refusedToken());
        QSignalSpy changed(&vault, &SessionVaultWindow::changed);
        vault.refreshVenues();
        // True as soon as refreshVenues() returns. No event loop has run since, so the child's end
        // cannot have been handled and the checks up to waitIdle() see the running state.
        QVERIFY(vault.busy());
        QCOMPARE(vault.status(), QStringLiteral("Contacting 127.0.0.1…"));
        // The request file is private while the child runs.
        const QStringList files = requestFiles();
        // One child, one request file. Were it missing, files.first() on the next line would have
        // nothing to return.
        QCOMPARE(files.size(), 1);
        // Owner read and write for the file, and owner access alone for the folder around it, so
        // other users of the computer can neither read a request nor list the folder.
        QCOMPARE(fixtures::modeOf(QDir(SessionVaultWindow::vaultFolder()).filePath(files.first())), mode_t(0600));
        QCOMPARE(fixtures::modeOf(SessionVaultWindow::vaultFolder()), mode_t(0700));
        waitIdle(vault);
        // A failing child shows its trimmed message.
        QCOMPARE(vault.status(),
                 "Vault service request failed: " + m_stub->url() + "/vault/ — HTTP status 401 Unauthorized.");
        // The request file is gone after a failed child too, not just after a successful one.
        QVERIFY(requestFiles().isEmpty());
        // At least one signal for the start and one for the end; more are allowed, as the view
        // only has to hear of both changes.
        QVERIFY(changed.size() >= 2);

        vault.requestCode("rider@example.com");
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("Login code requested."));
        signInAndEnroll(vault);
        QCOMPARE(vault.status(), QStringLiteral("Sablecrest enrolled. Transfer the public recipient file to Hesk through "
                                                "a trusted channel; retain this computer's key file (%1).")
                                     .arg(sablecrest::vault::deviceKeyPath()));
        // The token and the recipient file get the same owner-only mode as the request file,
        // although the recipient file is meant to be handed on.
        QCOMPARE(fixtures::modeOf(SessionVaultWindow::tokenPath()), mode_t(0600));
        QCOMPARE(fixtures::modeOf(SessionVaultWindow::recipientPath()), mode_t(0600));

        vault.refreshVenues();
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("1 assigned venue."));
        // value(0) on an empty list gives an invalid variant and so an empty name, which makes the
        // comparison fail instead of reading past the end.
        QCOMPARE(vault.venues().value(0).toMap().value("name").toString(), QStringLiteral("Main Hall"));
    }

    // Shows that one vault object runs one action at a time, then what a list reply becomes in
    // sessions().
    void sessionsAndBusyRequests()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        const QString first = offer("history", false);
        offer("recording", true);
        // Taken after signing in, enrolling and offering, so that just the refresh and the two
        // ignored calls can add to it.
        const qsizetype before = m_stub->requests().size();
        vault.refresh();
        // Ignored while the list runs: nothing starts, the status stays.
        vault.refreshVenues();
        // The id and the folder are both acceptable, so being busy is the one reason for this call
        // to do nothing.
        vault.download(first, QUrl::fromLocalFile(QDir::tempPath()));
        QCOMPARE(vault.status(), QStringLiteral("Contacting 127.0.0.1…"));
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("2 sessions available."));
        // One request for three calls: the venue refresh and the download were dropped, not queued
        // to run after the list.
        QCOMPARE(m_stub->requests().size(), before + 1);
        const QVariantMap session = vault.sessions().value(0).toMap();
        // Compared as a set because the order of the keys does not matter; a missing key or a
        // fifth one would fail.
        QCOMPARE(QSet<QString>(session.keyBegin(), session.keyEnd()), QSet<QString>({"id", "kind", "session_date", "mock"}));

        // A list reply without a sessions array empties the list.
        m_stub->setFaults({{"replies", QJsonArray{QJsonObject{{"action", "list"}, {"reply", QJsonObject{{"other", 1}}}}}}});
        // The reply holds just `other`, while two sessions are still shown from the first refresh.
        // Keeping them would show old entries as if the service had just listed them.
        vault.refresh();
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("0 sessions available."));
        QVERIFY(vault.sessions().isEmpty());
    }

    // The status after a list or venue reply counts what came, one in the
    // singular, as the window's status line shows it.
    void countsInTheStatus_data()
    {
        // `action` is the service's own name for the request, used to pick the faked reply, the
        // button and the list to count.
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // Zero takes the plural; the singular is for exactly one, for sessions and venues alike.
        QTest::newRow("no session") << "list" << 0 << "0 sessions available.";
        QTest::newRow("one session") << "list" << 1 << "1 session available.";
        QTest::newRow("two sessions") << "list" << 2 << "2 sessions available.";
        QTest::newRow("one venue") << "venues" << 1 << "1 assigned venue.";
        QTest::newRow("three venues") << "venues" << 3 << "3 assigned venues.";
    }

    // Fakes a reply with `count` entries, asks for it by the button in the view, and checks the
    // number both in the object and in the status line.
    void countsInTheStatus()
    {
        QFETCH(QString, action);
        QFETCH(int, count);
        QFETCH(QString, expected);
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        QJsonArray entries;
        // Distinct ids for the entries: for i = 1 a session gets `s` and sixteen digits,
        // s0000000000000001, and a venue gets thirty-two times `b`. With a count of 0 the array
        // stays empty but is still sent.
        for (int i = 0; i < count; ++i) {
            if (action == QLatin1String("list"))
                entries.append(QJsonObject{{"id", QStringLiteral("s%1").arg(i, 16, 10, QLatin1Char('0'))},
                                           {"kind", "history"},
                                           {"session_date", "2026-03-14"}});
            else
                entries.append(QJsonObject{{"id", QString(32, QLatin1Char('a' + i))},
                                           {"name", QStringLiteral("Hall %1").arg(i)}});
        }
        // The reply names its array after the content, not after the action: `list` answers with
        // `sessions`.
        const QString key = action == QLatin1String("list") ? "sessions" : "venues";
        // Set after signInAndEnroll(), and bound to one action; the earlier requests had the
        // stub's ordinary replies.
        m_stub->setFaults(
            {{"replies", QJsonArray{QJsonObject{{"action", action}, {"reply", QJsonObject{{key, entries}}}}}}});
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        const char* button = action == QLatin1String("list") ? "vaultRefreshSessions" : "vaultRefreshVenues";
        // Clicking, rather than calling refresh(), also proves that the button is connected and
        // enabled for a signed-in account.
        fixtures::clickItem(window, fixtures::itemInWindow(window, button));
        waitIdle(vault);
        QCOMPARE((action == QLatin1String("list") ? vault.sessions() : vault.venues()).size(), count);
        QTRY_COMPARE(fixtures::itemInWindow(window, "vaultStatus")->property("text").toString(), expected);
    }

    // Three refused calls, then the same session downloaded properly, which shows that the
    // refusals were due to the arguments and left the object usable.
    void downloadNeedsALocalFolderAndASafeId()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        const QString id = offer("history", false);
        const qsizetype before = m_stub->requests().size();
        vault.download(id, QUrl("https://example.com/folder"));
        QVERIFY(!vault.busy());
        QCOMPARE(vault.status(), QStringLiteral("Choose a local destination."));
        // The id becomes part of the folder name under the chosen destination, so a path separator
        // in it could lead elsewhere. The destination is local here, leaving the id as the one
        // thing to refuse.
        vault.download("../" + id, QUrl::fromLocalFile(QDir::tempPath()));
        QVERIFY(!vault.busy());
        QCOMPARE(vault.status(), QStringLiteral("Invalid session ID"));
        // The recipient is the real local file from the enrolment, so the remote source alone
        // causes the refusal.
        vault.upload(QUrl("https://example.com/a.json"), QUrl::fromLocalFile(SessionVaultWindow::recipientPath()),
                     "history", kVenue, "2026-03-14");
        QVERIFY(!vault.busy());
        QCOMPARE(vault.status(), QStringLiteral("Choose a local file or folder to upload."));
        // None of the three refusals reached the service.
        QCOMPARE(m_stub->requests().size(), before);

        QTemporaryDir folder;
        vault.download(id, QUrl::fromLocalFile(folder.path()));
        QVERIFY(vault.busy());
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("Session decrypted and downloaded without overwriting existing files."));
        // The session unpacks into a folder of its own, `Hesk Session <id>.hesk`, inside the
        // chosen one, with the content that offer() put in.
        QCOMPARE(fixtures::fileBytes(folder.filePath("Hesk Session " + id + ".hesk/h.json")), QByteArray("{}"));
    }

    // A listed session whose id would climb out of the chosen folder is
    // refused before anything is sent, and the status says so instead of
    // keeping the list's count; so does every other refused action.
    void refusedActionsSayWhy_data()
    {
        // `action` chooses the call made in the test. `id` matters for the two download actions
        // and stays empty for the uploads.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("id climbing out") << "download" << "x/../../escapeD" << "Invalid session ID";
        QTest::newRow("id naming the parent") << "download" << "../escapeE" << "Invalid session ID";
        QTest::newRow("remote folder") << "remote download" << "s0123456789abcdef" << "Choose a local destination.";
        QTest::newRow("remote upload") << "remote upload" << "" << "Choose a local file or folder to upload.";
        QTest::newRow("remote recipient") << "remote recipient" << "" << "Choose a local recipient file.";
    }

    // Lists three sessions, performs one refused action and then checks each place it could have
    // left a trace: the status, the signal, the view, the service, the vault folder and the disk.
    void refusedActionsSayWhy()
    {
        QFETCH(QString, action);
        QFETCH(QString, id);
        QFETCH(QString, expected);
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        // Two ids contain path steps and the third is well formed. The list is shown with all
        // three, as the status below confirms; the id is judged when a download is asked for.
        const QJsonArray listed{QJsonObject{{"id", "x/../../escapeD"}, {"kind", "history"}, {"session_date", "2026-03-14"}},
                                QJsonObject{{"id", "../escapeE"}, {"kind", "recording"}, {"session_date", "2026-03-14"}},
                                QJsonObject{{"id", "s0123456789abcdef"}, {"kind", "history"}, {"session_date", "2026-03-15"}}};
        m_stub->setFaults({{"replies", QJsonArray{QJsonObject{{"action", "list"}, {"reply", QJsonObject{{"sessions", listed}}}}}}});
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultRefreshSessions"));
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("3 sessions available."));
        // A list view makes its delegates some time after the model changes, so the count is
        // polled.
        QTRY_COMPARE(visualItems(window->contentItem(), "vaultDownload").size(), 3);

        QTemporaryDir scratch;
        // Two levels deep so that a path climbing out still lands inside the scratch folder, where
        // the walk below finds it. With the usual name, the first id would give inner/Hesk Session
        // x/../../escapeD.hesk, which is downloads/escapeD.hesk.
        const QString folder = scratch.filePath("downloads/inner");
        QVERIFY(QDir().mkpath(folder));
        const QString source = scratch.filePath("history.json");
        // The source file exists, so the remote recipient row cannot be refused for a missing
        // upload.
        QVERIFY(fixtures::writeBytes(source, "{}"));
        const qsizetype before = m_stub->requests().size();
        // Created after the list has arrived, so it counts just the signals of the refused action.
        QSignalSpy changed(&vault, &SessionVaultWindow::changed);
        // What the dialogs hand on when they are accepted.
        if (action == "download") {
            // Confirms that the id about to be used stands in the list unchanged, as a user would
            // pick it. The index follows the order of `listed`: 1 for ../escapeE, 0 for the other.
            QVERIFY(vault.sessions().contains(QVariantMap(listed.at(id == "../escapeE" ? 1 : 0).toObject().toVariantMap())));
            vault.download(id, QUrl::fromLocalFile(folder));
        } else if (action == "remote download") {
            // The id is well formed in this row, so the sftp address of the folder is what gets
            // refused.
            vault.download(id, QUrl("sftp://example.com/downloads"));
        } else if (action == "remote upload") {
            vault.upload(QUrl("https://example.com/history.json"), QUrl::fromLocalFile(SessionVaultWindow::recipientPath()),
                         "history", kVenue, "2026-03-14");
        } else {
            vault.upload(QUrl::fromLocalFile(source), QUrl("https://example.com/recipient.json"), "history", kVenue,
                         "2026-03-14");
        }
        // Checked without waiting: a refusal happens inside the call and no child is started.
        QVERIFY(!vault.busy());
        QCOMPARE(vault.status(), expected);
        // One signal is enough for the view and also required, since without it the status line
        // would keep `3 sessions available.`
        QCOMPARE(changed.size(), 1);
        QCOMPARE(fixtures::itemInWindow(window, "vaultStatus")->property("text").toString(), expected);
        QCOMPARE(m_stub->requests().size(), before);
        QVERIFY(requestFiles().isEmpty());
        // Nothing written in the folder or in any folder above it.
        QDirIterator written(scratch.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        // The directory walk promises no order, so the names are sorted before comparing. The
        // three expected entries are what the test itself created.
        QStringList entries;
        while (written.hasNext())
            entries << QDir(scratch.path()).relativeFilePath(written.next());
        entries.sort();
        QCOMPARE(entries, QStringList({"downloads", "downloads/inner", "history.json"}));
        // Covers a place the walk cannot see, directly in the system's temporary folder, above the
        // scratch folder.
        QVERIFY(!QFileInfo::exists(QDir::temp().filePath("escapeD.hesk")));
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // A saved account token is a sign-in: a window opened on its own says so.
    // A failed refresh leaves no earlier list under its message.
    void signedInWindowAndFailedRefresh()
    {
        {
            // The first object lives in a block of its own and is destroyed before the second is
            // made, so what the second knows comes from the files on disk.
            SessionVaultWindow first(true);
            signInAndEnroll(first);
        }
        SessionVaultWindow vault(true);
        // With no token the same constructor says `Sign in with your Hesk account to begin.`, as
        // statusFollowsTheChild checks.
        QCOMPARE(vault.status(), QStringLiteral("Signed in with your Hesk account."));
        // Works without enrolling again, as the key file from the first window is still there.
        offer("history", false);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QCOMPARE(fixtures::itemInWindow(window, "vaultStatus")->property("text").toString(),
                 QStringLiteral("Signed in with your Hesk account."));
        fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultRefreshSessions"));
        waitIdle(vault);
        QCOMPARE(vault.sessions().size(), 1);
        QTRY_COMPARE(visualItems(window->contentItem(), "vaultSessionLabel").size(), 1);

        // The stub answers `list` with status 503 while the view still shows one session, so there
        // is something to clear.
        m_stub->setFaults({{"replies", QJsonArray{QJsonObject{{"action", "list"}, {"status", 503}}}}});
        fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultRefreshSessions"));
        waitIdle(vault);
        // Only the beginning is compared; the full text is printed if it does not match.
        QVERIFY2(vault.status().startsWith("Vault service request failed: "), qPrintable(vault.status()));
        QVERIFY(vault.sessions().isEmpty());
        QTRY_COMPARE(visualItems(window->contentItem(), "vaultSessionLabel").size(), 0);

        // Without the token, a refresh is refused before it starts, and
        // again no list stays.
        m_stub->setFaults({});
        fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultRefreshSessions"));
        waitIdle(vault);
        // Fills the list again, so that the next step also has an entry to lose.
        QCOMPARE(vault.sessions().size(), 1);
        QVERIFY(QFile::remove(SessionVaultWindow::tokenPath()));
        // No waitIdle() follows, since a refusal is complete when the call returns. The token file
        // was removed behind the object's back, so this too needs the file to be looked at for
        // each action.
        vault.refresh();
        QCOMPARE(vault.status(), kSignInFirst);
        QVERIFY(vault.sessions().isEmpty());
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // Escape closes the window, but only once the venue list it may have
    // opened is closed.
    void escapeClosesTheWindow()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        // Gives the venue box an entry to show when it is opened below.
        vault.refreshVenues();
        waitIdle(vault);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        // Keys and active focus belong to the active window; without activation Escape might reach
        // nothing.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* venues = fixtures::itemInWindow(window, "vaultVenue");
        fixtures::clickItem(window, venues);
        // The popup of a combo box is an object beside the visual tree, not an item in it, so it
        // is fetched through the property.
        auto* popup = qvariant_cast<QObject*>(venues->property("popup"));
        // `opened` becomes true once the opening has finished; pressing Escape earlier would test
        // a half-open list.
        QTRY_VERIFY(popup->property("opened").toBool());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
        // The first Escape was used up by the list and did not close the window as well.
        QVERIFY(window->isVisible());

        // Focus goes to a text field to show that the second Escape closes the window from there
        // too.
        fixtures::itemInWindow(window, "vaultEmail")->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // One pass through the view as a user goes through it: sign in, fetch the venues, fetch the
    // sessions, checking at each stage which controls are enabled.
    void viewDrivesTheObject()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        // One mock session and one whose kind contains markup, for the label checks further down.
        offer("history", true);
        offer("<b>recording</b>", false);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Sablecrest — Encrypted Sessions"));

        auto item = [window](const char* name) { return fixtures::itemInWindow(window, name); };
        QQuickItem* email = item("vaultEmail");
        QQuickItem* code = item("vaultCode");
        QQuickItem* sendCode = item("vaultSendCode");
        QQuickItem* signIn = item("vaultSignIn");
        QVERIFY(email && code && sendCode && signIn);
        // One character makes the difference: a@b leaves the button disabled and a@bc enables it.
        email->setProperty("text", "a@b");
        QVERIFY(!sendCode->isEnabled());
        email->setProperty("text", "a@bc");
        QVERIFY(sendCode->isEnabled());
        code->forceActiveFocus();
        // Five characters are too few for signing in. The next two keys make seven, of which the
        // field keeps 424242 and drops the 7.
        typeInto(window, "42424");
        QCOMPARE(code->property("text").toString(), QStringLiteral("42424"));
        QVERIFY(!signIn->isEnabled());
        typeInto(window, "27");
        QCOMPARE(code->property("text").toString(), QStringLiteral("424242"));  // at most 6 characters
        QVERIFY(signIn->isEnabled());

        // No venue yet: uploads stay disabled even with a recipient.
        window->setProperty("recipient", QUrl::fromLocalFile(SessionVaultWindow::recipientPath()));
        // Uploading takes a venue as well as a recipient; the venue arrives with the refresh
        // further down, after which both buttons are enabled.
        QVERIFY(!item("vaultUploadHistory")->isEnabled());
        QVERIFY(!item("vaultUploadRecording")->isEnabled());

        fixtures::clickItem(window, signIn);
        // The code is cleared as soon as it has been sent, before the reply is in.
        QCOMPARE(code->property("text").toString(), QString());
        QVERIFY(vault.busy());
        // Since an action during another one is ignored, the view disables these controls while
        // the child runs. They are checked before the event loop can handle its end, and the name
        // is printed for one that is still enabled.
        for (const char* name : {"vaultEmail", "vaultCode", "vaultSendCode", "vaultEnroll", "vaultRefreshSessions",
                                 "vaultVenue", "vaultRefreshVenues", "vaultSessionDate", "vaultChooseRecipient"})
            QVERIFY2(!item(name)->isEnabled(), name);
        QVERIFY(item("vaultBusy")->isVisible());
        QVERIFY(item("vaultBusy")->property("running").toBool());
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("Account authenticated; private token saved."));
        QVERIFY(!item("vaultBusy")->isVisible());

        fixtures::clickItem(window, item("vaultRefreshVenues"));
        waitIdle(vault);
        // The first venue is selected by itself when the list arrives, which together with the
        // recipient set earlier enables the uploads.
        QCOMPARE(item("vaultVenue")->property("currentIndex").toInt(), 0);
        QVERIFY(item("vaultUploadHistory")->isEnabled());
        QVERIFY(item("vaultUploadRecording")->isEnabled());
        // The field is filled in before the user touches it, in the same year-month-day form that
        // upload() is given.
        QCOMPARE(item("vaultSessionDate")->property("text").toString(), QDate::currentDate().toString("yyyy-MM-dd"));

        fixtures::clickItem(window, item("vaultRefreshSessions"));
        waitIdle(vault);
        QTRY_COMPARE(visualItems(window->contentItem(), "vaultSessionLabel").size(), 2);
        QStringList labels;
        // Plain text is required because the kind comes from the service: as rich text,
        // `<b>recording</b>` would be drawn bold and its tags would vanish.
        for (QQuickItem* label : visualItems(window->contentItem(), "vaultSessionLabel")) {
            labels << label->property("text").toString();
            QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        }
        labels.sort();
        // Sorted first, so the order in the view is left open; `<` sorts before `M`. The mock
        // session is marked by the word in front of its kind.
        QCOMPARE(labels, QStringList({"<b>recording</b> · 2026-03-14", "Mock history · 2026-03-14"}));
        QCOMPARE(item("vaultStatus")->property("text").toString(), QStringLiteral("2 sessions available."));
        // save() returns false when the picture cannot be written, so a missing screenshot folder
        // fails the test.
        QVERIFY(window->grabWindow().save(fixtures::screenshotFolder() + "/session-vault.png"));
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // The status is the child's own message, without what Qt logs in the
    // child before it (here its note on a missing runtime folder).
    void statusIsTheChildsMessageOnly()
    {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        // Puts the variable back even when a failed check returns early; later tests start
        // children that inherit this environment. The saved value is declared before the guard and
        // so outlives it.
        const auto restore = qScopeGuard([&runtime] { qputenv("XDG_RUNTIME_DIR", runtime); });
        SessionVaultWindow vault(true);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        // Lets the child start and get as far as the service, which answers 401, so it has a
        // message of its own to show.
        QVERIFY(refusedToken());
        fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultRefreshVenues"));
        QVERIFY(vault.busy());
        waitIdle(vault);
        const QString expected =
            "Vault service request failed: " + m_stub->url() + "/vault/ — HTTP status 401 Unauthorized.";
        // The whole text is compared, so a logged line before or after the message would fail.
        QCOMPARE(vault.status(), expected);
        QCOMPARE(fixtures::itemInWindow(window, "vaultStatus")->property("text").toString(), expected);
        QVERIFY(window->grabWindow().save(fixtures::screenshotFolder() + "/session-vault-child-message.png"));
    }

    // Before any sign-in, the actions that need the account say so and
    // start nothing.
    void signInFirst()
    {
        // init() has removed the token, so this window starts signed out.
        SessionVaultWindow vault(true);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QTemporaryDir folder;
        const QString source = folder.filePath("history.json");
        QVERIFY(fixtures::writeBytes(source, "{}"));
        const qsizetype before = m_stub->requests().size();
        // Enrolling goes through its button; the others are called directly, with arguments that
        // are otherwise acceptable so that the missing account is the one reason to refuse. The
        // name beside each action is printed on failure.
        const QList<std::pair<const char*, std::function<void()>>> actions{
            {"enroll", [window] { fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultEnroll")); }},
            {"refresh", [&vault] { vault.refresh(); }},
            {"refreshVenues", [&vault] { vault.refreshVenues(); }},
            {"download", [&vault, &folder] { vault.download("s0123456789abcdef", QUrl::fromLocalFile(folder.path())); }},
            {"upload",
             [&vault, &source] {
                 vault.upload(QUrl::fromLocalFile(source), QUrl::fromLocalFile(source), "history", kVenue, "2026-03-14");
             }},
        };
        for (const auto& [name, action] : actions) {
            // A new spy for each action. From the second action on, the status already holds this
            // text, yet changed() is still expected once.
            QSignalSpy changed(&vault, &SessionVaultWindow::changed);
            action();
            QVERIFY2(!vault.busy(), name);
            QCOMPARE(vault.status(), kSignInFirst);
            QCOMPARE(changed.size(), 1);
        }
        // A refused enrolment does not leave a device key behind.
        QVERIFY(!QFile::exists(sablecrest::vault::deviceKeyPath()));
        QVERIFY(requestFiles().isEmpty());
        QCOMPARE(m_stub->requests().size(), before);
        QCOMPARE(fixtures::itemInWindow(window, "vaultStatus")->property("text").toString(), kSignInFirst);
        QVERIFY(window->grabWindow().save(fixtures::screenshotFolder() + "/session-vault-sign-in-first.png"));

        // Asking for a code needs no account yet.
        vault.requestCode("rider@example.com");
        QVERIFY(vault.busy());
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("Login code requested."));
    }

    // "Public Recipient File" hands the recipient's folder to the desktop;
    // with nothing there to open it, the status says so and shows the path,
    // which can be selected.
    void recipientFolderWithoutAFileManager()
    {
        // Nobody has signed in or enrolled here, so the button has to work, and the path be shown,
        // without an account.
        SessionVaultWindow vault(true);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QQuickItem* reveal = fixtures::itemInWindow(window, "vaultRevealRecipient");
        QQuickItem* status = fixtures::itemInWindow(window, "vaultStatus");
        QVERIFY(reveal && status);
        const QString before = vault.status();

        FolderRecorder recorder;
        // Handles the `file` scheme inside this process, so the first click succeeds without a
        // real file manager and the requested address can be checked.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        fixtures::clickItem(window, reveal);
        // Removed before the second click, which then depends on the desktop of the machine
        // running the test; the expected text needs one that cannot open the folder.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // The folder is opened, not the recipient file itself, and the click asks for it once.
        QCOMPARE(recorder.urls, QList<QUrl>{QUrl::fromLocalFile(SessionVaultWindow::vaultFolder())});
        // A successful opening leaves the status as it was.
        QCOMPARE(vault.status(), before);

        fixtures::clickItem(window, reveal);
        const QString expected = "No file manager is available to open the folder. The file is at: " +
                                 SessionVaultWindow::recipientPath();
        QCOMPARE(vault.status(), expected);
        QCOMPARE(status->property("text").toString(), expected);
        // Compared as variants, so a status item without such a property would give an invalid
        // variant and fail, not count as false.
        QCOMPARE(status->property("readOnly"), QVariant(true));
        QCOMPARE(status->property("selectByMouse"), QVariant(true));
        QVERIFY(window->grabWindow().save(fixtures::screenshotFolder() + "/session-vault-no-file-manager.png"));
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // The child's failure, with its detail, is what the view shows.
    void failuresReachTheView_data()
    {
        // `service` points the address at a closed port; `key` puts a folder where the key file
        // belongs.
        QTest::addColumn<QString>("broken");
        QTest::newRow("nothing listening") << "service";
        QTest::newRow("key file is a folder") << "key";
    }

    void failuresReachTheView()
    {
        QFETCH(QString, broken);
        SessionVaultWindow vault(true);
        // Signed in but not enrolled: the token gets the action past the sign-in check, and the
        // key path is still free for the second row.
        vault.signIn("rider@example.com", "424242");
        waitIdle(vault);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QString expected;
        if (broken == "service") {
            // The address changes after signing in, which still needed the stub. The vault object
            // already exists, so it must pick up the new address with the next action; init()
            // restores the old one.
            const QString address = QStringLiteral("http://127.0.0.1:%1").arg(fixtures::closedPort());
            QSettings().setValue("vault/serviceUrl", address);
            QSettings().sync();
            expected = "Vault service request failed: " + address + "/vault/ — Connection refused.";
            fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultRefreshVenues"));
        } else {
            // mkpath() makes a folder of the key file's own name, so reading it fails with the
            // system's `Is a directory`.
            QVERIFY(QDir().mkpath(sablecrest::vault::deviceKeyPath()));
            expected = "Cannot read bounded file: " + sablecrest::vault::deviceKeyPath() + " (Is a directory).";
            fixtures::clickItem(window, fixtures::itemInWindow(window, "vaultEnroll"));
        }
        // Both cases pass the checks made before a child starts, so the messages compared below
        // come from the child.
        QVERIFY(vault.busy());
        waitIdle(vault);
        QCOMPARE(vault.status(), expected);
        QCOMPARE(fixtures::itemInWindow(window, "vaultStatus")->property("text").toString(), expected);
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // The view speaks of this computer and its key file, not of another
    // platform's machine or key store.
    void viewSpeaksOfThisComputer()
    {
        // Gathers the title, the texts and placeholders of the items, and the dialog titles into
        // one string, then searches it for wording that belongs or does not belong.
        SessionVaultWindow vault(true);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QStringList texts{window->title()};
        for (QQuickItem* item : allItems(window->contentItem()))
            for (const char* name : {"text", "placeholderText"})
                if (item->property(name).isValid())
                    texts << item->property(name).toString();
        // Dialogs are objects outside the visual tree, so allItems() does not reach them; they are
        // found as children of the root object by the end of their names.
        for (QObject* object : engine.rootObjects().first()->findChildren<QObject*>())
            if (object->objectName().endsWith("Dialog"))
                texts << object->property("title").toString();
        const QString all = texts.join('\n');
        // The word boundaries keep `Machine` from matching `Mac`. On failure the gathered text is
        // printed.
        QVERIFY2(!all.contains(QRegularExpression("\\bMac\\b|Keychain")), qPrintable(all));
        QVERIFY2(all.contains("This computer keeps the decryption key."), qPrintable(all));
        QCOMPARE(fixtures::itemInWindow(window, "vaultEnroll")->property("text").toString(),
                 QStringLiteral("Enroll This Computer"));
        // The apostrophe is the typographic one, unlike in the status after enrolling, which uses
        // the plain one.
        QVERIFY2(all.contains("Keep this computer’s key file (" + sablecrest::vault::deviceKeyPath() + ")."),
                 qPrintable(all));
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // Buttons, fields and the venue box are the dark ones of the main
    // window, and so are the venue list and the dialogs that open over it.
    void controlsFollowTheDarkTheme()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        // Replaces the stub's own venues. With three entries and the first selected, the last one
        // shows the list's ordinary background and not the highlight.
        m_stub->setFaults({{"venues", QJsonArray{QJsonObject{{"id", kVenue}, {"name", "Main Hall"}},
                                                 QJsonObject{{"id", QString(32, 'w')}, {"name", "Side Room"}},
                                                 QJsonObject{{"id", QString(32, 'x')}, {"name", "Annex"}}}}});
        vault.refreshVenues();
        waitIdle(vault);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        // The colour is read from the theme through the view's own engine, so a changed theme
        // colour needs no change in this test. Created before `theme`, the engine also outlives
        // it.
        QQmlComponent themeReader(&engine);
        themeReader.setData("import QtQuick\nimport HeskSablecrest\nQtObject { property color entry: Theme.entry }", {});
        const std::unique_ptr<QObject> theme(themeReader.create());
        QVERIFY2(theme, qPrintable(themeReader.errorString()));
        const QColor entry = theme->property("entry").value<QColor>();
        QVERIFY(entry.isValid());

        // One picture serves the whole loop; the controls' positions are read from the live items
        // and looked up in it.
        const QImage shot = window->grabWindow();
        shot.save(fixtures::screenshotFolder() + "/session-vault-theme.png");
        QStringList checked;
        for (QQuickItem* item : allItems(window->contentItem())) {
            // Three things are passed over: items that are not controls, hidden ones, and controls
            // without a background item to measure.
            const bool control = item->inherits("QQuickControl") || item->inherits("QQuickTextField");
            auto* background = qvariant_cast<QQuickItem*>(item->property("background"));
            if (!control || !item->isVisible() || !background)
                continue;
            checked << item->objectName();
            // Just inside the border, half-way down: the control's own surface.
            const QPointF inside = background->mapToScene(QPointF(4, background->height() / 2));
            // Scene positions are in logical units and the picture is in device pixels: at a ratio
            // of 2 the point (24, 40) is read at (48, 80).
            const double light = luminance(shot.pixel(inside.toPoint() * shot.devicePixelRatio()));
            QVERIFY2(light < 0.3, qPrintable(QStringLiteral("%1 is light (%2)").arg(item->objectName()).arg(light)));
            // Fields and the venue box must have exactly the theme's entry colour; for buttons it
            // is enough to be dark.
            if (item->inherits("QQuickTextField") || item->inherits("QQuickComboBox"))
                QCOMPARE(background->property("color").value<QColor>(), entry);
        }
        checked.sort();
        // The names prove that the loop measured these thirteen controls, since it would otherwise
        // pass with nothing measured. A control added to the view has to be added here, and one
        // without a name would show as an empty entry.
        QCOMPARE(checked, QStringList({"vaultChooseRecipient", "vaultCode", "vaultEmail", "vaultEnroll",
                                       "vaultRefreshSessions", "vaultRefreshVenues", "vaultRevealRecipient",
                                       "vaultSendCode", "vaultSessionDate", "vaultSignIn", "vaultUploadHistory",
                                       "vaultUploadRecording", "vaultVenue"}));
        // None of them drawn in Qt's style.
        QStringList foreign = fixtures::controlsInQtsLook(window);
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join('\n')));

        // The open venue list: the last entry is not the highlighted one.
        QQuickItem* venues = fixtures::itemInWindow(window, "vaultVenue");
        fixtures::clickItem(window, venues);
        auto* popup = qvariant_cast<QObject*>(venues->property("popup"));
        QTRY_VERIFY(popup->property("opened").toBool());
        auto* list = qvariant_cast<QQuickItem*>(popup->property("background"));
        QVERIFY(list && list->height() > 0);
        const QImage open = window->grabWindow();
        open.save(fixtures::screenshotFolder() + "/session-vault-venues.png");
        // Four units in from the left and up from the bottom, which lies within the last entry.
        const QPointF lastEntry = list->mapToScene(QPointF(4, list->height() - 4));
        QVERIFY2(luminance(open.pixel(lastEntry.toPoint())) < 0.3, "the venue list is light");
        foreign = fixtures::controlsInQtsLook(window);
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join('\n')));
        // Closes the list before the dialog opens, so the pictures and the later Escape concern
        // one popup at a time.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());

        // A file dialog drawn by Qt itself takes the theme's dark colours.
        QObject* dialog = fixtures::findInWindow(window, "vaultRecipientDialog");
        QVERIFY(QMetaObject::invokeMethod(dialog, "open"));
        // The dialog appears as a QFileDialog of this process, so it can be inspected and grabbed;
        // a desktop's own dialog could not.
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        QVERIFY(dialog->property("visible").toBool());
        QAbstractItemView* view = fixtures::fileList(files);
        QVERIFY(view);
        const QImage withDialog = files->grab().toImage();
        withDialog.save(fixtures::screenshotFolder() + "/session-vault-dialog.png");
        // A point low in the file list, converted to the dialog's coordinates because the picture
        // covers the dialog.
        const QPoint middle = view->mapTo(files, QPoint(view->width() / 2, view->height() - 4));
        QVERIFY2(luminance(withDialog.pixel(middle)) < 0.3, "the file dialog is light");
        fixtures::pressEscape(files);
        // The QML dialog object has to learn that its widget was closed, or it would still count
        // as open.
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // Each of the view's file and folder dialogs, opened twice: the second
    // opening starts as the first did (nothing selected, no name typed
    // before, Open waiting for a pick), and once closed, with the name
    // field's completions showing or not, nothing of it stays on screen and
    // the next click reaches the window. Each row runs in a program of its
    // own.
    void fileDialogsStartEmptyAndLeaveNothing_data()
    {
        // A row fills either `picked` or `typed` and leaves the other empty; the test tells by
        // this whether to click or to type.
        QTest::addColumn<QByteArray>("dialog");
        QTest::addColumn<QString>("picked");  // a file clicked in the list
        QTest::addColumn<QString>("typed");   // or a name typed key by key
        QTest::addColumn<QString>("close");   // "enter", "open" or "cancel"

        const QString none;
        QTest::newRow("recipient, typed, Enter") << QByteArray("vaultRecipientDialog") << none << "recipient.json"
                                                 << "enter";
        QTest::newRow("history, picked, Open") << QByteArray("vaultHistoryDialog") << "history.json" << none
                                               << "open";
        // `Take` is the beginning of the folder `Take One.hesk`, so the completions are showing
        // when Cancel is clicked.
        QTest::newRow("recording folder, typed, Cancel") << QByteArray("vaultRecordingDialog") << none << "Take"
                                                         << "cancel";
        QTest::newRow("download folder, typed, Cancel") << QByteArray("vaultDownloadDialog") << none << "Take"
                                                        << "cancel";
    }

    void fileDialogsStartEmptyAndLeaveNothing()
    {
        // The first call just starts this row again in a child program, whose result stands for
        // the row. The code below runs there, where inChildCase() is true.
        if (!fixtures::inChildCase()) {
            fixtures::runRowInChild();
            return;
        }
        QFETCH(QByteArray, dialog);
        QFETCH(QString, picked);
        QFETCH(QString, typed);
        QFETCH(QString, close);

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // In the same form as the dialog reports its folder, since the two are compared as text.
        const QString folder = QDir::cleanPath(scratch.path());
        QVERIFY(fixtures::writeBytes(scratch.filePath("recipient.json"), "{}"));
        QVERIFY(fixtures::writeBytes(scratch.filePath("history.json"), "{}"));
        QVERIFY(QDir(folder).mkpath("Take One.hesk"));
        SessionVaultWindow vault(true);
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadView(engine, vault);
        QVERIFY(window);
        QObject* opener = fixtures::findInWindow(window, dialog.constData());
        QVERIFY(opener);
        // The recording and download dialogs choose folders, the other two an existing file; this
        // decides the expected mode, the row to look for and the state of Open.
        const bool folders = dialog == "vaultRecordingDialog" || dialog == "vaultDownloadDialog";
        QQuickItem* email = fixtures::itemInWindow(window, "vaultEmail");
        QQuickItem* code = fixtures::itemInWindow(window, "vaultCode");
        QVERIFY(email && code);

        for (int round = 1; round <= 2; ++round) {
            // Focus is put elsewhere first, so that the email field can have it at the end of the
            // round only through the click made there.
            code->forceActiveFocus();
            QVERIFY(!email->hasActiveFocus());
            QVERIFY(QMetaObject::invokeMethod(opener, "open"));
            // A guarded pointer, because closing may delete the dialog; the visibility check after
            // closing accepts either a deleted or a hidden one.
            QPointer<QFileDialog> files = fixtures::waitForFileDialog();
            QVERIFY(files);
            QCOMPARE(files->fileMode(), folders ? QFileDialog::Directory : QFileDialog::ExistingFile);
            // Set in the first round only. The second round expects the dialog to open in that
            // folder by itself, with nothing else carried over.
            if (round == 1)
                files->setDirectory(folder);  // where the user went
            QTRY_COMPARE(fixtures::shownFolder(files), folder);
            // Waits for the entry to be listed before looking at the selection; an empty list
            // would have no selected rows and prove nothing.
            QVERIFY(fixtures::listedRow(files, folders ? "Take One.hesk" : "history.json").isValid());
            const QStringList shown = fixtures::selectedRows(files);
            QVERIFY2(shown.isEmpty(), qPrintable(shown.join(", ")));
            QCOMPARE(fixtures::nameField(files)->text(), QString());
            // With nothing chosen, a folder dialog can already accept the folder it shows, whereas
            // a file dialog has to wait for a file.
            QCOMPARE(fixtures::acceptButton(files)->isEnabled(), folders);

            if (!picked.isEmpty()) {
                fixtures::clickRow(files, picked);
            } else {
                fixtures::typeName(files, typed);
                // The completions must be showing before the dialog is closed, as their popup is
                // what could be left on screen.
                QTRY_VERIFY(fixtures::completionList(files)->isVisible());
            }
            if (close == "enter")
                fixtures::pressKey(files, Qt::Key_Return);
            else
                QTest::mouseClick(close == "open" ? fixtures::acceptButton(files) : fixtures::cancelButton(files),
                                  Qt::LeftButton);
            QVERIFY(!files || !files->isVisible());
            // Joined to one string so that a failure names the windows that were left.
            QCOMPARE(fixtures::shownWidgetWindows().join(", "), QString());

            // The window, active again as a window manager leaves it, takes
            // the next click.
            window->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(window));
            fixtures::clickAsDelivered(window, email->mapToScene(QPointF(email->width() / 2, email->height() / 2))
                                                   .toPoint());
            // A leftover popup would take this click for itself and the field would not get focus.
            QTRY_VERIFY(email->hasActiveFocus());
            QVERIFY(window->isVisible());
        }
        // After both rounds, the accepted file has reached the view's `recipient`, the property
        // that the uploads depend on.
        if (dialog == "vaultRecipientDialog")
            QCOMPARE(window->property("recipient").toUrl(), QUrl::fromLocalFile(scratch.filePath("recipient.json")));
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    // The main window's root object carries the vault object in its `vaultAccess` property. A
    // wrong or missing object makes the cast null and fails the next check.
    void mainWindowGetsVaultAccess()
    {
        sablecrest::EditorSession session(true);
        QVERIFY(session.load());
        auto* access = qvariant_cast<QObject*>(session.window()->property("vaultAccess"));
        auto* vault = qobject_cast<SessionVaultWindow*>(access);
        QVERIFY(vault);
        QVERIFY(vault->sableCrest());
        // Loading the main window does not start a vault action.
        QVERIFY(!vault->busy());
    }

    // Runs the executable in a home of its own with the stub's address. With a report path it has
    // to end by itself, leaving the report and a picture.
    void windowModeReport()
    {
        fixtures::VaultHome home(m_stub->url());
        const QString report = home.path("vault-ui.json");
        const fixtures::VaultRun run = home.run({"--session-vault-window", "--vault-ui-report", report});
        QCOMPARE(run.exitCode, 0);
        // Compared as a whole object, so an extra key fails as well.
        QCOMPARE(QJsonDocument::fromJson(fixtures::fileBytes(report)).object(),
                 QJsonObject({{"busy", false}, {"rendered", true}}));
        const QImage shot(report + ".png");
        // The picture's name is the report's with .png added, vault-ui.json.png. A missing or
        // unreadable file gives an image of size 0 by 0 and fails here.
        QCOMPARE(shot.size(), QSize(760, 780));

        // Arguments the mode does not accept end it with code 2: first an unknown option, then the
        // report option without its path.
        QCOMPARE(home.run({"--session-vault-window", "--other"}).exitCode, 2);
        QCOMPARE(home.run({"--session-vault-window", "--vault-ui-report"}).exitCode, 2);
    }
};

// Like the application, this program runs the vault process mode when its
// first argument asks for it, so the window object's children are real.
// Unlike the application's, its children leave Qt's own log output on
// standard error, which the window must not show.
int main(int argc, char** argv)
{
    // A QApplication, not a QGuiApplication, because the file dialogs tested above are widgets.
    QApplication application(argc, argv);
    sablecrest::useThemedFileDialogs();
    sablecrest::useTidyFileDialogs();
    // These names decide where QSettings and QStandardPaths look. They are set before the process
    // mode runs, so that a child finds the same settings and data folder as the test that started
    // it.
    QCoreApplication::setOrganizationName(sablecrest::kOrganizationName);
    QCoreApplication::setOrganizationDomain(sablecrest::kOrganizationDomain);
    QCoreApplication::setApplicationName(sablecrest::kApplicationName);
    const sablecrest::vault::VaultRunResult vaultRun = sablecrest::vault::runSessionVault(application.arguments());
    // A child ends here with the vault's exit code, before a test object is made; an ordinary
    // start is not handled and goes on to the tests.
    if (vaultRun.handled)
        return vaultRun.exitCode;
    SessionVaultWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session_vault_window.moc"
