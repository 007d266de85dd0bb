/*
 * Runs the setup assistant's menu over standard input and output. One shared LineReader reads
 * descriptor 0 in chunks and hands out lines, and readAnswer wraps it for the prompts.
 * promptSelect and promptText keep asking until they get an acceptable answer or the input fails.
 * Start shows the menu and turns the chosen entry into its number with getNavigationTarget. It
 * then runs a database check, schema setup, admin creation or a service operation, and shows any
 * failure before the menu comes back. All output goes through out, which flushes after each write.
 */
#include "assistent/assistent.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <regex>

#include "config/config.h"
#include "log/log.h"
#include "tools/syserr.h"

namespace duvaza::assistent {

namespace {

// Each entry begins with its number and a colon, and Start's switch works on that number, so an
// entry's text and its case must keep the same number.
const std::vector<std::string> menuEntries = {
    "1: Test database connection",
    "2: Initialize empty database",
    "3: Create new admin user for initial or emergency access",
    "4: Run server in this shell",
    "5: Service: Show status",
    "6: Service: Install",
    "7: Service: Uninstall",
    "8: Service: Start",
    "9: Service: Stop",
    "0: Exit",
};

constexpr const char* adminPermissions =
    "You need administrative permissions to configure this application as a service.\n";

// Writes raw bytes and flushes at once, so a prompt without a line feed is visible before the next
// read blocks.
void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Lines of standard input. Only the task that runs the assistant reads it.
class LineReader {
public:
    // Returns the next line without its line feed, reading 4096-byte chunks until one appears;
    // anything after that line stays buffered for the next call. Example: one read of "1\n2\n"
    // returns "1" and keeps "2\n", so the next call returns "2" without reading again.
    Res<std::string> next() {
        for (;;) {
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return {finish(std::move(line)), Error()};
            }
            if (eof_) {
                // A last line without its line feed still counts.
                if (buffer_.empty()) return {"", Error("unexpected end of input")};
                std::string line;
                line.swap(buffer_);
                return {finish(std::move(line)), Error()};
            }
            char chunk[4096];
            // An interrupted read (EINTR) is retried; any other failure returns a system error and
            // keeps the buffered bytes.
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
            else if (n == 0) eof_ = true;
            else if (errno != EINTR) return {"", tools::sysError("read", "standard input", errno)};
        }
    }

private:
    std::string finish(std::string line) {
        // Drops one trailing carriage return, so lines ended with CRLF compare equal to the entry
        // texts.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A terminal has echoed the answer; from a pipe it is shown here so
        // that the transcript reads the same.
        if (!isatty(0)) out(line + "\n");
        return line;
    }

