#pragma once

// The vault's front end. In the main application it only opens the vault
// window process; in that process it turns each user action into a private
// request file and one `--session-vault` child, and the child's output into
// `status`, `venues` and `sessions`. It never handles keys, tokens or
// network traffic itself.

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>
#include <QVariantList>

#include <memory>

#include "vault/session_vault.h"

namespace sablecrest::vault {

class SessionVaultWindow : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sableCrest READ sableCrest CONSTANT)
    Q_PROPERTY(QString deviceKeyFile READ deviceKeyFile CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
    Q_PROPERTY(QVariantList venues READ venues NOTIFY changed)

public:
    explicit SessionVaultWindow(bool sableCrest, QObject* parent = nullptr);
    ~SessionVaultWindow() override;

    bool sableCrest() const { return m_sableCrest; }
    bool busy() const { return m_process.state() != QProcess::NotRunning; }
    QString status() const { return m_status; }
    QVariantList sessions() const { return m_sessions; }
    QVariantList venues() const { return m_venues; }
    // Where this installation's device key lives, as the view names it.
    static QString deviceKeyFile();
    // The vault service's host name, as the status and the view show it.
    static QString serviceHost();

    // The vault folder in the application data location and its files.
    static QString vaultFolder();
    static QString tokenPath();
    static QString recipientPath();

    Q_INVOKABLE void openWindow();
    Q_INVOKABLE void requestCode(const QString& email);
    Q_INVOKABLE void signIn(const QString& email, const QString& code);
    Q_INVOKABLE void enroll();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void refreshVenues();
    Q_INVOKABLE void download(const QString& id, const QUrl& folder);
    Q_INVOKABLE void upload(const QUrl& source, const QUrl& recipient, const QString& kind, const QString& venueId,
                            const QString& sessionDate);
    Q_INVOKABLE void revealRecipient();

signals:
    void changed();

private:
    void runRequest(QJsonObject request);
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onProcessError();
    void setStatus(const QString& status);
    // Reports why `action` did not run.
    void fail(const QString& action, const QString& status);

    const bool m_sableCrest;
    QString m_status;
    QVariantList m_sessions;
    QVariantList m_venues;
    QProcess m_process;
    std::unique_ptr<QTemporaryFile> m_requestFile;
    QString m_pendingAction;
};

// The vault window mode: `--session-vault-window [--vault-ui-report PATH]`.
VaultRunResult runSessionVaultWindow(const QStringList& arguments);

}  // namespace sablecrest::vault
