/*
 * Handlers that delete, recover and list objects for a person, passing the ids or search options
 * from the payload to the object module. Delete runs outside the caller's transaction, while
 * recover and retrieve run inside it. Retrieve answers the total count together with the objects
 * converted by types::toJson.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

#include "handlers/request/request.h"
#include "object/object.h"
#include "types/json.h"

namespace duvaza::handlers::request {

Result ObjectDelete(Payload payload, uint64_t personId) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    std::vector<uint64_t> ids = r.u64List("ids");
    if (r.error()) return {nullptr, r.error()};
    // Each object in a transaction of its own: those deleted before a
    // failure stay deleted.
    for (uint64_t id : ids) {
        if (Error err = object::Delete(id, personId)) return {nullptr, err};
    }
    return {bj::object(), Error()};
}

Result ObjectRecover_tx(db::Tx& tx, Payload payload, uint64_t personId) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    std::vector<uint64_t> ids = r.u64List("ids");
    if (r.error()) return {nullptr, r.error()};
    // Unlike ObjectDelete, every recovery shares tx, and the first failure returns at once,
    // leaving the remaining ids untried.
    for (uint64_t id : ids) {
        if (Error err = object::Recover_tx(tx, id, personId)) return {nullptr, err};
    }
    return {bj::object(), Error()};
}

Result ObjectRetrieve_tx(db::Tx& tx, Payload payload) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    bool deleted = r.boolean("deleted");
    bool justCount = r.boolean("justCount");
    std::string byString = r.str("byString");
    int64_t limit = r.i64("limit");
    int64_t offset = r.i64("offset");
    if (r.error()) return {nullptr, r.error()};
    // Negative values are refused before any query runs.
    if (limit < 0) return {nullptr, Error("'limit' must not be negative")};
    if (offset < 0) return {nullptr, Error("'offset' must not be negative")};

    // found.first becomes countTotal and found.second holds the objects. justCount is passed
    // through as given.
    auto [found, err] = object::Retrieve_tx(tx, deleted, limit, offset, byString, justCount);
    if (err) return {nullptr, err};
    bj::array objects;
    objects.reserve(found.second.size());
    for (const auto& o : found.second) objects.push_back(types::toJson(o));
    bj::object out;
    out.reserve(2);
    // countTotal and objects are always both present in the answer.
    out["countTotal"] = found.first;
    out["objects"] = std::move(objects);
    return {std::move(out), Error()};
}

}  // namespace duvaza::handlers::request
