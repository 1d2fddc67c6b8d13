/*
 * Deletes model files and engine version folders after checking that the path lies in an allowed
 * folder and that the server does not use it. Both functions run these checks before the first
 * deletion, so a refusal changes nothing on disk.
 */
#include "models/removal.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/canonical_path.hpp"
#include "core/error.hpp"
#include "models/gguf_names.hpp"

namespace fs = std::filesystem;

namespace ovik::models {

void gguf_remove(const ModelFolders& folders, const KcppServer& server, const std::string& file) {
    const Confine confine = confine_new(folders);
    const auto canon = confine_check(confine, file);
    if (!canon) throw Error("outside");

    std::vector<fs::path> collected;
    const auto split = gguf_split_name(path_text(canon->filename()));
    bool listed = false;
    if (split && canon->has_parent_path()) {
        std::error_code ec;
        fs::directory_iterator it(canon->parent_path(), ec);
        if (!ec) {
            listed = true;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                if (is_split_sibling(path_text(it->path().filename()), *split)) collected.push_back(it->path());
            }
        }
    }
    // An ordinary name, or a folder that cannot be listed, leaves just the named file.
    if (!listed) collected = {*canon};

    std::vector<fs::path> targets;
    // Each part passes the same check as the named file; one that fails is left in place.
    for (const auto& p : collected)
        if (auto c = confine_check(confine, p)) targets.push_back(*c);

    if (server.in_use(targets, PathTest::Equals)) throw Error("inuse");
    for (const auto& t : targets)
        if (::unlink(t.c_str()) != 0) throw_os_error(errno);

    // An owner and a repository folder emptied by this removal go too; a models folder never.
    auto is_confine_folder = [&](const fs::path& f) {
        for (const auto& r : confine.roots)
            if (path_equals(f, r)) return true;
        return confine.excluded && path_equals(f, *confine.excluded);
    };
    // For models/owner/repo/x.gguf this tries repo, then owner. rmdir removes only an empty
    // folder, so the first one with other files in it ends the loop without an error.
    fs::path folder = canon->parent_path();
    for (int i = 0; i < 2 && !folder.empty(); ++i) {
        if (is_confine_folder(folder) || ::rmdir(folder.c_str()) != 0) break;
        folder = folder.parent_path();
    }
}

void koboldcpp_remove(const fs::path& engines_dir, const KcppServer& server, const std::string& path) {
    const fs::path folders[] = {engines_dir};
    const auto version_dir = core::path_inside_folders(folders, path);
    if (!version_dir) throw Error("outside");
    // Tested with LiesUnder because the path is a folder, while gguf_remove compares exact files.
    if (server.in_use({*version_dir}, PathTest::LiesUnder)) throw Error("inuse");
    std::error_code ec;
    fs::remove_all(*version_dir, ec);
    if (ec) throw_os_error(ec);
}

}  // namespace ovik::models
