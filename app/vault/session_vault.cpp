#include "vault/session_vault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/owned_staging.h"
#include "vault/vault_files.h"
#include "vault/vault_request.h"
#include "vault/vault_transfer.h"

namespace sablecrest::vault {

namespace {

const QString kAction = QStringLiteral("action");

void checkPrivateRequestFile(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
        (S_ISLNK(info.st_mode) || (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0))
        fail("Request file must be private (chmod 600)");
}

// Four-space indentation with sorted keys, as the window reads it.
QByteArray indentedJson(const QJsonObject& reply)
{
    return QJsonDocument(reply).toJson(QJsonDocument::Indented) + '\n';
}

QByteArray line(const char* text) { return QByteArray(text) + '\n'; }

QByteArray signIn(VaultContext& context)
{
    const QJsonValue email = context.request.value(QStringLiteral("email"));
    const QString code = context.request.value(QStringLiteral("code")).toString();
    if (code.isEmpty()) {
        vaultRequest(context, {{QStringLiteral("email"), email}, {QStringLiteral("route"), QStringLiteral("auth/magic-link")}},
                     false, false);
        return line("Login code requested.");
    }
    const QJsonObject reply = vaultRequest(context,
                                           {{QStringLiteral("code"), code},
                                            {QStringLiteral("email"), email},
                                            {QStringLiteral("route"), QStringLiteral("auth/verify")}},
                                           false, false);
    const QJsonValue token = reply.value(QStringLiteral("token"));
    if (!token.isString() || token.toString().isEmpty())
        fail("Login response missing token");
    QByteArray bytes = token.toString().toUtf8();
    try {
        savePrivateFile(context.request.value(QStringLiteral("tokenFile")).toString(), bytes, true);
    } catch (...) {
        wipe(bytes);
        throw;
    }
    wipe(bytes);
    return line("Account authenticated; private token saved.");
}

QByteArray registerDevice(VaultContext& context)
{
    context.device = loadOrCreateDevice(true);
    vaultRequest(context,
                 {{kAction, QStringLiteral("register")},
                  {QStringLiteral("boxKey"), QString::fromStdString(context.device.boxKey)},
                  {QStringLiteral("signKey"), QString::fromStdString(context.device.signKey)}},
                 true, true);
    const QByteArray text = recipientFileText(context.device);
    const QString path = context.request.value(QStringLiteral("recipientFile")).toString();
    if (QFileInfo::exists(path)) {
        if (readBoundedFile(path, kKeyFileLimit) != text)
            fail("Recipient destination exists with different data");
    } else {
        savePrivateFile(path, text, false);
    }
    return QStringLiteral("Sablecrest enrolled. Transfer the public recipient file to Hesk through a trusted channel; "
                          "retain this computer's key file (%1).\n")
        .arg(QDir::toNativeSeparators(deviceKeyPath()))
        .toUtf8();
}

QByteArray signedDeviceAction(VaultContext& context, const QString& action)
{
    context.device = loadOrCreateDevice(false);
    return indentedJson(vaultRequest(context, {{kAction, action}}, true, true));
}

QByteArray runAction(VaultContext& context, const QString& action)
{
    if (action == QLatin1String("sign-in"))
        return signIn(context);
    if (action == QLatin1String("venues"))
        return indentedJson(vaultRequest(context, {{kAction, action}}, false, true));
    if (action == QLatin1String("register"))
        return registerDevice(context);
    if (action == QLatin1String("list") || action == QLatin1String("revoke"))
        return signedDeviceAction(context, action);
    if (action == QLatin1String("upload")) {
        const QString sessionId = uploadSession(context);
        return QByteArrayLiteral("Encrypted session uploaded: ") + sessionId.toUtf8() + '\n';
    }
    if (action == QLatin1String("download")) {
        downloadSession(context);
        return line("Session decrypted and downloaded without overwriting existing files.");
    }
    fail("Unknown vault action");
}

void writeTo(FILE* stream, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void quietQtLogInVaultRun(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--session-vault") != 0)
        return;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // The abort that follows a fatal message is explained.
        if (type == QtFatalMsg)
            writeTo(stderr, text.toLocal8Bit() + '\n');
    });
}

VaultRunResult runSessionVault(const QStringList& arguments)
{
    if (arguments.size() < 2 || arguments.at(1) != QLatin1String("--session-vault"))
        return {0, false};
    try {
        if (arguments.size() != 3)
            fail("Usage: --session-vault private-request.json");
        // What runs that died left staged goes before this one stages
        // anything: above all a killed download's unpacking, which only a
        // later run can remove.
        platform::sweepAbandonedStaging();
        if (sodium_init() < 0)
            fail("Cryptography unavailable");
#if defined(__GLIBC__)
        // A transfer allocates and frees the same few buffers of a megabyte or
        // two for every chunk (reply, parsed text); kept in the heap instead
        // of mapped and unmapped each time, their pages are not faulted in
        // afresh per chunk. The peak stays that of one chunk's buffers.
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
        const QString path = arguments.at(2);
        checkPrivateRequestFile(path);
        const QJsonObject request = QJsonDocument::fromJson(readBoundedFile(path, kRequestFileLimit)).object();
        const QString action = request.value(kAction).toString();
        VaultContext context;
        context.request = request;
        const QByteArray output = runAction(context, action);
        writeTo(stdout, output);
        return {0, true};
    } catch (const VaultError& error) {
        writeTo(stderr, QByteArray(error.what()) + '\n');
        return {2, true};
    } catch (const std::exception& error) {
        writeTo(stderr, QByteArray(error.what()) + '\n');
        return {2, true};
    }
}

}  // namespace sablecrest::vault
