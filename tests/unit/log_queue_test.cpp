// The queue between the code that makes log entries and the thread that
// writes them: order, flush, the bound that makes writers wait, and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/queue.h"

namespace duvaza::log {
namespace {

using namespace std::chrono_literals;

// Records the messages of every batch. Batches beyond the allowed number
// are held inside write() before anything is recorded: the writer thread
// stays there with the entries it has taken.
class GateSink : public Sink {
public:
    void write(std::span<Entry> batch) override {
        std::unique_lock lock(mx_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return passed_ < allowed_; });
        ++passed_;
        std::vector<std::string> messages;
        for (const Entry& e : batch) {
            messages.push_back(e.message);
            stamps_.push_back(e.dateMilli);
        }
        batches_.push_back(std::move(messages));
    }

    void close() { setAllowed(0, false); }
    void open() { setAllowed(std::numeric_limits<size_t>::max(), false); }
    // Lets n more batches through.
    void allow(size_t n) { setAllowed(n, true); }

    // Whether write() has been entered n times within a few seconds.
    bool waitEntered(size_t n) {
        std::unique_lock lock(mx_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }

    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lock(mx_);
        return batches_;
    }
    std::vector<std::string> written() {
        std::lock_guard lock(mx_);
        std::vector<std::string> all;
        for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    std::vector<int64_t> stamps() {
        std::lock_guard lock(mx_);
        return stamps_;
    }

private:
    void setAllowed(size_t n, bool more) {
        {
            std::lock_guard lock(mx_);
            allowed_ = more ? passed_ + n : n;
        }
        changed_.notify_all();
    }

    std::mutex mx_;
    std::condition_variable changed_;
    size_t allowed_ = std::numeric_limits<size_t>::max();
    size_t passed_ = 0;
    size_t entered_ = 0;
    std::vector<std::vector<std::string>> batches_;
    std::vector<int64_t> stamps_;
};

// Opens the sink when a test leaves, also early: the queue's destructor can
// then end its writer.
struct OpenOnExit {
    GateSink& sink;
    ~OpenOnExit() { sink.open(); }
};

Entry entry(std::string message) {
    Entry e;
    e.level = 1;
    e.source = "application";
    e.message = std::move(message);
    return e;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(LogQueueTest, LengthIsWhatWaitsForTheWriter) {
    GateSink sink;
    OpenOnExit opener{sink};
    Queue q(sink, {.entries = 100, .bytes = 1 << 20, .batch = 2});
    EXPECT_EQ(q.length(), 0u);
    sink.close();
    // The writer takes the first entry alone and is held in the sink with
    // it; what comes after waits.
    q.push(entry("first"));
    ASSERT_TRUE(sink.waitEntered(1));
    for (const auto& m : numbered("e", 0, 6)) q.push(entry(m));
    EXPECT_EQ(q.length(), 6u);
    sink.open();
    q.flush();
    EXPECT_EQ(q.length(), 0u);
}

TEST(LogQueueTest, BatchesKeepTheOrderInWhichEntriesWereMade) {
    GateSink sink;
    Queue q(sink, {.entries = 8, .bytes = 1 << 20, .batch = 3});
    constexpr int perThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&q, t] {
            for (const auto& m : numbered("t" + std::to_string(t) + " ", 0, perThread)) q.push(entry(m));
        });
    for (auto& t : threads) t.join();
    q.flush();

    const auto written = sink.written();
    ASSERT_EQ(written.size(), 3u * perThread);
    for (const auto& b : sink.batches()) EXPECT_LE(b.size(), 3u);
    // Each thread's entries in its order, and the time stamps never go back.
    for (int t = 0; t < 3; ++t) {
        const std::string prefix = "t" + std::to_string(t) + " ";
        std::vector<std::string> own;
        std::copy_if(written.begin(), written.end(), std::back_inserter(own),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        EXPECT_EQ(own, numbered(prefix, 0, perThread));
    }
    const auto stamps = sink.stamps();
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_GT(stamps.front(), 0);
}

TEST(LogQueueTest, FlushWaitsUntilEveryEarlierEntryIsWritten) {
    GateSink sink;
    sink.close();
    Queue q(sink, {.entries = 16, .bytes = 1 << 20, .batch = 2});
    OpenOnExit guard{sink};
    q.push(entry("first"));
    ASSERT_TRUE(sink.waitEntered(1));  // the writer holds "first"
    q.push(entry("second"));
    q.push(entry("third"));

    std::atomic<bool> returned{false};
    std::vector<std::string> seen;
    std::thread flusher([&] {
        q.flush();
        seen = sink.written();
        returned = true;
    });
    sink.allow(1);
    // The writer holds "second" and "third": nothing waits in the queue any
    // more, yet they are not written.
    EXPECT_TRUE(sink.waitEntered(2));
    EXPECT_FALSE(returned);
    sink.open();
    flusher.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(LogQueueTest, AFullQueueMakesWritersWaitAndDropsNothing) {
    struct Case {
        const char* bound;
        Queue::Limits limits;  // full after three entries of 10 bytes
    };
    const Case cases[] = {
        {"entries", {.entries = 3, .bytes = 1 << 20, .batch = 1}},
        {"bytes", {.entries = 100, .bytes = 30, .batch = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        GateSink sink;
        sink.close();
        Queue q(sink, c.limits);
        OpenOnExit guard{sink};
        const auto messages = numbered("message ", 10, 15);  // 10 bytes each
        q.push(entry(messages[0]));
        ASSERT_TRUE(sink.waitEntered(1));  // taken: the queue is empty again
        for (int i = 1; i <= 3; ++i) q.push(entry(messages[i]));

        std::atomic<bool> pushed{false};
        std::thread late([&] {
            q.push(entry(messages[4]));
            pushed = true;
        });
        EXPECT_TRUE(eventually([&] { return q.waitingForRoom() == 1; }));
        EXPECT_FALSE(pushed);
        sink.open();
        late.join();
        q.flush();
        EXPECT_EQ(sink.written(), messages);

        // An entry larger than the whole bound still goes, alone.
        q.push(entry(std::string(100, 'x')));
        q.flush();
        EXPECT_EQ(sink.written().back(), std::string(100, 'x'));
    }
}

TEST(LogQueueTest, StopWritesWhatWaitsAndAPushStartsTheWriterAgain) {
    GateSink sink;
    sink.close();
    Queue q(sink, {.entries = 16, .bytes = 1 << 20, .batch = 2});
    OpenOnExit guard{sink};
    const auto messages = numbered("entry ", 0, 5);
    for (const auto& m : messages) q.push(entry(m));
    ASSERT_TRUE(sink.waitEntered(1));

    // Two at once (the stop of the program may come from two threads): each
    // returns once everything made before it is written.
    std::vector<std::string> seen[2];
    std::vector<std::thread> stoppers;
    for (auto& s : seen)
        stoppers.emplace_back([&q, &sink, &s] {
            q.stop();
            s = sink.written();
        });
    std::this_thread::sleep_for(50ms);  // lets both into stop(): a faulty one would return meanwhile
    sink.open();
    for (auto& t : stoppers) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, messages);

    q.push(entry("after the stop"));
    q.flush();
    EXPECT_EQ(sink.written().back(), "after the stop");
}

}  // namespace
}  // namespace duvaza::log
