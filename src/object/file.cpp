// The file store: folders, version files and thumbnails of objects, and the
// removal of versions that fell out of the retention count.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "object/object.h"
#include "tools/files.h"
#include "tools/syserr.h"

namespace duvaza::object {

namespace {

// The fewest versions kept: the one just stored and the one before it.
constexpr uint64_t minVersionsKept = 2;

}  // namespace

std::string GetFolderPath(uint64_t objectId) {
    return tools::JoinPath(config::File.Paths.Files, std::to_string(objectId / 1000));
}

std::string GetFilePath(uint64_t objectId, int64_t version) {
    return tools::JoinPath(GetFolderPath(objectId), std::to_string(objectId) + "_" + std::to_string(version));
}

std::string GetThumbnailPath(uint64_t objectId) {
    return tools::JoinPath(config::File.Paths.Thumbnails, std::to_string(objectId) + ".webp");
}

bool getFileVersionState(uint64_t objectId, int64_t version) {
    // A failing check counts as missing.
    auto [exists, err] = tools::Exists(GetFilePath(objectId, version));
    return exists && !err;
}

Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return tools::sysError("remove", path, errno);
    return Error();
}

void CleanUpVersions(uint64_t objectId, int64_t currentVersion) {
    uint64_t count = config::GetUint64("cleanObjectsVersionCount");
    if (count < minVersionsKept) count = minVersionsKept;
    // Nothing has fallen out of the count yet; also keeps the subtraction
    // below from overflowing.
    if (currentVersion < 1 || static_cast<uint64_t>(currentVersion) <= count) return;

    for (int64_t version = currentVersion - static_cast<int64_t>(count);
         version >= 1 && getFileVersionState(objectId, version); --version) {
        std::string path = GetFilePath(objectId, version);
        if (Error err = removeFile(path)) {
            log::Error(0, log::srcApp, "could not delete file '" + path + "' during version clean up", err);
            return;
        }
    }
}

}  // namespace duvaza::object
