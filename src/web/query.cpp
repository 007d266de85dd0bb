#include "web/query.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

namespace duvaza::web {

std::optional<std::string> QueryParameter(std::string_view query, std::string_view name) {
    namespace urls = boost::urls;
    // The library's query parser measures its input with strlen instead of
    // the view's size: give it a NUL-terminated copy, so that it never reads
    // past the query. A NUL inside the query is no valid query character
    // and fails the grammar before that measurement.
    if (query.empty()) return std::nullopt;
    const std::string text(query);
    if (!urls::parse_query(text)) return std::nullopt;
    urls::encoding_opts opt;
    opt.space_as_plus = true;
    std::string value;
    bool found = false;
    for (const auto& p : urls::params_view(text, opt)) {
        if (p.key != name) continue;
        found = true;
        value += p.value;
    }
    if (!found) return std::nullopt;
    return value;
}

}  // namespace duvaza::web
