#include "handlers/mask.h"

#include <array>
#include <string>

namespace duvaza::handlers {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of a JSON string's contents with its escapes undone, as the
// decoder reads a key ("sess\u0069onKey" is "sessionKey"). Only ASCII
// matters here: any other code point becomes a byte no key contains.
// False when an escape is malformed.
bool unescapeKey(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out.push_back(in[i]);
            continue;
        }
        if (++i >= in.size()) return false;
        switch (in[i]) {
            case '"': case '\\': case '/': out.push_back(in[i]); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (i + 4 >= in.size()) return false;
                int cp = 0;
                for (size_t k = 1; k <= 4; ++k) {
                    int d = hexDigit(in[i + k]);
                    if (d < 0) return false;
                    cp = cp * 16 + d;
                }
                out.push_back(cp < 0x80 ? static_cast<char>(cp) : '\x7f');
                i += 4;
                break;
            }
            default: return false;
        }
    }
    return true;
}

bool isSecretKey(std::string_view rawKey) {
    static const std::array<std::string_view, 4> keys = {"sessionkey", "token", "secret", "response"};
    std::string unescaped;
    std::string_view key = rawKey;
    if (rawKey.find('\\') != std::string_view::npos) {
        if (!unescapeKey(rawKey, unescaped)) return false;
        key = unescaped;
    }
    for (auto k : keys) {
        if (k.size() != key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) {
            char c = key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == k[i];
        }
        if (same) return true;
    }
    return false;
}

// End of the JSON string starting at s[i] == '"' (index after the closing quote).
size_t stringEnd(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}

// End of the JSON value starting at s[i] (strings, objects and arrays as a
// whole, other tokens up to the next delimiter).
size_t valueEnd(std::string_view s, size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return stringEnd(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = stringEnd(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
}

}  // namespace

std::string maskCredentials(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out.push_back(s[i++]);
            continue;
        }
        size_t end = stringEnd(s, i);
        std::string_view token = s.substr(i, end - i);
        out.append(token);
        i = end;
        if (token.size() < 2 || !isSecretKey(token.substr(1, token.size() - 2))) continue;
        size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        if (j >= s.size() || s[j] != ':') continue;
        ++j;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        out.append(s.substr(i, j - i));
        out.append("\"***\"");
        i = valueEnd(s, j);
    }
    return out;
}

}  // namespace duvaza::handlers
