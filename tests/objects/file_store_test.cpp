/*
 * Covers how the object store names paths on disk and how old file versions are pruned. The folder
 * is the object id divided by 1000, for example 123456 goes to 123. A version file is named
 * id_version, and a thumbnail is id.webp. A trailing slash on the files root is not doubled.
 * CleanUpVersions reads its count from the config store, so each case writes the setting, commits
 * it and rereads it before running the cleanup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "object/object.h"
#include "objects/objects_fixture.h"

namespace duvaza::objects_test {
namespace {

TEST(ObjectStorePathsTest, FolderVersionAndThumbnailNames) {
    // config::File is global, so the paths are saved here and put back at the end for the tests
    // that follow.
    const config::PathsConfig saved = config::File.Paths;
    config::File.Paths.Files = "/srv/store/files/";
    config::File.Paths.Thumbnails = "/srv/store/thumbs";
    struct Case {
        uint64_t id;
        int64_t version;
        std::string folder, file, thumbnail;
    };
    const std::vector<Case> cases = {
        {0, 1, "/srv/store/files/0", "/srv/store/files/0/0_1", "/srv/store/thumbs/0.webp"},
        {999, 1, "/srv/store/files/0", "/srv/store/files/0/999_1", "/srv/store/thumbs/999.webp"},
        {1000, 12, "/srv/store/files/1", "/srv/store/files/1/1000_12", "/srv/store/thumbs/1000.webp"},
        {1234, 3, "/srv/store/files/1", "/srv/store/files/1/1234_3", "/srv/store/thumbs/1234.webp"},
        {123456, 2, "/srv/store/files/123", "/srv/store/files/123/123456_2", "/srv/store/thumbs/123456.webp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(object::GetFolderPath(c.id), c.folder) << c.id;
        EXPECT_EQ(object::GetFilePath(c.id, c.version), c.file) << c.id;
        EXPECT_EQ(object::GetThumbnailPath(c.id), c.thumbnail) << c.id;
    }
    config::File.Paths = saved;
}

class VersionCleanUpTest : public ObjectStoreDb {
protected:
    // Id 1234 lives in folder 1, so every version file is 1/1234_<version>.
    static constexpr uint64_t objectId = 1234;

    // Probes versions 1 to 20, which covers every case below.
    std::set<int64_t> versionsOnDisk() {
        std::set<int64_t> out;
        for (int64_t v = 1; v <= 20; ++v)
            if (object::getFileVersionState(objectId, v)) out.insert(v);
        return out;
    }
};

// A count below 2 is raised to 2, and the newest versions up to that count are kept. Below them,
// files are removed downward until a version is missing. For example, with count 3, current 7 and
// {1,2,4,5,6,7}: versions 7, 6 and 5 stay, 4 is removed, 3 is missing so the cleanup stops, and 1
// and 2 remain.
TEST_F(VersionCleanUpTest, RemovesTheVersionsBeyondTheCountDownToTheFirstMissingOne) {
    struct Case {
        std::string name;
        uint64_t keep;  // the stored setting
        std::set<int64_t> present;
        int64_t current;
        std::set<int64_t> left;
    };
    const std::vector<Case> cases = {
        {"all older versions present", 3, {1, 2, 3, 4, 5, 6, 7}, 7, {5, 6, 7}},
        {"older ones removed before", 3, {4, 5, 6, 7}, 7, {5, 6, 7}},
        {"stops at the first missing version", 3, {1, 2, 4, 5, 6, 7}, 7, {1, 2, 5, 6, 7}},
        {"nothing fell out of the count yet", 3, {1, 2}, 2, {1, 2}},
        {"a count below 2 keeps two", 1, {1, 2, 3, 4}, 4, {3, 4}},
        {"a count of 0 keeps two", 0, {1, 2, 3}, 3, {2, 3}},
        {"a larger count", 5, {1, 2, 3, 4, 5, 6, 7}, 7, {3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping the whole files tree keeps one case's files out of the next.
        std::filesystem::remove_all(config::File.Paths.Files);
        for (int64_t v : c.present) touch(object::GetFilePath(objectId, v));
        // The count is committed and reread into the store, then a new transaction is opened for
        // the fixture's helpers.
        exec("UPDATE config SET value = ? WHERE name = 'cleanObjectsVersionCount'", {std::to_string(c.keep)});
        commit();
        ASSERT_FALSE(config::ReadFromDb());
        begin();

        object::CleanUpVersions(objectId, c.current);
        EXPECT_EQ(versionsOnDisk(), c.left);
    }
}

// Version 4 cannot be removed, so the cleanup stops there: 1 to 3 are never reached and all seven
// versions remain. Exactly one application log entry is written.
TEST_F(VersionCleanUpTest, AFailingRemovalIsLoggedAndEndsTheCleanUp) {
    for (int64_t v : {1, 2, 3, 5, 6, 7}) touch(object::GetFilePath(objectId, v));
    // A non-empty directory where version 4 should be cannot be removed as a file.
    const std::string blocked = object::GetFilePath(objectId, 4);
    // A file inside makes version 4's path a non-empty directory.
    touch(blocked + "/inside");

    object::CleanUpVersions(objectId, 7);

    EXPECT_EQ(versionsOnDisk(), (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    auto messages = logMessages(log::srcApp);
    ASSERT_EQ(messages.size(), 1u);
    const std::string prefix = "could not delete file '" + blocked + "' during version clean up, remove " + blocked;
    EXPECT_EQ(messages[0].substr(0, prefix.size()), prefix) << messages[0];
}

}  // namespace
}  // namespace duvaza::objects_test
