// The chapter sample-table rebuilders: a shape check of the old full box,
// then the new table written from scratch.

#include "check/sample_table_rebuild.h"

#include <QtEndian>

#include "check/mp4_atom_map.h"

namespace sablecrest {

namespace {

constexpr quint32 kMaxChapterSamples = 512;
constexpr quint64 kMinSampleSize = 2;
constexpr quint64 kMaxSampleSize = 4096;
constexpr quint64 kMaxDuration = 0xFFFFFFFFULL;

// True when `atom` is at least `minimum` bytes of a version-0, flag-free full
// box of `type` whose size field equals its length.
bool hasReviewedShape(const QByteArray& atom, qsizetype minimum, const char* type)
{
    return atom.size() >= minimum && atom.mid(4, 4) == QByteArray(type)
           && readBigEndian32(atom, 0) == quint64(atom.size()) && readBigEndian32(atom, 8) == 0;
}

// The 16-byte head of a new version-0 table: size, type, version/flags and
// the 32-bit value at 12, with `size` bytes reserved in all.
QByteArray tableHead(qsizetype size, const char* type, quint32 atTwelve)
{
    QByteArray atom(size, '\0');
    writeBigEndian32(atom, 0, quint32(size));
    atom.replace(4, 4, type);
    writeBigEndian32(atom, 12, atTwelve);
    return atom;
}

// A list element read as an unsigned integer; 0 when it does not convert.
quint64 unsignedValue(const QVariant& value)
{
    bool ok = false;
    const quint64 number = value.toULongLong(&ok);
    return ok ? number : 0;
}

QByteArray refuse(QString& message, const QString& text)
{
    message = text;
    return {};
}

}  // namespace

void writeBigEndian32(QByteArray& bytes, qsizetype offset, quint32 value)
{
    qToBigEndian(value, bytes.data() + offset);
}

QByteArray rebuildChunkOffsets(const QByteArray& oldAtom, bool wide, quint64 chunkOffset, QString& message)
{
    if (!hasReviewedShape(oldAtom, wide ? 24 : 20, wide ? "co64" : "stco") || (!wide && chunkOffset > 0xFFFFFFFFULL))
        return refuse(message, QStringLiteral(
                                   "Original chapter chunk-offset atom changed or the rebuilt offset is unsupported."));
    QByteArray atom = tableHead(wide ? 24 : 20, wide ? "co64" : "stco", 1);
    if (wide)
        qToBigEndian(chunkOffset, atom.data() + 16);
    else
        writeBigEndian32(atom, 16, quint32(chunkOffset));
    return atom;
}

QByteArray rebuildSampleToChunk(const QByteArray& oldAtom, quint32 sampleCount, QString& message)
{
    if (!hasReviewedShape(oldAtom, 28, "stsc") || sampleCount < 1 || sampleCount > kMaxChapterSamples)
        return refuse(
            message,
            QStringLiteral("Original chapter sample-to-chunk atom changed or the target count is unsupported."));
    QByteArray atom = tableHead(28, "stsc", 1);
    writeBigEndian32(atom, 16, 1);
    writeBigEndian32(atom, 20, sampleCount);
    writeBigEndian32(atom, 24, 1);
    return atom;
}

QByteArray rebuildSampleSizes(const QByteArray& oldAtom, const QVariantList& sizes, QString& message)
{
    if (!hasReviewedShape(oldAtom, 20, "stsz"))
        return refuse(message, QStringLiteral("Original chapter size atom changed."));
    if (sizes.isEmpty() || sizes.size() > qsizetype(kMaxChapterSamples))
        return refuse(message, QStringLiteral("The rebuilt chapter sample count is outside the supported bound."));
    QByteArray atom = tableHead(20 + 4 * sizes.size(), "stsz", 0);
    writeBigEndian32(atom, 16, quint32(sizes.size()));
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const quint64 size = unsignedValue(sizes.at(i));
        if (size < kMinSampleSize || size > kMaxSampleSize)
            return refuse(message, QStringLiteral("A rebuilt chapter sample size is outside the supported bound."));
        writeBigEndian32(atom, 20 + 4 * i, quint32(size));
    }
    return atom;
}

QByteArray rebuildTimeToSample(const QByteArray& oldAtom, const QVariantList& durations, QString& message)
{
    if (!hasReviewedShape(oldAtom, 24, "stts"))
        return refuse(message, QStringLiteral("Original chapter timing atom changed."));
    // Runs of (count, delta); only neighbours merge.
    QList<std::pair<quint32, quint32>> runs;
    for (const QVariant& value : durations) {
        const quint64 duration = unsignedValue(value);
        if (duration < 1 || duration > kMaxDuration)
            return refuse(message, QStringLiteral("A proposed chapter duration exceeds the MP4 timing bounds."));
        if (!runs.isEmpty() && runs.last().second == duration)
            ++runs.last().first;
        else
            runs.append({1, quint32(duration)});
    }
    QByteArray atom = tableHead(16 + 8 * runs.size(), "stts", quint32(runs.size()));
    for (qsizetype r = 0; r < runs.size(); ++r) {
        writeBigEndian32(atom, 16 + 8 * r, runs.at(r).first);
        writeBigEndian32(atom, 20 + 8 * r, runs.at(r).second);
    }
    return atom;
}

}  // namespace sablecrest
