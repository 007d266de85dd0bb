#pragma once
// Connected WebSocket clients and the hub that holds them.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "handlers/client.h"
#include "types/error.h"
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

// Reloads the rule lists of every connection (and so nudges each).
Error reloadAllClientRules();

// Ends the client's connection with a close frame of code 1008 (policy
// violation): what is still queued for it is dropped.
void closeForPolicy(const ClientPtr& client);

// Starts a nudge task for the client unless one is waiting already.
void notifyToSync(const ClientPtr& client);

// Handles one incoming message of the client and returns the bytes to send
// back (dispatch.cpp). Blocking: runs database work.
std::string handleRequests(clientType& client, std::string_view message);

// The change loop (runs for the life of the process).
void startSyncUpdateLoop();

}  // namespace duvaza::handlers
