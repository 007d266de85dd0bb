#pragma once
// Content types: from a file name's extension, or from the first bytes.
#include <string>
#include <string_view>

namespace duvaza::web {

// "" when the extension is unknown or absent.
std::string typeByExtension(std::string_view fileName);
// Derived from the content's first bytes; "application/octet-stream" when
// nothing better is known.
std::string typeByContent(std::string_view head);

}  // namespace duvaza::web
