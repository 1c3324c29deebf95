/*
 * Admits, opens, copies and hashes audio files for the jobs that share these guards. Path checks
 * use lstat, so a link is judged as a link, while opens go through platform::openUserFile and
 * report the status of the file actually opened. Both whole-file copies run through one block loop
 * that writes each block and then hashes it. The size taken at the start is compared again at the
 * end, which is how growth or shrinkage is noticed. After a failed or cancelled copy, the
 * destination and the hash may hold partial data.
 */
#include "core/admission.h"

#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_file.h"

namespace sablecrest {

QStringList supportedAudioExtensions()
{
    // Entries are lower case and without a dot, because admitAudioFile lowers the suffix and
    // compares exactly; an entry with a capital would never match.
    return {QStringLiteral("mp3"),  QStringLiteral("flac"), QStringLiteral("m4a"), QStringLiteral("m4b"),
            QStringLiteral("mp4"),  QStringLiteral("aac"),  QStringLiteral("wav"), QStringLiteral("wave"),
            QStringLiteral("aif"),  QStringLiteral("aiff"), QStringLiteral("aifc"), QStringLiteral("ogg"),
            QStringLiteral("oga"),  QStringLiteral("opus"), QStringLiteral("spx"), QStringLiteral("ape"),
            QStringLiteral("mpc"),  QStringLiteral("mp+"),  QStringLiteral("wv"),  QStringLiteral("wma"),
            QStringLiteral("asf"),  QStringLiteral("caf"),  QStringLiteral("dsf"), QStringLiteral("dff"),
            QStringLiteral("mp2"),  QStringLiteral("ac3"),  QStringLiteral("eac3"), QStringLiteral("ec3"),
            QStringLiteral("tta"),  QStringLiteral("tak")};
}

QString admitAudioFile(const QString& path)
{
    // lstat, not stat: the path itself must be the regular file, never a link to one.
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    const bool found = !path.isEmpty() && ::lstat(native.constData(), &info) == 0;
    // errno counts only after a failed lstat. An empty path skips lstat and leaves errno stale,
    // but it holds no replacement character, so it still gets the general refusal.
    if (!found || !S_ISREG(info.st_mode)) {
        // A name whose bytes are not UTF-8 text reaches the program with
        // replacement characters in their place, which name no file.
        if (!found && errno == ENOENT && path.contains(QChar::ReplacementCharacter))
            return undecodableNameRefusal();
        return QStringLiteral("Choose a regular audio file, not a shortcut or symbolic link.");
    }
    // Only the text after the last dot counts: "Side.One.FLAC" is looked up as "flac".
    if (!supportedAudioExtensions().contains(QFileInfo(path).suffix().toLower()))
        return QStringLiteral("Choose a supported audio file.");
    if (info.st_size <= 0 || info.st_size > kMaxAudioFileSize)
        return QStringLiteral("Choose an audio file smaller than 4 GiB.");
    return {};
}

QString undecodableNameRefusal()
{
    return QStringLiteral("The file's name is not valid UTF-8 text, so it cannot be opened by that name. Rename the "
                          "file and open it again.");
}

bool nameGone(const QString& path)
{
    struct stat info {};
    // A dangling link still counts as present. ENOTDIR covers a parent folder replaced by a file;
    // other errors, such as a denied folder, do not prove the name gone.
    return ::lstat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

QString goneMessage(const QString& path)
{
    return QStringLiteral("The current file is no longer at %1: it was moved or deleted. Open it where it is now.")
        .arg(path);
}

QString canonicalInFolder(const QString& path)
{
    const QFileInfo info(path);
    // Only the folder is resolved: with /music/new linking to /data, /music/new/a.mp3 becomes
    // /data/a.mp3, even if a.mp3 is itself a link.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty() || info.fileName().isEmpty())
        return {};
    // The root already ends in a slash; adding another would give "//a.mp3".
    return folder == QLatin1String("/") ? folder + info.fileName() : folder + QLatin1Char('/') + info.fileName();
}

namespace {

// Whole-file passes read front to back: the kernel may read further ahead.
void adviseSequential(QIODevice& device)
{
    if (auto* file = qobject_cast<QFileDevice*>(&device); file && file->handle() >= 0)
        ::posix_fadvise(file->handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool fileFailed(QIODevice& device)
{
    auto* file = qobject_cast<QFileDevice*>(&device);
    // A device that is not a file never fails here; the callers' checks on the byte count must
    // catch its errors.
    return file && file->error() != QFileDevice::NoError;
}

}  // namespace

namespace {

// File writes are buffered, so a full device may show only at the flush. Devices that are not
// files have nothing to flush here and pass.
bool flushed(QIODevice& device)
{
    auto* file = qobject_cast<QFileDevice*>(&device);
    return !file || file->flush();
}

bool copyWholeAndHash(QIODevice& source, QIODevice& destination, QIODevice* beside, bool* besideComplete, Sha256& hash,
                      const CancelToken& token)
{
    // Cleared first, so every early return below reports the second copy as incomplete.
    if (besideComplete)
        *besideComplete = false;
    const qint64 size = source.size();
    if (size < 1 || size > kMaxAudioFileSize || !source.seek(0))
        return false;
    adviseSequential(source);
    // The first copy's room is taken first, where the file system can
    // reserve it: on a full device the second copy runs out of room, as it
    // would have after the first, and gives its room back.
    if (auto* file = qobject_cast<QFileDevice*>(&destination); beside && file && file->handle() >= 0)
        ::fallocate(file->handle(), FALLOC_FL_KEEP_SIZE, 0, size);
    bool besideWhole = beside != nullptr;
    // Cancellation and failure both become false here; a caller that must tell them apart has to
    // read the token.
    if (copyRangeAndHash(source, destination, size, hash, token, beside, &besideWhole) != CopyOutcome::Done)
        return false;
    // Bytes past the size taken at the start mean the source grew under us.
    if (!source.atEnd() || source.size() != size)
        return false;
    // A failed flush of the second copy changes only its flag, never the result of the first.
    if (beside && besideComplete)
        *besideComplete = besideWhole && flushed(*beside);
    return flushed(destination);
}

}  // namespace

bool copyAndHash(QIODevice& source, QIODevice& destination, Sha256& hash, const CancelToken& token)
{
    return copyWholeAndHash(source, destination, nullptr, nullptr, hash, token);
}

bool copyAndHash(QIODevice& source, QIODevice& destination, QIODevice& beside, bool& besideComplete, Sha256& hash,
                 const CancelToken& token)
{
    return copyWholeAndHash(source, destination, &beside, &besideComplete, hash, token);
}

CopyOutcome copyRangeAndHash(QIODevice& source, QIODevice& destination, qint64 count, Sha256& hash,
                             const CancelToken& token, QIODevice* beside, bool* besideComplete)
{
    // A second copy goes on only while it takes every block.
    bool besideWhole = beside != nullptr;
    // One block reused for the whole copy.
    QByteArray block(qsizetype(std::min(count, kFileBlockSize)), Qt::Uninitialized);
    while (count > 0) {
        if (isCancelled(token))
            return CopyOutcome::Cancelled;
        // A read may return less than asked, so everything below uses `read`, not the block's
        // size. A count of 2500000 read in full blocks takes 1048576, 1048576 and then 402848
        // bytes.
        const qint64 read = source.read(block.data(), std::min(count, kFileBlockSize));
        // An empty block before the end means the source failed or shrank.
        if (read <= 0 || fileFailed(source))
            return CopyOutcome::Failed;
        if (destination.write(block.constData(), read) != read)
            return CopyOutcome::Failed;
        // Once false, `besideWhole` stops further writes to the second copy, while the loop goes
        // on for the first.
        if (besideWhole && beside->write(block.constData(), read) != read) {
            besideWhole = false;
            if (auto* file = qobject_cast<QFileDevice*>(beside); file && file->handle() >= 0)
                (void)::ftruncate(file->handle(), 0);
        }
        hash.addData(QByteArrayView(block.constData(), read));
        count -= read;
    }
    if (besideComplete)
        *besideComplete = besideWhole;
    return CopyOutcome::Done;
}

bool openForReading(const QByteArray& nativePath, bool followLinks, QFile& file, struct stat& info, QString& error)
{
    platform::UserFileRequest request;
    request.followLinks = followLinks;
    platform::UserFile opened;
    const bool ok = platform::openUserFile(file, nativePath, request, &opened);
    // Filled in on failure too, since openedOtherKind reads it to tell what the path held.
    info = opened.info;
    if (!ok)
        error = qt_error_string(opened.error);
    return ok;
}

bool openForReading(const QString& path, QFile& file, QString* error)
{
    struct stat info {};
    QString reason;
    const bool ok = openForReading(QFile::encodeName(path), false, file, info, reason);
    if (error && !ok)
        *error = reason;
    return ok;
}

bool openExpectedForReading(const QByteArray& nativePath, const platform::ExpectedFile* expected, QFile& file,
                            platform::UserFile* opened)
{
    platform::UserFileRequest request;
    request.expected = expected;
    platform::UserFile found;
    const bool ok = platform::openUserFile(file, nativePath, request, &found);
    if (opened)
        *opened = found;
    return ok;
}

// Reads to the end of the file, not to `size`, so a file that shrank still answers Done with a
// smaller `counted`. Callers must compare the two.
HashOutcome hashOpenFile(QFile& file, qint64 size, const CancelToken& token, QByteArray& digest, qint64& counted)
{
    counted = 0;
    if (!file.seek(0))
        return HashOutcome::ReadFailed;
    adviseSequential(file);
    Sha256 hash;
    QByteArray block(qsizetype(kFileBlockSize), Qt::Uninitialized);
    while (!file.atEnd()) {
        if (isCancelled(token))
            return HashOutcome::Cancelled;
        const qint64 count = file.read(block.data(), kFileBlockSize);
        if (count <= 0 || file.error() != QFileDevice::NoError)
            return HashOutcome::ReadFailed;
        counted += count;
        // Tested before hashing: with `size` 10 and 12 bytes read, the answer is Grew, `counted`
        // is 12 and `digest` stays untouched.
        if (counted > size)
            return HashOutcome::Grew;
        hash.addData(QByteArrayView(block.constData(), count));
    }
    if (file.error() != QFileDevice::NoError)
        return HashOutcome::ReadFailed;
    digest = hash.result();
    return HashOutcome::Done;
}

std::optional<QByteArray> sha256OfFile(const QString& path, const CancelToken& token)
{
    QFile file;
    struct stat opened {};
    QString error;
    if (!openForReading(QFile::encodeName(path), false, file, opened, error) || !S_ISREG(opened.st_mode))
        return std::nullopt;
    QByteArray digest;
    qint64 counted = 0;
    // The size comes from the opened file, not a second look at the path. Growth ends as Grew;
    // shrinkage passes as Done and is caught by the count.
    if (hashOpenFile(file, opened.st_size, token, digest, counted) != HashOutcome::Done || counted != opened.st_size)
        return std::nullopt;
    return digest;
}

}  // namespace sablecrest
