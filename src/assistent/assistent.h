#pragma once
// The setup assistant: a menu on standard input and output from which an
// operator tests and initialises the database, creates an administrator
// with a one-day connection string, manages the system service, runs the
// server or exits.
//
// The prompts are line based, so they work on a terminal and equally when
// standard input is a pipe: a choice is answered with the entry's number
// (or its full text) and return; a text prompt shows its default, which an
// empty line accepts. The end of input fails the prompt.
#include <string>
#include <vector>

#include "service/service.h"
#include "types/error.h"

namespace duvaza::assistent {

// The schema script, relative to the executable's folder.
inline constexpr const char* initScriptPath = "templates/db_init.sql";

// Runs the menu until the operator leaves it: true means that the server
// is to start now, false that the process is to end.
bool Start(service::Service* svc);

// Applies the schema script to a database without schema.
Error InitDb();
// The same with another script.
Error InitDb(const std::string& scriptPath);

// Asks for the names and creates an administrator with one device.
Error menu_createAdmin();

// An active administrator, one device for that person valid for 1 day, and
// the device's connection string, in one transaction on the open database.
Res<std::string> createAdmin(const std::string& fingerprint, const std::string& firstname, const std::string& surname,
                             const std::string& clientName);

// Shows text and waits for the return key; what is typed is ignored.
void promptUser(const std::string& text);

// The number before the first colon of a menu entry ("3: ..." gives 3);
// 0 when there is none.
int getNavigationTarget(const std::string& s);

// One entry of the list, by its number or full text; an answer is required.
Res<std::string> promptSelect(const std::string& message, const std::vector<std::string>& entries);
// A line of text; an empty line gives the default, which must not be empty.
Res<std::string> promptText(const std::string& message, const std::string& defaultValue);

}  // namespace duvaza::assistent
