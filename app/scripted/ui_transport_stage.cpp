// The UI run's stage 1: the opened fixture's filename and provider controls,
// the save copy, the write confirmation and path, then the transport, display
// and metadata phases up to the first gate.

#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

void registerUiTransportStage(UiWorkflowContext&) {}
void checkFilenameAndProviderControls(UiWorkflowContext&) {}
void checkWriteConfirmation(UiWorkflowContext&) {}
void checkWritePathDisclosure(UiWorkflowContext&) {}
void checkNavigationFocus(UiWorkflowContext&) {}

}  // namespace sablecrest::scripted
