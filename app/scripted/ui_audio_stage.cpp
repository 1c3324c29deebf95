// The UI run's stage 3: audio edits, processing and export, the compact audio
// layout, full screen and the final gate.

#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

void registerUiAudioStage(UiWorkflowContext&) {}

}  // namespace sablecrest::scripted