    // Bytes read but not yet returned as lines; eof_ is set once read returned 0, and no read is
    // made after that.
    std::string buffer_;
    bool eof_ = false;
};

// Shared by every prompt, so input read ahead for one prompt serves the next.
LineReader input;

// The answer line, or the error that ended the prompt (after a line feed
// that closes the prompt's line).
Res<std::string> readAnswer() {
    auto [line, err] = input.next();
    if (err) out("\n");
    return {line, err};
}

// Removes spaces and tabs at both ends, and an all-blank line gives "". Example: " 3\t" gives "3".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Lists the entries, then asks until an answer matches. A full-text match is tried first;
// otherwise an all-digit answer selects the first entry that starts with those digits and a colon.
// Only a failure of the input ends the loop with an error.
Res<std::string> promptSelect(const std::string& message, const std::vector<std::string>& entries) {
    std::string text = "? " + message + "\n";
    for (const auto& e : entries) text += "    " + e + "\n";
    out(text);
    for (;;) {
        out("  Type the number of your choice and press [return]: ");
        auto [line, err] = readAnswer();
        if (err) return {"", err};
        const std::string answer = trim(line);
        if (answer.empty()) {
            out("  An answer is required.\n");
            continue;
        }
        for (const auto& e : entries)
            if (answer == e) return {e, Error()};
        // Only answers made entirely of digits reach this check. Appending ":" keeps "1" from
        // matching an entry numbered "10".
        if (answer.find_first_not_of("0123456789") == std::string::npos) {
            for (const auto& e : entries)
                if (e.compare(0, answer.size() + 1, answer + ":") == 0) return {e, Error()};
        }
        out("  '" + answer + "' is not one of the entries above.\n");
    }
}

Res<std::string> promptText(const std::string& message, const std::string& defaultValue) {
    for (;;) {
        // The default is shown in parentheses, and a blank line takes it; when the default is
        // empty too, the question is asked again.
        out("? " + message + " (" + defaultValue + ") ");
        auto [line, err] = readAnswer();
        if (err) return {"", err};
        std::string answer = trim(line);
        if (answer.empty()) answer = defaultValue;
        if (!answer.empty()) return {answer, Error()};
        out("  An answer is required.\n");
    }
}

void promptUser(const std::string& text) {
    out(text + "\nPress [return] to return to main menu.");
    // The result is ignored; after the end of input the next prompt fails in the same way, and
    // Start then returns false.
    readAnswer();
}

// Matches digits followed by a colon only at the start of the text. "3: Create ..." gives 3, while
// "x: y", ": y", text without a colon or a number too large for int all give 0, which Start treats
// as Exit.
int getNavigationTarget(const std::string& s) {
    static const std::regex entryNumber(R"(^(\d*):)");
    std::smatch m;
    if (!std::regex_search(s, m, entryNumber)) return 0;
    const std::string digits = m[1].str();
    int value = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
    return value;
}

// Each round shows the menu once and runs one action. It returns false when a prompt fails or Exit
// is chosen, and true for "Run server in this shell".
bool Start(service::Service* svc) {
    for (;;) {
        auto [answer, perr] = promptSelect("Please select an action.", menuEntries);
        if (perr) {
            log::Error(0, log::srcApp, "error in assistant", perr);
            return false;
        }

        // Holds the chosen action's error, which is shown once after the switch.
        Error outcome;
        // Runs one of the service operations; a failure is explained first.
        auto serviceAction = [&](Error (service::Service::*op)(), const char* done) {
            Error err = svc ? (svc->*op)() : Error("no service available");
            if (err) {
                out(adminPermissions);
                outcome = err;
            } else {
                promptUser(done);
            }
        };

        // promptSelect returns only entries of menuEntries, so the number here is one of 0 to 9.
        switch (getNavigationTarget(answer)) {
        case 0:
            return false;
        case 1: {
            // ready is false when the database opens but its object table cannot be queried.
            auto [ready, err] = config::TestDb();
            if (err) outcome = err;
            else if (ready) promptUser("Database is accessible and seems to be ready for use.\n");
            else promptUser("Database is accessible but seems to require initial setup.\n");
            break;
        }
        case 2:
            outcome = InitDb();
            if (!outcome) promptUser("Database has been setup successfully.\n");
            break;
        case 3:
            outcome = menu_createAdmin();
            break;
        case 4:
            return true;
        case 5: {
            // Without a service, status takes the same failure path as the other service entries.
            auto [status, err] = svc ? svc->GetStatus() : Res<service::Status>{{}, Error("no service available")};
            if (err) {
                out(adminPermissions);
                outcome = err;
            } else if (status == service::Status::running) {
                promptUser("Service is running.\n");
            } else if (status == service::Status::stopped) {
                promptUser("Service is stopped.\n");
            } else {
                promptUser("Service status is unknown.\n");
            }
            break;
        }
        case 6:
            serviceAction(&service::Service::Install, "Service has been installed.\n");
            break;
        case 7:
            serviceAction(&service::Service::Uninstall, "Service has been uninstalled.\n");
            break;
        case 8:
            serviceAction(&service::Service::StartInstalled, "Service has been started.\n");
            break;
        case 9:
            serviceAction(&service::Service::StopInstalled, "Service has been stopped.\n");
            break;
        default:
            break;
        }

        // A failure is shown and confirmed with return, and then the menu appears again; only Exit
        // or a failed prompt ends the assistant.
        if (outcome) promptUser(outcome.message() + "\n");
    }
}

}  // namespace duvaza::assistent
