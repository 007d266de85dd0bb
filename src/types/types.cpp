/*
 * Converts the sync and protocol records to JSON and decodes incoming request transactions and
 * upload maps. For sync answers, UUIDs are formatted into fixed stack buffers and the event maps
 * are built in a storage the caller passes in. serialize writes the response envelope as text
 * around each payload. The decoders follow the Reader rules, return the first error with an empty
 * result, and otherwise give the full record.
 */
#include "types/types.h"

#include <boost/json/serializer.hpp>

#include "types/json.h"

namespace duvaza::types {

namespace {

// The canonical text of a UUID (as Uuid::str) written into a buffer, so
// that the many UUIDs of a sync answer cost no temporary string each.
class UuidText {
public:
    // Writes two hex digits per byte, high nibble first, with a dash before bytes 4, 6, 8 and 10.
    // This fills exactly the 32 digits and 4 dashes of buf_, so the dashes land at offsets 8, 13,
    // 18 and 23.
    explicit UuidText(const Uuid& u) {
        static constexpr char digits[] = "0123456789abcdef";
        char* out = buf_;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
            *out++ = digits[u.bytes[i] >> 4];
            *out++ = digits[u.bytes[i] & 0x0f];
        }
    }
    // buf_ has no terminating zero, and the view is valid only while this object lives.
    bj::string_view view() const { return {buf_, sizeof buf_}; }

private:
    char buf_[36];
};

// Appends what the serializer writes to out: no zero-filled growth as with
// bj::serialize, whose answer would only be copied on anyway.
void drain(bj::serializer& sr, std::string& out) {
    // The serializer fills buf at most its size per read and reports done() after the last piece,
    // so output of any length arrives over several reads.
    char buf[16384];
    while (!sr.done()) {
        const bj::string_view part = sr.read(buf, sizeof buf);
        out.append(part.data(), part.size());
    }
}

void appendJson(std::string& out, const bj::value& v) {
    bj::serializer sr;
    sr.reset(&v);
    drain(sr, out);
}

void appendJson(std::string& out, std::string_view text) {
    bj::serializer sr;
    sr.reset(bj::string_view(text.data(), text.size()));
    drain(sr, out);
}

}  // namespace

// With TransactionNr 7 and no Responses the text is {"transactionNr":7,"responses":null}, while an
// empty vector gives "responses":[]. Ressource and Result go out as JSON strings, and Payload as
// whatever value it holds, null included.
std::string serialize(const ResponseTransaction& t) {
    std::string out = "{\"transactionNr\":" + std::to_string(t.TransactionNr) + ",\"responses\":";
    if (!t.Responses) {
        out += "null}";
        return out;
    }
    out += '[';
    bool first = true;
    for (const auto& r : *t.Responses) {
        if (!first) out += ',';
        first = false;
        out += "{\"ressource\":";
        appendJson(out, r.Ressource);
        out += ",\"result\":";
        appendJson(out, r.Result);
        out += ",\"payload\":";
        appendJson(out, r.Payload);
        out += '}';
    }
    out += "]}";
    return out;
}

// Every member is emplaced into the object built on sp, so all of them share the caller's arena.
// reserve(10) fits the ten members.
bj::value toJson(const ObjectEventDown& e, bj::storage_ptr sp) {
    bj::object o(std::move(sp));
    o.reserve(10);
    o.emplace("uuid", UuidText(e.Uuid_).view());
    o.emplace("personUuid", UuidText(e.PersonUuid).view());
    if (e.RuleUuid) o.emplace("ruleUuid", UuidText(*e.RuleUuid).view());
    else o.emplace("ruleUuid", nullptr);
    o.emplace("objectType", e.ObjectType);
    o.emplace("type", e.EventType);
    o.emplace("event", e.Event);
    o.emplace("size", e.Size);
    o.emplace("version", e.Version);
    o.emplace("metaValue", e.MetaValue);
    o.emplace("date", e.Date);
    return o;
}

bj::value toJson(const EventMapDown& m, bj::storage_ptr sp) {
    // sp is copied rather than moved, because every array and event below needs it too. Keys
    // follow the map's order, which is the byte order of the UUIDs.
    bj::object o(sp);
    o.reserve(m.size());
    for (const auto& [uuid, events] : m) {
        bj::array a(sp);
        a.reserve(events.size());
        for (const auto& e : events) a.push_back(toJson(e, sp));
        // The key is copied into the object, so the temporary UuidText may end with this
        // statement.
        o.emplace(UuidText(uuid).view(), std::move(a));
    }
    return o;
}

bj::value toJson(const PackMap& m, bj::storage_ptr sp) {
    bj::object o(std::move(sp));
    o.reserve(m.size());
    for (const auto& [obj, pack] : m) o.emplace(UuidText(obj).view(), UuidText(pack).view());
    return o;
}

bj::value toJson(const Deletion& d) { return bj::object{{"uuid", d.Uuid_.str()}, {"entity", d.Entity}}; }

bj::value toJson(const Person& p) {
    return bj::object{{"uuid", p.Uuid_.str()}, {"forename", p.Forename}, {"surname", p.Surname}};
}

