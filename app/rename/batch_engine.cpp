#include "rename/batch_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

#include "core/file_workers.h"
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"

namespace sablecrest {

namespace {

constexpr int kMaxBatchFiles = 128;
constexpr qsizetype kMaxSetLength = 4096;
constexpr qint64 kMaxReviewBytes = 67108864;

qint64 compactJsonSize(const QVariantMap& map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact).size();
}

bool hasPairedCdg(const QString& path)
{
    const QFileInfo info(path);
    const QString base = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
    return QFileInfo::exists(base + QStringLiteral(".cdg")) || QFileInfo::exists(base + QStringLiteral(".CDG"));
}

// The draft of one file, or the field message that blocks it.
QString applyOperations(const FileSnapshot& snapshot, const BatchOperations& operations, QVariantMap& draft)
{
    const QVariantMap& metadata = snapshot.metadata;
    const QStringList writable = metadata.value(QStringLiteral("writableFields")).toStringList();
    const QStringList multiWritable = metadata.value(QStringLiteral("multiWritableFields")).toStringList();
    const bool commaSeparated = metadata.value(QStringLiteral("valueSeparator")).toString() == QStringLiteral(",");
    for (auto it = operations.cbegin(); it != operations.cend(); ++it) {
        const QString& key = it.key();
        const QVariantMap operation = it.value().toMap();
        const QString action = operation.value(QStringLiteral("action")).toString();
        const QStringList current = batchFieldValues(snapshot, key);
        const qsizetype n = current.size();
        const QString own = snapshot.values.value(key).toString();
        QString value;
        if (action == QStringLiteral("clean")) {
            if (n > 1)
                return key + QStringLiteral(": clean separate values individually in Meta → Values.");
            value = key == QStringLiteral("comment") ? own.trimmed() : own.simplified();
        } else if (action == QStringLiteral("set")) {
            value = operation.value(QStringLiteral("value")).toString();
        }
        const bool same = value == own;
        if (same && n <= 1)
            continue;
        const bool overLong = std::any_of(current.cbegin(), current.cend(),
                                          [](const QString& entry) { return entry.size() >= kMaxSetLength; });
        if (n >= 64 || current.join(QLatin1Char('\n')).size() > 16384 || overLong)
            return key + QStringLiteral(": the complete existing value exceeds batch review limits; use individual Meta review.");
        if (!writable.contains(key))
            return key + QStringLiteral(": this field is protected or unsupported.");
        if (commaSeparated && value.contains(QLatin1Char(',')))
            return key + QStringLiteral(": CAF comma-separated values require individual Values editing.");
        if (n >= 2 && multiWritable.contains(key)) {
            QVariantMap values = draft.value(QStringLiteral("__values")).toMap();
            values.insert(key, value.isEmpty() ? QVariantList() : QVariantList{value});
            draft.insert(QStringLiteral("__values"), values);
            draft.insert(key, value);
            continue;
        }
        if (same)
            return key + QStringLiteral(": replacing the complete value list requires individual Values or Compatibility review.");
        draft.insert(key, value);
    }
    return {};
}

}  // namespace

QStringList batchFieldKeys()
{
    return {QStringLiteral("title"), QStringLiteral("artist"), QStringLiteral("album"), QStringLiteral("year"),
            QStringLiteral("track"), QStringLiteral("genre"),  QStringLiteral("comment")};
}

QString checkBatchOperations(const BatchOperations& operations)
{
    if (operations.isEmpty() || operations.size() > 7)
        return QStringLiteral("Choose at least one field to change.");
    static const QStringList actions = {QStringLiteral("set"), QStringLiteral("clear"), QStringLiteral("clean")};
    const QStringList keys = batchFieldKeys();
    for (auto it = operations.cbegin(); it != operations.cend(); ++it) {
        const QVariantMap operation = it.value().toMap();
        const QString action = operation.value(QStringLiteral("action")).toString();
        const QString value = operation.value(QStringLiteral("value")).toString();
        if (!keys.contains(it.key()) || !actions.contains(action))
            return QStringLiteral("Batch edits support the seven standard fields only.");
        if (action == QStringLiteral("set")
            && (value.trimmed().isEmpty() || value.size() > kMaxSetLength || value.contains(QChar(u'\0'))))
            return QStringLiteral("Enter a value of at most 4,096 characters, or choose Clear explicitly.");
    }
    return {};
}

