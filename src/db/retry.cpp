/*
 * Decides whether a failed transaction is started over and how long to wait first. Conflicts are
 * retried up to a limit, with random waits that widen with each attempt; a broken connection is
 * retried once, with no wait. Process-wide counters tally every retry granted, and Retried reads
 * them.
 */
#include "db/retry.h"

#include <atomic>

#include "tools/tools.h"

namespace duvaza::db {

namespace {

// Relaxed order is enough: these are tallies only and order no other memory.
std::atomic<uint64_t> retriedConflict{0};
std::atomic<uint64_t> retriedBroken{0};

std::chrono::microseconds drawWait(const WaitRange& r) {
    return std::chrono::microseconds(tools::RandomInt(r.low.count(), r.high.count() + 1));
}

}  // namespace

// nth is the conflict's count so far. The third and later ones, and also 0, share the widest
// range.
WaitRange ConflictWait(int nth) {
    using std::chrono::milliseconds;
    switch (nth) {
        case 1: return {milliseconds(5), milliseconds(15)};
        case 2: return {milliseconds(10), milliseconds(30)};
        default: return {milliseconds(20), milliseconds(50)};
    }
}

bool Retry::again(Tx::Failure failure) {
    switch (failure) {
        case Tx::Failure::conflict:
            if (conflicts_ >= maxConflictRetries) return false;
            ++conflicts_;
            wait_ = drawWait(ConflictWait(conflicts_));
            retriedConflict.fetch_add(1, std::memory_order_relaxed);
            return true;
        case Tx::Failure::broken:
            if (reconnected_) return false;
            reconnected_ = true;
            wait_ = std::chrono::microseconds(0);
            retriedBroken.fetch_add(1, std::memory_order_relaxed);
            return true;
        // An uncertain commit is never run again, because the server may already have committed
        // it.
        case Tx::Failure::none:
        case Tx::Failure::uncertain:
            break;
    }
    return false;
}

RetryCounts Retried() {
    return {retriedConflict.load(std::memory_order_relaxed), retriedBroken.load(std::memory_order_relaxed)};
}

}  // namespace duvaza::db
