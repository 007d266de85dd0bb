/*
 * Sets up the schema on a database that has none. InitDb refuses when TestDb finds the schema
 * already usable, then reads the whole script file and opens the database through config. It runs
 * the script's statements one at a time on the pool, and the Closer closes the database on every
 * return path.
 */
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "assistent/assistent.h"
#include "config/config.h"
#include "db/db.h"
#include "tools/syserr.h"

namespace duvaza::assistent {

Error InitDb() { return InitDb(initScriptPath); }

Error InitDb(const std::string& scriptPath) {
    auto [ready, terr] = config::TestDb();
    if (terr) return terr;
    // ready means the object table already answered a query.
    if (ready) return Error("Database is not empty!");

    std::printf("Reading database init file '%s'...\n", scriptPath.c_str());
    std::fflush(stdout);
    std::string script;
    {
        std::ifstream in(scriptPath, std::ios::binary);
        if (!in) return tools::sysError("open", scriptPath, errno);
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return tools::sysError("read", scriptPath, errno);
        script = ss.str();
    }

    // The handle is ours until we leave, whichever way.
    struct Closer {
        ~Closer() { config::CloseDb(); }
    } closer;
    if (Error err = config::OpenDb()) return err;

    std::printf("Setting up database...\n");
    std::fflush(stdout);
    auto pool = db::Con();
    size_t start = 0;
    for (;;) {
        // Splits on every ';', including one inside a string literal or comment, and text after
        // the last ';' runs as a last statement unless it is empty. Only one trailing line feed is
        // removed: "A;\nB;\n" runs "A" and "\nB" and skips "\n".
        size_t end = script.find(';', start);
        std::string piece = script.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty() && piece.back() == '\n') piece.pop_back();
        if (!piece.empty()) {
            if (Error err = pool->execText(piece)) return err;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return Error();
}

}  // namespace duvaza::assistent
