// The vault tests' surroundings: the loopback stub service (a Python child
// checking signatures and ciphertext with PyNaCl), loopback servers inside
// the test for broken services, a scratch home with its own settings
// pointing at the stub, and runs of the real executable's `--session-vault`
// mode inside that home.
#pragma once

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

namespace fixtures {

inline mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Session archive bytes built by hand, for the reader's refusals.
inline QByteArray be32(qint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray be64(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray entry(const QByteArray& path, const QByteArray& content)
{
    return be32(qint32(path.size())) + path + be64(content.size()) + content;
}

inline QByteArray archiveOf(const QList<QPair<QByteArray, QByteArray>>& entries)
{
    QByteArray bytes("HESK-VAULT-ARCHIVE-v1\n");
    for (const auto& [path, content] : entries)
        bytes += entry(path, content);
    return bytes + be32(0);
}

class VaultStub {
public:
    explicit VaultStub(bool discardChunks = false)
    {
        QStringList arguments{QStringLiteral(VAULT_STUB)};
        if (discardChunks)
            arguments << QStringLiteral("--discard-chunks");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
        if (m_process.waitForStarted(10000) && m_process.waitForReadyRead(20000)) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("PORT "))
                m_port = line.mid(5).toInt();
        }
    }
    ~VaultStub()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    bool running() const { return m_port > 0; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    QJsonObject control(const QString& name, const QJsonObject& body = {}, bool post = true)
    {
        QNetworkRequest request(QUrl(url() + QStringLiteral("/_control/") + name));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply* reply = post ? m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact))
                                    : m_network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }
    void setFaults(const QJsonObject& faults) { control(QStringLiteral("faults"), faults); }
    // A session offered to the device whose key object is `device`, built
    // here from `archive` (a history session of venue "v" × 32, dated
    // 2026-03-14, unless `options` says otherwise; see the stub's
    // /_control/session); its id, or "" when the stub refused it.
    QString offerSession(const QJsonObject& device, const QByteArray& archive, QJsonObject options = {})
    {
        options["archive"] = QString::fromLatin1(archive.toBase64());
        options["boxKey"] = device["boxKey"];
        options["deviceId"] = device["id"];
        if (!options.contains("kind"))
            options["kind"] = "history";
        if (!options.contains("venueId"))
            options["venueId"] = QString(32, QLatin1Char('v'));
        if (!options.contains("sessionDate"))
            options["sessionDate"] = "2026-03-14";
        return control("session", options).value("sessionId").toString();
    }
    // Every request the service received: path, headers, body bytes.
    QJsonArray requests() { return control(QStringLiteral("requests"), {}, false).value("requests").toArray(); }
    static QByteArray bodyOf(const QJsonValue& request)
    {
        return QByteArray::fromBase64(request.toObject().value("body").toString().toLatin1());
    }
    static QJsonObject jsonBodyOf(const QJsonValue& request) { return QJsonDocument::fromJson(bodyOf(request)).object(); }
    // The vault actions received so far, in order ("auth/..." for account routes).
    QStringList actions()
    {
        QStringList names;
        for (const QJsonValue& request : requests()) {
            const QString path = request.toObject().value("path").toString();
            names << (path == "/vault/" ? jsonBodyOf(request).value("action").toString() : path.mid(5));
        }
        return names;
    }

private:
    QProcess m_process;
    QNetworkAccessManager m_network;
    int m_port = 0;
};

// A loopback service that is broken on purpose, served by this test
// process's event loop (the runs below keep it turning):
// - Silent: accepts connections and never answers;
// - PlainHttp: answers whatever arrives with a plain HTTP 400 and closes, so
//   an https client fails its handshake;
// - Trickle: starts a 200 reply and sends one byte of it every 200 ms.
class BrokenService : public QObject {
public:
    enum Kind { Silent, PlainHttp, Trickle };

    explicit BrokenService(Kind kind) : m_kind(kind)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket* socket)
    {
        if (m_kind == Silent)
            return;  // kept open, owned by the server
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] {
            socket->readAll();
            if (m_kind == PlainHttp) {
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            } else if (!socket->property("started").toBool()) {
                socket->setProperty("started", true);
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
                auto* drip = new QTimer(socket);
                QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
                drip->start(200);
            }
        });
    }

    Kind m_kind;
    QTcpServer m_server;
};

