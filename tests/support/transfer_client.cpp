/*
 * Sends multipart uploads and plain requests over TlsConn and records what comes back. layout
 * turns the FormParts and UploadOptions into an ordered list of literal text and part contents;
 * multipartLength sums that list for Content-Length, and upload streams the same list,
 * chunk-framed, cut short or held back for a 100 Continue as the options say. Part content comes
 * from a string, a file or a generator such as patternBytes. readAnswer parses the answer into a
 * FetchResult and hashes the body, and the sha256 helpers give the digests of the expected content
 * to compare against.
 */
#include "support/transfer_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace testsupport {

namespace {

// The buffer size for file reads and generated content, both in upload and in the hash helpers.
constexpr size_t ioChunk = 256 * 1024;

std::string hex(const unsigned char* md, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first: 0xAB gives "ab".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

class Sha256 {
public:
    // Owns one digest context; hexDigest finalises it, so each object yields one digest.
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hexDigest() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return hex(md, len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// Reads the answer from c (after the request has been sent).
void readAnswer(TlsConn& c, bool head, size_t keepBody, FetchResult& r, bool hashBody = true,
                bool interimOnly = false) {
    std::string err;
    // Each 1xx head is consumed from buf and its code kept in interimStatus, and then the next
    // head is read; with interimOnly set, reading stops after the first 1xx. A final first head
    // has its body read even when interimOnly is set.
    for (;;) {
        size_t end;
        while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
            if (!c.fill(err)) {
                r.error = err.empty() ? "connection closed before the answer" : err;
                return;
            }
        }
        std::string head_ = c.buf.substr(0, end);
        c.buf.erase(0, end + 4);
        size_t lineEnd = head_.find("\r\n");
        std::string statusLine = head_.substr(0, lineEnd);
        // The code is read at a fixed offset: "HTTP/1.1 200 OK" has "200" at characters 9 to 11,
        // so a line shorter than 12 characters is refused.
        if (statusLine.size() < 12) {
            r.error = "bad status line: " + statusLine;
            return;
        }
        r.status = std::atoi(statusLine.substr(9, 3).c_str());
        // Cleared for each head, so only the last answer's headers remain.
        r.headers.clear();
        size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
        while (pos < head_.size()) {
            size_t e = head_.find("\r\n", pos);
            if (e == std::string::npos) e = head_.size();
            std::string line = head_.substr(pos, e - pos);
            pos = e + 2;
            size_t colon = line.find(':');
            if (colon != std::string::npos) r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        if (r.status >= 100 && r.status < 200) {  // an interim answer
            r.interimStatus = r.status;
            if (interimOnly) return;
            continue;
        }
        break;
    }
    Sha256 sum;
    // Every body byte is hashed and counted, but a piece goes into body only if it fits whole
    // within keepBody.
    auto take = [&](const char* p, size_t n) {
        if (hashBody) sum.update(p, n);
        r.bodyBytes += n;
        if (r.body.size() + n <= keepBody) r.body.append(p, n);
    };
    // HEAD, 204 and 304 answers carry no body, whatever their headers say.
    bool noBody = head || r.status == 204 || r.status == 304;
    std::string lengthText = r.header("Content-Length");
    if (!noBody && !lengthText.empty()) {
        uint64_t left = std::stoull(lengthText);
        for (;;) {
            // At most the bytes still owed are taken, so anything after the body stays in buf.
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, c.buf.size()));
            take(c.buf.data(), n);
            c.buf.erase(0, n);
            left -= n;
            if (left == 0) break;
            if (!c.fill(err)) {
                r.error = err.empty() ? "connection closed inside the body" : err;
                break;
            }
        }
    } else if (!noBody) {
        // Without a Content-Length, the bytes are taken as they come, chunk framing included,
        // until the stream ends; a read error here ends the body without setting error.
        for (;;) {
            take(c.buf.data(), c.buf.size());
            c.buf.clear();
            if (!c.fill(err)) break;
        }
    }
    // Set even after an error, over the bytes that did arrive.
    if (hashBody) r.sha256 = sum.hexDigest();
}

// The pieces of a multipart body in order: literal text, or a part's content.
struct Segment {
    std::string text;
    // Points into the parts vector given to layout, which has to outlive the segments.
    const FormPart* part = nullptr;
};

std::vector<Segment> layout(const std::vector<FormPart>& parts, const UploadOptions& o) {
    std::vector<Segment> out;
    for (const auto& p : parts) {
        // For a field "a" with value "1" and boundary "B", the segments are
        // "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n", then "1", then "\r\n", and
        // at the end "--B--\r\n".
        std::string h = "--" + o.boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.fileName.empty()) h += "; filename=\"" + p.fileName + "\"";
        h += "\r\n";
        if (!p.contentType.empty()) h += "Content-Type: " + p.contentType + "\r\n";
        h += "\r\n";
        out.push_back({h, nullptr});
        out.push_back({"", &p});
        out.push_back({"\r\n", nullptr});
    }
    // omitClose and epilogue let a test send a body without its close delimiter or with bytes
    // after it.
    if (!o.omitClose) out.push_back({"--" + o.boundary + "--\r\n", nullptr});
    if (!o.epilogue.empty()) out.push_back({o.epilogue, nullptr});
    return out;
}

}  // namespace

