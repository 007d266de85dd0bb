#include "web/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace duvaza::web {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::io_context& io() {
    static asio::io_context* ctx = new asio::io_context();  // lives until the process ends
    return *ctx;
}

namespace {

BlockingPool::Limits normalised(BlockingPool::Limits l) {
    l.threads = std::max(l.threads, 1u);
    l.busy = std::clamp(l.busy, 1u, l.threads);
    return l;
}

}  // namespace

BlockingPool::BlockingPool(Limits limits) : limits_(normalised(limits)) {
    for (unsigned i = 0; i < limits_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) threads_.emplace_back([this, &w = *w] { loop(w); });
    threads_.emplace_back([this] { watch(); });
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mx_);
        stopping_ = true;
    }
    watcher_.notify_one();
    for (auto& w : workers_) w->wake.notify_one();
    for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::unique_ptr<Job> job) {
    std::unique_lock lock(mx_);
    waiting_.push_back({std::move(job), Clock::now()});
    if (running_ < limits_.busy && !idle_.empty()) {
        Worker* w = idle_.back();
        handOver();
        lock.unlock();
        w->wake.notify_one();
        return;
    }
    const bool first = waiting_.size() == 1;
    lock.unlock();
    if (first) watcher_.notify_one();
}

void BlockingPool::take(Worker& w) {
    w.job = std::move(waiting_.front().job);
    waiting_.pop_front();
    ++running_;
}

void BlockingPool::handOver() {
    Worker* w = idle_.back();
    idle_.pop_back();
    take(*w);
}

void BlockingPool::loop(Worker& w) {
    std::unique_lock lock(mx_);
    bool finished = false;  // this thread has just ended a job
    for (;;) {
        // A thread that ends a job goes on with what waits, busy or not:
        // only waking another one is bounded. Any other thread (one that
        // starts, one woken to stop) keeps to the bound.
        if (!w.job && !waiting_.empty() && (finished || stopping_ || running_ < limits_.busy)) take(w);
        finished = false;
        if (!w.job) {
            if (stopping_) return;
            idle_.push_back(&w);
            // What waits may be past its patience already: the watch had no
            // thread to give it.
            if (!waiting_.empty()) watcher_.notify_one();
            w.wake.wait(lock, [&] { return w.job || stopping_; });
            if (!w.job) std::erase(idle_, &w);
            continue;
        }
        std::unique_ptr<Job> job = std::move(w.job);
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
        --running_;
        finished = true;
    }
}

void BlockingPool::watch() {
    std::unique_lock lock(mx_);
    while (!stopping_) {
        if (waiting_.empty() || idle_.empty()) {
            // Whatever waits now is taken up by a thread as it finishes.
            watcher_.wait(lock);
            continue;
        }
        const Clock::time_point due = waiting_.front().since + limits_.patience;
        if (Clock::now() < due) {
            watcher_.wait_until(lock, due);
            continue;
        }
        // Every job that has waited out the patience gets a thread.
        std::vector<Worker*> woken;
        while (!waiting_.empty() && !idle_.empty() && waiting_.front().since + limits_.patience <= Clock::now()) {
            woken.push_back(idle_.back());
            handOver();
        }
        lock.unlock();
        for (Worker* w : woken) w->wake.notify_one();
        lock.lock();
    }
}

BlockingPool& blocking() {
    // Lives until the process ends.
    static BlockingPool* pool =
        new BlockingPool({blockingThreads, std::max(4u, 2 * std::thread::hardware_concurrency()), 2ms});
    return *pool;
}

std::atomic<int64_t>& blockingWaiting() {
    static std::atomic<int64_t> waiting{0};
    return waiting;
}

void startIoThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        static auto guard = new asio::executor_work_guard<asio::io_context::executor_type>(io().get_executor());
        (void)guard;
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) std::thread([] { io().run(); }).detach();
    });
}

}  // namespace duvaza::web
