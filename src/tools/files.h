#pragma once
// File helpers of the upload path and the start-up checks.
#include <cstdint>
#include <string>

#include "types/error.h"

namespace duvaza::tools {

// (true) found, (false) reported missing, (false, error) anything else.
Res<bool> Exists(const std::string& path);

// Creates a missing directory with its parents, each with mode (less the
// umask) and its name synced to disk in its parent.
Error CheckCreateDir(const std::string& dir, unsigned mode = 0770);

// Flushes a directory's entries to disk: names made, moved or removed in it
// survive a crash once this has succeeded.
Error SyncDir(const std::string& dir);

// A path in dst named by a random number min <= r < max that does not exist yet;
// up to 10 attempts.
Res<std::string> GetUniqueFilePath(const std::string& dst, int64_t min, int64_t max);

// A copy is synced to disk; a new dst is created with mode (less the umask).
Error FileCopy(const std::string& src, const std::string& dst, bool copyModTime, unsigned mode = 0666);
// Renames, or copies and removes the source across file systems.
Error FileMove(const std::string& src, const std::string& dst, bool copyModTime, unsigned mode = 0666);

// SHA-256 of the file's content, streamed, as 64 lower-case hex digits.
Res<std::string> GetFileHash(const std::string& filePath);

// The directory a path names its entry in: "/a" for "/a/b" and "/a/b/",
// "." for a bare name.
std::string ParentDir(const std::string& path);

// "a" joined with "b" as a cleaned path (one separator, no "." parts).
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace duvaza::tools
