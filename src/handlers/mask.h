#pragma once
#include <string>
#include <string_view>

namespace duvaza::handlers {

// The message with the values of the members "sessionKey", "token",
// "secret" and "response" (any letter case, at any depth) replaced by "***".
std::string maskCredentials(std::string_view message);

}  // namespace duvaza::handlers
