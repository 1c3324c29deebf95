#pragma once

// The recording bundle that the bundle run opens: a "Studio.hesk" folder made
// in the run's temporary folder.

#include <QString>

namespace sablecrest::scripted {

// Makes the bundle folder at `bundlePath` (ffmpeg tones, CD+G packets, the
// manifest and the automation document); true only when every file was made.
bool buildBundleFixture(const QString& bundlePath);

}  // namespace sablecrest::scripted
