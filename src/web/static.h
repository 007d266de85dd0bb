#pragma once
// Static files below a root folder: no directory listings, nothing outside
// the root.
#include <string>

#include "web/http.h"

namespace duvaza::web {

Handler staticFiles(std::string root);

// Percent-decoding of a URL path; false for a malformed escape.
bool unescapePath(std::string_view in, std::string& out);

}  // namespace duvaza::web
