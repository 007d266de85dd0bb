#pragma once
// Objects: types, status values, packs, the file store layout, and the
// operations that change an object's status, pack or existence.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "types/error.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::object {

// Object folder: files directory / (id / 1000).
std::string GetFolderPath(uint64_t objectId);
// Version file: object folder / "<id>_<version>".
std::string GetFilePath(uint64_t objectId, int64_t version);
// Thumbnail: thumbnails directory / "<id>.webp".
std::string GetThumbnailPath(uint64_t objectId);

bool getFileVersionState(uint64_t objectId, int64_t version);
// Removes one file of the store; "remove <path>: <reason>" on failure.
Error removeFile(const std::string& path);
// Removes the versions that fell out of "cleanObjectsVersionCount"; failures are logged.
void CleanUpVersions(uint64_t objectId, int64_t currentVersion);

// Marks the object and its pack members (each visited once, also on a pack
// cycle) active or deleted, recording or removing their deletion events.
// changed, when given, receives the ids whose status this changed. With
// leavingRuleId (a rule about to go), pack members that another rule still
// holds stay as they are, and the walk does not pass through them.
Error SetActiveState_tx(db::Tx& tx, uint64_t id, uint64_t personId, bool state,
                        std::vector<uint64_t>* changed = nullptr, uint64_t leavingRuleId = 0);
// Makes the object and its pack members active, with a "RECOVERED" event for
// the object and for each member that this brings back.
Error Recover_tx(db::Tx& tx, uint64_t id, uint64_t personId);
// The nil UUID takes the object out of any pack.
Error SetPack_tx(db::Tx& tx, uint64_t objectId, const Uuid& packUuid);
// Ids in the order of the UUIDs; a UUID without an object is a no-rows error.
Res<std::vector<uint64_t>> GetIdsForUuids_tx(db::Tx& tx, const std::vector<Uuid>& objectUuids);
Error Delete_tx(db::Tx& tx, uint64_t id);
// Delete_tx in a transaction of its own, recording the object's deletion
// (by personId) unless it has been recorded before.
Error Delete(uint64_t id, uint64_t personId);

// The administrators' listing: (count, objects).
Res<std::pair<uint64_t, std::vector<types::Object>>> Retrieve_tx(db::Tx& tx, bool deleted, int64_t limit,
                                                                  int64_t offset, const std::string& byString,
                                                                  bool justCount);
Res<std::vector<std::string>> getTagNamesForObject_tx(db::Tx& tx, uint64_t objectId);

// Adds the object to the rules (state true) or takes it out of them.
Error RulesUpdate_tx(db::Tx& tx, uint64_t objectId, const std::vector<uint64_t>& ruleIds, uint64_t clientId,
                     uint64_t personId, bool state);

}  // namespace duvaza::object
