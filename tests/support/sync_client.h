#pragma once
// A device's synchronisation as desktop clients run it, for end-to-end
// tests: events as a client sends them, objects made and assigned to rules
// ("ruleObject" "UPDATE" and the creator's "object" "CREATED" event), one
// complete synchronisation over all its pages, and what it brought.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/protocol_client.h"
#include "types/uuid.h"

namespace testsupport {

namespace bj = boost::json;

duvaza::Uuid newUuid();
std::string text(const bj::value& v);  // a JSON string's text, "" otherwise

// One event as a client sends it.
struct UpEvent {
    duvaza::Uuid uuid;
    std::string type;
    std::string event;
    std::string metaValue;
    int64_t size = 0;
};
UpEvent up(const std::string& type, const std::string& event, const std::string& metaValue = "", int64_t size = 0);
bj::object toJson(const UpEvent& e);
// {"<object uuid>": [events...], ...}
bj::object eventMap(const std::vector<std::pair<duvaza::Uuid, std::vector<UpEvent>>>& events);

// Everything one complete synchronisation (all pages) brought.
struct Synced {
    std::vector<bj::object> pages;                          // response payloads, in order
    std::map<std::string, std::vector<bj::object>> events;  // by object UUID, in arrival order
    std::map<std::string, std::string> packs;
    std::vector<std::pair<std::string, std::string>> deletions;  // (uuid, entity)
    std::vector<bj::object> rules;
    std::vector<bj::object> people;

    size_t eventCount() const;
    bool deleted(const duvaza::Uuid& uuid, const std::string& entity = "object") const;
    // The rights the rule came with, or nullopt when it did not come.
    std::optional<int64_t> ruleRights(const duvaza::Uuid& rule) const;
    // The UUID of the rule of that name, nil when it did not come.
    duvaza::Uuid ruleNamed(const std::string& name) const;
    std::vector<std::string> eventTypes(const duvaza::Uuid& object) const;  // "type event" per event
};

// Waits until the wall clock has left the current second: the sync window
// ends (exclusive) at the current second, so a change becomes visible to a
// sync one second later.
void nextSecond();

// One request; the transport must not fail (the test fails otherwise).
bj::object ask(ProtocolClient& c, const std::string& ressource, const std::string& action, bj::value payload);

// {"<person id>": rights, ...} as rule requests take grants.
bj::object rightsJson(const std::map<uint64_t, uint64_t>& rights);
// "rule" "CREATE" by an administrator with these people's rights; the new
// rule's id (0 when it failed, and the test fails).
uint64_t createRule(ProtocolClient& admin, const std::string& name, const std::map<uint64_t, uint64_t>& peopleRights);

// "ruleObject" "UPDATE"; objects are (uuid, type).
bj::object assign(ProtocolClient& c, const std::vector<duvaza::Uuid>& rules,
                  const std::vector<std::pair<duvaza::Uuid, std::string>>& objects, bool state);

// A new object in the rules, made visible with its creator's "object"
// "CREATED" event, sent with a sync from syncDate (files stay "created").
duvaza::Uuid createObject(ProtocolClient& c, int64_t syncDate, const std::vector<duvaza::Uuid>& rules,
                          const std::string& type);

// A client's whole synchronisation from syncDate: its changes go with the
// first page, then it pages until the offset is nil and moves syncDate on.
Synced syncAll(ProtocolClient& c, int64_t& syncDate, bj::object changes = {});

}  // namespace testsupport
