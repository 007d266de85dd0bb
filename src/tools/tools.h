#pragma once
// Time stamps, random strings and small text helpers.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace duvaza::tools {

// Whole seconds since the Unix epoch (UTC).
int64_t GetTimeUnix();
// Whole milliseconds since the Unix epoch, rounded toward zero.
int64_t GetTimeUnixMilli();

// The waits of the protocol (the spacing of the pushes to a connection, the
// delay after a failed login) run on a time scale: 1 unless the environment
// variable DURIDA_TIME_SCALE gives a factor in (0, 1], so that tests need not
// sleep through them. InitTimeScale reads it once when the process starts.
inline constexpr const char* timeScaleVariable = "DURIDA_TIME_SCALE";
// A factor from 0.000001 to 1 as a decimal number.
Res<double> ParseTimeScale(std::string_view text);
// Sets the scale from DURIDA_TIME_SCALE (unset or empty: 1); an error, and
// the scale left as it was, for any text ParseTimeScale refuses. Call before
// any thread starts.
Error InitTimeScale();
double TimeScale();
// A wait of length d on the time scale (d itself at scale 1).
std::chrono::microseconds ScaledDelay(std::chrono::milliseconds d);
// Whole seconds of the time scale since the Unix epoch, rounded toward
// zero: GetTimeUnix() at scale 1.
int64_t ScaledTimeUnix();

// n characters drawn uniformly from a-z, A-Z, 0-9 with the secure random source.
std::string RandStringRunes(size_t n);

// A uniformly drawn integer with min <= r < max from the general random
// generator (not for secrets); safe from any thread.
int64_t RandomInt(int64_t min, int64_t max);

// Whether any element equals needle byte for byte.
bool StringInSlice(std::string_view needle, const std::vector<std::string>& haystack);

// The input without a leading UTF-8 byte order mark.
std::string RemoveUtf8Bom(std::string input);

}  // namespace duvaza::tools
