#include "log/log.h"

#include <map>
#include <mutex>

#include "db/db.h"
#include "tools/tools.h"

namespace duvaza::log {

namespace {

std::mutex access_mx;

std::map<std::string, uint64_t, std::less<>> initialLevels() {
    return {{std::string(srcApp), 1},
            {std::string(srcAuth), 1},
            {std::string(srcDb), 1},
            {std::string(srcSync), 1},
            {std::string(srcWww), 1}};
}

std::map<std::string, uint64_t, std::less<>> levels = initialLevels();

}  // namespace

void Write(uint64_t personId, uint64_t level, std::string_view source, std::string_view message,
           const duvaza::Error& err) {
    std::lock_guard lock(access_mx);
    auto it = levels.find(source);
    if (it == levels.end()) return;
    uint64_t filter = it->second;
    if (filter != 0 && filter < level) return;

    std::string text;
    if (!err) text = message;
    else if (!message.empty()) text = std::string(message) + ", " + err.message();
    else text = err.message();

    if (level == 0) return;
    auto pool = db::Con();
    if (!pool) return;
    pool->exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?,?,?,?,?)",
               {db::nullIfZeroU(personId), source, level, text, tools::GetTimeUnixMilli()});
}

bool Enabled(std::string_view source, uint64_t level) {
    std::lock_guard lock(access_mx);
    auto it = levels.find(source);
    return it != levels.end() && level != 0 && (it->second == 0 || level <= it->second);
}

void Error(uint64_t personId, std::string_view source, std::string_view message, const duvaza::Error& err) {
    Write(personId, 1, source, message, err);
}

void Warning(uint64_t personId, std::string_view source, std::string_view message, const duvaza::Error& err) {
    Write(personId, 2, source, message, err);
}

void Info(uint64_t personId, std::string_view source, std::string_view message) {
    Write(personId, 3, source, message);
}

void SetLevel(std::string_view source, uint64_t value) {
    bool known = false;
    {
        std::lock_guard lock(access_mx);
        auto it = levels.find(source);
        if (it != levels.end()) {
            it->second = value;
            known = true;
        }
    }
    if (!known)
        Error(0, srcApp, "cannot set log level",
              duvaza::Error("log source '" + std::string(source) + "' does not exist"));
}

void ResetForTests() {
    std::lock_guard lock(access_mx);
    levels = initialLevels();
}

}  // namespace duvaza::log
