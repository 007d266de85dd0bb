#pragma once
// System errors as error values: "open /a/b: no such file or directory".
#include <cerrno>
#include <cstring>
#include <string>

#include "types/error.h"

namespace duvaza::tools {

// strerror's text with a lower-case first letter.
inline std::string errnoText(int errnum) {
    std::string t = std::strerror(errnum);
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
        t[0] = static_cast<char>(t[0] - 'A' + 'a');
    return t;
}

inline Error sysError(const std::string& op, const std::string& path, int errnum) {
    return Error(op + " " + path + ": " + errnoText(errnum));
}

}  // namespace duvaza::tools
