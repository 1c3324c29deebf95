#pragma once

// A piece of a file job that runs beside the job's own thread: an external
// tool the job waits for anyway, or a copy that does not depend on what the
// job thread is doing. The job decides afterwards, in its own order, what the
// side's outcome means, so the messages stay those of a job that did one step
// after the other.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file_records.h"

namespace sablecrest {

class SideTask {
public:
    // Starts `work` at once on a thread of its own. The work reads the token
    // it is given, which is set by stop() and, while wait() runs, as soon as
    // `jobToken` is set.
    SideTask(CancelToken jobToken, std::function<void(const CancelToken&)> work);
    // Stops the work and waits for it: a side never outlives its job step.
    ~SideTask();
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    // Asks the work to end early (it sees its token set).
    void stop();
    // Returns when the work has ended, passing the job's cancellation on.
    void wait();

private:
    CancelToken m_jobToken;
    CancelToken m_token;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
    std::thread m_thread;
};

// Independent pieces of one job (files to hash, tools to wait for) run side
// by side: `task(0)` to `task(count - 1)`, each exactly once, on at most
// `width` threads of their own that take the next index in turn. The tasks
// see the token of their side (see SideTask), so a cancelled job still runs
// every task, and each one answers quickly with its own cancelled outcome.
class SideTasks {
public:
    SideTasks(CancelToken jobToken, int count, int width, std::function<void(int, const CancelToken&)> task);
    // Stops the tasks and waits for them.
    ~SideTasks() = default;
    SideTasks(const SideTasks&) = delete;
    SideTasks& operator=(const SideTasks&) = delete;

    void stop();
    // Returns when every task has ended, passing the job's cancellation on.
    void wait();

private:
    std::atomic<int> m_next{0};
    std::vector<std::unique_ptr<SideTask>> m_sides;
};

}  // namespace sablecrest