FormPart FormPart::field(std::string name, std::string value) {
    // With no file name and no content type the part is a plain form field; the other factories
    // mark their content as a file named "blob".
    FormPart p;
    p.name = std::move(name);
    p.bytes = std::move(value);
    return p;
}

FormPart FormPart::content(std::string name, std::string bytes) {
    FormPart p;
    p.name = std::move(name);
    p.fileName = "blob";
    p.contentType = "application/octet-stream";
    p.bytes = std::move(bytes);
    return p;
}

FormPart FormPart::generated(std::string name, uint64_t size, ContentGenerator gen) {
    FormPart p;
    p.name = std::move(name);
    p.fileName = "blob";
    p.contentType = "application/octet-stream";
    p.size = size;
    p.generate = std::move(gen);
    return p;
}

FormPart FormPart::fromFile(std::string name, std::string path) {
    FormPart p;
    p.name = std::move(name);
    p.fileName = "blob";
    p.contentType = "application/octet-stream";
    p.path = std::move(path);
    return p;
}

uint64_t FormPart::contentLength() const {
    // A generator wins over a path, and a path over bytes. stat sizes the file at each call and
    // gives 0 if it fails, so a file that changes before upload reads it no longer matches the
    // declared length.
    if (generate) return size;
    if (!path.empty()) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    return bytes.size();
}

void patternBytes(uint64_t offset, char* dst, size_t len) {
    // Each 8-byte word holds its own index, mixed; a byte depends only on its offset.
    for (size_t i = 0; i < len; ++i) {
        uint64_t at = offset + i;
        // The word index at/8 is multiplied by the constant, modulo 2^64, and byte at%8 of the
        // product is taken, lowest first; bytes 0 to 7 are all zero. No byte depends on how the
        // content is chunked, so sha256OfGenerated matches what upload sent.
        uint64_t word = (at >> 3) * 0x9E3779B97F4A7C15ull;
        dst[i] = static_cast<char>(word >> ((at & 7) * 8));
    }
}

uint64_t multipartLength(const std::vector<FormPart>& parts, const UploadOptions& options) {
    // Equals the bytes upload sends when the body is neither chunked nor cut.
    uint64_t n = 0;
    for (const auto& s : layout(parts, options)) n += s.part ? s.part->contentLength() : s.text.size();
    return n;
}

std::string FetchResult::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

