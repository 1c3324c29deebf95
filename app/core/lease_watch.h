#pragma once

// The token the steps of a write in place go by while the write holds a read
// lease on the file it replaces (platform::SourceLease). Another program's
// open of the file for writing breaks the lease and waits in the kernel until
// the lease is let go of; the steps of a write (copies, hashes, the tools
// that read the staged copy) take seconds on a long file and look at their
// token, not at the lease. A watcher beside the job looks at the lease every
// few milliseconds: once it is broken the watcher lets go of it at once, so
// the other program goes on whatever step the job is in, and sets the token,
// so every copy, hash and tool run under way stops at its next look (a tool
// is killed). The job's own token is passed on the same way. The write then
// finds the lease broken and refuses as for a changed file.
//
// A job that only reads the file (an open, a review, a copy) lets the break
// go by instead: the watcher lets go of the lease the same way, but leaves
// the job's token alone; the job then finds the lease broken and proves the
// bytes it read by their hash instead (see HeldSource).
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
