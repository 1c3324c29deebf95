#include "vault/vault_request.h"

#include <QDateTime>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QScopeGuard>
#include <QUuid>

#include <sodium.h>

#include <exception>
#include <memory>
#include <utility>

#include "core/sha256.h"
#include "platform/tcp_no_delay.h"
#include "vault/vault_http.h"

namespace sablecrest::vault {

namespace {

const QString kDefaultServiceUrl = QStringLiteral("https://vault.calderwick.audio");
const QString kUnacceptableReply = QStringLiteral("Vault service request failed");

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Text that the service chose (a reason phrase) or may have shaped (a
// network error's words), fit for a message: control and format characters
// removed (a terminal's escapes, line breaks, direction overrides), white
// space trimmed, at most `kServiceTextLimit` characters.
constexpr qsizetype kServiceTextLimit = 120;

QString serviceText(const QString& text)
{
    QString clean;
    clean.reserve(qMin(text.size(), kServiceTextLimit + 1));
    for (const QChar c : text) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            break;
        default:
            clean += c;
        }
    }
    clean = clean.trimmed();
    if (clean.size() > kServiceTextLimit) {
        qsizetype kept = kServiceTextLimit - 1;
        if (clean.at(kept - 1).isHighSurrogate())
            --kept;
        clean.truncate(kept);
        clean += QChar(0x2026);  // …
    }
    return clean;
}

// "30 s", "1.5 s": a time bound as the message names it.
QString secondsText(int milliseconds) { return QString::number(milliseconds / 1000.0) + QStringLiteral(" s"); }

// What is known about an unacceptable reply, from either client.
struct FailureFacts {
    enum class Network { None, Refused, HostNotFound, Tls, Other };
    bool overflow = false;
    bool deadlineReached = false;
    bool inactive = false;  // nothing sent or received for the transfer timeout
    // Connections that each received something before the request went out,
    // which then never did; 0 otherwise.
    int answeredUnasked = 0;
    int status = 0;
    QString reasonPhrase;
    Network network = Network::None;
    QString errorText;
};

// What went wrong with an unacceptable reply, in the user's words: the
// guards this request set itself first, then the HTTP status, then the
// network's own reason.
QString failureReason(const FailureFacts& facts, const VaultRequestLimits& limits)
{
    if (facts.overflow)
        return QStringLiteral("Reply larger than %1 bytes").arg(QLocale(QLocale::English).toString(kReplyLimit));
    if (facts.deadlineReached)
        return QStringLiteral("Timed out: no complete reply within %1").arg(secondsText(limits.deadlineMs));
    if (facts.inactive)
        return QStringLiteral("Timed out: nothing received for %1").arg(secondsText(limits.transferTimeoutMs));
    if (facts.answeredUnasked > 0)
        return QStringLiteral("Each of %1 connections received data before the request went out; the request was "
                              "not sent")
            .arg(facts.answeredUnasked);
    const int status = facts.status;
    if (status != 0 && (status < 200 || status > 299)) {
        QString text = QStringLiteral("HTTP status %1").arg(status);
        const QString phrase = serviceText(facts.reasonPhrase);
        if (!phrase.isEmpty())
            text += QLatin1Char(' ') + phrase;
        if (status >= 300 && status <= 399)
            text += QStringLiteral(", a redirect, which is not followed");
        return text;
    }
    switch (facts.network) {
    case FailureFacts::Network::Refused:
        return QStringLiteral("Connection refused");
    case FailureFacts::Network::HostNotFound:
        return QStringLiteral("Host not found");
    case FailureFacts::Network::Tls:
        return QStringLiteral("TLS failure: ") + serviceText(facts.errorText);
    default:
        return serviceText(facts.errorText);
    }
}

// The facts of a reply of Qt's client.
FailureFacts factsOf(QNetworkReply* reply, int status, bool overflow, bool deadlineReached)
{
    FailureFacts facts;
    facts.overflow = overflow;
    facts.deadlineReached = deadlineReached;
    const QNetworkReply::NetworkError error = reply->error();
    // The transfer timeout aborts the reply, which Qt reports as cancelled.
    facts.inactive = error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError;
    facts.status = status;
    facts.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    facts.network = error == QNetworkReply::ConnectionRefusedError    ? FailureFacts::Network::Refused
                    : error == QNetworkReply::HostNotFoundError       ? FailureFacts::Network::HostNotFound
                    : error == QNetworkReply::SslHandshakeFailedError ? FailureFacts::Network::Tls
                                                                      : FailureFacts::Network::Other;
    facts.errorText = reply->errorString();
    return facts;
}

// The facts of an exchange of the vault's own client.
FailureFacts factsOf(const HttpOutcome& outcome)
{
    using Failure = HttpOutcome::Failure;
    FailureFacts facts;
    facts.overflow = outcome.failure == Failure::Overflow || outcome.body.size() > kReplyLimit;
    facts.deadlineReached = outcome.failure == Failure::Deadline;
    facts.inactive = outcome.failure == Failure::Inactivity;
    facts.answeredUnasked = outcome.failure == Failure::AnsweredUnasked ? outcome.connections : 0;
    facts.status = outcome.status;
    facts.reasonPhrase = outcome.reasonPhrase;
    facts.network = outcome.failure == Failure::Refused        ? FailureFacts::Network::Refused
                    : outcome.failure == Failure::HostNotFound ? FailureFacts::Network::HostNotFound
                    : outcome.failure == Failure::Tls          ? FailureFacts::Network::Tls
                                                               : FailureFacts::Network::Other;
    facts.errorText = outcome.errorText;
    return facts;
}

[[noreturn]] void failRequest(const QUrl& url, const FailureFacts& facts, const VaultRequestLimits& limits)
{
    throw VaultError(QStringLiteral("%1: %2 — %3.")
                         .arg(kUnacceptableReply, url.toDisplayString(), failureReason(facts, limits))
                         .toStdString());
}

}  // namespace

