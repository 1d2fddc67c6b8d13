/*
 * Finds the folders that models may live in and decides whether a given path belongs to them.
 * models_dir_resolve gathers the chosen, default and LM Studio folders into a ModelFolders, and
 * confine_new turns those into canonical roots plus at most one excluded folder. confine_check
 * then tests a path against that result. Folders that are missing or settings that cannot be used
 * give an empty value or a fallback instead of an exception.
 */
#include "models/model_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/canonical_path.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/gguf_names.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::models {
namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    return s.str();
}

std::optional<fs::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return fs::path(h);
}

}  // namespace

fs::path default_models_dir() { return platform::app_data_dir() / "models"; }
fs::path koboldcpp_engines_dir() { return platform::app_data_dir() / "engines" / "koboldcpp"; }

std::optional<fs::path> lmstudio_home() {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return lmstudio_home_in(*home);
}

std::optional<fs::path> lmstudio_home_in(const fs::path& home_path) {
    const fs::path* home = &home_path;
    // An unreadable pointer file, bad UTF-8, a relative path or a folder that is gone all fall
    // through to the two usual places below.
    if (auto text = read_text(*home / ".lmstudio-home-pointer"); text && core::valid_utf8(*text)) {
        std::string_view t = core::trim_unicode_space(*text);
        while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
        const fs::path p{std::string(t)};
        if (p.is_absolute() && is_dir(p)) return p;
    }
    if (is_dir(*home / ".lmstudio")) return *home / ".lmstudio";
    if (is_dir(*home / ".cache/lm-studio")) return *home / ".cache/lm-studio";
    return std::nullopt;
}

std::optional<fs::path> lmstudio_models_dir(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    fs::path candidate = *home / "models";
    if (auto text = read_text(*home / "settings.json")) {
        // When the key is repeated, the later value counts.
        const auto j = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
        if (j.is_object()) {
            auto it = j.find("downloadsFolder");
            if (it != j.end() && it->is_string()) {
                const fs::path p{std::string(core::trim_unicode_space(it->get_ref<const std::string&>()))};
                // A relative value is ignored and "models" stays. An absolute one replaces it for
                // good: if that folder does not exist, the result is nothing, not "models".
                if (p.is_absolute()) candidate = p;
            }
        }
    }
    if (!is_dir(candidate)) return std::nullopt;
    return candidate;
}

ModelFolders models_dir_resolve(const std::optional<std::string>& setting, const fs::path& default_dir,
                                const std::optional<fs::path>& home) {
    ModelFolders f;
    f.default_dir = default_dir;
    if (setting) {
        const fs::path p{std::string(core::trim_unicode_space(core::utf8_lossy(*setting)))};
        // A relative or blank setting leaves `chosen` empty, as if none were set. Existence is not
        // tested here; the download does that and fails with "nofolder".
        if (p.is_absolute()) f.chosen = p;
    }
    f.lmstudio = lmstudio_models_dir(home);
    return f;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
    try {
        return core::canonical_path(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool path_equals(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Compares whole components, so /m/ab does not lie under /m/a, though a plain text prefix would
// match. A path equal to the root counts as under it. Both sides must be canonical, because ".."
// and links are not resolved here.
bool path_lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Confine confine_new(const ModelFolders& folders) {
    Confine c;
    std::optional<fs::path> chosen = folders.chosen ? canonical_of(*folders.chosen) : std::nullopt;
    if (folders.lmstudio) {
        auto lm = canonical_of(*folders.lmstudio);
        // When the user chose the LM Studio folder itself, it is not excluded; otherwise every
        // file in the chosen folder would be refused.
        if (lm && !(chosen && path_equals(*lm, *chosen))) c.excluded = lm;
    }
    // A folder that cannot be resolved is left out of the roots; with no roots at all,
    // confine_check refuses every path.
    if (chosen) c.roots.push_back(*chosen);
    if (auto d = canonical_of(folders.default_dir)) c.roots.push_back(*d);
    return c;
}

std::optional<fs::path> confine_check(const Confine& confine, const fs::path& path) {
    // Resolved first, so a link inside a root that points elsewhere is judged by its target, as is
    // the extension. The exclusion is tested before the roots and wins where they overlap. The
    // canonical path is returned, so the caller can use the very path that was checked.
    auto canon = canonical_of(path);
    if (!canon) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*canon, ec) || !has_gguf_extension(canon->filename().string())) return std::nullopt;
    if (confine.excluded && path_lies_under(*canon, *confine.excluded)) return std::nullopt;
    for (const auto& root : confine.roots)
        if (path_lies_under(*canon, root)) return canon;
    return std::nullopt;
}

// Invalid UTF-8 is replaced, so for such names the text no longer matches the file on disk.
std::string path_text(const fs::path& path) { return core::utf8_lossy(path.string()); }

}  // namespace ovik::models
