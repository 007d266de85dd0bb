#pragma once
// What the benchmark programs share: ending with a message, new UUIDs, a
// process's memory and CPU time from /proc, the host's load, percentiles
// and the open-files limit.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

// The host's load average, as /proc/loadavg tells it.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

// The p-th percentile (0 to 100) of sorted values.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, i == 0 ? 0 : i - 1)];
}

// Every client holds a socket: as many open files as the hard limit allows.
inline void raiseOpenFilesLimit(size_t needed) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) die("getrlimit failed");
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) die("setrlimit failed");
    }
    if (rl.rlim_cur < needed)
        die("open files limit " + std::to_string(rl.rlim_cur) + " is below the " + std::to_string(needed) +
            " needed; raise the hard limit (ulimit -Hn)");
}

// The "--name value" pairs of the command line by name; usage() for
// anything else.
inline std::map<std::string, std::string> optionPairs(int argc, char** argv, void (*usage)()) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) usage();
        args[key.substr(2)] = argv[++i];
    }
    return args;
}

// The database a benchmark writes into: --db-host, --db-port, --db-name,
// --db-user, and the password in BENCH_DB_PASS.
struct DbOptions {
    std::string host = "127.0.0.1";
    uint64_t port = 3306;
    std::string name = "duvaza";
    std::string user = "root";
    std::string pass = std::getenv("BENCH_DB_PASS") ? std::getenv("BENCH_DB_PASS") : "";

    // Takes the option when it is one of these; a bad number throws.
    bool take(const std::string& key, const std::string& value) {
        if (key == "db-host") host = value;
        else if (key == "db-port") port = std::stoull(value);
        else if (key == "db-name") name = value;
        else if (key == "db-user") user = value;
        else return false;
        return true;
    }
};

}  // namespace bench
