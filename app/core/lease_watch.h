#pragma once

// A watcher beside a job that holds a read lease (platform::SourceLease) on
// a file. Another program's open of the file for writing breaks the lease
// and waits in the kernel until the lease is let go of; the job's steps
// (copies, hashes, the tools that read a staged copy) take seconds on a long
// file and do not look at the lease. The watcher looks at it every few
// milliseconds and lets go of a broken one at once, so the other program
// goes on whatever step the job is in. The job then finds the lease broken:
// the other program may have written the file, so the bytes it read are
// proven by their hash instead (see HeldSource). With LeaseBreak::Cancels
// the watcher also sets its token, so that a step going by it (a hash that
// only counts while the lease holds) stops at its next look.
//
// The watcher only asks the lease (F_GETLEASE) and installs no signal
// handler: the kernel's report of the break (SIGURG, see SourceLease) stays
// ignored, as SIGURG is for every other use of it in the process.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/file_records.h"
#include "platform/file_publish.h"

namespace sablecrest {

// What a break of the lease does to the job's steps.
enum class LeaseBreak { Cancels, Releases };

class LeaseWatch {
public:
    // Watches `lease` from now until destruction when it is held; otherwise
    // token() is `jobToken` itself and nothing runs beside the job. The lease
    // must outlive the watch. With Releases, token() is always `jobToken`.
    LeaseWatch(platform::SourceLease& lease, CancelToken jobToken, LeaseBreak onBreak = LeaseBreak::Cancels);
    ~LeaseWatch();
    LeaseWatch(const LeaseWatch&) = delete;
    LeaseWatch& operator=(const LeaseWatch&) = delete;

    // Set once the lease broke (with Cancels) or `jobToken` was set.
    const CancelToken& token() const { return m_token; }

private:
    void watch();

    platform::SourceLease& m_lease;
    CancelToken m_jobToken;
    CancelToken m_token;
    LeaseBreak m_onBreak;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace sablecrest
