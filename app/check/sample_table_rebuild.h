#pragma once

// Rebuilders of the sample tables of an MP4 chapter text track: the
// chunk-offset table (`stco`/`co64`), sample-to-chunk (`stsc`), sample sizes
// (`stsz`) and time-to-sample (`stts`). Each proves that the old atom still
// has the shape it was reviewed with and returns the complete new atom
// (version 0, flags 0), or empty bytes and a message.

#include <QByteArray>
#include <QString>
#include <QVariantList>

namespace sablecrest {

// Stores `value` big-endian in the four bytes at `offset` of `bytes` (the
// caller keeps offset + 4 within the array).
void writeBigEndian32(QByteArray& bytes, qsizetype offset, quint32 value);

// A one-entry chunk-offset table: `co64` when `wide`, otherwise `stco`, whose
// offset must fit 32 bits.
QByteArray rebuildChunkOffsets(const QByteArray& oldAtom, bool wide, quint64 chunkOffset, QString& message);

// A one-entry sample-to-chunk table putting all `sampleCount` samples (1 to
// 512) into chunk 1 with description index 1.
QByteArray rebuildSampleToChunk(const QByteArray& oldAtom, quint32 sampleCount, QString& message);

// A sample-size table with one size per element of `sizes` (1 to 512
// elements, each 2 to 4,096).
QByteArray rebuildSampleSizes(const QByteArray& oldAtom, const QVariantList& sizes, QString& message);

// A time-to-sample table of `durations` (each 1 to 2^32 - 1 ticks), with
// neighbouring equal durations merged into one run.
QByteArray rebuildTimeToSample(const QByteArray& oldAtom, const QVariantList& durations, QString& message);

}  // namespace sablecrest
