/*
 * Builds sync and rule requests the way a client sends them, and gathers the answers of a paged
 * synchronisation. Every request goes through ask(), which fails the test on a transport error,
 * while callers check the result codes with EXPECT_EQ. syncAll sends the caller's changes with the
 * first page, then repeats "sync" "EXEC" with the offset each response returns. It merges every
 * page's events, packs, deletions, rules and people into one Synced, and moves syncDate on only
 * when the offset comes back nil.
 */
#include "support/sync_client.h"

#include <chrono>
#include <thread>

#include "tools/tools.h"

namespace testsupport {

using duvaza::Uuid;

Uuid newUuid() {
    auto [u, err] = Uuid::newRandom();
    EXPECT_FALSE(err);
    return u;
}

std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

UpEvent up(const std::string& type, const std::string& event, const std::string& metaValue, int64_t size) {
    return UpEvent{newUuid(), type, event, metaValue, size};
}

bj::object toJson(const UpEvent& e) {
    return bj::object{{"uuid", e.uuid.str()},
                      {"type", e.type},
                      {"event", e.event},
                      {"size", e.size},
                      {"metaValue", e.metaValue}};
}

// Each object's events become a JSON array under the object's uuid string; an object given twice
// keeps only its last list.
bj::object eventMap(const std::vector<std::pair<Uuid, std::vector<UpEvent>>>& events) {
    bj::object out;
    for (const auto& [object, list] : events) {
        bj::array a;
        for (const auto& e : list) a.push_back(toJson(e));
        out[object.str()] = std::move(a);
    }
    return out;
}

size_t Synced::eventCount() const {
    size_t n = 0;
    for (const auto& [k, list] : events) n += list.size();
    return n;
}

bool Synced::deleted(const Uuid& uuid, const std::string& entity) const {
    for (const auto& [u, e] : deletions)
        if (u == uuid.str() && e == entity) return true;
    return false;
}

// If several rules share the uuid, the last one wins; at() throws when a rule lacks "uuid" or
// "rights".
std::optional<int64_t> Synced::ruleRights(const Uuid& rule) const {
    std::optional<int64_t> found;
    for (const auto& r : rules)
        if (text(r.at("uuid")) == rule.str()) found = r.at("rights").to_number<int64_t>();
    return found;
}

// The default Uuid is returned when no rule matches; if several rules have that name, the last one
// wins.
Uuid Synced::ruleNamed(const std::string& name) const {
    Uuid found;
    for (const auto& r : rules)
        if (text(r.at("name")) == name) found = Uuid::parse(text(r.at("uuid"))).first;
    return found;
}

std::vector<std::string> Synced::eventTypes(const Uuid& object) const {
    std::vector<std::string> out;
    auto it = events.find(object.str());
    if (it == events.end()) return out;
    for (const auto& e : it->second) out.push_back(text(e.at("type")) + " " + text(e.at("event")));
    return out;
}

// Polls every 20 ms, so it returns at most about 20 ms after the second changes.
void nextSecond() {
    const int64_t now = duvaza::tools::GetTimeUnix();
    while (duvaza::tools::GetTimeUnix() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bj::object ask(ProtocolClient& c, const std::string& ressource, const std::string& action, bj::value payload) {
    auto [res, err] = c.request(ressource, action, std::move(payload));
    EXPECT_FALSE(err) << ressource << " " << action << ": " << err.message();
    return res;
}

bj::object rightsJson(const std::map<uint64_t, uint64_t>& rights) {
    bj::object o;
    for (const auto& [id, r] : rights) o[std::to_string(id)] = r;
    return o;
}

// Returns 0 when the payload is missing or has no "id", in addition to the failed EXPECT on the
// result.
uint64_t createRule(ProtocolClient& admin, const std::string& name, const std::map<uint64_t, uint64_t>& peopleRights) {
    auto res = ask(admin, "rule", "CREATE", bj::object{{"name", name}, {"peopleRights", rightsJson(peopleRights)}});
    EXPECT_EQ(text(res["result"]), "CREATE_OK") << bj::serialize(res);
    const auto* payload = res["payload"].if_object();
    return payload && payload->contains("id") ? payload->at("id").to_number<uint64_t>() : 0;
}

bj::object assign(ProtocolClient& c, const std::vector<Uuid>& rules,
                  const std::vector<std::pair<Uuid, std::string>>& objects, bool state) {
    bj::array ruleList, objectList;
    for (const auto& r : rules) ruleList.emplace_back(r.str());
    for (const auto& [uuid, type] : objects) objectList.push_back(bj::object{{"uuid", uuid.str()}, {"type", type}});
    return ask(c, "ruleObject", "UPDATE",
               bj::object{{"ruleUuids", std::move(ruleList)}, {"objects", std::move(objectList)}, {"state", state}});
}

// The object is assigned to the rules with state true before its CREATED event is sent, and both
// results are checked.
Uuid createObject(ProtocolClient& c, int64_t syncDate, const std::vector<Uuid>& rules, const std::string& type) {
    Uuid object = newUuid();
    auto res = assign(c, rules, {{object, type}}, true);
    EXPECT_EQ(text(res["result"]), "UPDATE_OK") << bj::serialize(res);
    auto answer = ask(c, "sync", "EXEC",
                      bj::object{{"syncDate", syncDate}, {"objectEvents", eventMap({{object, {up("object", "CREATED")}}})}});
    EXPECT_EQ(text(answer["result"]), "EXEC_OK") << bj::serialize(answer);
    return object;
}

Synced syncAll(ProtocolClient& c, int64_t& syncDate, bj::object changes) {
    Synced out;
    // dateNew is taken once, so every page asks for the same window end; the offset starts at the
    // nil uuid's string.
    const int64_t dateNew = duvaza::tools::GetTimeUnix();
    std::string offset = Uuid{}.str();
    // At most 1000 pages. If the offset never comes back nil, the test fails and syncDate stays
    // unchanged.
    for (int page = 0; page < 1000; ++page) {
        // Only the first page carries the changes; later pages send just the window and the
        // offset.
        bj::object payload = page == 0 ? changes : bj::object{};
        payload["syncDate"] = syncDate;
        payload["syncDateNew"] = dateNew;
        payload["objectEventUuidOffset"] = offset;
        auto res = ask(c, "sync", "EXEC", std::move(payload));
        EXPECT_EQ(text(res["result"]), "EXEC_OK") << bj::serialize(res);
        const bj::object* p = res["payload"].if_object();
        // A response without an object payload breaks the loop, which reports the sync as not
        // ended and leaves syncDate as it was.
        if (!p) break;
        out.pages.push_back(*p);
        // at(), as_object() and as_array() throw when the payload lacks these members or they are
        // of another JSON kind.
        for (const auto& kv : p->at("objectEvents").as_object())
            for (const auto& e : kv.value().as_array()) out.events[std::string(kv.key())].push_back(e.as_object());
        for (const auto& kv : p->at("objectEventsPacks").as_object())
            out.packs[std::string(kv.key())] = text(kv.value());
        for (const auto& d : p->at("deletions").as_array())
            out.deletions.emplace_back(text(d.at("uuid")), text(d.at("entity")));
        for (const auto& r : p->at("rules").as_array()) out.rules.push_back(r.as_object());
        for (const auto& x : p->at("people").as_array()) out.people.push_back(x.as_object());
        offset = text(p->at("objectEventUuidOffset"));
        // A nil offset marks the last page, so syncDate moves to dateNew and the next syncAll
        // starts where this one ended.
        if (offset == Uuid{}.str()) {
            syncDate = dateNew;
            return out;
        }
    }
    ADD_FAILURE() << "the sync did not end";
    return out;
}

}  // namespace testsupport
