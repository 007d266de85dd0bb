#pragma once
// The server's own log: rows of the table log, filtered per source.
#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"

namespace duvaza::log {

inline constexpr std::string_view srcApp = "application";
inline constexpr std::string_view srcAuth = "authentication";
inline constexpr std::string_view srcDb = "database";
inline constexpr std::string_view srcSync = "sync";
inline constexpr std::string_view srcWww = "webServer";

// Stores one entry when the source's filter lets its level through and the
// database is open; never fails visibly.
void Write(uint64_t personId, uint64_t level, std::string_view source, std::string_view message,
           const Error& err = Error());
void Error(uint64_t personId, std::string_view source, std::string_view message, const duvaza::Error& err = {});
void Warning(uint64_t personId, std::string_view source, std::string_view message, const duvaza::Error& err = {});
void Info(uint64_t personId, std::string_view source, std::string_view message);

// Whether an entry of this level and source would pass the filter; lets
// callers skip composing expensive messages.
bool Enabled(std::string_view source, uint64_t level);

// Filter value F: 0 stores every level, otherwise levels up to F.
void SetLevel(std::string_view source, uint64_t value);

// Back to the start-up state (every filter 1); for tests.
void ResetForTests();

}  // namespace duvaza::log
