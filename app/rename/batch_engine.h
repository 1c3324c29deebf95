#pragma once

// The batch engine: up to seven standard fields edited across 1 to 128 files.
// A review opens every file, builds its draft, proves the draft on a staged
// copy in a private folder and reads the copy back; an apply later writes
// each ready draft into its own file, file by file, with no roll back.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include "core/file_records.h"
#include "core/file_workers.h"

namespace sablecrest {

// A QVariantMap: field key -> {action: "set" | "clear" | "clean", value}.
using BatchOperations = QVariantMap;

struct BatchItem {
    FileSnapshot snapshot;
    QVariantMap draft;
    QVariantMap row;
    bool ready = false;
};

struct BatchResult {
    QList<BatchItem> items;
    QList<FileResult> files;
    QString error;
};

// The seven fields a batch may edit.
QStringList batchFieldKeys();

// Empty when the operations are acceptable, else the first failure.
QString checkBatchOperations(const BatchOperations& operations);

// The current values of one field as texts.
QStringList batchFieldValues(const FileSnapshot& snapshot, const QString& key);

// Progress of a job: files of a review done; of an apply, ready items
// written (their file replaced) of all ready items.
using BatchProgress = FileProgress;

// Files are reviewed on up to fileWorkerCount threads at once; the items
// keep the order of the paths. The token is read before each file as a loop
// over the paths reads it (runFileWorkersAsLoop): once it is set, the result
// holds the items of the files such a loop would have begun, all finished. Only `preventEmptyWrite` of the guards is read here.
BatchResult reviewBatch(const QStringList& paths, const BatchOperations& operations, const WriteGuards& guards,
                        const CancelToken& cancel, const BatchProgress& progress = {});

// Ready items are written on up to fileWorkerCount threads at once, each
// file by one thread (items that name the same file one after the other, in
// item order); a ready item reached after the token is set is not written.
BatchResult applyBatch(const QList<BatchItem>& items, const WriteGuards& guards, const CancelToken& cancel,
                       const BatchProgress& progress = {});

}  // namespace sablecrest
