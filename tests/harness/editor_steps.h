#pragma once

// The audio_harness `editor` command: a real document and audio editor over
// one file, driven by a list of method calls.
int runEditorSteps(int argc, char** argv);
