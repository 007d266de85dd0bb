#include "object/versionStore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <utility>

#include "config/config.h"
#include "db/db.h"
#include "db/retry.h"
#include "object/object.h"
#include "tools/crypt.h"
#include "tools/files.h"
#include "tools/syserr.h"
#include "tools/tools.h"
#include "web/runtime.h"

namespace duvaza::object {

namespace {

namespace asio = boost::asio;

constexpr int64_t tempNameMin = 1000000;
constexpr int64_t tempNameMax = 9999999;
constexpr int tempCreateAttempts = 10;
constexpr uint64_t bytesPerMiB = 1048576;
// Write-back of an upload is started every this many bytes.
constexpr uint64_t writebackStep = 8 * bytesPerMiB;
// What the store writes is its owner's and its group's, not other users'.
constexpr mode_t storeFileMode = 0640;
constexpr mode_t storeDirMode = 0750;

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

// Reads the source to its end and drops what it gives, through buf.
asio::awaitable<Error> dropRest(web::ByteSource& source, char* buf, size_t len) {
    for (;;) {
        auto got = co_await source.read(buf, len);
        if (got.second || got.first == 0) co_return got.second;
    }
}

asio::awaitable<Error> drain(web::ByteSource& source, const StoreLimits& limits) {
    std::unique_ptr<char[]> buf(new char[limits.buffer]);
    Error err = co_await dropRest(source, buf.get(), limits.buffer);
    co_return err;
}

// What the server knows of the object before a version is stored.
struct fileStateType {
    uint64_t id = 0;
    std::string status;
    bool repeat = false;   // this client stored this event before
    Uuid repeatUuid;
    bool hasFile = false;  // the object has a file event
    Uuid latestFile;       // its newest
};

Res<fileStateType> readFileState(db::Executor& ex, const NewVersion& v) {
    auto [row, err] = ex.queryRow(
        "SELECT o.id, o.status, oe.uuid, (SELECT uuid FROM object_event WHERE objectId = o.id AND type = 'file' "
        "ORDER BY id DESC LIMIT 1) as fileEventLatest FROM object AS o LEFT JOIN object_event AS oe ON "
        "oe.objectId = o.id AND oe.clientId = ? AND oe.uuid = ? WHERE o.uuid = ?",
        {v.clientId, v.eventUuid, v.objectUuid});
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
std::optional<VersionResult> answerWithoutContent(const fileStateType& s, const Uuid& baseEventUuid) {
    if (s.repeat) return VersionResult{s.repeatUuid, false, false, Error()};
    if (s.hasFile && s.latestFile != baseEventUuid) return VersionResult{s.latestFile, true, false, Error()};
    return std::nullopt;
}

VersionResult failure(const Error& err) { return {Uuid::nil(), false, false, err}; }

// Whether the recorded version's event is in the database, asked on a
// connection of the pool (never the transaction's).
Res<bool> eventRecorded(const NewVersion& v, const RecordedVersion& r) {
    auto [row, err] = db::Con()->queryRow(
        "SELECT id FROM object_event WHERE uuid = ? AND objectId = ? AND clientId = ? AND type = 'file' AND "
        "version = ?",
        {v.eventUuid, r.objectId, v.clientId, r.version});
    if (err.isNoRows()) return {false, Error()};
    return {!err, err};
}

// What a commit that returned err leaves of the recorded version. When it
// failed, the version's file goes, unless the connection broke during the
// commit and the version's event is there all the same, looked up on
// another connection: then the version is stored. Should that look-up fail
// too, the file stays and the version counts as failed.
VersionResult settleCommit(db::Tx& tx, Error err, const NewVersion& v, const RecordedVersion& recorded) {
    if (err && tx.commitUncertain()) {
        // The commit may have gone through before the connection broke: the
        // event decides. Unless it is known to be missing, the file stays.
        auto [there, lerr] = eventRecorded(v, recorded);
        if (there) err = Error();
        else if (lerr) return failure(err);
    }
    if (err) {
        // No event names the file: it goes, not to be taken for a version.
        ::unlink(recorded.path.c_str());
        return failure(err);
    }
    CleanUpVersions(recorded.objectId, recorded.version);
    return {v.eventUuid, false, false, Error()};
}

}  // namespace

// SHA-256 of the bytes written to a file, in the order written.
class TempFile::hashType {
public:
    hashType() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
    ~hashType() { EVP_MD_CTX_free(ctx_); }
    hashType(const hashType&) = delete;
    hashType& operator=(const hashType&) = delete;

