#include "handlers/routes.h"

namespace duvaza::handlers {

// Not served yet.
web::asio::awaitable<void> Upload(web::Exchange& ex) { co_await ex.notFound(); }

}  // namespace duvaza::handlers
