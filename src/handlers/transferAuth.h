#pragma once
// Who may move files through "/upload", "/download" and "/thumbs": the
// logged-in session a request names by its device UUID and session key,
// and whether that session reaches the object concerned through one of its
// rules with the access it asks for. Both questions are answered here only.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "handlers/websocket.h"
#include "types/error.h"
#include "types/uuid.h"

namespace duvaza::handlers::transfer {

enum class Access { read, write };

// What a request names for itself.
struct Credentials {
    Uuid clientUuid;
    std::string sessionKey;
};

// The object concerned, by its own UUID or by the UUID of one of its
// events. A UUID the request did not give in a readable form is carried as
// the error of reading it.
struct Target {
    enum class Kind { object, event };
    Kind kind = Kind::object;
    Uuid uuid;
    Error unreadable;
};

// A session found for a transfer: a copy of its state, with the rules that
// grant the access asked for, in the session's order.
struct Session {
    clientType::Snapshot client;
    Access access = Access::read;
    std::vector<uint64_t> ruleIds;
};

enum class Verdict {
    granted,
    noSession,   // no logged-in session has this device UUID and key
    noLookup,    // the sessions table could not be read
    badTarget,   // the target's UUID could not be read
    noRights,    // none of the session's rules grants the access
    noObject,    // the target is unknown or in none of those rules
    failed,      // the database could not tell
};

struct Decision {
    Verdict verdict = Verdict::noSession;
    Session session;        // set for every verdict but noSession and noLookup
    uint64_t objectId = 0;  // granted: the object; noObject: an object that
                            // exists out of reach (object targets), else 0
    db::Value version;      // granted for an event: its version, NULL when it has none
    Error err;              // why, for noSession, noLookup, badTarget and failed
};

// Finds the session the credentials name (among this process's
// connections, else in the sessions table, which holds those of every
// process), then decides on the target: the session first, then the
// target's UUID, the rules, the object. Blocking.
Decision Authorize(const Credentials& who, Access access, const Target& what);
// The same decision for a session found before in the same request.
// Blocking.
Decision Authorize(const Session& session, const Target& what);

}  // namespace duvaza::handlers::transfer
