#pragma once
// The version store: the content of a new file version arrives from a byte
// source into a temporary file, hashed while it is written, and is then
// stored as the object's next version under the object's row lock, or
// discarded. An object's thumbnail takes the same way to its own place.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.h"
#include "types/uuid.h"
#include "web/multipart.h"

namespace duvaza::db {
class Tx;
class Retry;
}

namespace duvaza::object {

// The bounds of the store.
struct StoreLimits {
    size_t buffer = 256 * 1024;  // the one buffer content passes through on its way to disk (not 0)
    uint64_t versionMiB = 0;     // a content of more whole mebibytes is refused
};

// How old a version's file must be before an upload that finds it at its
// version's name takes it for one left by an attempt that never committed.
// An attempt commits right after placing its file.
inline constexpr std::chrono::minutes staleVersionFile{10};

// The bounds as the settings give them ("wwwUploadLimitMb").
StoreLimits LimitsFromConfig();

// The most bytes a content may have: one less than versionMiB + 1 whole
// mebibytes.
uint64_t MaxContentBytes(const StoreLimits& limits);

// A new file of a temporary directory, created exclusively so that no other
// upload shares it and without access for other users, open for writing.
// The file goes with the value unless it was kept: moved to its place.
class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // hashed: what is written is fed to a SHA-256 as well.
    static Res<TempFile> Create(const std::string& dir, bool hashed);

    // "" once the file was kept or removed.
    const std::string& path() const { return path_; }
    Error write(std::string_view data);
    // After the last write: flushes the content to disk and closes the file.
    // Nothing to do once closed.
    Error close();
    uint64_t written() const { return written_; }
    // SHA-256 of what was written, 64 lower-case hex digits; "" when not
    // hashed or when hashing failed. Once only, after the last write.
    std::string writtenHash();
    // Closes the file unless closed, moves it to dst and flushes dst's
    // folder to disk; the value then holds none. On failure the value still
    // holds the file, wherever it is (at dst when only the flush failed).
    Error keepAs(const std::string& dst);
    // keepAs for a version's file, which two uploads that met on different
    // database servers may both be about to record: never replaces a file
    // at dst unless it is older than staleVersionFile (left by an attempt
    // that ended without a commit). When dst is taken, taken is set and the
    // value still holds the file. Needs dst on the file system of the file.
    Error keepAsNew(const std::string& dst, bool& taken);
    // Removes the file now.
    void discard();
    // A file that keepAs moved to path, taken back: moved to a new name of
    // the directory dir and held, closed, as if just received (not hashed).
    // On failure the file stays at path.
    static Res<TempFile> Reclaim(const std::string& path, const std::string& dir);

private:
    class hashType;

    // The file now at dst: flushes dst's folder to disk, then holds none
    // (still dst when the flush failed).
    Error settledAt(const std::string& dst);

    std::string path_;
    int fd_ = -1;
    uint64_t written_ = 0;
    uint64_t writebackFrom_ = 0;  // where the next started write-back begins
    std::unique_ptr<hashType> hash_;
};

// Reads source to its end into a new temporary file of the temporary
// directory, left open. The co_returned error is the source's: the content
// broke off and no file is held. fileErr is one of the file, after which the
// rest of the content has been read and dropped, and no file is held either.
// tooLarge: the content has more than MaxContentBytes(limits); the file went
// before it held more, the rest was read and dropped, no file is held.
boost::asio::awaitable<Error> Receive(web::ByteSource& source, const StoreLimits& limits, bool hashed,
                                      TempFile& file, Error& fileErr, bool& tooLarge);

// A new version as its uploader describes it.
struct NewVersion {
    uint64_t objectId = 0;  // the object, as the access check found it
    Uuid objectUuid;
    Uuid eventUuid;         // the uploader's event for the version
    Uuid baseEventUuid;     // the file event the version was made from
    std::string hash;       // SHA-256 of the content, 64 lower-case hex digits
    uint64_t clientId = 0;  // the uploading device
    uint64_t personId = 0;
};

// What became of a new version.
struct VersionResult {
    // The file event the uploader is to take as the newest: its own once
    // stored or repeated, the newest one on a conflict; nil when refused.
    Uuid eventUuid;
    bool conflict = false;
    bool tooLarge = false;  // refused for its size, nothing stored
    Error err;
};

// The answer to a new version that needs no content: the device stored
// this event before (a repeat), or the object has a newer file event than
// the version's base (a conflict). Blocking.
Res<std::optional<VersionResult>> AnswerWithoutContent(const NewVersion& v);

// Checks the received file's size and hash, flushes it to disk, then
// records it (RecordVersion_tx) and commits (CommitVersion) in a transaction
// of its own. The file goes unless it was stored; nothing is returned when
// the transaction is to start over (retry decides): the file is then held
// by file again, as a temporary file, for the next call once retry.wait()
// has passed. Blocking.
std::optional<VersionResult> StoreVersion(const NewVersion& v, TempFile& file, const StoreLimits& limits,
                                          db::Retry& retry);

// A version recorded in a transaction not yet committed, or the answer that
// came instead.
struct RecordedVersion {
    // A repeat or a conflict came about meanwhile: nothing was recorded.
    std::optional<VersionResult> answer;
    uint64_t objectId = 0;
    int64_t version = 0;
    std::string path;  // where the file now is
    // The version's file name was held by another upload's file: that
    // upload is recording the same version number elsewhere.
    bool nameTaken = false;
};

// Under the object's row lock, unless a repeat or a conflict has come about
// meanwhile: records the next version of size bytes, activates an object
// still "created" and moves the file to its place, synced to disk with its
// folder. On an error the file is still held by file. Never commits.
// Blocking.
Res<RecordedVersion> RecordVersion_tx(db::Tx& tx, const NewVersion& v, uint64_t size, TempFile& file);

// Commits the transaction of a recorded version; older versions beyond the
// count are then removed. When the commit fails the version's file goes,
// unless the connection broke during the commit and the version's event is
// there all the same, looked up on another connection: then the version is
// stored. Should that look-up fail too, the file stays and the version
// counts as failed. Blocking.
VersionResult CommitVersion(db::Tx& tx, const NewVersion& v, const RecordedVersion& recorded);

// The whole way of a new version whose content comes from content: an
// answer without content (the content is read and dropped), or the content
// received and stored. The content is written from the caller's executor,
// the database work runs on the blocking pool, and the waits before a
// transaction starts over (StoreVersion) on the caller's executor. The
// co_returned error is the content's (it broke off; nothing is stored);
// what became of the version goes to result.
boost::asio::awaitable<Error> PutVersion(web::ByteSource& content, const NewVersion& v, const StoreLimits& limits,
                                         VersionResult& result);

// The object's thumbnail, stored as it comes in place of the earlier one.
// The co_returned error is the content's; fileErr tells of the storing, also
// of a thumbnail larger than the bound for a content (not stored).
boost::asio::awaitable<Error> PutThumbnail(web::ByteSource& content, uint64_t objectId, const StoreLimits& limits,
                                           Error& fileErr);

}  // namespace duvaza::object
