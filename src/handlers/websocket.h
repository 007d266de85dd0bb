#pragma once
// Connected WebSocket clients and the hub that holds them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/retry.h"
#include "handlers/bruteforce/bruteforce.h"
#include "handlers/client.h"
#include "types/error.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::handlers {

// The hub lock: guards clientHub's set of clients. Always taken before any
// client's access_mx, never after.
extern std::mutex change_mx;

struct clientHubType {
    std::set<ClientPtr> clients;  // guarded by change_mx
};
extern clientHubType clientHub;

// Runs the hub (registration, removal) and starts the change loop.
void StartWebsocketHub();

// The logged-in client with this UUID and session key, or "no client found".
Res<ClientPtr> getClientBySession(const Uuid& uuid, const std::string& sessionKey);
// Distinct people among logged-in clients.
uint64_t getConnectedPeopleCount();
// Records in the hub, logged in or not.
uint64_t getConnectedClientsCount();

// Reloads the rule lists of the connections that `which` picks, each in a
// transaction of its own (see clientType::updateRules_tx).
Error reloadClientRules(const std::function<bool(clientType&)>& which, clientType::Nudge nudge);
// Reloads the rule lists of every connection (and so nudges each).
Error reloadAllClientRules();

// Ends the client's connection with a close frame of code 1008 (policy
// violation): what is still queued for it is dropped.
void closeForPolicy(const ClientPtr& client);

// Starts a nudge task for the client unless one is waiting already.
void notifyToSync(const ClientPtr& client);

// One incoming message of a client (dispatch.cpp): its requests run one
// after another, each in a database transaction of its own. A failed login
// or registration owes a delay before anything further happens on the
// connection: step() stops once that request's transaction has ended and
// hands its attempt out in `owed`; the caller waits the delay out without
// holding a thread, releases the attempt and calls step() again. A
// transaction that is to start over (db::Retry) stops step() the same way,
// with nothing owed.
class RequestRun {
public:
    enum class State { answered, delay, tooManyRequests };

    // maxRequests: more requests in the transaction end in tooManyRequests,
    // before any of them runs.
    RequestRun(ClientPtr client, std::shared_ptr<const std::string> message, uint64_t maxRequests);
    // Whether the rest of the run needs the blocking pool. Decodes the
    // message first, logging it (parsing, no blocking work). A transaction of
    // requests that need no database transaction (keepAlive) does not, nor
    // does one that its decoding settles (undecodable, too many requests).
    bool needsBlocking();
    // Blocking unless needsBlocking() is false: runs database work.
    State step();

    bruteforce::Attempt owed;           // after State::delay
    std::chrono::microseconds wait{0};  // after State::delay: how long
    std::string answer;                 // after State::answered: the bytes to send back

private:
    void decode();

    ClientPtr client_;
    std::shared_ptr<const std::string> message_;
    uint64_t maxRequests_;
    bool decoded_ = false;
    std::optional<State> settled_;  // by decode(), before any request has run
    types::RequestTransaction transaction_;
    types::ResponseTransaction response_;
    size_t next_ = 0;
    db::Retry retry_;                                // of the request next_
    std::chrono::steady_clock::time_point started_;  // of the request next_, its first attempt
};

// The change loop (runs for the life of the process).
void startSyncUpdateLoop();

}  // namespace duvaza::handlers
