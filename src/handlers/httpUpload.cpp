// "/upload": a logged-in client device sends new file versions and
// thumbnails of objects as a multipart body. Contents stream from the socket
// into temporary files; the database work runs on the blocking pool and
// starts only once a part has been received whole.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "handlers/routes.h"
#include "handlers/websocket.h"
#include "log/log.h"
#include "object/object.h"
#include "tools/crypt.h"
#include "tools/database.h"
#include "tools/files.h"
#include "tools/syserr.h"
#include "tools/tools.h"
#include "web/multipart.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = web::http;

// Text fields are held in memory before anyone is authenticated.
constexpr size_t textFieldLimit = 64 * 1024;
constexpr int64_t tempNameMin = 1000000;
constexpr int64_t tempNameMax = 9999999;
constexpr int tempCreateAttempts = 10;
constexpr uint64_t bytesPerMiB = 1048576;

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
    bool sessionLooked = false;
    clientType::Snapshot client;        // a consistent copy of the session
    std::vector<uint64_t> writeRuleIds;  // rules with rights 3 or 7, in rule-list order
    uint64_t objectId = 0;
    responseType response;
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
    co_await logError(up.client.personId, "upload, error reading multipart body", err);
    http::status status = reader.limitExceeded() ? http::status::payload_too_large : http::status::internal_server_error;
    co_await respond(ex, status, up.response);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// SHA-256 of the bytes written to a file, in the order written.
class contentHashType {
public:
    contentHashType() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
    }
    ~contentHashType() { EVP_MD_CTX_free(ctx_); }
    contentHashType(const contentHashType&) = delete;
    contentHashType& operator=(const contentHashType&) = delete;

    void update(std::string_view data) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
        bytes_ += data.size();
    }
    // 64 lower-case hex digits, or "" when hashing failed.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return "";
        ok_ = false;
        return tools::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
    }
    uint64_t bytes() const { return bytes_; }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
    uint64_t bytes_ = 0;
};

// Streams the current part into a new file of the temporary directory,
// feeding what is written to hash when one is given. The co_returned error
// is one of the body (the request ends); fileErr is one of the file, after
// which the rest of the part has been skipped. On either, no file is left
// behind and path is empty.
asio::awaitable<Error> copyToTemp(web::MultipartReader& part, std::string& path, Error& fileErr,
                                  contentHashType* hash) {
    path.clear();
    fileErr = Error();
    int fd = -1;
    for (int attempt = 0; attempt < tempCreateAttempts && fd < 0 && !fileErr; ++attempt) {
        auto [candidate, err] = tools::GetUniqueFilePath(config::File.Paths.Temp, tempNameMin, tempNameMax);
        if (err) {
            fileErr = err;
            break;
        }
        // Exclusive: two uploads that drew the same name must not share a file.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) path = candidate;
        else if (errno != EEXIST) fileErr = tools::sysError("open", candidate, errno);
    }
    if (fd < 0 && !fileErr) fileErr = Error("could not create temporary file");
    if (fileErr) {
        Error err = co_await part.skip();
        co_return err;
    }
    for (;;) {
        std::string_view piece;
        Error err = co_await part.read(piece);
        if (err) {
            ::close(fd);
            ::unlink(path.c_str());
            path.clear();
            co_return err;
        }
        if (piece.empty()) break;
        if (!writeAll(fd, piece)) {
            fileErr = tools::sysError("write", path, errno);
            ::close(fd);
            ::unlink(path.c_str());
            path.clear();
            Error skipErr = co_await part.skip();
            co_return skipErr;
        }
        if (hash) hash->update(piece);
    }
    if (::close(fd) != 0) {
        fileErr = tools::sysError("close", path, errno);
        ::unlink(path.c_str());
        path.clear();
    }
    co_return Error();
}

// ---- file part ----

struct fileResultType {
    Uuid eventUuid;
    bool conflict = false;
    Error err;
};

