/*
 * Answers the system-info request. It first checks that the payload reads as an object and is not
 * null. It then builds a four-field object from the configured app version and start time and from
 * the client and people counts it is given.
 */
#include <boost/json/object.hpp>

#include "config/config.h"
#include "handlers/request/request.h"
#include "types/json.h"

namespace duvaza::handlers::request {

Result SystemInfoRetrieve_tx(db::Tx&, Payload payload, uint64_t clientCount, uint64_t peopleCount) {
    // The payload carries nothing, but it has to be an object.
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    if (payload->is_null()) return {nullptr, Error("cannot decode null into 'payload' of type object")};

    bj::object answer;
    answer.reserve(4);
    answer["appVersion"] = config::GetAppVersion();
    answer["clientsConnected"] = clientCount;
    answer["runningSince"] = config::GetRunningSince();
    answer["usersConnected"] = peopleCount;
    return {std::move(answer), Error()};
}

}  // namespace duvaza::handlers::request