FetchResult upload(uint16_t port, const std::vector<FormPart>& parts, const UploadOptions& o) {
    FetchResult r;
    auto started = std::chrono::steady_clock::now();
    TlsConn c;
    // A reset from the server ends reading like a close, so an answer that arrived before it still
    // counts.
    c.resetEnds = true;
    if (!c.open(port, o.timeout, r.error)) return r;

    const uint64_t total = multipartLength(parts, o);
    std::string req = "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: " +
                      (o.contentType ? *o.contentType : "multipart/form-data; boundary=" + o.boundary) + "\r\n";
    // The declared length is the full total even when cutAfter cuts the body short.
    req += o.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(total) + "\r\n";
    if (o.expectContinue) req += "Expect: 100-continue\r\n";
    for (const auto& [k, v] : o.headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    std::string err;
    if (!c.write(req.data(), req.size(), err)) {
        r.error = err;
        return r;
    }
    if (o.expectContinue) {
        // With Expect set, only a head is awaited first; unless it was a 100, upload returns
        // whatever readAnswer gave. After a 100, status and headers are cleared for the final
        // answer, and interimStatus stays 100.
        readAnswer(c, false, 1 << 20, r, true, true);
        if (r.interimStatus != 100) {  // answered without wanting the body
            r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            return r;
        }
        r.status = 0;
        r.headers.clear();
    }

    // budget counts body bytes before chunk framing; with cutAfter, sending stops after that many.
    uint64_t budget = o.cutAfter ? *o.cutAfter : total;
    bool sendFailed = false;
    auto send = [&](const char* p, size_t n) {
        // n is clamped to the budget left; in chunked mode 300 bytes go out as "12c\r\n", the
        // bytes and "\r\n". Once a write fails, nothing more is sent.
        n = static_cast<size_t>(std::min<uint64_t>(n, budget));
        if (sendFailed || n == 0) return;
        if (o.chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            std::string framed = size + std::string(p, n) + "\r\n";
            if (!c.write(framed.data(), framed.size(), err)) sendFailed = true;
        } else if (!c.write(p, n, err)) {
            sendFailed = true;
        }
        budget -= n;
    };
    std::vector<char> chunk(ioChunk);
    for (const auto& s : layout(parts, o)) {
        if (sendFailed || budget == 0) break;
        if (!s.part) {
            send(s.text.data(), s.text.size());
            continue;
        }
        const FormPart& p = *s.part;
        if (p.generate) {
            // Only one chunk of generated content is held at a time, whatever the size.
            for (uint64_t off = 0; off < p.size && !sendFailed && budget > 0;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), p.size - off));
                p.generate(off, chunk.data(), n);
                send(chunk.data(), n);
                off += n;
            }
        } else if (!p.path.empty()) {
            int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // A file that cannot be opened ends the upload without reading an answer.
                r.error = "open " + p.path + ": " + std::strerror(errno);
                return r;
            }
            for (;;) {
                ssize_t n = ::read(fd, chunk.data(), chunk.size());
                if (n <= 0 || sendFailed || budget == 0) break;
                send(chunk.data(), static_cast<size_t>(n));
            }
            ::close(fd);
        } else {
            send(p.bytes.data(), p.bytes.size());
        }
    }
    // The terminating zero chunk goes out only when the whole body did. A cut body ends instead
    // with a TCP FIN and no close_notify, as a broken connection would.
    if (o.chunked && !o.cutAfter && !sendFailed && !c.write("0\r\n\r\n", 5, err)) sendFailed = true;
    if (o.cutAfter) c.shutWrite();
    // Also after a failed send: the server may have answered and closed.
    readAnswer(c, false, 1 << 20, r);
    // When no status was parsed and readAnswer left no error, the send error is reported instead.
    if (r.status == 0 && r.error.empty()) r.error = err;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return r;
}

FetchResult fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                  size_t keepBody, std::chrono::milliseconds timeout, bool hashBody) {
    FetchResult r;
    // The time covers connect, handshake, request and the whole answer.
    auto started = std::chrono::steady_clock::now();
    TlsConn c;
    c.resetEnds = true;
    if (!c.open(port, timeout, r.error)) return r;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (!c.write(req.data(), req.size(), r.error)) return r;
    readAnswer(c, method == "HEAD", keepBody, r, hashBody);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return r;
}

std::string queryString(const std::vector<std::pair<std::string, std::string>>& params) {
    auto enc = [](const std::string& s) {
        std::string out;
        char buf[4];
        for (unsigned char ch : s) {
            // Only unreserved ASCII characters stay as they are; every other byte becomes
            // upper-case percent-hex, so {("name","a b&c")} gives "name=a%20b%26c".
            if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
                out.push_back(static_cast<char>(ch));
            } else {
                std::snprintf(buf, sizeof buf, "%%%02X", ch);
                out += buf;
            }
        }
        return out;
    };
    std::string q;
    for (const auto& [k, v] : params) {
        if (!q.empty()) q += "&";
        q += enc(k) + "=" + enc(v);
    }
    return q;
}

std::string sha256Hex(const std::string& bytes) {
    Sha256 s;
    s.update(bytes.data(), bytes.size());
    return s.hexDigest();
}

std::string sha256OfFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives "", and a read error ends the hash at the bytes read so
    // far.
    if (fd < 0) return "";
    Sha256 s;
    std::vector<char> buf(ioChunk);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        s.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return s.hexDigest();
}

std::string sha256OfGenerated(uint64_t size, const ContentGenerator& gen) {
    Sha256 s;
    std::vector<char> buf(ioChunk);
    // Uses the same chunk size as upload's generator loop.
    for (uint64_t off = 0; off < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
        gen(off, buf.data(), n);
        s.update(buf.data(), n);
        off += n;
    }
    return s.hexDigest();
}

}  // namespace testsupport
