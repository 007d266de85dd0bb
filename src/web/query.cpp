#include "web/query.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

namespace duvaza::web {

std::optional<std::string> QueryParameter(std::string_view query, std::string_view name) {
    namespace urls = boost::urls;
    if (!urls::parse_query(query)) return std::nullopt;
    urls::encoding_opts opt;
    opt.space_as_plus = true;
    std::string value;
    bool found = false;
    for (const auto& p : urls::params_view(query, opt)) {
        if (p.key != name) continue;
        found = true;
        value += p.value;
    }
    if (!found) return std::nullopt;
    return value;
}

}  // namespace duvaza::web
