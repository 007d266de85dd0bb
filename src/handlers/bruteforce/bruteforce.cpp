/*
 * Keeps one process-wide set of addresses with an attempt in progress, under one mutex: Block
 * admits one attempt per address until Release. DelayNaive sleeps a random, time-scaled number of
 * seconds.
 */
#include "handlers/bruteforce/bruteforce.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tools/tools.h"

namespace duvaza::handlers::bruteforce {

namespace {
std::mutex access_mx;
std::set<std::string> authIps;
}  // namespace

bool Block(const std::string& ipAddress) {
    std::lock_guard lock(access_mx);
    return !authIps.insert(ipAddress).second;
}

void Release(const std::string& ipAddress) {
    std::lock_guard lock(access_mx);
    authIps.erase(ipAddress);
}

void DelayNaive() {
    std::this_thread::sleep_for(tools::ScaledDelay(std::chrono::seconds(tools::RandomInt(0, 4) + 1)));
}

}  // namespace duvaza::handlers::bruteforce
