#pragma once
// The way from the code that makes log entries to the one thread that writes
// them. The queue is bounded: a caller of push waits while it is full, so
// nothing is dropped on the way. Entries are handed to the sink in batches,
// in the order in which they were made.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace duvaza::db {
class Pool;
}

namespace duvaza::log {

struct Entry {
    std::shared_ptr<db::Pool> pool;  // open when the entry was made: the entry is written there
    uint64_t personId = 0;
    uint64_t level = 0;
    std::string_view source;  // one of the sources of log.h, which live as long as the program
    std::string message;
    int64_t dateMilli = 0;  // set by Queue::push
};

// Where the batches go. write() runs on the queue's thread only, one batch
// at a time; it must not make log entries itself (with the queue full, it
// would wait for itself).
class Sink {
public:
    virtual ~Sink() = default;
    // The entries in the order in which they were made; they may be moved from.
    virtual void write(std::span<Entry> batch) = 0;
};

class Queue {
public:
    struct Limits {
        size_t entries = 16384;     // entries waiting to be written; push waits beyond
        size_t bytes = 64 << 20;    // their messages together; an entry alone in the queue may be larger
        size_t batch = 256;         // entries handed to the sink at once
    };

    explicit Queue(Sink& sink);
    Queue(Sink& sink, Limits limits);
    // stop()
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Stamps the entry with the time (it is made now) and appends it; waits
    // while the queue is full. Starts the writer thread unless it runs.
    void push(Entry entry);
    // Waits until the sink has returned from every entry pushed before the call.
    void flush();
    // Writes what is waiting, then ends the writer thread; a later push
    // starts it again.
    void stop();

    // Entries pushed so far.
    uint64_t pushed() const;
    // Callers of push waiting for room right now.
    size_t waitingForRoom() const;
    // Entries waiting to be written right now.
    size_t length() const;

private:
    void run();
    bool fits(const Entry& entry) const;

    Sink& sink_;
    const Limits limits_;
    mutable std::mutex mx_;
    std::condition_variable work_;  // for the writer: entries, or stop
    std::condition_variable room_;  // for push: entries were taken
    std::condition_variable done_;  // for flush: the sink returned
    std::deque<Entry> entries_;
    size_t bytes_ = 0;       // of the messages in entries_
    uint64_t pushed_ = 0;    // entries pushed so far
    uint64_t written_ = 0;   // of them, the sink has returned from
    size_t waitingForRoom_ = 0;
    bool running_ = false;   // the writer thread is in run()
    bool stopping_ = false;  // run() ends once entries_ is empty
    std::thread thread_;
};

}  // namespace duvaza::log
