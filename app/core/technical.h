#pragma once

// Read-only inspections of the audio itself: technical properties read
// in-process through the FFmpeg libraries (avmedia/), and walks over the frames of elementary-stream files (MP2, AC3,
// EAC3, TTA) that admit a file only when its audio region is an unbroken run
// of valid frames.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QVariantMap>

#include "avmedia/inspection.h"
#include "core/file_records.h"

namespace sablecrest {

// codec, profile, channelLayout, sampleRate, channels, bitDepth,
// dsdSampleRate, durationMs, bitrate, bitrateSource, compression; or only
// `warning` on failure; empty when the token was set before the probe started.
using AudioProperties = QVariantMap;

struct ElementaryScan {
    bool ok = false;
    bool id3v1Tail = false;   // a 128-byte "TAG" region directly follows the frames and ends the file
    bool extraBytes = false;  // other bytes follow the frames
    bool apeTrailer = false;  // TTA: a well-formed APEv2 trailer directly follows the frames
    qint64 framesEnd = 0;     // offset just after the last frame
};

// `container` names what the file holds: a format name of the application's
// ("Flac", "Mp4", "MP3", ...) or an extension; empty, the path's own suffix.
AudioProperties probeAudioProperties(const QString& path, const CancelToken& token,
                                     const QString& container = {});

// The same, with "decodedMs" besides where the file's packets tell it: the
// length, in milliseconds, that its audio decodes to. For a lossy stream that
// leaves out what its encoder added before and after the audio and its
// container records (an MP3's delay and padding, in its LAME header), which
// the probed "durationMs" counts. Every packet of the file is read; none is
// decoded.
AudioProperties probeDecodedLength(const QString& path, const CancelToken& token, const QString& container = {});

// The in-process reading of the file at `path` (made absolute) as
// `container` (as for probeAudioProperties), and the limits of one under
// `token` with the probe's time bound. A path that names one of this
// process's own descriptors (/proc/self/fd/N) reads that descriptor where it
// stands, never the file by its name again.
av::Source audioSource(const QString& path, const QString& container = {});
av::Limits audioLimits(const CancelToken& token, qint64 probeTimeLimitMs);

// The properties from an in-process probe (any stage after it), held to the
// bounds of the properties' own probe (10,000 ms, 65,536 bytes of answer) and
// read from its audio streams only.
AudioProperties propertiesFromProbe(const av::Inspection& probe);

// The map built from the probe's JSON answer (ffprobe's shape) once the probe
// succeeded; exposed so the mapping can be checked on its own.
AudioProperties audioPropertiesFromProbeJson(const QByteArray& json);

// "Uncompressed", "Lossless", "Lossy" or "Unknown" by exact codec name.
QString compressionClass(const QString& codecName);

// Walks MP2, AC3 or EAC3 frames from `audioStart` to the end of `device`
// ("TTA" hands over to scanTtaFrames). `message` is cleared first and holds
// the reason when the result's `ok` is false.
ElementaryScan scanElementaryFrames(QIODevice& device, qint64 audioStart, const QString& format,
                                    const CancelToken& token, QString& message);

// Frame length in bytes for a header of up to 7 bytes, or 0 when the bytes
// are not a frame of `format` (fewer than 7 bytes give 0; "MP3" gives 0).
int elementaryFrameLength(const QByteArray& header, const QString& format);

// Frame length in bytes of the MPEG audio frame header (MPEG 1, 2 or 2.5,
// layer I, II or III) in the first 4 bytes of `header`; 0 when they are none,
// and for the free-format bitrate, whose length no header tells.
int mpegAudioFrameLength(const QByteArray& header);

// Whether the MPEG audio of `device` proves itself from `audioStart`: three
// frame headers of one version, layer and sample rate, each where the one
// before ends, with the third frame whole. Further ID3v2 tags before the
// first frame are stepped over. A bounded read; false means "not proven",
// not "not audio".
bool provesMpegAudioFrames(QIODevice& device, qint64 audioStart);

ElementaryScan scanTtaFrames(QIODevice& device, qint64 audioStart, const CancelToken& token,
                             QString& message);

// Reflected CRC-32 (0xEDB88320), as TTA headers and seek tables carry it.
quint32 ttaCrc32(const char* data, qint64 length);

}  // namespace sablecrest
