// The bundle mix (graph text, lane selection, EQ stage, rendered levels,
// destination rules) and bundle copies (byte-identical files, the plan and
// changed EQ written, nothing left behind on failure).

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <future>
#include <numbers>

#include "bundle/bundle_format.h"
#include "bundle/bundle_mix.h"
#include "bundle/bundle_open.h"
#include "bundle/bundle_save.h"
#include "bundle_fixtures.h"
#include "core/admission.h"
#include "core/sha256.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

// The graph tests put these tracks in hand-made models whose paths need not exist, since only text
// is built. The channel is the capture channel that the graph's pan filter copies to both sides:
// channel 1 gives c0=c1|c1=c1.
BundleTrack lane(const QString& id, const QString& path, int channel)
{
    BundleTrack track;
    track.id = id;
    track.path = path;
    track.channel = channel;
    track.available = true;
    return track;
}

// Float samples of a file decoded by ffmpeg to 48 kHz stereo.
std::vector<float> decodeStereo(const QString& path)
{
    QByteArray raw;
    if (!runFfmpeg({QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-ac"),
                    QStringLiteral("2"), QStringLiteral("-ar"), QStringLiteral("48000"), QStringLiteral("-")},
                   &raw))
        return {};
    // Each sample is 4 bytes, and left and right alternate. A partial sample at the end would be
    // dropped by the division. If ffmpeg fails, the caller gets an empty vector.
    std::vector<float> samples(std::size_t(raw.size()) / 4);
    std::memcpy(samples.data(), raw.constData(), samples.size() * 4);
    return samples;
}

// Amplitude of `frequency` in the left channel (Goertzel over whole frames).
double toneLevel(const std::vector<float>& stereo, double frequency)
{
    const std::size_t frames = stereo.size() / 2;
    const double w = 2 * std::numbers::pi * frequency / 48000.0;
    // Correlating with both cosine and sine makes the result independent of the tone's phase.
    // Other tones cancel if they complete whole cycles in the clip: in half a second 440 Hz makes
    // 220 cycles and 1,000 Hz makes 500.
    double re = 0, im = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        re += stereo[i * 2] * std::cos(w * double(i));
        im += stereo[i * 2] * std::sin(w * double(i));
    }
    // A sine of amplitude A sums to about A * frames / 2, which the factor 2 / frames undoes: 0.25
    // over 24,000 frames sums to 3,000, and 2 * 3000 / 24000 = 0.25. With no frames the result is
    // NaN, for which the tests' less-than checks are false, so a failed decode cannot pass.
    return 2 * std::hypot(re, im) / double(frames);
}

// One EQ point at the given millisecond: 12 dB on the ninth of 15 bands, 0 on the others. The
// tests pair it with a 1,250 Hz sine.
std::vector<EqPoint> boostAt(qint64 ms)
{
    std::vector<double> gains(15, 0.0);
    gains[8] = 12;
    return {{ms, gains}};
}

}  // namespace

// The graph tests work on hand-made models and compare text alone. The others open a real bundle
// through openBundle, render or save it, and check the output, the message and that no staging
// names remain. Decoding needs ffmpeg, and saveCopy also needs /usr/bin/python3.
class BundleMixSaveTest : public QObject {
    Q_OBJECT

private:
    // Shared by the whole run, so mixes written directly into it need different names: an existing
    // destination is refused.
    QTemporaryDir m_dir;
    // Numbers the folder of the latest bundle. linkAtEveryStagingName uses it again to place its
    // own folders beside that bundle.
    int m_count = 0;

