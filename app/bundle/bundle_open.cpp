/*
 * Turns a recording bundle folder into a checked BundleModel, and converts EQ automation between
 * its JSON form and the plan's points. The open runs in stages that hand data on by index: the
 * folder walk lists files, their digests become the fingerprints, the manifest's documents yield
 * lanes, and each lane is tied to a walked file and decoded for peaks and duration. Original lanes
 * must be read before capture lanes, and both before the automation is applied, since later steps
 * match on the lane ids already in the model. The persisted plan comes after decoding because its
 * limits depend on the longest lane's duration. Helpers report trouble as a message, empty for
 * success, and the open returns the first one in its fixed order.
 */
#include "bundle/bundle_open.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "audio/audio_job.h"
#include "bundle/bundle_format.h"
#include "bundle/cdg_renderer.h"
#include "bundle/eq_bank.h"
#include "core/admission.h"
#include "core/side_task.h"
#include "core/technical.h"
#include "core/tool_runner.h"

namespace sablecrest {

namespace {

// Both names are accepted on reading. schemaAccepted takes arrays of exactly two entries, so a
// list grown to three no longer compiles until that function is changed too.
const char* const kBundleSchemas[] = {"ca.calderwick.hesk.recording-bundle", "com.olverin.hesk.recording-bundle"};
// The order matters here: the first entry is the name written by defaultAutomationDocument and
// writeAutomationJson, the second is accepted on reading alone.
const char* const kAutomationSchemas[] = {"ca.calderwick.hesk.recording-automation",
                                          "com.olverin.hesk.recording-automation"};
// 64 × 1024 × 1024 bytes, the 64 MiB named in the refusal message; change the two together.
constexpr qint64 kMaxCdgSize = 67108864;
constexpr int kMaxOriginalAssets = 128;
constexpr int kMaxCaptureTracks = 32;
constexpr int kMaxAutomationTargets = 128;
constexpr int kMaxTargetEffects = 32;
constexpr int kMaxTrackIdLength = 256;
// The largest 32-bit int. Ordinals are compared as doubles against it before they are narrowed to
// a lane's int channel.
constexpr double kMaxOrdinal = 2147483647.0;

// A document that is not an object ends in the same refusal as one without a schema, because find
// on such a value returns end().
bool schemaAccepted(const BundleJson& document, const char* const (&accepted)[2])
{
    const auto schema = document.find("schema");
    if (schema == document.end() || !schema->is_string())
        return false;
    const std::string& text = schema->get_ref<const std::string&>();
    return text == accepted[0] || text == accepted[1];
}

// The numeric value of a member, or `missing` when it is absent or not a number.
double numberOr(const BundleJson& object, const char* member, double missing)
{
    // Callers pass a `missing` that cannot match what they look for, such as -1 for a schema
    // version, so an absent member, a string and a wrong version all fail one comparison.
    if (!object.is_object())
        return missing;
    const auto found = object.find(member);
    return found != object.end() && found->is_number() ? found->get<double>() : missing;
}

// A JSON number whose value is a whole number (2.0 counts, 2.5 does not).
bool integralNumber(const BundleJson& value, double& number)
{
    if (!value.is_number())
        return false;
    number = value.get<double>();
    // The finite test comes first because floor of an infinity equals itself and would otherwise
    // pass as whole. `number` is written even when the answer is false, so a caller must not use
    // it then without resetting it, as readCaptureLanes does.
    return std::isfinite(number) && std::floor(number) == number;
}

// An id joins lanes, automation targets and mix entries by exact comparison, with no trimming or
// case folding. The length is counted in UTF-16 units, as QString does.
bool validIdentity(const QString& id)
{
    return !id.isEmpty() && id.size() <= kMaxTrackIdLength && !id.contains(QChar(0)) && !id.contains(QLatin1Char('\n'));
}

// True when the object's member names are exactly `names` (any order).
bool hasExactMembers(const BundleJson& object, std::initializer_list<const char*> names)
{
    // Equal counts plus every name present leaves no room for an extra member, provided the names
    // passed are distinct. Callers use this to refuse settings they would not understand.
    if (!object.is_object() || object.size() != names.size())
        return false;
    for (const char* name : names) {
        if (!object.contains(name))
            return false;
    }
    return true;
}

// False as well when the member is absent or holds another type, so callers need no separate check
// before asking.
bool isStringValue(const BundleJson& object, const char* member, const char* expected)
{
    const auto found = object.find(member);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Recognises a gain effect that changes nothing, which applyAutomation can pass over without
// warning. One event, or one extra member, makes it an effect the user is told about.
bool isEmptyGainAutomation(const BundleJson& effect)
{
    if (!hasExactMembers(effect, {"events", "mode", "type"}))
        return false;
    const BundleJson& events = effect["events"];
    return isStringValue(effect, "type", "gain") && isStringValue(effect, "mode", "automation") && events.is_array()
           && events.empty();
}

// One regular file as the walk met it. The device and inode pair, rather than the path, later ties
// a lane to its digest and tells a decode which file it must open.
struct WalkedFile {
    QString relative;
    qint64 size = 0;
    std::pair<dev_t, ino_t> identity;  // the file the entry was when walked
};

// The folder walk of the opener up to its first offending entry: the regular
// files met before it, in walk order, and that entry's message (empty when the
// walk went through). The files are hashed afterwards, side by side.
QString walkBundle(const platform::HeldFolder& folder, const CancelToken& token, std::vector<WalkedFile>& files)
{
    const QString refused = QStringLiteral("Bundle contains links, special files or too many entries.");
    // Counts folders as well as files, so a tree of empty folders also reaches the entry limit.
    int entries = 0;
    qint64 total = 0;
    QString message;
    const auto walked = folder.walk([&](const platform::HeldFolder::Entry& entry) {
        const struct stat& info = entry.info;
        if (isCancelled(token))
            message = QStringLiteral("Bundle opening cancelled.");
        else if (++entries > kMaxBundleEntries || S_ISLNK(info.st_mode)
                 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)))
            message = refused;
        else if (S_ISREG(info.st_mode)) {
            // The file's size is added before the test, so the total includes the file being
            // judged: the one that crosses the limit is refused and does not enter `files`.
            total += info.st_size;
            if (files.size() >= std::size_t(kMaxBundleFiles) || total > kMaxBundleTotalSize
                || info.st_size > kMaxBundleFileSize)
                message = QStringLiteral("Bundle exceeds 512 files / 8 GiB bounds.");
            else
                files.push_back({QFile::decodeName(entry.relative), qint64(info.st_size), {info.st_dev, info.st_ino}});
        }
        // A message set above ends the walk, leaving `files` with exactly the entries met before
        // the offending one. The open still hashes those, since an unreadable file among them is
        // reported ahead of the walk's own failure.
        return message.isEmpty();
    });
    // A folder that cannot be read, or is no longer the folder met, is an
    // entry the walk cannot vouch for.
    return walked == platform::HeldFolder::WalkEnd::Failed ? refused : message;
}

// Fills the model's automation document and its path, checking the document's outer shape alone;
// the targets inside are judged by applyAutomation once the lanes exist.
QString readAutomation(BundleModel& model)
{
    const auto automation = model.manifest.find("automation");
    QString effectsPath;
    if (automation != model.manifest.end() && automation->is_object())
        effectsPath = bundleJsonString(*automation, "effectsPath");
    // A bundle without an automation path is valid: it gets an empty document in memory and the
    // path where one would belong, so later code can treat both cases alike.
    if (effectsPath.isEmpty()) {
        model.effectsPath = QStringLiteral("automation/effects.json");
        model.automation = defaultAutomationDocument();
        return {};
    }
    if (!effectsPath.startsWith(QLatin1String("automation/")) || !effectsPath.endsWith(QLatin1String(".json")))
        return QStringLiteral("Automation must be a JSON file inside automation/.");
    model.effectsPath = effectsPath;
    QString error;
    model.automation = readBundleJson(*model.folder, effectsPath, error);
    if (!error.isEmpty())
        return error;
    const auto tracks = model.automation.find("tracks");
    // Requiring the tracks array here lets applyAutomation find its targets without another
    // failure path; the -1 makes a missing version count as an unsupported one.
    if (!schemaAccepted(model.automation, kAutomationSchemas) || numberOr(model.automation, "schemaVersion", -1) != 1
        || tracks == model.automation.end() || !tracks->is_array())
        return QStringLiteral("Unsupported automation schema.");
    return {};
}

// Adds one lane for each original audio or video asset and records the CDG file, if there is one.
// A manifest without the array simply adds nothing. Must run on a model without lanes, as the
// numbering of the ids starts from the lane count.
QString readOriginalAssets(BundleModel& model)
{
    const auto assets = model.manifest.find("originalAssets");
    if (assets == model.manifest.end() || !assets->is_array())
        return {};
    if (assets->size() > std::size_t(kMaxOriginalAssets))
        return QStringLiteral("Too many original assets.");
    for (const BundleJson& asset : *assets) {
        const QString role = bundleJsonString(asset, "role");
        const QString bundlePath = bundleJsonString(asset, "bundlePath");
        const QString fileName = bundleJsonString(asset, "fileName");
        struct stat found {};
        // Checked before the role is looked at, so an asset whose role is unknown here must still
        // exist in the bundle, though it adds no lane.
        if (!statBundleFile(*model.folder, bundlePath, found))
            return QStringLiteral("An original asset is missing or outside the package.");
        if (role == QLatin1String("karaoke-cdg")) {
            if (!model.cdgPath.isEmpty())
                return QStringLiteral("Choose bundles with one CDG display source.");
            const qint64 size = found.st_size;
            // A CDG file is a run of fixed-size packets, so an empty file or one with a partial
            // packet at its end is refused before anything loads it.
            if (size <= 0 || size > kMaxCdgSize || size % hesk::core::CdgRenderer::kPacketSize != 0)
                return QStringLiteral("CDG packets are invalid or over 64 MiB.");
            model.cdgPath = bundlePath;
        } else if (role == QLatin1String("karaoke-audio") || role == QLatin1String("karaoke-video")) {
            BundleTrack lane;
            // The first lane gets the plain id, which readCaptureLanes looks for by name. With one
            // lane present the next is size 1 + 1, so "karaoke-original-2".
            lane.id = model.tracks.empty() ? QStringLiteral("karaoke-original")
                                           : QStringLiteral("karaoke-original-%1").arg(model.tracks.size() + 1);
            lane.name = fileName;
            lane.path = bundlePath;
            lane.channel = -1;
            lane.available = true;
            lane.eqModeled = true;
            model.tracks.push_back(lane);
        }
    }
    return {};
}

// Appends a lane for each capture track of the manifest, captured or not. Captured lanes all share
// the one capture file and differ by channel. `captureCodec` is set when the file is probed and
// stays as passed when no track was captured.
QString readCaptureLanes(BundleModel& model, const CancelToken& token, QString& captureCodec)
{
    const BundleJson capture = model.manifest.contains("capture") ? model.manifest["capture"] : BundleJson();
    const QString capturePath = bundleJsonString(capture, "path");
    double channelCount = 0;
    // A count that is not a whole number becomes -1 and an absent one stays 0. Neither can equal a
    // probed count, which is at least 1, so both end in the mismatch message once a track is
    // captured.
    if (capture.is_object() && capture.contains("channelCount")
        && !integralNumber(capture["channelCount"], channelCount))
        channelCount = -1;
    const auto tracksMember = model.manifest.find("tracks");
    const BundleJson tracks =
        tracksMember != model.manifest.end() && tracksMember->is_array() ? *tracksMember : BundleJson::array();
    // This bounds the manifest's entries before the loop; the smaller limit on lanes, original
    // media included, is applied at the end because some entries are skipped.
    if (tracks.size() > std::size_t(kMaxCaptureTracks))
        return QStringLiteral("Too many capture channels.");

    // Seeded with the original lanes, so a capture track cannot take the id of a lane that already
    // exists.
    QSet<QString> identities;
    for (const BundleTrack& lane : model.tracks)
        identities.insert(lane.id);

    int channels = 0;
    // Looks ahead so the audio is probed once, and not at all when nothing was captured. Malformed
    // entries merely count as not captured here; the loop below is what refuses them.
    const bool anyCaptured = std::any_of(tracks.begin(), tracks.end(), [](const BundleJson& entry) {
        return entry.is_object() && entry.contains("captured") && entry["captured"].is_boolean()
               && entry["captured"].get<bool>();
    });
    if (anyCaptured) {
        // Probed through the descriptor opened here, as its name's suffix says.
        QFile source;
        if (!openBundleFile(*model.folder, capturePath, source))
            return QStringLiteral("Dry capture is missing.");
        const AudioProperties probed = probeAudioProperties(platform::descriptorPath(source.handle()), token,
                                                            QFileInfo(capturePath).suffix().toLower());
        channels = probed.value(QStringLiteral("channels")).toInt();
        captureCodec = probed.value(QStringLiteral("codec")).toString();
        // The manifest must agree with the audio itself. A stereo file needs a channelCount of 2
        // (or 2.0); 1, "2" and a missing member are all refused.
        if (channels < 1 || channelCount != double(channels))
            return QStringLiteral("Capture channel facts do not match the audio.");
    }

    // Whole-number doubles compare exactly in this range, so the set finds a repeated ordinal
    // whether it was written as 1 or 1.0.
    std::set<double> ordinals;
    for (const BundleJson& entry : tracks) {
        const bool object = entry.is_object();
        if (!object || !entry.contains("captured") || !entry["captured"].is_boolean())
            return QStringLiteral("Capture availability must be explicit.");
        const bool captured = entry["captured"].get<bool>();
        const QString id = bundleJsonString(entry, "id");
        if (!validIdentity(id))
            return QStringLiteral("Invalid track identity.");
        // An uncaptured entry that stands for the original media would double the lane the assets
        // already gave. It is skipped ahead of the duplicate and ordinal checks, so it neither
        // fails as a repeated id nor uses up an ordinal.
        if ((id == QLatin1String("karaoke-original") || id == QLatin1String("karaoke-main")) && !captured
            && identities.contains(QStringLiteral("karaoke-original")))
            continue;
        if (identities.contains(id))
            return QStringLiteral("Duplicate track identity.");
        identities.insert(id);
        double ordinal = -1;
        // The ordinal becomes an int channel: anything above the int range is refused.
        if (!entry.contains("ordinal") || !integralNumber(entry["ordinal"], ordinal) || ordinal < 0
            || ordinal > kMaxOrdinal || !ordinals.insert(ordinal).second)
            return QStringLiteral("Capture channel ordinals are ambiguous.");
        // Ordinals count from zero: with 2 channels, captured tracks may use 0 and 1. A track that
        // was not captured may name a higher one, since nothing will be read for it.
        if (captured && ordinal >= channels)
            return QStringLiteral("Capture track points outside its channel layout.");
        BundleTrack lane;
        lane.id = id;
        lane.name = bundleJsonString(entry, "name");
        lane.path = captured ? capturePath : QString();
        lane.channel = int(ordinal);
        lane.available = captured;
        lane.eqModeled = true;
        model.tracks.push_back(lane);
    }
    // Counted over original and capture lanes together, which is why it waits until both are in
    // the model.
    if (model.tracks.empty() || model.tracks.size() > std::size_t(kMaxBundleLanes))
        return QStringLiteral("Bundle needs 1–16 audio tracks.");
    return {};
}

// One ffmpeg run of the waveform stage: a lane source and the lanes it
// serves. Entry i of `channels` feeds the lanes in `lanes[i]` (original media
// named by two assets is decoded once for both).
struct LaneDecode {
    // The path of the first lane that asked for this decode. Lanes reaching the same file by
    // another name join it, because sources are matched by identity.
    QString relative;
    platform::ExpectedFile walked;  // the file the walk hashed, which the decode must read
    bool wideSamples = false;
    // Parallel to `lanes` and, after the run, to `results`: results[i] belongs to channels[i] and
    // is copied to each lane in lanes[i]. The value -1 asks for all channels mixed.
    std::vector<int> channels;
    std::vector<std::vector<std::size_t>> lanes;
    std::vector<AudioJobResult> results;
};

// Carries the walk's device and inode into the form openBundleFile compares, so a file swapped in
// under the same name does not pass for the one that was hashed.
platform::ExpectedFile walkedIdentity(const WalkedFile& file)
{
    platform::ExpectedFile expected;
    expected.device = file.identity.first;
    expected.inode = file.identity.second;
    return expected;
}

// Decodes running at once.
constexpr int kSideBySide = 2;
// The largest size_t, which no index into the walked files can reach. It must be tested before a
// lane's entry is used as an index.
constexpr std::size_t kNoFile = std::size_t(-1);

// The waveform stage's work. Each available lane gets the walked file its
// path names now (`laneFiles`, kNoFile when it is none of them) and either
// the failure it meets before decoding, in the order of the waveform job's
// own checks, or a place in one of the decodes returned.
std::vector<LaneDecode> planLaneDecodes(const BundleModel& model, const std::vector<WalkedFile>& walked,
                                        const QString& ffmpeg, const QString& captureCodec, const CancelToken& token,
                                        std::vector<std::size_t>& laneFiles, std::vector<AudioJobResult>& results)
{
    // Keyed by identity, and emplace keeps the first entry: when two names in the bundle are hard
    // links to one file, both lead to the entry walked first, and so to one digest and one decode.
    std::map<std::pair<dev_t, ino_t>, std::size_t> walkedFiles;
    for (std::size_t i = 0; i < walked.size(); ++i)
        walkedFiles.emplace(walked[i].identity, i);
    std::vector<LaneDecode> decodes;
    // These maps hold positions in `decodes` rather than pointers, because the vector may move its
    // elements as it grows.
    std::map<std::size_t, std::size_t> mixed;     // walked file -> its decode of all channels mixed
    std::map<std::size_t, std::size_t> captured;  // walked file -> its decode of single channels
    for (std::size_t i = 0; i < model.tracks.size(); ++i) {
        const BundleTrack& lane = model.tracks[i];
        if (!lane.available)
            continue;
        struct stat info {};
        // A failed stat, or a file the walk did not meet, leaves the lane at kNoFile, to be
        // reported below as a changed source.
        if (statBundleFile(*model.folder, lane.path, info)) {
            const auto found = walkedFiles.find({info.st_dev, info.st_ino});
            if (found != walkedFiles.end())
                laneFiles[i] = found->second;
        }
        // The order of these checks decides which message a lane shows when several apply: a
        // missing ffmpeg first, then a changed source or a cancel, then a bad channel.
        if (ffmpeg.isEmpty()) {
            results[i] = audioJobFailure(QStringLiteral("FFmpeg is needed to build waveforms."));
            continue;
        }
        if (laneFiles[i] == kNoFile || isCancelled(token)) {
            results[i] = audioJobFailure(waveformSourceChanged());
            continue;
        }
        if (lane.channel < -1 || lane.channel > 31) {
            results[i] = audioJobFailure(QStringLiteral("Invalid waveform channel."));
            continue;
        }
        // Mixed and single-channel lanes get separate runs even for the same file, since one asks
        // for a mix of all channels and the other for channels picked out.
        std::map<std::size_t, std::size_t>& sources = lane.channel < 0 ? mixed : captured;
        // decodes.size() is the position a new decode will take; if the file already has one,
        // emplace changes nothing and `found` gives the existing position. Capture lanes on
        // channels 0 and 1 thus share one decode with channels {0, 1} and a lane list for each.
        const auto [found, added] = sources.emplace(laneFiles[i], decodes.size());
        if (added)
            decodes.push_back({lane.path, walkedIdentity(walked[laneFiles[i]]),
                               lane.channel >= 0 && decodesToWideSamples(captureCodec), {}, {}, {}});
        LaneDecode& decode = decodes[found->second];
        // A mixed decode has a single entry, so a further lane on the same file joins that entry's
        // list instead of asking for the mix twice.
        if (lane.channel < 0 && !added) {
            decode.lanes.front().push_back(i);
            continue;
        }
        decode.channels.push_back(lane.channel);
        decode.lanes.push_back({i});
    }
    return decodes;
}

// Reads the saved clips and mix from the manifest over a default plan. It needs the lanes, their
// EQ points and the bundle's duration in place, and leaves limits such as gain range and clip
// extent to validateBundlePlan.
QString readPersistedPlan(BundleModel& model)
{
    // Set before the early return, so a bundle without a saved plan opens with one full-length
    // clip and neutral mix settings.
    model.plan = defaultBundlePlan(model);
    const auto member = model.manifest.find("sableCrest");
    if (member == model.manifest.end())
        return {};
    // A member that is not an object is replaced by an empty one, which the exact-member test then
    // refuses; a damaged plan is not mistaken for an absent one.
    const BundleJson plan = member->is_object() ? *member : BundleJson::object();
    if (!hasExactMembers(plan, {"mix", "schemaVersion", "spans", "timeUnit"}))
        return QStringLiteral("Unknown Sablecrest edit-plan settings are read only in this version.");
    if (numberOr(plan, "schemaVersion", -1) != 1 || !isStringValue(plan, "timeUnit", "milliseconds")
        || !plan["spans"].is_array() || !plan["mix"].is_array())
        return QStringLiteral("Unsupported Sablecrest edit plan.");

    EditList clips;
    for (const BundleJson& span : plan["spans"]) {
        double start = 0;
        double end = 0;
        // Spans are pairs of whole milliseconds such as [0, 1500]. A reversed or empty span passes
        // here and is refused by validateBundlePlan.
        if (!span.is_array() || span.size() != 2 || !integralNumber(span[0], start) || !integralNumber(span[1], end)
            || start < 0 || end > double(kMaxEditDurationMs))
            return QStringLiteral("Invalid persisted clip.");
        clips.append({qint64(start), qint64(end)});
    }
    model.plan.clips = clips;

    const BundleJson& mix = plan["mix"];
    // Equal counts, together with the `named` check that no lane appears twice, mean that every
    // lane has exactly one entry. The entries may come in another order than the lanes.
    if (mix.size() != model.tracks.size())
        return QStringLiteral("Persisted mix does not match the bundle tracks.");
    std::vector<bool> named(model.tracks.size(), false);
    for (const BundleJson& entry : mix) {
        if (!hasExactMembers(entry, {"gainDb", "id", "mute", "solo"}))
            return QStringLiteral("Unknown track-mix settings are read only in this version.");
        const QString id = bundleJsonString(entry, "id");
        // The lane count stands for "not found". It must be tested before `named` is read below,
        // where it would be out of range.
        std::size_t lane = model.tracks.size();
        for (std::size_t i = 0; i < model.tracks.size(); ++i) {
            if (model.tracks[i].id == id) {
                lane = i;
                break;
            }
        }
        if (lane == model.tracks.size() || named[lane] || !entry["mute"].is_boolean() || !entry["solo"].is_boolean()
            || !entry["gainDb"].is_number())
            return QStringLiteral("Invalid persisted track mix.");
        named[lane] = true;
        // Only mute, solo and gain are taken from the manifest. The EQ points stay those the
        // default plan copied from the lane, which came from the automation document.
        TrackMix& settings = model.plan.mix[lane];
        settings.mute = entry["mute"].get<bool>();
        settings.solo = entry["solo"].get<bool>();
        settings.gainDb = entry["gainDb"].get<double>();
    }
    return {};
}

}  // namespace

