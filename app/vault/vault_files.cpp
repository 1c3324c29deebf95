#include "vault/vault_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "core/sha256.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"

namespace sablecrest::vault {

namespace {

constexpr int kBase64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
constexpr auto kOwnerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Members of the device file, in the order the file lists them.
QByteArray deviceFileText(const DeviceKey& device)
{
    nlohmann::json object = nlohmann::json::object();
    object["boxKey"] = device.boxKey;
    object["boxSecret"] = device.boxSecret;
    object["id"] = device.id;
    object["signKey"] = device.signKey;
    object["signSecret"] = device.signSecret;
    std::string text = object.dump();
    for (auto& member : object.items())
        wipe(member.value().get_ref<std::string&>());
    QByteArray bytes(text.data(), qsizetype(text.size()));
    wipe(text);
    return bytes;
}

std::string memberText(nlohmann::json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return {};
    return std::move(found->get_ref<std::string&>());
}

std::string base64Text(const unsigned char* bytes, size_t length)
{
    QByteArray encoded = encodeBase64Url(QByteArrayView(reinterpret_cast<const char*>(bytes), qsizetype(length)));
    std::string text(encoded.constData(), size_t(encoded.size()));
    wipe(encoded);
    return text;
}

}  // namespace

void fail(const char* message) { throw VaultError(message); }

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.detach();
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipe(std::string& bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

// Key texts (at most 86 characters) go through libsodium's constant-time
// codec; longer texts are ciphertext, public by nature, and take Qt's codec,
// several times faster on a chunk of a megabyte.
constexpr qsizetype kKeyTextLimit = 128;
constexpr auto kQtBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray encodeBase64Url(QByteArrayView bytes)
{
    if (bytes.size() * 4 / 3 > kKeyTextLimit)
        return bytes.toByteArray().toBase64(kQtBase64Url);
    QByteArray text(qsizetype(sodium_base64_ENCODED_LEN(size_t(bytes.size()), kBase64Variant)), Qt::Uninitialized);
    sodium_bin2base64(text.data(), size_t(text.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                      size_t(bytes.size()), kBase64Variant);
    text.chop(1);  // the terminating NUL
    return text;
}

QByteArray decodeBase64UrlStrict(QByteArrayView text, qsizetype expectedLength)
{
    QByteArray decoded;
    if (text.size() > kKeyTextLimit) {
        auto result = QByteArray::fromBase64Encoding(text.toByteArray(),
                                                     kQtBase64Url | QByteArray::AbortOnBase64DecodingErrors);
        if (result)
            decoded = std::move(*result);
    } else {
        decoded.resize(text.size() * 3 / 4 + 1);
        size_t length = 0;
        const char* end = nullptr;
        // The decoder may stop early at a character it does not know without
        // failing; the re-encoding below refuses every such text.
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), size_t(decoded.size()), text.data(),
                              size_t(text.size()), nullptr, &length, &end, kBase64Variant) != 0)
            length = 0;
        decoded.resize(qsizetype(length));
    }
    QByteArray again = encodeBase64Url(decoded);
    const bool canonical = QByteArrayView(again) == text;
    wipe(again);
    if (!canonical || (expectedLength >= 0 && decoded.size() != expectedLength)) {
        wipe(decoded);
        fail("Invalid encoded data");
    }
    return decoded;
}

QByteArray decodeBase64UrlStrict(const QString& text, qsizetype expectedLength)
{
    return decodeBase64UrlStrict(QByteArrayView(text.toLatin1()), expectedLength);
}

void savePrivateFile(const QString& path, const QByteArray& bytes, bool overwrite)
{
    if (!overwrite) {
        if (platform::pathOccupied(path))
            fail("Destination exists");
        // Written beside the target under a temporary name, then linked to
        // its own name: a file that appeared in between is never replaced.
        QTemporaryFile staging(platform::ownedStagingTemplate(QFileInfo(path).absolutePath(),
                                                              platform::StagingKind::PrivateFile));
        if (!staging.open() || !staging.setPermissions(kOwnerReadWrite) || staging.write(bytes) != bytes.size())
            fail("Cannot save private file");
        QString reason;
        if (!platform::publishWithoutReplace(staging, path, &reason)) {
            if (errno == EEXIST || platform::pathOccupied(path))
                fail("Destination exists");
            fail("Cannot save private file");
        }
        return;
    }
    QSaveFile file(path);
    if (!platform::openAtomicReplacement(file) || !file.setPermissions(kOwnerReadWrite) ||
        file.write(bytes) != bytes.size() || !platform::commitReplacement(file))
        fail("Cannot save private file");
}

QByteArray readBoundedFile(const QString& path, qint64 limit)
{
    // The message names the file and why it was refused, after the fixed
    // text that callers match on.
    const auto refuse = [&path](const QString& reason) {
        throw VaultError(QStringLiteral("Cannot read bounded file: %1 (%2).")
                             .arg(QDir::toNativeSeparators(path), reason)
                             .toStdString());
    };
    const QLocale english(QLocale::English);
    const QString limitText = english.toString(limit);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Qt's own text for a folder is not the system's; say it as the system does.
        refuse(QFileInfo(path).isDir() ? QString::fromLocal8Bit(std::strerror(EISDIR)) : file.errorString());
    }
    if (file.size() > limit)
        refuse(QStringLiteral("%1 bytes; the limit is %2 bytes").arg(english.toString(file.size()), limitText));
    // Read one byte past the limit: a file that grew after the size check
    // is refused too.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        refuse(file.errorString());
    if (bytes.size() > limit)
        refuse(QStringLiteral("grew beyond the limit of %1 bytes while being read").arg(limitText));
    return bytes;
}

