// Fixtures of the recording bundle tests: bundle folders built in a scratch
// folder (manifest, automation, a capture made by ffmpeg from sines at
// distinct frequencies, CD+G packets built byte by byte) and ffmpeg as an
// independent reader.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include "bundle/bundle_model.h"
#include "open_fixtures.h"

namespace fixtures {

using sablecrest::BundleJson;

// Waits for the bundle session's next finished job (its results are applied
// from the event loop, so a job that already ended still reports here):
// true when it is a job of `kind`; `ok` (when given) receives its outcome.
template <typename Session>
bool waitForBundleJob(Session& session, const QString& kind, bool* ok = nullptr, int timeoutMs = 120000)
{
    QSignalSpy spy(&session, &Session::operationFinished);
    if (!spy.wait(timeoutMs))
        return false;
    const QList<QVariant> args = spy.takeFirst();
    if (ok)
        *ok = args.at(1).toBool();
    return args.at(0).toString() == kind;
}

// A 48 kHz WAV whose channel c is a sine at frequencies[c] (amplitude
// `amplitude`), `seconds` long, made by merging mono sines.
inline bool writeCaptureWav(const QString& path, const QList<int>& frequencies, double seconds,
                            double amplitude = 0.25, const QString& codec = QStringLiteral("pcm_s16le"))
{
    QStringList args;
    QString graph;
    for (int i = 0; i < frequencies.size(); ++i) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(frequencies[i]).arg(seconds);
        graph += QStringLiteral("[%1:a]volume=%2,aformat=sample_fmts=flt:channel_layouts=mono[v%1];")
                     .arg(i)
                     .arg(amplitude / 0.125);
    }
    for (int i = 0; i < frequencies.size(); ++i)
        graph += QStringLiteral("[v%1]").arg(i);
    if (frequencies.size() > 1)
        graph += QStringLiteral("amerge=inputs=%1[out]").arg(frequencies.size());
    else
        graph += QStringLiteral("anull[out]");
    QDir().mkpath(QFileInfo(path).absolutePath());
    args << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map") << QStringLiteral("[out]")
         << QStringLiteral("-c:a") << codec << path;
    return runFfmpeg(args);
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline bool writeJson(const QString& path, const BundleJson& json)
{
    return writeBytes(path, QByteArray::fromStdString(json.dump(2)));
}

// A finished manifest with a capture of `channels` lanes named lane0, lane1, ...
inline BundleJson bundleManifest(int channels)
{
    BundleJson manifest = BundleJson::object();
    manifest["schema"] = "ca.calderwick.hesk.recording-bundle";
    manifest["schemaVersion"] = 1;
    manifest["status"] = "saved";
    manifest["capture"] = BundleJson::object({{"path", "capture/take.wav"}, {"channelCount", channels}});
    BundleJson tracks = BundleJson::array();
    for (int i = 0; i < channels; ++i)
        tracks.push_back(BundleJson::object({{"id", "lane" + std::to_string(i)},
                                             {"name", "Lane " + std::to_string(i)},
                                             {"captured", true},
                                             {"ordinal", i}}));
    manifest["tracks"] = tracks;
    return manifest;
}

// One CD+G TV-graphics packet (command 9) with `instruction` and 16 data bytes.
inline QByteArray cdgPacket(int instruction, const QList<int>& data, int command = 9)
{
    QByteArray packet(24, '\0');
    packet[0] = char(command);
    packet[1] = char(instruction);
    for (int i = 0; i < data.size() && i < 16; ++i)
        packet[4 + i] = char(data[i]);
    return packet;
}

// A Tile Block packet: colours, tile row and column, twelve rows of six bits.
inline QByteArray cdgTile(int colour0, int colour1, int row, int column, const QList<int>& bits, bool xorMode = false)
{
    QList<int> data{colour0, colour1, row, column};
    for (int j = 0; j < 12; ++j)
        data << (j < bits.size() ? bits[j] : 0);
    return cdgPacket(xorMode ? 38 : 6, data);
}

// A Load Color Table packet giving colours first..first+7 the 4-bit (r, g, b).
inline QByteArray cdgColours(int first, const QList<QList<int>>& rgb)
{
    QList<int> data;
    for (int i = 0; i < 8; ++i) {
        const QList<int> c = i < rgb.size() ? rgb[i] : QList<int>{0, 0, 0};
        data << ((c[0] << 2) | (c[1] >> 2)) << (((c[1] & 3) << 4) | c[2]);
    }
    return cdgPacket(first == 0 ? 30 : 31, data);
}

// 4 s of CD+G: a palette, then at every whole second a tile in a new column.
inline QByteArray cdgTiles()
{
    QByteArray bytes = cdgColours(0, {{0, 0, 0}, {15, 0, 0}, {0, 15, 0}, {0, 0, 15}, {15, 15, 0}});
    const int perSecond = 300;  // packets per second
    for (int second = 0; second < 4; ++second) {
        const QByteArray tile = cdgTile(0, 1 + second, 2, 2 + second, QList<int>(12, 63));
        while (bytes.size() < second * perSecond * 24 + 24)
            bytes += QByteArray(24, '\0');
        bytes += tile;
    }
    while (bytes.size() < 4 * perSecond * 24)
        bytes += QByteArray(24, '\0');
    return bytes;
}

// The 4 s bundle of the session and view tests: an MP3 backing lane, two
// capture lanes (440 and 1000 Hz), an uncaptured lane "spare", CD+G
// tiles that change every second and an equalizer at 1 s (+3 dB) on lane1.
inline bool writeSessionBundle(const QString& root)
{
    if (!writeCaptureWav(root + QStringLiteral("/capture/take.wav"), {440, 1000}, 4.0, 0.1))
        return false;
    QDir().mkpath(root + QStringLiteral("/original"));
    if (!runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                    QStringLiteral("sine=frequency=300:duration=4"), QStringLiteral("-af"), QStringLiteral("volume=0.5"),
                    QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                    root + QStringLiteral("/original/backing.mp3")}))
        return false;
    if (!writeBytes(root + QStringLiteral("/g.cdg"), cdgTiles()))
        return false;
    BundleJson manifest = bundleManifest(2);
    manifest["originalAssets"] = {{{"role", "karaoke-audio"}, {"bundlePath", "original/backing.mp3"}, {"fileName", "Backing"}},
                                  {{"role", "karaoke-cdg"}, {"bundlePath", "g.cdg"}}};
    manifest["tracks"].push_back({{"id", "spare"}, {"name", "Spare"}, {"captured", false}, {"ordinal", 5}});
    manifest["automation"] = {{"effectsPath", "automation/fx.json"}};
    const std::vector<double> eq(15, 3.0);
    const BundleJson event = {{"timeSeconds", 1.0}, {"action", "setParameters"}, {"parameters", {{"gainsDb", eq}}}};
    const BundleJson effect = {{"type", "equalizer"}, {"mode", "automation"}, {"events", BundleJson::array({event})}};
    const BundleJson lane = {{"targetTrackId", "lane1"}, {"effects", BundleJson::array({effect})}};
    return writeJson(root + QStringLiteral("/automation/fx.json"),
                     {{"schema", "com.olverin.hesk.recording-automation"}, {"schemaVersion", 1},
                      {"tracks", BundleJson::array({lane})}})
           && writeJson(root + QStringLiteral("/manifest.json"), manifest);
}

}  // namespace fixtures
