// The vault's own HTTP client against Qt's: for each way a service may
// answer, both read the same status, reason and body, and the vault's
// client names a failure in the same words as Qt's client. Unlike Qt's
// client it sends each request once, it refuses a reply whose framing is
// broken, and it reads for each request only that request's own reply: a
// reply that the service sends one too many never passes for the next one,
// nor does anything a connection received before its request went out.

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vault/vault_files.h"
#include "vault/vault_http.h"
#include "vault/vault_request.h"

using sablecrest::vault::HttpOutcome;
using sablecrest::vault::VaultHttpConnection;

namespace {

// One answer of a scripted service: the bytes, and whether the connection
// closes after them.
struct Answer {
    QByteArray reply;
    bool close = false;
};

// Reads each whole request (headers and Content-Length body), counts it and
// answers it with the next of `answers` (the last one again once they run
// out). A service for anything answers the first bytes that come, whatever
// they are.
//
// A service may also send one reply too many: after its answer to the
// request numbered `extraAfter`, the reply `extra` goes out on that request's
// connection the moment the headers of the next request arrive (on whatever
// connection), before that request is answered; and it may greet the
// connection numbered `strayOn` with `extra` as soon as it is made, before
// any request.
// A listening socket whose connections can speak TLS once asked to.
class TlsCapableServer : public QTcpServer {
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (socket->setSocketDescriptor(descriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};

// The certificate and key of a TLS service named `host`, made for the test
// by the openssl command.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;

    static TlsIdentity make(const QString& folder, const QString& host)
    {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem", "-days", "2", "-subj",
                       "/CN=" + host, "-addext", "subjectAltName=DNS:" + host});
        openssl.waitForFinished(60000);
        TlsIdentity identity;
        QFile certificate(folder + "/cert.pem");
        QFile key(folder + "/key.pem");
        if (openssl.exitCode() != 0 || !certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return identity;
        identity.certificate = QSslCertificate(certificate.readAll());
        identity.key = QSslKey(key.readAll(), QSsl::Ec);
        return identity;
    }
};

class ScriptedService : public QObject {
public:
    enum Reads { Requests, Anything };
    QByteArray extra;
    int extraAfter = 0;
    int strayOn = 0;
    // When set, the service stands for a proxy that tunnels to a TLS
    // service of its own: each connection's first request is a CONNECT,
    // answered as established, and the rest goes over TLS with this
    // identity.
    const TlsIdentity* tunnel = nullptr;
    ScriptedService(QList<Answer> answers, Reads reads = Requests) : m_answers(std::move(answers)), m_reads(reads)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    ScriptedService(QByteArray reply, bool close, Reads reads = Requests)
        : ScriptedService(QList<Answer>{{std::move(reply), close}}, reads)
    {
    }
    quint16 port() const { return m_server.serverPort(); }
    int requests() const { return m_requests; }
    int connections() const { return m_connections; }
    // Connections that the other side has closed.
    int closed() const { return m_closed; }
    // Whether the reply too many, or the greeting, has gone out.
    bool extraSent() const { return m_extraSent; }

private:
    const Answer& next()
    {
        ++m_requests;
        return m_answers.at(qMin(m_requests, m_answers.size()) - 1);
    }

    void serve(QTcpSocket* socket)
    {
        ++m_connections;
        QObject::connect(socket, &QAbstractSocket::disconnected, this, [this] { ++m_closed; });
        if (m_connections == strayOn) {
            socket->write(extra);
            QObject::connect(socket, &QIODevice::bytesWritten, this, [this] { m_extraSent = true; });
        }
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] {
            QByteArray received = socket->property("received").toByteArray() + socket->readAll();
            if (tunnel && !socket->property("tunnelled").toBool()) {
                if (received.indexOf("\r\n\r\n") < 0) {
                    socket->setProperty("received", received);
                    return;
                }
                socket->setProperty("received", QByteArray());
                socket->setProperty("tunnelled", true);
                socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
                auto* tls = static_cast<QSslSocket*>(socket);
                tls->setLocalCertificate(tunnel->certificate);
                tls->setPrivateKey(tunnel->key);
                tls->startServerEncryption();
                return;
            }
            if (m_reads == Anything) {
                socket->write(next().reply);
                socket->disconnectFromHost();
                return;
            }
            for (;;) {
                const qsizetype end = received.indexOf("\r\n\r\n");
                if (end < 0)
                    break;
                qsizetype length = 0;
                for (const QByteArray& line : received.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                if (m_armed) {
                    // The headers of the next request are here.
                    m_armed->write(extra);
                    m_armed->flush();
                    m_armed = nullptr;
                    m_extraSent = true;
                }
                if (received.size() < end + 4 + length)
                    break;
                received.remove(0, end + 4 + length);
                const Answer& answer = next();
                if (m_requests == extraAfter && !extra.isEmpty())
                    m_armed = socket;
                socket->write(answer.reply);
                if (answer.close) {
                    socket->disconnectFromHost();
                    return;
                }
            }
            socket->setProperty("received", received);
        });
    }

