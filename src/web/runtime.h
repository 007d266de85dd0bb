#pragma once
// The process's one io_context, run by a few threads, and the separate
// thread pool on which blocking work (database transactions) runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace duvaza::web {

// Database work blocks; many requests may wait on it at once, so the
// blocking pool is wider than the core count.
inline constexpr unsigned blockingThreads = 32;

boost::asio::io_context& io();
boost::asio::thread_pool& blocking();

// Work handed to the blocking pool by onBlocking that no thread has taken
// up yet: database work waiting for its turn.
std::atomic<int64_t>& blockingWaiting();

// Runs f() on the blocking pool; the awaiting coroutine goes on on its own
// executor afterwards. f is a named callable of the caller's (temporaries
// in co_await operands are not safe with g++ 12) and lives until then.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> onBlocking(F& f) {
    using T = std::invoke_result_t<F&>;
    blockingWaiting().fetch_add(1, std::memory_order_relaxed);
    auto work = [&f]() -> boost::asio::awaitable<T> {
        blockingWaiting().fetch_sub(1, std::memory_order_relaxed);
        co_return f();
    };
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(blocking(), work, boost::asio::use_awaitable);
    } else {
        T result = co_await boost::asio::co_spawn(blocking(), work, boost::asio::use_awaitable);
        co_return result;
    }
}

// Starts the threads that run io() (once; later calls do nothing).
void startIoThreads();

}  // namespace duvaza::web
