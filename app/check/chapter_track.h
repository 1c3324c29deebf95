#pragma once

// Inspection of the QuickTime chapter text track of an MP4 file: the track
// named by the file's `tref`/`chap` reference is resolved from the container
// layout, its edit list and sample table are checked against a narrow
// supported shape, and every text sample is read. Shapes outside it are
// reported as "unverified", contradictions as "failed"; nothing is repaired.

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"
#include "platform/user_file.h"

namespace sablecrest {

// One node of the container layout, as the track inspection uses it.
struct AtomRecord {
    QString type;
    int id = -1;
    int parent = -1;
    qint64 offset = 0;
    qint64 size = 0;
};

// The chapter sample check of the file at `path` (its canonical path), whose
// container layout is `layout`: `status`, `detail`, `samples`, `count` and
// `sampleTable`. Synchronous; the cancel token is read before each sample.
// The file is opened through platform::openUserFile, never following a link
// at its name: with `expected`, only that very file is read. `opened`, when
// given, receives what the open found (untouched when the layout names no
// chapter track to read).
QVariantMap inspectChapterTrack(const QString& path, const QVariantMap& layout, const CancelToken& cancel,
                                const platform::ExpectedFile* expected = nullptr,
                                platform::UserFile* opened = nullptr);

// The records whose parent is `parentId` and whose type is `type`, in order.
QList<AtomRecord> childAtoms(const QList<AtomRecord>& records, int parentId, const QString& type);

// The single child of `type` under `parentId`; an empty record when there is
// none or more than one.
AtomRecord uniqueChildAtom(const QList<AtomRecord>& records, int parentId, const QString& type);

// The bytes after the 8-byte header of `record`, read from `device` (of size
// `fileSize`); empty unless the record lies inside the file and its payload
// is at most `bound` bytes.
QByteArray readAtomPayload(QFileDevice& device, qint64 fileSize, const AtomRecord& record, qint64 bound);

// `readAtomPayload` of `uniqueChildAtom`.
QByteArray uniqueChildPayload(QFileDevice& device, qint64 fileSize, const QList<AtomRecord>& records, int parentId,
                              const QString& type);

// The chapter sample check map, with `count` the number of samples.
QVariantMap chapterTrackResult(const QString& status, const QString& detail, const QVariantList& samples,
                               const QVariantMap& sampleTable);

}  // namespace sablecrest
