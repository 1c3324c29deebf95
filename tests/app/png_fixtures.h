// PNG builders for the app tests: chunks with their CRC, solid images of a
// given size, an ancillary padding chunk that brings a picture to an exact
// length, and a picture whose header is valid but whose image data is not.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "core/technical.h"
#include "open_fixtures.h"

namespace fixtures {

inline const QByteArray& pngSignature()
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    return signature;
}

// Length, type, data and the CRC over type and data.
inline QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    const QByteArray body = type + data;
    return bigEndian32(quint32(data.size())) + body + bigEndian32(sablecrest::ttaCrc32(body.constData(), body.size()));
}

// An 8-bit greyscale PNG of one shade, encoded by Qt.
inline QByteArray solidPng(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(0x80);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// `png` with an ancillary "zzPd" chunk before its closing IEND chunk, sized so
// that the whole file is `total` bytes (at least the size of `png` + 12).
inline QByteArray paddedPng(const QByteArray& png, qint64 total)
{
    constexpr qsizetype kChunkOverhead = 12;  // length, type and CRC
    const QByteArray padding(qsizetype(total - png.size() - kChunkOverhead), '\0');
    const QByteArray iend = png.right(kChunkOverhead);
    return png.left(png.size() - kChunkOverhead) + pngChunk("zzPd", padding) + iend;
}

// A greyscale PNG with a correct header whose IDAT chunk holds no valid zlib
// stream (its CRC is correct, so only decoding the image can find the fault).
inline QByteArray pngWithBrokenImageData(quint32 width, quint32 height)
{
    const QByteArray header = bigEndian32(width) + bigEndian32(height) + QByteArray("\x08\x00\x00\x00\x00", 5);
    return pngSignature() + pngChunk("IHDR", header) + pngChunk("IDAT", QByteArray(16, '\xff'))
           + pngChunk("IEND", QByteArray());
}

}  // namespace fixtures
