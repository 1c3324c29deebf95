// Fixtures of the audio worker tests: a source recorded as the document
// records an opened file, fake ffmpeg scripts put first on the search path,
// and WAV files built byte by byte (float samples, any channel count or rate).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstring>

#include "core/admission.h"
#include "core/file_records.h"
#include "core/technical.h"
#include "open_fixtures.h"
#include "process_fixtures.h"

namespace fixtures {

// The source as the open job records it: canonical path, whole-file SHA-256
// and the probed technical properties.
inline sablecrest::FileSnapshot audioSnapshot(const QString& path)
{
    sablecrest::FileSnapshot snapshot;
    snapshot.path = QFileInfo(path).canonicalFilePath();
    snapshot.sha256 = sablecrest::sha256OfFile(snapshot.path, {}).value_or(QByteArray());
    snapshot.technical = sablecrest::probeAudioProperties(snapshot.path, {});
    return snapshot;
}

// A WAV file of 32-bit float samples (interleaved, `channels` per frame).
inline QByteArray floatWav(int channels, int rate, const QList<float>& samples)
{
    QByteArray data;
    for (float x : samples) {
        quint32 bits;
        std::memcpy(&bits, &x, sizeof bits);
        data += littleEndian32(bits);
    }
    auto u16 = [](int v) { return littleEndian32(quint32(v)).left(2); };
    const QByteArray format = u16(3) + u16(channels) + littleEndian32(quint32(rate))
                              + littleEndian32(quint32(rate * channels * 4)) + u16(channels * 4) + u16(32);
    const QByteArray body = "WAVEfmt " + littleEndian32(16) + format + "data" + littleEndian32(quint32(data.size()))
                            + data;
    return "RIFF" + littleEndian32(quint32(body.size())) + body;
}

// `count` interleaved samples all at `level`, except the
// samples listed in `special` (index in the interleaved stream -> value).
inline QList<float> levelSamples(qint64 count, float level, const QList<QPair<qint64, float>>& special = {})
{
    QList<float> samples(count, level);
    for (const auto& [index, value] : special)
        samples[index] = value;
    return samples;
}

}  // namespace fixtures