// A document that passes readAutomation's own checks, with no targets. Its member order is the
// order it is saved in, as BundleJson keeps insertion order.
BundleJson defaultAutomationDocument()
{
    BundleJson document = BundleJson::object();
    document["schema"] = kAutomationSchemas[0];
    document["schemaVersion"] = 1;
    document["tracks"] = BundleJson::array();
    return document;
}

// One clip over the whole bundle, and for each lane its own EQ with gain 0 dB and neither mute nor
// solo. Call it once durationMs is known; earlier, the clip would be empty.
BundlePlan defaultBundlePlan(const BundleModel& model)
{
    BundlePlan plan;
    plan.clips = {{0, model.durationMs}};
    for (const BundleTrack& lane : model.tracks) {
        TrackMix mix;
        mix.eqPoints = lane.eqPoints;
        plan.mix.push_back(mix);
    }
    return plan;
}

// The limits an edit plan must keep against this model. `error` is written on failure alone, with
// the first rule broken. Clips are checked one by one, so they may repeat, overlap or run in any
// order of source time.
bool validateBundlePlan(const BundleModel& model, const BundlePlan& plan, QString& error)
{
    const qint64 total = clipListDuration(plan.clips);
    // The mix size is settled first because the lane loop below indexes plan.mix by the model's
    // lanes.
    if (plan.mix.size() != model.tracks.size() || plan.clips.isEmpty() || plan.clips.size() > kMaxEditClips
        || total < kMinEditDurationMs || total > kMaxEditDurationMs) {
        error = QStringLiteral("Keep 10 ms to 12 hours in at most 64 clips.");
        return false;
    }
    for (const ClipRange& clip : plan.clips) {
        // Each clip must hold at least 1 ms and end within the longest lane: in a 1000 ms bundle,
        // 900 to 1000 passes and 900 to 1001 does not.
        if (clip.sourceStart < 0 || clip.sourceEnd <= clip.sourceStart || clip.sourceEnd > model.durationMs) {
            error = QStringLiteral("Invalid bundle clip extent.");
            return false;
        }
    }
    // Runs on across lanes, so the bundle-wide point limit holds for the sum, while the size test
    // in the loop limits each lane alone.
    int counted = 0;
    for (std::size_t lane = 0; lane < model.tracks.size(); ++lane) {
        const TrackMix& mix = plan.mix[lane];
        // The finite test is needed because a NaN gain would pass both range comparisons.
        if (!std::isfinite(mix.gainDb) || mix.gainDb < -60 || mix.gainDb > 12
            || mix.eqPoints.size() > std::size_t(kMaxLaneEqPoints)) {
            error = QStringLiteral("Invalid track gain or EQ count.");
            return false;
        }
        // Where the saved EQ could not be expressed as points, the plan must carry the lane's
        // points unchanged. This keeps an edit from being accepted that writeAutomationJson would
        // then leave out.
        if (!model.tracks[lane].eqModeled && mix.eqPoints != model.tracks[lane].eqPoints) {
            error = QStringLiteral("Unmodeled EQ is read only.");
            return false;
        }
        // Starting below zero allows a first point at 0 ms. After that each time must be greater
        // than the last, so equal times are refused as well.
        qint64 previous = -1;
        for (const EqPoint& point : mix.eqPoints) {
            if (++counted > kMaxBundleEqPoints || point.sourceTime < 0 || point.sourceTime > model.durationMs
                || point.sourceTime <= previous || point.gains.size() != std::size_t(kEqBands)) {
                error = QStringLiteral("EQ requires ordered source times and 15 bands; maximum 128 points.");
                return false;
            }
            previous = point.sourceTime;
        }
        for (const EqPoint& point : mix.eqPoints) {
            for (double gain : point.gains) {
                if (!std::isfinite(gain) || std::fabs(gain) > 12) {
                    error = QStringLiteral("EQ bands must be within −12 to +12 dB.");
                    return false;
                }
            }
        }
    }
    return true;
}

