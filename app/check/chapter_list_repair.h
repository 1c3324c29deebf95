#pragma once

// Repair of a conflicting or malformed MP4 Nero chapter list (`chpl`) as a
// verified new copy: the review turns a structure check report into a plan
// whose list is rebuilt from the demuxed timeline; the save checks the source
// again, relocates the movie atom (its old extent becomes zero-filled `free`
// space, so no media byte moves) and publishes the staged copy under a new
// name only after a complete check of it. The source is never written.
//
// The staging, hashing and list helpers here are shared with the chapter
// text-track copy.

#include <QByteArray>
#include <QFile>
#include <QFileDevice>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"
#include "core/sha256.h"
#include "core/side_output.h"
#include "platform/user_file.h"

namespace sablecrest {

// The review of the report of a structure check: {ok, request, removed,
// removedCorrupt, removedDetail, rebuilt, detail}, or {ok: false, error}.
QVariantMap previewMp4ChapterListRepairPlan(const QVariantMap& report);

// Writes the reviewed plan into a new copy at `destination`. `hooks` lets
// tests act before each zero-fill block and just before publication.
FileResult saveMp4ChapterListCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                  const SideFileHooks& hooks = {});

// The raw SHA-256 of the whole file (1 byte to 4 GiB); empty with `message`
// set when it cannot be read whole, changes size or the token is set.
QByteArray rehashRepairSource(const QString& path, const CancelToken& token, QString& message);

// Copies `count` bytes from the positioned `source` into `target`, adding them
// to `hash`; false with `message` set on cancellation or any I/O failure.
bool copyUnchangedRange(QIODevice& source, QIODevice& target, qint64 count, const CancelToken& token, Sha256& hash,
                        QString& message);

// The new `chpl` atom for `targets` (maps with `title` and `startTime`),
// keeping the old atom's version, flags and (version 1) the four bytes after
// them; empty with `message` set on refusal.
QByteArray rebuildChplAtom(const QByteArray& oldAtom, const QVariantList& targets, QString& message);

// True when the Nero `chapters` (start100ns, title) equal `targets` (title,
// startTime) in count, titles and starts within 5 ms.
bool chapterListMatchesTargets(const QVariantList& chapters, const QVariantList& targets);

// Shared by the two MP4 chapter copies.
namespace mp4copy {

// True when `sourcePath` names a readable regular file (no link) by its
// canonical path, and `destination` is a new name with the same suffix
// (ignoring case) in an existing folder.
bool admitCopyPaths(const QString& sourcePath, const QString& destination);

// Rehashes the reviewed source and reopens it without following links into
// `source`, its digest in `reviewedDigest`. False with `failure` set when it
// cannot be hashed, its digest is not the plan's `sourceSha256`, or it cannot
// be reopened at the plan's `sourceSize`.
bool reopenReviewedSource(const QString& sourcePath, const QVariantMap& plan, const CancelToken& token, QFile& source,
                          QByteArray& reviewedDigest, FileResult& failure);

// True when `given` and `fresh` agree on every key but `reviewed`, numbers
// compared by value whatever type carries them.
bool samePlan(const QVariantMap& given, const QVariantMap& fresh);

// The texts of the short writes of a relocated copy.
struct RelocationTexts {
    QString freeHeader;
    QString freeSpace;
    QString finish;
};

// Writes the relocated copy into `staging`: the source up to `moovOffset`,
// a zero-filled `free` atom of `moovSize` bytes, the rest of the source, then
// each of `appended`, and flushes. Every written byte goes into `hash`; the
// token and `hooks.beforeBlock` come before each zero-fill block. False with
// `failure` set (message and cancelled flag) on any failure.
bool stageRelocatedCopy(QFile& source, QFileDevice& staging, qint64 moovOffset, qint64 moovSize,
                        const QList<QByteArray>& appended, const RelocationTexts& texts, const CancelToken& token,
                        const SideFileHooks& hooks, Sha256& hash, FileResult& failure);

// True when the `staged` report of a copy hashes to `writtenDigest` (the
// SHA-256 of the bytes written), passes its layout, chapter sample,
// timeline, container and decode checks, has the streams of the `fresh`
// check of the source, and holds a Nero list matching `targets`.
bool stagedCheckMatches(const QVariantMap& staged, const QByteArray& writtenDigest, const QVariantMap& fresh,
                        const QVariantList& targets);

// The name a staging copy is given for its structure check, which reads by
// name. Destroyed, it removes that name while the name still holds the
// copy: whatever anybody put there meanwhile stays.
class StagedCopyName {
public:
    StagedCopyName() = default;
    ~StagedCopyName();
    StagedCopyName(const StagedCopyName&) = delete;
    StagedCopyName& operator=(const StagedCopyName&) = delete;

private:
    friend FileResult checkStagedCopy(QTemporaryFile&, const CancelToken&, const QString&, StagedCopyName&);
    QString m_path;
    platform::ExpectedFile m_copy;
};

// The complete structure check of the open, complete `staging` copy, under
// the name `name` gives it (declared after `staging`). The check reads the
// copy alone: when anything else is found at that name, nothing of it is
// read and the copy is refused with `refusal`.
FileResult checkStagedCopy(QTemporaryFile& staging, const CancelToken& token, const QString& refusal,
                           StagedCopyName& name);

// Publishes `staging` under `destination` without replacing anything, after
// `hooks.beforePublish`.
bool publishCopy(QTemporaryFile& staging, const QString& destination, const SideFileHooks& hooks);

// The success result of a save: the staged report under the published path.
FileResult publishedResult(const QString& destination, QVariantMap stagedReport);

}  // namespace mp4copy

}  // namespace sablecrest
