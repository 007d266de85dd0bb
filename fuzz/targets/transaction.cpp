// Decoding a request transaction, as every WebSocket message is decoded.
#include <string_view>

#include "targets.h"
#include "types/types.h"

namespace duvaza::fuzz {

int transaction(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [t, err] = types::decodeRequestTransaction(text);
    if (err) return 0;
    // What was decoded answers again: every request gets a response.
    types::ResponseTransaction answer;
    answer.TransactionNr = t.TransactionNr;
    answer.Responses.emplace();
    for (const auto& r : t.Requests) answer.Responses->push_back({r.Ressource, r.Action + "_OK", nullptr});
    require(!types::serialize(answer).empty(), "empty answer");
    return 0;
}

}  // namespace duvaza::fuzz
