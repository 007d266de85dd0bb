#pragma once
// Connected WebSocket clients and the hub that holds them. The transport
// (WebSocket stream, send queue) stays behind WsConn so that this header
// carries no networking library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "types/error.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::handlers {

struct WsConn;

// One connected client with its session state.
class clientType : public std::enable_shared_from_this<clientType> {
public:
    explicit clientType(std::string address) : address(std::move(address)) {}

    uint64_t id = 0;       // client device row once logged in
    Uuid uuid;             // client device UUID once logged in
    std::mutex access_mx;  // guards the session fields, rule lists and notifyQueued
    const std::string address;
    bool admin = false;
    std::string challenge;
    uint64_t personId = 0;
    std::vector<types::Rule> rules;
    std::vector<uint64_t> ruleIdsRead;
    std::vector<uint64_t> ruleIdsWrite;
    std::shared_ptr<WsConn> ws;  // the connection and its send queue
    std::string sessionKey;
    std::atomic<int64_t> notifyDate{0};  // of the last nudge, in tools::ScaledTimeUnix() seconds
    bool notifyQueued = false;

    // Handles one incoming message and returns the bytes to send back.
    // Blocking: runs database work.
    std::string handleRequests(std::string_view message);
    types::Response executeRequest(const std::string& sessionKey, const types::Request& request);

    // Loads the rule lists of the connection's person; starts a nudge on success.
    Error updateRules_tx(db::Tx& tx);
    // Starts a nudge task unless one is waiting already.
    void notifyToSync();

    // A consistent copy of the session fields and rule lists.
    struct Snapshot {
        uint64_t id = 0;
        Uuid uuid;
        uint64_t personId = 0;
        bool admin = false;
        std::string sessionKey;
        std::vector<types::Rule> rules;
        std::vector<uint64_t> ruleIdsRead;
        std::vector<uint64_t> ruleIdsWrite;
    };
    Snapshot snapshot();
};

using ClientPtr = std::shared_ptr<clientType>;

// The hub lock: guards clientHub's set of clients. Always taken before any
// client's access_mx, never after.
extern std::mutex change_mx;

struct clientHubType {
    std::set<ClientPtr> clients;  // guarded by change_mx
};
extern clientHubType clientHub;

// Runs the hub (registration, removal, broadcast) and starts the change loop.
void StartWebsocketHub();

// The logged-in client with this UUID and session key, or "no client found".
Res<ClientPtr> getClientBySession(const Uuid& uuid, const std::string& sessionKey);
// Distinct people among logged-in clients.
uint64_t getConnectedPeopleCount();
// Records in the hub, logged in or not.
uint64_t getConnectedClientsCount();

// Reloads the rule lists of every connection (and so nudges each).
Error reloadAllClientRules();

// The change loop (runs for the life of the process).
void startSyncUpdateLoop();

}  // namespace duvaza::handlers
