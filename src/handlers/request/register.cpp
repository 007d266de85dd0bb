#include "config/config.h"
#include "handlers/request/request.h"
#include "log/log.h"
#include "tools/crypt.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {

Result Register_tx(db::Tx& tx, Payload payload, const std::string& ipAddress, bruteforce::Attempt& attempt) {
    auto [r, err] = types::Reader::ofPayload(payload);
    std::string uuidText = r.str("uuid");
    std::string token = r.str("token");
    if (err || r.error()) return {nullptr, err ? err : r.error()};

    if (!attempt.begin(ipAddress)) return {nullptr, Error("simultaneous attempts detected")};

    log::Info(0, log::srcAuth, "registration attempt");
    auto [uuid, perr] = Uuid::parse(uuidText);
    if (perr) return {nullptr, perr};

    // The token is compared here, exactly and in constant time, not by the
    // database's case-insensitive collation.
    auto [row, qerr] = tx.queryRow(
        "SELECT c.id, c.secret, p.id, p.uuid, c.token FROM client AS c INNER JOIN person AS p ON c.personId = p.id "
        "WHERE c.uuid = ? AND c.token IS NOT NULL AND c.tokenValid > ?",
        {uuid, tools::GetTimeUnix()});
    if (!qerr && !tools::EqualConstantTime(row[4].text(), token)) qerr = Error::noRows();
    if (qerr.isNoRows()) {
        attempt.fail();
        log::Warning(0, log::srcAuth, "registration failed", qerr);
        return {nullptr, Error("authentication failed")};
    }
    if (qerr) return {nullptr, qerr};
    uint64_t clientId = row[0].u64();
    std::string secret = row[1].str();
    uint64_t personId = row[2].u64();
    Uuid personUuid = row[3].uuid();

    // The token is used once: of simultaneous registrations only the one
    // whose update still finds it succeeds (the others wait for its row
    // lock and then find it gone).
    auto [res, uerr] = tx.exec("UPDATE client SET token = NULL, tokenValid = NULL WHERE id = ? AND token = ?",
                               {clientId, row[4].text()});
    if (uerr) return {nullptr, uerr};
    if (res.affected != 1) {
        log::Warning(0, log::srcAuth, "registration failed", Error("token has been used already"));
        return {nullptr, Error("authentication failed")};
    }
    log::Info(personId, log::srcAuth, "registration successful, token invalidated");

    bj::object answer;
    answer["name"] = config::GetString("serverTitle");
    answer["personUuid"] = personUuid.str();
    answer["secret"] = secret;
    return {std::move(answer), Error()};
}

}  // namespace duvaza::handlers::request
