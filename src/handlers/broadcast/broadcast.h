#pragma once
// Messages that no request asked for.
#include <boost/json/value.hpp>

#include <functional>
#include <string>

#include "types/error.h"

namespace duvaza::handlers::broadcast {

// {"transactionNr":0,"responses":[{"ressource":<name>,"result":"OK","payload":<payload>}]}
Res<std::string> CreateTransactionUnrequested(const std::string& ressource, const boost::json::value& payload);

// The hub's broadcast queue, published when the hub starts: a put that
// reaches every connected client.
using ClientChan = std::function<void(std::string)>;
void SetClientChan(ClientChan chan);
// Puts into the broadcast queue; false before the hub started.
bool Broadcast(std::string message);

}  // namespace duvaza::handlers::broadcast
