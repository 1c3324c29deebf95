#pragma once

// The result of a session's finished job, taken from its watcher.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

namespace sablecrest {

// The result of the watcher's finished job. The watcher then lets go of the
// job's future, which keeps a copy of the result of its own (a review's
// snapshots of every file, pictures included) for as long as the watcher
// holds it: until the next job, long after the rows that showed it are gone.
// The watcher is left on an empty, finished future (a wait on it returns at
// once); `owner`'s connections to it are dropped first, so that future's
// finished signal reaches no one.
template <typename T>
T takeJobResult(QFutureWatcher<T>& watcher, QObject* owner)
{
    T result = watcher.result();
    watcher.disconnect(owner);
    watcher.setFuture(QFuture<T>());
    return result;
}

}  // namespace sablecrest
