/*
 * Checks the hashing, Base64 URL, encryption, randomness, clock, time-scale and text helpers of
 * the tools library against fixed expected values and against OpenSSL. Encryption is checked in
 * both directions: each Encrypt result is Base64-decoded and split into a 16-byte vector followed
 * by the cipher text, and is then decrypted both by opensslDecrypt and by Decrypt. Random helpers
 * are checked statistically, using sample sizes large enough that a chance failure is negligible.
 * The time-scale tests change the process environment and call InitTimeScale after each change,
 * and finish with the variable unset so the scale is back at 1.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/crypt.h"
#include "tools/tools.h"

namespace duvaza::tools {
namespace {

// The 62 characters RandStringRunes may produce (26 lower, 26 upper, 10 digits); the distribution
// test relies on this count.
constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Decrypts with OpenSSL directly, so that a fault shared by Encrypt and
// Decrypt (mode, key derivation, layout) cannot cancel itself out.
std::string opensslDecrypt(const std::string& key, const std::string& raw) {
    unsigned char aesKey[32];
    // The AES-256 key is the SHA-256 digest of the key text, so any key length gives exactly 32
    // key bytes.
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), aesKey);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The first 16 bytes of raw serve as the initialisation vector; the cipher text follows them.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, aesKey, reinterpret_cast<const unsigned char*>(raw.data()));
    // CFB is a stream mode with no padding, so the plain text is exactly as long as the cipher
    // text and one update call yields all of it.
    std::string out(raw.size() - 16, '\0');
    int len = 0;
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(raw.data()) + 16, static_cast<int>(raw.size() - 16));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len));
    return out;
}

TEST(HashTest, KnownDigests) {
    EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto raw = HashAsByteArray("abc");
    // The first and last raw bytes must match the first and last hex pairs of Hash("abc"), tying
    // the byte form to the text form.
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
    // Bytes at both ends of the nibble range check zero-padding and lowercase output.
    EXPECT_EQ(HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Base64UrlTest, EncodesAndDecodesWithUrlAlphabetAndPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"\xfb\xff", "-_8="},
        {"\xfb\xef\xbe", "----"},
        {"\xff\xff\xff", "____"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
        auto [bytes, err] = Base64UrlDecode(c.text);
        // Decoding each expected text must return exactly the original bytes with no error, so
        // encoding and decoding are checked as a pair.
        EXPECT_FALSE(err) << c.text << ": " << err.message();
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(Base64UrlTest, RejectsMalformedInput) {
    // Standard alphabet characters, missing padding, padding in the middle.
    for (std::string bad : {"+/8=", "Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zg="}) {
        auto [bytes, err] = Base64UrlDecode(bad);
        EXPECT_TRUE(err) << bad;
        // A failed decode must also return empty bytes, not a partial result.
        EXPECT_EQ(bytes, "") << bad;
    }
}

TEST(EncryptTest, ResultIsVectorAndCipherTextOfAes256Cfb) {
    const std::string key = "a key text", text = "the secret text of a login challenge";
    auto [enc, err] = Encrypt(key, text);
    ASSERT_FALSE(err) << err.message();
    auto [raw, decErr] = Base64UrlDecode(enc);
    ASSERT_FALSE(decErr) << decErr.message();
    // 16 vector bytes plus one cipher byte per text byte.
    ASSERT_EQ(raw.size(), 16 + text.size());
    EXPECT_EQ(opensslDecrypt(key, raw), text);

    auto [plain, plainErr] = Decrypt(key, enc);
    ASSERT_FALSE(plainErr) << plainErr.message();
    EXPECT_EQ(plain, text);
}

TEST(EncryptTest, SameInputTwiceGivesDifferentResultsThatBothDecrypt) {
    auto [a, errA] = Encrypt("k", "hello");
    auto [b, errB] = Encrypt("k", "hello");
    ASSERT_FALSE(errA);
    ASSERT_FALSE(errB);
    // Each call draws a fresh vector, so equal inputs must not give equal output.
    EXPECT_NE(a, b);
    // 16 vector bytes and 5 text bytes: 21 bytes, 28 characters with padding.
    EXPECT_EQ(a.size(), 28u);
    EXPECT_EQ(b.size(), 28u);
    EXPECT_EQ(Decrypt("k", a).first, "hello");
    EXPECT_EQ(Decrypt("k", b).first, "hello");
    // Only the text is compared, whatever error a wrong key produces.
    EXPECT_NE(Decrypt("other key", a).first, "hello");
}

TEST(EncryptTest, EmptyTextGivesVectorOnly) {
    auto [enc, err] = Encrypt("k", "");
    ASSERT_FALSE(err);
    // 16 vector bytes form six 3-byte groups, the last one partial, giving 24 characters.
    EXPECT_EQ(enc.size(), 24u);
    auto [plain, decErr] = Decrypt("k", enc);
    EXPECT_FALSE(decErr);
    EXPECT_EQ(plain, "");
}

TEST(DecryptTest, RejectsBadBase64AndInputShorterThanTheVector) {
    auto [a, badB64] = Decrypt("k", "not base64!");
    EXPECT_TRUE(badB64);
    EXPECT_EQ(a, "");
    // Fifteen decoded bytes are one short of the vector, so this must fail even though the Base64
    // is valid.
    auto [b, tooShort] = Decrypt("k", Base64UrlEncode(std::string(15, 'x')));
    EXPECT_TRUE(tooShort);
    EXPECT_EQ(b, "");
}

TEST(RandStringRunesTest, LengthAndAlphabet) {
    for (size_t n : {0u, 1u, 16u, 32u, 64u, 1000u}) {
        std::string s = RandStringRunes(n);
        ASSERT_EQ(s.size(), n);
        for (char c : s) ASSERT_NE(alphabet.find(c), std::string_view::npos) << "unexpected character " << int(c);
    }
    // Two equal 32-character draws from 62 symbols would be practically impossible with a working
    // generator.
    EXPECT_NE(RandStringRunes(32), RandStringRunes(32));
}

TEST(RandStringRunesTest, EveryCharacterIsEquallyLikely) {
    // Taking bytes modulo 62 would make the first eight characters about 25 %
    // more frequent; the tolerance of 12 % is far beyond chance (>7 sigma).
    constexpr size_t total = 62 * 4000;
    std::map<char, size_t> counts;
    for (char c : RandStringRunes(total)) ++counts[c];
    // Every one of the 62 characters must show up at least once in 248000 draws.
    ASSERT_EQ(counts.size(), alphabet.size());
    // 248000 / 62 gives 4000 expected occurrences per character.
    const double expected = double(total) / alphabet.size();
    for (auto [c, n] : counts) {
        EXPECT_GT(n, expected * 0.88) << c;
        EXPECT_LT(n, expected * 1.12) << c;
    }
}

TEST(RandomIntTest, StaysInHalfOpenRangeAndReachesEveryValue) {
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        // The upper bound is excluded: -3 to 3 gives seven values, and 2000 draws make missing any
        // one of them practically impossible.
        int64_t r = RandomInt(-3, 4);
        ASSERT_GE(r, -3);
        ASSERT_LT(r, 4);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(RandomInt(5, 6), 5);
    // An empty range still returns the lower bound.
    EXPECT_EQ(RandomInt(5, 5), 5);
}

TEST(RandomIntTest, ThreadsGetIndependentSequences) {
    std::array<std::vector<int64_t>, 2> draws;
    std::vector<std::thread> threads;
    for (auto& d : draws)
        threads.emplace_back([&d] {
            // If both threads started from the same generator state, the two 16-value sequences
            // would be equal.
            for (int i = 0; i < 16; ++i) d.push_back(RandomInt(0, INT64_MAX));
        });
    for (auto& t : threads) t.join();
    EXPECT_NE(draws[0], draws[1]);
}

TEST(TimeTest, SecondsAndMillisecondsAgree) {
    int64_t before = GetTimeUnix();
    int64_t milli = GetTimeUnixMilli();
    int64_t after = GetTimeUnix();
    EXPECT_GT(before, 1600000000);
    // Integer division truncates milliseconds to whole seconds, which must lie between the two
    // second readings.
    EXPECT_GE(milli / 1000, before);
    EXPECT_LE(milli / 1000, after);
}

TEST(TimeScaleTest, ParsesFactorsUpToOneAndRefusesTheRest) {
    const std::vector<std::pair<std::string, double>> accepted = {
        {"1", 1}, {"1.0", 1}, {"0.25", 0.25}, {"0.000001", 0.000001}};
    for (const auto& [text, want] : accepted) {
        auto [scale, err] = ParseTimeScale(text);
        ASSERT_FALSE(err) << text << ": " << err.message();
        // Accepted texts must parse to exactly the expected double, with no error.
        EXPECT_EQ(scale, want) << text;
    }
    // Out of range, not a plain decimal number, or nothing at all.
    const std::vector<std::string> refused = {"0",   "-0.5", "1.5", "0.0000009", "1e-2", "nan",
                                              "inf", "",     " 0.5", "0.5s",     "fast"};
    for (const auto& text : refused) {
        auto [scale, err] = ParseTimeScale(text);
        // The error text repeats the refused input verbatim inside quotes, including an empty or
        // space-led value.
        EXPECT_EQ(err.message(), "DURIDA_TIME_SCALE must be a number from 0.000001 to 1, not \"" + text + "\"");
    }
}

// ScaledTimeUnix() against the clock read just before and just after it.
void expectScaledSecondsOf(int64_t milliseconds) {
    int64_t before = GetTimeUnixMilli();
    int64_t scaled = ScaledTimeUnix();
    int64_t after = GetTimeUnixMilli();
    // At scale s, one scaled second is 1000 × s milliseconds, so the scaled value must lie between
    // the two millisecond readings divided by that length.
    EXPECT_GE(scaled, before / milliseconds);
    EXPECT_LE(scaled, after / milliseconds);
}

TEST(TimeScaleTest, ScaleOneKeepsWholeSecondsAndDelays) {
    // With the variable not set in this process, the scale defaults to 1.
    EXPECT_EQ(TimeScale(), 1.0);
    EXPECT_EQ(ScaledDelay(std::chrono::seconds(4)), std::chrono::seconds(4));
    // At scale 1 even one millisecond passes through unchanged, with no rounding.
    EXPECT_EQ(ScaledDelay(std::chrono::milliseconds(1)), std::chrono::milliseconds(1));
    expectScaledSecondsOf(1000);
}

// Every test runs in a process of its own; the scale is put back anyway.
TEST(TimeScaleTest, EnvironmentSetsTheScaleOfDelaysAndSeconds) {
    ASSERT_EQ(setenv(timeScaleVariable, "0.25", 1), 0);
    // InitTimeScale returns an error that converts to false on success.
    ASSERT_FALSE(InitTimeScale());
    EXPECT_EQ(TimeScale(), 0.25);
    // 1 s × 0.25 = 250 ms and 3 s × 0.25 = 750 ms.
    EXPECT_EQ(ScaledDelay(std::chrono::seconds(1)), std::chrono::milliseconds(250));
    EXPECT_EQ(ScaledDelay(std::chrono::seconds(3)), std::chrono::milliseconds(750));
    // At 0.25, one scaled second lasts 250 ms of wall time.
    expectScaledSecondsOf(250);

    // A refused value leaves the scale as it was.
    ASSERT_EQ(setenv(timeScaleVariable, "2", 1), 0);
    Error err = InitTimeScale();
    EXPECT_EQ(err.message(), "DURIDA_TIME_SCALE must be a number from 0.000001 to 1, not \"2\"");
    EXPECT_EQ(TimeScale(), 0.25);

    for (bool unset : {false, true}) {
        // Both an empty value and a missing variable must reset the scale to 1.
        ASSERT_EQ(unset ? unsetenv(timeScaleVariable) : setenv(timeScaleVariable, "", 1), 0);
        EXPECT_FALSE(InitTimeScale());
        EXPECT_EQ(TimeScale(), 1.0);
        EXPECT_EQ(ScaledDelay(std::chrono::seconds(1)), std::chrono::seconds(1));
        // Setting 0.5 before the next iteration means that iteration starts from a scale other
        // than 1, so the reset it checks is real.
        ASSERT_EQ(setenv(timeScaleVariable, "0.5", 1), 0);
        ASSERT_FALSE(InitTimeScale());
    }
    ASSERT_EQ(unsetenv(timeScaleVariable), 0);
    ASSERT_FALSE(InitTimeScale());
}

TEST(TextTest, RemoveUtf8BomOnlyStripsALeadingMark) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"{\"a\":1}", "{\"a\":1}"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xEF\xBB"},
        {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
    };
    // Only one complete three-byte mark at the very start is removed; a partial mark, a later
    // mark, and a second mark all stay.
    for (const auto& c : cases) EXPECT_EQ(RemoveUtf8Bom(c.in), c.out);
}

TEST(TextTest, StringInSliceIsExactAndCaseSensitive) {
    const std::vector<std::string> haystack = {"alpha", "Beta", ""};
    EXPECT_TRUE(StringInSlice("alpha", haystack));
    EXPECT_TRUE(StringInSlice("", haystack));
    EXPECT_FALSE(StringInSlice("beta", haystack));
    EXPECT_FALSE(StringInSlice("alph", haystack));
    // An empty list contains nothing, not even the empty string.
    EXPECT_FALSE(StringInSlice("alpha", {}));
}

}  // namespace
}  // namespace duvaza::tools