    // A bundle whose capture has one sine per lane, opened.
    BundleModel openBundle(const QList<int>& frequencies, double amplitude, double seconds = 0.5,
                           const std::function<void(BundleJson&, const QString&)>& mutate = {})
    {
        // The numbered parent belongs to this bundle alone, so a test can put links and siblings
        // there and list it for leftovers without meeting those of another test.
        const QString root = m_dir.filePath(QStringLiteral("%1/B.hesk").arg(++m_count));
        writeCaptureWav(root + QStringLiteral("/capture/take.wav"), frequencies, seconds, amplitude);
        // mutate receives the manifest before it is written and the folder before it is opened, so
        // both its JSON changes and any extra files it adds are part of the bundle that gets
        // fingerprinted.
        BundleJson manifest = bundleManifest(int(frequencies.size()));
        if (mutate)
            mutate(manifest, root);
        writeJson(root + QStringLiteral("/manifest.json"), manifest);
        const BundleJobResult opened = openRecordingBundle(root, {});
        if (!opened.ok)
            qWarning() << opened.message;
        // A failed open is only logged here. Tests that must stop at that point check whether the
        // returned path is empty.
        return opened.bundle;
    }

private slots:
    void exampleGraph()
    {
        BundleModel model;
        model.path = QStringLiteral("/B");
        model.durationMs = 6000;
        model.tracks.push_back(lane(QStringLiteral("a"), QStringLiteral("capture/take.wav"), 1));
        BundlePlan plan = defaultBundlePlan(model);
        // The clip is shorter than the recording on purpose. apad with atrim=duration=6.000 brings
        // the lane to the full 6,000 ms, and only after amix is the clip cut out, from 0.000 to
        // 5.000.
        plan.clips = {{0, 5000}};
        plan.mix[0].gainDb = -3;
        QStringList inputs;
        QString error;
        const QString graph = buildBundleMixGraph(model, plan, {}, inputs, error);
        // ffmpeg applies input options to the next -i, so the whitelist has to come before each
        // input it is meant for.
        QCOMPARE(inputs, (QStringList{"-protocol_whitelist", "file", "-i", "/B/capture/take.wav"}));
        // The whole text is compared, so any change in filter order or number format shows here.
        // normalize=0 makes amix add the lanes at their own level instead of scaling them by their
        // number; clipRefusal relies on that plain sum.
        QCOMPARE(graph,
                 QStringLiteral("[0:a:0]asplit=1[source0];[source0]pan=stereo|c0=c1|c1=c1,aresample=48000,"
                                "aformat=sample_fmts=flt:channel_layouts=stereo,asetpts=PTS-STARTPTS,volume=-3dB,"
                                "apad,atrim=duration=6.000[t0];[t0]amix=inputs=1:normalize=0:duration=longest:"
                                "dropout_transition=0[mix];[mix]atrim=start=0.000:end=5.000,asetpts=PTS-STARTPTS[a0];"
                                "[a0]anull,volume=0.000000dB:precision=double[out]"));
    }

    void laneSelection_data()
    {
        QTest::addColumn<QList<int>>("muted");
        QTest::addColumn<QList<int>>("soloed");
        QTest::addColumn<QString>("labels");  // "" for the refusal
        // Labels follow the track's index, not its place among the audible lanes: track 0 is
        // unavailable, so the two lanes are t1 and t2.
        QTest::newRow("all") << QList<int>{} << QList<int>{} << "[t1][t2]amix=inputs=2";
        QTest::newRow("solo 2") << QList<int>{} << QList<int>{2} << "[t2]amix=inputs=1";
        QTest::newRow("mute 1") << QList<int>{1} << QList<int>{} << "[t2]amix=inputs=1";
        QTest::newRow("all muted") << QList<int>{1, 2} << QList<int>{} << "";
        // A solo silences the other lanes even when the soloed one cannot play, so nothing is left
        // to mix and the graph is refused.
        QTest::newRow("solo unavailable") << QList<int>{} << QList<int>{0} << "";
    }
    void laneSelection()
    {
        QFETCH(QList<int>, muted);
        QFETCH(QList<int>, soloed);
        QFETCH(QString, labels);
        BundleModel model;
        model.path = QStringLiteral("/B");
        model.durationMs = 1000;
        model.tracks.push_back(lane(QStringLiteral("idle"), QString(), 5));
        model.tracks[0].available = false;
        model.tracks.push_back(lane(QStringLiteral("a"), QStringLiteral("c.wav"), 0));
        model.tracks.push_back(lane(QStringLiteral("b"), QStringLiteral("c.wav"), 1));
        // The plan is made after all the tracks are added, because its mix is indexed by track,
        // including the unavailable one that "solo unavailable" marks.
        BundlePlan plan = defaultBundlePlan(model);
        for (int i : muted)
            plan.mix[std::size_t(i)].mute = true;
        for (int i : soloed)
            plan.mix[std::size_t(i)].solo = true;
        QStringList inputs;
        QString error;
        const QString graph = buildBundleMixGraph(model, plan, {}, inputs, error);
        // A refusal shows as an empty graph together with a message.
        if (labels.isEmpty()) {
            QVERIFY(graph.isEmpty());
            QCOMPARE(error, QStringLiteral("Unmute an available audio track."));
            return;
        }
        QVERIFY2(graph.contains(labels), qPrintable(graph));
        // Both lanes come from c.wav, so the file is opened once and, when both are heard, asplit
        // hands each its own copy.
        QCOMPARE(inputs.count(QStringLiteral("-i")), 1);
        if (muted.isEmpty() && soloed.isEmpty())
            QVERIFY(graph.startsWith(QStringLiteral("[0:a:0]asplit=2[source1][source2];[source1]pan=stereo|c0=c0|c1=c0,")));
    }

