/*
 * Content types are found in two ways: by looking up the file name's extension, or by inspecting
 * the file's first bytes with libmagic when the build includes it, falling back to
 * "application/octet-stream". The extension table is built once, from /etc/mime.types with a fixed
 * list of common web types laid over it. typeOfFile tries the extension first. Only when that
 * fails does it check a cache keyed by file identity, then read the first 512 bytes and remember
 * the answer. Each piece of shared state is a function-local static: the table, the magic cookie
 * and the cache, the last two each guarded by their own mutex.
 */
#include "web/mime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#ifdef DURIDA_HAVE_LIBMAGIC
#include <magic.h>
#endif

namespace duvaza::web {

namespace {

// Lowercases ASCII letters only and leaves every other byte as it is, so "PNG" and "png" find the
// same entry.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The map is built on the first call and shared afterwards; the static local's initialisation runs
// once even with concurrent callers. If /etc/mime.types cannot be opened, the stream reads nothing
// and only the common list is in the table.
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
            // The first word of a line is the type and each following word an extension; when a
            // later line names the same extension, it replaces the earlier type.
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
        // Assigned after the system file is read, so these entries win over any type it gave for
        // the same extension.
        for (const auto& [e, ty] : common) t[e] = ty;
        return t;
    }();
    return types;
}

}  // namespace

// Only the last path component counts: "dir.d/readme" has no extension, "file." gives "", and
// ".bashrc" looks up "bashrc".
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
    // The cookie is opened once. If the database fails to load it stays null, and every later call
    // answers "application/octet-stream".
    static magic_t cookie = [] {
        magic_t m = magic_open(MAGIC_MIME_TYPE);
        if (m && magic_load(m, nullptr) != 0) {
            magic_close(m);
            m = nullptr;
        }
        return m;
    }();
    if (cookie && !head.empty()) {
        // The one cookie is shared, so calls into it are serialised. The returned C string is
        // copied into the result before the lock is released, because the return value is built
        // before the guard is destroyed.
        std::lock_guard lock(mx);
        if (const char* t = magic_buffer(cookie, head.data(), head.size()); t && *t) return t;
    }
#endif
    (void)head;
    return "application/octet-stream";
}

std::string typeOfFile(const std::string& path, int fd) {
    if (std::string t = typeByExtension(path); !t.empty()) return t;
    struct stat st;
    if (::fstat(fd, &st) != 0) return typeByContent({});
    using Key = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
    // Size and nanosecond modification time are part of the key, so a file rewritten in place gets
    // a new entry rather than a stale type.
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // Bounded: emptied when full, the cheapest policy that keeps it small.
    constexpr size_t maxRemembered = 4096;
    static std::mutex mx;
    static std::map<Key, std::string> known;
    {
        std::lock_guard lock(mx);
        // The lock is dropped before reading the file. Two callers can therefore inspect the same
        // file at once, and emplace keeps whichever answer was stored first.
        if (auto it = known.find(key); it != known.end()) return it->second;
    }
    char head[512];
    // A failed or empty read gives an empty head, which typeByContent answers with
    // "application/octet-stream".
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    std::string type = typeByContent(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    std::lock_guard lock(mx);
    // Once 4096 entries are held, all of them are dropped before the new one goes in.
    if (known.size() >= maxRemembered) known.clear();
    known.emplace(key, type);
    return type;
}

}  // namespace duvaza::web
