#pragma once

// This folder holds the file structure check and the MP4 chapter inspection.
//
// This file maps the atoms of an MP4/QuickTime file: a bounded, byte-exact
// walk that proves every atom nests inside its parent, records each atom as a
// node, and parses the two chapter payloads it understands (the Nero chapter
// list `chpl` and the `tref`/`chap` chapter track reference) into chapter
// models, and the tracks' data references (`dref`), which tell whether a
// track's media data lie in the file. No other payload is read, and the file
// is never written.

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"
#include "platform/user_file.h"

namespace sablecrest {

// The container layout of the file at `path`: a check map with `status`,
// `topologyStatus`, `detail`, `scope`, `nodes` and `chapterModels`, and
// `externalData`, true when a data reference the walk met names another file
// as the one that holds a track's media data (its node is marked). Only the
// format hint "Mp4" is mapped. Synchronous; the cancel token is polled before
// every atom. The file is opened through platform::openUserFile, never
// following a link at its name: with `expected`, only that very file is
// read. `opened`, when given, receives what the open found (untouched when
// nothing was opened).
QVariantMap inspectContainerLayout(const QString& path, const QString& formatHint, const CancelToken& cancel,
                                   const platform::ExpectedFile* expected = nullptr,
                                   platform::UserFile* opened = nullptr);

// The type of an atom as text: the four bytes as Latin-1 when all are
// printable ASCII, otherwise "0x" and eight lower-case hexadecimal digits.
QString atomTypeText(const QByteArray& type);

// The values' texts joined by ", ".
QString joinVariantTexts(const QVariantList& values);

// Unsigned big-endian integers at `index` of `bytes`; 0 when they do not fit.
quint16 readBigEndian16(const QByteArray& bytes, qsizetype index);
quint32 readBigEndian32(const QByteArray& bytes, qsizetype index);
quint64 readBigEndian64(const QByteArray& bytes, qsizetype index);

// Up to `length` bytes at `offset` of `device` (whose size is `fileSize`):
// nothing when the offset is negative, when it lies beyond `fileSize` minus
// `length`, or when the seek fails; otherwise what the device returns, which
// the caller checks for length.
QByteArray readFileBytes(QFileDevice& device, qint64 fileSize, qint64 offset, qint64 length);

// Decodes `bytes` as UTF-8 into `text`; false when they are not valid UTF-8
// (encoding the text again does not give the same bytes) or hold U+0000.
bool decodeStrictUtf8(const QByteArray& bytes, QString& text);

}  // namespace sablecrest
