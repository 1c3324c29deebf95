// Test-only driver of the audio workers, for the interoperability script and
// the audio benchmark. Every command prints one JSON object whose members are
// the result's field names.
//
//   audio_harness graph --clips A-B,... [--gain DB] [--fade-in MS] [--fade-out MS]
//       {"graph": TEXT} (empty text for a plan that cannot be rendered)
//   audio_harness selection --start MS --end MS --timeline MS --text TEXT
//       {"ok", "message", "start", "end"}
//   audio_harness waveform --file F [--channel N]
//   audio_harness render --file F --dest D [--clips ...] [--gain ...] [--fade-in ...] [--fade-out ...]
//                        [--field KEY=VALUE]...
//   audio_harness measure --file F [--clips ...] [--gain ...] [--fade-in ...] [--fade-out ...]
//                         [--start MS] [--end MS] [--channel N] [--spectrum]
//   audio_harness editor FILE STEPS.json   (see editor_steps.cpp)
//   audio_harness bundle-session DIR STEPS.json   (see editor_steps.cpp)
//   audio_harness normalize --file F [--clips ...] [--fade-in ...] [--fade-out ...] [--target DB]
//       {"ok", "message", "path", "peaks", "durationMs", "peak", "gainDb",
//        "channels", "frequency", "sampleRate"}, plus "elapsedMs" (the job's
//       wall time) and "hashedBytes" (bytes this process hashed).
//   audio_harness bundle-open DIR
//       {"ok", "message", "path", "tracks": [{"id", "channel", "available",
//        "eqModeled", "durationMs", "peaks", "eqPoints"}], "durationMs", "warnings",
//        "fingerprints", "cdgPath", "elapsedMs", "hashedBytes"}
//   audio_harness bundle-mix DIR DEST [PLAN.json] [--allow-unsupported]
//   audio_harness bundle-save DIR DEST [PLAN.json]
//       the open's fields for the bundle, then "mix" (an audio result) or
//       "save" {"ok", "message", "path"}, with "elapsedMs" of that step.
//       PLAN.json: {"spans": [[START, END], ...], "mix": [{"gainDb", "mute",
//       "solo", "eqPoints": [{"sourceTime", "gains": [15 dB]}]}, ...]}; each
//       member is optional and replaces the opened plan's.
//   audio_harness cdg FILE SECONDS... [--dump OUT]
//       {"ok", "frames": [{"seconds", "position", "serial", "sha256"}],
//        "keyframes", "elapsedMs"}; --dump writes the last picture as raw RGBA.
// Without --clips the plan is one clip over the whole source (its probed
// duration). Exit status: 0 when the command ran (whatever the result), 2 for
// a usage problem or an unreadable source.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>

#include "audio/audio_job.h"
#include "audio/audio_measure.h"
#include "audio/edit_render.h"
#include "core/admission.h"
#include "core/sha256.h"
#include "core/technical.h"
#include "editor_steps.h"
#include "bundle/bundle_format.h"
#include "bundle/bundle_mix.h"
#include "bundle/bundle_open.h"
#include "bundle/bundle_save.h"
#include "bundle/cdg_renderer.h"

using namespace sablecrest;

namespace {

struct Options {
    QString command;
    QString file;
    QString dest;
    QString clips;
    QString text;
    double gain = 0.0;
    double target = -1.0;
    qint64 fadeIn = 0;
    qint64 fadeOut = 0;
    qint64 start = 0;
    qint64 end = -1;
    qint64 timeline = 0;
    int channel = -1;
    bool spectrum = false;
    QVariantMap fields;
};

int usage(const char* why)
{
    std::fprintf(stderr, "audio_harness: %s\n", why);
    return 2;
}

void print(const QJsonObject& object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
}

bool parseClips(const QString& text, EditList& clips)
{
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList ends = part.split(QLatin1Char('-'));
        bool a = false, b = false;
        if (ends.size() != 2)
            return false;
        clips.append({ends[0].toLongLong(&a), ends[1].toLongLong(&b)});
        if (!a || !b)
            return false;
    }
    return true;
}

