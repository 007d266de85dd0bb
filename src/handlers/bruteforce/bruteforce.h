#pragma once
// One login or registration attempt per IP address at a time, and a
// randomised delay after failures.
#include <string>

namespace duvaza::handlers::bruteforce {

// True when an attempt from this address is in progress; otherwise the
// address is taken and false returned.
bool Block(const std::string& ipAddress);
void Release(const std::string& ipAddress);
// Sleeps 1 to 4 whole seconds (of the time scale, see tools::ScaledDelay).
void DelayNaive();

// Releases the address when it goes out of scope.
struct Guard {
    std::string ip;
    ~Guard() { Release(ip); }
};

}  // namespace duvaza::handlers::bruteforce
