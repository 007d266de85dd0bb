#pragma once
// The process's one io_context, run by a few threads, and the separate
// thread pool on which blocking work (database transactions) runs.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace duvaza::web {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking();

// Starts the threads that run io() (once; later calls do nothing).
void startIoThreads();

}  // namespace duvaza::web