    void update(std::string_view data) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1; }
    // 64 lower-case hex digits, or "" when hashing failed.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return "";
        ok_ = false;
        return tools::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

StoreLimits LimitsFromConfig() {
    StoreLimits limits;
    limits.versionMiB = config::GetUint64("wwwUploadLimitMb");
    return limits;
}

uint64_t MaxContentBytes(const StoreLimits& limits) {
    if (limits.versionMiB >= UINT64_MAX / bytesPerMiB - 1) return UINT64_MAX;
    return (limits.versionMiB + 1) * bytesPerMiB - 1;
}

TempFile::TempFile() = default;

TempFile::~TempFile() { discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      written_(std::exchange(other.written_, 0)),
      writebackFrom_(std::exchange(other.writebackFrom_, 0)),
      hash_(std::move(other.hash_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        fd_ = std::exchange(other.fd_, -1);
        written_ = std::exchange(other.written_, 0);
        writebackFrom_ = std::exchange(other.writebackFrom_, 0);
        hash_ = std::move(other.hash_);
    }
    return *this;
}

Res<TempFile> TempFile::Create(const std::string& dir, bool hashed) {
    TempFile f;
    for (int attempt = 0; attempt < tempCreateAttempts && f.fd_ < 0; ++attempt) {
        auto [candidate, err] = tools::GetUniqueFilePath(dir, tempNameMin, tempNameMax);
        if (err) return {TempFile(), err};
        // Exclusive: two uploads that drew the same name must not share a file.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, storeFileMode);
        if (fd >= 0) {
            f.fd_ = fd;
            f.path_ = candidate;
        } else if (errno != EEXIST) {
            return {TempFile(), tools::sysError("open", candidate, errno)};
        }
    }
    if (f.fd_ < 0) return {TempFile(), Error("could not create temporary file")};
    if (hashed) f.hash_ = std::make_unique<hashType>();
    return {std::move(f), Error()};
}

Error TempFile::write(std::string_view data) {
    if (!writeAll(fd_, data)) return tools::sysError("write", path_, errno);
    if (hash_) hash_->update(data);
    written_ += data.size();
    // The disk starts on what has been written while more arrives, so that
    // the sync at the end finds little left to do and a large upload does
    // not pile up dirty pages until the kernel throttles the writer. Only a
    // request: the sync at close() tells of any failure.
    if (written_ - writebackFrom_ >= writebackStep) {
        ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                          SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = written_;
    }
    return Error();
}

Error TempFile::close() {
    if (fd_ < 0) return Error();
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
        Error err = tools::sysError("sync", path_, errno);
        ::close(fd);
        return err;
    }
    if (::close(fd) != 0) return tools::sysError("close", path_, errno);
    return Error();
}

std::string TempFile::writtenHash() { return hash_ ? hash_->hex() : ""; }

Error TempFile::keepAs(const std::string& dst) {
    // The content is on disk before its name is, and the name before the
    // caller goes on.
    if (Error err = close()) return err;
    if (Error err = tools::FileMove(path_, dst, false, storeFileMode)) return err;
    return settledAt(dst);
}

Error TempFile::settledAt(const std::string& dst) {
    path_ = dst;
    if (Error err = tools::SyncDir(tools::ParentDir(dst))) return err;
    path_.clear();
    return Error();
}

Error TempFile::keepAsNew(const std::string& dst, bool& taken) {
    taken = false;
    if (Error err = close()) return err;
    // A second name, which only one of several uploads gets, then the old
    // name goes: a rename would replace a file another upload placed.
    int rc = ::link(path_.c_str(), dst.c_str());
    if (rc != 0 && errno == EXDEV) {
        // From another file system: first beside dst, under a name of its own.
        const std::string near = dst + ".incoming" + std::to_string(tools::RandomInt(tempNameMin, tempNameMax));
        if (Error err = tools::FileMove(path_, near, false, storeFileMode)) return err;
        path_ = near;
        rc = ::link(path_.c_str(), dst.c_str());
    }
    if (rc != 0) {
        if (errno != EEXIST) return tools::sysError("link", dst, errno);
        struct stat st;
        const bool stale = ::stat(dst.c_str(), &st) == 0 &&
                           std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >
                               staleVersionFile;
        if (!stale) {
            taken = true;
            return Error("version file " + dst + " is being recorded by another upload");
        }
        return keepAs(dst);
    }
    if (::unlink(path_.c_str()) != 0) return tools::sysError("remove", path_, errno);
    return settledAt(dst);
}

Res<TempFile> TempFile::Reclaim(const std::string& path, const std::string& dir) {
    // A new name of the folder, taken exclusively, that the file replaces.
    auto [f, err] = Create(dir, false);
    if (err) return {TempFile(), err};
    ::close(std::exchange(f.fd_, -1));
    if (Error merr = tools::FileMove(path, f.path_, false, storeFileMode)) return {TempFile(), merr};
    return {std::move(f), Error()};
}

void TempFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

asio::awaitable<Error> Receive(web::ByteSource& source, const StoreLimits& limits, bool hashed, TempFile& file,
                               Error& fileErr, bool& tooLarge) {
    file = TempFile();
    fileErr = Error();
    tooLarge = false;
    std::unique_ptr<char[]> buf(new char[limits.buffer]);
    auto [created, cerr] = TempFile::Create(config::File.Paths.Temp, hashed);
    if (cerr) {
        fileErr = cerr;
        Error err = co_await dropRest(source, buf.get(), limits.buffer);
        co_return err;
    }
    const uint64_t maxBytes = MaxContentBytes(limits);
    for (;;) {
        auto got = co_await source.read(buf.get(), limits.buffer);
        if (got.second) co_return got.second;
        if (got.first == 0) break;
        // What passes the bound is not written: the file goes at once.
        tooLarge = got.first > maxBytes - created.written();
        if (!tooLarge) fileErr = created.write(std::string_view(buf.get(), got.first));
        if (tooLarge || fileErr) {
            created.discard();
            Error err = co_await dropRest(source, buf.get(), limits.buffer);
            co_return err;
        }
    }
    file = std::move(created);
    co_return Error();
}

Res<std::optional<VersionResult>> AnswerWithoutContent(const NewVersion& v) {
    auto [state, err] = readFileState(*db::Con(), v);
    if (err) return {std::nullopt, err};
    return {answerWithoutContent(state, v.baseEventUuid), Error()};
}

namespace {

// StoreVersion without the discarding of the file.
std::optional<VersionResult> storeAttempt(const NewVersion& v, TempFile& file, const StoreLimits& limits,
                                          db::Retry& retry) {
    const std::string& temp = file.path();
    struct stat st;
    if (::stat(temp.c_str(), &st) != 0) return failure(tools::sysError("stat", temp, errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > MaxContentBytes(limits)) return VersionResult{Uuid::nil(), false, true, Error()};
    // The file holds exactly the bytes that were hashed while they were
    // written: the file is new (created exclusively), nothing else writes
    // to it, every write succeeded. Reading it back would
    // give those bytes again, from the same page cache. Should the size
    // disagree, or hashing have failed (or been done by an attempt before),
    // the file is read again.
    std::string sum = file.writtenHash();
    if (sum.empty() || file.written() != size) {
        auto [fromFile, herr] = tools::GetFileHash(temp);
        if (herr) return failure(herr);
        sum = fromFile;
    }
    if (sum != v.hash) return failure(Error("hash is incorrect"));
    // On disk before the object's row is locked: the lock is held briefly.
    if (Error err = file.close()) return failure(err);

    auto [tx, berr] = db::Con()->begin();
    if (berr) return failure(berr);
    auto [recorded, rerr] = RecordVersion_tx(*tx, v, size, file);
    if (rerr || recorded.answer) tx->rollback();
    if (rerr) {
        // The file was not moved yet. A version number (or its file name)
        // that another upload took meanwhile counts as a conflict: the next
        // attempt reads the object anew and answers with that upload's
        // version.
        const db::Tx::Failure why =
            db::IsDuplicateKey(rerr) || recorded.nameTaken ? db::Tx::Failure::conflict : tx->failure();
        if (retry.again(why)) return std::nullopt;
        return failure(rerr);
    }
    // Another upload got there first; nothing refers to this content.
    if (recorded.answer) return *recorded.answer;
    Error cerr = tx->commit();
    if (cerr && retry.again(*tx)) {
        // Back to a temporary name, so that nothing takes the file at the
        // version's place for a version meanwhile.
        auto [back, merr] = TempFile::Reclaim(recorded.path, config::File.Paths.Temp);
        if (!merr) {
            file = std::move(back);
            return std::nullopt;
        }
    }
    return settleCommit(*tx, cerr, v, recorded);
}

}  // namespace

std::optional<VersionResult> StoreVersion(const NewVersion& v, TempFile& file, const StoreLimits& limits,
                                          db::Retry& retry) {
    std::optional<VersionResult> stored = storeAttempt(v, file, limits, retry);
    // The file goes unless it was stored or the attempt starts over.
    if (stored) file.discard();
    return stored;
}

Res<RecordedVersion> RecordVersion_tx(db::Tx& tx, const NewVersion& v, uint64_t size, TempFile& file) {
    RecordedVersion r;
    // Uploads to one object queue here, also across server processes. The
    // lock comes first in the transaction, so that every read after it sees
    // what the upload before has committed.
    if (auto [locked, lerr] = tx.queryRow("SELECT id FROM object WHERE id = ? FOR UPDATE", {v.objectId}); lerr)
        return {r, lerr};
    auto [now, serr] = readFileState(tx, v);
    if (serr) return {r, serr};
    r.answer = answerWithoutContent(now, v.baseEventUuid);
    if (r.answer) return {r, Error()};
    auto [maxRow, merr] =
        tx.queryRow("SELECT MAX(version) FROM object_event WHERE objectId = ? AND type = 'file'", {now.id});
    if (merr) return {r, merr};
    r.objectId = now.id;
    r.version = maxRow[0].i64() + 1;
    if (auto [res, ierr] = tx.exec(
            "INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, size, version, metaValue, "
            "date) VALUES (?,?,?,?,?,?,?,?,?,?)",
            {v.eventUuid, now.id, v.personId, v.clientId, "file", "CHANGED", static_cast<int64_t>(size / 1024),
             r.version, v.hash, tools::GetTimeUnix()});
        ierr)
        return {r, ierr};
    if (now.status == "created") {
        if (Error err = SetActiveState_tx(tx, now.id, v.personId, true)) return {r, err};
    }
    if (Error err = tools::CheckCreateDir(GetFolderPath(now.id), storeDirMode)) return {r, err};
    r.path = GetFilePath(now.id, r.version);
    if (Error err = file.keepAsNew(r.path, r.nameTaken)) return {r, err};
    return {r, Error()};
}

VersionResult CommitVersion(db::Tx& tx, const NewVersion& v, const RecordedVersion& recorded) {
    Error err = tx.commit();
    return settleCommit(tx, err, v, recorded);
}

asio::awaitable<Error> PutVersion(web::ByteSource& content, const NewVersion& v, const StoreLimits& limits,
                                  VersionResult& result) {
    result = {};
    auto lookup = [&] { return AnswerWithoutContent(v); };
    Res<std::optional<VersionResult>> looked = co_await web::onBlocking(lookup);
    if (looked.second || looked.first) {
        if (looked.second) result.err = looked.second;
        else result = *looked.first;
        Error err = co_await drain(content, limits);
        co_return err;
    }
    TempFile file;
    Error fileErr;
    bool tooLarge = false;
    Error contentErr = co_await Receive(content, limits, true, file, fileErr, tooLarge);
    if (contentErr) co_return contentErr;
    if (fileErr || tooLarge) {
        result = failure(fileErr);
        result.tooLarge = tooLarge;
        co_return Error();
    }
    // The waits between attempts pass here, not on the blocking pool.
    db::Retry retry;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto store = [&] { return StoreVersion(v, file, limits, retry); };
        std::optional<VersionResult> stored = co_await web::onBlocking(store);
        if (stored) {
            result = std::move(*stored);
            co_return Error();
        }
        pause.expires_after(retry.wait());
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<Error> PutThumbnail(web::ByteSource& content, uint64_t objectId, const StoreLimits& limits,
                                    Error& fileErr) {
    TempFile file;
    bool tooLarge = false;
    Error contentErr = co_await Receive(content, limits, false, file, fileErr, tooLarge);
    if (tooLarge) fileErr = Error("thumbnail exceeds the upload size limit");
    if (contentErr || fileErr) co_return contentErr;
    auto move = [&] { return file.keepAs(GetThumbnailPath(objectId)); };
    fileErr = co_await web::onBlocking(move);
    co_return Error();
}

}  // namespace duvaza::object