// What the server knows of the object before a version is stored.
struct fileStateType {
    uint64_t id = 0;
    std::string status;
    bool repeat = false;    // this client stored this event before
    Uuid repeatUuid;
    bool hasFile = false;   // the object has a file event
    Uuid latestFile;        // its newest
};

Res<fileStateType> readFileState(db::Executor& ex, uint64_t clientId, const Uuid& eventUuid, const Uuid& objectUuid) {
    auto [row, err] = ex.queryRow(
        "SELECT o.id, o.status, oe.uuid, (SELECT uuid FROM object_event WHERE objectId = o.id AND type = 'file' "
        "ORDER BY id DESC LIMIT 1) as fileEventLatest FROM object AS o LEFT JOIN object_event AS oe ON "
        "oe.objectId = o.id AND oe.clientId = ? AND oe.uuid = ? WHERE o.uuid = ?",
        {clientId, eventUuid, objectUuid});
    if (err) return {{}, err};
    fileStateType s;
    s.id = row[0].u64();
    s.status = row[1].str();
    s.repeat = !row[2].isNull();
    s.repeatUuid = row[2].uuid();
    s.hasFile = !row[3].isNull();
    s.latestFile = row[3].uuid();
    return {s, Error()};
}

// A repeat or a conflict is answered without the content.
std::optional<fileResultType> answerWithoutContent(const fileStateType& s, const Uuid& eventUuidFileBase) {
    if (s.repeat) return fileResultType{s.repeatUuid, false, Error()};
    if (s.hasFile && s.latestFile != eventUuidFileBase) return fileResultType{s.latestFile, true, Error()};
    return std::nullopt;
}

// Size limit, hash, and the new version under the object's row lock.
// written is the hash of the bytes written to temp and their count.
// Blocking.
fileResultType storeFile(const clientType::Snapshot& client, uint64_t objectId, const Uuid& eventUuid,
                         const Uuid& objectUuid, const Uuid& eventUuidFileBase, const std::string& hash,
                         const std::string& temp, const std::string& written, uint64_t writtenBytes) {
    struct stat st;
    if (::stat(temp.c_str(), &st) != 0) return {Uuid::nil(), false, tools::sysError("stat", temp, errno)};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size / bytesPerMiB > config::GetUint64("wwwUploadLimitMb")) {
        log::Error(client.personId, log::srcWww, "file upload size limit has been exceeded",
                   Error("properly working clients do not allow uploads exceeding server limits"));
        return {};
    }
    // The file holds exactly the bytes that were hashed while they were
    // written: the file is new (created exclusively), nothing else writes
    // to it, every write and the close succeeded. Reading it back would
    // give those bytes again, from the same page cache. Should the size
    // disagree, or hashing have failed, the file is read again.
    std::string sum = written;
    if (sum.empty() || writtenBytes != size) {
        auto [fromFile, herr] = tools::GetFileHash(temp);
        if (herr) return {Uuid::nil(), false, herr};
        sum = fromFile;
    }
    if (sum != hash) return {Uuid::nil(), false, Error("hash is incorrect")};

    auto began = db::Con()->begin();
    if (began.second) return {Uuid::nil(), false, began.second};
    std::unique_ptr<db::Tx> tx = std::move(began.first);
    auto failed = [&](const Error& err) {
        tx->rollback();
        return fileResultType{Uuid::nil(), false, err};
    };
    // Uploads to one object queue here, also across server processes. The
    // lock comes first in the transaction, so that every read after it sees
    // what the upload before has committed.
    if (auto [locked, lerr] = tx->queryRow("SELECT id FROM object WHERE id = ? FOR UPDATE", {objectId}); lerr)
        return failed(lerr);
    auto [now, serr] = readFileState(*tx, client.id, eventUuid, objectUuid);
    if (serr) return failed(serr);
    if (auto answer = answerWithoutContent(now, eventUuidFileBase)) {
        // Another upload got there first; nothing refers to this content.
        tx->rollback();
        ::unlink(temp.c_str());
        return *answer;
    }
    auto [maxRow, merr] =
        tx->queryRow("SELECT MAX(version) FROM object_event WHERE objectId = ? AND type = 'file'", {now.id});
    if (merr) return failed(merr);
    const int64_t version = maxRow[0].i64() + 1;
    if (auto [res, ierr] = tx->exec(
            "INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, size, version, metaValue, "
            "date) VALUES (?,?,?,?,?,?,?,?,?,?)",
            {eventUuid, now.id, client.personId, client.id, "file", "CHANGED", static_cast<int64_t>(size / 1024),
             version, hash, tools::GetTimeUnix()});
        ierr)
        return failed(ierr);
    if (now.status == "created") {
        if (Error err = object::SetActiveState_tx(*tx, now.id, client.personId, true)) return failed(err);
    }
    if (Error err = tools::CheckCreateDir(object::GetFolderPath(now.id))) return failed(err);
    const std::string stored = object::GetFilePath(now.id, version);
    if (Error err = tools::FileMove(temp, stored, false)) return failed(err);
    if (Error err = tx->commit()) {
        // No event names the file: it goes, not to be taken for a version.
        ::unlink(stored.c_str());
        return failed(err);
    }
    object::CleanUpVersions(now.id, version);
    return {eventUuid, false, Error()};
}

