/*
 * File-system helpers built on POSIX calls: descriptors are opened with retries on interrupts and
 * held by Fd, which closes them on every return. Copies and hashes stream the file through 64 KiB
 * chunks; copies and new directories are synced to disk, data by fsync of the file and names by
 * SyncDir of the parent. FileMove falls back to FileCopy, while GetUniqueFilePath and makeDirAll
 * build on Exists, JoinPath and ParentDir.
 */
#include "tools/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "tools/crypt.h"
#include "tools/syserr.h"
#include "tools/tools.h"

namespace duvaza::tools {

namespace {

// GetUniqueFilePath draws at most this many candidates before giving up.
constexpr int uniquePathAttempts = 10;
constexpr size_t chunkSize = 64 * 1024;

// Closes the descriptor on every way out unless closed before.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Resets to -1, so a second call, and the destructor after it, close nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// O_CLOEXEC keeps the descriptor out of programs started by exec; an open cut short by a signal is
// retried.
int openRetry(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to len bytes; 0 at the end of the file, -1 with errno on failure.
ssize_t readSome(int fd, char* buf, size_t len) {
    ssize_t n;
    do n = ::read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

// write may take fewer bytes than asked, so the loop moves on by what was written until all is
// out.
bool writeAll(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// mkdir -p: every missing directory of the path, parents first, each one's
// name synced in its parent.
Error makeDirAll(const std::string& dir, mode_t mode) {
    // The recursion stops at the first existing ancestor, at the latest "/" or ".", the topmost
    // parents ParentDir gives: for "a/b/c" with only "a" present, it makes "a/b" and syncs "a",
    // then makes "a/b/c" and syncs "a/b".
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error();
        return sysError("mkdir", dir, ENOTDIR);
    }
    const std::string parent = ParentDir(dir);
    if (Error err = makeDirAll(parent, mode)) return err;
    if (::mkdir(dir.c_str(), mode) != 0) {
        int e = errno;
        // Someone else may have made it meanwhile.
        if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
        return sysError("mkdir", dir, e);
    }
    // Syncing the parent makes the new name survive a crash.
    return SyncDir(parent);
}

}  // namespace

Res<bool> Exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return {true, Error()};
    int e = errno;
    if (e == ENOENT) return {false, Error()};
    return {false, sysError("stat", path, e)};
}

Error CheckCreateDir(const std::string& dir, unsigned mode) {
    auto [exists, err] = Exists(dir);
    if (err) return err;
    if (exists) return Error();
    return makeDirAll(dir, static_cast<mode_t>(mode));
}

Error SyncDir(const std::string& dir) {
    Fd d(openRetry(dir, O_RDONLY | O_DIRECTORY));
    if (!d.ok()) return sysError("open", dir, errno);
    if (::fsync(d.get()) != 0) return sysError("sync", dir, errno);
    return Error();
}

Res<std::string> GetUniqueFilePath(const std::string& dst, int64_t min, int64_t max) {
    for (int i = 0; i < uniquePathAttempts; ++i) {
        std::string candidate = JoinPath(dst, std::to_string(RandomInt(min, max)));
        auto [exists, err] = Exists(candidate);
        // An error counts as taken, like an existing file.
        if (!exists && !err) return {candidate, Error()};
    }
    return {"", Error("could not find unique file path after " + std::to_string(uniquePathAttempts) + " attempts")};
}

Error FileCopy(const std::string& src, const std::string& dst, bool copyModTime, unsigned mode) {
    Fd in(openRetry(src, O_RDONLY));
    if (!in.ok()) return sysError("open", src, errno);
    // O_TRUNC overwrites an existing dst; mode applies only when the file is created.
    Fd out(openRetry(dst, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode)));
    if (!out.ok()) return sysError("open", dst, errno);

    std::vector<char> buf(chunkSize);
    for (;;) {
        ssize_t n = readSome(in.get(), buf.data(), buf.size());
        Error copyErr;
        if (n < 0) copyErr = sysError("read", src, errno);
        else if (n > 0 && !writeAll(out.get(), buf.data(), static_cast<size_t>(n))) copyErr = sysError("write", dst, errno);
        // On a failed read or write the partial copy is closed and removed.
        if (copyErr) {
            out.close();
            ::unlink(dst.c_str());
            return copyErr;
        }
        // A read of 0 bytes marks the end, checked after the error paths.
        if (n == 0) break;
    }
    if (::fsync(out.get()) != 0) return sysError("sync", dst, errno);

    if (copyModTime) {
        in.close();
        out.close();
        struct stat st;
        if (::stat(src.c_str(), &st) != 0) return sysError("stat", src, errno);
        // Access and modification time of dst both take the source's modification time.
        struct timespec times[2] = {st.st_mtim, st.st_mtim};
        if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) return sysError("chtimes", dst, errno);
    }
    return Error();
}

Error FileMove(const std::string& src, const std::string& dst, bool copyModTime, unsigned mode) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return Error();
    // Renaming fails across file systems: copy, then remove the source.
    if (Error err = FileCopy(src, dst, copyModTime, mode)) return err;
    // If the source cannot be removed, the copy is removed too so that the file exists once, and
    // the source's error is returned.
    if (::unlink(src.c_str()) == 0) return Error();
    Error srcErr = sysError("remove", src, errno);
    if (::unlink(dst.c_str()) != 0) return sysError("remove", dst, errno);
    return srcErr;
}

Res<std::string> GetFileHash(const std::string& filePath) {
    Fd in(openRetry(filePath, O_RDONLY));
    if (!in.ok()) return {"", sysError("open", filePath, errno)};

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return {"", OpensslError("cannot create hash")};
    std::vector<char> buf(chunkSize);
    for (;;) {
        ssize_t n = readSome(in.get(), buf.data(), buf.size());
        if (n < 0) return {"", sysError("read", filePath, errno)};
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {"", OpensslError("cannot create hash")};
    // For SHA-256 len is 32, giving 64 hex digits.
    return {HexLower(std::string_view(reinterpret_cast<const char*>(digest), len)), Error()};
}

std::string ParentDir(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& a, const std::string& b) {
    std::string joined;
    if (a.empty()) joined = b;
    else if (b.empty()) joined = a;
    else joined = a + "/" + b;
    // Two empty inputs give an empty path, not ".".
    if (joined.empty()) return "";

    // Lexical clean: one separator, no "." parts, ".." eats its parent.
    bool rooted = joined[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string part = joined.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." drops the last plain part; at the root it vanishes, and in a relative path with
            // nothing to drop it stays: "a/../../b" gives "../b", "/../x" gives "/x".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    // A path that cleans to nothing, such as "a" with "..", gives ".".
    return out.empty() ? "." : out;
}

}  // namespace duvaza::tools
