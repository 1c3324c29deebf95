#pragma once

// The application side of chapter editing: whether an edited chapter list is
// acceptable for the opened file, the reviewed plan of a chapter repair, and
// the proof that a staged copy carries exactly the requested chapters. None
// of these keep state; the first two block for one engine call.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"

namespace sablecrest {

// The engine's validation of `records` against the snapshot's inspected
// chapters, or a refusal when the source's chapters cannot be edited.
QVariantMap chapterEditState(const FileSnapshot& snapshot, const QVariantList& records);

// The engine's repair review; on success it also carries the `request` that
// produced it, marked as not yet reviewed by the user.
QVariantMap reviewChapterRepairPlan(const FileSnapshot& snapshot, const QVariantList& removals,
                                    bool rebuildContents);

// Order-independent comparison form of a chapter list: one compact JSON text
// per record, sorted.
QList<QByteArray> canonicalChapterList(const QVariantList& records);

// True when the staged copy carries the requested chapters with their byte
// pointers moved along with the audio; otherwise `message` says why.
bool verifyStagedChapters(const FileSnapshot& source, const QVariantMap& draft, const FileSnapshot& staged,
                          const CancelToken& token, QString& message);

}  // namespace sablecrest
