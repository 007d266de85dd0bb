/*
 * Serves files below a root folder for URL paths. The path is percent-decoded and split into
 * segments, with any ".." refused, then joined onto the root. The result is resolved with
 * realpath, so symbolic links that lead outside the root give a 404. A directory is redirected to
 * its form with a trailing slash and then serves its index.html or a 404; any file that is not
 * regular gives a 404.
 */
#include "web/static.h"

#include "types/uuid.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace duvaza::web {

namespace {

// Resolves symbolic links and dot segments; returns an empty string when the path does not exist
// or cannot be resolved.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

// Each %XY becomes one byte, and a '%' without two hex digits after it fails: "/a%20b" gives "/a
// b", while "/a%2" fails.
bool unescapePath(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

Handler staticFiles(std::string root) {
    return [root = std::move(root)](Exchange& ex) -> asio::awaitable<void> {
        std::string path;
        // Decoding comes before these checks, so an encoded NUL or an encoded ".." is caught the
        // same way as a literal one.
        if (!unescapePath(ex.path(), path) || path.empty() || path[0] != '/' ||
            path.find('\0') != std::string::npos) {
            co_await ex.sendText(http::status::bad_request, "invalid URL path\n");
            co_return;
        }
        // Split into segments; ".." anywhere is refused rather than resolved.
        std::vector<std::string> segments;
        // For example, "/a/./b//c/" gives the segments a, b and c; "." and the empty segments,
        // including the one after the trailing slash, are dropped.
        size_t pos = 1;
        while (pos <= path.size()) {
            size_t next = path.find('/', pos);
            std::string seg = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            if (seg == "..") {
                co_await ex.sendText(http::status::bad_request, "invalid URL path\n");
                co_return;
            }
            if (!seg.empty() && seg != ".") segments.push_back(seg);
            if (next == std::string::npos) break;
            pos = next + 1;
        }
        std::string file = root;
        for (const auto& s : segments) file += "/" + s;

        // Symbolic links must not lead out of the root either.
        std::string rootReal = realPath(root), fileReal = realPath(file);
        if (rootReal.empty() || fileReal.empty() ||
            (fileReal != rootReal && fileReal.compare(0, rootReal.size() + 1, rootReal + "/") != 0)) {
            co_await ex.notFound();
            co_return;
        }
        struct stat st;
        if (::stat(fileReal.c_str(), &st) != 0) {
            co_await ex.notFound();
            co_return;
        }
        if (S_ISDIR(st.st_mode)) {
            // A directory without a trailing slash is redirected to the same path with a slash,
            // keeping the query, so relative links in its index resolve inside it.
            if (path.back() != '/') {
                http::response<http::string_body> res{http::status::moved_permanently, ex.request().version()};
                std::string location(ex.path());
                location += "/";
                if (!ex.query().empty()) location += "?" + std::string(ex.query());
                res.set(http::field::location, location);
                co_await ex.send(res);
                co_return;
            }
            std::string index = fileReal + "/index.html";
            if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                co_await ex.notFound();  // no directory listings
                co_return;
            }
            fileReal = index;
        } else if (!S_ISREG(st.st_mode)) {
            co_await ex.notFound();
            co_return;
        }
        Error err = co_await ex.sendFile(fileReal);
        // A sendFile error whose message begins with "open " becomes a 404; other errors are left
        // as they are.
        if (err && err.message().rfind("open ", 0) == 0) co_await ex.notFound();
    };
}

}  // namespace duvaza::web
