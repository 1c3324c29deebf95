#pragma once

// The byte builders of the rich run's ID3 stages: the conversion fixture (the
// saved MP3 with one TMOO frame added to its leading tag), the ID3v1.1 tail
// of the trailing-tag fixture, and the unsynchronised ID3v2.2 tag of the
// legacy fixture with its own short ID3v1 tail.

#include <QByteArray>
#include <QtGlobal>

namespace sablecrest::scripted {

// A tag size as four 7-bit bytes (bits 21-27, 14-20, 7-13, 0-6).
QByteArray id3SyncsafeSize(quint32 size);

struct ConversionFixture {
    QByteArray bytes;
    // Where the audio starts in `bytes`: the new tag's body size plus 10.
    qint64 audioOffset = 0;
};

// `file`'s own tag header (its first 6 bytes and a new size), its frames and
// padding up to `audioOffset`, one UTF-8 TMOO frame "Happy", then its audio
// from `audioOffset` on. Empty when `file` has no ID3v2 header before
// `audioOffset` or the new tag would not fit a 28-bit size.
ConversionFixture buildConversionFixture(const QByteArray& file, qint64 audioOffset);

// The 128-byte ID3v1.1 tail: "TAG", title "Legacy title", year "1998",
// track 7 and genre code 17, every other byte 0.
QByteArray buildSecondaryId3v1Tail();

// ID3v2 unsynchronisation: a 00 is inserted after every FF that ends the data
// or is followed by 00 or a byte of E0 and above.
QByteArray unsynchroniseId3(const QByteArray& data);

// The legacy leading tag: an ID3v2.2 header with the unsynchronisation flag
// and the frames TT2 "Legacy title", TP1 "Legacy artist", PIC (PNG front
// cover `picture`) and the opaque ZZZ, unsynchronised; no padding.
QByteArray buildLegacyId3v22Tag(const QByteArray& picture);

// The 128-byte ID3v1 tail of the legacy fixture: "TAG" and "Older", the rest 0.
QByteArray buildOlderId3v1Tail();

}  // namespace sablecrest::scripted
