// The systemd unit file that installing the service writes.
#include <gtest/gtest.h>

#include <string>

#include "service/service.h"

namespace duvaza::service {
namespace {

// Only the second and third fields appear in the expected unit text: the third becomes the opening
// comment line and the second becomes Description.
const Config config{"durida_rodede", "Duvaza Server", "Synchronization service for Duvaza file management system"};

TEST(ServiceUnitTest, RunsTheExecutableWithoutArgumentsFromItsFolder) {
    // ExecStart names the quoted path with no arguments, and WorkingDirectory is the folder that
    // holds the executable; every other line is expected exactly as written here.
    EXPECT_EQ(UnitFileText(config, "/opt/duvaza/durida_rodede"),
              "# Synchronization service for Duvaza file management system\n"
              "[Unit]\n"
              "Description=Duvaza Server\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/duvaza/durida_rodede\"\n"
              "WorkingDirectory=/opt/duvaza\n"
              "Restart=on-failure\n"
              "RestartSec=10\n"
              "NoNewPrivileges=yes\n"
              "PrivateTmp=yes\n"
              "ProtectSystem=full\n"
              "UMask=0027\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST(ServiceUnitTest, PathsAreWrittenSoThatSystemdReadsThemBack) {
    struct Case {
        std::string executable;
        std::string execStart;         // "" when no unit can be written
        std::string workingDirectory;
    };
    // A "%" is doubled in both settings. A quote or backslash gets a backslash only inside the
    // quoted ExecStart word, while WorkingDirectory takes it as it is. A CR or LF in the path, a
    // relative path or an empty path each give empty text instead of a unit.
    const Case cases[] = {
        // Blanks stay inside one quoted word; "%" would start a specifier.
        {"/srv/my files/durida_rodede", "ExecStart=\"/srv/my files/durida_rodede\"\n",
         "WorkingDirectory=/srv/my files\n"},
        {"/srv/100%/durida_rodede", "ExecStart=\"/srv/100%%/durida_rodede\"\n", "WorkingDirectory=/srv/100%%\n"},
        {"/srv/a\"b\\c/durida_rodede", "ExecStart=\"/srv/a\\\"b\\\\c/durida_rodede\"\n",
         "WorkingDirectory=/srv/a\"b\\c\n"},
        // A line break would end the setting and start another one.
        {"/srv/a\nExecStartPre=/bin/evil/durida_rodede", "", ""},
        {"/srv/a\rb/durida_rodede", "", ""},
        {"relative/durida_rodede", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const std::string text = UnitFileText(config, c.executable);
        if (c.execStart.empty()) {
            EXPECT_EQ(text, "") << c.executable;
            continue;
        }
        // Searching with a leading newline makes each setting count only at the start of a line,
        // not as text inside another value.
        EXPECT_NE(text.find("\n" + c.execStart), std::string::npos) << text;
        EXPECT_NE(text.find("\n" + c.workingDirectory), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace duvaza::service
