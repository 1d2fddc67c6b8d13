/*
 * Scans the disk for engines and models and shapes the result as JSON for the page.
 * koboldcpp_scan_installed walks each models folder, joins the parts of split models into one
 * entry, drops files already listed by their canonical path and sorts by name. The order of the
 * folders matters, since the first one to reach a file is the one it is shown under. Folders that
 * cannot be read are skipped and unknown sizes become 0, so a partly readable disk still gives a
 * list.
 */
#include "models/installed_engines.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "models/gguf_names.hpp"

namespace fs = std::filesystem;

namespace ovik::models {
namespace {

// Uses the error-code form, so a file that vanishes during the scan counts as 0 bytes instead of
// throwing.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

struct SplitPart {
    std::uint32_t part;
    fs::path path;
};

// Collects the model files of one walked folder, depth first.
std::vector<fs::path> walk(const fs::path& top) {
    std::vector<fs::path> found;
    // Each folder carries its depth below the top, which is 0. Folders at depth 3 are still read,
    // but their subfolders are not added.
    std::vector<std::pair<fs::path, int>> stack{{top, 0}};
    std::size_t popped = 0;
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        // Unreadable folders count as well. At the limit the walk ends and returns what it has
        // found so far.
        if (++popped > kMaxWalkedFolders) break;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            std::error_code sec;
            // symlink_status does not follow links, so a linked folder is not entered and a link
            // cannot lead the walk in circles. A link falls through to the name test below like a
            // file.
            if (entry.symlink_status(sec).type() == fs::file_type::directory) {
                // Hidden folders are skipped, but the top folder itself is not tested.
                if (depth < kMaxWalkDepth && !name.starts_with(".")) stack.emplace_back(entry.path(), depth + 1);
                continue;
            }
            std::string lower = name;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // Lowered first so that "mmproj" is recognised in any ASCII case; files with it
            // anywhere in their name are left out.
            if (has_gguf_extension(name) && lower.find("mmproj") == std::string::npos) found.push_back(entry.path());
        }
    }
    return found;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const KcppEngine& e) {
    j = nlohmann::ordered_json::object();
    j["version"] = e.version;
    j["path"] = e.path;
    j["bytes"] = e.bytes;
}

void to_json(nlohmann::ordered_json& j, const KcppModel& m) {
    j = nlohmann::ordered_json::object();
    j["file"] = m.file;
    j["name"] = m.name;
    j["folder"] = m.folder;
    j["bytes"] = m.bytes;
    j["removable"] = m.removable;
}

void to_json(nlohmann::ordered_json& j, const KcppInstalled& i) {
    j = nlohmann::ordered_json::object();
    j["supported"] = true;
    j["engines"] = i.engines;
    j["models"] = i.models;
    // An unset folder leaves its key out instead of writing null.
    if (i.chosen_dir) j["chosenDir"] = *i.chosen_dir;
    j["defaultDir"] = i.default_dir;
    if (i.lmstudio_dir) j["lmstudioDir"] = *i.lmstudio_dir;
}

// Keys compare as number lists, so "1.100" ({1, 100}) ranks above "1.99" ({1, 99}), which plain
// text order would reverse. A key that continues another ranks above it: "1.9.1" over "1.9". Empty
// text gives {0}.
std::vector<std::uint64_t> version_key(std::string_view v) {
    std::vector<std::uint64_t> key;
    std::size_t start = 0;
    for (;;) {
        const auto end = v.find_first_of(".-", start);
        const std::string_view piece =
            v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::uint64_t n = 0;
        bool overflow = false;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tested before the multiplication, since n * 10 + d fits only while n is at most
            // (UINT64_MAX - d) / 10. The flag stays set for the rest of the piece.
            if (n > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) n = n * 10 + d;
        }
        key.push_back(overflow ? 0 : n);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return key;
}

std::vector<KcppEngine> koboldcpp_engines_list(const fs::path& engines_dir) {
    std::vector<KcppEngine> out;
    std::error_code ec;
    fs::directory_iterator it(engines_dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!fs::is_directory(it->path(), dec)) continue;  // a link to a folder counts
        std::error_code vec;
        fs::directory_iterator inner(it->path(), vec);
        if (vec) continue;
        for (; inner != fs::directory_iterator(); inner.increment(vec)) {
            if (vec) break;
            const std::string name = inner->path().filename().string();
            // The first matching entry in directory order stands for the version, whose text is
            // the folder's name. A folder with no match gives no engine.
            if (!name.starts_with("koboldcpp") || name.ends_with(".part")) continue;
            out.push_back(
                {path_text(it->path().filename()), path_text(inner->path()), file_size_or_zero(inner->path())});
            break;
        }
    }
    // The arguments are swapped to put the highest version first; KcppServer::start relies on this
    // and takes the front entry.
    std::stable_sort(out.begin(), out.end(), [](const KcppEngine& a, const KcppEngine& b) {
        return version_key(b.version) < version_key(a.version);
    });
    return out;
}

