#pragma once
// One login or registration attempt per address at a time (an IPv6 /64
// counts as one address), and the randomised delay a failed attempt owes
// before its answer goes out.
#include <chrono>
#include <string>

namespace duvaza::handlers::bruteforce {

// True when an attempt from this address's group is in progress; otherwise
// the group is taken and false returned.
bool Block(const std::string& ipAddress);
void Release(const std::string& ipAddress);

// How long the answer to a failed attempt waits: 1 to 4 whole seconds (of
// the time scale, see tools::ScaledDelay).
std::chrono::microseconds FailureDelay();

// One attempt: holds its address's group from begin() until release() or
// its end. A failed attempt owes FailureDelay() before its answer; whoever
// waits that out keeps the attempt, and so the group, until then.
class Attempt {
public:
    Attempt() = default;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    ~Attempt() { release(); }

    // Takes the group of the address; false, holding nothing, when another
    // attempt of the group is in progress.
    bool begin(const std::string& ipAddress);
    // The attempt failed: its answer waits for the delay.
    void fail() { owesDelay_ = held_; }
    bool owesDelay() const { return owesDelay_; }
    void release();

private:
    std::string ip_;
    bool held_ = false;
    bool owesDelay_ = false;
};

}  // namespace duvaza::handlers::bruteforce
