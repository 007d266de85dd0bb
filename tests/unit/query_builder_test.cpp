/*
 * Tests QueryBuilder, which gathers statement parts under keywords and assembles them in a fixed
 * order, one part per line: SELECT, FROM, JOIN, WHERE, GROUP BY, ORDER BY, then LIMIT with OFFSET.
 * In WHERE conditions each braced placeholder becomes a "?" marker, and GetQuery binds the values
 * registered with AddPara in the order the markers appear in the text, once per occurrence.
 * GetParaValues returns the values bound by the last GetQuery. A placeholder with no registered
 * value makes GetQuery return empty text and an error. Reset clears one part, so a built statement
 * can be reshaped and built again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/queryBuilder.h"

namespace duvaza::tools {
namespace {

// A bound value as comparable text: "i:5", "u:5", "s:text".
std::string describe(const db::Param& p) {
    // The parameter's data is a variant; each alternative checked here gets its own prefix, and
    // "other" makes any other type show up as a mismatch.
    const auto& d = p.data();
    if (auto* v = std::get_if<int64_t>(&d)) return "i:" + std::to_string(*v);
    if (auto* v = std::get_if<uint64_t>(&d)) return "u:" + std::to_string(*v);
    if (auto* v = std::get_if<std::string>(&d)) return "s:" + *v;
    return "other";
}

// Keeps the bound order, since values must follow the markers.
std::vector<std::string> describe(const db::Params& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(describe(p));
    return out;
}

// Each case runs on a fresh builder; values are checked even on error, to show what was bound
// before the failure.
TEST(QueryBuilderTest, BuildsStatementsAndMarkers) {
    struct Case {
        std::string name;
        std::function<void(QueryBuilder&)> build;
        // When an error is expected the query is empty and the values are those bound before the
        // failure.
        std::string query;  // empty when an error is expected
        std::vector<std::string> values;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"select and from only",
         [](QueryBuilder& q) {
             q.AddList("SELECT", {"id", "forename"});
             q.Set("FROM", "person");
         },
         "SELECT id, forename\nFROM person\n", {}, ""},
        {"first condition WHERE, later ones AND",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "person");
             q.Add("WHERE", "active = 1");
             // The second WHERE entry is written on its own line with AND instead of WHERE.
             q.Add("WHERE", "id = {ID}");
             q.AddPara("{ID}", 5);
         },
         "SELECT id\nFROM person\nWHERE active = 1\nAND id = ?\n", {"i:5"}, ""},
        {"placeholder used twice binds its value twice",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "person");
             q.Add("WHERE", "(forename LIKE {NAME} OR surname LIKE {NAME})");
             // One registration serves both occurrences: the value is bound once per marker.
             q.AddPara("{NAME}", "%ann%");
         },
         "SELECT id\nFROM person\nWHERE (forename LIKE ? OR surname LIKE ?)\n", {"s:%ann%", "s:%ann%"}, ""},
        {"values follow the markers across conditions",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "log");
             q.Add("WHERE", "dateMilli >= {DATEFROM}");
             q.Add("WHERE", "(source = {SRC} OR dateMilli <= {DATETO}) AND level = {SRC}");
             // Registered out of order on purpose: values are bound in the order of their markers
             // in the text, DATEFROM (10), SRC, DATETO (20), then SRC again.
             q.AddPara("{DATETO}", uint64_t{20});
             q.AddPara("{SRC}", "sync");
             q.AddPara("{DATEFROM}", uint64_t{10});
         },
         "SELECT id\nFROM log\nWHERE dateMilli >= ?\nAND (source = ? OR dateMilli <= ?) AND level = ?\n",
         {"u:10", "s:sync", "u:20", "s:sync"}, ""},
        {"shortest match: adjacent placeholders are two",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "t");
             q.Add("WHERE", "x = {A}{B}");
             q.AddPara("{A}", 1);
             q.AddPara("{B}", 2);
         },
         "SELECT id\nFROM t\nWHERE x = ??\n", {"i:1", "i:2"}, ""},
        {"a re-registered value replaces the earlier one",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "t");
             q.Add("WHERE", "id = {ID}");
             q.AddPara("{ID}", 1);
             // The second AddPara for the same name replaces the first, so only 2 is bound.
             q.AddPara("{ID}", 2);
         },
         "SELECT id\nFROM t\nWHERE id = ?\n", {"i:2"}, ""},
        {"every part in its place; braces outside conditions stay",
         [](QueryBuilder& q) {
             // Placeholders are looked for only in conditions, so "{X}" in the select list stays
             // as written and binds nothing.
             q.AddList("SELECT", {"o.id", "'{X}' AS raw"});
             q.Set("FROM", "object AS o");
             q.Add("JOIN", "JOIN object_event AS e ON e.objectId = o.id");
             q.Add("JOIN", "LEFT JOIN pack AS p ON p.id = o.packId");
             q.Add("WHERE", "o.status = {STATUS}");
             q.AddPara("{STATUS}", 1);
             q.AddList("GROUP", {"o.id", "o.type"});
             q.AddList("ORDER", {"o.id DESC", "o.type"});
             q.Set("LIMIT", 50);
             q.Set("OFFSET", 100);
             // HAVING, and Set with a value of the wrong kind for FROM or LIMIT, leave no trace:
             // the expected text keeps "object AS o" and LIMIT 50.
             q.Add("HAVING", "ignored");
             q.Set("FROM", int64_t{7});
             q.Set("LIMIT", "ignored");
         },
         "SELECT o.id, '{X}' AS raw\nFROM object AS o\nJOIN object_event AS e ON e.objectId = o.id\n"
         "LEFT JOIN pack AS p ON p.id = o.packId\nWHERE o.status = ?\nGROUP BY o.id, o.type\n"
         "ORDER BY o.id DESC, o.type\nLIMIT 50 OFFSET 100\n",
         {"i:1"}, ""},
        {"offset without limit still writes the limit line",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "t");
             // An offset alone still writes a LIMIT line, with 0 as the limit.
             q.Set("OFFSET", 20);
         },
         "SELECT id\nFROM t\nLIMIT 0 OFFSET 20\n", {}, ""},
        {"limit without offset",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "t");
             // A limit alone writes OFFSET 0.
             q.Set("LIMIT", 10);
         },
         "SELECT id\nFROM t\nLIMIT 10 OFFSET 0\n", {}, ""},
        {"reset limit and offset drops the line",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "t");
             q.Set("LIMIT", 10);
             q.Set("OFFSET", 20);
             // Only with both reset is the LIMIT line dropped.
             q.Reset("LIMIT");
             q.Reset("OFFSET");
         },
         "SELECT id\nFROM t\n", {}, ""},
        {"unregistered placeholder",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "log");
             q.Add("WHERE", "level = {LEVEL}");
             q.Add("WHERE", "dateMilli >= {DATEFROM}");
             q.AddPara("{LEVEL}", 3);
             // LEVEL is bound before DATEFROM fails, so "i:3" remains; DATETO is registered but
             // never used.
             q.AddPara("{DATETO}", 9);
         },
         "", {"i:3"}, "placeholder {DATEFROM} not properly registered for query helper"},
        {"registered names are matched with their braces",
         [](QueryBuilder& q) {
             q.Set("FROM", "t");
             q.Add("WHERE", "id = {ID}");
             // The name is looked up with its braces, so "ID" registers nothing for "{ID}".
             q.AddPara("ID", 1);
         },
         "", {}, "placeholder {ID} not properly registered for query helper"},
        {"reset of WHERE forgets registered values",
         [](QueryBuilder& q) {
             q.Add("SELECT", "id");
             q.Set("FROM", "t");
             q.Add("WHERE", "id = {ID}");
             q.AddPara("{ID}", 1);
             // Resetting WHERE also forgets the values registered for it, so the condition added
             // again has no value.
             q.Reset("WHERE");
             q.Add("WHERE", "id = {ID}");
         },
         "", {}, "placeholder {ID} not properly registered for query helper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryBuilder q;
        c.build(q);
        auto [sql, err] = q.GetQuery();
        EXPECT_EQ(sql, c.query);
        // Without an error the message is expected to be empty as well.
        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(bool(err), !c.error.empty());
        EXPECT_EQ(describe(q.GetParaValues()), c.values);
    }
}

// The counting form of a paged listing: SELECT, LIMIT and OFFSET are replaced or dropped, while
// joins, conditions, order and bound values stay.
TEST(QueryBuilderTest, CountingStatementKeepsJoinsConditionsAndValues) {
    QueryBuilder q;
    q.AddList("SELECT", {"p.id", "p.forename"});
    q.Set("FROM", "person AS p");
    q.Add("JOIN", "JOIN person_group AS g ON g.personId = p.id");
    q.Add("WHERE", "p.forename LIKE {NAME}");
    q.Add("WHERE", "g.groupId = {GROUP}");
    q.AddPara("{NAME}", "a%");
    q.AddPara("{GROUP}", uint64_t{4});
    q.Add("ORDER", "p.forename");
    q.Set("LIMIT", 25);
    q.Set("OFFSET", 50);
    // The first build fills the values with the two bound parameters.
    ASSERT_FALSE(q.GetQuery().second);
    ASSERT_EQ(q.GetParaValues().size(), 2u);

    // Reset first, since Add would otherwise append COUNT to the existing select list.
    q.Reset("SELECT");
    q.Reset("LIMIT");
    q.Reset("OFFSET");
    q.Add("SELECT", "COUNT(p.id)");
    auto [sql, err] = q.GetQuery();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(sql,
              "SELECT COUNT(p.id)\nFROM person AS p\nJOIN person_group AS g ON g.personId = p.id\n"
              "WHERE p.forename LIKE ?\nAND g.groupId = ?\nORDER BY p.forename\n");
    // Rebuilt, not appended to the values of the first statement.
    EXPECT_EQ(describe(q.GetParaValues()), (std::vector<std::string>{"s:a%", "u:4"}));
}

}  // namespace
}  // namespace duvaza::tools
