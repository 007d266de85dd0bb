#pragma once
// A small client of the server's WebSocket protocol for end-to-end tests
// and benchmarks: TLS WebSocket, request transactions, registration and
// the challenge login. Pushed "syncUpdate" messages are counted and skipped
// while waiting for an answer.
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "types/error.h"
#include "types/uuid.h"

namespace testsupport {

namespace bj = boost::json;

struct Req {
    std::string ressource;
    std::string action;
    bj::value payload;  // null is sent as null; use absentPayload to leave the key out
    bool absentPayload = false;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string bindAddress;  // local source address, e.g. "127.0.0.2"
    std::string origin;       // sent as Origin when not empty
    std::chrono::milliseconds timeout{15000};
    std::string hostHeader;   // sent as Host when not empty (default host:port)
};

class ProtocolClient {
public:
    explicit ProtocolClient(ClientOptions options);
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // TLS and the WebSocket upgrade; the HTTP status of a refused upgrade is
    // kept in refusedStatus() and its body in refusedBody().
    duvaza::Error connect();
    int refusedStatus() const { return refusedStatus_; }
    const std::string& refusedBody() const { return refusedBody_; }
    void close();
    // The code of the close frame the server sent; 0 while none has come.
    int closeCode() const;

    duvaza::Error sendText(const std::string& text);
    // The next message that is not a pushed syncUpdate.
    duvaza::Res<std::string> readMessage();
    // The next message of any kind, within the given time.
    duvaza::Res<std::string> readAny(std::chrono::milliseconds timeout);
    // One request transaction with this connection's session key; answers
    // the parsed response transaction.
    duvaza::Res<bj::value> transact(const std::vector<Req>& requests);
    // One request; answers its response object {ressource, result, payload}.
    duvaza::Res<bj::object> request(const std::string& ressource, const std::string& action, bj::value payload);

    // "auth" "REGISTER": keeps the secret and person UUID.
    duvaza::Error registerDevice(const duvaza::Uuid& uuid, const std::string& token);
    // HELLO, decryption of the challenge, response: keeps the session key.
    duvaza::Error login(const duvaza::Uuid& uuid, const std::string& secret);
    // register + login from a connection string's token
    duvaza::Error registerAndLogin(const duvaza::Uuid& uuid, const std::string& token);

    // Waits for a pushed syncUpdate (also one already seen but not yet consumed).
    bool waitSyncUpdate(std::chrono::milliseconds timeout);
    int syncUpdatesSeen() const { return syncUpdates_; }
    int syncUpdatesPending() const { return pendingSyncUpdates_; }
    void clearSyncUpdates() { pendingSyncUpdates_ = 0; }

    std::string sessionKey;
    std::string secret;
    std::string personUuid;
    duvaza::Uuid clientUuid;
    bool admin = false;
    uint64_t nextTransactionNr = 1;

private:
    bool isSyncUpdate(const std::string& text) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    ClientOptions options_;
    int refusedStatus_ = 0;
    std::string refusedBody_;
    int syncUpdates_ = 0;
    int pendingSyncUpdates_ = 0;
};

// The five values of a connection string, decoded.
struct ConnectionString {
    std::string fingerprint;
    bool selfSigned = false;
    std::string token;
    std::string uuid;
    std::string url;
    std::vector<std::string> keyOrder;
};
duvaza::Res<ConnectionString> decodeConnectionString(const std::string& text);

}  // namespace testsupport
