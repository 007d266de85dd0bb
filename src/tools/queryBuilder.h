#pragma once
// Assembles the SELECT statements of the searchable listings from parts.
// Conditions carry named placeholders in braces ("{NAME}"); GetQuery turns
// them into "?" markers and lists the bound values in marker order.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "types/error.h"

namespace duvaza::tools {

class QueryBuilder {
public:
    // "SELECT", "JOIN", "WHERE", "GROUP", "ORDER"; other names are ignored.
    void Add(std::string_view component, std::string value);
    void AddList(std::string_view component, const std::vector<std::string>& values);
    // Registers or replaces a placeholder's value; name includes the braces.
    void AddPara(const std::string& name, db::Param value);
    // "FROM" takes a text.
    void Set(std::string_view component, std::string value);
    // "LIMIT" and "OFFSET" take an integer.
    void Set(std::string_view component, int64_t value);
    // "WHERE" also drops every registered placeholder value.
    void Reset(std::string_view component);

    Res<std::string> GetQuery();
    const db::Params& GetParaValues() const { return cParasOrdered; }

private:
    std::vector<std::string> cSelect;
    std::string cFrom;
    std::vector<std::string> cJoin;
    std::vector<std::string> cWhere;
    std::vector<std::string> cGroup;
    std::vector<std::string> cOrder;
    int64_t cLimit = 0;
    int64_t cOffset = 0;
    std::map<std::string, db::Param> cParas;
    db::Params cParasOrdered;
};

}  // namespace duvaza::tools
