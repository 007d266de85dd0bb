#include <boost/json/object.hpp>

#include <cmath>

#include "config/config.h"
#include "handlers/request/request.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// A number setting from a JSON number: a fraction is dropped; numbers below
// 0, from 2^64 up, NaN and anything but a number are refused.
Res<uint64_t> settingNumber(const std::string& name, const bj::value* v) {
    Error refused("value of '" + name + "' must be a number from 0 to 18446744073709551615");
    if (!v) return {0, refused};
    // Whole numbers are taken exactly, also above 2^53 where a double would
    // round them.
    if (v->is_uint64()) return {v->get_uint64(), Error()};
    if (v->is_int64()) {
        if (v->get_int64() < 0) return {0, refused};
        return {static_cast<uint64_t>(v->get_int64()), Error()};
    }
    if (!v->is_double()) return {0, refused};
    double d = v->get_double();
    constexpr double twoTo64 = 18446744073709551616.0;
    if (std::isnan(d) || d < 0 || d >= twoTo64) return {0, refused};
    return {static_cast<uint64_t>(std::trunc(d)), Error()};
}

}  // namespace

Result ConfigRetrieve() {
    bj::object numbers;
    for (const auto& [name, value] : config::GetStoreUint64()) numbers[name] = value;
    bj::object texts;
    for (const auto& [name, value] : config::GetStoreString()) texts[name] = value;
    bj::object answer;
    answer["storeNumber"] = std::move(numbers);
    answer["storeString"] = std::move(texts);
    return {std::move(answer), Error()};
}

Result ConfigUpdate_tx(db::Tx& tx, Payload payload) {
    auto [in, perr] = types::Reader::ofPayload(payload);
    if (perr) return {nullptr, perr};
    std::string name = in.str("name");
    if (in.error()) return {nullptr, in.error()};
    const bj::value* value = in.find("value");

    auto [store, serr] = config::GetStoreType(name);
    if (serr) return {nullptr, serr};

    if (store == "string") {
        if (!value || !value->is_string()) return {nullptr, Error("value of '" + name + "' must be a text")};
        const auto& s = value->get_string();
        if (Error err = config::SetStringOnCommit_tx(tx, name, std::string(s.data(), s.size())))
            return {nullptr, err};
    } else {
        auto [number, nerr] = settingNumber(name, value);
        if (nerr) return {nullptr, nerr};
        if (Error err = config::SetUint64OnCommit_tx(tx, name, number)) return {nullptr, err};
    }
    // The settings in memory, and the log levels taken from them, change
    // only with the commit.
    tx.onCommit(config::ResetLogLevels);
    return {bj::object(), Error()};
}

}  // namespace duvaza::handlers::request
