#include "core/file_workers.h"

#include <QThread>

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace sablecrest {

int availableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1, QThread::idealThreadCount());
    return std::max(1, CPU_COUNT(&set));
}

void returnFreedMemory()
{
    // A job over a library allocates and frees large blocks by the hundred
    // (a cover's bytes, the same in a reply's text, a file's tag), on as
    // many threads, each of which may have had an allocation arena of its
    // own. What is freed there (by the job as it ends, by the window when
    // the rows that showed its snapshots go) stays resident in those arenas,
    // holes among what is still in use, for as long as the window lives:
    // some hundred MiB after a review of a library with large covers. This
    // gives every arena's free pages back to the system.
    ::malloc_trim(0);
}

int fileWorkerCount(qsizetype files)
{
    // Beyond this many threads a job only crowds the device and the rest of
    // the program.
    constexpr qsizetype kMaxWorkers = 8;
    // Two a processor: a file's work waits for the device (reads, syncs, the
    // backup's and the replacement's write-back) about as long as it computes.
    const qsizetype threads = std::min<qsizetype>(2 * qsizetype(availableProcessors()), kMaxWorkers);
    return int(std::clamp<qsizetype>(threads, 1, std::max<qsizetype>(files, 1)));
}

qsizetype runFileWorkers(qsizetype count, int threads, const std::function<bool()>& stopBefore,
                         const std::function<void(qsizetype)>& work, const std::function<void(qsizetype)>& finished)
{
    std::mutex handOut;
    qsizetype next = 0;
    bool stopped = false;
    std::mutex reporting;
    qsizetype done = 0;
    const auto loop = [&] {
        for (;;) {
            qsizetype index = 0;
            {
                std::lock_guard<std::mutex> hold(handOut);
                if (stopped || next >= count)
                    return;
                if (stopBefore && stopBefore()) {
                    stopped = true;
                    return;
                }
                index = next++;
            }
            work(index);
            if (finished) {
                std::lock_guard<std::mutex> hold(reporting);
                finished(++done);
            }
        }
    };
    const int helpers = int(std::min<qsizetype>(std::max(threads, 1), count)) - 1;
    if (helpers <= 0) {
        loop();
        return next;
    }
    // Threads of this job's own: the global pool runs the job itself and the
    // other sessions' jobs, which a batch must not crowd out.
    std::vector<std::thread> threadsStarted;
    threadsStarted.reserve(std::size_t(helpers));
    for (int i = 0; i < helpers; ++i)
        threadsStarted.emplace_back(loop);
    loop();
    for (std::thread& thread : threadsStarted)
        thread.join();
    if (!threadsStarted.empty())
        returnFreedMemory();
    return next;
}

qsizetype runFileWorkersAsLoop(qsizetype count, int threads, const std::function<bool()>& stopBefore,
                               const std::function<void(qsizetype)>& work,
                               const std::function<void(qsizetype)>& finished)
{
    // The lowest index whose work ended with the stop set.
    std::atomic<qsizetype> lastTaken = count;
    const qsizetype handed = runFileWorkers(
        count, threads, stopBefore,
        [&](qsizetype index) {
            work(index);
            if (!stopBefore())
                return;
            qsizetype known = lastTaken.load();
            while (index < known && !lastTaken.compare_exchange_weak(known, index)) {
            }
        },
        finished);
    return std::min(handed, lastTaken.load() + 1);
}

IndexTurns::IndexTurns(qsizetype count) : m_passed(std::size_t(std::max<qsizetype>(count, 0)), 0) {}

void IndexTurns::inTurn(qsizetype index, const std::function<void()>& section)
{
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [&] { return m_next >= index; });
    if (m_passed[std::size_t(index)])
        return;
    section();
    hold.unlock();
    pass(index);
}

void IndexTurns::pass(qsizetype index)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_passed[std::size_t(index)])
        return;
    m_passed[std::size_t(index)] = 1;
    const qsizetype before = m_next;
    while (m_next < qsizetype(m_passed.size()) && m_passed[std::size_t(m_next)])
        ++m_next;
    if (m_next != before)
        m_changed.notify_all();
}

}  // namespace sablecrest
