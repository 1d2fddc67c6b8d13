/*
 * Manages the login entry as a single file under the configuration folder, with the file itself as
 * the only state, so each query reads the disk again. Enabling rewrites the whole entry, passing
 * the program path through the Exec quoting; disabling deletes it. The free functions find the
 * configuration folder and the running executable, the two values the constructor takes.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {

Autostart::Autostart(fs::path config_dir, std::string program)
    : config_dir_(std::move(config_dir)), program_(std::move(program)) {}

fs::path Autostart::entry_path() const {
    return config_dir_ / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

bool Autostart::enabled() const {
    std::ifstream in(entry_path());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Accepts files with CRLF line ends, which would otherwise defeat the exact comparison
        // below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true") return false;
    }
    return true;
}

void Autostart::enable() const {
    const fs::path path = entry_path();
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(os_error_text(ec));
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Qel Vevu\nExec=" + desktop_exec_arg(program_) +
                              " --hidden\nX-GNOME-Autostart-enabled=true\n";
    core::write_atomic(path.string(), entry, 0644);
}

void Autostart::disable() const {
    std::error_code ec;
    // Removing a missing file sets no error, so disabling twice is fine.
    fs::remove(entry_path(), ec);
    if (ec) throw Error(os_error_text(ec));
}

fs::path config_home() {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    // An empty variable counts as unset.
    if (v != nullptr && *v != '\0') return v;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".config";
}

std::string current_exe() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // Empty when the link cannot be read.
    return ec ? std::string() : p.string();
}

std::string desktop_exec_arg(std::string_view arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs quotes too, or it would vanish from the command line.
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string exec;
    if (quote) exec.push_back('"');
    for (const char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
        if (c == '%') exec.push_back('%');
        exec.push_back(c);
    }
    if (quote) exec.push_back('"');
    // The file's own string escapes come on top of the Exec quoting.
    std::string out;
    // The two layers add up: a$b is first quoted as "a\$b", then written to the file as "a\\$b".
    for (const char c : exec) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace ovik::platform
