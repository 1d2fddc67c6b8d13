#include "models/local_apps/local_discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/path_facts.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "models/model_folders.hpp"

namespace fs = std::filesystem;

namespace ovik::models {
namespace {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct EntryFields {
    std::optional<std::string> name;
    std::optional<std::string> path;
};

// Name= and Path= of the [Desktop Entry] group (localised keys such as Name[de]= are not Name=).
EntryFields read_desktop_entry(const fs::path& file) {
    EntryFields out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    bool in_group = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view key = core::trim_unicode_space(std::string_view(line).substr(0, eq));
        const std::string value(core::trim_unicode_space(std::string_view(line).substr(eq + 1)));
        if (key == "Name" && !out.name) out.name = value;
        if (key == "Path" && !out.path) out.path = value;
    }
    return out;
}

std::vector<fs::path> split_dirs(const std::string& list) {
    std::vector<fs::path> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto colon = list.find(':', start);
        const std::string part = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty() && part.front() == '/') out.emplace_back(part);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

}  // namespace

DiscoveryEnv DiscoveryEnv::current() {
    DiscoveryEnv env;
    if (auto h = env_var("HOME")) env.home = fs::path(*h);
    env.path = env_var("PATH");
    if (auto d = env_var("XDG_DATA_HOME"); d && d->front() == '/')
        env.data_home = fs::path(*d);
    else if (env.home)
        env.data_home = *env.home / ".local/share";
    auto dirs = split_dirs(env_var("XDG_DATA_DIRS").value_or(""));
    env.data_dirs = dirs.empty() ? std::vector<fs::path>{"/usr/local/share", "/usr/share"} : std::move(dirs);
    return env;
}

std::vector<fs::path> path_dirs(const DiscoveryEnv& env) {
    if (!env.path) return {};
    return split_dirs(*env.path);
}

bool is_program(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool path_has_program(const DiscoveryEnv& env, std::string_view name) {
    return find_program(path_dirs(env), name).has_value();
}

std::optional<fs::path> find_program(const std::vector<fs::path>& dirs, std::string_view name) {
    for (const auto& d : dirs) {
        fs::path candidate = d / std::string(name);
        if (is_program(candidate)) return candidate;
    }
    return std::nullopt;
}

bool display_name_matches(std::string_view display_name, std::string_view name) {
    if (!core::valid_utf8(display_name)) return false;
    const std::string shown = core::unicode_lower(core::trim_unicode_space(display_name));
    const std::string wanted = core::unicode_lower(name);
    if (!std::string_view(shown).starts_with(wanted)) return false;
    std::string_view rest = std::string_view(shown).substr(wanted.size());
    if (rest.empty()) return true;
    if (rest.front() != ' ') return false;
    rest = core::trim_unicode_space(rest);
    const std::string_view word = rest.substr(0, rest.find(' '));
    return word == "version" || (!word.empty() && is_ascii_digit(word.front()));
}

DesktopEntry desktop_entry_find(const DiscoveryEnv& env, std::string_view name) {
    std::vector<fs::path> roots;
    if (env.data_home) roots.push_back(*env.data_home);
    roots.insert(roots.end(), env.data_dirs.begin(), env.data_dirs.end());
    for (const auto& root : roots) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(root / "applications", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".desktop") files.push_back(it->path());
        // Directory order is arbitrary here; name order makes the first match stable.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const EntryFields e = read_desktop_entry(f);
            if (!e.name || !display_name_matches(*e.name, name)) continue;
            DesktopEntry found;
            found.kind = DesktopEntry::Kind::Found;
            if (e.path && !e.path->empty() && e.path->front() == '/') {
                found.kind = DesktopEntry::Kind::FoundAt;
                found.location = *e.path;
            }
            return found;
        }
    }
    return {};
}

std::vector<fs::path> lms_candidate_dirs(const DiscoveryEnv& env) {
    std::vector<fs::path> out;
    if (env.home) {
        if (auto home = lmstudio_home_in(*env.home)) out.push_back(*home / "bin");
        out.push_back(*env.home / ".lmstudio/bin");
        out.push_back(*env.home / ".cache/lm-studio/bin");
    }
    for (auto& d : path_dirs(env)) out.push_back(std::move(d));
    return out;
}

std::vector<fs::path> ollama_candidate_dirs(const DiscoveryEnv& env) {
    std::vector<fs::path> out;
    const DesktopEntry entry = desktop_entry_find(env, "Ollama");
    if (entry.kind == DesktopEntry::Kind::FoundAt) out.push_back(entry.location);
    for (auto& d : path_dirs(env)) out.push_back(std::move(d));
    return out;
}

std::optional<fs::path> find_lms(const DiscoveryEnv& env) { return find_program(lms_candidate_dirs(env), "lms"); }

bool lmstudio_installed(const DiscoveryEnv& env) {
    if (env.home)
        for (const char* rel : {".lmstudio/bin/lms", ".cache/lm-studio/bin/lms"})
            if (core::entry_exists(*env.home / rel)) return true;
    if (path_has_program(env, "lms")) return true;
    return desktop_entry_find(env, "LM Studio").kind != DesktopEntry::Kind::NotFound;
}

bool ollama_installed(const DiscoveryEnv& env) {
    if (path_has_program(env, "ollama")) return true;
    return desktop_entry_find(env, "Ollama").kind != DesktopEntry::Kind::NotFound;
}

bool koboldcpp_present(const DiscoveryEnv& env, const ManagedEngineTest& managed) {
    if (path_has_program(env, "koboldcpp")) return true;
    if (env.home) {
        std::error_code ec;
        for (fs::directory_iterator it(*env.home / "Downloads", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (core::valid_utf8(file) && core::unicode_lower(file).starts_with("koboldcpp-linux")) return true;
        }
    }
    return managed && managed();
}

InstalledScan installed_scan(const DiscoveryEnv& env, const ManagedEngineTest& managed) {
    InstalledScan s;
    s.lmstudio = lmstudio_installed(env);
    s.ollama = ollama_installed(env);
    s.koboldcpp = koboldcpp_present(env, managed);
    s.lms = find_lms(env).has_value();
    return s;
}

}  // namespace ovik::models
