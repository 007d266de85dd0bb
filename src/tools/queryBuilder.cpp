/*
 * Collects the parts of a SELECT statement and assembles them in GetQuery, which replaces each
 * braced placeholder in the WHERE conditions by "?" and records the registered values in that
 * order for GetParaValues. Values registered by AddPara are shared by all conditions, so one name
 * may appear in several; Reset("WHERE") drops conditions and values together.
 */
#include "tools/queryBuilder.h"

namespace duvaza::tools {

namespace {

// The placeholders of a condition, left to right, not overlapping: an opening
// brace up to the nearest closing brace on the same line.
std::vector<std::string> findPlaceholders(const std::string& condition) {
    std::vector<std::string> found;
    size_t pos = 0;
    // "x = {A} AND y = {B}" gives "{A}" then "{B}"; in "{a\n{B}" the first brace meets the line
    // break, so only "{B}" is found.
    while ((pos = condition.find('{', pos)) != std::string::npos) {
        size_t end = condition.find_first_of("}\n", pos + 1);
        if (end == std::string::npos) break;
        if (condition[end] == '\n') {
            // No match can start before the line break.
            pos = end + 1;
            continue;
        }
        // A brace between the ends becomes part of the name: "{ {x}" yields the whole text.
        found.push_back(condition.substr(pos, end - pos + 1));
        pos = end + 1;
    }
    return found;
}

std::string joinList(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

void QueryBuilder::Add(std::string_view component, std::string value) {
    // Values are kept in call order, which is the order they appear in the query.
    if (component == "SELECT") cSelect.push_back(std::move(value));
    else if (component == "JOIN") cJoin.push_back(std::move(value));
    else if (component == "WHERE") cWhere.push_back(std::move(value));
    else if (component == "GROUP") cGroup.push_back(std::move(value));
    else if (component == "ORDER") cOrder.push_back(std::move(value));
}

void QueryBuilder::AddList(std::string_view component, const std::vector<std::string>& values) {
    for (const auto& v : values) Add(component, v);
}

void QueryBuilder::AddPara(const std::string& name, db::Param value) { cParas[name] = std::move(value); }

void QueryBuilder::Set(std::string_view component, std::string value) {
    if (component == "FROM") cFrom = std::move(value);
}

void QueryBuilder::Set(std::string_view component, int64_t value) {
    if (component == "LIMIT") cLimit = value;
    else if (component == "OFFSET") cOffset = value;
}

void QueryBuilder::Reset(std::string_view component) {
    if (component == "SELECT") cSelect.clear();
    else if (component == "JOIN") cJoin.clear();
    else if (component == "WHERE") {
        cWhere.clear();
        cParas.clear();
    } else if (component == "GROUP") cGroup.clear();
    else if (component == "ORDER") cOrder.clear();
    else if (component == "LIMIT") cLimit = 0;
    else if (component == "OFFSET") cOffset = 0;
}

Res<std::string> QueryBuilder::GetQuery() {
    // Cleared so that a second call does not append the values again.
    cParasOrdered.clear();

    std::string q = "SELECT " + joinList(cSelect, ", ") + "\n";
    q += "FROM " + cFrom + "\n";
    for (const auto& join : cJoin) q += join + "\n";

    for (size_t i = 0; i < cWhere.size(); ++i) {
        std::string condition = cWhere[i];
        // A name used twice is found twice and replaced one occurrence at a time: "x = {A} OR y =
        // {A}" with {A} = 5 gives "x = ? OR y = ?" and values 5, 5.
        for (const auto& name : findPlaceholders(cWhere[i])) {
            auto it = cParas.find(name);
            // An unregistered name fails the whole query.
            if (it == cParas.end()) return {"", Error("placeholder " + name + " not properly registered for query helper")};
            // The first remaining occurrence: earlier ones are already markers.
            if (size_t at = condition.find(name); at != std::string::npos) condition.replace(at, name.size(), "?");
            cParasOrdered.push_back(it->second);
        }
        q += (i == 0 ? "WHERE " : "AND ") + condition + "\n";
    }

    if (!cGroup.empty()) q += "GROUP BY " + joinList(cGroup, ", ") + "\n";
    if (!cOrder.empty()) q += "ORDER BY " + joinList(cOrder, ", ") + "\n";
    if (cLimit != 0 || cOffset != 0)
        q += "LIMIT " + std::to_string(cLimit) + " OFFSET " + std::to_string(cOffset) + "\n";
    return {q, Error()};
}

}  // namespace duvaza::tools
