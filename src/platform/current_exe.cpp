#include "platform/current_exe.hpp"

#include <filesystem>

namespace ovik::platform {

std::optional<std::string> current_exe_text() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path.string();
}

}  // namespace ovik::platform
