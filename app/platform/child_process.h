#pragma once

// Child processes that never outlive the program.

#include <functional>

class QProcess;

namespace sablecrest::platform {

// Sets up `process` (before it starts) so that its child is killed when this
// program ends, however it ends: the child asks for SIGKILL on its parent's
// death (PR_SET_PDEATHSIG) between fork and exec, and gives up at once when
// the parent has already died by then. `alsoInChild`, when given, runs in the
// child afterwards (it must be async-signal-safe, as the whole modifier is).
//
// Linux sends the signal when the thread that started the child ends, so the
// process must be started from a thread that outlives it: the thread that
// waits for it, or the main thread.
void endWithProgram(QProcess& process, std::function<void()> alsoInChild = {});

}  // namespace sablecrest::platform