// The "file" part. The co_returned error is one of the body; the outcome of
// the upload itself goes to result.
asio::awaitable<Error> uploadFile(const clientType::Snapshot& client, const Uuid& eventUuid, const Uuid& objectUuid,
                                  const Uuid& eventUuidFileBase, const std::string& hash, web::MultipartReader& part,
                                  fileResultType& result) {
    result = {};
    auto lookup = [&] { return readFileState(*db::Con(), client.id, eventUuid, objectUuid); };
    Res<fileStateType> looked = co_await web::onBlocking(lookup);
    const fileStateType& state = looked.first;
    if (looked.second) {
        result.err = looked.second;
        Error skipErr = co_await part.skip();
        co_return skipErr;
    }
    if (auto answer = answerWithoutContent(state, eventUuidFileBase)) {
        result = *answer;
        Error skipErr = co_await part.skip();
        co_return skipErr;
    }

    std::string temp;
    Error fileErr;
    contentHashType written;
    Error bodyErr = co_await copyToTemp(part, temp, fileErr, &written);
    if (bodyErr) co_return bodyErr;
    if (fileErr) {
        result.err = fileErr;
        co_return Error();
    }
    const uint64_t objectId = state.id;
    const std::string writtenHash = written.hex();
    const uint64_t writtenBytes = written.bytes();
    auto store = [&] {
        return storeFile(client, objectId, eventUuid, objectUuid, eventUuidFileBase, hash, temp, writtenHash,
                         writtenBytes);
    };
    result = co_await web::onBlocking(store);
    co_return Error();
}

// The "thumbnail" part: stored as it comes, replacing the object's earlier
// thumbnail. Errors as for uploadFile; fileErr tells of the storing.
asio::awaitable<Error> uploadThumbnail(uint64_t objectId, web::MultipartReader& part, Error& fileErr) {
    std::string temp;
    Error bodyErr = co_await copyToTemp(part, temp, fileErr, nullptr);
    if (bodyErr || fileErr) co_return bodyErr;
    auto move = [&] { return tools::FileMove(temp, object::GetThumbnailPath(objectId), false); };
    fileErr = co_await web::onBlocking(move);
    co_return Error();
}

// The first content part: the session and its write rules. 0 or the status
// of the refusal.
unsigned authenticate(uploadType& up) {
    auto [client, err] = getClientBySession(up.clientUuid, up.sessionKey);
    if (err) {
        log::Info(0, log::srcWww, "upload, client session not found, reject");
        return 401;
    }
    up.client = client->snapshot();
    log::Info(up.client.personId, log::srcWww, "upload, client successfully authenticated");
    for (const auto& rule : up.client.rules)
        if (rule.Rights == 3 || rule.Rights == 7) up.writeRuleIds.push_back(rule.Id);
    if (up.writeRuleIds.empty()) {
        log::Info(up.client.personId, log::srcWww, "upload, client has no write access, reject");
        return 401;
    }
    return 0;
}

