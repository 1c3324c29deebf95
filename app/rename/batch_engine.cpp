#include "rename/batch_engine.h"

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"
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

BatchResult reviewBatch(const QStringList& paths, const BatchOperations& operations, const WriteGuards& guards,
                        const CancelToken& cancel)
{
    BatchResult result;
    result.error = checkBatchOperations(operations);
    if (!result.error.isEmpty())
        return result;
    if (paths.isEmpty() || paths.size() > kMaxBatchFiles) {
        result.error = QStringLiteral("Choose between 1 and 128 files for one batch.");
        return result;
    }
    // mkdtemp: the folder is the owner's alone (0700) and goes with everything in it.
    QTemporaryDir staging(platform::ownedTemporaryTemplate(platform::StagingKind::BatchReview));
    if (!staging.isValid()) {
        result.error = QStringLiteral("Unable to create batch review staging.");
        return result;
    }
    QSet<QString> seen;
    qint64 total = 0;
    for (const QString& path : paths) {
        if (isCancelled(cancel)) {
            result.error = QStringLiteral("Batch review cancelled. No files were written.");
            return result;
        }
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
        const auto blockWith = [&](const QString& message) {
            item.snapshot = {};
            item.draft.clear();
            item.row.insert(QStringLiteral("message"), message);
            result.items.append(item);
        };
        if (QDir::isRelativePath(path) || seen.contains(info.absoluteFilePath())) {
            blockWith(QStringLiteral("Choose unique absolute local file paths."));
            continue;
        }
        seen.insert(info.absoluteFilePath());
        const FileResult opened = openAudioFile(path, cancel);
        if (!opened.ok) {
            blockWith(opened.message);
            continue;
        }
        item.snapshot = opened.snapshot;
        const QVariantMap& metadata = item.snapshot.metadata;
        if (item.snapshot.format == QStringLiteral("Dff")) {
            blockWith(QStringLiteral("DFF requires an individual native-text review in Meta before writing."));
            continue;
        }
        if (metadata.value(QStringLiteral("sourceReadOnly")).toBool()
            || metadata.value(QStringLiteral("requiresConversion")).toBool()) {
            blockWith(QStringLiteral("Protected metadata requires individual review in Meta."));
            continue;
        }
        const qint64 size = compactJsonSize(metadata) + compactJsonSize(item.snapshot.values)
                            + item.snapshot.trailingTag.size() + item.snapshot.leadingTag.size() + total;
        if (size > kMaxReviewBytes) {
            blockWith(QStringLiteral("Batch review metadata exceeds 64 MiB. Use a smaller batch."));
            continue;
        }
        total = size;
        item.draft = item.snapshot.values;
        const QString fieldMessage = applyOperations(item.snapshot, operations, item.draft);
        if (!fieldMessage.isEmpty()) {
            blockWith(fieldMessage);
            continue;
        }
        if (item.draft == item.snapshot.values) {
            item.snapshot = {};
            item.draft.clear();
            item.row.insert(QStringLiteral("status"), QStringLiteral("Unchanged"));
            item.row.insert(QStringLiteral("message"), QStringLiteral("No changes needed."));
            result.items.append(item);
            continue;
        }
        if (guards.preventEmptyWrite && clearsEveryStandardField(item.snapshot.values, item.draft)) {
            blockWith(QStringLiteral("Clearing every descriptive field is blocked in Settings."));
            continue;
        }
        const QString destination =
            staging.filePath(QString::number(result.items.size()) + QLatin1Char('.') + info.suffix());
        const FileResult copy = saveMetadataCopy(item.snapshot, item.draft, destination, cancel);
        // The copy has been read back into `copy.snapshot`; it proves nothing
        // more on disk, so it goes now rather than with the folder.
        QFile::remove(destination);
        if (!copy.ok) {
            blockWith(copy.message);
            continue;
        }
        QVariantList changes;
        for (auto it = operations.cbegin(); it != operations.cend(); ++it) {
            const QStringList before = batchFieldValues(item.snapshot, it.key());
            const QStringList after = batchFieldValues(copy.snapshot, it.key());
            if (before != after)
                changes.append(QVariantMap{{QStringLiteral("field"), it.key()},
                                           {QStringLiteral("before"), before},
                                           {QStringLiteral("after"), after}});
        }
        if (changes.isEmpty()) {
            blockWith(QStringLiteral("The requested edit could not be represented without additional review."));
            continue;
        }
        item.row.insert(QStringLiteral("changes"), changes);
        item.row.insert(QStringLiteral("status"), QStringLiteral("Ready"));
        item.row.insert(QStringLiteral("cdg"), hasPairedCdg(path));
        item.row.insert(QStringLiteral("message"), QStringLiteral("Audio and unselected metadata preserved."));
        item.ready = true;
        result.items.append(item);
    }
    return result;
}

BatchResult applyBatch(const QList<BatchItem>& items, const WriteGuards& guards, const CancelToken& cancel)
{
    BatchResult result;
    result.items = items;
    for (BatchItem& item : result.items) {
        if (!item.ready) {
            result.files.append(FileResult());
            continue;
        }
        item.ready = false;
        if (isCancelled(cancel)) {
            item.row.insert(QStringLiteral("status"), QStringLiteral("Not written"));
            item.row.insert(QStringLiteral("message"), QStringLiteral("Cancelled before this file."));
            result.files.append(FileResult());
            continue;
        }
        const FileResult written = writeMetadataInPlace(item.snapshot, item.draft, guards, cancel);
        const QString status = written.ok          ? QStringLiteral("Written")
                               : written.committed ? QStringLiteral("Written — verification failed")
                               : written.cancelled ? QStringLiteral("Cancelled")
                                                   : QStringLiteral("Failed");
        item.row.insert(QStringLiteral("status"), status);
        item.row.insert(QStringLiteral("message"),
                        !written.ok                     ? written.message
                        : written.backupPath.isEmpty() ? QStringLiteral("Metadata verified.")
                                                       : QStringLiteral("Original backup retained."));
        item.row.insert(QStringLiteral("backupPath"), written.backupPath);
        item.row.insert(QStringLiteral("committed"), written.committed);
        result.files.append(written);
    }
    return result;
}

}  // namespace sablecrest
