// SessionVaultWindow with real `--session-vault` children (this test program
// answers that option as the application does), its view driven headless,
// and the window mode of the real executable with its report.

#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include "shell/identity_migration.h"
#include "shell/startup.h"
#include "vault/session_vault.h"
#include "vault/session_vault_window.h"
#include "vault/vault_files.h"
#include "vault_fixtures.h"
#include "window_fixtures.h"

using sablecrest::vault::SessionVaultWindow;

namespace {

const QString kVenue = QString(32, QLatin1Char('v'));

void typeInto(QQuickWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// Items named `name` below `root` in the visual tree (a list's delegates
// have no object parent to find them by).
QList<QQuickItem*> visualItems(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> found;
    QList<QQuickItem*> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == name)
            found.append(item);
        pending.append(item->childItems());
    }
    return found;
}

void waitIdle(SessionVaultWindow& vault)
{
    QTRY_VERIFY_WITH_TIMEOUT(!vault.busy(), 60000);
}

QStringList requestFiles()
{
    return QDir(SessionVaultWindow::vaultFolder()).entryList({"request-*"}, QDir::Files | QDir::Hidden);
}

}  // namespace

class SessionVaultWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::VaultStub> m_stub;

    void signInAndEnroll(SessionVaultWindow& vault)
    {
        vault.signIn("rider@example.com", "424242");
        waitIdle(vault);
        vault.enroll();
        waitIdle(vault);
    }

    QString offer(const QString& kind, bool mock)
    {
        const QJsonObject device =
            QJsonDocument::fromJson(fixtures::fileBytes(sablecrest::vault::deviceKeyPath())).object();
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
    void initTestCase()
    {
        fixtures::installQmlWarningRecorder();
        // The children check their runtime folder as a desktop session has it.
        QFile::setPermissions(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_stub = std::make_unique<fixtures::VaultStub>();
        QVERIFY(m_stub->running());
        QSettings().setValue("vault/serviceUrl", m_stub->url());
        QSettings().sync();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void init()
    {
        m_stub->setFaults({});
        fixtures::qmlWarnings().clear();
        // Every test enrols a device of its own.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void statusFollowsTheChild()
    {
        SessionVaultWindow vault(true);
        QVERIFY(vault.sableCrest());
        QCOMPARE(vault.status(), QStringLiteral("Sign in with your Hesk account to begin."));
        QFile::remove(SessionVaultWindow::tokenPath());
        QSignalSpy changed(&vault, &SessionVaultWindow::changed);
        vault.refreshVenues();
        QVERIFY(vault.busy());
        QCOMPARE(vault.status(), QStringLiteral("Contacting 127.0.0.1…"));
        // The request file is private while the child runs.
        const QStringList files = requestFiles();
        QCOMPARE(files.size(), 1);
        QCOMPARE(fixtures::modeOf(QDir(SessionVaultWindow::vaultFolder()).filePath(files.first())), mode_t(0600));
        QCOMPARE(fixtures::modeOf(SessionVaultWindow::vaultFolder()), mode_t(0700));
        waitIdle(vault);
        // A failing child shows its trimmed message.
        QCOMPARE(vault.status(), QStringLiteral("Cannot read bounded file"));
        QVERIFY(requestFiles().isEmpty());
        QVERIFY(changed.size() >= 2);

        vault.requestCode("rider@example.com");
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("Login code requested."));
        signInAndEnroll(vault);
        QCOMPARE(vault.status(), QStringLiteral("Sablecrest enrolled. Transfer the public recipient file to Hesk through "
                                                "a trusted channel; retain this Mac's key."));
        QCOMPARE(fixtures::modeOf(SessionVaultWindow::tokenPath()), mode_t(0600));
        QCOMPARE(fixtures::modeOf(SessionVaultWindow::recipientPath()), mode_t(0600));

        vault.refreshVenues();
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("1 assigned venues."));
        QCOMPARE(vault.venues().value(0).toMap().value("name").toString(), QStringLiteral("Main Hall"));
    }

    void sessionsAndBusyRequests()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        const QString first = offer("history", false);
        offer("recording", true);
        const qsizetype before = m_stub->requests().size();
        vault.refresh();
        // Ignored while the list runs: nothing starts, the status stays.
        vault.refreshVenues();
        vault.download(first, QUrl::fromLocalFile(QDir::tempPath()));
        QCOMPARE(vault.status(), QStringLiteral("Contacting 127.0.0.1…"));
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("2 sessions available."));
        QCOMPARE(m_stub->requests().size(), before + 1);
        const QVariantMap session = vault.sessions().value(0).toMap();
        QCOMPARE(QSet<QString>(session.keyBegin(), session.keyEnd()), QSet<QString>({"id", "kind", "session_date", "mock"}));

        // A list reply without a sessions array empties the list.
        m_stub->setFaults({{"replies", QJsonArray{QJsonObject{{"action", "list"}, {"reply", QJsonObject{{"other", 1}}}}}}});
        vault.refresh();
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("0 sessions available."));
        QVERIFY(vault.sessions().isEmpty());
    }

    void downloadNeedsALocalFolderAndASafeId()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        const QString id = offer("history", false);
        const QString status = vault.status();
        vault.download(id, QUrl("https://example.com/folder"));
        QVERIFY(!vault.busy());
        vault.download("../" + id, QUrl::fromLocalFile(QDir::tempPath()));
        QVERIFY(!vault.busy());
        vault.upload(QUrl("https://example.com/a.json"), QUrl::fromLocalFile(SessionVaultWindow::recipientPath()),
                     "history", kVenue, "2026-03-14");
        QVERIFY(!vault.busy());
        QCOMPARE(vault.status(), status);

        QTemporaryDir folder;
        vault.download(id, QUrl::fromLocalFile(folder.path()));
        QVERIFY(vault.busy());
        waitIdle(vault);
        QCOMPARE(vault.status(), QStringLiteral("Session decrypted and downloaded without overwriting existing files."));
        QCOMPARE(fixtures::fileBytes(folder.filePath("Hesk Session " + id + ".hesk/h.json")), QByteArray("{}"));
    }

    void viewDrivesTheObject()
    {
        SessionVaultWindow vault(true);
        signInAndEnroll(vault);
        offer("history", true);
        offer("<b>recording</b>", false);
        QQuickStyle::setStyle("Fusion");
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{"vault", QVariant::fromValue<QObject*>(&vault)}, {"serviceHost", "127.0.0.1"}});
        engine.load(QUrl("qrc:/vault/SessionVault.qml"));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Sablecrest — Encrypted Sessions"));
        QVERIFY(QTest::qWaitForWindowExposed(window));

        auto item = [window](const char* name) { return fixtures::itemInWindow(window, name); };
        QQuickItem* email = item("vaultEmail");
        QQuickItem* code = item("vaultCode");
        QQuickItem* sendCode = item("vaultSendCode");
        QQuickItem* signIn = item("vaultSignIn");
        QVERIFY(email && code && sendCode && signIn);
        email->setProperty("text", "a@b");
        QVERIFY(!sendCode->isEnabled());
        email->setProperty("text", "a@bc");
        QVERIFY(sendCode->isEnabled());
        code->forceActiveFocus();
        typeInto(window, "42424");
        QCOMPARE(code->property("text").toString(), QStringLiteral("42424"));
        QVERIFY(!signIn->isEnabled());
        typeInto(window, "27");
        QCOMPARE(code->property("text").toString(), QStringLiteral("424242"));  // at most 6 characters
        QVERIFY(signIn->isEnabled());

        // No venue yet: uploads stay disabled even with a recipient.
        window->setProperty("recipient", QUrl::fromLocalFile(SessionVaultWindow::recipientPath()));
        QVERIFY(!item("vaultUploadHistory")->isEnabled());
        QVERIFY(!item("vaultUploadRecording")->isEnabled());

        fixtures::clickItem(window, signIn);
        QCOMPARE(code->property("text").toString(), QString());
        QVERIFY(vault.busy());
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
        QCOMPARE(item("vaultVenue")->property("currentIndex").toInt(), 0);
        QVERIFY(item("vaultUploadHistory")->isEnabled());
        QVERIFY(item("vaultUploadRecording")->isEnabled());
        QCOMPARE(item("vaultSessionDate")->property("text").toString(), QDate::currentDate().toString("yyyy-MM-dd"));

        fixtures::clickItem(window, item("vaultRefreshSessions"));
        waitIdle(vault);
        QTRY_COMPARE(visualItems(window->contentItem(), "vaultSessionLabel").size(), 2);
        QStringList labels;
        for (QQuickItem* label : visualItems(window->contentItem(), "vaultSessionLabel")) {
            labels << label->property("text").toString();
            QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        }
        labels.sort();
        QCOMPARE(labels, QStringList({"<b>recording</b> · 2026-03-14", "Mock history · 2026-03-14"}));
        QCOMPARE(item("vaultStatus")->property("text").toString(), QStringLiteral("2 sessions available."));
        QVERIFY(window->grabWindow().save(fixtures::screenshotFolder() + "/session-vault.png"));
        QVERIFY(fixtures::qmlWarnings().isEmpty());
    }

    void mainWindowGetsVaultAccess()
    {
        sablecrest::EditorSession session(true);
        QVERIFY(session.load());
        auto* access = qvariant_cast<QObject*>(session.window()->property("vaultAccess"));
        auto* vault = qobject_cast<SessionVaultWindow*>(access);
        QVERIFY(vault);
        QVERIFY(vault->sableCrest());
        QVERIFY(!vault->busy());
    }

    void windowModeReport()
    {
        fixtures::VaultHome home(m_stub->url());
        const QString report = home.path("vault-ui.json");
        const fixtures::VaultRun run = home.run({"--session-vault-window", "--vault-ui-report", report});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(fixtures::fileBytes(report)).object(),
                 QJsonObject({{"busy", false}, {"rendered", true}}));
        const QImage shot(report + ".png");
        QCOMPARE(shot.size(), QSize(760, 780));

        QCOMPARE(home.run({"--session-vault-window", "--other"}).exitCode, 2);
        QCOMPARE(home.run({"--session-vault-window", "--vault-ui-report"}).exitCode, 2);
    }
};

// Like the application, this program runs the vault process mode when its
// first argument asks for it, so the window object's children are real.
int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    QCoreApplication::setOrganizationName(sablecrest::kOrganizationName);
    QCoreApplication::setOrganizationDomain(sablecrest::kOrganizationDomain);
    QCoreApplication::setApplicationName(sablecrest::kApplicationName);
    const sablecrest::vault::VaultRunResult vaultRun = sablecrest::vault::runSessionVault(application.arguments());
    if (vaultRun.handled)
        return vaultRun.exitCode;
    SessionVaultWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session_vault_window.moc"
