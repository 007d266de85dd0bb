/*
 * Answers a log search. It reads the filters, builds a query over the log table joined to persons
 * with tools::QueryBuilder, flushes pending entries, and returns the rows newest first. Dates
 * arrive in seconds and are compared with dateMilli in milliseconds, and a date of 0 leaves that
 * bound out.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>

#include "handlers/request/request.h"
#include "log/log.h"
#include "tools/queryBuilder.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// Whole seconds as milliseconds; seconds beyond what a signed 64-bit
// millisecond count can hold stay at its maximum instead of wrapping.
int64_t toMilli(uint64_t seconds) {
    // 9223372036854775807 / 1000 gives 9223372036854775 seconds, the most that can be multiplied
    // by 1000 without overflowing. For example, 5 becomes 5000.
    constexpr uint64_t maxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
    if (seconds > maxSeconds) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace

Result LogRetrieve_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    std::string byString = in.str("byString");
    // A dateFrom of 0 becomes 0, which means no lower bound is added below.
    int64_t dateFrom = toMilli(in.u64("dateFrom"));
    int64_t dateTo = toMilli(in.u64("dateTo"));
    int64_t limit = in.i64("limit");
    int64_t offset = in.i64("offset");
    if (in.error()) return {nullptr, in.error()};

    tools::QueryBuilder q;
    // The row indices used further down follow this column order.
    q.AddList("SELECT", {"p.forename", "p.surname", "l.source", "l.level", "l.message", "l.dateMilli"});
    q.Set("FROM", "log AS l");
    // With a LEFT JOIN, entries whose personId matches no person are kept, and their forename
    // comes back null.
    q.Add("JOIN", "LEFT JOIN person AS p ON p.id = l.personId");
    if (!byString.empty()) {
        // "%" and "_" inside the search text keep their LIKE meaning.
        q.Add("WHERE",
              "(p.forename LIKE {NAME} OR p.surname LIKE {NAME} OR l.source LIKE {NAME} OR l.level LIKE {NAME} OR "
              "l.message LIKE {NAME})");
        // One parameter value serves all five {NAME} placeholders.
        q.AddPara("{NAME}", "%" + byString + "%");
    }
    // Each date bound is added only when it is set, so either one can be used alone.
    if (dateFrom != 0) {
        q.Add("WHERE", "l.dateMilli >= {DATEFROM}");
        q.AddPara("{DATEFROM}", dateFrom);
    }
    if (dateTo != 0) {
        q.Add("WHERE", "l.dateMilli <= {DATETO}");
        q.AddPara("{DATETO}", dateTo);
    }
    q.Add("ORDER", "l.dateMilli DESC");
    q.Set("LIMIT", limit);
    q.Set("OFFSET", offset);

    auto [sql, qerr] = q.GetQuery();
    if (qerr) return {nullptr, qerr};
    // Every entry made before the request is in the table before it is read.
    log::Flush();
    auto [rows, err] = tx.query(sql, q.GetParaValues());
    if (err) return {nullptr, err};

    bj::array entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        bj::object e;
        e.reserve(5);
        e["dateMilli"] = row[5].u64();
        e["level"] = row[3].str();
        e["source"] = row[2].str();
        e["message"] = row[4].str();
        // An entry with no person gets "", otherwise "forename surname".
        e["person"] = row[0].isNull() ? std::string() : row[0].str() + " " + row[1].str();
        entries.push_back(std::move(e));
    }
    return {bj::object{{"entries", std::move(entries)}}, Error()};
}

}  // namespace duvaza::handlers::request
