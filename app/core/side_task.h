#pragma once

// A piece of a file job that runs beside the job's own thread: an external
// tool the job waits for anyway, or a copy that does not depend on what the
// job thread is doing. The job decides afterwards, in its own order, what the
// side's outcome means, so the messages stay those of a job that did one step
// after the other.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

}  // namespace sablecrest
