#include "storage/review/card_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "core/error.hpp"

namespace ovik::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kReasons = {"blank", "too-short", "duplicate", "other-language", "unreadable",
                                                       "ai-trash"};
constexpr std::string_view kStateFile = "qel-review-state.jsonl";

bool same_path(const fs::path& a, const fs::path& b) {
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi)
        if (*ai != *bi) return false;
    return ai == a.end() && bi == b.end();
}

bool begins_with(const fs::path& path, const fs::path& folder) {
    auto pi = path.begin();
    for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi)
        if (pi == path.end() || *pi != *fi) return false;
    return true;
}

fs::path canonical_folder(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec)) throw Error("Not a folder: " + path);
    fs::path real = fs::canonical(path, ec);
    if (ec) throw_os_error(ec);
    return real;
}

fs::path path_inside(const fs::path& root, const std::string& rel) {
    const std::string refusal = "Not a path inside the folder: " + rel;
    if (rel.empty() || rel.front() == '/') throw Error(refusal);
    std::size_t at = 0;
    bool first = true;
    while (at <= rel.size()) {
        const std::size_t end = std::min(rel.find('/', at), rel.size());
        const std::string_view part(rel.data() + at, end - at);
        if (part == ".." || (first && part == ".")) throw Error(refusal);
        if (!part.empty()) first = false;
        at = end + 1;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) throw_os_error(ec);
    const fs::path real = fs::canonical(base / rel, ec);
    if (ec) throw_os_error(ec);
    if (!begins_with(real, base)) throw Error(refusal);
    return real;
}

void grant_check(FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& dir) {
    grants.load(db, vault);
    grants.granted_folder(dir);
}

[[noreturn]] void fail_removing(const std::string& target, int code) {
    ::unlink(target.c_str());
    throw_os_error(code);
}

void move_by_copy(const std::string& source, const std::string& target) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        if (errno == EEXIST) throw Error("exists");
        throw_os_error(errno);
    }
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        const int code = errno;
        ::close(out);
        fail_removing(target, code);
    }
    auto fail = [&](int code) {
        ::close(in);
        ::close(out);
        fail_removing(target, code);
    };
    std::uint64_t copied = 0;
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            done += w;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    if (::fsync(out) != 0) fail(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) fail(errno);
    ::close(in);
    ::close(out);
    if (copied != static_cast<std::uint64_t>(st.st_size)) {
        ::unlink(target.c_str());
        throw Error("the copy came out short");
    }
    if (::unlink(source.c_str()) != 0) fail_removing(target, errno);
}

}  // namespace

bool card_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext;
    for (char c : name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view known : {"json", "yaml", "yml", "byaf", "png", "jpg", "jpeg", "webp"})
        if (ext == known) return true;
    return false;
}

nlohmann::ordered_json review_list_dir(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string root,
                                       std::string rel, std::string skip) {
    grant_check(grants, db, vault, root);
    const fs::path base = canonical_folder(root);
    const fs::path folder = rel.empty() ? base : path_inside(base, rel);
    std::error_code ec;
    std::optional<fs::path> skipped;
    if (!skip.empty()) {
        fs::path s = fs::canonical(skip, ec);
        if (!ec) skipped = std::move(s);
    }
    const std::string prefix = rel.empty() ? "" : rel + "/";
    std::vector<std::string> dirs, files;
    fs::directory_iterator it(folder, ec);
    if (ec) throw_os_error(ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        std::error_code e2;
        if (fs::is_directory(entry, e2)) {
            if (skipped) {
                const fs::path real = fs::canonical(entry, e2);
                if (!e2 && same_path(real, *skipped)) continue;
            }
            dirs.push_back(prefix + name);
        } else if (card_file_name(name)) {
            files.push_back(prefix + name);
        }
    }
    if (ec) throw_os_error(ec);
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    nlohmann::ordered_json out;
    out["dirs"] = dirs;
    out["files"] = files;
    return out;
}

std::string review_move(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string root, std::string rel,
                        std::string dest, std::string reason, std::string name) {
    if (std::find(kReasons.begin(), kReasons.end(), reason) == kReasons.end())
        throw Error("Not a review folder: " + reason);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw Error("Not a file name: " + name);
    grant_check(grants, db, vault, root);
    grant_check(grants, db, vault, dest);
    const fs::path base = canonical_folder(root);
    const fs::path source = path_inside(base, rel);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) throw Error("Not a file: " + rel);
    const fs::path destination = canonical_folder(dest);
    if (same_path(destination, base)) throw Error("The destination can't be the folder being reviewed.");
    const fs::path folder = destination / reason;
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec);
    review_move_file(source.string(), (folder / name).string(), ::link);
    std::string shown = dest;
    if (shown.empty() || shown.back() != '/') shown += '/';
    return shown + reason + "/" + name;
}

void review_move_file(const std::string& source, const std::string& target,
                      const std::function<int(const char*, const char*)>& link) {
    if (link(source.c_str(), target.c_str()) == 0) {
        if (::unlink(source.c_str()) != 0) fail_removing(target, errno);
        return;
    }
    if (errno == EEXIST) throw Error("exists");
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) throw Error("exists");
    move_by_copy(source, target);
}

void review_append(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dest, std::string line) {
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
        throw Error("A state line can't hold a line break.");
    grant_check(grants, db, vault, dest);
    const fs::path folder = canonical_folder(dest);
    const std::string path = (folder / kStateFile).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error(errno);
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            throw_os_error(code);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace ovik::storage
