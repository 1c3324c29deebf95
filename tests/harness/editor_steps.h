#pragma once

// The audio_harness `editor` and `bundle-session` commands: a real document
// and audio editor over one file, or a real bundle session over one bundle
// folder, driven by a list of method calls.
int runEditorSteps(int argc, char** argv);
