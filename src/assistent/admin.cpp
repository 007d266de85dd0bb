/*
 * Creates an administrator from the setup assistant. menu_createAdmin reads the configuration,
 * prepares the certificate, opens the database and asks for first name, surname and client name,
 * each with a default. createAdmin then inserts the person and its client in one transaction. It
 * returns the connection string built from the new client's token and UUID and the configured host
 * and port.
 */
#include "assistent/assistent.h"
#include "certificate/certificate.h"
#include "client/client.h"
#include "config/config.h"
#include "db/db.h"
#include "person/person.h"

namespace duvaza::assistent {

namespace {

struct Question {
    const char* message;
    const char* defaultValue;
};

constexpr Question askFirstname{"Please enter a first name:", "Vurarod"};
constexpr Question askSurname{"Please enter a surname:", "Zivev"};
constexpr Question askClientName{"Please enter a client name", "Workstation"};

}  // namespace

Error menu_createAdmin() {
    if (Error err = config::ReadFromFile()) return err;
    if (config::File.WebServer.SelfSigned) {
        if (Error err = certificate::CheckCreate()) return err;
    }
    if (Error err = config::ProcessCertificate()) return err;

    // Declared before OpenDb, so CloseDb runs on every later return, including a failed OpenDb, a
    // failed prompt and a failed createAdmin.
    struct Closer {
        ~Closer() { config::CloseDb(); }
    } closer;
    if (Error err = config::OpenDb()) return err;

    std::string answers[3];
    const Question* questions[3] = {&askFirstname, &askSurname, &askClientName};
    for (int i = 0; i < 3; ++i) {
        // A prompt error ends the menu. The answers keep the order of the questions, which
        // createAdmin takes as first name, surname and client name.
        auto [answer, err] = promptText(questions[i]->message, questions[i]->defaultValue);
        if (err) return err;
        answers[i] = answer;
    }

    auto [connection, err] = createAdmin(config::GetFingerprint(), answers[0], answers[1], answers[2]);
    if (err) return err;
    promptUser("Admin user created successfully. This connection string is valid for 1 day:\n" + connection + "\n\n");
    return Error();
}

Res<std::string> createAdmin(const std::string& fingerprint, const std::string& firstname, const std::string& surname,
                             const std::string& clientName) {
    auto pool = db::Con();
    if (!pool) return {"", Error("database is not open")};
    auto began = pool->begin();
    if (began.second) return {"", began.second};
    std::unique_ptr<db::Tx> tx = std::move(began.first);

    // Rolls back on each failure before commit, so a failed client insert or read does not keep
    // the new person.
    auto fail = [&tx](Error err) -> Res<std::string> {
        tx->rollback();
        return {"", err};
    };

    auto [personId, perr] = person::Create_tx(*tx, firstname, surname, 1, 1);
    if (perr) return fail(perr);
    auto [clientId, cerr] = client::Create_tx(*tx, personId, clientName, 1);
    if (cerr) return fail(cerr);
    // The client is read back by its id because its UUID and token are needed for the connection
    // string.
    auto [row, rerr] = tx->queryRow("SELECT uuid, token FROM client WHERE id = ?", {clientId});
    if (rerr) return fail(rerr);

    const auto& web = config::File.WebServer;
    // Host and port are joined as text: Hostname "srv" with Port 8443 gives "srv:8443".
    std::string connection = client::ConnectionString(fingerprint, web.SelfSigned, row[1].str(), row[0].uuid(),
                                                      web.Hostname + ":" + std::to_string(web.Port));
    if (Error err = tx->commit()) return {"", err};
    return {connection, Error()};
}

}  // namespace duvaza::assistent
