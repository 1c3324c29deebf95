/*
 * Runs parts of a job on threads of their own, each with a token separate from the job's. The
 * thread inside wait() passes the job's cancellation on by polling. SideTasks is a pool of such
 * threads that draw indexes from one atomic counter.
 */
#include "core/side_task.h"

#include <algorithm>
#include <chrono>

namespace sablecrest {

namespace {

// How often a waiting job thread looks at its own token.
constexpr auto kTokenPoll = std::chrono::milliseconds(10);

}  // namespace

SideTask::SideTask(CancelToken jobToken, std::function<void(const CancelToken&)> work)
    : m_jobToken(std::move(jobToken)), m_token(makeCancelToken())
{
    if (isCancelled(m_jobToken))
        m_token->store(true);
    // Started in the body, once the mutex, condition and token it uses exist.
    m_thread = std::thread([this, work = std::move(work)] {
        work(m_token);
        std::lock_guard<std::mutex> hold(m_mutex);
        m_done = true;
        m_ended.notify_all();
    });
}

SideTask::~SideTask()
{
    stop();
    wait();
}

void SideTask::stop() { m_token->store(true); }

void SideTask::wait()
{
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        // Waits in short steps, because setting the job's token does not wake m_ended.
        while (!m_ended.wait_for(hold, kTokenPoll, [this] { return m_done; }))
            if (isCancelled(m_jobToken))
                m_token->store(true);
    }
    m_thread.join();
}

SideTasks::SideTasks(CancelToken jobToken, int count, int width,
                     std::function<void(int, const CancelToken&)> task)
{
    // A width of 0 counts as 1, and a width of 4 for two tasks starts two threads.
    const int threads = std::min(std::max(width, 1), count);
    for (int i = 0; i < threads; ++i) {
        m_sides.push_back(std::make_unique<SideTask>(jobToken, [this, count, task](const CancelToken& side) {
            // The atomic increment hands each index to one thread only.
            for (int index = m_next++; index < count; index = m_next++)
                task(index, side);
        }));
    }
}

void SideTasks::stop()
{
    for (const auto& side : m_sides)
        side->stop();
}

void SideTasks::wait()
{
    for (const auto& side : m_sides)
        side->wait();
}

}  // namespace sablecrest
