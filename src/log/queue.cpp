#include "log/queue.h"

#include <algorithm>
#include <exception>

#include "tools/tools.h"

namespace duvaza::log {

namespace {

Queue::Limits normalised(Queue::Limits l) {
    l.entries = std::max<size_t>(l.entries, 1);
    l.batch = std::max<size_t>(l.batch, 1);
    return l;
}

}  // namespace

Queue::Queue(Sink& sink) : Queue(sink, Limits{}) {}

Queue::Queue(Sink& sink, Limits limits) : sink_(sink), limits_(normalised(limits)) {}

Queue::~Queue() { stop(); }

bool Queue::fits(const Entry& entry) const {
    return entries_.empty() ||
           (entries_.size() < limits_.entries && bytes_ + entry.message.size() <= limits_.bytes);
}

void Queue::push(Entry entry) {
    std::unique_lock lock(mx_);
    if (!fits(entry)) {
        ++waitingForRoom_;
        room_.wait(lock, [&] { return fits(entry); });
        --waitingForRoom_;
    }
    // Under the lock: the order of the time stamps is the order of the entries.
    entry.dateMilli = tools::GetTimeUnixMilli();
    bytes_ += entry.message.size();
    entries_.push_back(std::move(entry));
    ++pushed_;
    if (!running_) {
        // A writer that has ended holds the lock no more: it is joined at once.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }
    lock.unlock();
    work_.notify_one();
}

void Queue::flush() {
    std::unique_lock lock(mx_);
    const uint64_t target = pushed_;
    done_.wait(lock, [&] { return written_ >= target; });
}

void Queue::stop() {
    // Every caller waits for what was made before it: another one that is
    // stopping at the same time may hold the thread to join.
    flush();
    std::thread writer;
    {
        std::lock_guard lock(mx_);
        stopping_ = true;
        writer = std::move(thread_);
    }
    work_.notify_one();
    if (writer.joinable()) writer.join();
}

uint64_t Queue::pushed() const {
    std::lock_guard lock(mx_);
    return pushed_;
}

size_t Queue::waitingForRoom() const {
    std::lock_guard lock(mx_);
    return waitingForRoom_;
}

size_t Queue::length() const {
    std::lock_guard lock(mx_);
    return entries_.size();
}

void Queue::run() {
    std::vector<Entry> batch;
    batch.reserve(limits_.batch);
    std::unique_lock lock(mx_);
    for (;;) {
        work_.wait(lock, [&] { return !entries_.empty() || stopping_; });
        if (entries_.empty()) {
            running_ = false;
            return;
        }
        const size_t n = std::min(entries_.size(), limits_.batch);
        for (size_t i = 0; i < n; ++i) {
            bytes_ -= entries_.front().message.size();
            batch.push_back(std::move(entries_.front()));
            entries_.pop_front();
        }
        lock.unlock();
        room_.notify_all();
        try {
            sink_.write(batch);
        } catch (const std::exception&) {
            // The batch is lost, as with a failed INSERT; the writer goes on.
        }
        batch.clear();
        lock.lock();
        written_ += n;
        done_.notify_all();
    }
}

}  // namespace duvaza::log
