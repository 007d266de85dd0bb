#include "db/upgrade/upgrade.h"

#include <functional>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"

namespace duvaza::upgrade {

namespace {

struct Step {
    const char* from;
    const char* to;
    std::function<Error(db::Tx&)> changes;
};

// The chain of known steps, each identified by the version it starts from.
const std::vector<Step>& chain() {
    static const std::vector<Step> steps = {
        {"0.8", "0.9", [](db::Tx&) { return Error(); }},
    };
    return steps;
}

}  // namespace

Error Start() {
    for (;;) {
        auto [tx, err] = db::Con()->begin();
        if (err) {
            log::Error(0, log::srcApp, "error starting transaction for version upgrade", err);
            return err;
        }
        std::string current = config::GetString("appVersion");
        const Step* step = nullptr;
        for (const auto& s : chain())
            if (current == s.from) step = &s;
        if (!step) {
            tx->rollback();
            return Error("DB version '" + current +
                         "' is unknown to this application, make sure you have the latest version installed");
        }
        log::Info(0, log::srcApp,
                  "version '" + current + "' recognized, starting upgrade to '" + std::string(step->to) + "'");
        if (Error e = step->changes(*tx)) {
            tx->rollback();
            return e;
        }
        if (Error e = config::SetString_tx(*tx, "appVersion", step->to)) {
            tx->rollback();
            return e;
        }
        if (Error e = tx->commit()) return e;
        log::Info(0, log::srcApp, "upgrade to '" + std::string(step->to) + "' was successful");
        if (config::GetAppVersionCut() == config::GetString("appVersion")) {
            log::Info(0, log::srcApp, "version discrepancy has been resolved");
            return Error();
        }
    }
}

}  // namespace duvaza::upgrade
