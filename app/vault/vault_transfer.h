#pragma once

// Encrypted upload and download of a session archive: chunked XChaCha20-
// Poly1305 secret stream with every chunk bound to its session, place and
// order, the session key sealed to the pinned recipient.

#include <QByteArray>
#include <QString>

#include "vault/vault_request.h"

namespace sablecrest::vault {

inline constexpr qint64 kChunkSize = 1048576;

// The authenticated additional data of one chunk.
QByteArray chunkAdditionalData(const QString& sessionId, const QString& kind, const QString& venueId,
                               const QString& sessionDate, qint64 index, qint64 count);

// A session date: four-digit year, month and day separated by punctuation,
// naming a real calendar day, with nothing but a non-digit after it.
bool isSessionDate(const QString& text);

// Chunks of an archive of `bytes` bytes (1 MiB each, rounded up).
qint64 chunkCountFor(qint64 bytes);

// The posted text of a "chunk" request, byte for byte what `vaultRequest`
// writes for that body (compact JSON, keys sorted, `deviceId` added), built
// into `body` in place of its content and in its allocation. `deviceId` and
// `sessionId` are texts that JSON writes without escapes (lowercase hex; a
// safe session id).
void chunkRequestBody(QByteArray& body, QStringView deviceId, QStringView sessionId, qint64 index,
                      QByteArrayView cipher);

// The actions; each returns the session id (upload) or nothing, and throws
// a `VaultError` on failure.
QString uploadSession(VaultContext& context);
void downloadSession(VaultContext& context);

}  // namespace sablecrest::vault
