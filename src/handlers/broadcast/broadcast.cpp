#include "handlers/broadcast/broadcast.h"

#include <mutex>

#include "types/types.h"

namespace duvaza::handlers::broadcast {

namespace {
std::mutex chanMx;
ClientChan clientChan;
}  // namespace

Res<std::string> CreateTransactionUnrequested(const std::string& ressource, const boost::json::value& payload) {
    types::ResponseTransaction t;
    t.TransactionNr = 0;
    t.Responses = std::vector<types::Response>{{ressource, "OK", payload}};
    return {types::serialize(t), Error()};
}

void SetClientChan(ClientChan chan) {
    std::lock_guard lock(chanMx);
    clientChan = std::move(chan);
}

bool Broadcast(std::string message) {
    ClientChan chan;
    {
        std::lock_guard lock(chanMx);
        chan = clientChan;
    }
    if (!chan) return false;
    chan(std::move(message));
    return true;
}

}  // namespace duvaza::handlers::broadcast
