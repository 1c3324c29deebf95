#pragma once

// A job over many independent files (the rename and batch reviews, the batch
// write) runs its files on a few threads at once. Files are handed out in increasing index
// order and each result goes to its own slot, so the outcome keeps the order
// of the files whatever finishes first; a step whose outcome depends on the
// files before it (a running total) takes its turn in index order.

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace sablecrest {

// The processors this process may run on (its CPU affinity), at least 1.
int availableProcessors();

// Gives the memory freed by a job's threads, or since by what held its
// outcome, back to the system.
void returnFreedMemory();

// Threads a job over `files` files uses: two for each processor the process
// may run on, at most 8 and at most one a file.
int fileWorkerCount(qsizetype files);

// Progress of a running job: `done` of `total` units finished. Called on the
// job's worker threads, one call at a time, `done` rising by one.
using FileProgress = std::function<void(int done, int total)>;

// Hands a count to `progress`, when there is one.
inline void reportFileProgress(const FileProgress& progress, qsizetype done, qsizetype total)
{
    if (progress)
        progress(int(done), int(total));
}

// Runs `work(index)` for the indices 0 to count - 1 on at most `threads`
// threads, the calling thread among them. A free thread takes the lowest
// index not yet taken, unless `stopBefore` (when given) answers true, after
// which no further index is handed out. After each index's work, `finished`
// (when given) receives the number of indices done so far, one call at a
// time, so the counts it sees rise by one from 1. Returns the number of
// indices handed out; the work of every one of them has ended on return.
qsizetype runFileWorkers(qsizetype count, int threads, const std::function<bool()>& stopBefore,
                         const std::function<void(qsizetype)>& work,
                         const std::function<void(qsizetype)>& finished = {});

// runFileWorkers standing in for a plain loop that checks `stopBefore`
// before each index: returns how many leading indices that loop would have
// taken, all of them run. The loop's check after an index is the one made
// when that index's work ends, so an index whose work ends with `stopBefore`
// true is the last one taken (unless it is the last index of all); indices
// above it that another thread had already begun ran too, and the caller
// drops their outcome. A job that changes nothing outside its result gives
// the outcome of the loop, whatever order its threads finish in.
qsizetype runFileWorkersAsLoop(qsizetype count, int threads, const std::function<bool()>& stopBefore,
                               const std::function<void(qsizetype)>& work,
                               const std::function<void(qsizetype)>& finished = {});

// Sections that run in index order across the workers of runFileWorkers.
// Every index passes its turn once: by running its section, or by passing
// without one (the work's end passes it in any case, see Turn). Waiting is
// safe there: lower indices were handed out earlier, so each of them is
// running on another thread or done.
class IndexTurns {
public:
    explicit IndexTurns(qsizetype count);

    // One index's turn; its destructor passes the turn if it was not taken.
    class Turn {
    public:
        Turn(IndexTurns& turns, qsizetype index) : m_turns(turns), m_index(index) {}
        ~Turn() { m_turns.pass(m_index); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Waits until every lower index has passed its turn, runs `section`
        // and passes this index's turn.
        void run(const std::function<void()>& section) { m_turns.inTurn(m_index, section); }

    private:
        IndexTurns& m_turns;
        qsizetype m_index;
    };

private:
    void inTurn(qsizetype index, const std::function<void()>& section);
    void pass(qsizetype index);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<char> m_passed;
    qsizetype m_next = 0;
};

}  // namespace sablecrest