    // An equalised lane is read raw from its stage file and not panned again;
    // groups are ordered by path.
    void eqLaneReadRaw()
    {
        BundleModel model;
        model.path = QStringLiteral("/B");
        model.durationMs = 1000;
        model.tracks.push_back(lane(QStringLiteral("a"), QStringLiteral("c.wav"), 3));
        model.tracks.push_back(lane(QStringLiteral("b"), QStringLiteral("c.wav"), 1));
        BundlePlan plan = defaultBundlePlan(model);
        plan.mix[1].gainDb = -4.5;
        QStringList inputs;
        QString error;
        const QString graph = buildBundleMixGraph(model, plan, {{0, QStringLiteral("/S/track-0.f32")}}, inputs, error);
        // Inputs are sorted by path, not by track: /B/c.wav for track 1 comes first and the stage
        // file of track 0 second, so source0 is fed from input 1. The stage file is raw samples
        // without a header, so its format, rate and channel count must be stated before its -i.
        QCOMPARE(inputs, (QStringList{"-protocol_whitelist", "file", "-i", "/B/c.wav", "-f", "f32le", "-ar", "48000",
                                      "-ac", "2", "-protocol_whitelist", "file", "-i", "/S/track-0.f32"}));
        // No pan stands between the split and aresample: the stage file is already stereo, and
        // panning would look for capture channel 3 in it.
        QVERIFY(graph.contains(QStringLiteral("[1:a:0]asplit=1[source0];[source0]aresample=48000,")));
        QVERIFY(graph.contains(QStringLiteral("[source1]pan=stereo|c0=c1|c1=c1,")));
        QVERIFY(graph.contains(QStringLiteral("volume=-4.5dB")));
        QVERIFY(!graph.contains(QStringLiteral("c0=c3")));
    }

