#include "platform/bridge_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/error.hpp"

namespace ovik::platform {
namespace {

void make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return;
    make_private_dirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno);
}

}  // namespace

std::string bridge_line(std::uint16_t port, const std::string& token) {
    nlohmann::ordered_json j;
    j["port"] = port;
    j["token"] = token;
    return j.dump();
}

void write_bridge_file(const std::filesystem::path& path, const std::string& line) {
    make_private_dirs(path.parent_path());
    core::write_atomic(path.string(), std::string_view(line), 0600);
}

}  // namespace ovik::platform