// Reads an equalizer effect into points, and says no to anything the points cannot hold exactly as
// a list of timed band gains. On false, `points` may already hold the events read so far, so pass
// a scratch vector and drop it. An empty events array succeeds with no points.
bool parseEqAutomation(const BundleJson& effect, std::vector<EqPoint>& points)
{
    if (!effect.is_object() || !isStringValue(effect, "mode", "automation") || !effect.contains("events"))
        return false;
    const BundleJson& events = effect["events"];
    if (!events.is_array() || events.size() > std::size_t(kMaxLaneEqPoints))
        return false;
    qint64 previous = -1;
    for (const BundleJson& event : events) {
        if (!event.is_object())
            return false;
        const auto time = event.find("timeSeconds");
        if (time == event.end() || !time->is_number())
            return false;
        const double seconds = time->get<double>();
        // 43200 seconds is 12 hours. The bound and the finite test come before the conversion to
        // whole milliseconds, which keeps the value well inside a qint64.
        if (!std::isfinite(seconds) || seconds < 0 || seconds > 43200 || !isStringValue(event, "action", "setParameters"))
            return false;
        const auto parameters = event.find("parameters");
        if (parameters == event.end() || !hasExactMembers(*parameters, {"gainsDb"}))
            return false;
        const BundleJson& gains = (*parameters)["gainsDb"];
        if (!gains.is_array() || gains.size() != std::size_t(kEqBands))
            return false;
        // Rounds to the nearest millisecond: 1.2344 s becomes 1234.4, plus 0.5 is 1234.9, and
        // floor gives 1234.
        const auto ms = qint64(std::floor(seconds * 1000.0 + 0.5));
        // Compared after rounding, so times that differ in the file can still collide: 1.0001 s
        // and 1.0004 s both give 1000 ms, and the second makes the effect unmodeled.
        if (ms <= previous)
            return false;
        EqPoint point;
        point.sourceTime = ms;
        for (const BundleJson& gain : gains) {
            if (!gain.is_number() || !std::isfinite(gain.get<double>()) || std::fabs(gain.get<double>()) > 12)
                return false;
            point.gains.push_back(gain.get<double>());
        }
        // An extra member on an event would be lost when the effect is written anew, so its
        // presence makes the whole effect unmodeled. The same reason stands behind the test on the
        // effect itself at the end.
        if (!hasExactMembers(event, {"action", "parameters", "timeSeconds"}))
            return false;
        previous = ms;
        points.push_back(point);
    }
    return hasExactMembers(effect, {"events", "mode", "type"});
}

