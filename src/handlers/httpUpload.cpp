// "/upload": a logged-in client device sends new file versions and
// thumbnails of objects as a multipart body. This handler walks the parts
// and answers; the transfer authorisation decides on the session and its
// access, the version store receives and stores the contents.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <type_traits>

#include "handlers/routes.h"
#include "handlers/transferAuth.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "object/versionStore.h"
#include "web/multipart.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = web::http;

// Text fields are held in memory before anyone is authenticated.
constexpr size_t textFieldLimit = 64 * 1024;

struct responseType {
    Uuid objectUuid;
    Uuid eventUuid;
    bool conflict = false;
};

std::string marshal(const responseType& r) {
    bj::object o;
    o.reserve(3);
    o["objectUuid"] = r.objectUuid.str();
    o["eventUuid"] = r.eventUuid.str();
    o["conflict"] = r.conflict;
    return bj::serialize(o);
}

// The state of one upload request.
struct uploadType {
    Uuid clientUuid;
    std::string sessionKey;
    Uuid objectUuid;
    Uuid eventUuid;
    Uuid eventUuidFileBase;
    std::string hash;
    std::optional<transfer::Session> session;  // found at the first content part
    uint64_t objectId = 0;
    object::StoreLimits limits;
    responseType response;

    uint64_t personId() const { return session ? session->client.personId : 0; }
};

// Answers with the response record as it stands. The connection stays open
// only when the body has been read to its end.
asio::awaitable<void> respond(web::Exchange& ex, http::status status, const responseType& record) {
    http::response<http::string_body> res{status, ex.request().version()};
    res.set(http::field::content_type, "application/json");
    res.body() = marshal(record);
    if (!ex.bodyDone()) ex.setClose();
    co_await ex.send(res);
}

// An error entry, written on the blocking pool: the log is a database
// table.
asio::awaitable<void> logError(uint64_t personId, std::string_view message, const Error& err) {
    auto note = [&] { log::Error(personId, log::srcWww, message, err); };
    co_await web::onBlocking(note);
}

// A body that is malformed, breaks off or exceeds a bound.
asio::awaitable<void> abortBody(web::Exchange& ex, const web::MultipartReader& reader, const uploadType& up,
                                const Error& err) {
    co_await logError(up.personId(), "upload, error reading multipart body", err);
    // A body whose framing breaks its bounds is the client's fault (and the
    // connection closes); one that exceeds a bound of the form is too large.
    http::status status = ex.badFraming()          ? http::status::bad_request
                          : reader.limitExceeded() ? http::status::payload_too_large
                                                   : http::status::internal_server_error;
    co_await respond(ex, status, up.response);
}

// Every content part: the session (found at the first) with write access
// to the object through one of its rules. 0 or the status of the refusal.
// Blocking.
unsigned authorize(uploadType& up) {
    const transfer::Target target{transfer::Target::Kind::object, up.objectUuid, Error()};
    const bool first = !up.session;
    transfer::Decision d = first ? transfer::Authorize({up.clientUuid, up.sessionKey}, transfer::Access::write, target)
                                 : transfer::Authorize(*up.session, target);
    if (d.verdict == transfer::Verdict::noSession) {
        log::Info(0, log::srcWww, "upload, client session not found, reject");
        return 401;
    }
    if (d.verdict == transfer::Verdict::noLookup) {
        log::Error(0, log::srcWww, "upload, cannot look up session", d.err);
        return 500;
    }
    up.session = std::move(d.session);
    if (first) log::Info(up.personId(), log::srcWww, "upload, client successfully authenticated");
    switch (d.verdict) {
        case transfer::Verdict::granted:
            up.objectId = d.objectId;
            return 0;
        case transfer::Verdict::noRights:
            log::Info(up.personId(), log::srcWww, "upload, client has no write access, reject");
            return 401;
        case transfer::Verdict::noObject:
            log::Warning(up.personId(), log::srcWww,
                         "upload, no write access to object ID " + std::to_string(d.objectId), Error("reject"));
            return 401;
        case transfer::Verdict::noSession:
        case transfer::Verdict::noLookup:
        case transfer::Verdict::badTarget:
        case transfer::Verdict::failed:
            break;
    }
    return 500;
}

// The request's body, counted into the upload bytes as it is read.
class CountedBody : public web::ByteSource {
public:
    explicit CountedBody(web::ByteSource& inner) : inner_(inner) {}
    asio::awaitable<Res<size_t>> read(char* dst, size_t len) override {
        Res<size_t> got = co_await inner_.read(dst, len);
        metrics::counters().uploadBytes.fetch_add(got.first, std::memory_order_relaxed);
        co_return got;
    }

private:
    web::ByteSource& inner_;
};

Uuid uuidOrNil(const std::string& text) {
    auto [u, err] = Uuid::parse(text);
    return err ? Uuid::nil() : u;
}

}  // namespace