QStringList batchFieldValues(const FileSnapshot& snapshot, const QString& key)
{
    QStringList values;
    const QVariantList multiple =
        snapshot.metadata.value(QStringLiteral("multiple")).toMap().value(key).toList();
    for (const QVariant& entry : multiple)
        values.append(entry.toString());
    if (values.isEmpty()) {
        const QString single = snapshot.values.value(key).toString();
        if (!single.isEmpty())
            values.append(single);
    }
    return values;
}

namespace {

// One file of a review (steps 2 to 15); `turn` orders the running total of
// review bytes across the files.
BatchItem reviewFile(const QString& path, qsizetype index, bool duplicate, const BatchOperations& operations,
                     const WriteGuards& guards, const QTemporaryDir& staging, qint64& total, IndexTurns::Turn& turn,
                     const CancelToken& cancel)
{
    const QFileInfo info(path);
    BatchItem item;
    item.row = {
        {QStringLiteral("path"), info.absoluteFilePath()},
        {QStringLiteral("name"), info.fileName()},
        {QStringLiteral("folder"), info.absolutePath()},
        {QStringLiteral("status"), QStringLiteral("Blocked")},
        {QStringLiteral("changes"), QVariantList()},
        {QStringLiteral("message"), QString()},
    };
    const auto blockWith = [&item](const QString& message) {
        item.snapshot = {};
        item.draft.clear();
        item.row.insert(QStringLiteral("message"), message);
        return item;
    };
    if (QDir::isRelativePath(path) || duplicate)
        return blockWith(QStringLiteral("Choose unique absolute local file paths."));
    // The open and the proof copy read the file through one descriptor,
    // under the lease the open takes before its first read (where one is
    // granted): while it stays unbroken, the bytes the draft was made from
    // are the bytes the proof copies and hashes. The review shows no
    // technical properties: an MP3 whose frames prove its audio needs no
    // ffprobe here. A file the media adapter edits is hashed once under the
    // lease, while the proof copy copies it; an elementary file's proof reads
    // no audio, so its open hashes it. Without the lease the open hashes
    // the file, and the proof copy must find that hash again.
    HeldSource held;
    const bool hashWhileCopying = elementaryStreamFormat(path).isEmpty();
    const FileResult opened = openReviewedFile(
        path, cancel, {&held, hashWhileCopying ? std::optional<QByteArray>(QByteArray()) : std::nullopt});
    if (!opened.ok)
        return blockWith(opened.message);
    item.snapshot = opened.snapshot;
    const QVariantMap& metadata = item.snapshot.metadata;
    if (item.snapshot.format == QStringLiteral("Dff"))
        return blockWith(QStringLiteral("DFF requires an individual native-text review in Meta before writing."));
    if (metadata.value(QStringLiteral("sourceReadOnly")).toBool()
        || metadata.value(QStringLiteral("requiresConversion")).toBool())
        return blockWith(QStringLiteral("Protected metadata requires individual review in Meta."));
    const qint64 own = compactJsonSize(metadata) + compactJsonSize(item.snapshot.values)
                       + item.snapshot.trailingTag.size() + item.snapshot.leadingTag.size();
    bool admitted = false;
    turn.run([&] {
        if (own + total <= kMaxReviewBytes) {
            total += own;
            admitted = true;
        }
    });
    if (!admitted)
        return blockWith(QStringLiteral("Batch review metadata exceeds 64 MiB. Use a smaller batch."));
    item.draft = item.snapshot.values;
    const QString fieldMessage = applyOperations(item.snapshot, operations, item.draft);
    if (!fieldMessage.isEmpty())
        return blockWith(fieldMessage);
    if (item.draft == item.snapshot.values) {
        item.snapshot = {};
        item.draft.clear();
        item.row.insert(QStringLiteral("status"), QStringLiteral("Unchanged"));
        item.row.insert(QStringLiteral("message"), QStringLiteral("No changes needed."));
        return item;
    }
    if (guards.preventEmptyWrite && clearsEveryStandardField(item.snapshot.values, item.draft))
        return blockWith(QStringLiteral("Clearing every descriptive field is blocked in Settings."));
    // Ready promises a write: a file the write in place refuses is not. The
    // row speaks of its own file, which need not be the one open in Meta.
    if (!readOnlyRefusal(item.snapshot.path).isEmpty())
        return blockWith(QStringLiteral("This file is read-only."));
    const QString destination = staging.filePath(QString::number(index) + QLatin1Char('.') + info.suffix());
    QByteArray copiedSha256;
    const FileResult copy = saveMetadataProof(item.snapshot, item.draft, destination, held, cancel, &copiedSha256);
    // The copy has been read back into `copy.snapshot`; it proves nothing
    // more on disk, so it goes now rather than with the folder (an
    // elementary proof copy never had a name).
    QFile::remove(destination);
    if (!copy.ok)
        return blockWith(copy.message);
    if (item.snapshot.sha256.isEmpty())
        item.snapshot.sha256 = copiedSha256;
    // The apply proves the file against this hash: a ready item always has one.
    if (item.snapshot.sha256.isEmpty())
        return blockWith(QStringLiteral("The source changed or staging failed. Original preserved."));
    QVariantList changes;
    for (auto it = operations.cbegin(); it != operations.cend(); ++it) {
        const QStringList before = batchFieldValues(item.snapshot, it.key());
        const QStringList after = batchFieldValues(copy.snapshot, it.key());
        if (before != after)
            changes.append(QVariantMap{{QStringLiteral("field"), it.key()},
                                       {QStringLiteral("before"), before},
                                       {QStringLiteral("after"), after}});
    }
    if (changes.isEmpty())
        return blockWith(QStringLiteral("The requested edit could not be represented without additional review."));
    item.row.insert(QStringLiteral("changes"), changes);
    item.row.insert(QStringLiteral("status"), QStringLiteral("Ready"));
    item.row.insert(QStringLiteral("cdg"), hasPairedCdg(path));
    item.row.insert(QStringLiteral("message"), QStringLiteral("Audio and unselected metadata preserved."));
    item.ready = true;
    return item;
}

// One ready item written in place (apply steps 3 and 4).
FileResult writeItem(BatchItem& item, const WriteGuards& guards, const CancelToken& cancel)
{
    item.ready = false;
    if (isCancelled(cancel)) {
        item.row.insert(QStringLiteral("status"), QStringLiteral("Not written"));
        item.row.insert(QStringLiteral("message"), QStringLiteral("Cancelled before this file."));
        return FileResult();
    }
    const FileResult written = writeMetadataInPlace(item.snapshot, item.draft, guards, cancel);
    const QString status = written.ok          ? QStringLiteral("Written")
                           : written.committed ? (written.cancelled ? QStringLiteral("Written — verification cancelled")
                                                                    : QStringLiteral("Written — verification failed"))
                           : written.cancelled ? QStringLiteral("Cancelled")
                                               : QStringLiteral("Failed");
    item.row.insert(QStringLiteral("status"), status);
    item.row.insert(QStringLiteral("message"),
                    !written.ok                     ? written.message
                    : written.backupPath.isEmpty() ? QStringLiteral("Metadata verified.")
                                                   : QStringLiteral("Original backup retained."));
    item.row.insert(QStringLiteral("backupPath"), written.backupPath);
    item.row.insert(QStringLiteral("committed"), written.committed);
    return written;
}

}  // namespace

