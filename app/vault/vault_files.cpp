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

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <cerrno>
#include <cstring>

#include "core/sha256.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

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
// codec. Longer texts are ciphertext, public by nature, and take the table
// codec below, which reads and writes the buffers it is given in one pass:
// libsodium's is constant-time and Qt's about ten times slower on a chunk of
// a megabyte, and OpenSSL's knows only the standard alphabet, so the
// translation around it would cost as much again as the codec itself.
constexpr qsizetype kKeyTextLimit = 128;

namespace {

constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each byte of the alphabet; 0xff for every other byte
// (the decoder maps any wider character to byte 255, which is not in it).
constexpr std::array<unsigned char, 256> kBase64UrlValue = [] {
    std::array<unsigned char, 256> table{};
    table.fill(0xff);
    for (unsigned char value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(kBase64UrlAlphabet[value])] = value;
    return table;
}();

template <typename Char>
unsigned base64UrlValue(Char c)
{
    const auto code = static_cast<std::make_unsigned_t<Char>>(c);
    return kBase64UrlValue[code > 0xff ? 0xff : code];
}

// The two characters of each 12-bit value, in order: a chunk's text is
// encoded two characters a step through it.
const std::array<std::array<char, 2>, 4096>& base64UrlPairTexts()
{
    static const auto table = [] {
        std::array<std::array<char, 2>, 4096> texts{};
        for (unsigned value = 0; value < 4096; ++value)
            texts[value] = {kBase64UrlAlphabet[value >> 6], kBase64UrlAlphabet[value & 0x3f]};
        return texts;
    }();
    return table;
}

// The 12-bit value of each pair of bytes of the alphabet, indexed by the
// first byte plus 256 times the second; 0x8000 for every other pair. A
// chunk's text is decoded two characters at a time through it.
const std::array<std::uint16_t, 65536>& base64UrlPairValues()
{
    static const auto table = [] {
        auto values = std::make_unique<std::array<std::uint16_t, 65536>>();
        for (unsigned index = 0; index < 65536; ++index) {
            const unsigned first = kBase64UrlValue[index & 0xff];
            const unsigned second = kBase64UrlValue[index >> 8];
            (*values)[index] = (first | second) & 0x80 ? 0x8000 : std::uint16_t(first << 6 | second);
        }
        return values;
    }();
    return *table;
}

// Accepts exactly the canonical unpadded texts: every character in the
// alphabet, no length that leaves a single character over, and zero bits
// where the last character reaches past the final byte (the texts that
// decode and encode back to themselves).
template <typename Char>
void decodeStrictInto(const Char* text, qsizetype size, QByteArray& bytes)
{
    const qsizetype over = size % 4;
    if (over == 1)
        fail("Invalid encoded data");
    bytes.resize(size / 4 * 3 + (over == 0 ? 0 : over - 1));
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    unsigned invalid = 0;  // collects the 0xff of any character outside the alphabet
    const Char* const whole = text + (size - over);
    if constexpr (sizeof(Char) == 1) {
        const std::uint16_t* const pairs = base64UrlPairValues().data();
        auto pair = [pairs](const Char* at) {
            return unsigned(pairs[unsigned(static_cast<unsigned char>(at[0])) |
                                  unsigned(static_cast<unsigned char>(at[1])) << 8]);
        };
        unsigned invalidPairs = 0;  // collects the 0x8000 of any pair outside the alphabet
        for (; text != whole; text += 4, out += 3) {
            const unsigned high = pair(text);
            const unsigned low = pair(text + 2);
            invalidPairs |= high | low;
            const unsigned group = high << 12 | low;
            out[0] = static_cast<unsigned char>(group >> 16);
            out[1] = static_cast<unsigned char>(group >> 8);
            out[2] = static_cast<unsigned char>(group);
        }
        if ((invalidPairs & 0x8000) != 0)
            invalid = 0xff;
    }
    for (; text != whole; text += 4, out += 3) {
        const unsigned a = base64UrlValue(text[0]);
        const unsigned b = base64UrlValue(text[1]);
        const unsigned c = base64UrlValue(text[2]);
        const unsigned d = base64UrlValue(text[3]);
        invalid |= a | b | c | d;
        const unsigned group = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<unsigned char>(group >> 16);
        out[1] = static_cast<unsigned char>(group >> 8);
        out[2] = static_cast<unsigned char>(group);
    }
    if (over != 0) {
        const unsigned a = base64UrlValue(text[0]);
        const unsigned b = base64UrlValue(text[1]);
        const unsigned c = over == 3 ? base64UrlValue(text[2]) : 0;
        invalid |= a | b | c;
        const unsigned group = a << 18 | b << 12 | c << 6;
        out[0] = static_cast<unsigned char>(group >> 16);
        if (over == 3)
            out[1] = static_cast<unsigned char>(group >> 8);
        // The bits past the last byte: those of `b` for one byte, of `c` for two.
        invalid |= (over == 2 ? (b & 0x0f) : (c & 0x03)) != 0 ? 0xff : 0;
    }
    if ((invalid & 0x80) != 0)
        fail("Invalid encoded data");
}

}  // namespace

