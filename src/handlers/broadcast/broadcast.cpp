/*
 * Wraps one payload as transaction number 0 holding a single "OK" response for the given resource,
 * serialised for sending.
 */
#include "handlers/broadcast/broadcast.h"

#include "types/types.h"

namespace duvaza::handlers::broadcast {

Res<std::string> CreateTransactionUnrequested(const std::string& ressource, const boost::json::value& payload) {
    types::ResponseTransaction t;
    t.TransactionNr = 0;
    t.Responses = std::vector<types::Response>{{ressource, "OK", payload}};
    return {types::serialize(t), Error()};
}

}  // namespace duvaza::handlers::broadcast
