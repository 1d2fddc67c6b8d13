#include "app/native_host.hpp"

#include <sys/stat.h>

#include <iostream>

#include "core/ascii.hpp"

namespace ovik::app {

bool is_native_host_launch(const std::vector<std::string>& args) {
    if (args.size() < 2) return false;
    const std::string& a1 = args[1];
    if (a1.size() >= 19 && core::ascii_lower(a1.substr(0, 19)) == "chrome-extension://") return true;
    if (args.size() != 3) return false;
    const std::string& a2 = args[2];
    if (a1.empty() || !core::ascii_lower(a1).ends_with(".json")) return false;
    const bool id_like = a2.find('@') != std::string::npos || (a2.starts_with('{') && a2.ends_with('}'));
    if (!id_like || a2.find('/') != std::string::npos || a2.find('\\') != std::string::npos) return false;
    struct stat st;
    return ::stat(a2.c_str(), &st) != 0;  // an add-on id names no existing file
}

bool native_host_main(const std::vector<std::string>& args) {
    if (!is_native_host_launch(args)) return false;
    // The card exchange with the browser extension is not part of this build yet: end the
    // host process without building the application.
    std::cerr << "native-messaging host mode is not available in this build\n";
    return true;
}

}  // namespace ovik::app
