/*
 * Tests the file helpers in tools/files.h against a fresh temporary directory: existence checks,
 * directory creation, picking a free file name, copying, moving, hashing and path joining. Helpers
 * read a file's stat data and set both of its timestamps to an exact value with nanoseconds, so
 * the copy tests can tell whether the modification time was carried over. The move across file
 * systems needs /dev/shm on a separate device and is skipped otherwise.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/crypt.h"
#include "tools/files.h"
#include "unit/temp_dir.h"

namespace duvaza::tools {
namespace {

using testsupport::currentUmask;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A failed stat is recorded as a test failure but does not stop the test; the zeroed struct is
// returned.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

void setModTime(const std::string& path, time_t sec, long nsec) {
    // Access and modification time receive the same value. Flags 0 means a symbolic link is
    // followed.
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FilesTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(FilesTest, ExistsTellsMissingFromFailure) {
    writeFile(dir_.file("plain"), "x");
    struct Case {
        std::string path;
        bool exists;
        std::string error;  // empty: none
    };
    const std::vector<Case> cases = {
        {dir_.file("plain"), true, ""},
        {dir_.path(), true, ""},
        {dir_.file("missing"), false, ""},
        {dir_.file("missing/below"), false, ""},
        // A regular file where a directory is expected is no answer to the question.
        {dir_.file("plain/below"), false, "stat " + dir_.file("plain/below") + ": not a directory"},
    };
    for (const auto& c : cases) {
        auto [exists, err] = Exists(c.path);
        EXPECT_EQ(exists, c.exists) << c.path;
        EXPECT_EQ(err.message(), c.error) << c.path;
        // An error is set exactly when a message is expected, so an empty message always goes with
        // no error.
        EXPECT_EQ(bool(err), !c.error.empty()) << c.path;
    }
}

TEST_F(FilesTest, CheckCreateDirMakesParentsThatCanBeEntered) {
    const std::string deep = dir_.file("a/b/c");
    ASSERT_FALSE(CheckCreateDir(deep));
    for (const std::string& d : {dir_.file("a"), dir_.file("a/b"), deep}) {
        struct stat st = statOf(d);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        // The mode is 0770 masked by the process umask; with umask 022, for example, each level is
        // 0750.
        EXPECT_EQ(st.st_mode & 0777, 0770 & ~currentUmask()) << d;
    }
    // Usable: a file can be created inside.
    writeFile(deep + "/f", "x");
    EXPECT_EQ(readFile(deep + "/f"), "x");
    // Existing: nothing to do.
    EXPECT_FALSE(CheckCreateDir(deep));
}

TEST_F(FilesTest, CheckCreateDirReturnsTheErrorOfAPathUnderAFile) {
    writeFile(dir_.file("plain"), "x");
    Error err = CheckCreateDir(dir_.file("plain/sub"));
    EXPECT_EQ(err.message(), "stat " + dir_.file("plain/sub") + ": not a directory");
}

TEST_F(FilesTest, GetUniqueFilePathReturnsAFreeCandidateJoinedCleanly) {
    writeFile(dir_.file("4"), "taken");
    // 5 is the only candidate of 5..6; a trailing separator in dst is cleaned away.
    for (int i = 0; i < 5; ++i) {
        // The path is only returned, not created, so each of the five calls again finds 5 free and
        // returns it, and the trailing slash of dst leaves no double slash.
        auto [path, err] = GetUniqueFilePath(dir_.path() + "/", 5, 6);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(path, dir_.file("5"));
    }
}

TEST_F(FilesTest, GetUniqueFilePathGivesUpAfterTenTakenCandidates) {
    for (const char* name : {"0", "1", "2"}) writeFile(dir_.file(name), "taken");
    // With 0, 1 and 2 all taken, no attempt can succeed. The count in the message shows that
    // attempts go beyond the three names in the range.
    auto [path, err] = GetUniqueFilePath(dir_.path(), 0, 3);
    EXPECT_EQ(err.message(), "could not find unique file path after 10 attempts");
    EXPECT_EQ(path, "");

    // A candidate that cannot be looked at counts as taken too.
    auto [path2, err2] = GetUniqueFilePath(dir_.file("0"), 0, 1000);
    EXPECT_EQ(err2.message(), "could not find unique file path after 10 attempts");
}

TEST_F(FilesTest, FileCopyTruncatesAndCopiesTheModificationTimeOnRequest) {
    const std::string src = dir_.file("src"), dst = dir_.file("dst");
    // A non-uniform byte pattern makes a skipped, repeated or reordered chunk show up. The 300 KiB
    // of 'z' already in dst is longer than the source, so exact equality proves truncation.
    std::string content(200 * 1024 + 7, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    writeFile(src, content);
    setModTime(src, 1000000000, 123456789);
    writeFile(dst, std::string(300 * 1024, 'z'));

    ASSERT_FALSE(FileCopy(src, dst, true));
    // Times first: reading the content may update the access time.
    struct stat st = statOf(dst);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // The access time also comes from the source, not from the time of the copy.
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(readFile(dst), content);

    const std::string fresh = dir_.file("fresh");
    ASSERT_FALSE(FileCopy(src, fresh, false));
    EXPECT_EQ(readFile(fresh), content);
    st = statOf(fresh);
    // Without the flag the copy keeps its own creation time. A new destination gets 0666 masked by
    // the umask, not the source's mode.
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
}

TEST_F(FilesTest, FileCopyErrors) {
    // Missing source: nothing is created.
    Error err = FileCopy(dir_.file("missing"), dir_.file("dst"), false);
    EXPECT_EQ(err.message(), "open " + dir_.file("missing") + ": no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("dst")));

    // A directory opens but cannot be read: the half-made destination is removed.
    std::filesystem::create_directory(dir_.file("folder"));
    // Opening a directory for reading succeeds and only the first read fails with EISDIR, so the
    // destination has already been created and must then be removed.
    err = FileCopy(dir_.file("folder"), dir_.file("dst"), false);
    EXPECT_EQ(err.message(), "read " + dir_.file("folder") + ": is a directory");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("dst")));
}

TEST_F(FilesTest, FileMoveWithinAFileSystemRenames) {
    writeFile(dir_.file("a"), "content");
    ASSERT_FALSE(FileMove(dir_.file("a"), dir_.file("b"), false));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("a")));
    EXPECT_EQ(readFile(dir_.file("b")), "content");
}

TEST_F(FilesTest, FileMoveAcrossFileSystemsCopiesAndRemovesTheSource) {
    std::unique_ptr<TempDir> shm;
    try {
        shm = std::make_unique<TempDir>("/dev/shm");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no /dev/shm";
    }
    // On the same device FileMove would only rename, and the copy path this test is meant for
    // would not run.
    if (statOf(shm->path()).st_dev == statOf(dir_.path()).st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

    const std::string src = shm->file("upload"), dst = dir_.file("stored");
    writeFile(src, "file content on tmpfs");
    setModTime(src, 1200000000, 0);
    ASSERT_FALSE(FileMove(src, dst, true));
    EXPECT_FALSE(std::filesystem::exists(src));
    EXPECT_EQ(readFile(dst), "file content on tmpfs");
    EXPECT_EQ(statOf(dst).st_mtim.tv_sec, 1200000000);

    // The copy fails (a directory): the source stays, no destination appears.
    std::filesystem::create_directory(shm->file("folder"));
    // A true Error means the move failed. The source directory stays in place and no destination
    // is created.
    EXPECT_TRUE(FileMove(shm->file("folder"), dir_.file("folder"), false));
    EXPECT_TRUE(std::filesystem::is_directory(shm->file("folder")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("folder")));
}

TEST_F(FilesTest, GetFileHashStreamsTheWholeFile) {
    writeFile(dir_.file("abc"), "abc");
    auto [h, err] = GetFileHash(dir_.file("abc"));
    ASSERT_FALSE(err) << err.message();
    // These are the well-known SHA-256 digests of "abc" and of empty input, in lowercase hex.
    EXPECT_EQ(h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    writeFile(dir_.file("empty"), "");
    EXPECT_EQ(GetFileHash(dir_.file("empty")).first, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Larger than one read: every chunk counts.
    std::string big(1024 * 1024 + 3, 'q');
    // A single changed byte past 700000 alters the digest only if that middle chunk is really
    // read.
    big[700000] = 'Q';
    writeFile(dir_.file("big"), big);
    // The streamed digest must equal Hash of the same bytes held in memory.
    EXPECT_EQ(GetFileHash(dir_.file("big")).first, Hash(big));

    auto [none, missing] = GetFileHash(dir_.file("missing"));
    EXPECT_EQ(missing.message(), "open " + dir_.file("missing") + ": no such file or directory");
    EXPECT_EQ(none, "");
}

TEST(JoinPathTest, JoinsAndCleans) {
    struct Case {
        std::string a, b, joined;
    };
    // The result is cleaned lexically. Repeated separators collapse, "." parts disappear and ".."
    // removes the part before it. ".." at the root stays at the root, but a leading ".." of a
    // relative path is kept. Input that cleans to nothing becomes ".", while two empty inputs stay
    // empty.
    const std::vector<Case> cases = {
        {"a", "b", "a/b"},
        {"a/", "/b", "a/b"},
        {"/data//files/", "17", "/data/files/17"},
        {"./files", "./17", "files/17"},
        {"/x/./y", "../z", "/x/z"},
        {"/", "..", "/"},
        {"..", "a", "../a"},
        {"a/..", "", "."},
        {"", "b", "b"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << "'" << c.a << "' + '" << c.b << "'";
}

}  // namespace
}  // namespace duvaza::tools
