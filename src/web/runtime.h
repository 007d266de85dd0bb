#pragma once
// The process's one io_context, run by a few threads, and the separate
// thread pool on which blocking work (database transactions) runs.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace duvaza::web {

// Database work blocks; many requests may wait on it at once, so the
// blocking pool is wider than the core count.
inline constexpr unsigned blockingThreads = 32;

boost::asio::io_context& io();

// Threads for work that blocks. Most of that work waits for the database
// only briefly, so a few threads at a time do it best: a job beyond them
// waits for one to finish, which takes it up without going to sleep, and a
// job goes to the thread that became idle last, whose caches are warm.
// Jobs that wait longer than the patience (their forerunners wait on a row
// lock, say) get threads of their own, up to the pool's width.
class BlockingPool {
public:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    struct Limits {
        unsigned threads = blockingThreads;  // the most jobs running at once
        unsigned busy = 4;                   // the jobs running before more wait (at least 1)
        std::chrono::microseconds patience{2000};
    };

    explicit BlockingPool(Limits limits);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Runs the jobs taken and those waiting, then joins the threads.
    ~BlockingPool();

    void post(std::unique_ptr<Job> job);

    template <class F>
    void post(F&& fn) {
        struct Call final : Job {
            std::decay_t<F> fn;
            explicit Call(F&& f) : fn(std::forward<F>(f)) {}
            void run() override { fn(); }
        };
        post(std::unique_ptr<Job>(new Call(std::forward<F>(fn))));
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        std::condition_variable wake;
        std::unique_ptr<Job> job;  // handed over while idle
    };
    struct Waiting {
        std::unique_ptr<Job> job;
        Clock::time_point since;
    };
    void loop(Worker& w);
    void watch();
    // Under mx_: the waiting job at the front to w.
    void take(Worker& w);
    // Under mx_: the waiting job at the front to the thread idle last.
    void handOver();

    const Limits limits_;
    std::mutex mx_;
    // The watch: a job began to wait, a thread went idle while jobs wait, or
    // the pool stops.
    std::condition_variable watcher_;
    std::vector<Worker*> idle_;        // the one idle longest first, the next to work last
    std::deque<Waiting> waiting_;
    unsigned running_ = 0;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

BlockingPool& blocking();

// Work handed to the blocking pool by onBlocking that no thread has taken
// up yet: database work waiting for its turn.
std::atomic<int64_t>& blockingWaiting();

// Runs f() on the blocking pool; the awaiting coroutine goes on on its own
// executor afterwards, with f's result or the exception it threw. f is a
// named callable of the caller's (temporaries in co_await operands are not
// safe with g++ 12) and lives until then.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> onBlocking(F& f) {
    namespace asio = boost::asio;
    using T = std::invoke_result_t<F&>;
    // The result travels as an optional: empty when f threw, which the
    // coroutine then meets as the exception.
    using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    blockingWaiting().fetch_add(1, std::memory_order_relaxed);
    auto initiate = [&f](auto handler) {
        // The coroutine's executor counts the job as its outstanding work.
        auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        blocking().post([&f, handler = std::move(handler), back = std::move(back)]() mutable {
            blockingWaiting().fetch_sub(1, std::memory_order_relaxed);
            std::exception_ptr thrown;
            Result result{};
            try {
                if constexpr (std::is_void_v<T>) f();
                else result.emplace(f());
            } catch (...) {
                thrown = std::current_exception();
            }
            asio::post(back, [handler = std::move(handler), thrown, result = std::move(result)]() mutable {
                std::move(handler)(thrown, std::move(result));
            });
        });
    };
    [[maybe_unused]] Result result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                                   void(std::exception_ptr, Result)>(
        initiate, asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Starts the threads that run io() (once; later calls do nothing).
void startIoThreads();

}  // namespace duvaza::web
