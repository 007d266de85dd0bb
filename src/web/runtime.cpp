#include "web/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace duvaza::web {

namespace asio = boost::asio;

asio::io_context& io() {
    static asio::io_context* ctx = new asio::io_context();  // lives until the process ends
    return *ctx;
}

asio::thread_pool& blocking() {
    static asio::thread_pool* pool = new asio::thread_pool(blockingThreads);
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