QJsonObject resultObject(const AudioJobResult& r)
{
    return {{QStringLiteral("ok"), r.ok},
            {QStringLiteral("message"), r.message},
            {QStringLiteral("path"), r.path},
            {QStringLiteral("peaks"), QJsonArray::fromVariantList(r.peaks)},
            {QStringLiteral("durationMs"), r.durationMs},
            {QStringLiteral("peak"), r.peak},
            {QStringLiteral("gainDb"), r.gainDb},
            {QStringLiteral("channels"), QJsonArray::fromVariantList(r.channels)},
            {QStringLiteral("frequency"), QJsonObject::fromVariantMap(r.frequency)},
            {QStringLiteral("sampleRate"), r.sampleRate}};
}

// --- Recording bundle commands -------------------------------------------

QJsonObject bundleObject(const BundleJobResult& opened)
{
    QJsonArray tracks;
    for (const BundleTrack& t : opened.bundle.tracks) {
        QJsonArray points;
        for (const EqPoint& p : t.eqPoints) {
            QJsonArray gains;
            for (double g : p.gains)
                gains.append(g);
            points.append(QJsonObject{{QStringLiteral("sourceTime"), p.sourceTime}, {QStringLiteral("gains"), gains}});
        }
        tracks.append(QJsonObject{{QStringLiteral("id"), t.id},
                                  {QStringLiteral("channel"), t.channel},
                                  {QStringLiteral("available"), t.available},
                                  {QStringLiteral("eqModeled"), t.eqModeled},
                                  {QStringLiteral("durationMs"), t.durationMs},
                                  {QStringLiteral("peaks"), QJsonArray::fromVariantList(t.peaks)},
                                  {QStringLiteral("eqPoints"), points}});
    }
    return {{QStringLiteral("ok"), opened.ok},
            {QStringLiteral("message"), opened.message},
            {QStringLiteral("path"), opened.bundle.path},
            {QStringLiteral("tracks"), tracks},
            {QStringLiteral("durationMs"), opened.bundle.durationMs},
            {QStringLiteral("warnings"), QJsonArray::fromStringList(opened.bundle.warnings)},
            {QStringLiteral("fingerprints"), qint64(opened.bundle.fingerprints.size())},
            {QStringLiteral("cdgPath"), opened.bundle.cdgPath}};
}

// Applies PLAN.json (see the usage above) to `plan`; false when unreadable.
bool readHarnessPlan(const QString& path, BundlePlan& plan)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
    if (json.contains(QStringLiteral("spans"))) {
        plan.clips.clear();
        for (const QJsonValue& span : json.value(QStringLiteral("spans")).toArray())
            plan.clips.append({qint64(span.toArray().at(0).toDouble()), qint64(span.toArray().at(1).toDouble())});
    }
    const QJsonArray mix = json.value(QStringLiteral("mix")).toArray();
    for (qsizetype i = 0; i < mix.size() && std::size_t(i) < plan.mix.size(); ++i) {
        const QJsonObject m = mix.at(i).toObject();
        TrackMix& lane = plan.mix[std::size_t(i)];
        lane.gainDb = m.value(QStringLiteral("gainDb")).toDouble(lane.gainDb);
        lane.mute = m.value(QStringLiteral("mute")).toBool(lane.mute);
        lane.solo = m.value(QStringLiteral("solo")).toBool(lane.solo);
        if (m.contains(QStringLiteral("eqPoints"))) {
            lane.eqPoints.clear();
            for (const QJsonValue& p : m.value(QStringLiteral("eqPoints")).toArray()) {
                EqPoint point;
                point.sourceTime = qint64(p.toObject().value(QStringLiteral("sourceTime")).toDouble());
                for (const QJsonValue& g : p.toObject().value(QStringLiteral("gains")).toArray())
                    point.gains.push_back(g.toDouble());
                lane.eqPoints.push_back(point);
            }
        }
    }
    return true;
}

