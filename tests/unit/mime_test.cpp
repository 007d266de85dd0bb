#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "unit/temp_dir.h"
#include "web/mime.h"

namespace duvaza::web {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

const std::string pngHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// The type of the file as sendFile tells it, through an open descriptor.
std::string typeOf(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    std::string t = typeOfFile(path, fd);
    ::close(fd);
    return t;
}

// Stored versions have no extension: their type is told by content and
// remembered per file identity, which a new content must change.
TEST(MimeTest, TypeOfFileByExtensionElseByContentOfThisVeryFile) {
    TempDir dir;
    const std::string version = dir.path() + "/12_3";
    writeFile(version, pngHead);
    EXPECT_EQ(typeOf(version), "image/png");
    EXPECT_EQ(typeOf(version), "image/png");  // remembered

    // Replaced by text (another size and time): told again, not remembered.
    ::unlink(version.c_str());
    writeFile(version, "plain words only\n");
    EXPECT_EQ(typeOf(version), "text/plain");

    // An extension wins over the content.
    const std::string page = dir.path() + "/page.html";
    writeFile(page, pngHead);
    EXPECT_EQ(typeOf(page), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace duvaza::web
