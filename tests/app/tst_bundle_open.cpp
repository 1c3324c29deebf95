// Opening recording bundles: every refusal of the opener in its order, the
// lanes it builds, the EQ automation document, the persisted plan and the
// plan rules.

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "audio/audio_job.h"
#include "bundle/bundle_format.h"
#include "bundle/bundle_open.h"
#include "bundle/cdg_renderer.h"
#include "bundle_fixtures.h"
#include "core/admission.h"

using namespace sablecrest;
using namespace fixtures;

using Mutation = std::function<void(BundleJson& manifest, const QString& root)>;
// QTest keeps the cells of a data table as meta types, so this declaration is what lets a mutation
// be a column for addColumn and be read back with QFETCH.
Q_DECLARE_METATYPE(Mutation)
// Sets up a stand-in for ffmpeg in the bundle at the root: the body of its
// script, which may run the real tool; empty for none (ffmpeg missing).
using FakeFfmpeg = std::function<QByteArray(const QString& root, const QString& ffmpeg)>;
// Lets waveformStageFailures carry the script maker in its table. The maker is called per row,
// because the paths it quotes are known only once the bundle exists.
Q_DECLARE_METATYPE(FakeFfmpeg)

namespace {

// Builds one equalizer effect with an event per pair of seconds and gain. The events keep the
// order given, so a caller can also write unordered or out-of-range automation.
BundleJson equalizer(const std::vector<std::pair<double, double>>& events)
{
    BundleJson list = BundleJson::array();
    for (const auto& [seconds, gain] : events) {
        BundleJson gains = BundleJson::array();
        // An event carries 15 bands. Only index 8 gets the gain, which is the band
        // automationOnOpen reads back to see that the values land in place.
        for (int i = 0; i < 15; ++i)
            gains.push_back(i == 8 ? gain : 0.0);
        // These three members are the whole event: parseEqAutomation refuses one with a fourth, so
        // adding a member here would turn each modeled lane into a preserved one.
        list.push_back(BundleJson::object(
            {{"timeSeconds", seconds}, {"action", "setParameters"}, {"parameters", {{"gainsDb", gains}}}}));
    }
    return BundleJson::object({{"type", "equalizer"}, {"mode", "automation"}, {"events", list}});
}

// Points the manifest at an automation document with a valid schema and version, so a refusal that
// follows comes from the targets passed in. It replaces an automation member the manifest may
// already have.
void useAutomation(BundleJson& manifest, const QString& root, const BundleJson& targets)
{
    manifest["automation"] = BundleJson::object({{"effectsPath", "automation/effects.json"}});
    writeJson(root + QStringLiteral("/automation/effects.json"),
              BundleJson::object({{"schema", "com.olverin.hesk.recording-automation"},
                                  {"schemaVersion", 1},
                                  {"tracks", targets}}));
}

// Gives a persisted plan with exactly the four members the opener knows. Rows that need another
// fault change the result afterwards, such as a fifth member or a different time unit.
BundleJson plan(const BundleJson& spans, const BundleJson& mix)
{
    return BundleJson::object({{"schemaVersion", 1}, {"timeUnit", "milliseconds"}, {"spans", spans}, {"mix", mix}});
}

// A track with nothing but its id set, for the tests that call the plan and automation rules
// directly and need no media on disk.
BundleTrack lane(const QString& id)
{
    BundleTrack track;
    track.id = id;
    return track;
}

// The gain is a JSON value rather than a number so that a row can pass the string "3" and reach
// the type check. The other members stay valid.
BundleJson mixEntry(const std::string& id, BundleJson gain = 0)
{
    return BundleJson::object({{"gainDb", gain}, {"id", id}, {"mute", false}, {"solo", false}});
}

}  // namespace

// Tests the opener against real folders on disk. The media is made once in initTestCase and copied
// into a new bundle for each case, so a mutation can damage its own bundle without touching the
// next one. Most cases call openRecordingBundle and compare its message or model; the parser and
// plan rules are called directly. Some cases swap ffmpeg by changing PATH, which is process-wide
// and is put back by cleanup.
class BundleOpenTest : public QObject {
    Q_OBJECT

private:
    // Holds the media, bundles and tool folders, and removes them when the test object is
    // destroyed.
    QTemporaryDir m_dir;
    QString m_capture;
    QString m_mp3;
    // The PATH from before the first test. fakeFfmpeg appends it and cleanup restores it, so it
    // must be saved before either runs.
    QByteArray m_path;
    // Shared by makeBundle and fakeFfmpeg and raised before each use, so no two cases get the same
    // folder.
    int m_count = 0;

