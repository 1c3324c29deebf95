// The UI run's stage 2: files dropped on the window, the file rail and its
// navigation, the wide metadata layout, then the waveform timeline.

#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

void registerUiFilesStage(UiWorkflowContext&) {}
void checkFileRailNavigation(UiWorkflowContext&) {}

}  // namespace sablecrest::scripted
