#pragma once
// Starting a request's transaction over when it failed for a reason that a
// new attempt can remove. A conflict with another transaction (a deadlock,
// a cluster's certification failure at COMMIT, a lock wait timeout) is
// started over up to three times, each after a random wait that grows; a
// connection that broke before COMMIT was sent once, at once (the pool has
// moved on to the next server by then). A commit whose outcome is unknown
// is never repeated.
//
// The caller runs the attempts and waits between them where it can do so
// without holding a thread:
//
//   db::Retry retry;
//   for (;;) {
//       ... begin, work, commit or roll back tx ...
//       if (!failed || !retry.again(*tx)) break;
//       wait retry.wait(), then start over
//   }
#include <chrono>
#include <cstdint>

#include "db/db.h"

namespace duvaza::db {

class Retry {
public:
    static constexpr int maxConflictRetries = 3;

    // After an attempt whose transaction did not commit: whether it is to
    // start over, judged by the transaction's failure; counts the retry.
    bool again(const Tx& tx) { return again(tx.failure()); }
    bool again(Tx::Failure failure);
    // The wait before the attempt that again() allowed.
    std::chrono::microseconds wait() const { return wait_; }
    // Attempts started over so far.
    int retries() const { return conflicts_ + (reconnected_ ? 1 : 0); }

private:
    int conflicts_ = 0;
    bool reconnected_ = false;
    std::chrono::microseconds wait_{0};
};

// The range of the random wait before the nth start-over after a conflict
// (1 to Retry::maxConflictRetries): from 5 to 15 ms for the first, up to
// 20 to 50 ms for the third.
struct WaitRange {
    std::chrono::microseconds low, high;
};
WaitRange ConflictWait(int nth);

// Transactions started over since the start of the process, by cause.
struct RetryCounts {
    uint64_t conflict = 0;
    uint64_t broken = 0;
};
RetryCounts Retried();

}  // namespace duvaza::db