    // Puts a folder first on PATH holding an ffmpeg script with `body`; with
    // an empty body the folder holds only ffprobe and is all of PATH.
    void fakeFfmpeg(const QByteArray& body)
    {
        const QString dir = m_dir.filePath(QStringLiteral("tools%1").arg(++m_count));
        QDir().mkpath(dir);
        // Looks ffprobe up while PATH is still the usual one. Having it in the folder means that
        // the empty-body case lacks ffmpeg alone and does not fail for want of ffprobe.
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("ffprobe")), dir + QStringLiteral("/ffprobe")));
        if (!body.isEmpty()) {
            QVERIFY(writeBytes(dir + QStringLiteral("/ffmpeg"), "#!/bin/sh\n" + body + "\n"));
            // A script without the execute bit would be passed over in the PATH search, and the
            // real ffmpeg further along would be run instead.
            QVERIFY(QFile::setPermissions(dir + QStringLiteral("/ffmpeg"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        // With a body, the old PATH follows the folder so that the script still finds commands
        // such as dd and touch. With none, leaving it out is what hides the installed ffmpeg.
        qputenv("PATH", body.isEmpty() ? dir.toLocal8Bit() : dir.toLocal8Bit() + ':' + m_path);
    }

    // A two-lane bundle (440 Hz and 1,000 Hz, 0.5 s) changed by `mutate`.
    QString makeBundle(const Mutation& mutate, const QString& name = QStringLiteral("Take.hesk"))
    {
        // The counter goes into a parent folder, as in 7/Take.hesk, so the bundle's own name stays
        // exactly as asked. folderRules depends on that, since the suffix decides whether the
        // folder is accepted.
        const QString root = m_dir.filePath(QString::number(++m_count) + QLatin1Char('/') + name);
        QDir().mkpath(root + QStringLiteral("/capture"));
        // Copied before the mutation runs, so a mutation can overwrite the capture with other
        // audio.
        QFile::copy(m_capture, root + QStringLiteral("/capture/take.wav"));
        BundleJson manifest = bundleManifest(2);
        if (mutate)
            mutate(manifest, root);
        // Written last, since the mutation edits the manifest in memory. An unmutated bundle thus
        // holds two files, this one and the capture, which the rows that count files and entries
        // build on.
        writeJson(root + QStringLiteral("/manifest.json"), manifest);
        return root;
    }

private slots:
    // Qt Test runs this after each test function and each data row, also after a failure, so a
    // fake ffmpeg cannot leak into the next case.
    void cleanup() { qputenv("PATH", m_path); }

    void initTestCase()
    {
        m_path = qgetenv("PATH");
        m_capture = m_dir.filePath(QStringLiteral("capture.wav"));
        QVERIFY(writeCaptureWav(m_capture, {440, 1000}, 0.5));
        m_mp3 = m_dir.filePath(QStringLiteral("original.mp3"));
        // The tone lasts 0.7 s against 0.5 s for the capture. The difference lets
        // originalMediaLanes see that the bundle's duration follows the longer lane.
        QVERIFY(runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=300:duration=0.7"), QStringLiteral("-c:a"),
                           QStringLiteral("libmp3lame"), m_mp3}));
    }

    // Each row puts a fault into a good two-lane bundle and gives the exact message expected.
    // Where a row breaks more than one rule, the message also fixes which check comes first.
    void refusals_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("message");
        // Taking a Mutation parameter turns each lambda into the column's type, which a bare
        // lambda streamed into the row would not match. The text is decoded as UTF-8 because some
        // messages hold characters outside ASCII, such as the dash in 1–16.
        auto row = [](const char* name, Mutation m, const char* message) {
            QTest::newRow(name) << m << QString::fromUtf8(message);
        };
        row("schema", [](BundleJson& m, const QString&) { m["schema"] = "other"; }, "Unsupported Hesk bundle schema.");
        // The text "1" does not pass for the number 1.
        row("schemaVersion string", [](BundleJson& m, const QString&) { m["schemaVersion"] = "1"; },
            "Unsupported Hesk bundle schema.");
        row("status recording", [](BundleJson& m, const QString&) { m["status"] = "recording"; },
            "Finish or repair this recording in Hesk before editing it.");
        // The link leads to a file within the same bundle and is refused all the same: being a
        // link is enough, wherever it points.
        row("link inside", [](BundleJson&, const QString& r) { QFile::link(r + "/capture/take.wav", r + "/l.wav"); },
            "Bundle contains links, special files or too many entries.");
        // 1,022 folders plus capture, take.wav and manifest.json make 1,025 entries. Folders are
        // used because they leave the file count at two, so the file bound cannot be what refuses.
        row("1,025 entries", [](BundleJson&, const QString& r) { for (int i = 0; i < 1022; ++i) QDir().mkdir(r + "/d" + QString::number(i)); },
            "Bundle contains links, special files or too many entries.");
        // 511 files plus the capture and the manifest make 513. With two folders that is 515
        // entries, well under the entry bound. opensTwoLaneBundle covers the accepted side with
        // 512.
        row("513 files", [](BundleJson&, const QString& r) { for (int i = 0; i < 511; ++i) writeBytes(r + "/f/" + QString::number(i), "x"); },
            "Bundle exceeds 512 files / 8 GiB bounds.");
        // The suffix of this path is matched by case, unlike that of the bundle folder. No such
        // file is written, so the message also shows that the path is judged before it is read.
        row("effectsPath upper-case JSON", [](BundleJson& m, const QString&) { m["automation"] = {{"effectsPath", "automation/fx.JSON"}}; },
            "Automation must be a JSON file inside automation/.");
        // The path is well formed here, so the opener gets as far as reading the file and reports
        // that it cannot.
        row("automation missing", [](BundleJson& m, const QString&) { m["automation"] = {{"effectsPath", "automation/fx.json"}}; },
            "Bundle JSON is unreadable or exceeds 1 MiB.");
        row("automation schema", [](BundleJson& m, const QString& r) {
                m["automation"] = {{"effectsPath", "automation/fx.json"}};
                writeJson(r + "/automation/fx.json", {{"schema", "x"}, {"schemaVersion", 1}, {"tracks", BundleJson::array()}}); },
            "Unsupported automation schema.");
        // The entries are empty objects without a role or path. The expected message therefore
        // requires the count to be checked before an entry is examined; the rows with 33 tracks
        // and 33 effects work the same way.
        row("129 assets", [](BundleJson& m, const QString&) { m["originalAssets"] = BundleJson(std::vector<BundleJson>(129, BundleJson::object())); },
            "Too many original assets.");
        row("asset missing", [](BundleJson& m, const QString&) { m["originalAssets"] = {{{"role", "other"}, {"bundlePath", "none.bin"}}}; },
            "An original asset is missing or outside the package.");
        // The file is one whole 24-byte packet, so its size is fine. Two entries count as two
        // sources even though they name the same file.
        row("two CDG", [](BundleJson& m, const QString& r) {
                writeBytes(r + "/g.cdg", QByteArray(24, '\0'));
                m["originalAssets"] = {{{"role", "karaoke-cdg"}, {"bundlePath", "g.cdg"}}, {{"role", "karaoke-cdg"}, {"bundlePath", "g.cdg"}}}; },
            "Choose bundles with one CDG display source.");
        // One byte more than a 24-byte packet, so the length is not a whole number of packets.
        row("CDG 25 bytes", [](BundleJson& m, const QString& r) {
                writeBytes(r + "/g.cdg", QByteArray(25, '\0'));
                m["originalAssets"] = {{{"role", "karaoke-cdg"}, {"bundlePath", "g.cdg"}}}; },
            "CDG packets are invalid or over 64 MiB.");
        row("33 tracks", [](BundleJson& m, const QString&) { m["tracks"] = BundleJson(std::vector<BundleJson>(33, BundleJson::object())); },
            "Too many capture channels.");
        row("capture missing", [](BundleJson& m, const QString&) { m["capture"]["path"] = "capture/none.wav"; }, "Dry capture is missing.");
        // The manifest claims three channels while the WAV has two.
        row("channelCount wrong", [](BundleJson& m, const QString&) { m["capture"]["channelCount"] = 3; },
            "Capture channel facts do not match the audio.");
        // The flag must be a JSON boolean; the number 1 is not read as true, and a missing flag
        // gets no default.
        row("captured 1", [](BundleJson& m, const QString&) { m["tracks"][1]["captured"] = 1; }, "Capture availability must be explicit.");
        row("captured missing", [](BundleJson& m, const QString&) { m["tracks"][1].erase("captured"); }, "Capture availability must be explicit.");
        row("id empty", [](BundleJson& m, const QString&) { m["tracks"][0]["id"] = ""; }, "Invalid track identity.");
        row("id line feed", [](BundleJson& m, const QString&) { m["tracks"][0]["id"] = "a\nb"; }, "Invalid track identity.");
        row("duplicate id", [](BundleJson& m, const QString&) { m["tracks"][1]["id"] = "lane0"; }, "Duplicate track identity.");
        // Ordinals must be whole numbers: 2.5 is neither rounded nor cut to 2.
        row("ordinal 2.5", [](BundleJson& m, const QString&) { m["tracks"][1]["ordinal"] = 2.5; }, "Capture channel ordinals are ambiguous.");
        row("ordinal string", [](BundleJson& m, const QString&) { m["tracks"][1]["ordinal"] = "1"; }, "Capture channel ordinals are ambiguous.");
        // A floating 0.0 is a whole number and equals the first lane's 0, so the clash is found by
        // value and not by JSON type.
        row("ordinals 0 and 0.0", [](BundleJson& m, const QString&) { m["tracks"][1]["ordinal"] = 0.0; }, "Capture channel ordinals are ambiguous.");
        // 2147483648 is one above the largest 32-bit int. The track is uncaptured, so the range
        // rule holds even for a lane without audio; opensTwoLaneBundle accepts 2147483647 on such
        // a lane.
        row("ordinal above int range", [](BundleJson& m, const QString&) {
                m["tracks"].push_back({{"id", "x"}, {"captured", false}, {"ordinal", 2147483648.0}}); },
            "Capture channel ordinals are ambiguous.");
        // The capture has channels 0 and 1, so ordinal 2 is the first one outside it. This applies
        // to captured lanes; laneWaveforms opens an uncaptured one with ordinal 40.
        row("ordinal outside layout", [](BundleJson& m, const QString&) { m["tracks"][1]["ordinal"] = 2; },
            "Capture track points outside its channel layout.");
        row("no tracks", [](BundleJson& m, const QString&) { m["tracks"] = BundleJson::array(); }, "Bundle needs 1–16 audio tracks.");
        // Both lanes are still listed, so the track count is fine, but none has audio to give the
        // bundle a duration.
        row("nothing captured", [](BundleJson& m, const QString&) { m["tracks"][0]["captured"] = false; m["tracks"][1]["captured"] = false; },
            "No usable audio within the 12-hour duration limit.");
        // The ids t0 to t128 all differ, which keeps the duplicate rule out of the way and leaves
        // the count as the fault.
        row("129 targets", [](BundleJson& m, const QString& r) {
                BundleJson t = BundleJson::array();
                for (int i = 0; i < 129; ++i) t.push_back({{"targetTrackId", "t" + std::to_string(i)}, {"effects", BundleJson::array()}});
                useAutomation(m, r, t); },
            "Too many automation targets.");
        row("duplicate target", [](BundleJson& m, const QString& r) {
                useAutomation(m, r, {{{"targetTrackId", "lane0"}, {"effects", BundleJson::array()}}, {{"targetTrackId", "lane0"}, {"effects", BundleJson::array()}}}); },
            "Ambiguous automation track identity.");
        row("33 effects", [](BundleJson& m, const QString& r) {
                useAutomation(m, r, {{{"targetTrackId", "lane0"}, {"effects", BundleJson(std::vector<BundleJson>(33, BundleJson::object()))}}}); },
            "Too many effect types.");
        // An unknown plan member is refused rather than dropped, whereas opensTwoLaneBundle
        // accepts an unknown member at the top of the manifest.
        row("plan fifth member", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 400}}, {mixEntry("lane0"), mixEntry("lane1")}); m["sableCrest"]["x"] = BundleJson::object(); },
            "Unknown Sablecrest edit-plan settings are read only in this version.");
        row("plan time unit", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 400}}, {mixEntry("lane0"), mixEntry("lane1")}); m["sableCrest"]["timeUnit"] = "seconds"; },
            "Unsupported Sablecrest edit plan.");
        // Clip bounds are whole milliseconds, so a half is refused instead of rounded.
        row("span 100.5", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{100.5, 200}}, {mixEntry("lane0"), mixEntry("lane1")}); },
            "Invalid persisted clip.");
        // One entry for two lanes. The array is spelled out because a brace list around a single
        // JSON value can be taken for the value itself.
        row("mix count", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 400}}, BundleJson::array({mixEntry("lane0")})); },
            "Persisted mix does not match the bundle tracks.");
        row("mix extra member", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 400}}, {mixEntry("lane0"), mixEntry("lane1")}); m["sableCrest"]["mix"][1]["pan"] = 0; },
            "Unknown track-mix settings are read only in this version.");
        row("gain string", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 400}}, {mixEntry("lane0", "3"), mixEntry("lane1")}); },
            "Invalid persisted track mix.");
        // A clip of 5 ms, under the 10 ms that must be kept.
        row("span 0-5", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 5}}, {mixEntry("lane0"), mixEntry("lane1")}); },
            "Keep 10 ms to 12 hours in at most 64 clips.");
        // 20,000 ms is a legal length for a plan but lies past the end of a source of about 500
        // ms, so this reaches the extent check.
        row("span past source", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 20000}}, {mixEntry("lane0"), mixEntry("lane1")}); },
            "Invalid bundle clip extent.");
        row("gain 13", [](BundleJson& m, const QString&) { m["sableCrest"] = plan({{0, 400}}, {mixEntry("lane0", 13), mixEntry("lane1")}); },
            "Invalid track gain or EQ count.");
    }
    void refusals()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, message);
        const BundleJobResult result = openRecordingBundle(makeBundle(mutate), {});
        QVERIFY(!result.ok);
        QCOMPARE(result.message, message);
        // A refused open must not hand back a path that a caller could take for an opened bundle.
        QVERIFY(result.bundle.path.isEmpty());
    }

    void folderRules()
    {
        const QString plain = makeBundle({}, QStringLiteral("Take"));
        QCOMPARE(openRecordingBundle(plain, {}).message, QStringLiteral("Open a .hesk folder bundle."));
        const QString real = makeBundle({});
        // The link has a proper .hesk name and leads to a bundle that is otherwise good, so being
        // a link is the sole reason to refuse it.
        const QString link = m_dir.filePath(QStringLiteral("Link.hesk"));
        QVERIFY(QFile::link(real, link));
        QCOMPARE(openRecordingBundle(link, {}).message, QStringLiteral("Open a .hesk folder bundle."));
        // The token is set before the call, so the open has to notice it on its own; the bundle
        // itself has no fault.
        const CancelToken cancelled = makeCancelToken();
        cancelled->store(true);
        QCOMPARE(openRecordingBundle(real, cancelled).message, QStringLiteral("Bundle opening cancelled."));
        // The folder suffix is accepted in either case.
        const BundleJobResult upper = openRecordingBundle(makeBundle({}, QStringLiteral("Take.HESK")), {});
        QVERIFY2(upper.ok, qPrintable(upper.message));
    }

    // The accepted side of several bounds in one bundle: 510 added files and the two usual ones
    // reach exactly 512, and the idle lane's ordinal is the largest int.
    void opensTwoLaneBundle()
    {
        const BundleJobResult result = openRecordingBundle(makeBundle([](BundleJson& m, const QString& r) {
            // 512 files in all, an unknown member, an uncaptured lane at the top of the int range
            for (int i = 0; i < 510; ++i)
                writeBytes(r + "/f/" + QString::number(i), "x");
            m["zExtra"] = {1, 2};
            m["tracks"].push_back({{"id", "idle"}, {"captured", false}, {"ordinal", 2147483647}});
        }), {});
        QVERIFY2(result.ok, qPrintable(result.message));
        const BundleModel& model = result.bundle;
        QCOMPARE(model.fingerprints.size(), std::size_t(512));
        QCOMPARE(model.effectsPath, QStringLiteral("automation/effects.json"));
        QCOMPARE(model.tracks.size(), std::size_t(3));
        QCOMPARE(model.tracks[1].channel, 1);
        // A lane without audio keeps its ordinal as channel, though the capture has no such
        // channel. Code that reads samples must look at available first.
        QCOMPARE(model.tracks[2].channel, 2147483647);
        QVERIFY(!model.tracks[2].available);
        // Allows 2 ms for the decoder's idea of the length; the clip below is compared with the
        // model's own duration and so needs no slack.
        QVERIFY(qAbs(model.durationMs - 500) <= 2);
        // Without a persisted plan, the open supplies a single clip over the whole duration.
        QCOMPARE(model.plan.clips, (EditList{{0, model.durationMs}}));
        QCOMPARE(model.tracks[0].peaks.size(), 2048);
        QVERIFY(!model.cdg);
    }

    // Original media becomes lanes placed before the capture lanes, while the CDG asset becomes
    // the display source and gets no lane.
    void originalMediaLanes()
    {
        const QString mp3 = m_mp3;
        const BundleJobResult result = openRecordingBundle(makeBundle([mp3](BundleJson& m, const QString& r) {
            QFile::copy(mp3, r + "/original/a.mp3");
            QDir().mkpath(r + "/original");
            QFile::copy(mp3, r + "/original/a.mp3");
            writeBytes(r + "/g.cdg", cdgPacket(1, {15}));
            // Both media entries name the same file and still give two lanes, the second with the
            // suffix -2 on its id.
            m["originalAssets"] = {{{"role", "karaoke-audio"}, {"bundlePath", "original/a.mp3"}, {"fileName", "A"}},
                                   {{"role", "karaoke-cdg"}, {"bundlePath", "g.cdg"}},
                                   {{"role", "karaoke-video"}, {"bundlePath", "original/a.mp3"}, {"fileName", "V"}}};
            m["tracks"].push_back({{"id", "karaoke-main"}, {"captured", false}, {"ordinal", 5}});
        }), {});
        QVERIFY2(result.ok, qPrintable(result.message));
        const BundleModel& model = result.bundle;
        // Two originals and two capture lanes. The manifest lists a third track, karaoke-main, and
        // the total of four shows that it gets no lane here.
        QCOMPARE(model.tracks.size(), std::size_t(4));
        QCOMPARE(model.tracks[0].id, QStringLiteral("karaoke-original"));
        QCOMPARE(model.tracks[1].id, QStringLiteral("karaoke-original-2"));
        QCOMPARE(model.tracks[1].name, QStringLiteral("V"));
        // An original is not one channel of the capture, so its channel is -1. laneWaveforms
        // passes that value on to buildWaveform.
        QCOMPARE(model.tracks[0].channel, -1);
        QCOMPARE(model.cdgPath, QStringLiteral("g.cdg"));
        QVERIFY(model.cdg && model.cdg->position() == 1);
        // The capture alone would give about 500 ms, so this passes only if the 0.7 s original
        // counts; the bound leaves 10 ms of slack.
        QVERIFY(model.durationMs >= 690);
    }

    // The rows vary sample format, channel count and lane order. Orders such as 2, 0, 1 and gaps
    // such as 0, 2 reveal code that takes a lane's position for its channel number.
    void laneWaveforms_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QList<int>>("ordinals");
        QTest::addColumn<bool>("original");
        QTest::newRow("16-bit WAV, lanes out of channel order") << "pcm_s16le" << "wav" << 3 << QList<int>{2, 0, 1} << true;
        QTest::newRow("24-bit WAV") << "pcm_s24le" << "wav" << 3 << QList<int>{0, 2} << false;
        QTest::newRow("float WAV") << "pcm_f32le" << "wav" << 2 << QList<int>{1, 0} << false;
        QTest::newRow("64-bit float WAV") << "pcm_f64le" << "wav" << 2 << QList<int>{0, 1} << false;
        QTest::newRow("FLAC") << "flac" << "flac" << 4 << QList<int>{3, 1, 0, 2} << false;
        QTest::newRow("one lane") << "pcm_s16le" << "wav" << 2 << QList<int>{1} << false;
    }
    void laneWaveforms()
    {
        // Every lane's waveform is the one the waveform job gives for its
        // channel of the source, however the open decodes the lanes.
        QFETCH(QString, codec);
        QFETCH(QString, suffix);
        QFETCH(int, channels);
        QFETCH(QList<int>, ordinals);
        QFETCH(bool, original);
        const QString capture = QStringLiteral("capture/take.") + suffix;
        const QString mp3 = m_mp3;
        // Capturing by reference is sound because makeBundle calls the mutation before it returns.
        const QString root = makeBundle([&](BundleJson& m, const QString& r) {
            // Each channel gets its own tone, 300, 470, 640 Hz and so on, so that peaks taken from
            // the wrong channel differ from the expected ones.
            QList<int> frequencies;
            for (int c = 0; c < channels; ++c)
                frequencies << 300 + 170 * c;
            QVERIFY(writeCaptureWav(r + QLatin1Char('/') + capture, frequencies, 1.0, 0.3, codec));
            m["capture"] = {{"path", capture.toStdString()}, {"channelCount", channels}};
            m["tracks"] = BundleJson::array();
            for (int ordinal : ordinals)
                m["tracks"].push_back({{"id", "ch" + std::to_string(ordinal)}, {"captured", true}, {"ordinal", ordinal}});
            m["tracks"].push_back({{"id", "spare"}, {"captured", false}, {"ordinal", 40}});
            if (original) {
                // Two assets naming one file: two lanes of the same waveform.
                QDir().mkpath(r + "/original");
                QVERIFY(QFile::copy(mp3, r + "/original/a.mp3"));
                m["originalAssets"] = {{{"role", "karaoke-audio"}, {"bundlePath", "original/a.mp3"}},
                                       {{"role", "karaoke-video"}, {"bundlePath", "original/a.mp3"}}};
            }
        });
        const BundleJobResult result = openRecordingBundle(root, {});
        QVERIFY2(result.ok, qPrintable(result.message));
        // The added 1 is the spare lane, and the 2 are the lanes of the two original assets. With
        // three ordinals and originals that makes six.
        QCOMPARE(result.bundle.tracks.size(), std::size_t(ordinals.size() + 1 + (original ? 2 : 0)));
        for (const BundleTrack& lane : result.bundle.tracks) {
            if (!lane.available) {
                QVERIFY(lane.peaks.isEmpty());
                continue;
            }
            const QString source = root + QLatin1Char('/') + lane.path;
            // Builds the waveform again from the source on its own, with the file's hash and the
            // lane's channel, as the reference. The comparison below is exact, so a joint decode
            // must give the very same peaks.
            const AudioJobResult alone =
                buildWaveform(source, sha256OfFile(source, {}).value_or(QByteArray()), {}, lane.channel);
            QVERIFY2(alone.ok, qPrintable(alone.message));
            QCOMPARE(lane.durationMs, alone.durationMs);
            QCOMPARE(lane.peaks, alone.peaks);
        }
    }

    // These bundles pass the manifest checks and fail at or after the decoding of waveforms. The
    // expected messages show that a lane's failure starts with the lane's name, while a change to
    // the bundle as a whole has no such prefix.
    void waveformStageFailures_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<FakeFfmpeg>("ffmpeg");
        QTest::addColumn<QString>("message");
        const Mutation none = [](BundleJson&, const QString&) {};
        // Hands the call on unchanged: exec lets ffmpeg replace the shell, so its exit status is
        // what the caller sees, and the quoted "$@" keeps arguments with spaces whole.
        const FakeFfmpeg real = [](const QString&, const QString& ffmpeg) { return "exec '" + ffmpeg.toUtf8() + "' \"$@\""; };
        QTest::newRow("ffmpeg missing") << none << FakeFfmpeg([](const QString&, const QString&) { return QByteArray(); })
                                        << "Lane 0: FFmpeg is needed to build waveforms.";
        QTest::newRow("decoder fails") << none << FakeFfmpeg([](const QString&, const QString&) { return QByteArray("exit 1"); })
                                       << "Lane 0: Could not decode a waveform for this file.";
        // The message must name Lane 1, so a joint decode that fails cannot simply be blamed on
        // the first lane. The space that ends the first pattern keeps it from matching channels
        // such as c10.
        QTest::newRow("second lane's channel fails")
            << none << FakeFfmpeg([](const QString&, const QString& ffmpeg) {
                   // Fails a decode that takes channel 1 alone, and any decode of several lanes at once.
                   return "case \"$*\" in *'pan=mono|c0=c1 '*|*'pan=2c'*) exit 1;; esac\nexec '" + ffmpeg.toUtf8()
                          + "' \"$@\"";
               })
            << "Lane 1: Could not decode a waveform for this file.";
        // Overwrites one byte at offset 5000 before decoding. conv=notrunc keeps the rest of the
        // file and its length, so the change must be found by more than the size.
        QTest::newRow("capture rewritten while decoding")
            << none << FakeFfmpeg([](const QString& root, const QString& ffmpeg) {
                   return "printf x | dd of='" + root.toUtf8() + "/capture/take.wav' bs=1 seek=5000 conv=notrunc 2>/dev/null\n"
                          + "exec '" + ffmpeg.toUtf8() + "' \"$@\"";
               })
            << "Lane 0: The source changed while decoding. Reopen it.";
        // Leaves the capture alone and adds a file, so each lane decodes well and the bundle check
        // at the end is what refuses.
        QTest::newRow("file added while decoding")
            << none << FakeFfmpeg([](const QString& root, const QString& ffmpeg) {
                   return "touch '" + root.toUtf8() + "/late.txt'\nexec '" + ffmpeg.toUtf8() + "' \"$@\"";
               })
            << "Bundle changed while opening. Reopen it.";
        // The WAV and channelCount both have 33 channels, so ordinal 32 passes the layout check.
        // The waveform job then refuses it, and the prefix High shows that the track's name is
        // used rather than its id.
        QTest::newRow("channel 32 after a good lane")
            << Mutation([](BundleJson& m, const QString& r) {
                   QList<int> frequencies;
                   for (int c = 0; c < 33; ++c)
                       frequencies << 200 + 50 * c;
                   QVERIFY(writeCaptureWav(r + "/capture/take.wav", frequencies, 0.2));
                   m["capture"]["channelCount"] = 33;
                   m["tracks"][1] = {{"id", "high"}, {"name", "High"}, {"captured", true}, {"ordinal", 32}};
               })
            << real << "High: Invalid waveform channel.";
    }
    void waveformStageFailures()
    {
        QFETCH(Mutation, mutate);
        QFETCH(FakeFfmpeg, ffmpeg);
        QFETCH(QString, message);
        const QString root = makeBundle(mutate);
        // The arguments are evaluated before PATH changes, so the script gets the real ffmpeg's
        // full path and does not call itself. The canonical root makes the script touch the bundle
        // by its resolved path even if the temporary folder is reached through a link.
        fakeFfmpeg(ffmpeg(QFileInfo(root).canonicalFilePath(), QStandardPaths::findExecutable(QStringLiteral("ffmpeg"))));
        const BundleJobResult result = openRecordingBundle(root, {});
        QVERIFY(!result.ok);
        QCOMPARE(result.message, message);
    }

    // Opens one document with three kinds of target: a lane with usable EQ, a lane whose EQ breaks
    // a rule, and an id that no track has. None of them stops the open; what cannot be applied
    // becomes a warning.
    void automationOnOpen()
    {
        const BundleJobResult result = openRecordingBundle(makeBundle([](BundleJson& m, const QString& r) {
            // 12.5 dB is over the 12 dB limit of a band.
            BundleJson bad = equalizer({{0.5, 12.5}});
            useAutomation(m, r,
                          {{{"targetTrackId", "lane0"}, {"keep", true},
                            {"effects", {equalizer({{0.0, 6}, {0.25, -3}}),
                                         {{"type", "gain"}, {"mode", "automation"}, {"events", BundleJson::array()}},
                                         {{"type", "reverb"}}}}},
                           {{"targetTrackId", "lane1"}, {"effects", {bad}}},
                           {{"targetTrackId", "ghost"}, {"effects", {equalizer({{0.1, 1}})}}}});
        }), {});
        QVERIFY2(result.ok, qPrintable(result.message));
        const BundleModel& model = result.bundle;
        QCOMPARE(model.tracks[0].eqPoints.size(), std::size_t(2));
        // Event seconds become milliseconds of source time: 0.25 gives 250.
        QCOMPARE(model.tracks[0].eqPoints[1].sourceTime, qint64(250));
        QCOMPARE(model.tracks[0].eqPoints[0].gains[8], 6.0);
        // The reverb beside it is not applied, yet the lane's EQ still counts as modeled; only its
        // own EQ data decides that.
        QVERIFY(model.tracks[0].eqModeled);
        QVERIFY(!model.tracks[1].eqModeled);
        // Without a persisted plan, the mix starts from the EQ points found in the automation.
        QCOMPARE(model.plan.mix[0].eqPoints, model.tracks[0].eqPoints);
        // Warnings follow the order of the targets. The gain effect has no events and so gives
        // none, and the ghost's EQ is well formed but has no lane to act on.
        QCOMPARE(model.warnings,
                 (QStringList{QStringLiteral("lane0: reverb is preserved but not applied by the mix preview."),
                              QStringLiteral("lane1: existing EQ data is preserved; this preview cannot apply it."),
                              QStringLiteral("ghost: equalizer is preserved but not applied by the mix preview.")}));
    }

    void parseEqAutomation_data()
    {
        QTest::addColumn<QByteArray>("effect");
        QTest::addColumn<bool>("modeled");
        QTest::addColumn<QList<qint64>>("times");
        // The JSON is put together as text, so that times reach the parser just as they are
        // written in the row.
        const auto eq = [](const char* events) {
            return QByteArray(R"({"type":"equalizer","mode":"automation","events":[)") + events + "]}";
        };
        const QByteArray g = R"({"gainsDb":[0,0,0,0,0,0,0,0,3,0,0,0,0,0,0]})";
        const auto ev = [&g](const char* t) {
            return QByteArray(R"({"timeSeconds":)") + t + R"(,"action":"setParameters","parameters":)" + g + "}";
        };
        // Times are rounded to the nearest millisecond: 1000.4 becomes 1000 and 1000.6 becomes
        // 1001, which are still in rising order.
        QTest::newRow("1.0004 and 1.0006") << eq(ev("1.0004") + "," + ev("1.0006")) << true << QList<qint64>{1000, 1001};
        // Both times round to 1000, and source times must rise from point to point, so the effect
        // is not modeled.
        QTest::newRow("1.0004 and 1.0001") << eq(ev("1.0004") + "," + ev("1.0001")) << false << QList<qint64>{};
        // No events is valid automation with no points, which differs from data that could not be
        // modeled.
        QTest::newRow("empty events") << eq("") << true << QList<qint64>{};
        QTest::newRow("extra event member")
            << eq(R"({"timeSeconds":1,"action":"setParameters","parameters":)" + g + R"(,"x":1})") << false
            << QList<qint64>{};
        QTest::newRow("extra parameter")
            << eq(R"({"timeSeconds":1,"action":"setParameters","parameters":{"gainsDb":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"q":1}})")
            << false << QList<qint64>{};
        QTest::newRow("14 gains")
            << eq(R"({"timeSeconds":1,"action":"setParameters","parameters":{"gainsDb":[0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})")
            << false << QList<qint64>{};
        QTest::newRow("extra effect member") << QByteArray(R"({"type":"equalizer","mode":"automation","events":[],"x":0})")
                                             << false << QList<qint64>{};
        // Twelve hours are 43,200 s, so this is one millisecond too late.
        QTest::newRow("time above 12 h") << eq(ev("43200.001")) << false << QList<qint64>{};
        QTest::newRow("mode") << QByteArray(R"({"type":"equalizer","mode":"static","events":[]})") << false
                              << QList<qint64>{};
    }
    void parseEqAutomation()
    {
        QFETCH(QByteArray, effect);
        QFETCH(bool, modeled);
        QFETCH(QList<qint64>, times);
        std::vector<EqPoint> points;
        // The qualifier is needed because this test method has the same name and hides the free
        // function.
        QCOMPARE(sablecrest::parseEqAutomation(BundleJson::parse(effect.toStdString()), points), modeled);
        if (modeled) {
            QList<qint64> got;
            for (const EqPoint& p : points)
                got << p.sourceTime;
            QCOMPARE(got, times);
        }
    }

    // Applies a hand-built document without opening a bundle. Unlike the gain effect in
    // automationOnOpen this one has an event, so it must give a warning.
    void gainAutomationWithEvents()
    {
        BundleModel model;
        model.tracks.push_back(lane(QStringLiteral("a")));
        model.automation = defaultAutomationDocument();
        // Each of the two equalizers would be fine alone. Together on one lane they are not
        // modeled: no points are taken, and the pair gives a single warning.
        model.automation["tracks"] = {{{"targetTrackId", "a"},
                                       {"effects", {{{"type", "gain"}, {"mode", "automation"}, {"events", {1}}},
                                                    equalizer({{0, 1}}), equalizer({{0, 1}})}}}};
        // An empty string means success; effects that cannot be applied show up as warnings and
        // not as an error.
        QCOMPARE(applyAutomation(model), QString());
        QCOMPARE(model.warnings,
                 (QStringList{QStringLiteral("a: gain is preserved but not applied by the mix preview."),
                              QStringLiteral("a: existing EQ data is preserved; this preview cannot apply it.")}));
        QVERIFY(model.tracks[0].eqPoints.empty());
        QVERIFY(!model.tracks[0].eqModeled);
    }

    // The number selects a case of the switch in planRules, so the two must be changed together.
    // Kind 0 falls to the default and leaves the plan valid.
    void planRules_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("valid") << 0 << QString();
        QTest::newRow("65 clips") << 1 << "Keep 10 ms to 12 hours in at most 64 clips.";
        QTest::newRow("unmodeled change") << 2 << "Unmodeled EQ is read only.";
        QTest::newRow("129 points") << 3 << "EQ requires ordered source times and 15 bands; maximum 128 points.";
        QTest::newRow("unordered") << 4 << "EQ requires ordered source times and 15 bands; maximum 128 points.";
        QTest::newRow("band 12.5") << 5 << QString::fromUtf8("EQ bands must be within −12 to +12 dB.");
        QTest::newRow("gain -61") << 6 << "Invalid track gain or EQ count.";
        QTest::newRow("65 points") << 7 << "Invalid track gain or EQ count.";
    }
    void planRules()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        BundleModel model;
        model.durationMs = 100000;
        for (int i = 0; i < 3; ++i)
            model.tracks.push_back(lane(QStringLiteral("t%1").arg(i)));
        // Makes the third lane read only for EQ. Its default mix stays valid, as kind 0 shows;
        // kind 2 then changes its points.
        model.tracks[2].eqModeled = false;
        BundlePlan plan = defaultBundlePlan(model);
        // Points at 0, step, 2 × step and so on, with 15 bands of 1 dB. With a positive step they
        // pass the order and band rules, leaving the number of points as the thing under test.
        const auto points = [](int count, qint64 step) {
            std::vector<EqPoint> list;
            for (int i = 0; i < count; ++i)
                list.push_back({i * step, std::vector<double>(15, 1.0)});
            return list;
        };
        switch (kind) {
        case 1:
            plan.clips.clear();
            // Clips of 50 ms every 100 ms, the last from 6400 to 6450. They total 3,250 ms within
            // a source of 100,000 ms, so their number is the only fault.
            for (int i = 0; i < 65; ++i)
                plan.clips.append({i * 100, i * 100 + 50});
            break;
        case 2: plan.mix[2].eqPoints = points(1, 1); break;
        // 64 + 64 + 1 points make 129 over the whole mix, with no lane above 64. The third lane is
        // made modeled first, or the read-only rule could refuse the plan instead.
        case 3: plan.mix[0].eqPoints = points(64, 10); plan.mix[1].eqPoints = points(64, 10); model.tracks[2].eqModeled = true; plan.mix[2].eqPoints = points(1, 1); break;
        // Two points at the same time of 50 ms: equal times count as unordered.
        case 4: plan.mix[0].eqPoints = {{50, std::vector<double>(15, 0.0)}, {50, std::vector<double>(15, 0.0)}}; break;
        case 5: plan.mix[0].eqPoints = points(1, 1); plan.mix[0].eqPoints[0].gains[3] = 12.5; break;
        case 6: plan.mix[1].gainDb = -61; break;
        // 65 points on one lane break the limit per lane while staying under the 128 for the mix.
        case 7: plan.mix[0].eqPoints = points(65, 10); break;
        default: break;
        }
        QString error;
        // The return value and the error text must agree: a valid plan returns true and leaves the
        // text empty.
        QCOMPARE(validateBundlePlan(model, plan, error), message.isEmpty());
        QCOMPARE(error, message);
    }

    void laterChangeFailsTheCheck()
    {
        // A file appended after fingerprinting fails the final check.
        const QString root = makeBundle({});
        const BundleJobResult opened = openRecordingBundle(root, {});
        QVERIFY(opened.ok);
        // No existing file is altered, so comparing the recorded files alone would not notice
        // this; the check must also see that a file was added.
        writeBytes(root + QStringLiteral("/late.txt"), "x");
        QVERIFY(!verifyBundleFingerprints(opened.bundle, {}));
    }
};

// Runs the tests with a core application and no GUI, so no display is needed. The include after it
// brings in the moc output, which a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(BundleOpenTest)
#include "tst_bundle_open.moc"
