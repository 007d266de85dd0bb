// When a failed transaction starts over, and after which wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "db/retry.h"

namespace duvaza::db {
namespace {

using F = Tx::Failure;

TEST(RetryTest, WhichFailuresStartOverAndHowOften) {
    struct Case {
        std::string label;
        std::vector<F> failures;     // of the attempts in turn
        std::vector<bool> startOver;  // what again() answers to each
    };
    const std::vector<Case> cases = {
        {"a conflict, three times at most", {F::conflict, F::conflict, F::conflict, F::conflict}, {true, true, true, false}},
        {"a broken connection, once", {F::broken, F::broken}, {true, false}},
        {"both causes keep their own counts",
         {F::conflict, F::broken, F::conflict, F::conflict, F::broken, F::conflict},
         {true, true, true, true, false, false}},
        {"a commit of unknown outcome, never", {F::uncertain}, {false}},
        {"a failure of the work itself, never", {F::none}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Retry retry;
        int expectedRetries = 0;
        for (size_t i = 0; i < c.failures.size(); ++i) {
            EXPECT_EQ(retry.again(c.failures[i]), c.startOver[i]) << "attempt " << i + 1;
            if (c.startOver[i]) ++expectedRetries;
        }
        EXPECT_EQ(retry.retries(), expectedRetries);
    }
}

TEST(RetryTest, WaitsAreRandomWithinGrowingRanges) {
    using std::chrono::milliseconds;
    // The ranges themselves: from 5 ms up to 50 ms, each beginning later
    // than the one before.
    for (int nth = 1; nth <= Retry::maxConflictRetries; ++nth) {
        const WaitRange r = ConflictWait(nth);
        EXPECT_GE(r.low, milliseconds(5));
        EXPECT_LE(r.high, milliseconds(50));
        EXPECT_LT(r.low, r.high);
        if (nth > 1) {
            EXPECT_GT(r.low, ConflictWait(nth - 1).low);
        }
    }
    // Each wait lies in its range, and they differ from run to run.
    std::vector<std::chrono::microseconds> firsts;
    for (int run = 0; run < 50; ++run) {
        Retry retry;
        for (int nth = 1; nth <= Retry::maxConflictRetries; ++nth) {
            ASSERT_TRUE(retry.again(F::conflict));
            const WaitRange r = ConflictWait(nth);
            EXPECT_GE(retry.wait(), r.low);
            EXPECT_LE(retry.wait(), r.high);
            if (nth == 1) firsts.push_back(retry.wait());
        }
    }
    std::sort(firsts.begin(), firsts.end());
    EXPECT_GT(std::unique(firsts.begin(), firsts.end()) - firsts.begin(), 10);
    // A broken connection starts over at once: the pool has moved on.
    Retry broken;
    ASSERT_TRUE(broken.again(F::broken));
    EXPECT_EQ(broken.wait(), std::chrono::microseconds(0));
}

TEST(RetryTest, RetriesAreCountedByCause) {
    const RetryCounts before = Retried();
    Retry retry;
    retry.again(F::conflict);
    retry.again(F::conflict);
    retry.again(F::broken);
    retry.again(F::uncertain);
    const RetryCounts after = Retried();
    EXPECT_EQ(after.conflict - before.conflict, 2u);
    EXPECT_EQ(after.broken - before.broken, 1u);
}

}  // namespace
}  // namespace duvaza::db
