#pragma once
// The record of one connected client: its session, the rule lists of its
// person and the challenge of its last HELLO. Requests change it only
// through the methods below, which take its lock and apply a change when the
// request's transaction commits. The transport (WebSocket stream, send
// queue) stays behind WsConn so that this header carries no networking
// library.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "types/error.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::handlers {

struct WsConn;

// A logged-in device.
struct Session {
    uint64_t id = 0;  // client device row
    Uuid uuid;        // client device UUID
    uint64_t personId = 0;
    bool admin = false;
    std::string sessionKey;
};

class clientType : public std::enable_shared_from_this<clientType> {
public:
    explicit clientType(std::string address) : address_(std::move(address)) {}
    ~clientType();
    clientType(const clientType&) = delete;
    clientType& operator=(const clientType&) = delete;

    const std::string& address() const { return address_; }

    // The endpoint's part (websocket.cpp): the connection with its send queue
    // and the state of the nudge.
    std::mutex access_mx;  // guards the record's fields and notifyQueued
    std::shared_ptr<WsConn> ws;
    std::atomic<int64_t> notifyDate{0};  // of the last nudge, in tools::ScaledTimeUnix() seconds
    // Whether the hub holds the record; changed under change_mx, read without it.
    std::atomic<bool> inHub{false};
    bool notifyQueued = false;

    // A consistent copy of the session and the rule lists.
    struct Snapshot : Session {
        std::vector<types::Rule> rules;
        std::vector<uint64_t> ruleIdsRead;
        std::vector<uint64_t> ruleIdsWrite;
    };
    Snapshot snapshot();
    // The person of the session; 0 before login.
    uint64_t personId();
    // The challenge of the last HELLO; empty before any.
    std::string challenge();
    // Whether the connection holds the session of this device and key.
    bool holdsSession(const Uuid& uuid, const std::string& sessionKey);
    bool hasRules();

    // When tx commits, the challenge replaces the connection's one.
    void setChallenge_tx(db::Tx& tx, std::string challenge);
    // Forgets the challenge at once, commit or not: a response uses it up.
    void clearChallenge();
    // Records the session in the sessions table and loads the rule lists of
    // its person in tx; when tx commits, the session and the lists replace
    // the connection's ones and a nudge follows.
    Error startSession_tx(db::Tx& tx, Session session);
    // The key of the session that the sessions table holds for this
    // connection, once: the caller removes the row. Empty when there is none.
    std::string takeRecordedKey();
    // Whether a reload nudges the client whatever it found, or only when the
    // lists or the session changed (a check after another process's change,
    // which may have been this process's own and applied already).
    enum class Nudge { always, onChange };
    // Loads the rule lists of the connection's person in tx; when tx commits,
    // they replace the connection's ones and a nudge follows. On failure the
    // lists are emptied at once. A session also takes its person's "admin"
    // anew, and one whose device is gone or whose person is no longer active
    // is revoked instead: its session and lists are cleared when tx commits,
    // then the connection is closed (policy violation).
    Error updateRules_tx(db::Tx& tx, Nudge nudge = Nudge::always);

private:
    // Changes the session under the lock when the lists are replaced; returns
    // a line for the log, or nothing.
    using SessionChange = std::function<std::string(Session&)>;
    Error updateRules_tx(db::Tx& tx, uint64_t clientId, SessionChange change, Nudge nudge);
    // Clears the session if it is still the one with this key, logs why and
    // closes the connection.
    void revoke(const std::string& sessionKey, const std::string& why);
    // Empties the rule lists; the caller holds access_mx.
    void dropRules();

    const std::string address_;
    std::string challenge_;
    std::string recordedKey_;  // of the session's row in the sessions table
    Session session_;
    std::vector<types::Rule> rules_;
    std::vector<uint64_t> ruleIdsRead_;
    std::vector<uint64_t> ruleIdsWrite_;
};

using ClientPtr = std::shared_ptr<clientType>;

// The rule lists of the device's person as ex reads them now, into the
// snapshot's rules, ruleIdsRead and ruleIdsWrite.
Error loadRules(db::Executor& ex, uint64_t clientId, clientType::Snapshot& into);

}  // namespace duvaza::handlers
