/*
 * Request handlers for a person's clients, each reading its inputs from the payload through
 * types::Reader and working in the caller's transaction. Create and delete pass the work to
 * client::Create_tx and client::Delete_tx and answer an empty object. Retrieve lists the person's
 * rows from the client table along with the web server's hostname, port, self-signed flag and the
 * fingerprint from the configuration. A payload, input or database error ends each handler with a
 * null answer and that error.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "client/client.h"
#include "config/config.h"
#include "handlers/request/request.h"
#include "types/json.h"

namespace duvaza::handlers::request {

Result ClientCreate_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t personId = in.u64("personId");
    std::string name = in.str("name");
    uint64_t validFor = in.u64("validFor");
    if (in.error()) return {nullptr, in.error()};
    // An empty name or a validFor of 0 is refused before anything is written.
    if (name.empty() || validFor == 0) return {nullptr, Error("bad inputs")};

    // Neither id nor token is answered: the administrator's client reads
    // them with "client" "RETRIEVE".
    if (auto [id, err] = client::Create_tx(tx, personId, name, validFor); err) return {nullptr, err};
    return {bj::object(), Error()};
}

Result ClientDelete_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t id = in.u64("id");
    if (in.error()) return {nullptr, in.error()};
    if (Error err = client::Delete_tx(tx, id)) return {nullptr, err};
    return {bj::object(), Error()};
}

Result ClientRetrieve_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t personId = in.u64("personId");
    if (in.error()) return {nullptr, in.error()};

    // The row indices below follow this column order: row[3] is token and row[4] is tokenValid.
    auto [rows, err] =
        tx.query("SELECT id, uuid, name, token, tokenValid, connectDate FROM client WHERE personId = ?", {personId});
    if (err) return {nullptr, err};

    bj::array clients;
    clients.reserve(rows.size());
    for (const auto& row : rows) {
        // A registered device has no token; its old validity means nothing.
        bool registered = row[3].isNull();
        bj::object c;
        c.reserve(6);
        c["id"] = row[0].u64();
        c["uuid"] = row[1].uuid().str();
        c["name"] = row[2].str();
        // A registered client with a stored validity of, say, 3600 is still answered with token ""
        // and tokenValid 0.
        c["token"] = registered ? std::string() : row[3].str();
        c["tokenValid"] = registered ? uint64_t{0} : row[4].u64();
        c["connectDate"] = row[5].u64();
        clients.push_back(std::move(c));
    }

    // The same connection details are sent with every answer, whether or not the person has any
    // clients.
    const auto& web = config::File.WebServer;
    bj::object answer;
    answer.reserve(5);
    answer["clients"] = std::move(clients);
    answer["fingerprint"] = config::GetFingerprint();
    answer["hostname"] = web.Hostname;
    answer["port"] = web.Port;
    answer["selfSigned"] = web.SelfSigned;
    return {std::move(answer), Error()};
}

}  // namespace duvaza::handlers::request