QUrl vaultServiceUrl()
{
    const QString text = QSettings().value(QStringLiteral("vault/serviceUrl"), kDefaultServiceUrl).toString();
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.query().isEmpty() || !url.fragment().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopbackHost(url.host())))
        return {};
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path);
    return url;
}

QString vaultServiceHost() { return vaultServiceUrl().host(); }

VaultRequestLimits vaultRequestLimits()
{
    VaultRequestLimits limits;
    bool valid = false;
    const int shorter = QSettings().value(QStringLiteral("vault/transferTimeoutMs")).toInt(&valid);
    if (valid && shorter > 0 && shorter < limits.transferTimeoutMs) {
        limits.transferTimeoutMs = shorter;
        limits.deadlineMs = shorter + (kRequestDeadlineMs - kTransferTimeoutMs);
    }
    return limits;
}

QByteArray signedVaultText(const QByteArray& time, const QByteArray& nonce, const QByteArray& body)
{
    return QByteArrayLiteral("hesk-vault-v1\n") + time + '\n' + nonce + '\n' + Sha256::hash(body).toHex();
}

namespace {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// Posts `posted` through Qt's client, for a service behind a proxy: the
// reply's bytes, or a `VaultError`. Qt's client keeps a connection open for
// the next request whatever the request says, and would read a reply that
// the service sent one too many as that request's own: each request's
// connection is closed once its reply is read, so the next one has a
// connection of its own, as on the direct route.
QByteArray postThroughQt(VaultContext& context, const QUrl& url, const QByteArray& posted, const Headers& headers,
                         const VaultRequestLimits& limits)
{
    const auto closeConnections = qScopeGuard([&context] { context.network.clearConnectionCache(); });
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(limits.transferTimeoutMs);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);

    // The flags outlive the reply, whose handlers set them.
    bool overflow = false;
    bool undelayed = false;
    bool deadlineReached = false;
    // Deleted here rather than later: the reply shares the posted bytes,
    // which the caller may reuse for its next request once this one is over.
    const std::unique_ptr<QNetworkReply> reply(context.network.post(request, posted));
    QNetworkReply* const watched = reply.get();
    QEventLoop loop;
    QObject::connect(watched, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(watched, &QIODevice::readyRead, watched, [watched, &overflow] {
        if (watched->bytesAvailable() > kReplyLimit) {
            overflow = true;
            watched->abort();
        }
    });
    // Once the connection carries the body, its end goes out without
    // waiting for the service's acknowledgement (see tcp_no_delay.h).
    const quint16 port = quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    QObject::connect(watched, &QNetworkReply::uploadProgress, watched, [port, &undelayed](qint64 sent, qint64) {
        if (!undelayed && sent > 0) {
            undelayed = true;
            platform::sendWithoutDelayTo(port);
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, watched, [watched, &deadlineReached] {
        deadlineReached = true;
        watched->abort();
    });
    deadline.start(limits.deadlineMs);
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply is closed and has nothing left to read.
    QByteArray answer = reply->isOpen() ? reply->readAll() : QByteArray();
    const bool failed = reply->error() != QNetworkReply::NoError;
    if (failed || status < 200 || status > 299 || overflow || answer.size() > kReplyLimit)
        failRequest(url, factsOf(reply.get(), status, overflow || answer.size() > kReplyLimit, deadlineReached),
                    limits);
    return answer;
}

// Signs and sends `posted` as `sent` describes; with `followed`, the
// connection for the request that comes next is opened meanwhile.
void sendThrough(VaultContext& context, SentVaultRequest& sent, const QByteArray& posted, bool isSigned, bool isVault,
                 bool followed)
{
    Headers headers{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    // The token's copies are wiped whichever way the request ends.
    const auto wipeHeaders = qScopeGuard([&headers] {
        for (auto& header : headers)
            wipe(header.second);
    });

    if (isVault) {
        QByteArray token = readBoundedFile(context.request.value(QStringLiteral("tokenFile")).toString(),
                                           kTokenFileLimit);
        headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.trimmed()});
        wipe(token);
    }

    if (isSigned) {
        const QByteArray time = QByteArray::number(QDateTime::currentSecsSinceEpoch());
        const QByteArray nonce = QUuid::createUuid().toByteArray(QUuid::Id128);
        const QByteArray text = signedVaultText(time, nonce, posted);
        QByteArray secret = decodeBase64UrlStrict(
            QByteArrayView(context.device.signSecret.data(), qsizetype(context.device.signSecret.size())),
            crypto_sign_SECRETKEYBYTES);
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.constData()),
                             size_t(text.size()), reinterpret_cast<const unsigned char*>(secret.constData()));
        wipe(secret);
        headers.append({QByteArrayLiteral("X-Hesk-Time"), time});
        headers.append({QByteArrayLiteral("X-Hesk-Nonce"), nonce});
        headers.append({QByteArrayLiteral("X-Hesk-Signature"),
                        encodeBase64Url(QByteArrayView(reinterpret_cast<const char*>(signature), sizeof signature))});
    }

