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

// What both requests check first: the session, the UUID named by the
// parameter, and read access through at least one rule. what starts the
// log lines ("download", "download thumbnail"), noun names the UUID.
struct requestType {
    unsigned status = 0;  // of the refusal, or 0
    clientType::Snapshot session;
    Uuid uuid;
};

requestType authorize(const std::string& query, std::string_view parameter, std::string_view what,
                      std::string_view noun) {
    auto [client, aerr] = downloadAuthorizeClient(query);
    if (aerr) {
        log::Info(0, log::srcWww, "download, client failed authorization, reason: " + aerr.message());
        return {401, {}, {}};
    }
    auto [text, qerr] = parseQuery(parameter, query);
    if (qerr) return {400, {}, {}};
    auto [uuid, perr] = Uuid::parse(text);
    if (perr) {
        log::Error(0, log::srcWww, std::string(what) + ", could not parse " + std::string(noun) + " UUID", perr);
        return {400, {}, {}};
    }
    requestType r{0, client->snapshot(), uuid};
    if (r.session.ruleIdsRead.empty()) return {401, {}, {}};
    log::Info(0, log::srcWww,
              std::string(what) + ", person ID " + std::to_string(r.session.personId) + " successfully authenticated");
    return r;
}

// The file found, if it can be examined.
planType servePath(std::string path, std::string_view what) {
    if (Error ferr = examine(path)) {
        log::Error(0, log::srcWww, std::string(what) + ", error accessing file", ferr);
        return {500, ""};
    }
    log::Info(0, log::srcWww, std::string(what) + ", serving file '" + path + "'");
    return {0, std::move(path)};
}

// Blocking.
planType planDownload(const std::string& query) {
    requestType r = authorize(query, "eventUuid", "download", "event");
    if (r.status) return {r.status, ""};
    auto [row, err] = db::Con()->queryRow(
        "SELECT oe.objectId, oe.version FROM object_event AS oe INNER JOIN object_rule AS oru ON oru.objectId = "
        "oe.objectId AND oru.ruleId IN (" + tools::SqlIntSeq(r.session.ruleIdsRead) + ") WHERE oe.uuid = ? GROUP BY "
        "oe.objectId",
        {r.uuid});
    if (err) return {401, ""};
    if (row[1].isNull()) return {400, ""};
    return servePath(object::GetFilePath(row[0].u64(), row[1].i64()), "download");
}

// Blocking.
planType planThumbnail(const std::string& query) {
    requestType r = authorize(query, "objectUuid", "download thumbnail", "object");
    if (r.status) return {r.status, ""};
    auto [row, err] = db::Con()->queryRow(
        "SELECT o.id FROM object AS o INNER JOIN object_rule AS oru ON oru.objectId = o.id AND oru.ruleId IN (" +
            tools::SqlIntSeq(r.session.ruleIdsRead) + ") WHERE o.uuid = ? GROUP BY o.id",
        {r.uuid});
    if (err) return {401, ""};
    return servePath(object::GetThumbnailPath(row[0].u64()), "download thumbnail");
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
