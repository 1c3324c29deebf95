#pragma once

#include <QString>

namespace sablecrest::scripted {

// Builds the bundle run's "Studio.hesk" folder at `bundlePath`; true only
// when every file of it was made.
bool buildBundleFixture(const QString& bundlePath);

}  // namespace sablecrest::scripted