BatchResult reviewBatch(const QStringList& paths, const BatchOperations& operations, const WriteGuards& guards,
                        const CancelToken& cancel, const BatchProgress& progress)
{
    BatchResult result;
    result.error = checkBatchOperations(operations);
    if (!result.error.isEmpty())
        return result;
    if (paths.isEmpty() || paths.size() > kMaxBatchFiles) {
        result.error = QStringLiteral("Choose between 1 and 128 files for one batch.");
        return result;
    }
    const platform::SweepOncePerFolder sweepOnce;
    // mkdtemp: the folder is the owner's alone (0700) and goes with everything in it.
    QString failure;
    const auto staging = platform::makeTemporaryStagingFolder(platform::StagingKind::BatchReview, &failure);
    if (!staging) {
        result.error = QStringLiteral("Unable to create batch review staging. ") + failure;
        return result;
    }
    // Which paths repeat an earlier one depends only on the list.
    QList<bool> duplicate(paths.size(), false);
    {
        QSet<QString> seen;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            if (QDir::isRelativePath(paths.at(i)))
                continue;
            const QString absolute = QFileInfo(paths.at(i)).absoluteFilePath();
            duplicate[i] = seen.contains(absolute);
            seen.insert(absolute);
        }
    }
    QList<BatchItem> items(paths.size());
    // The workers write their own slots through this pointer: a list's
    // element access may detach it, which is not safe from several threads.
    BatchItem* const reviewed = items.data();
    IndexTurns turns(paths.size());
    qint64 total = 0;
    const qsizetype started = runFileWorkersAsLoop(
        paths.size(), fileWorkerCount(paths.size()), [&cancel] { return isCancelled(cancel); },
        [&](qsizetype index) {
            IndexTurns::Turn turn(turns, index);
            reviewed[index] = reviewFile(paths.at(index), index, duplicate.at(index), operations, guards, *staging,
                                      total, turn, cancel);
        },
        [&](qsizetype done) { reportFileProgress(progress, done, paths.size()); });
    if (started < paths.size()) {
        result.error = QStringLiteral("Batch review cancelled. No files were written.");
        items.resize(started);
    }
    result.items = std::move(items);
    return result;
}

