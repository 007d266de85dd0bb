#pragma once
// File helpers of the upload path and the start-up checks.
#include <cstdint>
#include <string>

#include "types/error.h"

namespace duvaza::tools {

// (true) found, (false) reported missing, (false, error) anything else.
Res<bool> Exists(const std::string& path);

// Creates a missing directory with its parents.
Error CheckCreateDir(const std::string& dir);

// A path in dst named by a random number min <= r < max that does not exist yet;
// up to 10 attempts.
Res<std::string> GetUniqueFilePath(const std::string& dst, int64_t min, int64_t max);

Error FileCopy(const std::string& src, const std::string& dst, bool copyModTime);
Error FileMove(const std::string& src, const std::string& dst, bool copyModTime);

// SHA-256 of the file's content, streamed, as 64 lower-case hex digits.
Res<std::string> GetFileHash(const std::string& filePath);

// "a" joined with "b" as a cleaned path (one separator, no "." parts).
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace duvaza::tools