    if (sent.direct) {
        context.http.begin(sent.url, headers, posted, sent.limits.transferTimeoutMs, sent.limits.deadlineMs,
                           kReplyLimit);
        if (followed)
            context.http.openAhead();
    } else
        sent.answer = postThroughQt(context, sent.url, posted, headers, sent.limits);
}

// Sends `posted` to `url`; whatever fails on the way is kept for
// `awaitVaultReply` to report.
SentVaultRequest sendPosted(VaultContext& context, const QUrl& url, const QByteArray& posted, bool isSigned,
                            bool isVault, bool followed)
{
    SentVaultRequest sent;
    sent.url = url;
    try {
        sent.limits = vaultRequestLimits();
        sent.direct = VaultHttpConnection::isDirect(url);
        sendThrough(context, sent, posted, isSigned, isVault, followed);
    } catch (...) {
        sent.failure = std::current_exception();
    }
    return sent;
}

// The service's vault endpoint, or a `VaultError` when the address is refused.
QUrl vaultEndpoint()
{
    const QUrl base = vaultServiceUrl();
    if (base.isEmpty())
        fail("Vault service address must use https");
    QUrl url = base;
    url.setPath(base.path() + QStringLiteral("/vault/"));
    return url;
}

}  // namespace

QJsonObject vaultReplyObject(const QByteArray& answer)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail("Invalid vault response");
    return document.object();
}

QJsonObject vaultRequest(VaultContext& context, QJsonObject body, bool isSigned, bool isVault)
{
    return vaultReplyObject(vaultRequestBytes(context, std::move(body), isSigned, isVault));
}

QByteArray vaultRequestBytes(VaultContext& context, QJsonObject body, bool isSigned, bool isVault)
{
    SentVaultRequest sent = sendVaultRequest(context, std::move(body), isSigned, isVault);
    return awaitVaultReply(context, sent);
}

SentVaultRequest sendVaultRequest(VaultContext& context, QJsonObject body, bool isSigned, bool isVault, bool followed)
{
    const QString deviceIdKey = QStringLiteral("deviceId");
    if (context.device.present && !body.contains(deviceIdKey))
        body[deviceIdKey] = QString::fromStdString(context.device.id);
    const QByteArray posted = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QUrl url;
    try {
        if (isVault) {
            url = vaultEndpoint();
        } else {
            const QUrl base = vaultServiceUrl();
            if (base.isEmpty())
                fail("Vault service address must use https");
            url = base;
            const QString route = body.take(QStringLiteral("route")).toString();
            url.setPath(base.path() + QStringLiteral("/api/") + route);
        }
    } catch (...) {
        SentVaultRequest refused;
        refused.failure = std::current_exception();
        return refused;
    }
    return sendPosted(context, url, posted, isSigned, isVault, followed);
}

QByteArray awaitVaultReply(VaultContext& context, SentVaultRequest& sent)
{
    if (sent.failure)
        std::rethrow_exception(std::exchange(sent.failure, nullptr));
    if (!sent.direct)
        return std::move(sent.answer);
    HttpOutcome outcome = context.http.end();
    if (outcome.failure != HttpOutcome::Failure::None || outcome.status < 200 || outcome.status > 299 ||
        outcome.body.size() > kReplyLimit)
        failRequest(sent.url, factsOf(outcome), sent.limits);
    return std::move(outcome.body);
}

QJsonObject vaultRequestPosting(VaultContext& context, const QByteArray& posted, bool isSigned)
{
    SentVaultRequest sent = sendVaultRequestPosting(context, posted, isSigned);
    return vaultReplyObject(awaitVaultReply(context, sent));
}

SentVaultRequest sendVaultRequestPosting(VaultContext& context, const QByteArray& posted, bool isSigned, bool followed)
{
    QUrl url;
    try {
        url = vaultEndpoint();
    } catch (...) {
        SentVaultRequest refused;
        refused.failure = std::current_exception();
        return refused;
    }
    return sendPosted(context, url, posted, isSigned, true, followed);
}

}  // namespace sablecrest::vault