BatchResult applyBatch(const QList<BatchItem>& items, const WriteGuards& guards, const CancelToken& cancel,
                       const BatchProgress& progress)
{
    BatchResult result;
    result.items = items;
    result.files = QList<FileResult>(items.size());
    // Items that name the same file (two paths to one file) are written one
    // after the other, in item order, as a run of the list would. Items not
    // ready keep their rows and a default result: they are no work.
    QList<QList<qsizetype>> groups;
    {
        QHash<QString, qsizetype> groupOf;
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (!items.at(i).ready)
                continue;
            const auto found = groupOf.constFind(items.at(i).snapshot.path);
            if (found != groupOf.constEnd()) {
                groups[*found].append(i);
                continue;
            }
            groupOf.insert(items.at(i).snapshot.path, groups.size());
            groups.append(QList<qsizetype>{i});
        }
    }
    const platform::SweepOncePerFolder sweepOnce;
    // Detached here, once: the workers write their own slots through these.
    BatchItem* const itemSlots = result.items.data();
    FileResult* const fileSlots = result.files.data();
    // The count is of files written: one the cancel or a failure left as it
    // was is not, and after a cancel the count stays where the writes ended.
    qsizetype toWrite = 0;
    for (const QList<qsizetype>& group : std::as_const(groups))
        toWrite += group.size();
    std::mutex reporting;
    qsizetype written = 0;
    runFileWorkers(groups.size(), fileWorkerCount(groups.size()), {}, [&](qsizetype group) {
        for (const qsizetype index : groups.at(group)) {
            fileSlots[index] = writeItem(itemSlots[index], guards, cancel);
            if (fileSlots[index].committed) {
                std::lock_guard<std::mutex> hold(reporting);
                reportFileProgress(progress, ++written, toWrite);
            }
        }
    });
    return result;
}

}  // namespace sablecrest
