/*
 * Gives a test a uniquely named folder under gtest's temporary directory for as long as a
 * ScratchDir lives. Paths built with its `/` go to put_file and file_text, which work in binary
 * mode so bytes come back as written.
 */
#pragma once
// A fresh folder per test, removed with everything in it, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace ovik::test {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string templ = ::testing::TempDir();
        if (templ.empty() || templ.back() != '/') templ += '/';
        templ += "ovik-test-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // mkdtemp has replaced the X's inside `templ` itself, so it now names a real folder, which
        // canonical requires; the stored path is absolute and free of symlinks.
        path_ = fs::canonical(templ);
    }
    ~ScratchDir() {
        // With an error code, a failed removal cannot throw out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void put_file(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ovik::test