QString applicationDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString deviceKeyPath() { return QDir(applicationDataFolder()).filePath(QStringLiteral("vault-device.json")); }

DeviceKey::DeviceKey(DeviceKey&& other) noexcept
    : id(std::move(other.id)),
      boxKey(std::move(other.boxKey)),
      boxSecret(std::move(other.boxSecret)),
      signKey(std::move(other.signKey)),
      signSecret(std::move(other.signSecret)),
      present(other.present)
{
    other.clear();
}

DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept
{
    if (this != &other) {
        clear();
        id = std::move(other.id);
        boxKey = std::move(other.boxKey);
        boxSecret = std::move(other.boxSecret);
        signKey = std::move(other.signKey);
        signSecret = std::move(other.signSecret);
        present = other.present;
        other.clear();
    }
    return *this;
}

DeviceKey::~DeviceKey() { clear(); }

void DeviceKey::clear()
{
    for (std::string* text : {&id, &boxKey, &boxSecret, &signKey, &signSecret})
        wipe(*text);
    present = false;
}

QByteArray deviceIdOf(QByteArrayView boxKey, QByteArrayView signKey)
{
    Sha256 hash;
    hash.addData(boxKey);
    hash.addData(signKey);
    return hash.result().toHex();
}

DeviceKey loadOrCreateDevice(bool allowCreate)
{
    const QString path = deviceKeyPath();
    QByteArray bytes;
    if (QFileInfo::exists(path) || platform::pathOccupied(path))
        bytes = readBoundedFile(path, kKeyFileLimit);

    DeviceKey device;
    if (!bytes.isEmpty()) {
        nlohmann::json object = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        wipe(bytes);
        if (object.is_object()) {
            device.boxKey = memberText(object, "boxKey");
            device.boxSecret = memberText(object, "boxSecret");
            device.id = memberText(object, "id");
            device.signKey = memberText(object, "signKey");
            device.signSecret = memberText(object, "signSecret");
        }
        device.present = true;
        return device;
    }
    if (!allowCreate)
        fail("Enroll this Sablecrest installation first");

    unsigned char boxPublic[crypto_box_PUBLICKEYBYTES];
    unsigned char boxSecret[crypto_box_SECRETKEYBYTES];
    unsigned char signPublic[crypto_sign_PUBLICKEYBYTES];
    unsigned char signSecret[crypto_sign_SECRETKEYBYTES];
    crypto_box_keypair(boxPublic, boxSecret);
    crypto_sign_keypair(signPublic, signSecret);
    device.boxKey = base64Text(boxPublic, sizeof boxPublic);
    device.boxSecret = base64Text(boxSecret, sizeof boxSecret);
    device.signKey = base64Text(signPublic, sizeof signPublic);
    device.signSecret = base64Text(signSecret, sizeof signSecret);
    const QByteArray id = deviceIdOf(QByteArrayView(reinterpret_cast<const char*>(boxPublic), sizeof boxPublic),
                                     QByteArrayView(reinterpret_cast<const char*>(signPublic), sizeof signPublic));
    device.id = id.toStdString();
    device.present = true;
    sodium_memzero(boxSecret, sizeof boxSecret);
    sodium_memzero(signSecret, sizeof signSecret);

    QByteArray text = deviceFileText(device);
    if (!QDir().mkpath(applicationDataFolder())) {
        wipe(text);
        fail("Cannot create device directory");
    }
    try {
        savePrivateFile(path, text, false);
    } catch (...) {
        wipe(text);
        throw;
    }
    wipe(text);
    return device;
}

QByteArray recipientFileText(const DeviceKey& device)
{
    QJsonObject object;
    object[QStringLiteral("boxKey")] = QString::fromStdString(device.boxKey);
    object[QStringLiteral("deviceId")] = QString::fromStdString(device.id);
    object[QStringLiteral("signKey")] = QString::fromStdString(device.signKey);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

PinnedRecipient pinRecipient(const QJsonObject& recipient)
{
    PinnedRecipient pinned;
    try {
        pinned.boxKey = decodeBase64UrlStrict(recipient.value(QStringLiteral("boxKey")).toString(), 32);
        pinned.signKey = decodeBase64UrlStrict(recipient.value(QStringLiteral("signKey")).toString(), 32);
    } catch (const VaultError&) {
        fail("Invalid pinned recipient");
    }
    pinned.deviceId = recipient.value(QStringLiteral("deviceId")).toString();
    if (pinned.deviceId.toLatin1() != deviceIdOf(pinned.boxKey, pinned.signKey))
        fail("Invalid pinned recipient");
    return pinned;
}

bool isSafeSessionId(const QString& id)
{
    if (id.isEmpty() || id.size() > 128)
        return false;
    for (const QChar c : id) {
        const ushort u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                             u == '-';
        if (!allowed)
            return false;
    }
    return true;
}

}  // namespace sablecrest::vault
