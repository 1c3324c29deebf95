#pragma once

// The vault's file formats and small helpers: strict base64url, private
// atomic saves, bounded reads, the device key file and recipient pinning.
// Every failure is a `VaultError` carrying the message the user sees.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <stdexcept>
#include <string>

namespace sablecrest::vault {

class VaultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char* message);

// Byte limits of the bounded reads.
inline constexpr qint64 kTokenFileLimit = 4096;
inline constexpr qint64 kKeyFileLimit = 16384;
inline constexpr qint64 kRequestFileLimit = 65536;
inline constexpr qint64 kManifestLimit = 1048576;

// Wipes the bytes in place with the cryptographic library's wipe.
void wipe(QByteArray& bytes);
void wipe(std::string& bytes);

// Base64url without padding.
QByteArray encodeBase64Url(QByteArrayView bytes);
// Decodes `text` and requires that encoding the result gives `text` again
// (no padding, white space or non-canonical final characters); with
// `expectedLength` >= 0 the decoded length must match. "Invalid encoded data".
QByteArray decodeBase64UrlStrict(QByteArrayView text, qsizetype expectedLength = -1);
QByteArray decodeBase64UrlStrict(const QString& text, qsizetype expectedLength = -1);

// The same codec for public bytes (ciphertext) in buffers that live across
// chunks: the text is appended to `text`, the bytes replace the content of
// `bytes`, each reusing the buffer's allocation. Not for secrets: it is not
// constant-time. The decoder accepts exactly what `decodeBase64UrlStrict`
// accepts and fails with the same message.
void appendBase64Url(QByteArray& text, QByteArrayView bytes);
void decodeBase64UrlInto(QStringView text, QByteArray& bytes);
void decodeBase64UrlInto(QByteArrayView text, QByteArray& bytes);

// Writes `bytes` with owner read and write permission only. With
// `overwrite` an atomic replacement; without it the file is published by a
// link that fails when the path exists, so nothing is ever replaced.
void savePrivateFile(const QString& path, const QByteArray& bytes, bool overwrite);

// The whole file, refused when it cannot be opened or is above `limit`:
// "Cannot read bounded file: PATH (REASON)." with the system's reason or the
// size and the limit.
QByteArray readBoundedFile(const QString& path, qint64 limit);

// The per-user writable application data folder and the files in it.
QString applicationDataFolder();
QString deviceKeyPath();

// The device identity of "vault-device.json". The texts are the file's
// base64url and hex members; secrets never pass through a QString and are
// wiped when the object goes.
struct DeviceKey {
    std::string id;
    std::string boxKey;
    std::string boxSecret;
    std::string signKey;
    std::string signSecret;

    DeviceKey() = default;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    DeviceKey(DeviceKey&& other) noexcept;
    DeviceKey& operator=(DeviceKey&& other) noexcept;
    ~DeviceKey();
    void clear();
    // False until a device (or, during an upload, the recipient's id) is set.
    bool present = false;
};

// Loads the device file, or creates it when there is none (or it is empty)
// and `allowCreate` is set; an existing file is never replaced.
DeviceKey loadOrCreateDevice(bool allowCreate);

// Lowercase hex SHA-256 of the box key followed by the sign key.
QByteArray deviceIdOf(QByteArrayView boxKey, QByteArrayView signKey);

// The public half of the device as indented JSON (sorted keys).
QByteArray recipientFileText(const DeviceKey& device);

struct PinnedRecipient {
    QByteArray boxKey;
    QByteArray signKey;
    QString deviceId;
};

// Checks a recipient object: 32-byte keys and a device id that is the hash
// of both. "Invalid pinned recipient".
PinnedRecipient pinRecipient(const QJsonObject& recipient);

// True for a text usable as one path component naming a session:
// [A-Za-z0-9_-], 1 to 128 characters.
bool isSafeSessionId(const QString& id);

}  // namespace sablecrest::vault
