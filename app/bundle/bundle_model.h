#pragma once

// The in-memory description of an opened recording bundle (a ".hesk" folder)
// shared by every bundle job: its lanes, its fingerprints, the edit plan and
// the result record each job hands back.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_job.h"
#include "audio/edit_list.h"

namespace hesk::core {
class CdgRenderer;
}

namespace sablecrest::platform {
class HeldFolder;
}

namespace sablecrest {

// Bundle documents keep their member order and unknown members through a save.
using BundleJson = nlohmann::ordered_json;

// One regular file of an opened bundle, in the order the folder walk met it.
struct FileFingerprint {
    QString path;       // bundle-relative, "/" separators
    QByteArray sha256;  // raw 32 bytes
    qint64 size = 0;
};

// One EQ automation point of a lane: source time in ms and 15 band gains (dB).
struct EqPoint {
    qint64 sourceTime = 0;
    std::vector<double> gains;

    // Same time and the same gains value for value (a NaN equals nothing).
    friend bool operator==(const EqPoint& a, const EqPoint& b)
    {
        return a.sourceTime == b.sourceTime && a.gains == b.gains;
    }
};

struct TrackMix {
    bool mute = false;
    bool solo = false;
    double gainDb = 0.0;
    std::vector<EqPoint> eqPoints;
};

struct BundlePlan {
    EditList clips;
    std::vector<TrackMix> mix;  // one per lane, in the model's lane order
};

struct BundleTrack {
    QString id;
    QString name;
    QString path;       // bundle-relative; empty for a lane that was not captured
    int channel = -1;   // capture channel, -1 for original media
    bool available = false;
    bool eqModeled = true;
    qint64 durationMs = 0;
    QVariantList peaks;
    std::vector<EqPoint> eqPoints;
};

struct BundleModel {
    // The bundle folder as the open checked it, held open: every job reads
    // the bundle's files through it, each copy of the model sharing it.
    std::shared_ptr<const platform::HeldFolder> folder;
    QString path;         // canonical absolute path of the bundle folder: shown, compared, never read through
    QString cdgPath;      // bundle-relative; empty without graphics
    QString effectsPath;  // bundle-relative path of the automation document
    BundleJson manifest = BundleJson::object();
    BundleJson automation = BundleJson::object();
    std::vector<FileFingerprint> fingerprints;
    std::vector<BundleTrack> tracks;
    QStringList warnings;
    qint64 durationMs = 0;
    BundlePlan plan;
    std::shared_ptr<hesk::core::CdgRenderer> cdg;
};

// The result of every bundle job (the session names it JobResult).
struct BundleJobResult {
    bool ok = false;
    QString message;  // failure text of the bundle step
    QString path;     // save: the new bundle folder
    BundleModel bundle;
    AudioJobResult audio;
};

BundleJobResult bundleJobFailure(const QString& message);

}  // namespace sablecrest
