#include "vault/session_vault_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>

#include "platform/app_identity.h"
#include "platform/child_process.h"
#include "platform/file_manager.h"
#include "platform/owned_staging.h"
#include "vault/vault_files.h"
#include "vault/vault_request.h"

namespace sablecrest::vault {

namespace {

const QUrl kViewUrl(QStringLiteral("qrc:/vault/SessionVault.qml"));

QVariantList mapsOf(const QJsonValue& array)
{
    QVariantList maps;
    for (const QJsonValue& entry : array.toArray())
        maps.append(entry.toObject().toVariantMap());
    return maps;
}

// The child's own message: the last line it wrote to standard error. Qt may
// have logged lines of its own before it.
QString childMessage(const QByteArray& error)
{
    const QByteArray text = error.trimmed();
    return QString::fromUtf8(text.mid(text.lastIndexOf('\n') + 1)).trimmed();
}

void writeVaultUiReport(QQmlApplicationEngine& engine, const SessionVaultWindow& vault, const QString& path)
{
    const QList<QObject*> roots = engine.rootObjects();
    auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    const bool rendered = window && window->grabWindow().save(path + QStringLiteral(".png"), "PNG");
    QFile report(path);
    if (report.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QJsonObject object{{QStringLiteral("busy"), vault.busy()}, {QStringLiteral("rendered"), rendered}};
        report.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    }
    QCoreApplication::exit(0);
}

}  // namespace

SessionVaultWindow::SessionVaultWindow(bool sableCrest, QObject* parent)
    : QObject(parent),
      m_sableCrest(sableCrest),
      m_status(QFileInfo::exists(tokenPath()) ? QStringLiteral("Signed in with your Hesk account.")
                                              : QStringLiteral("Sign in with your Hesk account to begin."))
{
    connect(&m_process, &QProcess::finished, this, &SessionVaultWindow::onProcessFinished);
    connect(&m_process, &QProcess::errorOccurred, this, &SessionVaultWindow::onProcessError);
}

SessionVaultWindow::~SessionVaultWindow()
{
    m_process.disconnect(this);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(1000)) {
            m_process.kill();
            m_process.waitForFinished(1000);
        }
    }
}

QString SessionVaultWindow::serviceHost() { return vaultServiceHost(); }

QString SessionVaultWindow::deviceKeyFile() { return QDir::toNativeSeparators(deviceKeyPath()); }

QString SessionVaultWindow::vaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("vault"));
}

QString SessionVaultWindow::tokenPath() { return QDir(vaultFolder()).filePath(QStringLiteral("account.token")); }

QString SessionVaultWindow::recipientPath() { return QDir(vaultFolder()).filePath(QStringLiteral("recipient.json")); }

void SessionVaultWindow::openWindow()
{
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("--session-vault-window")});
}

void SessionVaultWindow::requestCode(const QString& email)
{
    runRequest({{QStringLiteral("action"), QStringLiteral("sign-in")}, {QStringLiteral("email"), email}});
}

void SessionVaultWindow::signIn(const QString& email, const QString& code)
{
    runRequest({{QStringLiteral("action"), QStringLiteral("sign-in")},
                {QStringLiteral("email"), email},
                {QStringLiteral("code"), code}});
}

void SessionVaultWindow::enroll()
{
    runRequest({{QStringLiteral("action"), QStringLiteral("register")}, {QStringLiteral("recipientFile"), recipientPath()}});
}

void SessionVaultWindow::refresh() { runRequest({{QStringLiteral("action"), QStringLiteral("list")}}); }

void SessionVaultWindow::refreshVenues() { runRequest({{QStringLiteral("action"), QStringLiteral("venues")}}); }

void SessionVaultWindow::download(const QString& id, const QUrl& folder)
{
    if (busy())
        return;
    if (!folder.isLocalFile()) {
        setStatus(QStringLiteral("Choose a local destination."));
        return;
    }
    // The id becomes part of a folder name: one plain path component only.
    // The download itself refuses any other id with the same words.
    if (!isSafeSessionId(id)) {
        setStatus(QStringLiteral("Invalid session ID"));
        return;
    }
    const QString destination =
        QDir(folder.toLocalFile()).filePath(QStringLiteral("Hesk Session ") + id + QStringLiteral(".hesk"));
    runRequest({{QStringLiteral("action"), QStringLiteral("download")},
                {QStringLiteral("sessionId"), id},
                {QStringLiteral("destination"), destination}});
}

void SessionVaultWindow::upload(const QUrl& source, const QUrl& recipient, const QString& kind, const QString& venueId,
                                const QString& sessionDate)
{
    if (busy())
        return;
    if (!source.isLocalFile()) {
        setStatus(QStringLiteral("Choose a local file or folder to upload."));
        return;
    }
    if (!recipient.isLocalFile()) {
        setStatus(QStringLiteral("Choose a local recipient file."));
        return;
    }
    runRequest({{QStringLiteral("action"), QStringLiteral("upload")},
                {QStringLiteral("venueId"), venueId},
                {QStringLiteral("sessionDate"), sessionDate},
                {QStringLiteral("source"), source.toLocalFile()},
                {QStringLiteral("recipientFile"), recipient.toLocalFile()},
                {QStringLiteral("kind"), kind}});
}

