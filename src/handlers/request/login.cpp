/*
 * Challenge-response login for a registered client. A first request with response "HELLO" receives
 * a random 16-character challenge encrypted with the client's secret. The caller keeps the plain
 * challenge and passes it back as currentChallenge, and the next request must send the hash of
 * that challenge followed by the secret. bruteforce::Attempt gates each try by IP address and
 * counts failures. A success updates the client's connectDate and returns a Session with a new
 * 32-character session key.
 */
#include "handlers/bruteforce/bruteforce.h"
#include "handlers/request/request.h"
#include "log/log.h"
#include "tools/crypt.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// The answer for both steps: challenge is set only after HELLO, and sessionKey only on success.
bj::value loginAnswer(bool admin, const std::string& challenge, const std::string& sessionKey) {
    bj::object o;
    o["admin"] = admin;
    o["challenge"] = challenge;
    o["sessionKey"] = sessionKey;
    return o;
}

}  // namespace

Res<Login> Login_tx(db::Tx& tx, Payload payload, const std::string& ipAddress, uint64_t currentPerson,
                    const std::string& currentChallenge, bruteforce::Attempt& attempt) {
    auto [r, err] = types::Reader::ofPayload(payload);
    std::string uuidText = r.str("uuid");
    std::string response = r.str("response");
    // A payload error is reported ahead of an error from reading a field.
    if (err || r.error()) return {{}, err ? err : r.error()};

    // Whatever a response other than HELLO meets, the connection's challenge
    // has been answered.
    Login failed;
    failed.challengeAnswered = response != "HELLO";
    // A refused attempt ends here, before the database is queried.
    if (!attempt.begin(ipAddress)) return {std::move(failed), Error("authentication failed")};

    // Refusals for empty inputs or a bad uuid do not call attempt.fail, unlike an unknown client
    // or a wrong hash.
    if (uuidText.empty() || response.empty()) return {std::move(failed), Error("authentication failed")};
    auto [uuid, perr] = Uuid::parse(uuidText);
    if (perr) return {std::move(failed), perr};

    auto [row, qerr] = tx.queryRow(
        "SELECT c.id, p.id, p.admin, c.secret FROM client AS c INNER JOIN person AS p ON p.id = c.personId "
        "WHERE c.uuid = ? AND c.token IS NULL AND p.active = 1",
        {uuid});
    if (qerr.isNoRows()) {
        attempt.fail();
        return {std::move(failed), Error("authentication failed")};
    }
    if (qerr) return {std::move(failed), qerr};
    uint64_t clientId = row[0].u64();
    uint64_t personId = row[1].u64();
    bool admin = row[2].u64() == 1;
    std::string secret = row[3].str();

    if (response == "HELLO") {
        std::string challenge = tools::RandStringRunes(16);
        auto [encrypted, eerr] = tools::Encrypt(secret, challenge);
        // An encryption error returns a default Login, not failed.
        if (eerr) return {{}, eerr};
        // The plain challenge goes back to the caller to be kept for the next request, while the
        // answer carries only the encrypted form.
        return {Login{loginAnswer(false, encrypted, ""), std::move(challenge), std::nullopt, false}, Error()};
    }

    log::Info(currentPerson, log::srcAuth, "attempting login");
    // Without an earlier HELLO the stored challenge is empty and this always fails. With challenge
    // "abc" and secret "s", the expected response is Hash("abcs").
    if (!currentChallenge.empty() && tools::EqualConstantTime(response, tools::Hash(currentChallenge + secret))) {
        std::string sessionKey = tools::RandStringRunes(32);
        if (auto [res, uerr] =
                tx.exec("UPDATE client SET connectDate = ? WHERE id = ?", {tools::GetTimeUnix(), clientId});
            uerr)
            return {std::move(failed), uerr};
        log::Info(personId, log::srcAuth, "login successful");
        Session session{clientId, uuid, personId, admin, sessionKey};
        return {Login{loginAnswer(admin, "", sessionKey), "", std::move(session), true}, Error()};
    }

    log::Warning(currentPerson, log::srcAuth, "login failed", Error("bad hash response"));
    attempt.fail();
    // A wrong hash still sends an answer, with admin false and empty fields.
    failed.answer = loginAnswer(false, "", "");
    return {std::move(failed), Error("authentication failed")};
}

}  // namespace duvaza::handlers::request
