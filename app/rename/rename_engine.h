#pragma once

// Smart renames and batch edits live in this folder: the rename engine (this
// file), the batch engine, and the two session objects the views drive
// (RenameSession, BatchSession). The engines are plain functions that run on
// pool threads; the sessions live on the GUI thread beside the document.
//
// The rename engine plans and performs renames of audio files inside their
// own folders. A review proves every file (regular, unshared, in its real
// folder, at most 4 GiB) and records its SHA-256 and size; the apply checks
// that proof again under the writers' lock files, moves with a rename that
// never replaces, rolls back newest first and reads every moved file back.
// The only file operations are renames in one folder: nothing is copied.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include "core/file_records.h"
#include "core/file_workers.h"
#include "core/held_source.h"
#include "platform/file_publish.h"

namespace sablecrest {

struct RenameStep {
    QString source;
    QString target;
    QByteArray sha256;
    qint64 size = 0;
};

struct RenameRow {
    QList<RenameStep> steps;
    QVariantMap row;
    bool ready = false;
};

using RenameUndoEntry = QList<RenameStep>;

struct RenameResult {
    QList<RenameRow> rows;
    QList<RenameUndoEntry> undo;
    QVariantMap renamed;
    QString error;
};

// Most files one rename job takes.
inline constexpr int kMaxRenameFiles = 128;

QVariantMap makeRenameRow(const QString& source, const QString& target);

// Empty on success, else the reason. `size` is written once known, `sha256`
// only on success. A null token never cancels. `held`, when given, is where
// the file is opened and held (see HeldSource): the hash is read through it
// under its lease, and the caller's open reads the same descriptor.
QString readRenameIdentity(const QString& path, QByteArray& sha256, qint64& size, const CancelToken& cancel,
                           HeldSource* held = nullptr);

// Empty when the step may be performed now, else the reason.
QString checkRenameStep(const RenameStep& step, const CancelToken& cancel);

// True only when both paths can be examined and name the same file (links
// followed); false on any error, including a missing path.
bool isSameFile(const QString& a, const QString& b);

// Blocks, in place, ready rows that share a source or a target key.
void markRenameCollisions(RenameResult& result);

// The engine's reply to one smart-name request; of `fields` only the text
// a name can use is sent (filenameFields).
QVariantMap requestSmartName(const QString& name, const QVariantMap& rules, const QVariantMap& fields, int index);

// Files are reviewed on up to fileWorkerCount threads at once; the rows keep
// the order of the paths, and the token is read before each file as a loop
// over the paths reads it (runFileWorkersAsLoop). `progress` counts files.
RenameResult previewRenames(const QStringList& paths, const QVariantMap& rules, bool pairCdg,
                            const CancelToken& cancel, const FileProgress& progress = {});

// Empty on success; `actualPath` always names where the file now is.
// `keptAs` (when given) names where a version another program saved at the
// source's name in the instant of the move was kept, when a newer one had
// that name by then (see platform::moveWithoutReplace); empty otherwise.
QString moveWithoutOverwrite(const RenameStep& step, QString& actualPath, QString* keptAs = nullptr);

// Lines one after the other, in order; `progress` counts the lines renamed
// (a file moved) of the ready lines.
RenameResult applyRenames(const RenameResult& reviewed, const CancelToken& cancel,
                          const FileProgress& progress = {});

// Entries are checked on up to fileWorkerCount threads at once, newest first
// in the rows; every non-empty entry gets its row. `progress` counts them.
RenameResult reviewRenameUndo(const QList<RenameUndoEntry>& entries, const CancelToken& cancel,
                              const FileProgress& progress = {});

// Test seam: replaces the same-file question (for example to stand in for a
// case-insensitive volume, where two spellings name one file). An empty
// function restores the real test.
void setSameFileProbeForTesting(std::function<bool(const QString&, const QString&)> probe);

}  // namespace sablecrest