// A loopback port with nothing listening on it.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A tmpfs of its own mounted at `folder` (made where missing) with the
// mount options `options` ("size=2m", "nr_inodes=8", "ro"), unmounted when
// it goes: a small or read-only volume to download onto or to stage on.
// Mounting needs the right to (root); where it cannot be mounted, `skip`
// says why.
class SmallVolume {
public:
    SmallVolume(const QString& folder, const QString& options) : m_folder(folder)
    {
        QDir().mkpath(folder);
        QByteArray output;
        if (mountTool("mount", {"-t", "tmpfs", "-o", options, "tmpfs", folder}, &output) == 0)
            m_mounted = true;
        else
            skip = "A small tmpfs cannot be mounted here: " + QString::fromLocal8Bit(output);
    }
    ~SmallVolume()
    {
        if (m_mounted)
            mountTool("umount", {m_folder});
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    bool mounted() const { return m_mounted; }

    QString skip;

private:
    // Runs the system tool `name` to its end: its exit code, -1 when it did
    // not run to it, with what it printed in `output`.
    static int mountTool(const char* name, const QStringList& arguments, QByteArray* output = nullptr)
    {
        QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/sbin"});
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool ended = process.waitForFinished(60000);
        if (output)
            *output = process.readAll().trimmed();
        return ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString m_folder;
    bool m_mounted = false;
};

struct VaultRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A scratch installation: HOME and the XDG folders in a temporary folder,
// settings naming the stub as the vault service.
class VaultHome {
public:
    explicit VaultHome(const QString& serviceUrl)
    {
        for (const char* name : {"config", "data", "cache", "runtime"})
            QDir().mkpath(m_root.filePath(QLatin1String(name)));
        QFile::setPermissions(m_root.filePath("runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("vault/serviceUrl"), serviceUrl);
    }
    // Another setting of this installation.
    void setSetting(const QString& key, const QVariant& value) const
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(key, value);
    }
    QString path(const QString& name = {}) const { return name.isEmpty() ? m_root.path() : m_root.filePath(name); }
    QString settingsPath() const { return path("config/Calderwick/Hesk Sablecrest.conf"); }
    QString dataFolder() const { return path("data/Calderwick/Hesk Sablecrest"); }
    QString deviceFile() const { return dataFolder() + QStringLiteral("/vault-device.json"); }
    QString tokenFile() const { return path("account.token"); }
    // Leaves `name` out of the runs' environment.
    void unsetVariable(const QString& name) { m_unset.append(name); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path());
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("TMPDIR", path("tmp"));
        QDir().mkpath(path("tmp"));
        for (const QString& name : m_unset)
            env.remove(name);
        return env;
    }

    VaultRun run(const QStringList& arguments, int timeoutMs = 60000) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        // Waits in the event loop, so servers of this process keep serving.
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(HESK_EXECUTABLE), arguments);
        VaultRun result;
        if (!process.waitForStarted(timeoutMs) || (finished.isEmpty() && !finished.wait(timeoutMs))) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Writes `request` (with this home's token file unless it names one) as
    // a private request file and runs the vault mode on it.
    VaultRun vault(QJsonObject request, int timeoutMs = 60000) const
    {
        return run({QStringLiteral("--session-vault"), requestFile(std::move(request))}, timeoutMs);
    }

    // The same run started and left running, for a test that waits for it
    // to reach a point (and perhaps kills it there).
    std::unique_ptr<QProcess> startVault(QJsonObject request) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(HESK_EXECUTABLE), {QStringLiteral("--session-vault"), requestFile(std::move(request))});
        return process;
    }

    // `request` as a private request file ("request.json" in this home).
    QString requestFile(QJsonObject request) const
    {
        if (!request.contains("tokenFile"))
            request["tokenFile"] = tokenFile();
        const QString file = path("request.json");
        QFile::remove(file);
        writeBytes(file, QJsonDocument(request).toJson(QJsonDocument::Compact));
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return file;
    }

    // A saved account token, as a successful sign-in leaves it.
    bool signedIn(const QByteArray& token = "stub-token-7c1f\n") const { return writeBytes(tokenFile(), token); }

private:
    QTemporaryDir m_root;
    QStringList m_unset;
};

// The device key object of `home`'s installation.
inline QJsonObject deviceOf(const VaultHome& home)
{
    return QJsonDocument::fromJson(fileBytes(home.deviceFile())).object();
}

// A home signed in to `stub`, with its installation enrolled there and its
// recipient file ("recipient.json") in it.
inline std::unique_ptr<VaultHome> enrolledHome(VaultStub& stub)
{
    auto home = std::make_unique<VaultHome>(stub.url());
    home->signedIn();
    const VaultRun run = home->vault({{"action", "register"}, {"recipientFile", home->path("recipient.json")}});
    if (run.exitCode != 0)
        qWarning() << run.err;
    return home;
}

}  // namespace fixtures
