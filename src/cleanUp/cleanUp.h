#pragma once
// The daily clean-up: old log entries, long-deleted objects with their
// files, and day-old files in the temporary directory. The loop checks once
// a minute whether a day has passed since its last pass; the first pass
// runs a minute after the start.
#include <chrono>
#include <cstdint>

namespace duvaza::cleanUp {

inline constexpr int64_t secondsPerDay = 86400;

// Runs the loop in the calling task until Stop; returns when it has ended.
void Start();
// Tells the loop to end at its next wake-up; returns at once.
void Stop();

void loopTasks();

// One pass each at now (seconds since the Unix epoch); failures are logged.
void logs(int64_t now);
void objects(int64_t now);
void dirTemp(int64_t now);

// The pause between two checks of the loop (one minute). Only tests change it.
void SetSleepForTests(std::chrono::milliseconds pause);

}  // namespace duvaza::cleanUp
