// Request transactions: decoding, session and administrator checks, one
// database transaction per request, result codes, and the rule reload
// after administrative changes.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "config/config.h"
#include "db/retry.h"
#include "handlers/mask.h"
#include "handlers/request/request.h"
#include "handlers/stats.h"
#include "handlers/websocket.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "tools/crypt.h"
#include "types/json.h"

namespace duvaza::handlers {

namespace bj = boost::json;
namespace rq = request;

namespace {

using AdminHandler = std::function<rq::Result(db::Tx&, rq::Payload, const clientType::Snapshot&)>;

// The administrative requests, by resource and action.
const std::map<std::pair<std::string, std::string>, AdminHandler>& adminHandlers() {
    using S = const clientType::Snapshot&;
    // Built once, on the first call; a function-local static's initialisation is thread-safe. Only
    // sessions with admin permissions reach it.
    static const std::map<std::pair<std::string, std::string>, AdminHandler> table = {
        {{"client", "CREATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::ClientCreate_tx(tx, p); }},
        {{"client", "DELETE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::ClientDelete_tx(tx, p); }},
        {{"client", "RETRIEVE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::ClientRetrieve_tx(tx, p); }},
        {{"config", "UPDATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::ConfigUpdate_tx(tx, p); }},
        {{"config", "RETRIEVE"}, [](db::Tx&, rq::Payload, S) { return rq::ConfigRetrieve(); }},
        {{"group", "CREATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::GroupCreate_tx(tx, p); }},
        {{"group", "DELETE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::GroupDelete_tx(tx, p); }},
        {{"group", "UPDATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::GroupUpdate_tx(tx, p); }},
        {{"group", "RETRIEVE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::GroupRetrieve_tx(tx, p); }},
        {{"log", "RETRIEVE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::LogRetrieve_tx(tx, p); }},
        {{"object", "DELETE"}, [](db::Tx&, rq::Payload p, S s) { return rq::ObjectDelete(p, s.personId); }},
        {{"object", "RECOVER"}, [](db::Tx& tx, rq::Payload p, S s) { return rq::ObjectRecover_tx(tx, p, s.personId); }},
        {{"object", "RETRIEVE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::ObjectRetrieve_tx(tx, p); }},
        {{"person", "CREATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::PersonCreate_tx(tx, p); }},
        {{"person", "UPDATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::PersonUpdate_tx(tx, p); }},
        {{"person", "RETRIEVE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::PersonRetrieve_tx(tx, p); }},
        {{"rule", "CREATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::RuleCreate_tx(tx, p); }},
        {{"rule", "DELETE"}, [](db::Tx& tx, rq::Payload p, S s) { return rq::RuleDelete_tx(tx, p, s.personId); }},
        {{"rule", "UPDATE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::RuleUpdate_tx(tx, p); }},
        {{"rule", "RETRIEVE"}, [](db::Tx& tx, rq::Payload p, S) { return rq::RuleRetrieve_tx(tx, p); }},
        {{"systemInfo", "RETRIEVE"},
         [](db::Tx& tx, rq::Payload p, S) {
             // The counts are taken when the request runs, not when the table is built.
             return rq::SystemInfoRetrieve_tx(tx, p, getConnectedClientsCount(), getConnectedPeopleCount());
         }},
    };
    return table;
}

// keepAlive needs no transaction, nor the database: answered at once.
bool needsNoTransaction(const types::Request& request) { return request.Ressource == "keepAlive"; }

// A change to any of these four resources can alter any connection's effective rules, so a
// successful non-RETRIEVE on one of them reloads every client's rules.
bool reloadsRules(const std::string& ressource) {
    return ressource == "client" || ressource == "group" || ressource == "person" || ressource == "rule";
}

// One attempt of a request: its response, or nothing when its transaction
// is to start over after retry.wait(). Whatever the attempt changed in
// memory at once (the rule lists emptied after a failed read) the next one
// sets again; what waits for the commit went with the rollback.
std::optional<types::Response> executeRequest(clientType& client, const std::string& txSessionKey,
                                              const types::Request& request, bruteforce::Attempt& attempt,
                                              db::Retry& retry) {
    const std::string& ressource = request.Ressource;
    const std::string& action = request.Action;
    // Null when the request carries no payload.
    const rq::Payload payload = request.Payload ? &*request.Payload : nullptr;
    types::Response response{ressource, "", nullptr};
    std::unique_ptr<db::Tx> tx;
    std::string overwriteCode;
    // A LOGIN response uses the connection's challenge up, once the request
    // does not start over.
    bool challengeAnswered = false;
    // The whole attempt works from this one copy, so a session or rule change committed meanwhile
    // is seen only by the next attempt or request.
    const clientType::Snapshot s = client.snapshot();
    // The person the request's log lines name: a login names the person of
    // the session it starts.
    uint64_t person = s.personId;

    // Rolls back an open transaction and answers "<ACTION>_FAIL" with an empty object, for example
    // "DELETE_FAIL". It never starts the request over.
    auto resFailUnexpected = [&](const Error& err) {
        log::Error(person, log::srcWww, "request failed unexpectedly", err);
        if (tx && tx->open()) tx->rollback();
        response.Result = action + "_FAIL";
        response.Payload = bj::object();
        return std::move(response);
    };
    // The one end of a request's transaction: committed when the handler
    // succeeded, rolled back otherwise, and started over when its failure
    // allows (a conflict, a connection that broke before COMMIT).
    auto resFinish = [&](bj::value result, const Error& err) -> std::optional<types::Response> {
        Error cerr;
        if (tx && tx->open()) {
            if (err) tx->rollback();
            else cerr = tx->commit();
        }
        // Starting over is considered only when a transaction exists and the handler or the commit
        // failed. The nullopt is returned before the challenge is cleared, so the next attempt
        // still finds the challenge.
        if ((err || cerr) && tx && retry.again(*tx)) return std::nullopt;
        if (challengeAnswered) client.clearChallenge();
        std::string code;
        if (err) {
            log::Warning(person, log::srcWww, "request " + ressource + " " + action + " failure", err);
            code = "_FAIL";
        } else {
            code = overwriteCode.empty() ? "_OK" : overwriteCode;
        }
        // A commit failure that is not retried turns even a successful handler's result into an
        // unexpected failure.
        if (cerr) return resFailUnexpected(cerr);
        // The reload runs after the commit, outside the request's transaction. For example, a
        // successful rule UPDATE answers "UPDATE_OK" only after every client's rules were
        // reloaded.
        if (!err && action != "RETRIEVE" && reloadsRules(ressource)) {
            log::Info(0, log::srcSync, "effective client rules could have changed, reloading all rules");
            if (Error rerr = reloadAllClientRules()) return resFailUnexpected(rerr);
        }
        // Constructed, not assigned: the payload keeps the storage the
        // handler chose instead of being copied into the default one.
        return types::Response{ressource, action + code, std::move(result)};
    };

    const bool authAction = action == "LOGIN" || action == "REGISTER";
    // LOGIN and REGISTER pass without a session. Every other action needs the transaction's key to
    // equal the connection's non-empty key, compared in constant time.
    if ((s.sessionKey.empty() || !tools::EqualConstantTime(txSessionKey, s.sessionKey)) && !authAction)
        return resFailUnexpected(Error("client attempted action '" + action + "' without valid session"));

    if (authAction) {
        auto [r, derr] = types::Reader::ofPayload(payload);
        std::string version = r.str("syncVersion");
        if (derr || r.error()) return resFailUnexpected(derr ? derr : r.error());
        // A refused sync version is answered "<ACTION>_FAIL_SYNC_API", for example
        // "LOGIN_FAIL_SYNC_API", without opening a transaction.
        if (Error verr = rq::SyncCheckVersion(version)) {
            overwriteCode = "_FAIL_SYNC_API";
            log::Warning(0, log::srcWww, "invalid request", verr);
            return resFinish(nullptr, Error());
        }
    }

    // Answered "<ACTION>_OK" with a null payload, for example "PING_OK", without touching the
    // database.
    if (needsNoTransaction(request)) return resFinish(nullptr, Error());

    // Each attempt, including a retried one, opens a fresh transaction.
    auto [opened, berr] = db::Con()->begin();
    if (berr) {
        log::Error(person, log::srcWww, "cannot start DB transaction for response", berr);
        return resFailUnexpected(berr);
    }
    tx = std::move(opened);

    if (ressource == "auth" && action == "LOGIN") {
        auto [login, lerr] = rq::Login_tx(*tx, payload, client.address(), s.personId, client.challenge(), attempt);
        // Taken before the error check, so a failed LOGIN that used the challenge also clears it,
        // unless it starts over.
        challengeAnswered = login.challengeAnswered;
        if (lerr) return resFinish(std::move(login.answer), lerr);
        // A HELLO on a connection without a session is answered with the
        // challenge; on one with a session, the session stays and its rules
        // are reloaded.
        Error rulesErr;
        if (login.session) {
            // From here on, the log lines name the person of the new session.
            person = login.session->personId;
            rulesErr = client.startSession_tx(*tx, std::move(*login.session));
        } else {
            client.setChallenge_tx(*tx, std::move(login.challenge));
            if (s.sessionKey.empty()) {
                // A HELLO without a session is answered "LOGIN_CHALLENGE" with the challenge in
                // the answer.
                overwriteCode = "_CHALLENGE";
                return resFinish(std::move(login.answer), Error());
            }
            // A failed reload becomes the request's failure, and the rollback drops the queued
            // challenge as well.
            rulesErr = client.updateRules_tx(*tx);
        }
        return resFinish(std::move(login.answer), rulesErr);
    }
    if (ressource == "auth" && action == "REGISTER") {
        auto [result, rerr] = rq::Register_tx(*tx, payload, client.address(), attempt);
        return resFinish(std::move(result), rerr);
    }
    if (ressource == "sync" && action == "EXEC") {
        auto [result, serr] = rq::Sync_tx(*tx, payload, s.personId, s.id, s.rules, s.ruleIdsRead, s.ruleIdsWrite);
        return resFinish(std::move(result), serr);
    }
    if (ressource == "ruleObject" && action == "UPDATE") {
        auto [result, oerr] = rq::RuleObjectsUpdate_tx(*tx, payload, s.id, s.personId, s.rules);
        return resFinish(std::move(result), oerr);
    }

    // Admin permission is judged from the snapshot; without it, the answer is "<ACTION>_FAIL" with
    // a null payload.
    if (!s.admin) return resFinish(nullptr, Error("missing admin permissions"));

    const auto& table = adminHandlers();
    auto it = table.find({ressource, action});
    // A resource and action pair missing from the table is an unexpected failure.
    if (it == table.end()) return resFailUnexpected(Error("unknown ressource or action"));
    auto [result, herr] = it->second(*tx, payload, s);
    return resFinish(std::move(result), herr);
}

// Counts the answered request by its kind and result.
void countRequest(const types::Request& request, const types::Response& response, std::chrono::nanoseconds took) {
    auto& stats = requestStats();
    const std::string_view result(response.Result);
    // The code is the result minus the action prefix: with action "LOGIN", "LOGIN_CHALLENGE" gives
    // "_CHALLENGE". A result that does not start with the action gives an empty code.
    const std::string_view code =
        result.starts_with(request.Action) ? result.substr(request.Action.size()) : std::string_view();
    stats.count(stats.kind(request.Ressource, request.Action), metrics::RequestStats::result(code), took);
}

}  // namespace

RequestRun::RequestRun(ClientPtr client, std::shared_ptr<const std::string> message, uint64_t maxRequests)
    : client_(std::move(client)), message_(std::move(message)), maxRequests_(maxRequests) {}

void RequestRun::decode() {
    // Set first, so decoding happens at most once, whether step or needsBlocking calls it first.
    decoded_ = true;
    if (log::Enabled(log::srcWww, 3))
        log::Info(client_->personId(), log::srcWww, "transaction incoming: " + maskCredentials(*message_));
    auto [transaction, err] = types::decodeRequestTransaction(*message_);
    if (err) {
        log::Error(0, log::srcWww, "cannot unmarshal requests", err);
        // An undecodable message settles the run with the answer "{}".
        answer = "{}";
        settled_ = State::answered;
        return;
    }
    if (transaction.Requests.size() > maxRequests_) {
        // Too many requests settle the run with no answer text, leaving the reply to the caller.
        settled_ = State::tooManyRequests;
        return;
    }
    transaction_ = std::move(transaction);
    response_.TransactionNr = transaction_.TransactionNr;
    // The response list is created only when there are requests, so an empty list leaves it unset.
    if (!transaction_.Requests.empty()) response_.Responses.emplace();
}

bool RequestRun::needsBlocking() {
    if (!decoded_) decode();
    if (settled_) return false;
    const auto& requests = transaction_.Requests;
    // False when nothing left from next_ onwards needs a transaction, for example when only
    // keepAlive requests remain, or when the run is already settled.
    return !std::all_of(requests.begin() + static_cast<std::ptrdiff_t>(next_), requests.end(), needsNoTransaction);
}

RequestRun::State RequestRun::step() {
    clientType& client = *client_;
    if (!decoded_) decode();
    if (settled_) return *settled_;
    while (next_ < transaction_.Requests.size()) {
        const types::Request& request = transaction_.Requests[next_];
        // retries() is 0 only on a request's first attempt, because retry_ is reset after each
        // answered request. So the time counted includes every retry's wait.
        if (retry_.retries() == 0) started_ = std::chrono::steady_clock::now();
        // A new Attempt is created for each try; one whose try starts over is discarded.
        bruteforce::Attempt attempt;
        std::optional<types::Response> response =
            executeRequest(client, transaction_.SessionKey, request, attempt, retry_);
        if (!response) {
            // Started over once the wait is out; the attempt goes with it.
            wait = retry_.wait();
            return State::delay;
        }
        // next_ moves on only with an answer, so after a retry delay the next call runs the same
        // request again.
        ++next_;
        // Each request gets a fresh retry budget.
        retry_ = db::Retry();
        countRequest(request, *response, std::chrono::steady_clock::now() - started_);
        response_.Responses->push_back(std::move(*response));
        if (attempt.owesDelay()) {
            // next_ has already moved on, so after the failure delay, step continues with the
            // following request.
            owed = std::move(attempt);
            wait = bruteforce::FailureDelay();
            return State::delay;
        }
    }
    answer = types::serialize(response_);
    if (log::Enabled(log::srcWww, 3))
        log::Info(client.personId(), log::srcWww, "transaction outgoing: " + maskCredentials(answer));
    return State::answered;
}

metrics::RequestStats& requestStats() {
    static metrics::RequestStats stats([] {
        // The five fixed kinds come first, followed by every key of the admin table in the map's
        // sorted order.
        std::vector<std::pair<std::string, std::string>> kinds = {{"keepAlive", "PING"},
                                                                  {"auth", "LOGIN"},
                                                                  {"auth", "REGISTER"},
                                                                  {"sync", "EXEC"},
                                                                  {"ruleObject", "UPDATE"}};
        for (const auto& [kind, handler] : adminHandlers()) kinds.push_back(kind);
        return kinds;
    }());
    return stats;
}

}  // namespace duvaza::handlers
