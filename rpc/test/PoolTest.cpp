// I/O service pool: threads, least-used choice, failing handlers, thread monitoring.
#include <gtest/gtest.h>

#include <boost/thread/barrier.hpp>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "quorlane/utility/RpcIoServicePool.h"
#include "quorlane/utility/RpcThreadMonitoring.h"

using quorlane::utility::RpcIoServicePool;
using quorlane::utility::RpcThreadMonitoring;

TEST(IoServicePool, RunsOneThreadPerServiceAndSpreadsToLeastUsed) {
    // Guards reports and, further down, ids, both of which are filled from worker threads.
    std::mutex mutex;
    std::vector<std::pair<int, boost::thread::id>> reports;
    // Set before the pool starts, or the start reports would be missed.
    RpcThreadMonitoring::setMonitoringFunction(
        [&](RpcThreadMonitoring::ThreadStatus s, boost::thread::id id, const char* name) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_STREQ(name, "Quorlane::utility::RpcIoServicePool::workerThreadFunc");
            reports.emplace_back(s, id);
        });
    {
        RpcIoServicePool pool(3);
        pool.startThreads(0);
        auto a = pool.getMinUsedIoService();   // index 0
        auto b1 = pool.getMinUsedIoService();  // index 1
        // Use is measured by the reference count of the shared pointer, so this extra copy alone
        // makes index 1 look busier.
        auto b2 = b1;
        EXPECT_NE(a, b1);
        auto c = pool.getMinUsedIoService();
        EXPECT_NE(c, a);
        EXPECT_NE(c, b1);
        c.reset();
        // Counts now 2, 3, 1 (pool included): index 2, then index 0 on a tie of 2 and 2.
        auto next = pool.getMinUsedIoService();
        EXPECT_NE(next, a);
        EXPECT_NE(next, b1);
        EXPECT_EQ(pool.getMinUsedIoService(), a);
        EXPECT_EQ(pool.getDefaultIoService(), a);

        // All three run at once on distinct threads.
        boost::barrier barrier(4);
        // The barrier counts three handlers and the test thread. If two services shared a thread,
        // the first handler would block it and the test would hang.
        std::set<boost::thread::id> ids;
        for (auto& io : {a, b1, next}) {
            io->post([&] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ids.insert(boost::this_thread::get_id());
                }
                // The mutex is released before this wait. Holding it would keep the other handlers
                // from ever arriving.
                barrier.wait();
            });
        }
        // Past this point all three inserts are done, so ids can be read without the mutex.
        barrier.wait();
        EXPECT_EQ(ids.size(), 3u);
        // Stops the workers while barrier and ids still exist, since a handler may still be on its
        // way out of the wait.
        pool.stopThreads();
    }
    // The function refers to locals of this test, so it must be removed before they go away.
    RpcThreadMonitoring::setMonitoringFunction(nullptr);
    // Three workers with one start and one stop report each.
    ASSERT_EQ(reports.size(), 6u);
    int started = 0;
    for (auto& r : reports) {
        started += r.first == RpcThreadMonitoring::THREAD_STARTED;
    }
    EXPECT_EQ(started, 3);
}

TEST(IoServicePool, FailingHandlerIsReportedAndWorkerGoesOn) {
    // A pool size of 0 is raised to one thread.
    RpcIoServicePool pool(0);
    EXPECT_EQ(pool.getThreadCount(), 1u);
    pool.startThreads(0);
    auto io = pool.getDefaultIoService();
    testing::internal::CaptureStderr();
    std::promise<void> ran;
    io->post([] { throw std::runtime_error("x"); });
    // Runs on the same service and the only thread, so it is reached only if the worker survived
    // the throw.
    io->post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    pool.changeWorkerThreadsPriority(12345);  // refused by the policy, silently
    pool.stopThreads();
    // The exact comparison also proves that the refused priority change printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RpcIOServicePool::workerThreadFunc::Error: x\n");
}

TEST(IoServicePool, StopThreadsLetsQueuedHandlersFinish) {
    RpcIoServicePool pool(2);
    pool.startThreads(0);
    std::atomic<int> count{0};
    auto io = pool.getDefaultIoService();
    for (int i = 0; i < 100; ++i) {
        io->post([&] { ++count; });
    }
    // Returns only when the workers are done, so no handler touches count after it goes out of
    // scope.
    pool.stopThreads();
    EXPECT_EQ(count, 100);
}
