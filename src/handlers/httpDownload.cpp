// "/download" and "/thumbs": stored file versions and thumbnails for
// logged-in client devices that may read the object. The decision runs on
// the blocking pool; the file is served from the connection's executor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <type_traits>

#include "db/db.h"
#include "handlers/routes.h"
#include "handlers/transferAuth.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "object/object.h"
#include "tools/syserr.h"
#include "web/mime.h"
#include "web/query.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace {

namespace asio = boost::asio;
namespace http = web::http;

// The value of one query parameter (see web::QueryParameter).
Res<std::string> queryValue(std::string_view name, std::string_view query) {
    auto value = web::QueryParameter(query, name);
    if (!value) return {"", Error("expected parameter not there or empty")};
    return {std::move(*value), Error()};
}

void logMissing(std::string_view name) {
    log::Info(0, log::srcWww, "error parsing query, missing parameter '" + std::string(name) + "'");
}

// queryValue, telling the log of a missing parameter.
Res<std::string> parseQuery(std::string_view name, std::string_view query) {
    auto got = queryValue(name, query);
    if (got.second) logMissing(name);
    return got;
}

// The device and session named by "clientUuid" and "sessionKey".
Res<transfer::Credentials> readCredentials(std::string_view query) {
    auto [uuidText, qerr] = parseQuery("clientUuid", query);
    if (qerr) return {{}, qerr};
    auto [uuid, perr] = Uuid::parse(uuidText);
    if (perr) return {{}, perr};
    auto [sessionKey, kerr] = parseQuery("sessionKey", query);
    if (kerr) return {{}, kerr};
    return {{uuid, sessionKey}, Error()};
}

// What to answer: a status for an abort, or the file to serve.
struct planType {
    unsigned status = 0;
    std::string path;
    std::string contentType;  // "" leaves it to the file server
};

// Whether the file can be examined at all.
Error examine(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return tools::sysError("stat", path, errno);
    return Error();
}

// What both requests decide first: the session, the UUID named by the
// parameter, and read access to its object through at least one rule.
// what starts the log lines ("download", "download thumbnail"), noun names
// the UUID. The status of a refusal, or 0 with the object in decision.
unsigned authorize(const std::string& query, std::string_view parameter, transfer::Target::Kind kind,
                   std::string_view what, std::string_view noun, transfer::Decision& decision) {
    auto refuseClient = [](const Error& reason) {
        log::Info(0, log::srcWww, "download, client failed authorization, reason: " + reason.message());
        return 401u;
    };
    auto [who, cerr] = readCredentials(query);
    if (cerr) return refuseClient(cerr);
    // The parameter is read now and told of only once the session is found.
    transfer::Target target{kind, Uuid::nil(), Error()};
    auto [text, qerr] = queryValue(parameter, query);
    const bool missing = static_cast<bool>(qerr);
    if (missing) target.unreadable = qerr;
    else std::tie(target.uuid, target.unreadable) = Uuid::parse(text);

    decision = transfer::Authorize(who, transfer::Access::read, target);
    switch (decision.verdict) {
        case transfer::Verdict::noSession:
            return refuseClient(decision.err);
        case transfer::Verdict::noLookup:
            log::Error(0, log::srcWww, std::string(what) + ", cannot look up session", decision.err);
            return 500;
        case transfer::Verdict::badTarget:
            if (missing) logMissing(parameter);
            else
                log::Error(0, log::srcWww, std::string(what) + ", could not parse " + std::string(noun) + " UUID",
                           decision.err);
            return 400;
        case transfer::Verdict::noRights:
            return 401;
        default:
            break;
    }
    log::Info(0, log::srcWww,
              std::string(what) + ", person ID " + std::to_string(decision.session.client.personId) +
                  " successfully authenticated");
    return decision.verdict == transfer::Verdict::granted ? 0 : 401;
}

// The file found, if it can be examined.
planType servePath(std::string path, std::string_view what) {
    if (Error ferr = examine(path)) {
        log::Error(0, log::srcWww, std::string(what) + ", error accessing file", ferr);
        return {500, "", ""};
    }
    log::Info(0, log::srcWww, std::string(what) + ", serving file '" + path + "'");
    // Told here, off the connection's thread: telling a type by content
    // reads the file and takes a while.
    std::string type;
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        type = web::typeOfFile(path, fd);
        ::close(fd);
    }
    return {0, std::move(path), std::move(type)};
}

// Blocking.
planType planDownload(const std::string& query) {
    transfer::Decision d;
    if (unsigned status = authorize(query, "eventUuid", transfer::Target::Kind::event, "download", "event", d))
        return {status, "", ""};
    if (d.version.isNull()) return {400, "", ""};
    return servePath(object::GetFilePath(d.objectId, d.version.i64()), "download");
}

// Blocking.
planType planThumbnail(const std::string& query) {
    transfer::Decision d;
    if (unsigned status =
            authorize(query, "objectUuid", transfer::Target::Kind::object, "download thumbnail", "object", d))
        return {status, "", ""};
    return servePath(object::GetThumbnailPath(d.objectId), "download thumbnail");
}

// "%d - Error"; the type is the plain text that such a body is taken for.
asio::awaitable<void> abortResponse(unsigned status, web::Exchange& ex) {
    http::response<http::string_body> res{static_cast<http::status>(status), ex.request().version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::to_string(status) + " - Error";
    if (!ex.bodyDone()) ex.setClose();
    co_await ex.send(res);
}

asio::awaitable<void> serve(web::Exchange& ex, const planType& plan) {
    if (plan.status != 0) {
        co_await abortResponse(plan.status, ex);
        co_return;
    }
    if (!ex.bodyDone()) ex.setClose();
    Error err = co_await ex.sendFile(plan.path, plan.contentType);
    metrics::counters().downloadBytes.fetch_add(ex.fileBytesSent(), std::memory_order_relaxed);
    // Removed since it was examined (a version clean-up): nothing has been
    // sent yet, and the answer is the file server's own.
    if (err && (err.message().rfind("open ", 0) == 0 || err.message().rfind("stat ", 0) == 0))
        co_await ex.notFound();
}

}  // namespace

asio::awaitable<void> Download(web::Exchange& ex) {
    const std::string query(ex.query());
    auto decide = [&] { return planDownload(query); };
    planType plan = co_await web::onBlocking(decide);
    co_await serve(ex, plan);
}

asio::awaitable<void> DownloadThumb(web::Exchange& ex) {
    const std::string query(ex.query());
    auto decide = [&] { return planThumbnail(query); };
    planType plan = co_await web::onBlocking(decide);
    co_await serve(ex, plan);
}

}  // namespace duvaza::handlers
