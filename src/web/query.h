#pragma once
// Parameters of a request target's query.
#include <optional>
#include <string>
#include <string_view>

namespace duvaza::web {

// The value of one parameter ("+" read as a space, percent escapes undone).
// A parameter given several times is all its values joined in order; one
// given without a value is present and empty; nullopt when it is absent or
// the query cannot be read.
std::optional<std::string> QueryParameter(std::string_view query, std::string_view name);

}  // namespace duvaza::web