// The inverse of parseEqAutomation: it writes exactly the members that function accepts, so points
// that keep the plan's limits read back the same. No points gives an equalizer with an empty
// events array.
BundleJson eqAutomationEffectJson(const std::vector<EqPoint>& points)
{
    BundleJson effect = BundleJson::object();
    effect["type"] = "equalizer";
    effect["mode"] = "automation";
    BundleJson events = BundleJson::array();
    for (const EqPoint& point : points) {
        BundleJson event = BundleJson::object();
        // Whole seconds are written as integers and the rest as fractions: 2000 ms becomes 2, and
        // 1500 ms becomes 1.5, which reads back as floor(1500.5) = 1500.
        if (point.sourceTime % 1000 == 0)
            event["timeSeconds"] = point.sourceTime / 1000;
        else
            event["timeSeconds"] = double(point.sourceTime) / 1000.0;
        event["action"] = "setParameters";
        BundleJson gains = BundleJson::array();
        for (double gain : point.gains)
            gains.push_back(gain);
        event["parameters"] = BundleJson::object({{"gainsDb", gains}});
        events.push_back(event);
    }
    effect["events"] = events;
    return effect;
}

// Gives each lane the EQ points of its automation target, and adds a warning for each effect the
// mix cannot apply. Only contradictions in the document's structure are failures; an unknown
// effect is not. The document itself is left as read, for writeAutomationJson to start from.
QString applyAutomation(BundleModel& model)
{
    const auto tracksMember = model.automation.find("tracks");
    if (tracksMember == model.automation.end() || !tracksMember->is_array())
        return {};
    const BundleJson& targets = *tracksMember;
    if (targets.size() > std::size_t(kMaxAutomationTargets))
        return QStringLiteral("Too many automation targets.");
    QSet<QString> seen;
    for (const BundleJson& target : targets) {
        const QString id = bundleJsonString(target, "targetTrackId");
        // The id is tested first, so a target without a usable one is refused before its effects
        // are looked up. Two targets for one id are refused too, as neither could be preferred.
        if (!validIdentity(id) || seen.contains(id) || !target.contains("effects") || !target["effects"].is_array())
            return QStringLiteral("Ambiguous automation track identity.");
        seen.insert(id);
        // Stays null when no lane has this id. That is not a failure: the target's effects, an
        // equalizer included, then fall through to the warning below.
        BundleTrack* lane = nullptr;
        for (BundleTrack& candidate : model.tracks) {
            if (candidate.id == id) {
                lane = &candidate;
                break;
            }
        }
        const BundleJson& effects = target["effects"];
        if (effects.size() > std::size_t(kMaxTargetEffects))
            return QStringLiteral("Too many effect types.");
        int equalizers = 0;
        for (const BundleJson& effect : effects) {
            const QString type = bundleJsonString(effect, "type");
            if (type == QLatin1String("equalizer") && lane) {
                ++equalizers;
                std::vector<EqPoint> points;
                if (equalizers == 1 && parseEqAutomation(effect, points)) {
                    lane->eqPoints = points;
                } else {
                    // Reached by an equalizer that cannot be parsed or by a second one on the same
                    // lane. Clearing drops the points a first equalizer may have set, so the lane
                    // is not heard with half of its EQ, and eqModeled = false locks it against
                    // edits.
                    lane->eqPoints.clear();
                    lane->eqModeled = false;
                    model.warnings << id + QStringLiteral(": existing EQ data is preserved; this preview cannot apply it.");
                }
            } else if (isEmptyGainAutomation(effect)) {
                continue;
            } else {
                model.warnings << id + QStringLiteral(": ") + type
                                      + QStringLiteral(" is preserved but not applied by the mix preview.");
            }
        }
    }
    return {};
}

