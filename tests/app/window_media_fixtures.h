// The three files the window tests open, generated in the test's folder: an
// MP3 with ID3v2.3 and ID3v1 tags, a FLAC at 96 kHz and a DSF whose tag is
// built byte by byte.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>

#include "../engine/dsd_builder.h"
#include "open_fixtures.h"

namespace fixtures {

struct WindowMedia {
    QString mp3;   // "Lantern.mp3": one second at 320 kbps; Lantern, Mara Quell, track 3
    QString flac;  // "Tide.flac": one second at 96 kHz, 16 bits; Tide
    QString dsf;   // "Delta.dsf": half a second at 2.8224 MHz; Delta
};

// Writes the three files into `dir`; a path is empty where its file failed.
inline WindowMedia writeWindowMedia(const QString& dir)
{
    WindowMedia media;
    media.mp3 = renderTone(dir, QStringLiteral("Lantern.mp3"),
                           {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k", "-id3v2_version", "3",
                            "-write_id3v1", "1", "-metadata", "title=Lantern", "-metadata", "artist=Mara Quell",
                            "-metadata", "track=3"});
    media.flac = renderLavfi(dir, QStringLiteral("Tide.flac"),
                             QStringLiteral("sine=frequency=440:duration=1:sample_rate=96000"),
                             {"-c:a", "flac", "-sample_fmt", "s16", "-metadata", "title=Tide"});
    dsdtest::DsfSpec spec;
    spec.samples = 2822400 / 2;
    const QByteArray tag = id3v23Title("Delta");
    spec.tag = dsdtest::Bytes(tag.begin(), tag.end());
    const dsdtest::Bytes dsf = dsdtest::build_dsf(spec);
    const QString dsfPath = QDir(dir).filePath(QStringLiteral("Delta.dsf"));
    if (writeAll(dsfPath, QByteArray(reinterpret_cast<const char*>(dsf.data()), qsizetype(dsf.size()))))
        media.dsf = dsfPath;
    return media;
}

}  // namespace fixtures
