/*
 * Turns parsed JSON values into record fields: members are found by name ignoring ASCII case, a
 * missing or null member leaves the zero value, and a wrong type becomes an Error naming the
 * member. The free read functions convert one value each. Reader wraps one object and its getters
 * call those functions, keeping only the first error, so a caller reads every field and checks
 * error() once.
 */
#include "types/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace duvaza::types {

// Only ASCII letters are folded: "Key" and "kEY" are equal, other bytes must match exactly, and
// strings of different lengths are never equal.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

const char* kindName(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "bool";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "number";
        case bj::kind::string: return "string";
        case bj::kind::array: return "array";
        case bj::kind::object: return "object";
    }
    return "value";
}

// Builds messages such as "cannot decode number -1 into 'size' of type uint64". Only numbers show
// their value; other kinds show just the kind name.
Error typeError(const bj::value& v, std::string_view what, std::string_view want) {
    std::string text = "cannot decode ";
    text += kindName(v);
    if (v.is_number()) text += " " + serialize(v);
    text += " into '";
    text += what;
    text += "' of type ";
    text += want;
    return Error(std::move(text));
}

}  // namespace

// The loop never breaks, so each later match overwrites found: with members "name" and "Name", the
// value of "Name" is returned.
const bj::value* findMember(const bj::object& obj, std::string_view key) {
    const bj::value* found = nullptr;
    for (const auto& kv : obj) {
        std::string_view k(kv.key().data(), kv.key().size());
        if (k == key || equalFold(k, key)) found = &kv.value();
    }
    return found;
}

Error readString(const bj::value& v, std::string_view what, std::string& out) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return typeError(v, what, "string");
    out.assign(v.get_string().data(), v.get_string().size());
    return Error();
}

// Boost.JSON stores non-negative integers that fit as int64, so that branch serves ordinary
// numbers. Negative numbers and doubles fail, and out keeps its value on null or failure.
Error readU64(const bj::value& v, std::string_view what, uint64_t& out) {
    if (v.is_null()) return Error();
    if (v.is_uint64()) {
        out = v.get_uint64();
        return Error();
    }
    if (v.is_int64() && v.get_int64() >= 0) {
        out = static_cast<uint64_t>(v.get_int64());
        return Error();
    }
    return typeError(v, what, "uint64");
}

Error readI64(const bj::value& v, std::string_view what, int64_t& out) {
    if (v.is_null()) return Error();
    if (v.is_int64()) {
        out = v.get_int64();
        return Error();
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(v.get_uint64());
        return Error();
    }
    return typeError(v, what, "int64");
}

Error readUuid(const bj::value& v, std::string_view what, Uuid& out) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return typeError(v, what, "uuid");
    auto [u, err] = Uuid::parse(std::string_view(v.get_string().data(), v.get_string().size()));
    if (err) return err;
    out = u;
    return Error();
}

// Readers over a missing or null value point at one shared static empty object, so obj_ is never
// null and every getter simply finds nothing. The reader returned beside an error is usable in the
// same way.
Res<Reader> Reader::of(const bj::value* v) {
    static const bj::object empty;
    if (!v || v->is_null()) return {Reader(&empty), Error()};
    if (!v->is_object()) return {Reader(&empty), typeError(*v, "payload", "object")};
    return {Reader(&v->get_object()), Error()};
}

Res<Reader> Reader::ofPayload(const bj::value* v) {
    if (!v) return {of(nullptr).first, Error("unexpected end of JSON input")};
    return of(v);
}

const bj::value* Reader::find(std::string_view key) const { return findMember(*obj_, key); }

bool Reader::has(std::string_view key) const {
    const bj::value* v = find(key);
    return v && !v->is_null();
}

std::string Reader::str(std::string_view key) {
    std::string out;
    if (const bj::value* v = find(key)) fail(readString(*v, key, out));
    return out;
}

uint64_t Reader::u64(std::string_view key) {
    uint64_t out = 0;
    if (const bj::value* v = find(key)) fail(readU64(*v, key, out));
    return out;
}

int64_t Reader::i64(std::string_view key) {
    int64_t out = 0;
    if (const bj::value* v = find(key)) fail(readI64(*v, key, out));
    return out;
}

// Neither a number nor a string is taken as a boolean: 1 and "true" both record a type error and
// yield false.
bool Reader::boolean(std::string_view key) {
    const bj::value* v = find(key);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) {
        fail(typeError(*v, key, "bool"));
        return false;
    }
    return v->get_bool();
}

Uuid Reader::uuid(std::string_view key) {
    Uuid out;
    if (const bj::value* v = find(key)) fail(readUuid(*v, key, out));
    return out;
}

// Null elements pass readOne without error and stay at T{}, so [1, null, 2] read by u64List gives
// {1, 0, 2}. The first bad element empties the whole result and records its error. present reports
// the member even when its type later fails.
template <class T, class ReadOne>
std::vector<T> Reader::list(std::string_view key, bool* present, ReadOne readOne) {
    std::vector<T> out;
    const bj::value* v = find(key);
    if (present) *present = v && !v->is_null();
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
        fail(typeError(*v, key, "array"));
        return out;
    }
    for (const auto& e : v->get_array()) {
        T x{};
        if (Error err = readOne(e, key, x)) {
            fail(err);
            return {};
        }
        out.push_back(std::move(x));
    }
    return out;
}

std::vector<uint64_t> Reader::u64List(std::string_view key) { return list<uint64_t>(key, nullptr, readU64); }

std::vector<Uuid> Reader::uuidList(std::string_view key, bool* present) { return list<Uuid>(key, present, readUuid); }

std::vector<std::string> Reader::strList(std::string_view key) { return list<std::string>(key, nullptr, readString); }

// The nested reader keeps its own error, which this reader's error() never sees. A non-object
// member fails here: a number 5 under "meta" gives "cannot decode 'meta': cannot decode number 5
// into 'payload' of type object".
Reader Reader::object(std::string_view key) {
    auto [r, err] = of(find(key));
    if (err) fail(Error("cannot decode '" + std::string(key) + "': " + err.message()));
    return r;
}

Res<bj::value> parseJson(std::string_view text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec) return {bj::value(), Error(ec.message())};
    return {std::move(v), Error()};
}

std::string toJson(const bj::value& v) { return bj::serialize(v); }

}  // namespace duvaza::types
