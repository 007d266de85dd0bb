/*
 * Turns a sync EXEC payload into a Request. The two maps are decoded with their own checks and
 * return at once on failure, while the other fields go through the reader, whose error is checked
 * once after them.
 */
#include "sync/sync.h"
#include "types/json.h"

namespace duvaza::sync {

Res<Request> DecodeRequest(const boost::json::value* payload) {
    Request req;
    auto [r, err] = types::Reader::ofPayload(payload);
    if (err) return {{}, err};
    auto [events, eerr] = types::decodeEventMapUp(r.find("objectEvents"));
    if (eerr) return {{}, eerr};
    req.ObjectEvents = std::move(events);
    auto [packs, perr] = types::decodePackMap(r.find("objectEventsPacks"));
    if (perr) return {{}, perr};
    req.ObjectEventsPacks = std::move(packs);
    req.ObjectEventUuidOffset = r.uuid("objectEventUuidOffset");
    req.ObjectUuidsDeleted = r.uuidList("objectUuidsDeleted");
    // Records whether the list was present at all.
    req.ObjectUuidsFullSync = r.uuidList("objectUuidsFullSync", &req.fullSyncPresent);
    req.SyncDate = r.i64("syncDate");
    req.SyncDateNew = r.i64("syncDateNew");
    if (r.error()) return {{}, r.error()};
    return {std::move(req), Error()};
}

}  // namespace duvaza::sync