    QList<Answer> m_answers;
    Reads m_reads;
    TlsCapableServer m_server;
    int m_requests = 0;
    int m_connections = 0;
    int m_closed = 0;
    QPointer<QTcpSocket> m_armed;  // the connection the reply too many goes to
    bool m_extraSent = false;
};

struct QtOutcome {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int status = 0;
    QString reasonPhrase;
    QByteArray body;
};

QtOutcome postWithQt(const QUrl& url, const QByteArray& body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(20000);
    std::unique_ptr<QNetworkReply> reply(network.post(request, body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    QtOutcome outcome;
    outcome.error = reply->error();
    outcome.errorText = reply->errorString();
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    outcome.body = reply->readAll();
    return outcome;
}

const QByteArray kBody = R"({"action":"venues"})";
const QByteArray kAnswer = R"({"venues":[]})";
// A request answered, a request failed, and a reply that a service sends
// one too many.
const QByteArray kAnswered = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n" + kAnswer;
const QByteArray kFailed = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}";
const QByteArray kReplyTooMany = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// A service that greets some connections with a reply the moment it
// accepts them, before any request, as a service (or anything in front of
// it) may. It runs in a thread of its own, so that the client can be held
// right before it looks at a connection (VaultHttpConnection's send hook)
// until the service has dealt with that connection: greeted it, the
// greeting acknowledged by the client's system, or left it alone. It serves
// one connection at a time and answers each whole request it reads with
// `kFailed`.
class GreetingService {
public:
    explicit GreetingService(QSet<int> greeted) : m_greeted(std::move(greeted))
    {
        m_listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listening < 0 || ::bind(m_listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listening, 16) != 0
            || ::getsockname(m_listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~GreetingService()
    {
        if (m_listening >= 0)
            ::shutdown(m_listening, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listening >= 0)
            ::close(m_listening);
    }
    quint16 port() const { return m_port; }
    int connections()
    {
        std::lock_guard<std::mutex> hold(m_guard);
        return m_connections;
    }
    int requests()
    {
        std::lock_guard<std::mutex> hold(m_guard);
        return m_requests;
    }
    // Waits until the service has dealt with the connection from the
    // client's port `port`.
    void waitFor(quint16 port)
    {
        std::unique_lock<std::mutex> hold(m_guard);
        m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_handled.contains(port); });
    }

private:
    void serve()
    {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(m_listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const timeval bound{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            int number = 0;
            {
                std::lock_guard<std::mutex> hold(m_guard);
                number = ++m_connections;
            }
            if (m_greeted.contains(number) && ::send(fd, kReplyTooMany.constData(), kReplyTooMany.size(), 0) > 0) {
                // Until the client's system has it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                int unacknowledged = 0;
                while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0
                       && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
            {
                std::lock_guard<std::mutex> hold(m_guard);
                m_handled.insert(ntohs(peer.sin_port));
            }
            m_changed.notify_all();
            if (readRequest(fd)) {
                {
                    std::lock_guard<std::mutex> hold(m_guard);
                    ++m_requests;
                }
                ::send(fd, kFailed.constData(), kFailed.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    // True once a whole request (headers and Content-Length body) came.
    static bool readRequest(int fd)
    {
        QByteArray received;
        char buffer[4096];
        for (;;) {
            const qsizetype end = received.indexOf("\r\n\r\n");
            if (end >= 0) {
                qsizetype length = 0;
                for (const QByteArray& line : received.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                if (received.size() >= end + 4 + length)
                    return true;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            received.append(buffer, got);
        }
    }

    const QSet<int> m_greeted;
    int m_listening = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::mutex m_guard;
    std::condition_variable m_changed;
    QSet<quint16> m_handled;
    int m_connections = 0;
    int m_requests = 0;
};

// Holds every look the client takes at a connection until `service` has
// dealt with it.
class HoldUntilDealtWith {
public:
    explicit HoldUntilDealtWith(GreetingService& service)
        : m_previous(VaultHttpConnection::setSendHook([&service](quint16 port) { service.waitFor(port); }))
    {
    }
    ~HoldUntilDealtWith() { VaultHttpConnection::setSendHook(m_previous); }

private:
    VaultHttpConnection::SendHook m_previous;
};

}  // namespace

class VaultHttpTest : public QObject {
    Q_OBJECT

private slots:
    void readsAsQtDoes_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("close");
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        QTest::newRow("length") << ok + "Content-Length: 13\r\n\r\n" + kAnswer << false;
        QTest::newRow("length, then closed") << ok + "Content-Length: 13\r\nConnection: close\r\n\r\n" + kAnswer << true;
        QTest::newRow("chunked") << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"ven\r\n8;x=y\r\nues\":[]}\r\n0\r\n\r\n"
                                 << false;
        QTest::newRow("until closed") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") + kAnswer << true;
        QTest::newRow("interim reply first")
            << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 13\r\n\r\n" + kAnswer << false;
        QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false;
        QTest::newRow("status with a phrase") << QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}")
                                              << false;
        QTest::newRow("status without a phrase") << QByteArray("HTTP/1.1 418\r\nContent-Length: 0\r\n\r\n") << false;
        QTest::newRow("redirect") << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n"
                                                "Content-Length: 0\r\n\r\n")
                                  << false;
        QTest::newRow("closed inside the body") << ok + "Content-Length: 100\r\n\r\n" + kAnswer << true;
        QTest::newRow("closed inside the headers") << ok << true;
        QTest::newRow("closed without a reply") << QByteArray() << true;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << true;
        QTest::newRow("not HTTP, kept open") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false;
        QTest::newRow("header without a colon") << ok + "Content-Length 13\r\n\r\n" + kAnswer << true;
    }

    void readsAsQtDoes()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, close);
        ScriptedService qtService(reply, close);
        ScriptedService ownService(reply, close);
        const QtOutcome expected =
            postWithQt(QUrl(QStringLiteral("http://127.0.0.1:%1/vault/").arg(qtService.port())), kBody);
        VaultHttpConnection connection;
        const HttpOutcome outcome =
            connection.post(QUrl(QStringLiteral("http://127.0.0.1:%1/vault/").arg(ownService.port())),
                            {{"Content-Type", "application/json"}}, kBody, 20000, 25000, 1500000);

        QCOMPARE(outcome.status, expected.status);
        QCOMPARE(outcome.reasonPhrase, expected.reasonPhrase);
        // Where Qt's client sends a request again, this one does not.
        QCOMPARE(ownService.requests(), 1);
        const bool statusRefused = expected.status != 0 && (expected.status < 200 || expected.status > 299);
        if (expected.error == QNetworkReply::NoError) {
            QCOMPARE(outcome.failure, HttpOutcome::Failure::None);
            QCOMPARE(outcome.body, expected.body);
        } else if (!statusRefused) {
            // The status is named first; otherwise the network's words.
            QCOMPARE(outcome.failure, HttpOutcome::Failure::Other);
            QCOMPARE(outcome.errorText, expected.errorText);
        }
    }

    // A service that speaks no TLS at an https address.
    void tlsFailureAsQtSays()
    {
        const QByteArray reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ScriptedService qtService(reply, true, ScriptedService::Anything);
        ScriptedService ownService(reply, true, ScriptedService::Anything);
        const QtOutcome expected =
            postWithQt(QUrl(QStringLiteral("https://127.0.0.1:%1/vault/").arg(qtService.port())), kBody);
        VaultHttpConnection connection;
        const HttpOutcome outcome =
            connection.post(QUrl(QStringLiteral("https://127.0.0.1:%1/vault/").arg(ownService.port())),
                            {{"Content-Type", "application/json"}}, kBody, 20000, 25000, 1500000);
        QCOMPARE(expected.error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(outcome.failure, HttpOutcome::Failure::Tls);
        QCOMPARE(outcome.errorText, expected.errorText);
    }

    // A service that the system's proxy settings send through a proxy is
    // left to Qt's client, which goes through it; loopback never is.
    void proxiedServicesStayWithQt()
    {
        const QByteArray saved = qgetenv("https_proxy");
        qputenv("https_proxy", "http://192.0.2.1:3128");
        const bool remote = VaultHttpConnection::isDirect(QUrl("https://vault.example.com/vault/"));
        const bool loopback = VaultHttpConnection::isDirect(QUrl("https://127.0.0.1:4443/vault/"));
        if (saved.isNull())
            qunsetenv("https_proxy");
        else
            qputenv("https_proxy", saved);
        QVERIFY(!remote);
        QVERIFY(loopback);
    }

    // A reply whose framing is broken fails the request, and so does a body
    // cut short; a well-framed reply of the same kinds is read whole.
    // `error` names the failure, or is empty where the body is read.
    void framing_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("close");
        QTest::addColumn<QString>("error");
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
        const QString chunkSize = "Malformed reply: invalid chunk size";
        const QString length = "Malformed reply: invalid Content-Length";
        const QString lengths = "Malformed reply: conflicting Content-Length headers";
        const QString closed = "Connection closed";
        QTest::newRow("chunk size not hexadecimal") << chunked + "zz\r\n" + kAnswer << true << chunkSize;
        QTest::newRow("chunk size with letters after") << chunked + "5x\r\n{\"ven\r\n0\r\n\r\n" << false << chunkSize;
        QTest::newRow("chunk size with a 0x prefix") << chunked + "0x5\r\n{\"ven\r\n0\r\n\r\n" << false << chunkSize;
        QTest::newRow("negative chunk size") << chunked + "-5\r\n{\"ven\r\n0\r\n\r\n" << false << chunkSize;
        QTest::newRow("empty chunk size") << chunked + "\r\n" + kAnswer << true << chunkSize;
        QTest::newRow("chunk longer than its size") << chunked + "5\r\n{\"venues\":[]}\r\n0\r\n\r\n" << false
                                                    << "Malformed reply: chunk longer than its size";
        QTest::newRow("closed inside a chunk") << chunked + "d\r\n{\"ven" << true << closed;
        QTest::newRow("closed before the last chunk") << chunked + "d\r\n" + kAnswer + "\r\n" << true << closed;
        QTest::newRow("negative length") << ok + "Content-Length: -1\r\n\r\n" + kAnswer << true << length;
        QTest::newRow("length not a number") << ok + "Content-Length: x\r\n\r\n" + kAnswer << true << length;
        QTest::newRow("length with a sign") << ok + "Content-Length: +13\r\n\r\n" + kAnswer << false << length;
        QTest::newRow("empty length") << ok + "Content-Length:\r\n\r\n" + kAnswer << true << length;
        QTest::newRow("two different lengths")
            << ok + "Content-Length: 13\r\nContent-Length: 5\r\n\r\n" + kAnswer << false << lengths;
        QTest::newRow("a list of different lengths") << ok + "Content-Length: 13, 5\r\n\r\n" + kAnswer << false << lengths;
        QTest::newRow("the same length twice")
            << ok + "Content-Length: 13\r\ncontent-length: 13\r\n\r\n" + kAnswer << false << QString();
        QTest::newRow("a list of the same length") << ok + "Content-Length: 13, 13\r\n\r\n" + kAnswer << false << QString();
        QTest::newRow("chunk sizes in capitals, with extensions")
            << chunked + "0D ; name=value\r\n" + kAnswer + "\r\n0\r\nTrailer: x\r\n\r\n" << false << QString();
    }

    void framing()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, close);
        QFETCH(QString, error);
        ScriptedService service(reply, close);
        VaultHttpConnection connection;
        const HttpOutcome outcome =
            connection.post(QUrl(QStringLiteral("http://127.0.0.1:%1/vault/").arg(service.port())), {}, kBody, 20000,
                            25000, 1500000);
        QCOMPARE(service.requests(), 1);
        QCOMPARE(outcome.errorText, error);
        if (error.isEmpty()) {
            QCOMPARE(outcome.failure, HttpOutcome::Failure::None);
            QCOMPARE(outcome.body, kAnswer);
        } else {
            QVERIFY(outcome.failure != HttpOutcome::Failure::None);
        }
    }

    // Once a request has gone out it is not sent again, whatever comes back
    // on its connection, the first request's or a later one's.
    void sendsEachRequestOnce_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("close");
        QTest::newRow("closed without a reply") << QByteArray() << true;
        QTest::newRow("closed inside the headers") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << true;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << true;
        QTest::newRow("not HTTP, kept open") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false;
    }

    void sendsEachRequestOnce()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, close);
        const QByteArray first = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n" + kAnswer;
        ScriptedService service({{first, false}, {reply, close}});
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/vault/").arg(service.port()));
        VaultHttpConnection connection;
        QCOMPARE(connection.post(url, {}, kBody, 20000, 25000, 1500000).body, kAnswer);
        // The second request goes out on a connection of its own.
        const HttpOutcome outcome = connection.post(url, {}, kBody, 20000, 25000, 1500000);
        QCOMPARE(outcome.failure, HttpOutcome::Failure::Other);
        QCOMPARE(outcome.status, 0);
        QCOMPARE(service.requests(), 2);
        // The connection is not used again: the next request opens another.
        QCOMPARE(connection.post(url, {}, kBody, 20000, 25000, 1500000).failure, HttpOutcome::Failure::Other);
        QCOMPARE(service.requests(), 3);
    }

    // Each request has a connection of its own, which the client closes
    // once it has read the reply, whether the service would keep it or not.
    // A connection opened ahead while a request waits carries the next one.
    void eachRequestHasAConnectionOfItsOwn_data()
    {
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("ahead");
        QTest::newRow("service keeps connections") << false << false;
        QTest::newRow("service closes after each reply") << true << false;
        QTest::newRow("next connection opened ahead") << false << true;
    }

    void eachRequestHasAConnectionOfItsOwn()
    {
        QFETCH(bool, close);
        QFETCH(bool, ahead);
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n" + kAnswer;
        ScriptedService service(reply, close);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/vault/").arg(service.port()));
        VaultHttpConnection connection;
        for (int request = 1; request <= 3; ++request) {
            connection.begin(url, {}, kBody, 20000, 25000, 1500000);
            if (ahead && request < 3)
                connection.openAhead();
            const HttpOutcome outcome = connection.end();
            QCOMPARE(outcome.failure, HttpOutcome::Failure::None);
            QCOMPARE(outcome.body, kAnswer);
            QCOMPARE(service.requests(), request);
            // The connection opened ahead is made while the request waits
            // (or right after), the request's own is closed by the client.
            QTRY_COMPARE_WITH_TIMEOUT(service.connections(), ahead && request < 3 ? request + 1 : request, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(service.closed(), request, 20000);
        }
        QCOMPARE(service.connections(), 3);
    }

    // A service that sends one reply too many (a late one, or the same reply
    // twice) right when the next request comes, before it answers that
    // request: the next request still reads its own reply, here a failure,
    // and each request is sent once. Nor does a connection that the service
    // greeted before any request carry one: the request goes out on another.
    void readsOnlyItsOwnReply_data()
    {
        QTest::addColumn<bool>("ahead");
        QTest::addColumn<bool>("stray");
        QTest::newRow("reply too many") << false << false;
        QTest::newRow("reply too many, next connection opened ahead") << true << false;
        QTest::newRow("connection opened ahead greeted with a reply") << true << true;
    }

    void readsOnlyItsOwnReply()
    {
        QFETCH(bool, ahead);
        QFETCH(bool, stray);
        ScriptedService service({{kAnswered, false}, {kFailed, false}});
        service.extra = kReplyTooMany;
        if (stray)
            service.strayOn = 2;
        else
            service.extraAfter = 1;
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/vault/").arg(service.port()));
        VaultHttpConnection connection;
        connection.begin(url, {}, kBody, 20000, 25000, 1500000);
        if (ahead)
            connection.openAhead();
        QCOMPARE(connection.end().body, kAnswer);
        // The greeting has reached this side before the next request starts.
        if (stray)
            QTRY_VERIFY_WITH_TIMEOUT(service.extraSent(), 20000);
        const HttpOutcome outcome = connection.post(url, {}, kBody, 20000, 25000, 1500000);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.reasonPhrase, QStringLiteral("Internal Server Error"));
        QVERIFY(service.extraSent());
        QCOMPARE(service.requests(), 2);
        QCOMPARE(service.connections(), stray ? 3 : 2);
    }

    // A service that answers a connection the moment it accepts it, before
    // any request: the connection is dropped and the request goes out on a
    // new one, whichever connection got the early answer, the first
    // request's, the one opened ahead for the next, or the one opened in
    // place of that; the request reads its own reply.
    void neverSendsWhereAnAnswerCameFirst_data()
    {
        QTest::addColumn<QList<int>>("greeted");
        QTest::addColumn<bool>("ahead");
        QTest::addColumn<int>("connections");
        QTest::newRow("the first connection") << QList<int>{1} << false << 2;
        QTest::newRow("the connection opened ahead") << QList<int>{2} << true << 3;
        QTest::newRow("the connection opened ahead and its replacement") << QList<int>{2, 3} << true << 4;
    }

    void neverSendsWhereAnAnswerCameFirst()
    {
        QFETCH(QList<int>, greeted);
        QFETCH(bool, ahead);
        QFETCH(int, connections);
        GreetingService service(QSet<int>(greeted.begin(), greeted.end()));
        QVERIFY(service.port() != 0);
        const HoldUntilDealtWith hold(service);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/vault/").arg(service.port()));
        VaultHttpConnection connection;
        int requests = 0;
        if (ahead) {
            connection.begin(url, {}, kBody, 20000, 25000, 1500000);
            connection.openAhead();
            QCOMPARE(connection.end().status, 500);
            ++requests;
        }
        const HttpOutcome outcome = connection.post(url, {}, kBody, 20000, 25000, 1500000);
        QCOMPARE(outcome.failure, HttpOutcome::Failure::None);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.reasonPhrase, QStringLiteral("Internal Server Error"));
        QCOMPARE(service.requests(), requests + 1);
        QCOMPARE(service.connections(), connections);
    }

    // A service that answers every connection before any request: the
    // request fails, saying so, and never goes out.
    void failsWhenEveryConnectionIsAnsweredFirst()
    {
        QSet<int> every;
        for (int number = 1; number <= 10; ++number)
            every.insert(number);
        GreetingService service(every);
        QVERIFY(service.port() != 0);
        const HoldUntilDealtWith hold(service);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(service.port());
        QSettings().setValue(QStringLiteral("vault/serviceUrl"), base);
        sablecrest::vault::VaultContext context;
        QString failure;
        try {
            sablecrest::vault::vaultRequest(context, {{QStringLiteral("route"), QStringLiteral("venues")}}, false,
                                            false);
        } catch (const sablecrest::vault::VaultError& error) {
            failure = QString::fromUtf8(error.what());
        }
        QCOMPARE(failure, "Vault service request failed: " + base
                              + "/api/venues — Each of 3 connections received data before the request went out; "
                                "the request was not sent.");
        QCOMPARE(service.requests(), 0);
        QCOMPARE(service.connections(), VaultHttpConnection::kConnectionsPerRequest);
    }

    // A service behind a proxy is reached through Qt's client, which keeps
    // a connection for the next request: a reply the service sends one too
    // many must not pass for the next request's there either. (Qt's client
    // never takes a proxy to a loopback host, and a service elsewhere is
    // only reached over TLS: the scripted service stands for a proxy that
    // tunnels to a TLS service of its own, named vault.test.)
    void proxiedRequestReadsOnlyItsOwnReply()
    {
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const TlsIdentity identity = TlsIdentity::make(scratch.path(), QStringLiteral("vault.test"));
        QVERIFY(!identity.certificate.isNull() && !identity.key.isNull());
        ScriptedService service({{kAnswered, false}, {kFailed, false}});
        service.tunnel = &identity;
        service.extra = kReplyTooMany;
        service.extraAfter = 1;

        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
        QSettings().setValue(QStringLiteral("vault/serviceUrl"), QStringLiteral("https://vault.test/"));
        const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = system;
        trusting.setCaCertificates({identity.certificate});
        QSslConfiguration::setDefaultConfiguration(trusting);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), service.port()));
        const auto restore = qScopeGuard([&system] {
            QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
            QSslConfiguration::setDefaultConfiguration(system);
        });
        QVERIFY(!VaultHttpConnection::isDirect(QUrl(QStringLiteral("https://vault.test/api/venues"))));

        sablecrest::vault::VaultContext context;
        const QJsonObject venues{{QStringLiteral("route"), QStringLiteral("venues")}};
        QCOMPARE(sablecrest::vault::vaultRequest(context, venues, false, false).value(QStringLiteral("venues")),
                 QJsonValue(QJsonArray()));
        QString second;
        try {
            sablecrest::vault::vaultRequest(context, venues, false, false);
        } catch (const sablecrest::vault::VaultError& error) {
            second = QString::fromUtf8(error.what());
        }
        QVERIFY2(second.contains(QStringLiteral("HTTP status 500")), qPrintable(second));
        QVERIFY(service.extraSent());
        QCOMPARE(service.requests(), 2);
        QCOMPARE(service.connections(), 2);
    }
};

QTEST_GUILESS_MAIN(VaultHttpTest)
#include "tst_vault_http.moc"
