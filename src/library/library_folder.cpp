#include "library/library_folder.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kDbNames[] = {"ovik.db", "ovik.db-wal", "ovik.db-shm"};
constexpr const char* kContentFolders[] = {"blobs", "images"};
// Made by the step that first writes there; narrowed and tidied like the others.
constexpr const char* kLaterFolders[] = {"folder-backups"};

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes away group and other bits only: a mode is never widened.
void narrow(const fs::path& path, mode_t allowed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~allowed) != 0) ::chmod(path.c_str(), mode & allowed);
}

void make_private_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) throw Error(os_error_text(ec));
    }
    narrow(folder, kFolderMode);
}

// When this process started, in seconds since 1970 (from /proc); 0 when it cannot be told.
std::int64_t process_started_at() {
    std::ifstream stat_file("/proc/self/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return 0;
    // Field 22 (starttime, in clock ticks after boot) counts from the field after the name,
    // which ends at the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) ticks = std::stoull(field);
    std::ifstream boot_file("/proc/stat");
    long long boot = 0;
    for (std::string key; boot_file >> key;) {
        if (key == "btime") {
            boot_file >> boot;
            break;
        }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot <= 0 || hz <= 0) return 0;
    return boot + static_cast<std::int64_t>(ticks / static_cast<unsigned long long>(hz));
}

// The process id in a temporary's name ("{target}.{pid}.{seq}.tmp"), known to match.
pid_t temp_pid(const std::string& name) {
    std::string_view rest(name);
    rest.remove_suffix(4);
    rest = rest.substr(0, rest.rfind('.'));
    return static_cast<pid_t>(std::stoll(std::string(rest.substr(rest.rfind('.') + 1))));
}

// A temporary of another process that has ended, or (its id since taken by another process)
// last written before this one started.
void remove_if_stale(const fs::directory_entry& entry, std::int64_t started_at) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !is_stale_temp_name(name)) return;
    const bool writer_gone = ::kill(temp_pid(name), 0) != 0 && errno == ESRCH;
    struct stat st {};
    if (!writer_gone && (::lstat(entry.path().c_str(), &st) != 0 || st.st_mtime >= started_at)) return;
    fs::remove(entry.path(), ec);
}

// The folder's own files: stale temporaries removed, the rest (and sub-folders) narrowed.
void tidy_tree(const fs::path& folder, std::int64_t started_at) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec)) continue;
        if (it->is_directory(kind_ec)) {
            narrow(it->path(), kFolderMode);
        } else if (it->is_regular_file(kind_ec)) {
            remove_if_stale(*it, started_at);
            narrow(it->path(), kFileMode);
        }
    }
}

}  // namespace

bool is_stale_temp_name(const std::string& name) {
    // "{target}.{pid}.{seq}.tmp": the last three dot-separated parts.
    std::string_view rest(name);
    if (!rest.ends_with(".tmp")) return false;
    rest.remove_suffix(4);
    const auto seq_dot = rest.rfind('.');
    if (seq_dot == std::string_view::npos || !all_digits(rest.substr(seq_dot + 1))) return false;
    rest = rest.substr(0, seq_dot);
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return false;
    const std::string_view pid = rest.substr(pid_dot + 1);
    if (!all_digits(pid) || pid.size() > 10) return false;
    // This process's own temporaries may belong to a write still under way.
    return std::stoull(std::string(pid)) != static_cast<unsigned long long>(::getpid());
}

void library_folder_prepare(const std::string& folder) {
    const fs::path root(folder);
    make_private_folder(root);
    const std::int64_t started_at = process_started_at();
    for (const char* name : kContentFolders) {
        try {
            make_private_folder(root / name);
        } catch (const std::exception&) {
            // The save that needs the folder reports why it cannot be made.
        }
        tidy_tree(root / name, started_at);
    }
    for (const char* name : kLaterFolders) {
        narrow(root / name, kFolderMode);
        tidy_tree(root / name, started_at);
    }
    remove_stale_temps(folder);
    library_db_files_narrow(folder);
}

void remove_stale_temps(const std::string& folder) {
    const std::int64_t started_at = process_started_at();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) remove_if_stale(entry, started_at);
}

void library_db_files_narrow(const std::string& folder) {
    for (const char* name : kDbNames) narrow(fs::path(folder) / name, kFileMode);
}

}  // namespace ovik::library