// Builds the document to save by changing a copy of the one that was read, so targets, effects and
// members this program does not model keep their place and content.
BundleJson writeAutomationJson(const BundleModel& model, const BundlePlan& plan)
{
    BundleJson document = model.automation;
    document["schema"] = kAutomationSchemas[0];
    BundleJson tracks = document.contains("tracks") && document["tracks"].is_array() ? document["tracks"]
                                                                                       : BundleJson::array();
    for (std::size_t lane = 0; lane < model.tracks.size() && lane < plan.mix.size(); ++lane) {
        const BundleTrack& track = model.tracks[lane];
        // Unmodeled and unedited lanes are left alone, so their events stay as they were written
        // rather than being rounded to milliseconds.
        if (!track.eqModeled || plan.mix[lane].eqPoints == track.eqPoints)
            continue;
        const std::string id = track.id.toStdString();
        // Keeps the last match, but applyAutomation refused repeated ids when the bundle was
        // opened, so at most one target can match.
        std::ptrdiff_t index = -1;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const BundleJson& target = tracks[i];
            if (target.is_object() && target.contains("targetTrackId") && target["targetTrackId"] == id)
                index = std::ptrdiff_t(i);
        }
        // The target is edited as a copy and put back below, which keeps its other members. A lane
        // the document does not mention yet gets a new target holding just its id and effects.
        BundleJson target = index >= 0 ? tracks[std::size_t(index)] : BundleJson::object({{"targetTrackId", id}});
        BundleJson effects =
            target.contains("effects") && target["effects"].is_array() ? target["effects"] : BundleJson::array();
        std::ptrdiff_t equalizer = -1;
        for (std::size_t i = 0; i < effects.size(); ++i) {
            if (effects[i].is_object() && isStringValue(effects[i], "type", "equalizer"))
                equalizer = std::ptrdiff_t(i);
        }
        // Replaced in place so the equalizer keeps its position among the lane's effects. A
        // modeled lane has at most one, since a second would have marked it unmodeled.
        if (equalizer >= 0)
            effects[std::size_t(equalizer)] = eqAutomationEffectJson(plan.mix[lane].eqPoints);
        else
            effects.push_back(eqAutomationEffectJson(plan.mix[lane].eqPoints));
        target["effects"] = effects;
        if (index >= 0)
            tracks[std::size_t(index)] = target;
        else
            tracks.push_back(target);
    }
    document["tracks"] = tracks;
    return document;
}