bj::value toJson(const RuleSync& r) {
    return bj::object{{"uuid", r.Uuid_.str()}, {"name", r.Name}, {"rights", r.Rights}};
}

bj::value toJson(const Object& x) {
    bj::array tags;
    for (const auto& t : x.TagNames) tags.emplace_back(t);
    bj::object o;
    o["id"] = x.Id;
    o["type"] = x.ObjectType;
    o["name"] = x.Name;
    o["extension"] = x.Extension;
    o["size"] = x.Size;
    o["hash"] = x.Hash;
    o["url"] = x.Url;
    o["changeDate"] = x.ChangeDate;
    o["creationDate"] = x.CreationDate;
    o["tagNames"] = std::move(tags);
    o["deletedPerson"] = x.DeletedPerson;
    o["deletedDate"] = x.DeletedDate;
    return o;
}

// Errors come in a fixed order: a parse error, then a non-object document, then the first failing
// request. A type error of sessionKey or transactionNr is returned only after all requests have
// been read.
Res<RequestTransaction> decodeRequestTransaction(std::string_view text) {
    auto [doc, perr] = parseJson(text);
    if (perr) return {{}, perr};
    // null decodes like an empty transaction, as it does into any record.
    if (doc.is_null()) return {RequestTransaction{}, Error()};
    if (!doc.is_object()) return {{}, Error("cannot decode request transaction: expected an object")};
    auto [r, err] = Reader::of(&doc);
    if (err) return {{}, err};
    RequestTransaction t;
    t.SessionKey = r.str("sessionKey");
    t.TransactionNr = r.u64("transactionNr");
    if (const bj::value* reqs = r.find("requests"); reqs && !reqs->is_null()) {
        if (!reqs->is_array()) return {{}, Error("cannot decode 'requests': expected an array")};
        for (const auto& rv : reqs->get_array()) {
            // A null request keeps its place as a default Request with empty strings and no
            // payload.
            if (rv.is_null()) {
                t.Requests.emplace_back();
                continue;
            }
            if (!rv.is_object()) return {{}, Error("cannot decode a request: expected an object")};
            auto [rr, rerr] = Reader::of(&rv);
            Request q;
            q.Ressource = rr.str("ressource");
            q.Action = rr.str("action");
            // A payload member that is JSON null is kept as a null value, so only a missing member
            // leaves Payload empty.
            if (const bj::value* p = rr.find("payload")) q.Payload = *p;
            if (rr.error()) return {{}, rr.error()};
            t.Requests.push_back(std::move(q));
        }
    }
    if (r.error()) return {{}, r.error()};
    return {std::move(t), Error()};
}

Res<EventMapUp> decodeEventMapUp(const bj::value* v) {
    EventMapUp out;
    if (!v || v->is_null()) return {out, Error()};
    if (!v->is_object()) return {{}, Error("cannot decode 'objectEvents': expected an object")};
    for (const auto& kv : v->get_object()) {
        auto [objUuid, uerr] = Uuid::parse(std::string_view(kv.key().data(), kv.key().size()));
        if (uerr) return {{}, uerr};
        // Keys that name the same UUID in different spellings, such as upper and lower case, share
        // one entry, and clearing it lets the later key replace the earlier list. A null value
        // still leaves an empty entry.
        auto& list = out[objUuid];
        list.clear();
        if (kv.value().is_null()) continue;
        if (!kv.value().is_array()) return {{}, Error("cannot decode 'objectEvents': expected an array of events")};
        for (const auto& ev : kv.value().get_array()) {
            // A null element reads as an empty object, so it is rejected at the nil-UUID check
            // below.
            auto [r, err] = Reader::of(&ev);
            if (err) return {{}, err};
            ObjectEventUp e;
            e.Uuid_ = r.uuid("uuid");
            e.EventType = r.str("type");
            e.Event = r.str("event");
            e.Size = r.i64("size");
            e.MetaValue = r.str("metaValue");
            if (r.error()) return {{}, r.error()};
            // Events are found again by their UUID (the paging offset among
            // them): one without a UUID of its own cannot be stored.
            if (e.Uuid_.isNil()) return {{}, Error("cannot decode 'objectEvents': every event needs a uuid that is not nil")};
            list.push_back(std::move(e));
        }
    }
    return {std::move(out), Error()};
}

Res<PackMap> decodePackMap(const bj::value* v) {
    PackMap out;
    if (!v || v->is_null()) return {out, Error()};
    if (!v->is_object()) return {{}, Error("cannot decode 'objectEventsPacks': expected an object")};
    for (const auto& kv : v->get_object()) {
        auto [objUuid, uerr] = Uuid::parse(std::string_view(kv.key().data(), kv.key().size()));
        if (uerr) return {{}, uerr};
        Uuid pack;
        // A null value leaves pack nil, which stores the object as having no pack. A later key for
        // the same UUID overwrites an earlier one.
        if (Error e = readUuid(kv.value(), "objectEventsPacks", pack)) return {{}, e};
        out[objUuid] = pack;
    }
    return {std::move(out), Error()};
}

}  // namespace duvaza::types
