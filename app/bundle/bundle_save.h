#pragma once

// Saving an edited recording bundle as a new bundle folder: every file copied
// and verified, the plan and changed EQ written and read back, and the folder
// published by one rename that never replaces anything.

#include <QString>

#include "bundle/bundle_model.h"
#include "core/file_records.h"

namespace sablecrest {

BundleJobResult saveBundleCopy(const BundleModel& model, const BundlePlan& plan, const QString& destination,
                               const CancelToken& token);

// The persisted edit plan ("sableCrest" member of the manifest).
BundleJson editPlanJson(const BundleModel& model, const BundlePlan& plan);

// The manifest a saved copy stores.
BundleJson savedManifestJson(const BundleModel& model, const BundlePlan& plan);

}  // namespace sablecrest
