/*
 * Reads source files and writes new ones without being misled by a path that changes in between. A
 * caller admits a source first and passes the recorded status to readSideSource, which compares it
 * with the file it really opened. For output the order is admitNewSideFile, a temporary file named
 * by sideStagingTemplate, writeStaging, a flush by the caller, then publishNewSideFile.
 */
#include "core/side_output.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "core/admission.h"
#include "platform/file_publish.h"

namespace sablecrest {

namespace {

// Inode numbers repeat across file systems, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool stillAdmitted(const QByteArray& native, const struct stat& admitted)
{
    struct stat now {};
    return ::lstat(native.constData(), &now) == 0 && S_ISREG(now.st_mode) && sameFile(now, admitted);
}

}  // namespace

// lstat looks at the link itself, so a symbolic link fails the regular-file test. An empty file is
// refused as well. `admitted` may be filled even when the answer is false.
bool admitSideSource(const QString& path, qint64 limit, struct stat& admitted)
{
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &admitted) == 0
           && S_ISREG(admitted.st_mode) && admitted.st_size >= 1 && admitted.st_size <= limit;
}

SideFileRead readSideSource(const QString& path, const struct stat& admitted, qint64 readLimit,
                            const SideFileHooks& hooks)
{
    if (hooks.afterAdmission)
        hooks.afterAdmission();

    // Opening never follows a link, and what was opened must be the very file
    // that was admitted, so nothing swapped in meanwhile is read.
    SideFileRead result;
    const QByteArray native = QFile::encodeName(path);
    QFile file;
    struct stat opened {};
    if (!openForReading(native, false, file, opened, result.error)) {
        // A failed open does not tell why, so the path is looked at again: still the same file
        // means OpenFailed, otherwise Changed.
        result.outcome = stillAdmitted(native, admitted) ? SideReadOutcome::OpenFailed : SideReadOutcome::Changed;
        return result;
    }
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, admitted) || opened.st_size != admitted.st_size) {
        result.outcome = SideReadOutcome::Changed;
        return result;
    }

    // Allocates the whole limit up front, whatever the file's size; the array is cut to the bytes
    // really read after the loop.
    result.bytes.resize(qsizetype(readLimit));
    qint64 total = 0;
    for (int block = 0; total < readLimit; ++block) {
        if (hooks.beforeBlock)
            hooks.beforeBlock(block);
        const qint64 count = file.read(result.bytes.data() + total, std::min(kFileBlockSize, readLimit - total));
        if (count < 0) {
            result.outcome = SideReadOutcome::ReadFailed;
            result.error = file.errorString();
            result.bytes.clear();
            return result;
        }
        // The end of the file before the limit is a normal end, not an error.
        if (count == 0)
            break;
        total += count;
    }
    result.bytes.resize(qsizetype(total));
    // Asks the open descriptor, not the path. If this fails, currentSize stays -1 and the outcome
    // is still Read.
    struct stat now {};
    if (::fstat(file.handle(), &now) == 0)
        result.currentSize = now.st_size;
    result.outcome = SideReadOutcome::Read;
    return result;
}

StagingOutcome writeStaging(QTemporaryFile& staging, const QByteArray& bytes, const CancelToken& token,
                            const SideFileHooks& hooks, QString& error)
{
    int block = 0;
    for (qint64 offset = 0; offset < bytes.size(); offset += kFileBlockSize, ++block) {
        if (hooks.beforeBlock)
            hooks.beforeBlock(block);
        // Read after the hook, so a token set inside the hook stops this very block.
        if (isCancelled(token))
            return StagingOutcome::Cancelled;
        const qint64 length = std::min<qint64>(kFileBlockSize, bytes.size() - offset);
        if (staging.write(bytes.constData() + offset, length) != length) {
            error = staging.errorString();
            return StagingOutcome::Failed;
        }
    }
    return StagingOutcome::Written;
}

bool admitNewSideFile(const QString& destination)
{
    if (destination.isEmpty())
        return false;
    const QFileInfo info(destination);
    return !platform::pathOccupied(info.absoluteFilePath()) && info.absoluteDir().exists();
}

QString sideStagingTemplate(const QString& destination, platform::StagingKind kind)
{
    const QFileInfo info(destination);
    return platform::ownedStagingTemplate(info.absolutePath(), kind, info.suffix());
}

bool publishNewSideFile(QTemporaryFile& staging, const QString& destination, QString* error)
{
    // A temporary file is private; the published file gets a new file's mode.
    if (!platform::applyPublishedMode(staging)) {
        if (error)
            *error = staging.errorString();
        return false;
    }
    // The hard link shares the staging file's inode, so the mode set above is already in place
    // when the destination name appears.
    if (!platform::publishWithoutReplace(staging, QFileInfo(destination).absoluteFilePath(), error))
        return false;
    staging.close();
    return true;
}

}  // namespace sablecrest
