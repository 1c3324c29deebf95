// The bundle run's fixture: two 4 s tones made by ffmpeg (an MP3 backing
// track and a two-channel FLAC capture), 4 s of CD+G packets that paint the
// screen red, green from 1 s and red again from 2 s, and the manifest and
// automation documents with a member the reader does not know.
//
// Every file is published whole (written beside its name, then renamed), so
// a failure never leaves a short file behind. A folder this builder created
// is removed again when a later step fails: a half-made bundle is never left
// where a reader could take it for a finished one.

#include "scripted/bundle_fixture.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace sablecrest::scripted {

namespace {

constexpr int kStartLimitMs = 2000;
constexpr int kRunLimitMs = 15000;

constexpr int kCdgPacketSize = 24;
constexpr int kCdgPackets = 1200;  // 4 s at 300 packets per second
constexpr int kCdgGraphics = 9;
constexpr int kCdgMemoryPreset = 1;
constexpr int kCdgLoadColoursLow = 30;

QString ffmpegProgram()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return found.isEmpty() ? QStringLiteral("/opt/homebrew/bin/ffmpeg") : found;
}

// Runs ffmpeg to completion within its limits; a run that does not start,
// overruns or fails is ended and reported as a failure.
bool runFfmpeg(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartLimitMs)) {
        qWarning().noquote() << "Bundle fixture: cannot start" << program << process.errorString();
        process.kill();
        process.waitForFinished(kStartLimitMs);
        return false;
    }
    // Nothing is typed into it: a question on standard input meets its end.
    process.closeWriteChannel();
    if (!process.waitForFinished(kRunLimitMs)) {
        qWarning().noquote() << "Bundle fixture: ffmpeg did not finish within" << kRunLimitMs << "ms";
        process.kill();
        process.waitForFinished(kStartLimitMs);
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "Bundle fixture: ffmpeg failed:"
                             << QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

bool writeFileBytes(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool writeJsonFile(const QString& path, const QJsonObject& object)
{
    return writeFileBytes(path, QJsonDocument(object).toJson(QJsonDocument::Indented));
}

void setCdgPacket(QByteArray& bytes, int packet, int instruction, std::initializer_list<std::pair<int, int>> data)
{
    const int offset = packet * kCdgPacketSize;
    bytes[offset] = char(kCdgGraphics);
    bytes[offset + 1] = char(instruction);
    for (const auto& [index, value] : data)
        bytes[offset + 4 + index] = char(value);
}

// Colour 1 pure red, colour 2 pure green, the rest black; the screen is
// filled with red, then green at packet 300 (1 s), then red at 600 (2 s).
QByteArray cdgPackets()
{
    QByteArray bytes(kCdgPackets * kCdgPacketSize, '\0');
    setCdgPacket(bytes, 0, kCdgLoadColoursLow, {{2, 0x3C}, {4, 0x03}, {5, 0x30}});
    setCdgPacket(bytes, 1, kCdgMemoryPreset, {{0, 1}});
    setCdgPacket(bytes, 300, kCdgMemoryPreset, {{0, 2}});
    setCdgPacket(bytes, 600, kCdgMemoryPreset, {{0, 1}});
    return bytes;
}

QJsonObject manifest()
{
    const QJsonArray assets{
        QJsonObject{{QStringLiteral("id"), QStringLiteral("backing")},
                    {QStringLiteral("role"), QStringLiteral("karaoke-audio")},
                    {QStringLiteral("bundlePath"), QStringLiteral("original-media/backing.mp3")},
                    {QStringLiteral("fileName"), QStringLiteral("Backing track")}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("lyrics")},
                    {QStringLiteral("role"), QStringLiteral("karaoke-cdg")},
                    {QStringLiteral("bundlePath"), QStringLiteral("original-media/backing.cdg")},
                    {QStringLiteral("fileName"), QStringLiteral("backing.cdg")}}};
    const QJsonArray tracks{
        QJsonObject{{QStringLiteral("ordinal"), 0},
                    {QStringLiteral("id"), QStringLiteral("microphone-dry")},
                    {QStringLiteral("name"), QStringLiteral("Vocal A")},
                    {QStringLiteral("captured"), true},
                    {QStringLiteral("deviceInput"), true}},
        QJsonObject{{QStringLiteral("ordinal"), 1},
                    {QStringLiteral("id"), QStringLiteral("vocal-b")},
                    {QStringLiteral("name"), QStringLiteral("Vocal B")},
                    {QStringLiteral("captured"), true},
                    {QStringLiteral("deviceInput"), true}},
        QJsonObject{{QStringLiteral("ordinal"), 2},
                    {QStringLiteral("id"), QStringLiteral("karaoke-original")},
                    {QStringLiteral("name"), QStringLiteral("Original karaoke")},
                    {QStringLiteral("captured"), false}}};
    return QJsonObject{
        {QStringLiteral("schema"), QStringLiteral("com.olverin.hesk.recording-bundle")},
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("status"), QStringLiteral("saved")},
        {QStringLiteral("originalAssets"), assets},
        {QStringLiteral("tracks"), tracks},
        {QStringLiteral("capture"),
         QJsonObject{{QStringLiteral("path"), QStringLiteral("capture/multitrack-dry.flac")},
                     {QStringLiteral("channelCount"), 2}}},
        {QStringLiteral("automation"),
         QJsonObject{{QStringLiteral("effectsPath"), QStringLiteral("automation/effects.json")}}},
        {QStringLiteral("futureField"), QStringLiteral("retain me")}};
}

