// Masking credentials in logged messages: for every message that is JSON,
// the masked text is JSON too, and every credential member, at any depth
// and in any letter case, holds "***".
#include <boost/json/parse.hpp>

#include <cctype>
#include <string>

#include "handlers/mask.h"
#include "targets.h"

namespace duvaza::fuzz {

namespace {

namespace bj = boost::json;

bool credentialKey(std::string_view key) {
    std::string lower;
    for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "sessionkey" || lower == "token" || lower == "secret" || lower == "response";
}

void checkMasked(const bj::value& v, int depth) {
    require(depth < 10000, "too deep");
    if (v.is_object()) {
        for (const auto& kv : v.get_object()) {
            if (credentialKey(kv.key())) require(kv.value() == "***", "credential left in the text");
            checkMasked(kv.value(), depth + 1);
        }
    } else if (v.is_array()) {
        for (const auto& x : v.get_array()) checkMasked(x, depth + 1);
    }
}

}  // namespace

int mask(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string masked = handlers::maskCredentials(text);
    boost::system::error_code ec;
    bj::parse(text, ec);
    if (ec) return 0;
    bj::value out = bj::parse(masked, ec);
    require(!ec, "masked JSON does not parse");
    checkMasked(out, 0);
    return 0;
}

}  // namespace duvaza::fuzz
