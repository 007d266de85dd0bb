#pragma once
// What the handlers count of the protocol requests, for "/metrics".
#include "metrics/metrics.h"

namespace duvaza::handlers {

// Every kind of request the dispatcher knows, with the results and the
// latency of the answered ones.
metrics::RequestStats& requestStats();

}  // namespace duvaza::handlers
