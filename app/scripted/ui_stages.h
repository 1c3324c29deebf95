#pragma once

// The UI run's stages. Each file registers its phases on the run and holds
// the step functions its phases and the finished document operations start:
//   ui_transport_stage.cpp  stage 1: open, filename and provider controls,
//                           save copy, write confirmation and path, then
//                           transport, display and metadata (phases 0-9)
//   ui_files_stage.cpp      stage 2: dropped files, the file rail, the wide
//                           workspace, and the waveform timeline's first
//                           half of phase 17 (phases 9-17)
//   ui_audio_stage.cpp      stage 3: audio edits, processing, export, the
//                           compact audio layout, full screen and the final
//                           gate (phases 17-28)
// A phase shared by two stages is registered by the earlier one, whose block
// ends with continuePhase(n); the later one adds the second half.

#include "scripted/ui_workflow.h"

namespace sablecrest::scripted {

void registerUiTransportStage(UiWorkflowContext& run);
void registerUiFilesStage(UiWorkflowContext& run);
void registerUiAudioStage(UiWorkflowContext& run);

// Stage 1's step functions.
void checkFilenameAndProviderControls(UiWorkflowContext& run);
void checkWriteConfirmation(UiWorkflowContext& run);
void checkWritePathDisclosure(UiWorkflowContext& run);
void checkNavigationFocus(UiWorkflowContext& run);
// Stage 2's step function (phases 10 to 14).
void checkFileRailNavigation(UiWorkflowContext& run);

}  // namespace sablecrest::scripted
