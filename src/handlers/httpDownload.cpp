#include "handlers/routes.h"

namespace duvaza::handlers {

// Not served yet.
web::asio::awaitable<void> Download(web::Exchange& ex) { co_await ex.notFound(); }
web::asio::awaitable<void> DownloadThumb(web::Exchange& ex) { co_await ex.notFound(); }

}  // namespace duvaza::handlers
