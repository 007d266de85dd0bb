#include "handlers/bruteforce/bruteforce.h"
#include "handlers/request/request.h"
#include "log/log.h"
#include "tools/crypt.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

bj::value loginAnswer(bool admin, const std::string& challenge, const std::string& sessionKey) {
    bj::object o;
    o["admin"] = admin;
    o["challenge"] = challenge;
    o["sessionKey"] = sessionKey;
    return o;
}

}  // namespace

Result Login_tx(db::Tx& tx, Payload payload, const std::string& ipAddress, SessionRefs s) {
    auto [r, err] = types::Reader::ofPayload(payload);
    std::string uuidText = r.str("uuid");
    std::string response = r.str("response");
    if (err || r.error()) return {nullptr, err ? err : r.error()};

    if (bruteforce::Block(ipAddress)) return {nullptr, Error("authentication failed")};
    bruteforce::Guard guard{ipAddress};

    if (uuidText.empty() || response.empty()) return {nullptr, Error("authentication failed")};
    auto [uuid, perr] = Uuid::parse(uuidText);
    if (perr) return {nullptr, perr};

    auto [row, qerr] = tx.queryRow(
        "SELECT c.id, p.id, p.admin, c.secret FROM client AS c INNER JOIN person AS p ON p.id = c.personId "
        "WHERE c.uuid = ? AND c.token IS NULL AND p.active = 1",
        {uuid});
    if (qerr.isNoRows()) {
        bruteforce::DelayNaive();
        return {nullptr, Error("authentication failed")};
    }
    if (qerr) return {nullptr, qerr};
    uint64_t clientId = row[0].u64();
    uint64_t personId = row[1].u64();
    bool admin = row[2].u64() == 1;
    std::string secret = row[3].str();

    if (response == "HELLO") {
        std::string challenge = tools::RandStringRunes(16);
        auto [encrypted, eerr] = tools::Encrypt(secret, challenge);
        if (eerr) return {nullptr, eerr};
        {
            std::lock_guard lock(*s.mx);
            *s.challenge = challenge;
        }
        return {loginAnswer(false, encrypted, ""), Error()};
    }

    uint64_t currentPerson;
    std::string challenge;
    {
        std::lock_guard lock(*s.mx);
        currentPerson = *s.personId;
        challenge = *s.challenge;
    }
    log::Info(currentPerson, log::srcAuth, "attempting login");
    if (!challenge.empty() && response == tools::Hash(challenge + secret)) {
        std::string sessionKey = tools::RandStringRunes(32);
        if (auto [res, uerr] =
                tx.exec("UPDATE client SET connectDate = ? WHERE id = ?", {tools::GetTimeUnix(), clientId});
            uerr)
            return {nullptr, uerr};
        {
            std::lock_guard lock(*s.mx);
            *s.uuid = uuid;
            *s.id = clientId;
            *s.personId = personId;
            *s.sessionKey = sessionKey;
            *s.admin = admin;
        }
        log::Info(personId, log::srcAuth, "login successful");
        return {loginAnswer(admin, "", sessionKey), Error()};
    }

    log::Warning(currentPerson, log::srcAuth, "login failed", Error("bad hash response"));
    bruteforce::DelayNaive();
    return {loginAnswer(false, "", ""), Error("authentication failed")};
}

}  // namespace duvaza::handlers::request
