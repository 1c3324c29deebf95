// The workers of a job over many files: every index runs once, on no more
// threads than asked for; a stop ends the hand-out with a whole prefix run;
// run as a loop, the index that ends with the stop set is the last taken;
// the finished counts rise by one; and in-order sections keep index order
// even when later indices reach theirs first.
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/file_workers.h"

using namespace sablecrest;

class FileWorkersTest : public QObject {
    Q_OBJECT
private slots:
    void everyIndexOnceOnBoundedThreads_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("threads");
        QTest::newRow("more files than threads") << 40 << 3;
        QTest::newRow("more threads than files") << 2 << 8;
        QTest::newRow("one thread") << 5 << 1;
        QTest::newRow("no files") << 0 << 4;
    }

    void everyIndexOnceOnBoundedThreads()
    {
        QFETCH(int, count);
        QFETCH(int, threads);
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
        std::mutex guard;
        std::set<std::thread::id> seen;
        std::vector<qsizetype> counts;
        std::atomic<bool> reporting = false;
        std::atomic<bool> overlapped = false;
        const qsizetype handed = runFileWorkers(
            count, threads, {},
            [&](qsizetype index) {
                runs[std::size_t(index)]++;
                std::lock_guard<std::mutex> hold(guard);
                seen.insert(std::this_thread::get_id());
            },
            [&](qsizetype done) {
                if (reporting.exchange(true))
                    overlapped = true;
                counts.push_back(done);
                reporting = false;
            });
        QCOMPARE(handed, qsizetype(count));
        for (const auto& run : runs)
            QCOMPARE(run.load(), 1);
        QVERIFY(int(seen.size()) <= std::max(1, std::min(threads, count)));
        QVERIFY(!overlapped);
        QCOMPARE(int(counts.size()), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(counts[std::size_t(i)], qsizetype(i + 1));
    }

    // Once the stop answers true no index is handed out; every index below
    // the returned count has run, none above it.
    void stopLeavesAWholePrefix()
    {
        constexpr int kCount = 60;
        std::atomic<bool> stop = false;
        std::vector<std::atomic<int>> runs(kCount);
        const qsizetype handed = runFileWorkers(
            kCount, 4, [&] { return stop.load(); },
            [&](qsizetype index) {
                runs[std::size_t(index)]++;
                if (index == 5)
                    stop = true;
            });
        QVERIFY(handed > 5);
        QVERIFY(handed < kCount);
        for (int i = 0; i < kCount; ++i)
            QCOMPARE(runs[std::size_t(i)].load(), i < handed ? 1 : 0);
    }

    // Run as a loop: the stop is set by index `stopAt` once every lower index
    // is done, while the indices above it have begun and wait for it. A loop
    // would have taken no index after `stopAt`, so the count ends there, even
    // though more indices ran; set by the last index it takes them all.
    void loopEndsAtTheIndexThatEndsStopped_data()
    {
        QTest::addColumn<int>("stopAt");
        QTest::newRow("first") << 0;
        QTest::newRow("middle") << 3;
        QTest::newRow("last") << 5;
    }
    void loopEndsAtTheIndexThatEndsStopped()
    {
        QFETCH(int, stopAt);
        constexpr int kCount = 6;
        std::mutex guard;
        std::condition_variable changed;
        int finished = 0;
        bool stop = false;
        bool waitsEnded = true;
        std::vector<std::atomic<int>> runs(kCount);
        const qsizetype taken = runFileWorkersAsLoop(
            kCount, kCount,
            [&] {
                std::lock_guard<std::mutex> hold(guard);
                return stop;
            },
            [&](qsizetype index) {
                runs[std::size_t(index)]++;
                std::unique_lock<std::mutex> hold(guard);
                if (index == stopAt) {
                    waitsEnded = changed.wait_for(hold, std::chrono::seconds(60), [&] { return finished == stopAt; })
                                 && waitsEnded;
                    stop = true;
                    changed.notify_all();
                } else if (index > stopAt) {
                    waitsEnded = changed.wait_for(hold, std::chrono::seconds(60), [&] { return stop; }) && waitsEnded;
                }
            },
            [&](qsizetype) {
                std::lock_guard<std::mutex> hold(guard);
                ++finished;
                changed.notify_all();
            });
        QVERIFY(waitsEnded);
        QCOMPARE(taken, qsizetype(stopAt + 1));
        for (int i = 0; i <= stopAt; ++i)
            QCOMPARE(runs[std::size_t(i)].load(), 1);
    }

    // Index 0 holds back until every other index waits for its turn; the
    // sections still run 0, 1, 2, ..., and an index without a section
    // passes its turn when its work ends.
    void turnsKeepIndexOrder()
    {
        constexpr int kCount = 6;
        IndexTurns turns(kCount);
        std::mutex guard;
        std::condition_variable arrivedChanged;
        int arrived = 0;
        bool allArrived = false;
        std::vector<qsizetype> order;
        runFileWorkers(kCount, kCount, {}, [&](qsizetype index) {
            IndexTurns::Turn turn(turns, index);
            {
                std::unique_lock<std::mutex> hold(guard);
                ++arrived;
                arrivedChanged.notify_all();
                if (index == 0)
                    allArrived = arrivedChanged.wait_for(hold, std::chrono::seconds(60),
                                                         [&] { return arrived == kCount; });
            }
            if (index == 3)
                return;  // no section: the turn passes with the work's end
            turn.run([&] { order.push_back(index); });
        });
        QVERIFY(allArrived);
        QCOMPARE(order, (std::vector<qsizetype>{0, 1, 2, 4, 5}));
    }
};

QTEST_GUILESS_MAIN(FileWorkersTest)
#include "tst_file_workers.moc"
