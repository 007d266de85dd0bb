/*
 * Serves the person create, update and retrieve requests inside the caller's transaction. Each
 * handler reads its payload through types::Reader and returns any reader error before checking its
 * required fields. Retrieve builds one SELECT with QueryBuilder from optional filters, turns each
 * row into a personType and then JSON, and, if asked, reuses the same builder to count every
 * matching row regardless of paging.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "handlers/request/request.h"
#include "person/person.h"
#include "tools/queryBuilder.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// One element of "people".
struct personType {
    uint64_t id = 0;
    uint64_t active = 0;
    uint64_t admin = 0;
    std::string forename;
    std::string surname;
    // Stays 0 unless retrieve was asked for details, since the query then selects a literal 0
    // here.
    uint64_t countClients = 0;
    uint64_t connectDate = 0;
};

// Always writes all seven keys, so every element of "people" has the same shape.
bj::value toJson(const personType& p) {
    bj::object o;
    o.reserve(7);
    o["id"] = p.id;
    o["active"] = p.active;
    o["admin"] = p.admin;
    o["forename"] = p.forename;
    o["surname"] = p.surname;
    o["countClients"] = p.countClients;
    o["connectDate"] = p.connectDate;
    return o;
}

}  // namespace

Result PersonCreate_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t admin = in.u64("admin");
    std::string forename = in.str("forename");
    std::string surname = in.str("surname");
    if (in.error()) return {nullptr, in.error()};
    // Reader errors are returned first, so a wrongly typed member is reported as such rather than
    // as "missing inputs".
    if (forename.empty() || surname.empty()) return {nullptr, Error("missing inputs")};

    auto [id, err] = person::Create_tx(tx, forename, surname, 1, admin);
    if (err) return {nullptr, err};
    return {bj::object{{"id", id}}, Error()};
}

Result PersonUpdate_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t id = in.u64("id");
    uint64_t active = in.u64("active");
    uint64_t admin = in.u64("admin");
    std::string forename = in.str("forename");
    std::string surname = in.str("surname");
    if (in.error()) return {nullptr, in.error()};
    // An id of 0 counts as absent. The UPDATE also sets changeDate to the current Unix time.
    if (id == 0 || forename.empty() || surname.empty()) return {nullptr, Error("missing inputs")};

    auto [r, err] =
        tx.exec("UPDATE person SET forename = ?, surname = ?, active = ?, admin = ?, changeDate = ? WHERE id = ?",
                {forename, surname, active, admin, tools::GetTimeUnix(), id});
    if (err) return {nullptr, err};
    return {bj::object(), Error()};
}

Result PersonRetrieve_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    uint64_t id = in.u64("id");
    bool activeOnly = in.boolean("activeOnly");
    std::string byString = in.str("byString");
    bool details = in.boolean("details");
    int64_t limit = in.i64("limit");
    int64_t offset = in.i64("offset");
    bool total = in.boolean("total");
    if (in.error()) return {nullptr, in.error()};

    tools::QueryBuilder q;
    // The row loop below reads columns by position, so this order (id, forename, surname, active,
    // admin, then the two detail columns) must match it.
    q.AddList("SELECT", {"id", "forename", "surname", "active", "admin"});
    if (details) {
        q.Add("SELECT", "(SELECT COUNT(c.id) FROM client AS c WHERE c.personId = person.id)");
        q.Add("SELECT", "(SELECT MAX(c.connectDate) FROM client AS c WHERE c.personId = person.id)");
    } else {
        // Literal zeros keep the row at seven columns, so row[5] and row[6] exist even without
        // details.
        q.AddList("SELECT", {"0", "0"});
    }
    q.Set("FROM", "person");
    if (id != 0) {
        // Each filter adds a WHERE entry with its own named parameter, bound later through
        // GetParaValues.
        q.Add("WHERE", "id = {ID}");
        q.AddPara("{ID}", id);
    }
    if (!byString.empty()) {
        // The user's own "%" and "_" keep their LIKE meaning.
        q.Add("WHERE", "CONCAT(forename, ' ', surname) LIKE {BYSTRING}");
        // For example, byString "ann" is bound as "%ann%" and matches "Joanne Smith", because
        // forename and surname are joined with a space.
        q.AddPara("{BYSTRING}", "%" + byString + "%");
    }
    if (activeOnly) q.Add("WHERE", "active = 1");
    // A limit or offset of 0 leaves that clause out.
    if (limit != 0) q.Set("LIMIT", limit);
    if (offset != 0) q.Set("OFFSET", offset);

    auto [sql, qerr] = q.GetQuery();
    if (qerr) return {nullptr, qerr};
    auto [rows, err] = tx.query(sql, q.GetParaValues());
    if (err) return {nullptr, err};

    bj::array people;
    people.reserve(rows.size());
    for (const auto& row : rows) {
        personType p;
        p.id = row[0].u64();
        p.forename = row[1].str();
        p.surname = row[2].str();
        p.active = row[3].u64();
        p.admin = row[4].u64();
        p.countClients = row[5].u64();
        p.connectDate = row[6].u64();  // NULL when no device ever connected
        people.push_back(toJson(p));
    }

    uint64_t count = 0;
    if (total) {
        // FROM, WHERE and the bound parameters are kept, so the count uses the same filters but
        // spans all pages.
        q.Reset("SELECT");
        q.Reset("LIMIT");
        q.Reset("OFFSET");
        q.Add("SELECT", "COUNT(id)");
        auto [countSql, cqerr] = q.GetQuery();
        if (cqerr) return {nullptr, cqerr};
        auto [row, cerr] = tx.queryRow(countSql, q.GetParaValues());
        if (cerr) return {nullptr, cerr};
        count = row[0].u64();
    }

    bj::object answer;
    answer["people"] = std::move(people);
    // Stays 0 when total was not requested.
    answer["total"] = count;
    return {std::move(answer), Error()};
}

}  // namespace duvaza::handlers::request
