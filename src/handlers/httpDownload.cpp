// "/download" and "/thumbs": stored file versions and thumbnails for
// logged-in client devices that may read the object. The decision runs on
// the blocking pool; the file is served from the connection's executor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <sys/stat.h>

#include <string>
#include <type_traits>

#include "db/db.h"
#include "handlers/routes.h"
#include "handlers/websocket.h"
#include "log/log.h"
#include "object/object.h"
#include "tools/database.h"
#include "tools/syserr.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace {

namespace asio = boost::asio;
namespace http = web::http;
namespace urls = boost::urls;

template <class F>
asio::awaitable<std::invoke_result_t<F&>> onBlocking(F& f) {
    using T = std::invoke_result_t<F&>;
    auto work = [&f]() -> asio::awaitable<T> { co_return f(); };
    T result = co_await asio::co_spawn(web::blocking(), work, asio::use_awaitable);
    co_return result;
}

// The value of one query parameter; a parameter given several times is all
// its values joined in order, and one given without a value is present and
// empty.
Res<std::string> parseQuery(std::string_view name, std::string_view query) {
    std::string value;
    bool found = false;
    if (urls::parse_query(query)) {
        urls::encoding_opts opt;
        opt.space_as_plus = true;
        urls::params_view params(query, opt);
        for (const auto& p : params) {
            if (p.key != name) continue;
            found = true;
            value += p.value;
        }
    }
    if (!found) {
        log::Info(0, log::srcWww, "error parsing query, missing parameter '" + std::string(name) + "'");
        return {"", Error("expected parameter not there or empty")};
    }
    return {value, Error()};
}

// The connected session named by "clientUuid" and "sessionKey".
Res<ClientPtr> downloadAuthorizeClient(std::string_view query) {
    auto [uuidText, qerr] = parseQuery("clientUuid", query);
    if (qerr) return {nullptr, qerr};
    auto [uuid, perr] = Uuid::parse(uuidText);
    if (perr) return {nullptr, perr};
    auto [sessionKey, kerr] = parseQuery("sessionKey", query);
    if (kerr) return {nullptr, kerr};
    return getClientBySession(uuid, sessionKey);
}

// What to answer: a status for an abort, or the file to serve.
struct planType {
    unsigned status = 0;
    std::string path;
};

// Whether the file can be examined at all.
Error examine(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return tools::sysError("stat", path, errno);
    return Error();
}

// Blocking.
planType planDownload(const std::string& query) {
    auto [client, aerr] = downloadAuthorizeClient(query);
    if (aerr) {
        log::Info(0, log::srcWww, "download, client failed authorization, reason: " + aerr.message());
        return {401, ""};
    }
    auto [eventText, qerr] = parseQuery("eventUuid", query);
    if (qerr) return {400, ""};
    auto [eventUuid, perr] = Uuid::parse(eventText);
    if (perr) {
        log::Error(0, log::srcWww, "download, could not parse event UUID", perr);
        return {400, ""};
    }
    const auto session = client->snapshot();
    if (session.ruleIdsRead.empty()) return {401, ""};
    log::Info(0, log::srcWww, "download, person ID " + std::to_string(session.personId) + " successfully authenticated");

    auto [row, err] = db::Con()->queryRow(
        "SELECT oe.objectId, oe.version FROM object_event AS oe INNER JOIN object_rule AS oru ON oru.objectId = "
        "oe.objectId AND oru.ruleId IN (" + tools::SqlIntSeq(session.ruleIdsRead) + ") WHERE oe.uuid = ? GROUP BY "
        "oe.objectId",
        {eventUuid});
    if (err) return {401, ""};
    if (row[1].isNull()) return {400, ""};
    std::string path = object::GetFilePath(row[0].u64(), row[1].i64());
    if (Error ferr = examine(path)) {
        log::Error(0, log::srcWww, "download, error accessing file", ferr);
        return {500, ""};
    }
    log::Info(0, log::srcWww, "download, serving file '" + path + "'");
    return {0, path};
}

// Blocking.
planType planThumbnail(const std::string& query) {
    auto [client, aerr] = downloadAuthorizeClient(query);
    if (aerr) {
        log::Info(0, log::srcWww, "download, client failed authorization, reason: " + aerr.message());
        return {401, ""};
    }
    auto [objectText, qerr] = parseQuery("objectUuid", query);
    if (qerr) return {400, ""};
    auto [objectUuid, perr] = Uuid::parse(objectText);
    if (perr) {
        log::Error(0, log::srcWww, "download thumbnail, could not parse object UUID", perr);
        return {400, ""};
    }
    const auto session = client->snapshot();
    if (session.ruleIdsRead.empty()) return {401, ""};
    log::Info(0, log::srcWww,
              "download thumbnail, person ID " + std::to_string(session.personId) + " successfully authenticated");

    auto [row, err] = db::Con()->queryRow(
        "SELECT o.id FROM object AS o INNER JOIN object_rule AS oru ON oru.objectId = o.id AND oru.ruleId IN (" +
            tools::SqlIntSeq(session.ruleIdsRead) + ") WHERE o.uuid = ? GROUP BY o.id",
        {objectUuid});
    if (err) return {401, ""};
    std::string path = object::GetThumbnailPath(row[0].u64());
    if (Error ferr = examine(path)) {
        log::Error(0, log::srcWww, "download thumbnail, error accessing file", ferr);
        return {500, ""};
    }
    log::Info(0, log::srcWww, "download thumbnail, serving file '" + path + "'");
    return {0, path};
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
    Error err = co_await ex.sendFile(plan.path);
    // Removed since it was examined (a version clean-up): nothing has been
    // sent yet, and the answer is the file server's own.
    if (err && (err.message().rfind("open ", 0) == 0 || err.message().rfind("stat ", 0) == 0))
        co_await ex.notFound();
}

}  // namespace

asio::awaitable<void> Download(web::Exchange& ex) {
    const std::string query(ex.query());
    auto decide = [&] { return planDownload(query); };
    planType plan = co_await onBlocking(decide);
    co_await serve(ex, plan);
}

asio::awaitable<void> DownloadThumb(web::Exchange& ex) {
    const std::string query(ex.query());
    auto decide = [&] { return planThumbnail(query); };
    planType plan = co_await onBlocking(decide);
    co_await serve(ex, plan);
}

}  // namespace duvaza::handlers
