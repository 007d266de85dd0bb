#include "tools/tools.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <random>

namespace duvaza::tools {

namespace {

constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static_assert(alphabet.size() == 62);

// The largest multiple of the alphabet size that fits into a byte: bytes at
// or above it are thrown away so that every character is equally likely.
constexpr unsigned acceptBelow = 256 - 256 % alphabet.size();

// Fills buf from the secure random source. The kernel's generator stands in
// when OpenSSL's fails; should that fail too, the process stops rather than
// make a secret from a weaker source.
void secureRandom(unsigned char* buf, size_t len) {
    if (len == 0) return;
    if (RAND_bytes(buf, static_cast<int>(len)) == 1) return;
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::abort();
        }
    }
}

// The length of one second of the time scale in microseconds: whole
// microseconds keep scale 1 exact.
int64_t scaledSecondUs = 1'000'000;

std::mt19937_64 seededGenerator() {
    uint32_t words[8];
    secureRandom(reinterpret_cast<unsigned char*>(words), sizeof words);
    std::seed_seq seq(std::begin(words), std::end(words));
    return std::mt19937_64(seq);
}

}  // namespace

int64_t GetTimeUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t GetTimeUnixMilli() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Res<double> ParseTimeScale(std::string_view text) {
    double scale = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scale, std::chars_format::fixed);
    // Written this way round so that NaN is refused too.
    if (ec != std::errc() || end != text.data() + text.size() || !(scale >= 0.000001 && scale <= 1))
        return {1, Error(std::string(timeScaleVariable) + " must be a number from 0.000001 to 1, not \"" +
                         std::string(text) + "\"")};
    return {scale, Error()};
}

Error InitTimeScale() {
    double scale = 1;
    if (const char* text = std::getenv(timeScaleVariable); text && *text) {
        auto [parsed, err] = ParseTimeScale(text);
        if (err) return err;
        scale = parsed;
    }
    scaledSecondUs = std::llround(scale * 1'000'000);
    return Error();
}

double TimeScale() { return static_cast<double>(scaledSecondUs) / 1'000'000; }

std::chrono::microseconds ScaledDelay(std::chrono::milliseconds d) {
    return std::chrono::microseconds(d.count() * scaledSecondUs / 1000);
}

int64_t ScaledTimeUnix() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / scaledSecondUs;
}

std::string RandStringRunes(size_t n) {
    std::string out;
    out.reserve(n);
    unsigned char buf[128];
    while (out.size() < n) {
        // About 3 % of the bytes are rejected; ask for a little more than needed.
        size_t want = std::min(sizeof buf, (n - out.size()) + (n - out.size()) / 16 + 4);
        secureRandom(buf, want);
        for (size_t i = 0; i < want && out.size() < n; ++i)
            if (buf[i] < acceptBelow) out.push_back(alphabet[buf[i] % alphabet.size()]);
    }
    return out;
}

int64_t RandomInt(int64_t min, int64_t max) {
    if (max <= min) return min;
    // One generator per thread: no lock, no shared state.
    thread_local std::mt19937_64 gen = seededGenerator();
    std::uniform_int_distribution<int64_t> dist(min, max - 1);
    return dist(gen);
}

bool StringInSlice(std::string_view needle, const std::vector<std::string>& haystack) {
    for (const auto& s : haystack)
        if (s == needle) return true;
    return false;
}

std::string RemoveUtf8Bom(std::string input) {
    if (input.size() >= 3 && static_cast<unsigned char>(input[0]) == 0xEF &&
        static_cast<unsigned char>(input[1]) == 0xBB && static_cast<unsigned char>(input[2]) == 0xBF)
        input.erase(0, 3);
    return input;
}

}  // namespace duvaza::tools
