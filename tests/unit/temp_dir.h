#pragma once
// A fresh directory for one test, removed with everything in it afterwards,
// and helpers that write, read and look at files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

class TempDir {
public:
    explicit TempDir(const std::string& parent = "/tmp") {
        std::string pattern = parent + "/durida_XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a directory under " + parent);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The process's file mode creation mask.
inline mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The size of the largest file in dir; 0 when there is none.
inline uint64_t largestFileIn(const std::string& dir) {
    uint64_t largest = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeErr;
        uint64_t size = std::filesystem::file_size(it->path(), sizeErr);
        if (!sizeErr && size > largest) largest = size;
    }
    return largest;
}

// The permission bits of what path names.
inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

}  // namespace testsupport
