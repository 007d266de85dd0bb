#pragma once
// Time stamps, random strings and small text helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duvaza::tools {

// Whole seconds since the Unix epoch (UTC).
int64_t GetTimeUnix();
// Whole milliseconds since the Unix epoch, rounded toward zero.
int64_t GetTimeUnixMilli();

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
