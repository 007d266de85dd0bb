#include "handlers/bruteforce/bruteforce.h"

#include <mutex>
#include <set>
#include <utility>

#include "tools/tools.h"
#include "web/address.h"

namespace duvaza::handlers::bruteforce {

namespace {
std::mutex access_mx;
std::set<std::string> authGroups;
}  // namespace

bool Block(const std::string& ipAddress) {
    std::string group = web::AddressGroup(ipAddress);
    std::lock_guard lock(access_mx);
    return !authGroups.insert(std::move(group)).second;
}

void Release(const std::string& ipAddress) {
    std::string group = web::AddressGroup(ipAddress);
    std::lock_guard lock(access_mx);
    authGroups.erase(group);
}

std::chrono::microseconds FailureDelay() { return tools::ScaledDelay(std::chrono::seconds(tools::RandomInt(1, 5))); }

Attempt::Attempt(Attempt&& other) noexcept
    : ip_(std::move(other.ip_)),
      held_(std::exchange(other.held_, false)),
      owesDelay_(std::exchange(other.owesDelay_, false)) {}

Attempt& Attempt::operator=(Attempt&& other) noexcept {
    if (this != &other) {
        release();
        ip_ = std::move(other.ip_);
        held_ = std::exchange(other.held_, false);
        owesDelay_ = std::exchange(other.owesDelay_, false);
    }
    return *this;
}

bool Attempt::begin(const std::string& ipAddress) {
    release();
    if (Block(ipAddress)) return false;
    ip_ = ipAddress;
    held_ = true;
    return true;
}

void Attempt::release() {
    if (held_) Release(ip_);
    held_ = false;
    owesDelay_ = false;
}

}  // namespace duvaza::handlers::bruteforce
