#pragma once
// Object events and the other deltas of a sync window.
#include <boost/json/value.hpp>

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "types/error.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::sync {

// One page of the since-last-sync read holds at most this many events.
inline constexpr int64_t pageSize = 5000;

// What a client sends with "sync" "EXEC".
struct Request {
    types::EventMapUp ObjectEvents;
    types::PackMap ObjectEventsPacks;
    Uuid ObjectEventUuidOffset;
    std::vector<Uuid> ObjectUuidsDeleted;
    std::vector<Uuid> ObjectUuidsFullSync;
    bool fullSyncPresent = false;  // null is echoed for an absent list
    int64_t SyncDate = 0;
    int64_t SyncDateNew = 0;
};

// The request from its payload (nullptr when the request carried none).
Res<Request> DecodeRequest(const boost::json::value* payload);

Error ObjectEventsSet_tx(db::Tx& tx, uint64_t personId, uint64_t clientId, const std::vector<uint64_t>& ruleIdsWrite,
                         const types::EventMapUp& objectEvents, const types::PackMap& eventsPacks);
Error ObjectEventsGetByFullSync_tx(db::Tx& tx, uint64_t personId, const std::vector<uint64_t>& ruleIds,
                                   types::EventMapDown& events, types::PackMap& eventsPacks,
                                   const std::vector<uint64_t>& objectIdsFullSync);
// syncEnd and lastUuid are written only when the page is full.
Error ObjectEventsGetBySyncStart_tx(db::Tx& tx, uint64_t personId, const std::vector<uint64_t>& ruleIds,
                                    types::EventMapDown& events, types::PackMap& eventsPacks, int64_t syncStart,
                                    int64_t& syncEnd, const std::vector<uint64_t>& objectIdsFullSync,
                                    const Uuid& prevLastUuid, Uuid& lastUuid);
// Whether anything a sync window starting at syncStart reads has changed
// since: events, the person's rule effects, people or deletions. One probe
// of four indexes; false means that every read of the window finds nothing.
Res<bool> ChangedSince_tx(db::Tx& tx, uint64_t personId, int64_t syncStart);
Error CreationEventPlaceholderAdd_tx(db::Tx& tx, uint64_t personId, uint64_t clientId, uint64_t objectId);
Error CreationEventPlaceholderUpdate_tx(db::Tx& tx, uint64_t objectId, const Uuid& eventUuid);

Error ObjectsDelete_tx(db::Tx& tx, uint64_t personId, const std::vector<uint64_t>& ruleIdsWrite,
                       const std::vector<Uuid>& objectUuids);
Res<std::vector<Uuid>> ObjectsLostRetrieve_tx(db::Tx& tx, uint64_t personId, int64_t syncStart, int64_t syncEnd);
Error GetDeletions_tx(db::Tx& tx, uint64_t personId, std::vector<types::Deletion>& deletions, int64_t syncStart,
                      int64_t syncEnd);
Error RetrievePeople_tx(db::Tx& tx, uint64_t personId, std::vector<types::Person>& people, int64_t syncStart,
                        int64_t syncEnd);
Error RetrieveRules_tx(db::Tx& tx, uint64_t personId, std::vector<types::RuleSync>& rules, int64_t syncStart,
                       int64_t syncEnd);

}  // namespace duvaza::sync
