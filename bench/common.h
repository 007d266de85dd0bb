#pragma once
// What the benchmark programs share: ending with a message, new UUIDs, and
// a process's memory and CPU time from /proc.
#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "types/error.h"
#include "types/uuid.h"

namespace bench {

// Ends the program with "<program>: what".
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline void check(const duvaza::Error& err, const std::string& what) {
    if (err) die(what + ": " + err.message());
}

inline duvaza::Uuid newUuid() {
    auto [u, err] = duvaza::Uuid::newRandom();
    check(err, "uuid");
    return u;
}

// A value of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", ...), 0 when
// unknown.
inline uint64_t procStatusKiB(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// CPU time (user + system) used so far by a process, in seconds; 0 when
// unknown.
inline double cpuSeconds(int pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    // Counted from 3 (the state, first after the name): utime is field 14,
    // stime field 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
