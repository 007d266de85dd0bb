/*
 * Creates and deletes client device rows inside a caller's transaction, and builds the connection
 * string that a device is given. Create_tx checks that the name is unused for the person and that
 * the person exists before it inserts a row with a fresh random UUID, token and secret.
 */
#include "client/client.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

#include "tools/crypt.h"
#include "tools/tools.h"

namespace duvaza::client {

namespace {
constexpr int64_t secondsPerDay = 86400;
}

Res<uint64_t> Create_tx(db::Tx& tx, uint64_t personId, const std::string& name, uint64_t validDays) {
    // A found row means the name is taken. Only the no-rows error lets creation go on; any other
    // error is returned.
    auto [dup, derr] = tx.queryRow("SELECT id FROM client WHERE name = ? AND personId = ?", {name, personId});
    if (!derr) return {0, Error("name already exist")};
    if (!derr.isNoRows()) return {0, derr};

    // A missing person makes queryRow fail, and that error is returned as it is.
    auto [person, perr] = tx.queryRow("SELECT id FROM person WHERE id = ?", {personId});
    if (perr) return {0, perr};

    int64_t now = tools::GetTimeUnix();
    auto [uuid, uerr] = Uuid::newRandom();
    if (uerr) return {0, uerr};
    std::string token = tools::RandStringRunes(16);
    std::string secret = tools::RandStringRunes(64);

    // A validity beyond what the column can hold means "for good" rather
    // than wrapping around into the past.
    const int64_t maxDays = (std::numeric_limits<int64_t>::max() - now) / secondsPerDay;
    int64_t tokenValid = validDays > static_cast<uint64_t>(maxDays)
                             ? std::numeric_limits<int64_t>::max()
                             : now + static_cast<int64_t>(validDays) * secondsPerDay;

    auto [r, err] = tx.exec(
        "INSERT INTO client (uuid, personId, name, token, tokenValid, secret) VALUES (?, ?, ?, ?, ?, ?)",
        {uuid, personId, name, token, tokenValid, secret});
    if (err) return {0, err};
    // lastId is the id of the row just inserted.
    return {r.lastId, Error()};
}

Error Delete_tx(db::Tx& tx, uint64_t id) {
    // The device's events stay, without a device.
    if (auto [r, err] = tx.exec("UPDATE object_event SET clientId = NULL WHERE clientId = ?", {id}); err) return err;
    if (auto [r, err] = tx.exec("DELETE FROM client WHERE id = ?", {id}); err) return err;
    return Error();
}

std::string ConnectionString(const std::string& fingerprint, bool selfSigned, const std::string& token,
                             const Uuid& uuid, const std::string& url) {
    // boost::json::object keeps insertion order, so the keys are written in the order they are set
    // here.
    boost::json::object o;
    o["fingerprint"] = fingerprint;
    o["selfSigned"] = selfSigned;
    o["token"] = token;
    o["uuid"] = uuid.str();
    o["url"] = url;
    return tools::Base64UrlEncode(boost::json::serialize(o));
}

}  // namespace duvaza::client
