/*
 * Gives filesystem tests a uniquely named folder that lives as long as its TempFolder, helpers
 * that read, write and inspect files by string path, and a way to make a folder refuse changes. A
 * LockedFolder inside a TempFolder has to be destroyed first, so declare it after: while the lock
 * holds, the recursive removal fails, and its error is dropped.
 */
#pragma once
// A fresh folder per test, removed with everything in it afterwards.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace ovik::test {

class TempFolder {
public:
    explicit TempFolder(std::string parent = ::testing::TempDir()) {
        // "/tmp" and "/tmp/" both lead to "/tmp/ovik-db-XXXXXX"; an empty parent stays empty,
        // which makes the folder relative to the working directory.
        if (!parent.empty() && parent.back() != '/') parent += '/';
        std::string templ = parent + "ovik-db-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
        path_ = templ;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open already puts the stream in a failed state, so this check covers opening as
    // well as writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Without this check a missing file would look like an empty one.
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names directly inside `folder`.
inline std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Makes a folder refuse renames and deletions inside it: the immutable flag (works for root),
// else no write permission (works for anyone else). Undone on destruction.
class LockedFolder {
public:
    // Nothing is thrown when neither way of locking works, as on a filesystem without the flag
    // when run as root; a test has to ask locked() before relying on refusals.
    explicit LockedFolder(std::string path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                // The set call replaces the whole flag word, so the new bit is added to the flags
                // just read.
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            ::close(fd);
        }
        // Root bypasses permission bits, so the fallback would lock nothing for it. Mode 0555
        // still lets the folder be listed and entered.
        if (!immutable_ && ::geteuid() != 0) chmodded_ = ::chmod(path_.c_str(), 0555) == 0;
    }
    ~LockedFolder() {
        if (immutable_) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        }
        if (chmodded_) ::chmod(path_.c_str(), 0755);
    }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    bool locked() const { return immutable_ || chmodded_; }
    // What a deletion inside the folder now fails with.
    int refusal_errno() const { return immutable_ ? EPERM : EACCES; }

private:
    std::string path_;
    bool immutable_ = false, chmodded_ = false;
};

// A private folder per test, removed with everything in it afterwards.
using TempDir = TempFolder;

inline void put_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps permissions with setuid, setgid and sticky: 0100644
    // becomes 0644. A result of 0 can also mean that stat failed.
    return st.st_mode & 07777;
}

}  // namespace ovik::test