// The open answers the first failure in the order of its steps, but where
// steps are independent it does not wait for one to end before the next one
// starts: the files are hashed while the manifest's documents are read and the
// capture is probed; the lanes that share a source are decoded in one ffmpeg
// run, the runs of different sources go side by side, and the CD+G file loads
// meanwhile. A lane source is read three times: hashed by the walk (its
// decode starts once that hash is done), decoded, and hashed once more after
// the open's last read, which serves as the decode's identity check and as
// that file's part of the final check. Every read, ffmpeg's too, goes through
// the folder held since the first check, and the final check also asks that
// the bundle's name still holds that folder.
BundleJobResult openRecordingBundle(const QString& path, const CancelToken& token)
{
    // Also drops a trailing slash, without which the suffix of a path like "take.hesk/" would come
    // out empty and the folder be refused.
    const QString cleaned = QDir::cleanPath(path);
    BundleModel model;
    // The folder is held from its check on (never through a link at its
    // name), and everything in it is read through that descriptor: a link
    // or another folder put at the name later is never read.
    if (!cleaned.isEmpty() && QFileInfo(cleaned).suffix().toLower() == QLatin1String("hesk"))
        model.folder = platform::HeldFolder::open(cleaned);
    if (!model.folder)
        return bundleJobFailure(QStringLiteral("Open a .hesk folder bundle."));
    // Its own name is kept, and must name the folder held.
    model.path = canonicalInFolder(cleaned);
    if (model.path.isEmpty() || !model.folder->namedBy(model.path))
        return bundleJobFailure(QStringLiteral("Open a .hesk folder bundle."));
    QString error;
    model.manifest = readBundleJson(*model.folder, QStringLiteral("manifest.json"), error);
    if (!error.isEmpty())
        return bundleJobFailure(error);
    if (!schemaAccepted(model.manifest, kBundleSchemas) || numberOr(model.manifest, "schemaVersion", -1) != 1)
        return bundleJobFailure(QStringLiteral("Unsupported Hesk bundle schema."));
    // A recording that is not marked as saved is turned away before the walk, so no time goes into
    // hashing it.
    if (!isStringValue(model.manifest, "status", "saved"))
        return bundleJobFailure(QStringLiteral("Finish or repair this recording in Hesk before editing it."));

    // The walk, then its hashes beside the next steps, whose failures count
    // only once every file met before the walk's own failure has a digest.
    std::vector<WalkedFile> walked;
    const QString walkFailure = walkBundle(*model.folder, token, walked);
    QStringList walkedPaths;
    std::vector<qint64> walkedSizes;
    for (const WalkedFile& file : walked) {
        // Paths and sizes are kept in walk order, so digests[i], walked[i] and, later,
        // fingerprints[i] all speak of the same file.
        walkedPaths << file.relative;
        walkedSizes.push_back(file.size);
    }
    std::vector<QByteArray> digests;
    QString captureCodec;
    QString failure;
    {
        // Runs beside the steps below, which change the model's documents and lanes. The task
        // reads nothing of the model but its folder and writes nothing but `digests`, and
        // `digests` must not be touched here before the wait.
        SideTask hashing(token, [&](const CancelToken& side) {
            digests = fileSha256s(*model.folder, walkedPaths, walkedSizes, side, true);
        });
        // With a walk failure already known, the documents are not read: the open can no longer
        // succeed, and only an unreadable file among those walked would be reported first.
        if (walkFailure.isEmpty()) {
            failure = readAutomation(model);
            if (failure.isEmpty())
                failure = readOriginalAssets(model);
            // Comes after the original assets because it compares ids with their lanes; the
            // automation follows last because it needs the full lane list.
            if (failure.isEmpty())
                failure = readCaptureLanes(model, token, captureCodec);
            if (failure.isEmpty())
                failure = applyAutomation(model);
        }
        hashing.wait();
    }
    for (std::size_t i = 0; i < walked.size(); ++i) {
        if (digests[i].isEmpty())
            return bundleJobFailure(QStringLiteral("Bundle source cannot be fingerprinted."));
        model.fingerprints.push_back({walked[i].relative, digests[i], walked[i].size});
    }
    if (!walkFailure.isEmpty())
        return bundleJobFailure(walkFailure);
    if (!failure.isEmpty())
        return bundleJobFailure(failure);

    // Waveforms. A lane's source must still be the file the walk hashed: its
    // fingerprint is the digest its decode is checked against.
    const QString ffmpeg = findFfmpeg();
    // Every lane starts without a file, and planLaneDecodes fills in those it can match. Both
    // vectors are indexed like model.tracks.
    std::vector<std::size_t> laneFiles(model.tracks.size(), kNoFile);
    std::vector<AudioJobResult> laneResults(model.tracks.size());
    std::vector<LaneDecode> decodes =
        planLaneDecodes(model, walked, ffmpeg, captureCodec, token, laneFiles, laneResults);
    bool cdgLoaded = false;
    {
        // Each task works on its own element of `decodes`, so they share no result and need no
        // lock. The vector must not grow or shrink until the wait below.
        SideTasks decoding(token, int(decodes.size()), kSideBySide, [&](int index, const CancelToken& side) {
            LaneDecode& decode = decodes[std::size_t(index)];
            QFile source;
            if (!openBundleFile(*model.folder, decode.relative, source, &decode.walked)) {
                // A failure still fills one result for each channel, because the loop after the
                // wait reads results[entry] for every entry of `lanes`.
                decode.results.assign(decode.channels.size(), audioJobFailure(waveformSourceChanged()));
                return;
            }
            // Whatever its name says, a lane's file is read only as audio in
            // a format the program reads (a playlist would have ffmpeg open
            // the files it names).
            if (identifiedDemuxer(source.handle(), decode.relative).isEmpty()) {
                decode.results.assign(decode.channels.size(),
                                      audioJobFailure(QStringLiteral("%1 is not audio in a format this program reads.")
                                                          .arg(decode.relative)));
                return;
            }
            decode.results = decodeWaveforms(ffmpeg, source.handle(), bundleFilePath(model, decode.relative),
                                             decode.channels, decode.wideSamples, side);
        });
        // Done on this thread while the decodes run. A failure is only remembered in cdgLoaded and
        // reported after the lanes and the plan, so the message does not depend on which work
        // ended first.
        if (!model.cdgPath.isEmpty()) {
            model.cdg = std::make_shared<hesk::core::CdgRenderer>();
            QFile graphics;
            cdgLoaded = openBundleFile(*model.folder, model.cdgPath, graphics) && model.cdg->load(graphics.handle());
            if (cdgLoaded)
                model.cdg->renderAt(0);
        }
        decoding.wait();
    }
    // Hands each result to all the lanes it serves: two original lanes on one file receive the
    // same peaks and duration.
    for (const LaneDecode& decode : decodes) {
        for (std::size_t entry = 0; entry < decode.lanes.size(); ++entry) {
            for (std::size_t lane : decode.lanes[entry])
                laneResults[lane] = decode.results[entry];
        }
    }

    // The identity check after decoding: each source decoded for the lanes up
    // to the first that failed, hashed once, after the open's last read of it.
    std::vector<std::size_t> sources;
    QStringList sourcePaths;
    std::vector<qint64> sourceSizes;
    // Stops at the first available lane that failed, as the loop further down returns there and
    // later digests would go unused. Lanes that were not captured are passed over.
    for (std::size_t i = 0; i < model.tracks.size() && (!model.tracks[i].available || laneResults[i].ok); ++i) {
        // Distinct files only: eight lanes of one capture add a single source. An available lane
        // with an ok result was decoded, so its laneFiles entry is a real index here.
        if (model.tracks[i].available && std::find(sources.begin(), sources.end(), laneFiles[i]) == sources.end()) {
            sources.push_back(laneFiles[i]);
            sourcePaths << walked[laneFiles[i]].relative;
            sourceSizes.push_back(walked[laneFiles[i]].size);
        }
    }
    const std::vector<QByteArray> afterDigests = fileSha256s(*model.folder, sourcePaths, sourceSizes, token, false);
    QHash<QString, QByteArray> current;
    for (std::size_t i = 0; i < sources.size(); ++i)
        current.insert(walked[sources[i]].relative, afterDigests[i]);
    for (std::size_t i = 0; i < model.tracks.size(); ++i) {
        BundleTrack& lane = model.tracks[i];
        if (!lane.available)
            continue;
        const AudioJobResult& waveform = laneResults[i];
        // Returning here also keeps kNoFile from being used as an index below, since a lane
        // without a walked file carries a failed result.
        if (!waveform.ok)
            return bundleJobFailure(lane.name + QStringLiteral(": ") + waveform.message);
        const QByteArray now = current.value(walked[laneFiles[i]].relative);
        // An empty digest means the file could not be hashed again, which counts as changed.
        // Comparing with the walk's digest shows that the contents on both sides of the decode
        // were the same.
        if (now.isEmpty() || now != digests[laneFiles[i]])
            return bundleJobFailure(lane.name + QStringLiteral(": The source changed while decoding. Reopen it."));
        lane.peaks = waveform.peaks;
        lane.durationMs = waveform.durationMs;
        // The bundle is as long as its longest lane, and clips and EQ points are measured against
        // that; a shorter lane does not limit them.
        model.durationMs = std::max(model.durationMs, lane.durationMs);
    }
    if (model.durationMs < kMinEditDurationMs || model.durationMs > kMaxEditDurationMs)
        return bundleJobFailure(QStringLiteral("No usable audio within the 12-hour duration limit."));

    if (QString planFailure = readPersistedPlan(model); !planFailure.isEmpty())
        return bundleJobFailure(planFailure);
    // Saved plans and default ones pass the same test, so a model is not handed out with a plan
    // that breaks the edit limits.
    if (!validateBundlePlan(model, model.plan, error))
        return bundleJobFailure(error);
    if (!model.cdgPath.isEmpty() && !cdgLoaded)
        return bundleJobFailure(QStringLiteral("Cannot decode the bundled CDG."));
    // `current` carries the digests just taken of the lane sources, so those files need no further
    // hashing in this check. It stands last so that it covers everything the open has read.
    if (!verifyBundleFingerprints(model, token, current))
        return bundleJobFailure(QStringLiteral("Bundle changed while opening. Reopen it."));

    BundleJobResult result;
    result.ok = true;
    // The copy shares the held folder and the CDG renderer with `model` through their shared
    // pointers, so the folder stays open for the jobs that follow.
    result.bundle = model;
    return result;
}

}  // namespace sablecrest
