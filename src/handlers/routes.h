#pragma once
// The HTTP handlers of "/ws", "/upload", "/download" and "/thumbs".
#include "web/http.h"

namespace duvaza::handlers {

web::asio::awaitable<void> Websocket(web::Exchange& ex);
web::asio::awaitable<void> Upload(web::Exchange& ex);
web::asio::awaitable<void> Download(web::Exchange& ex);
web::asio::awaitable<void> DownloadThumb(web::Exchange& ex);

}  // namespace duvaza::handlers
