#pragma once
// Where the user's own LM Studio, Ollama and KoboldCpp are: the installed scan that detection
// runs on the blocking pool, and the folders that starting, stopping and model loading search
// for `lms` and `ollama`. It reads the environment, the file system and the desktop entries
// (the installed-programs list of this platform); it never writes and caches nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::models {

// The environment a lookup reads, taken afresh for each call (tests build their own).
struct DiscoveryEnv {
    std::optional<std::filesystem::path> home;       // HOME
    std::optional<std::string> path;                 // PATH
    std::optional<std::filesystem::path> data_home;  // XDG_DATA_HOME, else ~/.local/share
    std::vector<std::filesystem::path> data_dirs;    // XDG_DATA_DIRS, else /usr/local/share:/usr/share

    static DiscoveryEnv current();
};

// PATH split on ":", empty and relative entries left out.
std::vector<std::filesystem::path> path_dirs(const DiscoveryEnv& env);
// A regular file that may be executed.
bool is_program(const std::filesystem::path& path);
// Some PATH folder holds a program of that name.
bool path_has_program(const DiscoveryEnv& env, std::string_view name);

struct DesktopEntry {
    enum class Kind { NotFound, Found, FoundAt } kind = Kind::NotFound;
    std::filesystem::path location;  // FoundAt: the entry's absolute Path=
};

// Whether a display name matches `name`: lower-cased, it begins with the lower-cased name and
// the rest is empty or a space and a first word that is "version" or begins with a digit.
bool display_name_matches(std::string_view display_name, std::string_view name);
// The first applications/*.desktop entry, data home first, whose Name= matches `name`.
DesktopEntry desktop_entry_find(const DiscoveryEnv& env, std::string_view name);

std::vector<std::filesystem::path> lms_candidate_dirs(const DiscoveryEnv& env);
std::vector<std::filesystem::path> ollama_candidate_dirs(const DiscoveryEnv& env);
// The first of `dirs` holding a program named `name`.
std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& dirs, std::string_view name);
std::optional<std::filesystem::path> find_lms(const DiscoveryEnv& env);

struct InstalledScan {
    bool lmstudio = false;
    bool ollama = false;
    bool koboldcpp = false;
    bool lms = false;
};

// Whether the application's own KoboldCpp copy is installed (blocking).
using ManagedEngineTest = std::function<bool()>;

bool lmstudio_installed(const DiscoveryEnv& env);
bool ollama_installed(const DiscoveryEnv& env);
bool koboldcpp_present(const DiscoveryEnv& env, const ManagedEngineTest& managed);
InstalledScan installed_scan(const DiscoveryEnv& env, const ManagedEngineTest& managed);

}  // namespace ovik::models