// Every content part: write access to the object through one of the
// session's write rules. 0 or the status of the refusal.
unsigned checkObjectAccess(uploadType& up) {
    auto [row, err] = db::Con()->queryRow(
        "SELECT orl.objectId FROM object_rule AS orl INNER JOIN object AS o ON o.id = orl.objectId "
        "WHERE o.uuid = ? AND orl.ruleId IN (" + tools::SqlIntSeq(up.writeRuleIds) + ") LIMIT 1",
        {up.objectUuid});
    if (err.isNoRows()) {
        uint64_t known = 0;
        if (auto [obj, oerr] = db::Con()->queryRow("SELECT id FROM object WHERE uuid = ?", {up.objectUuid}); !oerr)
            known = obj[0].u64();
        log::Warning(up.client.personId, log::srcWww, "upload, no write access to object ID " + std::to_string(known),
                     Error("reject"));
        return 401;
    }
    if (err) return 500;
    up.objectId = row[0].u64();
    return 0;
}

Uuid uuidOrNil(const std::string& text) {
    auto [u, err] = Uuid::parse(text);
    return err ? Uuid::nil() : u;
}

}  // namespace

asio::awaitable<void> Upload(web::Exchange& ex) {
    uploadType up;
    auto received = [] {
        log::Info(0, log::srcWww, "upload, received request");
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
    auto source = web::requestBody(ex);
    web::MultipartReader reader(*source, boundary);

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
        if (!up.sessionLooked) {
            up.sessionLooked = true;
            auto auth = [&] { return authenticate(up); };
            if (unsigned status = co_await web::onBlocking(auth)) {
                co_await respond(ex, static_cast<http::status>(status), up.response);
                co_return;
            }
        }
        auto access = [&] { return checkObjectAccess(up); };
        if (unsigned status = co_await web::onBlocking(access)) {
            co_await respond(ex, static_cast<http::status>(status), up.response);
            co_return;
        }

        if (part.name == "thumbnail") {
            Error fileErr;
            Error bodyErr = co_await uploadThumbnail(up.objectId, reader, fileErr);
            if (bodyErr) {
                co_await abortBody(ex, reader, up, bodyErr);
                co_return;
            }
            if (fileErr) {
                co_await logError(up.client.personId, "upload, error during thumbnail processing", fileErr);
                co_await respond(ex, http::status::internal_server_error, up.response);
                co_return;
            }
            continue;
        }

        up.response.objectUuid = up.objectUuid;
        auto attempt = [&] {
            log::Info(up.client.personId, log::srcWww,
                      "upload, attempt for object UUID " + up.objectUuid.str() + ", based on file event " +
                          up.eventUuidFileBase.str());
        };
        co_await web::onBlocking(attempt);
        fileResultType result;
        Error bodyErr =
            co_await uploadFile(up.client, up.eventUuid, up.objectUuid, up.eventUuidFileBase, up.hash, reader, result);
        if (bodyErr) {
            co_await abortBody(ex, reader, up, bodyErr);
            co_return;
        }
        up.response.eventUuid = result.eventUuid;
        up.response.conflict = result.conflict;
        auto outcome = [&] {
            if (result.err)
                log::Error(up.client.personId, log::srcWww, "upload, general error", result.err);
            else
                log::Info(up.client.personId, log::srcWww,
                          "upload, attempt for object UUID " + up.objectUuid.str() + ", result: conflict " +
                              (result.conflict ? "true" : "false"));
        };
        co_await web::onBlocking(outcome);
    }
}

}  // namespace duvaza::handlers
