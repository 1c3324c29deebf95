#pragma once

// The read-only variants of the rich run's container stages. Each is the file
// the app has just written with one byte changed at a place the container's
// layout fixes; a file whose layout does not put the byte there is refused
// (the bytes stay as they were), never searched for elsewhere.

#include <QByteArray>
#include <QString>

namespace sablecrest::scripted {

// The last byte of the big-endian locale of the first value atom of an MP4
// `ilst`: the first "ilst", the first "data" after it, then its version (1),
// flags (3) and locale (4). -1 when there is no "ilst", no "data" after it,
// or the byte lies beyond the end.
inline qsizetype mp4LocaleByteOffset(const QByteArray& bytes)
{
    const qsizetype list = bytes.indexOf("ilst");
    if (list < 0)
        return -1;
    const qsizetype data = bytes.indexOf("data", list + 4);
    if (data < list)
        return -1;
    const qsizetype locale = data + 11;
    return locale < bytes.size() ? locale : -1;
}

// Gives the first value atom the locale 1, which makes the tag read-only.
// Empty when done; otherwise the message the run ends with (nothing changed).
inline QString seedMp4Locale(QByteArray& bytes)
{
    const qsizetype offset = mp4LocaleByteOffset(bytes);
    if (offset < 0)
        return QStringLiteral("Cannot locate MP4 locale fixture header");
    bytes[offset] = char(1);
    return {};
}

// Sets the low byte of a CAF file's 16-bit file flags (byte 7, after "caff"
// and the file version) to 1, which makes the file read-only. Empty when
// done; otherwise the message the run ends with (nothing changed) when the
// bytes do not begin a CAF file.
inline QString seedCafFlags(QByteArray& bytes)
{
    if (bytes.size() < 8 || !bytes.startsWith("caff"))
        return QStringLiteral("Cannot prepare CAF flag fixture");
    bytes[7] = char(1);
    return {};
}

}  // namespace sablecrest::scripted
