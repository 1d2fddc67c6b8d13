#include "platform/current_exe.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace ovik::platform {

std::optional<std::string> current_exe_text() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path.string();
}

std::optional<FileIdentity> current_exe_identity() {
    struct stat st{};
    if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace ovik::platform
