#pragma once
// The server's own log: rows of the table log, filtered per source. Entries
// that pass the filter wait in a bounded queue (log/queue.h) and are written
// by one thread of their own, in the order in which they were made; the
// caller of Write does not wait for the database.
#include <cstddef>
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

// Makes one entry when the source's filter lets its level through and the
// database is open; it is written to the database that is open now. Never
// fails visibly. Waits only while the queue is full; a filtered entry costs
// neither a lock nor an allocation.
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

// Waits until every entry made before the call has been written (or lost
// with a failed INSERT): before the log is read, and before its database
// is closed.
void Flush();
// Flush, then ends the writer thread (a later entry starts it again): at
// stop, before the database is closed.
void Stop();

// Entries that have passed the filter so far.
uint64_t Made();
// Entries waiting in the queue to be written right now.
size_t Queued();

// Back to the start-up state (every filter 1); for tests.
void ResetForTests();

}  // namespace duvaza::log
