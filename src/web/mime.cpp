#include "web/mime.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#ifdef DURIDA_HAVE_LIBMAGIC
#include <magic.h>
#endif

namespace duvaza::web {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::map<std::string, std::string>& table() {
    static const std::map<std::string, std::string> types = [] {
        std::map<std::string, std::string> t;
        // The system's list first; the common web types below take precedence.
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ls(line);
            std::string type, ext;
            ls >> type;
            while (ls >> ext) t[lower(ext)] = type;
        }
        const std::pair<const char*, const char*> common[] = {
            {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
            {"css", "text/css; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
            {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
            {"txt", "text/plain; charset=utf-8"},  {"xml", "text/xml; charset=utf-8"},
            {"svg", "image/svg+xml"},              {"png", "image/png"},
            {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
            {"gif", "image/gif"},                  {"webp", "image/webp"},
            {"ico", "image/vnd.microsoft.icon"},   {"pdf", "application/pdf"},
            {"wasm", "application/wasm"},          {"avif", "image/avif"},
        };
        for (const auto& [e, ty] : common) t[e] = ty;
        return t;
    }();
    return types;
}

}  // namespace

std::string typeByExtension(std::string_view fileName) {
    auto slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) return "";
    auto it = table().find(lower(fileName.substr(dot + 1)));
    return it == table().end() ? "" : it->second;
}

std::string typeByContent(std::string_view head) {
#ifdef DURIDA_HAVE_LIBMAGIC
    static std::mutex mx;
    static magic_t cookie = [] {
        magic_t m = magic_open(MAGIC_MIME_TYPE);
        if (m && magic_load(m, nullptr) != 0) {
            magic_close(m);
            m = nullptr;
        }
        return m;
    }();
    if (cookie && !head.empty()) {
        std::lock_guard lock(mx);
        if (const char* t = magic_buffer(cookie, head.data(), head.size()); t && *t) return t;
    }
#endif
    (void)head;
    return "application/octet-stream";
}

}  // namespace duvaza::web
