#pragma once
// HTTPS file transfers for end-to-end tests and benchmarks: multipart
// uploads whose contents are streamed from memory, a generator or a file
// (never built whole), bodies cut off on purpose, and downloads whose bodies
// are hashed as they arrive.
//
//   auto res = testsupport::upload(port, {FormPart::field("clientUuid", uuid),
//                                         FormPart::field("sessionKey", key),
//                                         FormPart::generated("file", 200 << 20, pattern)});
//   auto file = testsupport::fetch(port, "GET", "/download?" + testsupport::queryString({...}));
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tls_client.h"

namespace testsupport {

// Fills dst with the content bytes at [offset, offset + len).
using ContentGenerator = std::function<void(uint64_t offset, char* dst, size_t len)>;

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string fileName;        // sent as filename= when not empty
    std::string contentType;     // sent as Content-Type when not empty
    std::string bytes;           // the content, unless generate or path is set
    uint64_t size = 0;           // with generate: the content's length
    ContentGenerator generate;
    std::string path;            // the content is this file, read as it is sent

    static FormPart field(std::string name, std::string value);
    static FormPart content(std::string name, std::string bytes);
    static FormPart generated(std::string name, uint64_t size, ContentGenerator gen);
    static FormPart fromFile(std::string name, std::string path);

    uint64_t contentLength() const;
};

// The same bytes for the same offsets: a cheap pattern that is not all one
// value, so that a misplaced piece changes the hash.
void patternBytes(uint64_t offset, char* dst, size_t len);

struct UploadOptions {
    std::string boundary = "----duvazaTestBoundary7MA4YWxkTrZu0gW";
    // Replaces "multipart/form-data; boundary=<boundary>".
    std::optional<std::string> contentType;
    // The body is sent exactly as built, but only its first bytes: the
    // headers announce the whole, then the sending side is shut (without a
    // TLS close notification, as when a connection breaks).
    std::optional<uint64_t> cutAfter;
    // Text appended after the closing boundary (an epilogue), or, with
    // omitClose, the closing boundary left out altogether.
    std::string epilogue;
    bool omitClose = false;
    // Sends "Expect: 100-continue" and the body only after the interim
    // answer (or the final one, which then ends the exchange).
    bool expectContinue = false;
    // Sends the body in chunks of the transfer coding instead of with a
    // Content-Length (cutAfter then counts the body's bytes, not the framing).
    bool chunked = false;
    Headers headers;
    std::chrono::milliseconds timeout{120000};
};

// The body's layout: what is sent for the parts, with contents in place.
uint64_t multipartLength(const std::vector<FormPart>& parts, const UploadOptions& options = {});

struct FetchResult {
    int status = 0;            // 0 when the exchange failed (see error)
    Headers headers;
    uint64_t bodyBytes = 0;
    std::string sha256;        // of the whole body, lower-case hex
    std::string body;          // the body when it is at most keepBody bytes
    std::string error;
    double seconds = 0;        // from connecting to the end of the answer
    int interimStatus = 0;     // a 1xx answer seen before the final one

    std::string header(const std::string& name) const;
};

// POST "/upload" with the parts as multipart/form-data.
FetchResult upload(uint16_t port, const std::vector<FormPart>& parts, const UploadOptions& options = {});

// One request without a body; the answer is read to its end (by its length,
// or up to the close) and, unless hashBody is false, hashed as it arrives.
FetchResult fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                  size_t keepBody = 1 << 20, std::chrono::milliseconds timeout = std::chrono::seconds(120),
                  bool hashBody = true);

// "a=1&b=x%20y" from pairs, percent-encoded, in the given order.
std::string queryString(const std::vector<std::pair<std::string, std::string>>& params);

// SHA-256 of bytes, and of a file's content, as lower-case hex.
std::string sha256Hex(const std::string& bytes);
std::string sha256OfFile(const std::string& path);
std::string sha256OfGenerated(uint64_t size, const ContentGenerator& gen);

}  // namespace testsupport
