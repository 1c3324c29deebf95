/*
 * Reads, writes and hashes the files of a bundle folder, and decides whether that folder still
 * matches its recorded fingerprints. Reads go through openBundleFile, which checks the relative
 * path and then opens it beneath a HeldFolder; the JSON reader and fileSha256 build on it. Failure
 * is carried in the result: a closed QFile, an empty object with an error text, or an empty
 * digest. verifyBundleFingerprints joins the parts: it checks the folder's name, walks the folder,
 * hashes the files through fileSha256s and checks the name again.
 */
#include "bundle/bundle_format.h"

#include <QDir>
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

// Thrown by the parse callback in readBundleJson to abandon a document nested too deep. It carries
// nothing because the catch there reports it like any other parse failure.
struct JsonTooDeep {};

// Files hashed at once by fileSha256s: reading is cheap beside SHA-256, so two
// readers keep two cores busy without crowding a shared machine.
constexpr int kHashingSides = 2;

// The file system's bytes of a bundle-relative path, or empty when it breaks
// a rule the held folder does not check itself (empty, too long, NUL or
// backslash, absolute). The folder refuses empty, "." and ".." segments and
// links on the way.
QByteArray bundleNativePath(const QString& relative)
{
    if (relative.isEmpty() || relative.size() > 4096 || relative.contains(QChar(0))
        || relative.contains(QLatin1Char('\\')) || QDir::isAbsolutePath(relative))
        return {};
    return QFile::encodeName(relative);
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

bool openBundleFile(const platform::HeldFolder& folder, const QString& relative, QFile& file,
                    const platform::ExpectedFile* expected, struct stat* info)
{
    // Closed before any check, so that each early return leaves the caller with a closed file, not
    // the one it held before.
    file.close();
    const QByteArray native = bundleNativePath(relative);
    if (native.isEmpty())
        return false;
    platform::UserFileRequest reading;
    reading.expected = expected;
    const platform::UserFile opened = folder.openBeneath(native, reading);
    if (!opened.opened())
        return false;
    // The descriptor belongs to `file` once this open succeeds; until then it is ours, so the
    // failure branch has to close it.
    if (!file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return false;
    }
    if (info)
        *info = opened.info;
    return true;
}

bool statBundleFile(const platform::HeldFolder& folder, const QString& relative, struct stat& info)
{
    const QByteArray native = bundleNativePath(relative);
    return !native.isEmpty() && folder.statBeneath(native, info) && S_ISREG(info.st_mode);
}

QString bundleFilePath(const BundleModel& model, const QString& relative)
{
    return model.path + QLatin1Char('/') + relative;
}

BundleJson readBundleJson(QFile& file, QString& error)
{
    const QString unreadable = QStringLiteral("Bundle JSON is unreadable or exceeds 1 MiB.");
    if (!file.isOpen() || file.size() > kMaxBundleJsonSize || !file.seek(0)) {
        error = unreadable;
        return BundleJson::object();
    }
    // One byte more than the limit is asked for, because the file may have grown since size() was
    // read: getting 1,048,577 bytes proves it is too large, where a read of exactly the limit
    // would cut it short unnoticed.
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
            // The depth counts the enclosing containers: the outermost object starts at 0 and its
            // members are at 1. A member at depth 128 is still taken, one at 129 ends the parse.
            if (depth > kMaxBundleJsonDepth)
                throw JsonTooDeep{};
            // True keeps the value just parsed; false would silently drop it from the document.
            return true;
        };
        document = BundleJson::parse(bytes.constData(), bytes.constData() + bytes.size(), bound, true);
    } catch (...) {
        error = QStringLiteral("Invalid bundle JSON.");
        return BundleJson::object();
    }
    // An array or a bare number is valid JSON and gets this far, but callers look members up by
    // name.
    if (!document.is_object()) {
        error = QStringLiteral("Invalid bundle JSON.");
        return BundleJson::object();
    }
    return document;
}

BundleJson readBundleJson(const platform::HeldFolder& folder, const QString& relative, QString& error)
{
    QFile file;
    // The result can be ignored: a refused file is left closed, and the overload below reports a
    // closed file as unreadable.
    openBundleFile(folder, relative, file);
    return readBundleJson(file, error);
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
    // QFile buffers its writes, so a full disk may show only at the flush.
    return written == qint64(text.size()) && file.flush();
}