    // Each lane is heard in the mix at its own frequency, gains apply, and a
    // solo leaves only its lane.
    void mixLevels()
    {
        const BundleModel model = openBundle({440, 1000}, 0.25);
        QVERIFY(!model.path.isEmpty());
        BundlePlan plan = model.plan;
        plan.mix[1].gainDb = -6;
        const QString dest = m_dir.filePath(QStringLiteral("mix.wav"));
        const AudioJobResult mixed = renderBundleMix(model, plan, dest, false, {});
        QVERIFY2(mixed.ok, qPrintable(mixed.message));
        QCOMPARE(mixed.durationMs, clipListDuration(plan.clips));
        // -6 dB is a factor of about 0.501, so the lanes can add up to at most 0.25 + 0.125 =
        // 0.375, inside this range.
        QVERIFY(mixed.peak > 0.3 && mixed.peak < 0.4);
        const std::vector<float> stereo = decodeStereo(dest);
        QVERIFY(std::fabs(toneLevel(stereo, 440) - 0.25) < 0.01);
        QVERIFY(std::fabs(toneLevel(stereo, 1000) - 0.125) < 0.01);
        QCOMPARE(QFileInfo(dest).permissions() & QFile::WriteOther, QFileDevice::Permissions());

        // The gain of -6 dB stays in the plan, so the soloed lane is still expected at 0.125.
        plan.mix[1].solo = true;
        const QString solo = m_dir.filePath(QStringLiteral("solo.wav"));
        QVERIFY(renderBundleMix(model, plan, solo, false, {}).ok);
        const std::vector<float> only = decodeStereo(solo);
        QVERIFY(toneLevel(only, 440) < 0.001);
        QVERIFY(std::fabs(toneLevel(only, 1000) - 0.125) < 0.01);
        // Staging names begin with a dot. Without QDir::Hidden they would not be listed, and this
        // check would pass whatever was left behind.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral(".sablecrest-*")}, QDir::AllEntries | QDir::Hidden),
                 QStringList());
    }

    void clipRefusal()
    {
        // Two equal tones at 0.9 add up to 1.8, well above full scale.
        const BundleModel model = openBundle({440, 440}, 0.9);
        BundlePlan plan = model.plan;
        const QString dest = m_dir.filePath(QStringLiteral("clip.wav"));
        QCOMPARE(renderBundleMix(model, plan, dest, false, {}).message,
                 QStringLiteral("Mix would clip. Lower track gains or EQ boosts before playback/export."));
        // The refusal must leave nothing at the destination, also because the render below uses
        // the same name again and an existing file would be refused.
        QVERIFY(!QFile::exists(dest));
        // -7 dB is a factor of about 0.447, so the sum becomes 2 * 0.9 * 0.447 = 0.80 and fits.
        plan.mix[0].gainDb = plan.mix[1].gainDb = -7;
        QVERIFY(renderBundleMix(model, plan, dest, false, {}).ok);
    }

    // A point at 1,000 ms leaves the first 48,000 stage frames as decoded and
    // changes the stage output from there on.
    void eqPointTakesEffectAtItsFrame()
    {
        const BundleModel model = openBundle({1250}, 0.1, 1.5);
        QVERIFY(!model.path.isEmpty());
        // The flat stage comes from the same track without EQ points, so it serves as the decoded
        // reference and any difference between the files is due to the EQ.
        TrackMix flat;
        TrackMix boosted;
        boosted.eqPoints = boostAt(1000);
        const QString a = m_dir.filePath(QStringLiteral("flat.f32"));
        const QString b = m_dir.filePath(QStringLiteral("boost.f32"));
        QString error;
        QVERIFY(renderEqStage(model, model.tracks[0], flat, a, {}, error));
        QVERIFY2(renderEqStage(model, model.tracks[0], boosted, b, {}, error), qPrintable(error));
        QFile fa(a), fb(b);
        QVERIFY(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
        const QByteArray x = fa.readAll(), y = fb.readAll();
        // 1.5 seconds at 48,000 Hz are 72,000 frames, each of two 4-byte floats.
        QCOMPARE(x.size(), 72000 * 8);
        QCOMPARE(x.left(48000 * 8), y.left(48000 * 8));
        int firstDiff = -1;
        // The search starts at the point's own frame, 1,000 ms * 48 = 48,000, as the frames before
        // it were just found equal. It stops at the first difference, and -1 would mean that the
        // boost changed nothing.
        for (int frame = 48000; frame < 72000 && firstDiff < 0; ++frame)
            if (x.mid(frame * 8, 8) != y.mid(frame * 8, 8))
                firstDiff = frame;
        // Frame 48,000 is a zero crossing of the 1,250 Hz sine (0 in gives 0
        // out with a clear history), so the first changed frame is the next.
        QCOMPARE(x.mid(48000 * 8, 8), QByteArray(8, '\0'));
        QCOMPARE(firstDiff, 48001);
    }

    void mixWithEqualisedLane()
    {
        const BundleModel model = openBundle({1250, 440}, 0.1, 1.0);
        BundlePlan plan = model.plan;
        // The boost starts at 0 ms so that the whole lane is raised; the second lane is muted so
        // that the peak belongs to this lane alone.
        plan.mix[0].eqPoints = boostAt(0);
        plan.mix[1].mute = true;
        const QString dest = m_dir.filePath(QStringLiteral("eq.wav"));
        const AudioJobResult mixed = renderBundleMix(model, plan, dest, false, {});
        QVERIFY2(mixed.ok, qPrintable(mixed.message));
        // 12 dB is a factor of 10^(12/20) = 3.98, so the 0.1 sine should peak near 0.398.
        QVERIFY(std::fabs(mixed.peak - 0.398) < 0.01);
    }

    void destinations_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("inside") << "inside" << false;
        QTest::newRow("deep inside") << "deep" << false;
        QTest::newRow("through a link into it") << "link" << false;
        QTest::newRow("existing") << "existing" << false;
        // This folder's path begins with the bundle's whole path, so comparing plain text prefixes
        // would wrongly take it for the inside of the bundle.
        QTest::newRow("sibling B.hesk-x") << "sibling" << true;
    }
    void destinations()
    {
        QFETCH(QString, where);
        QFETCH(bool, accepted);
        const BundleModel model = openBundle({440}, 0.2);
        const QString parent = QFileInfo(model.path).absolutePath();
        QString dest;
        if (where == QLatin1String("inside"))
            dest = model.path + QStringLiteral("/m.wav");
        else if (where == QLatin1String("deep"))
            dest = model.path + QStringLiteral("/capture/m.wav");
        else if (where == QLatin1String("link")) {
            // The link stands beside the bundle, so the destination looks outside by its text and
            // only resolving the link shows that it leads in. The link itself does not disturb the
            // fingerprints checked at the end.
            QVERIFY(QFile::link(model.path + QStringLiteral("/capture"), parent + QStringLiteral("/into")));
            dest = parent + QStringLiteral("/into/m.wav");
        } else if (where == QLatin1String("existing")) {
            dest = parent + QStringLiteral("/e.wav");
            writeBytes(dest, "x");
        } else {
            QDir().mkpath(parent + QStringLiteral("/B.hesk-x"));
            dest = parent + QStringLiteral("/B.hesk-x/m.wav");
        }
        const AudioJobResult result = renderBundleMix(model, model.plan, dest, false, {});
        QCOMPARE(result.ok, accepted);
        if (!accepted)
            QCOMPARE(result.message, QStringLiteral("Choose a new mix file outside the bundle."));
        QVERIFY(verifyBundleFingerprints(model, {}));  // nothing written inside
    }

    void warningsNeedConsent()
    {
        BundleModel model = openBundle({440}, 0.2);
        // The warning is added by hand after opening, so the bundle on disk needs no such effect.
        model.warnings << QStringLiteral("lane0: reverb is preserved but not applied by the mix preview.");
        const QString dest = m_dir.filePath(QStringLiteral("w.wav"));
        QCOMPARE(renderBundleMix(model, model.plan, dest, false, {}).message,
                 QStringLiteral("Review the unapplied effects and enable Preview without those effects first."));
        // The fourth argument is the consent. The same destination works now because the refused
        // render left no file there.
        QVERIFY(renderBundleMix(model, model.plan, dest, true, {}).ok);
    }

    // Every file byte-identical, unknown members and their order kept, only
    // the changed lane's equalizer rewritten, and the reopened copy yields
    // the saved plan.
    void saveCopy()
    {
        const BundleModel model = openBundle({440, 1000}, 0.2, 0.5, [](BundleJson& m, const QString& r) {
            // The manifest is rebuilt with an unknown member in front. zFirst sorts last by name
            // and aLast first, and b stands before a, so any sorting on the way would show in the
            // Python output.
            BundleJson first = BundleJson::parse(R"({"zFirst":{"b":1,"a":2}})");
            for (auto it = m.begin(); it != m.end(); ++it)
                first[it.key()] = it.value();
            // Assigning to an existing member keeps its place. The bundle goes in with schema
            // names that start with "com.", and the copy is expected to carry the "ca." ones in
            // both JSON files.
            first["schema"] = "com.olverin.hesk.recording-bundle";
            m = first;
            m["aLast"] = BundleJson::array({3, 2.5, "x"});
            m["automation"] = {{"effectsPath", "automation/fx.json"}, {"note", "kept"}};
            // Only lane1 starts with an equalizer, at 0.1 seconds; lane0 has just a reverb. The
            // save must therefore add an equalizer to lane0 and leave the one in lane1 alone.
            std::vector<double> g(15, 1.0);
            writeJson(r + "/automation/fx.json",
                      {{"schema", "com.olverin.hesk.recording-automation"}, {"schemaVersion", 1}, {"other", {4, 5}},
                       {"tracks", {{{"targetTrackId", "lane0"}, {"effects", {{{"type", "reverb"}, {"wet", 0.5}}}}},
                                   {{"targetTrackId", "lane1"}, {"effects", {{{"type", "equalizer"}, {"mode", "automation"},
                                     {"events", {{{"timeSeconds", 0.1}, {"action", "setParameters"}, {"parameters", {{"gainsDb", g}}}}}}}}}}}}});
            // A hidden file in a folder of its own, to be found and copied like any other.
            writeBytes(r + "/notes/.hidden", "h");
        });
        QVERIFY(!model.path.isEmpty());
        BundlePlan plan = model.plan;
        plan.clips = {{0, 100}, {200, 450}};
        plan.mix[0].gainDb = -2.5;
        plan.mix[0].mute = true;
        plan.mix[0].eqPoints = boostAt(1);  // lane0 gets a new equalizer
        // The plan counts in milliseconds and the automation file in seconds, so this point must
        // be written as 0.301 and come back as exactly 301.
        plan.mix[0].eqPoints.push_back({301, std::vector<double>(15, -1.0)});
        const QString dest = QFileInfo(model.path).absolutePath() + QStringLiteral("/Copy.HESK");
        const BundleJobResult saved = saveBundleCopy(model, plan, dest, {});
        QVERIFY2(saved.ok, qPrintable(saved.message));
        QCOMPARE(saved.path, dest);
        QCOMPARE(QFileInfo(dest).permissions() & QFile::ExeOther, QFile::ExeOther);

        // The fingerprints list the source's files, so this covers the hidden one too. The two
        // JSON files are skipped because the save rewrites them.
        for (const FileFingerprint& print : model.fingerprints) {
            if (print.path == QLatin1String("manifest.json") || print.path == QLatin1String("automation/fx.json"))
                continue;
            // An unreadable copy becomes an empty digest, which fails the comparison instead of
            // being dereferenced.
            QCOMPARE(sha256OfFile(dest + QLatin1Char('/') + print.path, {}).value_or(QByteArray()), print.sha256);
        }
        // Python reads the copy independently of the bundle's own JSON code, so a mistake shared
        // by that writer and reader cannot hide. Its dictionaries keep the order of the file.
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json,sys; m=json.load(open(sys.argv[1])); a=json.load(open(sys.argv[2]));"
                                     "print(list(m)); print(m['zFirst'], m['aLast'], m['schema'], m['automation']);"
                                     "print(m['sableCrest']); print([t['effects'][-1]['type'] for t in a['tracks']],"
                                     " a['tracks'][0]['effects'][-1]['events'][1]['timeSeconds'], a['schema'], a['other'])"),
                      dest + QStringLiteral("/manifest.json"), dest + QStringLiteral("/automation/fx.json")});
        QVERIFY(python.waitForFinished(30000));
        const QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'));
        // value returns an empty string for a line that is not there, so a failed script shows as
        // a mismatch rather than an index out of range. The saved plan's new member comes after
        // all the old ones.
        QCOMPARE(lines.value(0), QStringLiteral("['zFirst', 'schema', 'schemaVersion', 'status', 'capture', 'tracks', "
                                                "'aLast', 'automation', 'sableCrest']"));
        QCOMPARE(lines.value(1), QStringLiteral("{'b': 1, 'a': 2} [3, 2.5, 'x'] ca.calderwick.hesk.recording-bundle "
                                                "{'effectsPath': 'automation/fx.json', 'note': 'kept'}"));
        // The plan member holds spans, mute, solo and gain but no EQ points; those live in the
        // automation file.
        QCOMPARE(lines.value(2), QStringLiteral("{'schemaVersion': 1, 'timeUnit': 'milliseconds', 'spans': [[0, 100], "
                                                "[200, 450]], 'mix': [{'id': 'lane0', 'mute': True, 'solo': False, "
                                                "'gainDb': -2.5}, {'id': 'lane1', 'mute': False, 'solo': False, "
                                                "'gainDb': 0.0}]}"));
        // lane0's equalizer is looked up as its last effect, since it is added after the reverb.
        // Event 1 is the plan's second point, at 301 ms.
        QCOMPARE(lines.value(3), QStringLiteral("['equalizer', 'equalizer'] 0.301 ca.calderwick.hesk.recording-automation [4, 5]"));

        const BundleJobResult reopened = openRecordingBundle(dest, {});
        QVERIFY2(reopened.ok, qPrintable(reopened.message));
        QCOMPARE(reopened.bundle.plan.clips, plan.clips);
        QCOMPARE(reopened.bundle.plan.mix[0].eqPoints, plan.mix[0].eqPoints);
        // lane1 was not edited, so its points must equal those of the source bundle.
        QCOMPARE(reopened.bundle.plan.mix[1].eqPoints, model.tracks[1].eqPoints);
        QCOMPARE(reopened.bundle.plan.mix[0].gainDb, -2.5);
        QVERIFY(reopened.bundle.plan.mix[0].mute);
    }

    void saveRefusals_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("message");
        const QString outside = QStringLiteral("Choose a new .hesk folder outside this bundle.");
        QTest::newRow("inside") << "inside" << outside;
        QTest::newRow("the bundle itself") << "self" << outside;
        QTest::newRow("through a link into it") << "link" << outside;
        QTest::newRow("no suffix") << "nosuffix" << outside;
        QTest::newRow("exists") << "exists" << outside;
        QTest::newRow("no parent") << "noparent" << outside;
        QTest::newRow("source changed") << "changed" << "Bundle changed or save cancelled. Reopen it.";
    }
    void saveRefusals()
    {
        QFETCH(QString, where);
        QFETCH(QString, message);
        const BundleModel model = openBundle({440}, 0.2);
        const QString parent = QFileInfo(model.path).absolutePath();
        // A destination that would be accepted. Each row then spoils one thing; "changed" keeps
        // this path and alters the source instead, so only the source can cause that refusal.
        QString dest = parent + QStringLiteral("/C.hesk");
        if (where == QLatin1String("inside"))
            dest = model.path + QStringLiteral("/x/C.hesk");
        else if (where == QLatin1String("self"))
            dest = model.path;
        else if (where == QLatin1String("link")) {
            QFile::link(model.path, parent + QStringLiteral("/in"));
            dest = parent + QStringLiteral("/in/C.hesk");
        } else if (where == QLatin1String("nosuffix"))
            dest = parent + QStringLiteral("/C");
        else if (where == QLatin1String("exists"))
            QDir().mkpath(dest);
        else if (where == QLatin1String("noparent"))
            dest = parent + QStringLiteral("/none/C.hesk");
        else if (where == QLatin1String("changed"))
            writeBytes(model.path + QStringLiteral("/capture/take.wav"), "changed");
        const BundleJobResult result = saveBundleCopy(model, model.plan, dest, {});
        QCOMPARE(result.message, message);
        // Refusals must also clean up, so the parent is searched for hidden staging names whatever
        // the reason was.
        const QStringList left = QDir(parent).entryList({QStringLiteral(".sablecrest-*")}, QDir::AllEntries | QDir::Hidden);
        QCOMPARE(left, QStringList());
    }

    // Cancelling while a large file is copied leaves neither the staging
    // folder nor the destination.
    void cancelDuringCopy()
    {
        const BundleModel model = openBundle({440}, 0.2, 0.5, [](BundleJson&, const QString& r) {
            QFile big(r + QStringLiteral("/big.bin"));
            // Resizing makes a 419,430,400-byte file without writing its data. It is quick to
            // create but slow enough to copy that the cancel can land in the middle.
            if (big.open(QIODevice::WriteOnly))
                big.resize(qint64(400) * 1048576);
        });
        QVERIFY(!model.path.isEmpty());
        const QString parent = QFileInfo(model.path).absolutePath();
        const QString dest = parent + QStringLiteral("/C.hesk");
        const CancelToken token = makeCancelToken();
        // The copy runs on its own thread so that this one can watch for the staging folder. The
        // lambda refers to local variables, which must outlive the job.
        auto job = std::async(std::launch::async, [&] { return saveBundleCopy(model, model.plan, dest, token); });
        QElapsedTimer waited;
        waited.start();
        bool staged = false;
        // Ends when big.bin appears in the staging folder, when the job finishes early, or after
        // 60 seconds. Waiting for the file itself, not just its folder, puts the cancel inside the
        // copying.
        while (!staged && waited.elapsed() < 60000
               && job.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            const QStringList found = QDir(parent).entryList({QStringLiteral(".sablecrest-bundle-*")},
                                                             QDir::Dirs | QDir::Hidden);
            staged = !found.isEmpty() && QFileInfo::exists(parent + QLatin1Char('/') + found[0] + "/big.bin");
        }
        token->store(true);
        // The job is collected before any QVERIFY, since one that failed would return from the
        // test while the copy was still running.
        const BundleJobResult result = job.get();
        // Fails if the copy ended before it was seen, so the test cannot pass without having
        // cancelled a running copy.
        QVERIFY(staged);
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("Bundle copy cancelled."));
        QVERIFY(!QFileInfo::exists(dest));
        QCOMPARE(QDir(parent).entryList({QStringLiteral(".sablecrest-*")}, QDir::AllEntries | QDir::Hidden),
                 QStringList());
    }

    // Someone who may write the destination's folder puts a link at every
    // staging name there as soon as it appears: to a file elsewhere over the
    // mix's staging file, and to a folder elsewhere for the EQ stage folder
    // and the bundle copy's folder. Nothing is written, read, given a mode
    // or published through a link: the file and the folder elsewhere stay
    // as they were, and the route refuses, as its staging name no longer
    // holds what it made.
    void linkAtEveryStagingName_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("swaps");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("hardLink");  // another name of the file elsewhere, not a link to it
        const QString unpublished = QStringLiteral("Cannot publish the new mix without replacing a file.");
        // A mix expects two swaps even without an equalised lane, and a bundle copy one. A route
        // that gains or loses a staging name needs its number changed here.
        QTest::newRow("mix") << "mix" << 2 << unpublished << false;
        QTest::newRow("mix, another name of the file") << "mix" << 2 << unpublished << true;
        QTest::newRow("equalised mix") << "equalised mix" << 2 << unpublished << false;
        QTest::newRow("bundle copy") << "copy" << 1
                                     << QStringLiteral("Bundle destination already exists or publication failed.")
                                     << false;
    }
    void linkAtEveryStagingName()
    {
        QFETCH(QString, route);
        QFETCH(int, swaps);
        QFETCH(QString, refusal);
        QFETCH(bool, hardLink);
        const BundleModel model = openBundle({1250, 440}, 0.1, 1.0);
        QVERIFY(!model.path.isEmpty());
        BundlePlan plan = model.plan;
        if (route == QLatin1String("equalised mix"))
            plan.mix[0].eqPoints = boostAt(0);
        // openBundle has just raised the count, so this folder lies beside the current bundle and
        // is new for each row.
        const QString folder = m_dir.filePath(QStringLiteral("%1/out").arg(m_count));
        QVERIFY(QDir().mkpath(folder));
        const OutsideFiles outside(m_dir.filePath(QStringLiteral("%1/outside").arg(m_count)));
        const bool copy = route == QLatin1String("copy");
        const QString target = folder + (copy ? QStringLiteral("/Copy.hesk") : QStringLiteral("/mix.wav"));
        QString message;
        {
            // The watch is in place before the job starts, because the staging names exist only
            // while it runs, and the block ends it before the results are checked.
            StagingSwapWatch watch(folder, outside.file, outside.folder, outside.scratch, hardLink);
            QVERIFY(watch.valid());
            watch.holdOpensUntilSwapped();
            message = copy ? saveBundleCopy(model, plan, target, {}).message
                           : renderBundleMix(model, plan, target, false, {}).message;
            // Proves that each expected staging name was really replaced; without this, files left
            // unchanged might only mean that no swap took place.
            QCOMPARE(watch.swaps(), swaps);
        }
        QVERIFY(outside.unchanged());
        QCOMPARE(message, refusal);
        QVERIFY(!QFileInfo::exists(target));
        // The name put at the staging file's stays where it was put.
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(outside.file).constData(), &info), 0);
        // A hard link left at the staging name is a second name for the file, so the count is 2. A
        // symbolic link does not add to the count, so it stays 1.
        QCOMPARE(info.st_nlink, nlink_t(hardLink ? 2 : 1));
        QVERIFY(verifyBundleFingerprints(model, {}));
    }
};

// A QCoreApplication is enough for the child processes started through QProcess, so these tests
// need no display either.
QTEST_GUILESS_MAIN(BundleMixSaveTest)
#include "tst_bundle_mix_save.moc"