QJsonObject automation()
{
    const QJsonObject equalizer{{QStringLiteral("type"), QStringLiteral("equalizer")},
                                {QStringLiteral("mode"), QStringLiteral("automation")},
                                {QStringLiteral("events"), QJsonArray()}};
    const QJsonObject target{{QStringLiteral("targetTrackId"), QStringLiteral("microphone-dry")},
                             {QStringLiteral("effects"), QJsonArray{equalizer}}};
    return QJsonObject{{QStringLiteral("schema"), QStringLiteral("com.olverin.hesk.recording-automation")},
                       {QStringLiteral("schemaVersion"), 1},
                       {QStringLiteral("tracks"), QJsonArray{target}},
                       {QStringLiteral("futureField"), QStringLiteral("retain me too")}};
}

bool buildFiles(const QString& bundlePath)
{
    const QString ffmpeg = ffmpegProgram();
    QDir().mkpath(bundlePath + QStringLiteral("/capture"));
    QDir().mkpath(bundlePath + QStringLiteral("/original-media"));
    QDir().mkpath(bundlePath + QStringLiteral("/automation"));

    const QString lavfi = QStringLiteral("lavfi");
    if (!runFfmpeg(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), lavfi,
                            QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=4"),
                            QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                            bundlePath + QStringLiteral("/original-media/backing.mp3")}))
        return false;
    if (!runFfmpeg(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), lavfi,
                            QStringLiteral("-i"), QStringLiteral("sine=frequency=1000:duration=4"),
                            QStringLiteral("-f"), lavfi, QStringLiteral("-i"),
                            QStringLiteral("sine=frequency=2000:duration=4"), QStringLiteral("-filter_complex"),
                            QStringLiteral("[0:a][1:a]join=inputs=2:channel_layout=stereo[out]"),
                            QStringLiteral("-map"), QStringLiteral("[out]"), QStringLiteral("-ar"),
                            QStringLiteral("48000"), QStringLiteral("-c:a"), QStringLiteral("flac"),
                            bundlePath + QStringLiteral("/capture/multitrack-dry.flac")}))
        return false;
    if (!writeFileBytes(bundlePath + QStringLiteral("/original-media/backing.cdg"), cdgPackets()))
        return false;
    if (!writeJsonFile(bundlePath + QStringLiteral("/manifest.json"), manifest()))
        return false;
    return writeJsonFile(bundlePath + QStringLiteral("/automation/effects.json"), automation());
}

}  // namespace

bool buildBundleFixture(const QString& bundlePath)
{
    if (bundlePath.isEmpty())
        return false;
    const bool existed = QFileInfo::exists(bundlePath);
    if (buildFiles(bundlePath))
        return true;
    if (!existed)
        QDir(bundlePath).removeRecursively();
    return false;
}

}  // namespace sablecrest::scripted
