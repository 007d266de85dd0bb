/*
 * Serves the sync request and the client version check. Sync_tx decodes the request and gathers
 * object events, first for the objects named for a full sync and then for the time window since
 * SyncDate. For the same window it gathers rules, people and, on incremental syncs, deletions.
 * Only after that does it apply the client's own events and deletions. The answer is built in a
 * JSON object backed by a monotonic memory resource.
 */
#include <limits>
#include <string>

#include <boost/json/monotonic_resource.hpp>

#include "config/config.h"
#include "handlers/request/request.h"
#include "log/log.h"
#include "object/object.h"
#include "sync/sync.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// Serialises each UUID as its string form.
bj::value uuidArray(const std::vector<Uuid>& uuids) {
    bj::array a;
    a.reserve(uuids.size());
    for (const auto& u : uuids) a.emplace_back(u.str());
    return a;
}

// Relies on a types::toJson overload for each record type it is used with.
template <class T>
bj::value recordArray(const std::vector<T>& records) {
    bj::array a;
    a.reserve(records.size());
    for (const auto& x : records) a.push_back(types::toJson(x));
    return a;
}

}  // namespace

// The strings must match exactly; for example, "2.1" against "2.1.0" is a mismatch.
Error SyncCheckVersion(const std::string& version) {
    const std::string server = config::GetSyncVersion();
    if (version == server) return Error();
    return Error("version mismatch - client: " + version + ", server: " + server);
}

Result Sync_tx(db::Tx& tx, Payload payload, uint64_t personId, uint64_t clientId,
               const std::vector<types::Rule>& /*rules*/, const std::vector<uint64_t>& ruleIdsRead,
               const std::vector<uint64_t>& ruleIdsWrite) {
    auto [req, derr] = sync::DecodeRequest(payload);
    if (derr) return {nullptr, derr};

    std::vector<types::Deletion> deletions;
    types::EventMapDown events;
    types::PackMap eventsPacks;
    Uuid offset;
    std::vector<types::Person> people;
    std::vector<types::RuleSync> rules;
    const uint64_t uploadMaxSizeMb = config::GetUint64("wwwUploadLimitMb");

    log::Info(personId, log::srcSync, "start");

    std::vector<uint64_t> fullSyncIds;
    if (!req.ObjectUuidsFullSync.empty()) {
        // UUIDs that resolve to no object give no ids; if none resolve, the full-sync read is
        // skipped.
        auto [ids, err] = object::GetIdsForUuids_tx(tx, req.ObjectUuidsFullSync);
        if (err) return {nullptr, err};
        fullSyncIds = std::move(ids);
    }
    if (!fullSyncIds.empty()) {
        if (Error e = sync::ObjectEventsGetByFullSync_tx(tx, personId, ruleIdsRead, events, eventsPacks, fullSyncIds))
            return {nullptr, e};
    }

    // Most syncs find nothing new: one probe tells, instead of every read of
    // the window. A first sync, a page after the first and a full sync of
    // objects read as before.
    bool changed = true;
    // The probe is used only for an incremental first page with no full sync.
    if (req.SyncDate > 0 && fullSyncIds.empty() && req.ObjectEventUuidOffset.isNil()) {
        auto [any, err] = sync::ChangedSince_tx(tx, personId, req.SyncDate);
        if (err) return {nullptr, err};
        changed = any;
    }
    if (changed) {
        // The window end stays unset unless the page is full.
        constexpr int64_t unset = std::numeric_limits<int64_t>::min();
        int64_t syncEnd = unset;
        if (Error e = sync::ObjectEventsGetBySyncStart_tx(tx, personId, ruleIdsRead, events, eventsPacks,
                                                          req.SyncDate, syncEnd, fullSyncIds,
                                                          req.ObjectEventUuidOffset, offset))
            return {nullptr, e};
        // When the page was not full, the window ends now. Rules, people and deletions use this
        // same end, so all parts of the answer cover one window.
        if (syncEnd == unset) syncEnd = tools::GetTimeUnix();

        if (Error e = sync::RetrieveRules_tx(tx, personId, rules, req.SyncDate, syncEnd)) return {nullptr, e};
        if (Error e = sync::RetrievePeople_tx(tx, personId, people, req.SyncDate, syncEnd)) return {nullptr, e};
        // A first sync (SyncDate 0) gets no deletions, since the client holds nothing to remove.
        if (req.SyncDate != 0) {
            if (Error e = sync::GetDeletions_tx(tx, personId, deletions, req.SyncDate, syncEnd)) return {nullptr, e};
        }
    }

    // The client's own changes come last, so the response shows the state
    // before them.
    if (ruleIdsRead.empty()) {
        log::Info(personId, log::srcSync, "no access permissions, finishing request early");
    } else {
        log::Info(personId, log::srcSync,
                  std::to_string(ruleIdsRead.size()) + " rules are assigned, " + std::to_string(ruleIdsWrite.size()) +
                      " have write permissions");
        // Without any write rule, the client's events and deletions are not applied and no error
        // is returned.
        if (!req.ObjectEvents.empty() && !ruleIdsWrite.empty()) {
            if (Error e = sync::ObjectEventsSet_tx(tx, personId, clientId, ruleIdsWrite, req.ObjectEvents,
                                                   req.ObjectEventsPacks))
                return {nullptr, e};
        }
        if (!req.ObjectUuidsDeleted.empty() && !ruleIdsWrite.empty()) {
            if (Error e = sync::ObjectsDelete_tx(tx, personId, ruleIdsWrite, req.ObjectUuidsDeleted))
                return {nullptr, e};
            // The deleted UUIDs are echoed back as object deletions in this response.
            for (const auto& u : req.ObjectUuidsDeleted) deletions.push_back({u, "object"});
        }
        log::Info(personId, log::srcSync, "end");
    }

    // Thousands of small values, all freed together with the answer.
    bj::storage_ptr sp = bj::make_shared_resource<bj::monotonic_resource>();
    bj::object out(sp);
    out.reserve(9);
    out["deletions"] = recordArray(deletions);
    out["objectEvents"] = types::toJson(events, sp);
    out["objectEventsPacks"] = types::toJson(eventsPacks, sp);
    out["objectEventUuidOffset"] = offset.str();
    // Null tells the client that no full-sync list was sent, which differs from an empty list.
    if (req.fullSyncPresent) out["objectUuidsFullSync"] = uuidArray(req.ObjectUuidsFullSync);
    else out["objectUuidsFullSync"] = nullptr;
    out["people"] = recordArray(people);
    out["rules"] = recordArray(rules);
    out["uploadMaxSizeMb"] = uploadMaxSizeMb;
    // Passed back exactly as decoded from the request.
    out["syncDateNew"] = req.SyncDateNew;
    return {bj::value(std::move(out)), Error()};
}

}  // namespace duvaza::handlers::request