void SessionVaultWindow::revealRecipient()
{
    const QString unopened = platform::revealInFileManager(recipientPath());
    if (!unopened.isEmpty())
        setStatus(unopened);
}

void SessionVaultWindow::setStatus(const QString& status)
{
    m_status = status;
    emit changed();
}

void SessionVaultWindow::fail(const QString& action, const QString& status)
{
    // A list that could not be refreshed is not shown as if it were current.
    if (action == QLatin1String("list"))
        m_sessions.clear();
    setStatus(status);
}

void SessionVaultWindow::runRequest(QJsonObject request)
{
    if (busy())
        return;
    // Every action but the sign-in itself needs the account's token.
    const QString action = request.value(QStringLiteral("action")).toString();
    if (action != QLatin1String("sign-in") && !QFileInfo::exists(tokenPath())) {
        fail(action, QStringLiteral("Sign in with your Hesk account first."));
        return;
    }
    m_pendingAction = action;
    request[QStringLiteral("tokenFile")] = tokenPath();
    const QString folder = vaultFolder();
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        fail(action, QStringLiteral("Cannot create private session storage."));
        return;
    }
    m_requestFile = std::make_unique<QTemporaryFile>(
        platform::ownedStagingTemplate(folder, platform::StagingKind::VaultRequest));
    const QByteArray bytes = QJsonDocument(request).toJson(QJsonDocument::Compact);
    if (!platform::openStaging(*m_requestFile) ||
        !m_requestFile->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        m_requestFile->write(bytes) != bytes.size() || !m_requestFile->flush()) {
        m_requestFile.reset();
        fail(action, QStringLiteral("Cannot prepare the private request."));
        return;
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    platform::endWithProgram(m_process);
    m_process.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--session-vault"), m_requestFile->fileName()});
    // A failed start has already reported itself through the error handler.
    if (m_process.state() == QProcess::NotRunning)
        return;
    setStatus(QStringLiteral("Contacting ") + serviceHost() + QStringLiteral("…"));
}

void SessionVaultWindow::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    const QByteArray output = m_process.readAllStandardOutput();
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        m_status = childMessage(m_process.readAllStandardError());
        if (m_pendingAction == QLatin1String("list"))
            m_sessions.clear();
    } else if (m_pendingAction == QLatin1String("venues")) {
        m_venues = mapsOf(QJsonDocument::fromJson(output).object().value(QStringLiteral("venues")));
        m_status = m_venues.size() == 1 ? QStringLiteral("1 assigned venue.")
                                        : QStringLiteral("%1 assigned venues.").arg(m_venues.size());
    } else if (m_pendingAction == QLatin1String("list")) {
        m_sessions = mapsOf(QJsonDocument::fromJson(output).object().value(QStringLiteral("sessions")));
        m_status = m_sessions.size() == 1 ? QStringLiteral("1 session available.")
                                          : QStringLiteral("%1 sessions available.").arg(m_sessions.size());
    } else {
        m_status = QString::fromUtf8(output).trimmed();
    }
    m_requestFile.reset();
    emit changed();
}

void SessionVaultWindow::onProcessError()
{
    m_status = QStringLiteral("Unable to start the session transfer.");
    if (m_pendingAction == QLatin1String("list"))
        m_sessions.clear();
    m_requestFile.reset();
    emit changed();
}

VaultRunResult runSessionVaultWindow(const QStringList& arguments)
{
    if (arguments.size() < 2 || arguments.at(1) != QLatin1String("--session-vault-window"))
        return {0, false};
    QString reportPath;
    if (arguments.size() == 4 && arguments.at(2) == QLatin1String("--vault-ui-report"))
        reportPath = arguments.at(3);
    else if (arguments.size() != 2)
        return {2, true};

    // The view's resources travel with the QML library's object files.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setOrganizationDomain(kOrganizationDomain);
    QCoreApplication::setApplicationName(kApplicationName);
    // What runs that died left staged goes, a killed download's unpacking
    // among it (the editor's start does the same).
    platform::startAbandonedStagingSweep();

    SessionVaultWindow vault(true);
    int code = 1;
    {
        QQmlApplicationEngine engine;
        // The view takes its theme and controls from the application's module.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.setInitialProperties({{QStringLiteral("vault"), QVariant::fromValue<QObject*>(&vault)},
                                     {QStringLiteral("serviceHost"), SessionVaultWindow::serviceHost()}});
        engine.load(kViewUrl);
        if (engine.rootObjects().isEmpty())
            return {1, true};
        if (!reportPath.isEmpty())
            QTimer::singleShot(700, &engine, [&engine, &vault, reportPath] { writeVaultUiReport(engine, vault, reportPath); });
        code = QCoreApplication::exec();
    }
    return {code, true};
}

}  // namespace sablecrest::vault
