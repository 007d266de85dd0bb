#pragma once
// Reading JSON payloads into records: member names match without regard to
// letter case (the last matching member wins), unknown members are ignored,
// a missing member or null leaves the field empty, a member of the wrong
// type is an error.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/uuid.h"

namespace duvaza::types {

namespace bj = boost::json;

// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

// The member of obj named key (exact or ASCII case-insensitive), or nullptr.
const bj::value* findMember(const bj::object& obj, std::string_view key);

class Reader {
public:
    // v absent or null reads as an empty object; anything but an object fails.
    static Res<Reader> of(const bj::value* v);
    static Res<Reader> of(const bj::value& v) { return of(&v); }
    // A request payload: absent (nullptr) is an error, as for any reader
    // that gets no JSON text at all; null reads as an empty object.
    static Res<Reader> ofPayload(const bj::value* v);

    const bj::value* find(std::string_view key) const;
    bool has(std::string_view key) const;

    // Each getter returns the zero value when the member is missing or null,
    // and remembers the first type error (see error()).
    std::string str(std::string_view key);
    uint64_t u64(std::string_view key);
    int64_t i64(std::string_view key);
    bool boolean(std::string_view key);
    Uuid uuid(std::string_view key);
    std::vector<uint64_t> u64List(std::string_view key);
    // present is set when the member exists and is not null
    std::vector<Uuid> uuidList(std::string_view key, bool* present = nullptr);
    std::vector<std::string> strList(std::string_view key);
    // A nested object (empty reader when missing or null).
    Reader object(std::string_view key);

    const Error& error() const { return err_; }
    void fail(Error e) {
        if (!err_) err_ = std::move(e);
    }

private:
    Reader(const bj::object* obj) : obj_(obj) {}
    template <class T, class ReadOne>
    std::vector<T> list(std::string_view key, bool* present, ReadOne readOne);
    const bj::object* obj_ = nullptr;
    Error err_;
};

// Conversions of single values with the same rules.
Error readString(const bj::value& v, std::string_view what, std::string& out);
Error readU64(const bj::value& v, std::string_view what, uint64_t& out);
Error readI64(const bj::value& v, std::string_view what, int64_t& out);
Error readUuid(const bj::value& v, std::string_view what, Uuid& out);

// Parses text as JSON; the error text of the parser on failure.
Res<bj::value> parseJson(std::string_view text);

// Compact serialisation.
std::string toJson(const bj::value& v);

}  // namespace duvaza::types
