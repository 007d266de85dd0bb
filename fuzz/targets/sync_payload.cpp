// The payload of "sync" "EXEC": events, packs, offsets and lists of UUIDs.
#include <boost/json/parse.hpp>

#include "sync/sync.h"
#include "targets.h"

namespace duvaza::fuzz {

int syncPayload(const uint8_t* data, size_t size) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec) return 0;
    auto [req, err] = sync::DecodeRequest(&v);
    if (err) return 0;
    require(req.fullSyncPresent || req.ObjectUuidsFullSync.empty(), "full-sync list without its key");
    return 0;
}

}  // namespace duvaza::fuzz
