#pragma once
// The shared records of the wire protocol and of synchronisation.
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "types/rights.h"
#include "types/uuid.h"

namespace duvaza::types {

namespace bj = boost::json;

// A rule with the effective rights of a connection's person.
struct Rule {
    uint64_t Id = 0;
    Uuid Uuid_;
    std::string Name;
    int64_t Rights = 0;  // as stored; judged as types::Rights

    friend bool operator==(const Rule&, const Rule&) = default;
};

// Grants by group id and by person id.
using GroupsRights = std::map<uint64_t, uint64_t>;
using PeopleRights = std::map<uint64_t, uint64_t>;

// ---- request transactions ----

struct Request {
    std::string Ressource;
    std::string Action;
    std::optional<bj::value> Payload;  // absent when the request has none
};

struct RequestTransaction {
    std::string SessionKey;
    uint64_t TransactionNr = 0;
    std::vector<Request> Requests;
};

struct Response {
    std::string Ressource;
    std::string Result;
    bj::value Payload;  // null when the handler gave none
};

struct ResponseTransaction {
    uint64_t TransactionNr = 0;
    std::optional<std::vector<Response>> Responses;  // null for a transaction without requests
};

// ---- synchronisation ----

struct ObjectEventUp {
    Uuid Uuid_;
    std::string EventType;  // "type"
    std::string Event;
    int64_t Size = 0;
    std::string MetaValue;
};

struct ObjectEventDown {
    Uuid Uuid_;
    Uuid PersonUuid;
    std::optional<Uuid> RuleUuid;  // null except for "rule" events
    std::string ObjectType;
    std::string EventType;  // "type"
    std::string Event;
    int64_t Size = 0;
    uint64_t Version = 0;
    std::string MetaValue;
    int64_t Date = 0;
};

// Object UUID → that object's events, in the order they happened.
using EventMapUp = std::map<Uuid, std::vector<ObjectEventUp>>;
using EventMapDown = std::map<Uuid, std::vector<ObjectEventDown>>;
// Object UUID → pack UUID (nil for no pack).
using PackMap = std::map<Uuid, Uuid>;

struct Deletion {
    Uuid Uuid_;
    std::string Entity;  // "object" or "rule"
};

struct Person {
    Uuid Uuid_;
    std::string Forename;
    std::string Surname;
};

struct RuleSync {
    Uuid Uuid_;
    std::string Name;
    int64_t Rights = 0;
};

// An object as listed to administrators.
struct Object {
    uint64_t Id = 0;
    std::string ObjectType;
    std::string Name;
    std::string Extension;
    int64_t Size = 0;
    std::string Hash;
    std::string Url;
    uint64_t ChangeDate = 0;
    uint64_t CreationDate = 0;
    std::vector<std::string> TagNames;
    std::string DeletedPerson;
    int64_t DeletedDate = 0;
};

// JSON forms, members in record order.
// The events of a sync answer are many small values: sp lets the caller
// keep them all in one arena.
bj::value toJson(const ObjectEventDown& e, bj::storage_ptr sp = {});
bj::value toJson(const EventMapDown& m, bj::storage_ptr sp = {});
bj::value toJson(const PackMap& m, bj::storage_ptr sp = {});
bj::value toJson(const Deletion& d);
bj::value toJson(const Person& p);
bj::value toJson(const RuleSync& r);
bj::value toJson(const Object& o);

// The JSON text of a response transaction (members in record order),
// written without building the envelope as a value: the payloads are
// serialised where they are.
std::string serialize(const ResponseTransaction& t);

// Decoding with case-insensitive keys; unknown keys ignored.
Res<RequestTransaction> decodeRequestTransaction(std::string_view text);
Res<EventMapUp> decodeEventMapUp(const bj::value* v);
Res<PackMap> decodePackMap(const bj::value* v);

}  // namespace duvaza::types
