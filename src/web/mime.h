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

// The type of an open file as sendFile gives it: by the name's extension,
// else by the first bytes. Content types are remembered per file identity
// (device, inode, size, modification time): telling one by content takes a
// few hundred microseconds. Blocking (reads the file's head).
std::string typeOfFile(const std::string& path, int fd);

}  // namespace duvaza::web