void appendBase64Url(QByteArray& text, QByteArrayView bytes)
{
    const qsizetype start = text.size();
    const qsizetype over = bytes.size() % 3;
    text.resize(start + bytes.size() / 3 * 4 + (over == 0 ? 0 : over + 1));
    char* out = text.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const whole = in + (bytes.size() - over);
    const std::array<char, 2>* const pairs = base64UrlPairTexts().data();
    for (; in != whole; in += 3, out += 4) {
        const unsigned group = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
        std::memcpy(out, pairs[group >> 12].data(), 2);
        std::memcpy(out + 2, pairs[group & 0xfff].data(), 2);
    }
    if (over != 0) {
        const unsigned group = unsigned(in[0]) << 16 | (over == 2 ? unsigned(in[1]) << 8 : 0);
        out[0] = kBase64UrlAlphabet[group >> 18];
        out[1] = kBase64UrlAlphabet[(group >> 12) & 0x3f];
        if (over == 2)
            out[2] = kBase64UrlAlphabet[(group >> 6) & 0x3f];
    }
}

void decodeBase64UrlInto(QStringView text, QByteArray& bytes)
{
    decodeStrictInto(text.utf16(), text.size(), bytes);
}

void decodeBase64UrlInto(QByteArrayView text, QByteArray& bytes)
{
    decodeStrictInto(text.data(), text.size(), bytes);
}

QByteArray encodeBase64Url(QByteArrayView bytes)
{
    if (bytes.size() * 4 / 3 > kKeyTextLimit) {
        QByteArray text;
        appendBase64Url(text, bytes);
        return text;
    }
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
        decodeBase64UrlInto(text, decoded);
        if (expectedLength >= 0 && decoded.size() != expectedLength)
            fail("Invalid encoded data");
        return decoded;
    }
    decoded.resize(text.size() * 3 / 4 + 1);
    size_t length = 0;
    const char* end = nullptr;
    // The decoder may stop early at a character it does not know without
    // failing; the re-encoding below refuses every such text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), size_t(decoded.size()), text.data(),
                          size_t(text.size()), nullptr, &length, &end, kBase64Variant) != 0)
        length = 0;
    decoded.resize(qsizetype(length));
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
    if (text.size() > kKeyTextLimit) {
        QByteArray decoded;
        decodeBase64UrlInto(QStringView(text), decoded);
        if (expectedLength >= 0 && decoded.size() != expectedLength)
            fail("Invalid encoded data");
        return decoded;
    }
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
        if (!platform::openStaging(staging) || !staging.setPermissions(kOwnerReadWrite) || staging.write(bytes) != bytes.size())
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
    // Opened without waiting, and only a regular file: a FIFO, a device or a
    // folder is refused with the system's word for it.
    QFile file(path);
    platform::UserFile opened;
    platform::UserFileRequest reading;
    reading.followLinks = true;
    if (!platform::openUserFile(file, QFile::encodeName(path), reading, &opened))
        refuse(QString::fromLocal8Bit(std::strerror(opened.error)));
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
