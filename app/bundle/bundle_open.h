#pragma once

// Opening a recording bundle into a BundleModel, the plan rules every edit,
// render and save applies, and the EQ automation document.

#include <QString>

#include <vector>

#include "bundle/bundle_model.h"
#include "core/file_records.h"

namespace sablecrest {

inline constexpr int kMaxBundleLanes = 16;
inline constexpr int kMaxLaneEqPoints = 64;
inline constexpr int kMaxBundleEqPoints = 128;

// True when `plan` obeys the plan rules for `model`; else `error` says why.
bool validateBundlePlan(const BundleModel& model, const BundlePlan& plan, QString& error);

// Checks, fingerprints and decodes the bundle folder at `path` into a model,
// which holds that folder open (model.folder) for every later job to read
// it through. Never writes anything.
BundleJobResult openRecordingBundle(const QString& path, const CancelToken& token);

// The default plan of a model: the whole source, every lane at 0 dB with
// the lane's EQ points.
BundlePlan defaultBundlePlan(const BundleModel& model);

// Reads a modeled equalizer effect's events into `points` (appended as they
// are accepted); false when the effect is not a modeled equalizer.
bool parseEqAutomation(const BundleJson& effect, std::vector<EqPoint>& points);

// The equalizer effect object for `points`.
BundleJson eqAutomationEffectJson(const std::vector<EqPoint>& points);

// The automation document a saved copy stores.
BundleJson writeAutomationJson(const BundleModel& model, const BundlePlan& plan);

// The automation document used when the manifest names none.
BundleJson defaultAutomationDocument();

// Applies the automation document to the lanes (EQ points, modeled flags,
// warnings); empty on success, else the failure message.
QString applyAutomation(BundleModel& model);

}  // namespace sablecrest
