// Query parameters of "/download" and "/thumbs": any query, any name.
#include <string>

#include "targets.h"
#include "web/query.h"

namespace duvaza::fuzz {

int queryParameters(const uint8_t* data, size_t size) {
    std::string_view query(reinterpret_cast<const char*>(data), size);
    for (std::string_view name : {"clientUuid", "sessionKey", "eventUuid", "objectUuid", ""}) {
        auto value = web::QueryParameter(query, name);
        // Decoding never makes a value longer than the query it came from.
        if (value) require(value->size() <= query.size(), "value longer than the query");
    }
    return 0;
}

}  // namespace duvaza::fuzz