KcppInstalled koboldcpp_scan_installed(const ModelFolders& folders, const fs::path& engines_dir) {
    KcppInstalled result;
    result.engines = koboldcpp_engines_list(engines_dir);
    const Confine confine = confine_new(folders);

    std::vector<fs::path> to_walk;
    // The chosen folder goes first, so it wins when a file can be reached through several of them.
    if (folders.chosen) to_walk.push_back(*folders.chosen);
    to_walk.push_back(folders.default_dir);
    if (folders.lmstudio) to_walk.push_back(*folders.lmstudio);

    std::set<fs::path> walked;
    std::set<fs::path> listed;
    for (const fs::path& folder : to_walk) {
        const auto canon = canonical_of(folder);
        // A folder that does not resolve is skipped, and two settings that lead to the same place
        // are walked once.
        if (!canon || !walked.insert(*canon).second) continue;
        const std::string folder_text = path_text(folder);

        std::vector<std::pair<fs::path, std::uint64_t>> models;  // path as found, size
        using SetKey = std::tuple<fs::path, std::string, std::uint32_t>;
        // Remembers the order in which sets were found, since the map iterates by key.
        std::vector<SetKey> set_order;
        std::map<SetKey, std::vector<SplitPart>> sets;
        for (const fs::path& file : walk(folder)) {
            if (auto split = gguf_split_name(path_text(file.filename()))) {
                // The parent folder is in the key so that parts from different folders never make
                // up one model. The lowered prefix lets "Model-00001-of-00002.gguf" and
                // "model-00002-of-00002.gguf" join.
                SetKey key{file.parent_path(), unicode_lower(split->prefix), split->count};
                auto [it, inserted] = sets.try_emplace(key);
                if (inserted) set_order.push_back(key);
                it->second.push_back({split->part, file});
            } else {
                models.emplace_back(file, file_size_or_zero(file));
            }
        }
        for (const SetKey& key : set_order) {
            auto& parts = sets[key];
            // Sorting by path within a part number makes the choice among duplicates below fixed:
            // unique keeps the first path.
            std::stable_sort(parts.begin(), parts.end(), [](const SplitPart& a, const SplitPart& b) {
                return std::tie(a.part, a.path) < std::tie(b.part, b.path);
            });
            parts.erase(std::unique(parts.begin(), parts.end(),
                                    [](const SplitPart& a, const SplitPart& b) { return a.part == b.part; }),
                        parts.end());
            // With a count of 3, parts 1 and 2 alone are too few and the set is not listed.
            // front() is valid because every set received a part when its key was made.
            if (parts.size() != std::get<2>(key) || parts.front().part != 1) continue;
            std::uint64_t bytes = 0;
            for (const auto& p : parts) bytes += file_size_or_zero(p.path);
            // The whole set appears as its first part, with the size of all parts together.
            models.emplace_back(parts.front().path, bytes);
        }
        for (const auto& [file, bytes] : models) {
            const auto canon_file = canonical_of(file);
            // The same file reached through a link or an overlapping folder is listed once, under
            // the path found first.
            if (!canon_file || !listed.insert(*canon_file).second) continue;
            result.models.push_back({path_text(file), path_text(file.filename()), folder_text, bytes,
                                     confine_check(confine, file).has_value()});
        }
    }
    std::vector<std::pair<std::string, KcppModel>> keyed;
    keyed.reserve(result.models.size());
    // Each sort key is computed once rather than in every comparison. std::move is only a cast
    // here, so the name is still there when it is lowered.
    for (auto& m : result.models) keyed.emplace_back(unicode_lower(m.name), std::move(m));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    result.models.clear();
    for (auto& [k, m] : keyed) result.models.push_back(std::move(m));

    if (folders.chosen) result.chosen_dir = path_text(*folders.chosen);
    result.default_dir = path_text(folders.default_dir);
    if (folders.lmstudio) result.lmstudio_dir = path_text(*folders.lmstudio);
    return result;
}

}  // namespace ovik::models
