#include "core/lease_watch.h"

#include <chrono>

namespace sablecrest {

namespace {

// How often the watcher looks at the lease and the job's token: the longest
// another program's open waits for a write once it has broken the lease.
constexpr auto kLeasePoll = std::chrono::milliseconds(10);

}  // namespace

LeaseWatch::LeaseWatch(platform::SourceLease& lease, CancelToken jobToken, LeaseBreak onBreak)
    : m_lease(lease), m_jobToken(std::move(jobToken)), m_onBreak(onBreak)
{
    if (!m_lease.held() || m_onBreak == LeaseBreak::Releases)
        m_token = m_jobToken;
    if (!m_lease.held())
        return;
    if (m_onBreak == LeaseBreak::Cancels)
        m_token = makeCancelToken();
    m_thread = std::thread([this] { watch(); });
}

LeaseWatch::~LeaseWatch()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_stopping = true;
    }
    m_stop.notify_all();
    m_thread.join();
}

void LeaseWatch::watch()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    do {
        // A broken lease is let go of by the look that finds it broken.
        if (m_onBreak == LeaseBreak::Releases) {
            if (m_lease.broken())
                return;
        } else if (isCancelled(m_jobToken) || m_lease.broken()) {
            m_token->store(true);
            return;
        }
    } while (!m_stop.wait_for(hold, kLeasePoll, [this] { return m_stopping; }));
}

}  // namespace sablecrest
