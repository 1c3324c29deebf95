#pragma once

// The vault child's requests to the vault service: one blocking post per
// call, optionally signed with the device's Ed25519 key over the exact body
// bytes, under a transfer timeout, an overall deadline and a reply-size cap.

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <exception>

#include "vault/vault_files.h"
#include "vault/vault_http.h"

namespace sablecrest::vault {

inline constexpr int kTransferTimeoutMs = 30000;
inline constexpr int kRequestDeadlineMs = 35000;
inline constexpr qint64 kReplyLimit = 1500000;

struct VaultRequestLimits {
    int transferTimeoutMs = kTransferTimeoutMs;
    int deadlineMs = kRequestDeadlineMs;
};

// The time limits of one request. The setting "vault/transferTimeoutMs" can
// only shorten them (the deadline stays 5 s past the transfer timeout); a
// missing, invalid or longer value leaves the defaults.
VaultRequestLimits vaultRequestLimits();

// The state of one vault run, destroyed in reverse order of declaration.
struct VaultContext {
    QJsonObject request;
    DeviceKey device;
    QNetworkAccessManager network;  // for a service behind a proxy
    VaultHttpConnection http;       // for a service reached directly
};

// The service base URL: the setting "vault/serviceUrl", else the product's
// https address. A plain http address is accepted only for a loopback host;
// any other refused address yields an empty URL.
QUrl vaultServiceUrl();
// The host shown to the user ("" when the setting is refused).
QString vaultServiceHost();

// The signed text of a request: "hesk-vault-v1\n" time "\n" nonce "\n" and
// the lowercase hex SHA-256 of the body.
QByteArray signedVaultText(const QByteArray& time, const QByteArray& nonce, const QByteArray& body);

// Posts `body` (compact, sorted keys) as an account (`vault` false) or vault
// request; returns the reply object or throws a `VaultError`. An unacceptable
// reply fails with "Vault service request failed: URL — REASON.", the reason
// naming a refused connection, a time-out with its bound, a TLS failure, an
// unknown host, a malformed reply, the HTTP status, the size guard, or
// connections that each received data before the request went out. Words
// of the service's (a reason phrase) reach it without control characters
// and cut to 120 characters. A request is sent at most once.
QJsonObject vaultRequest(VaultContext& context, QJsonObject body, bool isSigned, bool isVault);

// As `vaultRequest`, the reply's bytes before they are parsed, for a caller
// that reads a large member itself; `vaultReplyObject` parses them as
// `vaultRequest` does ("Invalid vault response" unless a JSON object).
QByteArray vaultRequestBytes(VaultContext& context, QJsonObject body, bool isSigned, bool isVault);
QJsonObject vaultReplyObject(const QByteArray& answer);

// A request sent ahead of the time its reply is wanted, so that the service
// works on it meanwhile: `sendVaultRequest` sends it, keeping rather than
// throwing whatever fails on the way, and `awaitVaultReply` waits for the
// reply and reports a failure exactly as `vaultRequestBytes` would have. One
// request at a time: no other goes to the service in between. `followed`
// says that another request comes next: its connection is opened while
// this one waits for its reply (each request has a connection of its own).
struct SentVaultRequest {
    QUrl url;
    VaultRequestLimits limits;
    bool direct = false;  // through the vault's own client
    QByteArray answer;    // through Qt's client: the reply, already whole
    std::exception_ptr failure;
};
SentVaultRequest sendVaultRequest(VaultContext& context, QJsonObject body, bool isSigned, bool isVault,
                                  bool followed = false);
QByteArray awaitVaultReply(VaultContext& context, SentVaultRequest& sent);

// A vault request whose body the caller has already serialised exactly as
// `vaultRequest` would (compact, sorted keys, `deviceId` included): for
// bodies built in a buffer that lives across chunks. The reply holds on to
// `posted` only until this returns.
QJsonObject vaultRequestPosting(VaultContext& context, const QByteArray& posted, bool isSigned);
// Its first half, as `sendVaultRequest`; `posted` must stay unchanged until
// the reply has been awaited.
SentVaultRequest sendVaultRequestPosting(VaultContext& context, const QByteArray& posted, bool isSigned,
                                         bool followed = false);

}  // namespace sablecrest::vault
