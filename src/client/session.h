#pragma once
// The table of logged-in sessions that every server process sharing the
// database can check. A process keeps its sessions in memory; the rows
// serve the others (a client's transfers may reach any process) and tell a
// process which of its sessions lost their device. Rows carry the SHA-256
// of the session key, never the key.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "types/error.h"
#include "types/uuid.h"

namespace duvaza::client {

// Records the session of this process in tx; a row of the same key is
// replaced.
Error RecordSession_tx(db::Tx& tx, const std::string& sessionKey, uint64_t clientId, uint64_t personId);
// Removes the session's row, in a transaction or on its own (blocking).
Error ForgetSession(db::Executor& ex, const std::string& sessionKey);
// At start-up: removes every row of this process, left by an earlier run,
// and records the process as alive. Blocking.
Error ForgetOwnSessions();
// Records the process as alive now; the change loop does so every round.
// Blocking.
Error MarkAlive();
// How long a process counts as alive after it last said so: three rounds
// of the change loop and a margin.
int64_t AliveSeconds();

// A session found in the table, with its device and its person as they
// are now.
struct StoredSession {
    uint64_t clientId = 0;
    uint64_t personId = 0;
    bool admin = false;
};
// Whether another process sharing the database is alive, asked again once
// the last answer is a second old. A server on its own learns of every
// change and every session through its own requests. Blocking.
bool OthersAlive();

// The session of the device with this UUID and key, held by any process
// that is alive, whose person is active; Error::noRows() when there is
// none. While no other process is alive (OthersAlive), the table is not
// read: a key unknown here is unknown. Blocking.
Res<StoredSession> FindSession(const Uuid& clientUuid, const std::string& sessionKey);

// The devices of this process's sessions that no longer exist. Blocking.
Res<std::vector<uint64_t>> SessionsOfGoneDevices();

}  // namespace duvaza::client
