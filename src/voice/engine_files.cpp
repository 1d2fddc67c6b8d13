// What the installer left on disk: the info record and the removal of one variant.
#include <algorithm>
#include <set>

#include "core/canonical_path.hpp"
#include "core/error.hpp"
#include "core/path_facts.hpp"
#include "models/disk_space.hpp"
#include "voice/speech_engine.hpp"

namespace fs = std::filesystem;

namespace ovik::voice {
namespace {

// Follows links; a path that can't be read counts as no folder.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The canonical paths of every file below `folder`; a link counts as a file (its target),
// never as a folder to walk into.
std::set<fs::path> dir_files(const fs::path& folder) {
    std::set<fs::path> out;
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // A folder that can't be opened is passed over, so the result may be partial but the walk
        // does not fail.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            // Looks at the entry itself, not at its target, so a link to a folder is not walked
            // and a loop of links can't trap the walk.
            const fs::file_status st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                stack.push_back(it->path());
                continue;
            }
            std::error_code cec;
            // The set holds targets, so two links to one file give one entry. A link whose target
            // is gone has no canonical path and is left out.
            const fs::path canon = fs::canonical(it->path(), cec);
            if (!cec) out.insert(canon);
        }
    }
    return out;
}

// Compares whole path components, not text: /a/hub2/x is not inside /a/hub, because hub2 differs
// from hub. The folder itself is not inside either, since p must have at least one component more.
bool lies_inside(const fs::path& p, const fs::path& folder) {
    auto a = p.begin();
    for (auto b = folder.begin(); b != folder.end(); ++b, ++a)
        if (a == p.end() || *a != *b) return false;
    return a != p.end();
}

// What a removal will delete, worked out in full before the first deletion. An empty model_folder
// or env_folder means that folder stays.
struct RemovalPlan {
    fs::path weights_marker;
    std::vector<fs::path> files;
    std::optional<fs::path> model_folder;
    std::optional<fs::path> env_folder;
};

// Only reads the disk. It collects the weight files no other variant uses, then decides whether
// the environment can go too.
RemovalPlan plan_removal(const EnginePaths& p, Variant v) {
    RemovalPlan plan;
    plan.weights_marker = p.weights_marker(v);
    const fs::path hub = p.hub();
    const std::vector<fs::path> hub_only{hub};
    if (const auto model = core::path_inside_folders(hub_only, hub / variant_model_folder(v))) {
        std::error_code ec;
        const fs::path hub_canon = fs::canonical(hub, ec);
        if (ec) throw Error("outside");
        // Links in the model folder may lead to files elsewhere in the hub. Deleting the folder
        // would remove only the links, so their targets are listed one by one.
        std::set<fs::path> files = dir_files(*model);
        for (Variant other : kVariants) {
            if (other == v) continue;
            const fs::path folder = hub / variant_model_folder(other);
            if (!is_dir(folder)) continue;
            // A file that another variant's folder also leads to must survive this removal.
            for (const auto& f : dir_files(folder)) files.erase(f);
        }
        // A link can point anywhere on the disk; targets outside the hub are not deleted.
        for (const auto& f : files)
            if (lies_inside(f, hub_canon)) plan.files.push_back(f);
        std::sort(plan.files.begin(), plan.files.end());
        plan.model_folder = *model;
    }
    // Original and Turbo share the environment "tts". Removing Turbo while Original's weights
    // marker exists keeps it; without that marker it goes as well. Flash has its own, so nothing
    // holds it back.
    bool shared = false;
    for (Variant other : kVariants)
        if (other != v && std::string_view(variant_env(other)) == variant_env(v) && core::path_exists(p.weights_marker(other)))
            shared = true;
    if (!shared) {
        const std::vector<fs::path> root_only{p.root};
        plan.env_folder = core::path_inside_folders(root_only, p.env_dir(v));
    }
    return plan;
}

// A folder that is already gone is no error; remove_all reports one only when a deletion fails.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) throw_os_error(ec);
}

}  // namespace

// Reads nothing but the marker files, so a half-finished install shows as not installed. Original
// and Turbo give the same envInstalled, as they share one marker.
nlohmann::ordered_json variant_states(const EnginePaths& p) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (Variant v : kVariants) {
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["variant"] = variant_name(v);
        r["envInstalled"] = core::path_exists(p.env_marker(v));
        r["weights"] = core::path_exists(p.weights_marker(v));
        list.push_back(std::move(r));
    }
    return list;
}

core::Task<nlohmann::ordered_json> SpeechEngine::info() {
    const EnginePaths p = paths();
    auto work = runtime_.run_blocking([p] {
        // Before the first install the root doesn't exist, so free space is measured at the
        // nearest of three folders: root, engines, or the parent of engines.
        const fs::path measured = is_dir(p.root) ? p.root : (is_dir(p.engines) ? p.engines : p.engines.parent_path());
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["supported"] = true;
        j["root"] = p.root.string();
        if (!measured.empty())
            if (const auto free = models::disk_free_bytes(measured)) j["freeBytes"] = *free;
        j["variants"] = variant_states(p);
        // True as soon as the hf folder exists, even if no variant has its weights marker.
        j["hasWeights"] = is_dir(p.hf());
        j["hasFiles"] = is_dir(p.root);
        return j;
    });
    co_return co_await std::move(work);
}

core::Task<void> SpeechEngine::remove(std::string what) {
    const EnginePaths p = paths();
    Variant v;
    try {
        v = variant_parse(what);
    } catch (const Error&) {
        // An unknown name gets the same answer as a variant with nothing to remove, not the
        // parser's "invalid".
        throw Error("outside");
    }
    // The worker holds its own reference to the shared state, so that state lives until the
    // deletions end.
    auto s = s_;
    auto work = runtime_.run_blocking([p, v, s] {
        const RemovalPlan plan = plan_removal(p, v);
        if (!plan.model_folder && !plan.env_folder && !core::path_exists(plan.weights_marker)) throw Error("outside");
        if (s->install_running.load()) throw Error("busy");
        // Held across the deletions too, so no start comes between the check and them.
        std::lock_guard lock(s->server_mutex);
        const ServerState& srv = s->server;
        // A live server blocks the removal of its own variant, and of another variant when their
        // common environment would go. With Original running, Turbo's weights can still be removed
        // as long as Original's marker keeps "tts".
        if (srv.live() && srv.variant &&
            (*srv.variant == v ||
             (plan.env_folder && std::string_view(variant_env(*srv.variant)) == variant_env(v))))
            throw Error("inuse");
        std::error_code ec;
        // The marker goes first: if a later deletion fails, the variant already counts as having
        // no weights and the next install runs the model step again.
        fs::remove(plan.weights_marker, ec);
        // Failures here are ignored, while the two folder removals below throw.
        for (const auto& f : plan.files) fs::remove(f, ec);
        if (plan.model_folder) remove_folder(*plan.model_folder);
        if (plan.env_folder) remove_folder(*plan.env_folder);
    });
    co_await std::move(work);
}

}  // namespace ovik::voice
