/*
 * Runs the daily clean-up loop and its three tasks. Start sets the running flag under change_mx
 * and then loops in the caller's thread, and Stop clears the flag, which the loop sees only when
 * its current sleep ends. After each sleep the loop compares the Unix time with its last pass, and
 * once more than a day has gone by it runs three tasks. They delete old log rows, remove objects
 * deleted longer ago than the configured age, and unlink day-old files from the temporary
 * directory. Each task logs its own failures, and none of them ends the loop.
 */
#include "cleanUp/cleanUp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "object/object.h"
#include "tools/files.h"
#include "tools/syserr.h"
#include "tools/tools.h"

namespace duvaza::cleanUp {

namespace {

std::mutex change_mx;
bool running = false;

// Atomic because tests change the pause while the loop may be sleeping in another thread.
std::atomic<int64_t> pauseMs{60'000};

// now - days × 86400; settings are unbounded, so the result saturates
// instead of wrapping around (a huge age keeps everything).
int64_t secondsBefore(int64_t now, uint64_t days) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    if (days > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / secondsPerDay)) return lowest;
    const int64_t age = static_cast<int64_t>(days) * secondsPerDay;
    if (now < lowest + age) return lowest;
    return now - age;
}

// Clamps to the int64 range instead of overflowing when seconds are turned into milliseconds for
// the dateMilli column.
int64_t toMilli(int64_t seconds) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t highest = std::numeric_limits<int64_t>::max();
    if (seconds < lowest / 1000) return lowest;
    if (seconds > highest / 1000) return highest;
    return seconds * 1000;
}

Error databaseMissing() { return Error("database is not open"); }

}  // namespace

void SetSleepForTests(std::chrono::milliseconds pause) { pauseMs = pause.count(); }

void Start() {
    {
        std::lock_guard lock(change_mx);
        running = true;
    }
    // Returns only after Stop has been called and the loop has seen it.
    loopTasks();
}

void Stop() {
    std::lock_guard lock(change_mx);
    running = false;
}

void loopTasks() {
    // Zero makes the first wake-up run a pass.
    int64_t lastPass = 0;
    for (;;) {
        // A Stop made during the sleep takes effect only when the sleep ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
        {
            std::lock_guard lock(change_mx);
            if (!running) return;
        }
        const int64_t now = tools::GetTimeUnix();
        // More than 86400 seconds must have passed; if the clock goes back, the next pass comes
        // later.
        if (now - lastPass > secondsPerDay) {
            logs(now);
            objects(now);
            dirTemp(now);
            lastPass = now;
        }
    }
}

void logs(int64_t now) {
    const uint64_t days = config::GetUint64("cleanLogDays");
    auto pool = db::Con();
    // Deletes rows whose dateMilli is before the cut-off; a setting of 0 puts the cut-off at now.
    Error err = pool ? pool->exec("DELETE FROM log WHERE dateMilli < ?", {toMilli(secondsBefore(now, days))}).second
                     : databaseMissing();
    if (err) {
        log::Error(0, log::srcApp, "error during log clean up", err);
        return;
    }
    log::Info(0, log::srcApp, "cleaned up logs older than " + std::to_string(days) + " day(s)");
}

void objects(int64_t now) {
    const uint64_t days = config::GetUint64("cleanObjectsDeletedDays");
    auto pool = db::Con();
    if (!pool) return log::Error(0, log::srcApp, "error during deleted objects clean up", databaseMissing());
    // Only objects with status 'deleted' whose deletion_event date is before the cut-off qualify.
    auto [rows, err] = pool->query(
        "SELECT o.id FROM object AS o INNER JOIN deletion_event AS de ON de.uuid = o.uuid "
        "WHERE o.status = 'deleted' AND de.date < ?",
        {secondsBefore(now, days)});
    if (err) return log::Error(0, log::srcApp, "error during deleted objects clean up", err);

    uint64_t count = 0;
    for (const auto& row : rows) {
        // The first failing delete ends the task; objects already removed stay removed, and the
        // rest wait for the next pass.
        if (Error derr = object::Delete(row[0].u64(), 0))
            return log::Error(0, log::srcApp, "error during deleted objects clean up", derr);
        ++count;
    }
    log::Info(0, log::srcApp,
              "cleaned up " + std::to_string(count) + " deleted objects older than " + std::to_string(days) +
                  " day(s)");
}

void dirTemp(int64_t now) {
    const std::string dir = config::File.Paths.Temp;
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            return log::Error(0, log::srcApp, "error during temporary directory clean up",
                              tools::sysError("open", dir, errno));
        // readdir returns null both at the end and on error; resetting errno before each call
        // tells the two apart.
        errno = 0;
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
            errno = 0;
        }
        const int readErr = errno;
        ::closedir(d);
        if (readErr != 0)
            return log::Error(0, log::srcApp, "error during temporary directory clean up",
                              tools::sysError("read", dir, readErr));
    }
    // Sorted, so files are handled and logged in name order.
    std::sort(names.begin(), names.end());

    uint64_t count = 0;
    for (const auto& name : names) {
        const std::string path = tools::JoinPath(dir, name);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            log::Error(0, log::srcApp, "error during temporary directory clean up", tools::sysError("stat", path, errno));
            continue;
        }
        // Directories are skipped; only other entries are unlinked.
        if (S_ISDIR(st.st_mode)) continue;
        const int64_t modified = st.st_mtim.tv_sec;
        // Kept until now reaches the modification time plus one day. Example: a file modified at
        // 1000 is removed from 87400 on.
        if (now < modified + secondsPerDay) continue;
        log::Info(0, log::srcApp,
                  "deleting '" + name + "' from temporary directory, last modified: " + std::to_string(modified));
        if (::unlink(path.c_str()) != 0) {
            log::Error(0, log::srcApp, "error during temporary directory clean up",
                       tools::sysError("remove", path, errno));
            continue;
        }
        ++count;
    }
    log::Info(0, log::srcApp, "cleaned up " + std::to_string(count) + " files from temporary directory older than 1 day");
}

}  // namespace duvaza::cleanUp