asio::awaitable<void> Upload(web::Exchange& ex) {
    uploadType up;
    auto received = [&] {
        log::Info(0, log::srcWww, "upload, received request");
        up.limits = object::LimitsFromConfig();
    };
    co_await web::onBlocking(received);

    std::string contentType;
    if (auto it = ex.request().find(http::field::content_type); it != ex.request().end())
        contentType = std::string(it->value().data(), it->value().size());
    auto [boundary, boundaryErr] = web::multipartBoundary(contentType);
    if (boundaryErr) {
        co_await logError(0, "upload, error starting multipart reader", boundaryErr);
        co_await respond(ex, http::status::internal_server_error, up.response);
        co_return;
    }
    auto body = web::requestBody(ex);
    CountedBody source(*body);
    // The reader's buffer stays small until a content part comes from an
    // authorised session: the large one is for known devices only.
    const web::MultipartReader::Limits readerLimits;
    web::MultipartReader reader(source, boundary, readerLimits);

    for (;;) {
        web::PartHeader part;
        bool end = false;
        Error err = co_await reader.next(part, end);
        if (err) {
            co_await abortBody(ex, reader, up, err);
            co_return;
        }
        if (end) {
            co_await respond(ex, http::status::ok, up.response);
            co_return;
        }

        if (part.name != "file" && part.name != "thumbnail") {
            static const std::string_view textFields[] = {"clientUuid", "sessionKey", "objectUuid",
                                                          "eventUuid",  "eventUuidFileBase", "hash"};
            bool known = false;
            for (auto f : textFields) known = known || part.name == f;
            if (!known) {
                // Read and dropped without holding it.
                err = co_await reader.skip();
                if (err) {
                    co_await abortBody(ex, reader, up, err);
                    co_return;
                }
                continue;
            }
            std::string value;
            err = co_await reader.readAll(value, textFieldLimit);
            if (err) {
                co_await abortBody(ex, reader, up, err);
                co_return;
            }
            if (part.name == "clientUuid") {
                auto [u, parseErr] = Uuid::parse(value);
                if (parseErr) {
                    co_await logError(0, "upload, error parsing client UUID", parseErr);
                    co_await respond(ex, http::status::internal_server_error, up.response);
                    co_return;
                }
                up.clientUuid = u;
            } else if (part.name == "sessionKey") {
                up.sessionKey = std::move(value);
            } else if (part.name == "objectUuid") {
                up.objectUuid = uuidOrNil(value);
            } else if (part.name == "eventUuid") {
                up.eventUuid = uuidOrNil(value);
            } else if (part.name == "eventUuidFileBase") {
                up.eventUuidFileBase = uuidOrNil(value);
            } else {
                up.hash = std::move(value);
            }
            continue;
        }

        // A content part: the session once, the object's access every time.
        auto access = [&] { return authorize(up); };
        if (unsigned status = co_await web::onBlocking(access)) {
            co_await respond(ex, static_cast<http::status>(status), up.response);
            co_return;
        }
        reader.reserve(readerLimits.buffer);
        web::PartSource content(reader);

        if (part.name == "thumbnail") {
            Error fileErr;
            Error bodyErr = co_await object::PutThumbnail(content, up.objectId, up.limits, fileErr);
            if (bodyErr) {
                co_await abortBody(ex, reader, up, bodyErr);
                co_return;
            }
            if (fileErr) {
                co_await logError(up.personId(), "upload, error during thumbnail processing", fileErr);
                co_await respond(ex, http::status::internal_server_error, up.response);
                co_return;
            }
            continue;
        }

        up.response.objectUuid = up.objectUuid;
        auto attempt = [&] {
            log::Info(up.personId(), log::srcWww,
                      "upload, attempt for object UUID " + up.objectUuid.str() + ", based on file event " +
                          up.eventUuidFileBase.str());
        };
        co_await web::onBlocking(attempt);
        const object::NewVersion version{up.objectId, up.objectUuid,         up.eventUuid,  up.eventUuidFileBase,
                                         up.hash,     up.session->client.id, up.personId()};
        object::VersionResult result;
        Error bodyErr = co_await object::PutVersion(content, version, up.limits, result);
        if (bodyErr) {
            co_await abortBody(ex, reader, up, bodyErr);
            co_return;
        }
        up.response.eventUuid = result.eventUuid;
        up.response.conflict = result.conflict;
        auto outcome = [&] {
            if (result.tooLarge)
                log::Error(up.personId(), log::srcWww, "file upload size limit has been exceeded",
                           Error("properly working clients do not allow uploads exceeding server limits"));
            if (result.err)
                log::Error(up.personId(), log::srcWww, "upload, general error", result.err);
            else
                log::Info(up.personId(), log::srcWww,
                          "upload, attempt for object UUID " + up.objectUuid.str() + ", result: conflict " +
                              (result.conflict ? "true" : "false"));
        };
        co_await web::onBlocking(outcome);
    }
}

}  // namespace duvaza::handlers
