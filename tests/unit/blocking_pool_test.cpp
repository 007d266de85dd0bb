// The pool that runs blocking work: the jobs beyond the busy bound wait for
// a running one, jobs that wait out the patience get threads of their own,
// nothing posted is lost, and onBlocking brings results and exceptions back
// to the awaiting coroutine's executor.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "web/runtime.h"

namespace duvaza::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that tells where it ran and, while held, does not end.
class Gate {
public:
    void hold() { set(held_, true); }
    void release() { set(held_, false); }
    // The job: notes its thread, then waits while the gate is held.
    auto job(std::thread::id& ranOn) {
        return [this, &ranOn] {
            std::unique_lock lock(mx_);
            ranOn = std::this_thread::get_id();
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            ++ended_;
            changed_.notify_all();
        };
    }
    bool waitStarted(int n, std::chrono::milliseconds within) { return waitFor(started_, n, within); }
    bool waitEnded(int n, std::chrono::milliseconds within) { return waitFor(ended_, n, within); }
    int started() {
        std::lock_guard lock(mx_);
        return started_;
    }

private:
    void set(bool& flag, bool value) {
        std::lock_guard lock(mx_);
        flag = value;
        changed_.notify_all();
    }
    bool waitFor(int& counter, int n, std::chrono::milliseconds within) {
        std::unique_lock lock(mx_);
        return changed_.wait_for(lock, within, [&] { return counter >= n; });
    }
    std::mutex mx_;
    std::condition_variable changed_;
    bool held_ = false;
    int started_ = 0, ended_ = 0;
};

TEST(BlockingPoolTest, AJobBeyondTheBusyBoundWaitsForTheRunningOne) {
    BlockingPool pool({4, 1, std::chrono::hours(1)});
    Gate gate;
    gate.hold();
    std::thread::id first, second;
    pool.post(gate.job(first));
    ASSERT_TRUE(gate.waitStarted(1, 10s));
    pool.post(gate.job(second));
    // Three threads are idle, but the bound keeps them asleep.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.started(), 1);
    gate.release();
    ASSERT_TRUE(gate.waitEnded(2, 10s));
    // The thread that finished took the waiting job up itself.
    EXPECT_EQ(second, first);
}

TEST(BlockingPoolTest, AJobThatWaitsOutThePatienceGetsAThreadOfItsOwn) {
    BlockingPool pool({4, 1, 20ms});
    Gate gate;
    gate.hold();
    std::thread::id first, second, third;
    pool.post(gate.job(first));
    ASSERT_TRUE(gate.waitStarted(1, 10s));
    pool.post(gate.job(second));
    pool.post(gate.job(third));
    // Both run while the first is still held.
    EXPECT_TRUE(gate.waitStarted(3, 10s));
    EXPECT_NE(second, first);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    gate.release();
    EXPECT_TRUE(gate.waitEnded(3, 10s));
}

// With every thread busy, jobs wait in order of arrival; a pool that goes
// runs what still waits before its threads end.
TEST(BlockingPoolTest, WaitingJobsRunInOrderOfArrivalAndNoneIsLost) {
    Gate gate;
    std::vector<int> order;  // written by the pool's one thread only
    {
        BlockingPool pool({1, 1, 1ms});
        gate.hold();
        std::thread::id held;
        pool.post(gate.job(held));
        ASSERT_TRUE(gate.waitStarted(1, 10s));
        for (int i = 0; i < 50; ++i) pool.post([&order, i] { order.push_back(i); });
        gate.release();
    }
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

// onBlocking from a coroutine on a strand: the result, a move-only one too,
// and an exception come back on that strand.
TEST(BlockingPoolTest, OnBlockingResumesOnTheCallersExecutorWithResultOrException) {
    asio::io_context ctx;
    auto strand = asio::make_strand(ctx);
    std::atomic<bool> done{false};
    std::thread::id caller, worker;
    int value = 0;
    bool onStrand = false, thrown = false, onStrandAfterThrow = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            caller = std::this_thread::get_id();
            auto make = [&] {
                worker = std::this_thread::get_id();
                return std::make_unique<int>(42);
            };
            std::unique_ptr<int> got = co_await onBlocking(make);
            value = got ? *got : 0;
            onStrand = strand.running_in_this_thread();
            auto fail = []() -> int { throw std::runtime_error("refused"); };
            try {
                (void)co_await onBlocking(fail);
            } catch (const std::runtime_error& e) {
                thrown = std::string(e.what()) == "refused";
            }
            onStrandAfterThrow = strand.running_in_this_thread();
            done = true;
        },
        asio::detached);
    // run() returns only once the coroutine has ended: the jobs count as the
    // context's work while they are on the pool.
    ctx.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker, caller);
    EXPECT_TRUE(onStrand);
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(onStrandAfterThrow);
}

}  // namespace
}  // namespace duvaza::web
