// Holds the global thread pool for a test: while held, the pool's only
// thread waits on the test, so a job the code under test starts stays queued
// (its owner busy) until the test releases it, however fast the machine.
#pragma once

#include <QSemaphore>
#include <QThreadPool>

namespace fixtures {

class PoolHold {
public:
    PoolHold() : pool_(QThreadPool::globalInstance()), threads_(pool_->maxThreadCount())
    {
        pool_->setMaxThreadCount(1);
        pool_->start([this] {
            started_.release();
            hold_.acquire();
        });
        started_.acquire();
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    // Lets the queued jobs run, on as many threads as before.
    void release()
    {
        if (released_)
            return;
        released_ = true;
        hold_.release();
        pool_->setMaxThreadCount(threads_);
    }

private:
    QThreadPool* pool_;
    const int threads_;
    QSemaphore started_;
    QSemaphore hold_;
    bool released_ = false;
};

}  // namespace fixtures
