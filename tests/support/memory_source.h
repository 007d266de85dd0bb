#pragma once
// A byte source over a string that hands out its bytes in pieces of the
// given sizes (cycling), then the end, or an error where failAt says; and
// a way to run a coroutine that reads from it to its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "web/multipart.h"

namespace testsupport {

class MemorySource : public duvaza::web::ByteSource {
public:
    MemorySource(std::string body, std::vector<size_t> pieces, size_t failAt = std::string::npos)
        : body_(std::move(body)), pieces_(std::move(pieces)), failAt_(failAt) {}

    boost::asio::awaitable<duvaza::Res<size_t>> read(char* dst, size_t len) override {
        if (pos_ >= failAt_) co_return duvaza::Res<size_t>{0, duvaza::Error("connection reset by peer")};
        size_t n = std::min({len, pieces_[next_++ % pieces_.size()], body_.size() - pos_, failAt_ - pos_});
        std::copy_n(body_.data() + pos_, n, dst);
        pos_ += n;
        maxRead = std::max(maxRead, len);
        co_return duvaza::Res<size_t>{n, duvaza::Error()};
    }

    // Every byte has been handed out.
    bool drained() const { return pos_ == body_.size(); }

    size_t maxRead = 0;  // the largest read the reader asked for

private:
    std::string body_;
    std::vector<size_t> pieces_;
    size_t failAt_;
    size_t pos_ = 0;
    size_t next_ = 0;
};

// Runs the coroutine run() makes on an executor of its own until it and all
// it waits for have ended.
template <class F>
void runToEnd(F& run) {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, run, boost::asio::detached);
    ioc.run();
}

}  // namespace testsupport
