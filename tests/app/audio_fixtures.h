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

// Writes an executable shell script dir/name with `body`; its path.
inline QString shellScript(const QString& dir, const QString& name, const QByteArray& body)
{
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("#!/bin/sh\n" + body + "\n") < 0)
        return {};
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Puts `folder` first on the search path for the lifetime of the guard
// (an empty folder alone: no tool is found).
class SearchPath {
public:
    explicit SearchPath(const QString& folder, bool alone = false) : m_old(qgetenv("PATH"))
    {
        qputenv("PATH", alone ? QFile::encodeName(folder) : QFile::encodeName(folder) + ":" + m_old);
    }
    ~SearchPath() { qputenv("PATH", m_old); }
    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

private:
    QByteArray m_old;
};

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