QByteArray fileSha256(const platform::HeldFolder& folder, const QString& relative, const CancelToken& token)
{
    QFile file;
    struct stat opened {};
    if (!openBundleFile(folder, relative, file, nullptr, &opened) || opened.st_size > kMaxBundleFileSize)
        return {};
    QByteArray digest;
    qint64 counted = 0;
    // Three sizes must agree: the one at opening, the bytes counted while hashing, and the one
    // after the last read. A file that grows or is cut short meanwhile therefore gives no digest
    // instead of one for part of it.
    if (hashOpenFile(file, opened.st_size, token, digest, counted) != HashOutcome::Done || counted != opened.st_size)
        return {};
    struct stat after {};
    if (::fstat(file.handle(), &after) != 0 || after.st_size != opened.st_size)
        return {};
    return digest;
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

std::vector<QByteArray> fileSha256s(const platform::HeldFolder& folder, const QStringList& relatives,
                                    const std::vector<qint64>& sizes, const CancelToken& token, bool stopOnFailure)
{
    // Sized in full before the work starts, so each task writes an element of its own and the
    // vector never moves under the other side.
    std::vector<QByteArray> digests(size_t(relatives.size()));
    // The largest files first, so that the two sides end close together.
    std::vector<qsizetype> order(size_t(relatives.size()));
    for (qsizetype i = 0; i < relatives.size(); ++i)
        order[size_t(i)] = i;
    // `sizes` may be shorter than `relatives`; a file without a size counts as 0 and is hashed
    // among the last.
    const auto sizeOf = [&sizes](qsizetype i) { return size_t(i) < sizes.size() ? sizes[size_t(i)] : 0; };
    // Sizes 10, 300, 20 give the order 1, 2, 0. The results still land at each file's own index,
    // so the order does not show in what is returned.
    std::stable_sort(order.begin(), order.end(), [&sizeOf](qsizetype a, qsizetype b) { return sizeOf(a) > sizeOf(b); });
    std::atomic<bool> failed{false};
    SideTasks hashes(token, int(order.size()), kHashingSides, [&](int index, const CancelToken& side) {
        const qsizetype file = order[size_t(index)];
        if (stopOnFailure && failed)
            return;
        digests[size_t(file)] = fileSha256(folder, relatives[file], side);
        if (digests[size_t(file)].isEmpty())
            failed = true;
    });
    // The tasks use this function's locals by reference, so they must have ended before it
    // returns.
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
    // The name must hold the folder the open held before the check and
    // after its last read; the walk and the hashes read that folder through
    // its descriptor, whatever the name holds meanwhile.
    if (!model.folder || !model.folder->namedBy(model.path))
        return false;
    QSet<QString> files;
    int entries = 0;
    const auto walked = model.folder->walk([&](const platform::HeldFolder::Entry& entry) {
        // Folders count as entries too. Returning false ends the walk early, which the WalkEnd
        // check below turns into a failed verification.
        if (++entries > kMaxBundleEntries || S_ISLNK(entry.info.st_mode) || isCancelled(token))
            return false;
        if (S_ISREG(entry.info.st_mode))
            files.insert(QFile::decodeName(entry.relative));
        // Anything but a regular file or a folder, such as a pipe or a socket, fails the check.
        return S_ISREG(entry.info.st_mode) || S_ISDIR(entry.info.st_mode);
    });
    // With equal counts, finding each fingerprint's path in `files` also shows that the folder has
    // no extra file, as long as the fingerprint paths are distinct. Three files against two
    // fingerprints fail here, before any hashing.
    if (walked != platform::HeldFolder::WalkEnd::Done || files.size() != qsizetype(model.fingerprints.size()))
        return false;
    QStringList relatives;
    std::vector<qint64> sizes;
    std::vector<const FileFingerprint*> hashed;
    for (const FileFingerprint& print : model.fingerprints) {
        // fileSha256 returns an empty digest on failure, so an empty recorded one would match an
        // unreadable file.
        if (!files.contains(print.path) || print.sha256.isEmpty())
            return false;
        const auto known = current.constFind(print.path);
        if (known != current.constEnd()) {
            if (*known != print.sha256)
                return false;
            continue;
        }
        relatives << print.path;
        sizes.push_back(print.size);
        // Kept in step with `relatives` and `sizes`, so digests[i] belongs to hashed[i]. The
        // pointers are into model.fingerprints, which must not change during the call.
        hashed.push_back(&print);
    }
    const std::vector<QByteArray> digests = fileSha256s(*model.folder, relatives, sizes, token, true);
    for (size_t i = 0; i < hashed.size(); ++i) {
        if (digests[i] != hashed[i]->sha256)
            return false;
    }
    return model.folder->namedBy(model.path);
}

}  // namespace sablecrest