int runBundleCommand(const QStringList& args)
{
    const QString command = args[1];
    QStringList positional;
    bool allowUnsupported = false;
    QString dump;
    for (int i = 2; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--allow-unsupported"))
            allowUnsupported = true;
        else if (args[i] == QLatin1String("--dump") && i + 1 < args.size())
            dump = args[++i];
        else
            positional << args[i];
    }
    QElapsedTimer timer;
    timer.start();
    if (command == QLatin1String("cdg")) {
        if (positional.size() < 2)
            return usage("cdg FILE SECONDS... [--dump OUT]");
        hesk::core::CdgRenderer renderer;
        QJsonArray frames;
        const bool loaded = renderer.load(QFile::encodeName(positional[0]).toStdString());
        for (qsizetype i = 1; loaded && i < positional.size(); ++i) {
            const double seconds = positional[i].toDouble();
            renderer.renderAt(seconds);
            const QByteArray picture(reinterpret_cast<const char*>(renderer.frameBuffer()), 300 * 216 * 4);
            frames.append(QJsonObject{{QStringLiteral("seconds"), seconds},
                                      {QStringLiteral("position"), qint64(renderer.position())},
                                      {QStringLiteral("serial"), qint64(renderer.frameSerial())},
                                      {QStringLiteral("sha256"), QString::fromLatin1(Sha256::hash(picture).toHex())}});
        }
        QJsonArray keyframes;
        for (quint64 k : renderer.keyframePositions())
            keyframes.append(qint64(k));
        const qint64 elapsed = timer.elapsed();
        if (loaded && !dump.isEmpty()) {
            QFile out(dump);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
                || out.write(reinterpret_cast<const char*>(renderer.frameBuffer()), 300 * 216 * 4) != 300 * 216 * 4)
                return usage("cannot write the dump");
        }
        print({{QStringLiteral("ok"), loaded}, {QStringLiteral("frames"), frames},
               {QStringLiteral("keyframes"), keyframes}, {QStringLiteral("elapsedMs"), elapsed}});
        return 0;
    }

    const bool needsDest = command != QLatin1String("bundle-open");
    if (positional.isEmpty() || (needsDest && positional.size() < 2))
        return usage("bundle-open DIR | bundle-mix DIR DEST [PLAN.json] | bundle-save DIR DEST [PLAN.json]");
    const BundleJobResult opened = openRecordingBundle(positional[0], makeCancelToken());
    QJsonObject result = bundleObject(opened);
    result.insert(QStringLiteral("elapsedMs"), timer.elapsed());
    result.insert(QStringLiteral("hashedBytes"), Sha256::bytesHashed());
    if (!opened.ok || !needsDest) {
        print(result);
        return 0;
    }
    BundlePlan plan = opened.bundle.plan;
    if (positional.size() > 2 && !readHarnessPlan(positional[2], plan))
        return usage("unreadable PLAN.json");
    timer.restart();
    if (command == QLatin1String("bundle-mix")) {
        const AudioJobResult mixed = renderBundleMix(opened.bundle, plan, positional[1], allowUnsupported,
                                                     makeCancelToken());
        QJsonObject mix = resultObject(mixed);
        mix.insert(QStringLiteral("elapsedMs"), timer.elapsed());
        result.insert(QStringLiteral("mix"), mix);
    } else if (command == QLatin1String("bundle-save")) {
        const BundleJobResult saved = saveBundleCopy(opened.bundle, plan, positional[1], makeCancelToken());
        result.insert(QStringLiteral("save"), QJsonObject{{QStringLiteral("ok"), saved.ok},
                                                          {QStringLiteral("message"), saved.message},
                                                          {QStringLiteral("path"), saved.path},
                                                          {QStringLiteral("elapsedMs"), timer.elapsed()}});
    } else {
        return usage("unknown command");
    }
    print(result);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (qstrcmp(argv[1], "editor") == 0 || qstrcmp(argv[1], "bundle-session") == 0))
        return runEditorSteps(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return usage("a command is needed");
    if (args[1].startsWith(QLatin1String("bundle-")) || args[1] == QLatin1String("cdg"))
        return runBundleCommand(args);
    Options o;
    o.command = args[1];
    for (int i = 2; i < args.size(); ++i) {
        const QString& name = args[i];
        if (name == QLatin1String("--spectrum")) {
            o.spectrum = true;
            continue;
        }
        if (i + 1 >= args.size())
            return usage("an option lacks its value");
        const QString value = args[++i];
        if (name == QLatin1String("--file"))
            o.file = value;
        else if (name == QLatin1String("--dest"))
            o.dest = value;
        else if (name == QLatin1String("--clips"))
            o.clips = value;
        else if (name == QLatin1String("--text"))
            o.text = value;
        else if (name == QLatin1String("--gain"))
            o.gain = value.toDouble();
        else if (name == QLatin1String("--target"))
            o.target = value.toDouble();
        else if (name == QLatin1String("--fade-in"))
            o.fadeIn = value.toLongLong();
        else if (name == QLatin1String("--fade-out"))
            o.fadeOut = value.toLongLong();
        else if (name == QLatin1String("--start"))
            o.start = value.toLongLong();
        else if (name == QLatin1String("--end"))
            o.end = value.toLongLong();
        else if (name == QLatin1String("--timeline"))
            o.timeline = value.toLongLong();
        else if (name == QLatin1String("--channel"))
            o.channel = value.toInt();
        else if (name == QLatin1String("--field")) {
            const qsizetype at = value.indexOf(QLatin1Char('='));
            if (at < 1)
                return usage("--field takes KEY=VALUE");
            o.fields.insert(value.left(at), value.mid(at + 1));
        } else
            return usage("unknown option");
    }

    EditList clips;
    if (!parseClips(o.clips, clips))
        return usage("--clips takes START-END,...");
    const AudioEffects effects{o.gain, o.fadeIn, o.fadeOut};

    if (o.command == QLatin1String("graph")) {
        print({{QStringLiteral("graph"), buildEditFilterGraph(clips, effects)}});
        return 0;
    }
    if (o.command == QLatin1String("selection")) {
        qint64 start = 0, end = 0;
        QString message;
        const bool ok = parseSelectionLength(o.start, o.end, o.timeline, o.text, start, end, message);
        print({{QStringLiteral("ok"), ok}, {QStringLiteral("message"), message},
               {QStringLiteral("start"), ok ? start : 0}, {QStringLiteral("end"), ok ? end : 0}});
        return 0;
    }

    // The source as the document records it when the file is opened.
    FileSnapshot source;
    source.path = QFileInfo(o.file).canonicalFilePath();
    const std::optional<QByteArray> digest = sha256OfFile(source.path, CancelToken());
    if (source.path.isEmpty() || !digest)
        return usage("the source cannot be read");
    source.sha256 = *digest;
    source.technical = probeAudioProperties(source.path, CancelToken());
    if (clips.isEmpty())
        clips.append({0, source.technical.value(QStringLiteral("durationMs")).toLongLong()});

    const qint64 hashedBefore = Sha256::bytesHashed();
    QElapsedTimer clock;
    clock.start();
    AudioJobResult result;
    if (o.command == QLatin1String("waveform"))
        result = buildWaveform(source.path, source.sha256, CancelToken(), o.channel);
    else if (o.command == QLatin1String("render"))
        result = renderEditedAudio(source, o.fields, clips, o.dest, CancelToken(), effects);
    else if (o.command == QLatin1String("measure"))
        result = measureEditedAudio(source, clips, effects, CancelToken(), o.start, o.end, o.channel, o.spectrum);
    else if (o.command == QLatin1String("normalize"))
        result = normalizePeak(source, clips, effects, o.target, CancelToken());
    else
        return usage("unknown command");
    QJsonObject object = resultObject(result);
    object.insert(QStringLiteral("elapsedMs"), clock.elapsed());
    object.insert(QStringLiteral("hashedBytes"), Sha256::bytesHashed() - hashedBefore);
    print(object);
    return 0;
}
