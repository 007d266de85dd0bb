/*
 * Request handlers that create, rename, delete and list groups and change their members, all in
 * the caller's transaction. Every member change goes through changeMembers_tx, which checks the
 * person ids and the existing person_group rows, writes the rows, and then calls
 * rule::UpdateEffectiveRights_tx once. Deleting a group also recomputes the rights after its rule
 * and member rows are gone. When a name is taken, create and update answer an object whose "error"
 * is "NAME_EXISTS" and also return an Error. Retrieve runs one of three queries: all groups with
 * member counts, groups whose name contains a text, or one group with its members.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "handlers/request/request.h"
#include "rule/rule.h"
#include "tools/database.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// One person in a group's "members" array, with the fields toJson writes for it.
struct memberType {
    uint64_t id = 0;
    std::string forename;
    std::string surname;
};

// One element of "groups".
struct groupType {
    uint64_t id = 0;
    std::string name;
    std::vector<memberType> members;
    // Set from a COUNT subquery when listing, 0 when searching by name, and the size of members
    // for a single group.
    uint64_t memberCount = 0;
};

// All four keys are always written, so a listed or searched group has an empty "members" array.
bj::value toJson(const groupType& g) {
    bj::array members;
    members.reserve(g.members.size());
    for (const auto& m : g.members)
        members.push_back(bj::object{{"id", m.id}, {"forename", m.forename}, {"surname", m.surname}});
    bj::object o;
    o.reserve(4);
    o["id"] = g.id;
    o["name"] = g.name;
    o["members"] = std::move(members);
    o["memberCount"] = g.memberCount;
    return o;
}

// The Error text that create and update both return for a duplicate name.
const char* const nameExists = "group name already exists";

// The person_group rows of the group among ids.
Res<uint64_t> countMembers_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& ids) {
    // The person ids are placed into the SQL text by tools::SqlIntSeq, while groupId is bound as a
    // parameter.
    auto [row, err] = tx.queryRow(
        "SELECT COUNT(*) FROM person_group WHERE groupId = ? AND personId IN (" + tools::SqlIntSeq(ids) + ")",
        {groupId});
    if (err) return {0, err};
    return {row[0].u64(), Error()};
}

// The member steps without recomputing the effective rights.
Error addMembers_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& personIds) {
    // An unknown person id ends the step with that error before any row is counted or written.
    if (Error err = tools::CheckTableIds_tx(tx, "person", personIds)) return err;
    auto [count, cerr] = countMembers_tx(tx, groupId, personIds);
    if (cerr) return cerr;
    // A single existing member refuses the whole add. For example, adding [3, 4] when 4 is already
    // in the group gives a count of 1, and nothing is inserted.
    if (count != 0) return Error("some members to add were already assigned to group");
    for (uint64_t personId : personIds) {
        if (auto [r, err] = tx.exec("INSERT INTO person_group (personId, groupId) VALUES (?, ?)", {personId, groupId});
            err)
            return err;
    }
    return Error();
}

Error removeMembers_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& personIds) {
    if (Error err = tools::CheckTableIds_tx(tx, "person", personIds)) return err;
    auto [count, cerr] = countMembers_tx(tx, groupId, personIds);
    if (cerr) return cerr;
    // Every id must already be a member. Removing [3, 4] when only 3 belongs gives a count of 1,
    // not 2, so nothing is deleted.
    if (count != personIds.size()) return Error("not all members to remove are members of this group");
    if (auto [r, err] = tx.exec(
            "DELETE FROM person_group WHERE groupId = ? AND personId IN (" + tools::SqlIntSeq(personIds) + ")",
            {groupId});
        err)
        return err;
    return Error();
}

// Adds, then removes members; the effective rights are recomputed once when
// either list holds anyone.
Error changeMembers_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& add,
                       const std::vector<uint64_t>& remove) {
    // When both lists are empty, the rights are not recomputed.
    if (add.empty() && remove.empty()) return Error();
    if (!add.empty())
        if (Error err = addMembers_tx(tx, groupId, add)) return err;
    if (!remove.empty())
        if (Error err = removeMembers_tx(tx, groupId, remove)) return err;
    // This runs only after both steps succeed, so one recomputation covers the adds and the
    // removes together.
    return rule::UpdateEffectiveRights_tx(tx);
}

}  // namespace

Error groupMembersAdd_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& personIds) {
    return changeMembers_tx(tx, groupId, personIds, {});
}

Error groupMembersRemove_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& personIds) {
    return changeMembers_tx(tx, groupId, {}, personIds);
}

Result GroupCreate_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    std::string name = in.str("name");
    std::vector<uint64_t> add = in.u64List("memberIdsAdd");
    if (in.error()) return {nullptr, in.error()};
    if (name.empty()) return {nullptr, Error("missing inputs")};

    // Finding a row means the name is taken. A no-rows error is the only outcome that lets
    // creation go on.
    auto [dup, derr] = tx.queryRow("SELECT id FROM .group WHERE name = ?", {name});
    if (!derr) return {bj::object{{"error", "NAME_EXISTS"}, {"id", 0}}, Error(nameExists)};
    if (!derr.isNoRows()) return {nullptr, derr};

    auto [r, err] = tx.exec("INSERT INTO .group (name) VALUES (?)", {name});
    if (err) return {nullptr, err};
    // r.lastId is the new group's id. An empty memberIdsAdd returns without recomputing the
    // rights.
    if (Error merr = groupMembersAdd_tx(tx, r.lastId, add)) return {nullptr, merr};
    return {bj::object{{"error", ""}, {"id", r.lastId}}, Error()};
}

Result GroupUpdate_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t id = in.u64("id");
    std::string name = in.str("name");
    std::vector<uint64_t> add = in.u64List("memberIdsAdd");
    std::vector<uint64_t> remove = in.u64List("memberIdsRemove");
    if (in.error()) return {nullptr, in.error()};
    if (id == 0) return {nullptr, Error("missing inputs")};

    // The group must exist before a rename or member change is tried.
    if (Error err = tools::CheckTableId_tx(tx, ".group", id, "group")) return {nullptr, err};
    if (!name.empty()) {
        // Leaving out the group's own id lets it keep its current name without counting as a
        // duplicate.
        auto [dup, derr] = tx.queryRow("SELECT id FROM .group WHERE name = ? AND id <> ?", {name, id});
        if (!derr) return {bj::object{{"error", "NAME_EXISTS"}}, Error(nameExists)};
        if (!derr.isNoRows()) return {nullptr, derr};
        // An empty name leaves the stored name as it is.
        if (auto [r, err] = tx.exec("UPDATE .group SET name = ? WHERE id = ?", {name, id}); err) return {nullptr, err};
    }
    if (Error err = changeMembers_tx(tx, id, add, remove)) return {nullptr, err};
    return {bj::object{{"error", ""}}, Error()};
}

Result GroupDelete_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t id = in.u64("id");
    if (in.error()) return {nullptr, in.error()};

    // The rows that refer to the group are deleted first, then the group row itself.
    for (const char* sql : {"DELETE FROM rule_group WHERE groupId = ?", "DELETE FROM person_group WHERE groupId = ?",
                            "DELETE FROM .group WHERE id = ?"}) {
        if (auto [r, err] = tx.exec(sql, {id}); err) return {nullptr, err};
    }
    // The rights are recomputed because the group's rule and member rows no longer exist.
    if (Error err = rule::UpdateEffectiveRights_tx(tx)) return {nullptr, err};
    return {bj::object(), Error()};
}

Result GroupRetrieve_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t id = in.u64("id");
    bool list = in.boolean("list");
    std::string byString = in.str("byString");
    if (in.error()) return {nullptr, in.error()};

    std::vector<groupType> groups;
    // "list" takes precedence over byString, and byString takes precedence over id.
    if (list) {
        auto [rows, err] = tx.query(
            "SELECT g.id, g.name, (SELECT COUNT(*) FROM person_group AS pg WHERE pg.groupId = g.id) "
            "FROM .group AS g");
        if (err) return {nullptr, err};
        for (const auto& row : rows) groups.push_back({row[0].u64(), row[1].str(), {}, row[2].u64()});
    } else if (!byString.empty()) {
        // The text can match anywhere in the name, and any "%" or "_" in it keeps its LIKE
        // meaning.
        auto [rows, err] = tx.query("SELECT id, name FROM .group WHERE name LIKE ?", {"%" + byString + "%"});
        if (err) return {nullptr, err};
        for (const auto& row : rows) groups.push_back({row[0].u64(), row[1].str(), {}, 0});
    } else {
        auto [row, err] = tx.queryRow("SELECT id, name FROM .group WHERE id = ?", {id});
        // An id that has no group ends the request with the error from queryRow.
        if (err) return {nullptr, err};
        groupType g{row[0].u64(), row[1].str(), {}, 0};
        auto [rows, merr] = tx.query(
            "SELECT id, forename, surname FROM person "
            "WHERE id IN (SELECT personId FROM person_group WHERE groupId = ?)",
            {id});
        if (merr) return {nullptr, merr};
        for (const auto& m : rows) g.members.push_back({m[0].u64(), m[1].str(), m[2].str()});
        // For a single group, memberCount is the number of members found by the query above.
        g.memberCount = g.members.size();
        groups.push_back(std::move(g));
    }

    bj::array out;
    out.reserve(groups.size());
    for (const auto& g : groups) out.push_back(toJson(g));
    return {bj::object{{"groups", std::move(out)}}, Error()};
}

}  // namespace duvaza::handlers::request
