#pragma once
// Messages that no request asked for.
#include <boost/json/value.hpp>

#include <string>

#include "types/error.h"

namespace duvaza::handlers::broadcast {

// {"transactionNr":0,"responses":[{"ressource":<name>,"result":"OK","payload":<payload>}]}
Res<std::string> CreateTransactionUnrequested(const std::string& ressource, const boost::json::value& payload);

}  // namespace duvaza::handlers::broadcast
