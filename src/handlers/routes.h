#pragma once
// The HTTP handlers of "/ws", "/upload", "/download", "/thumbs", "/healthz"
// and "/metrics".
#include "web/http.h"

namespace duvaza::handlers {

web::asio::awaitable<void> Websocket(web::Exchange& ex);
web::asio::awaitable<void> Upload(web::Exchange& ex);
web::asio::awaitable<void> Download(web::Exchange& ex);
web::asio::awaitable<void> DownloadThumb(web::Exchange& ex);
// For load balancers, without login: 200 "ok" when the database answers a
// ping within a second, 503 otherwise.
web::asio::awaitable<void> Healthz(web::Exchange& ex);
// The server's counters in the Prometheus text format, for the addresses of
// the configuration's WebServer.metricsAllow only (403 for any other).
web::asio::awaitable<void> Metrics(web::Exchange& ex);

}  // namespace duvaza::handlers
