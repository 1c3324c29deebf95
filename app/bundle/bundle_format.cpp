#include "bundle/bundle_format.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

#include "core/admission.h"
#include "core/side_task.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

struct JsonTooDeep {};

// Files hashed at once by fileSha256s: reading is cheap beside SHA-256, so two
// readers keep two cores busy without crowding a shared machine.
constexpr int kHashingSides = 2;

bool lstatPath(const QString& path, struct stat& info)
{
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

}  // namespace

BundleJobResult bundleJobFailure(const QString& message)
{
    BundleJobResult result;
    result.message = message;
    return result;
}

bool hasBundleSuffix(const QString& path)
{
    return QFileInfo(path).suffix().compare(QStringLiteral("hesk"), Qt::CaseInsensitive) == 0;
}

QString resolveBundlePath(const QString& root, const QString& relative)
{
    if (relative.isEmpty() || relative.size() > 4096 || relative.contains(QChar(0)) || relative.contains(QLatin1Char('\\'))
        || QDir::isAbsolutePath(relative))
        return {};
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return {};
    }
    QString path = root;
    struct stat info {};
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        if (!lstatPath(path, info) || S_ISLNK(info.st_mode))
            return {};
    }
    if (!S_ISREG(info.st_mode) || ::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return {};
    return QFileInfo(path).absoluteFilePath();
}

BundleJson readBundleJson(const QString& path, QString& error)
{
    const QString unreadable = QStringLiteral("Bundle JSON is unreadable or exceeds 1 MiB.");
    if (path.isEmpty()) {
        error = unreadable;
        return BundleJson::object();
    }
    QFile file;
    if (!openForReading(path, file) || file.size() > kMaxBundleJsonSize) {
        error = unreadable;
        return BundleJson::object();
    }
    const QByteArray bytes = file.read(kMaxBundleJsonSize + 1);
    if (bytes.size() > kMaxBundleJsonSize || file.error() != QFileDevice::NoError) {
        error = unreadable;
        return BundleJson::object();
    }
    // The whole file is the document: the library would stop reading at a
    // NUL byte and take what stands before it for the whole text.
    if (bytes.contains('\0')) {
        error = QStringLiteral("Invalid bundle JSON.");
        return BundleJson::object();
    }
    BundleJson document;
    try {
        // Nesting beyond the bound stops the parse before it builds the value.
        const BundleJson::parser_callback_t bound = [](int depth, BundleJson::parse_event_t, BundleJson&) {
            if (depth > kMaxBundleJsonDepth)
                throw JsonTooDeep{};
            return true;
        };
        document = BundleJson::parse(bytes.constData(), bytes.constData() + bytes.size(), bound, true);
    } catch (...) {
        error = QStringLiteral("Invalid bundle JSON.");
        return BundleJson::object();
    }
    if (!document.is_object()) {
        error = QStringLiteral("Invalid bundle JSON.");
        return BundleJson::object();
    }
    return document;
}

bool writeBundleJson(const QString& path, const BundleJson& object)
{
    platform::UserFileRequest writing;
    writing.access = platform::UserFileRequest::Access::Write;
    writing.create = platform::UserFileRequest::Create::Truncate;
    QFile file(path);
    return platform::openUserFile(file, QFile::encodeName(path), writing) && writeBundleJson(file, object);
}

bool writeBundleJson(QFile& file, const BundleJson& object)
{
    const std::string text = object.dump(2);
    const qint64 written = file.write(text.data(), qint64(text.size()));
    return written == qint64(text.size()) && file.flush();
}

QByteArray fileSha256(const QString& path, const CancelToken& token)
{
    if (path.isEmpty())
        return {};
    struct stat before {};
    if (!lstatPath(path, before) || !S_ISREG(before.st_mode) || before.st_size > kMaxBundleFileSize)
        return {};
    QFile file;
    struct stat opened {};
    QString error;
    if (!openForReading(QFile::encodeName(path), false, file, opened, error) || !S_ISREG(opened.st_mode)
        || opened.st_size > kMaxBundleFileSize)
        return {};
    QByteArray digest;
    qint64 counted = 0;
    if (hashOpenFile(file, opened.st_size, token, digest, counted) != HashOutcome::Done || counted != opened.st_size)
        return {};
    struct stat after {};
    if (!lstatPath(path, after) || after.st_size != opened.st_size)
        return {};
    return digest;
}

QString bundleRelativePath(const QString& root, const QString& absolute)
{
    return QDir(root).relativeFilePath(absolute);
}

QString bundleJsonString(const BundleJson& object, const char* member)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(member);
    if (found == object.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get<std::string>());
}

std::vector<QByteArray> fileSha256s(const QStringList& paths, const CancelToken& token, bool stopOnFailure)
{
    std::vector<QByteArray> digests(size_t(paths.size()));
    // The largest files first, so that the two sides end close together.
    std::vector<qsizetype> order(size_t(paths.size()));
    std::vector<qint64> sizes(order.size(), 0);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        order[size_t(i)] = i;
        struct stat info {};
        if (lstatPath(paths[i], info))
            sizes[size_t(i)] = info.st_size;
    }
    std::stable_sort(order.begin(), order.end(), [&sizes](qsizetype a, qsizetype b) { return sizes[size_t(a)] > sizes[size_t(b)]; });
    std::atomic<bool> failed{false};
    SideTasks hashes(token, int(order.size()), kHashingSides, [&](int index, const CancelToken& side) {
        const qsizetype file = order[size_t(index)];
        if (stopOnFailure && failed)
            return;
        digests[size_t(file)] = fileSha256(paths[file], side);
        if (digests[size_t(file)].isEmpty())
            failed = true;
    });
    hashes.wait();
    return digests;
}

bool verifyBundleFingerprints(const BundleModel& model, const CancelToken& token)
{
    return verifyBundleFingerprints(model, token, {});
}

bool verifyBundleFingerprints(const BundleModel& model, const CancelToken& token,
                              const QHash<QString, QByteArray>& current)
{
    struct stat info {};
    if (model.path.isEmpty() || !lstatPath(model.path, info) || !S_ISDIR(info.st_mode))
        return false;
    QSet<QString> files;
    int entries = 0;
    QDirIterator walk(model.path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        if (++entries > kMaxBundleEntries)
            return false;
        if (!lstatPath(entry, info) || S_ISLNK(info.st_mode) || isCancelled(token))
            return false;
        if (S_ISREG(info.st_mode))
            files.insert(bundleRelativePath(model.path, entry));
        else if (!S_ISDIR(info.st_mode))
            return false;
    }
    if (files.size() != qsizetype(model.fingerprints.size()))
        return false;
    QStringList paths;
    std::vector<const FileFingerprint*> hashed;
    for (const FileFingerprint& print : model.fingerprints) {
        if (!files.contains(print.path) || print.sha256.isEmpty())
            return false;
        const auto known = current.constFind(print.path);
        if (known != current.constEnd()) {
            if (*known != print.sha256)
                return false;
            continue;
        }
        paths << resolveBundlePath(model.path, print.path);
        hashed.push_back(&print);
    }
    const std::vector<QByteArray> digests = fileSha256s(paths, token, true);
    for (size_t i = 0; i < hashed.size(); ++i) {
        if (digests[i] != hashed[i]->sha256)
            return false;
    }
    return true;
}

}  // namespace sablecrest
