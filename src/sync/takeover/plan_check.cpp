/*
 * Vets a takeover plan before anything on disk changes. takeover_begin first calls
 * plan_places_check, which compares the plan's places by their text alone, and later
 * plan_nothing_in_the_way, which asks the disk. Both report by throwing Error, so a plain return
 * means the plan passed.
 */
#include "sync/takeover/plan_check.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace fs = std::filesystem;

namespace ovik::sync {
namespace {

// One spelling per place, so that == compares places: "/lib/a/" keeps an empty last part after
// normalising, and parent_path turns it into "/lib/a". The root has no file name either and stays
// as it is.
fs::path normal(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

// Whether `inner` is `outer` or lies below it, by the paths' text.
bool within(const fs::path& inner, const fs::path& outer) {
    // Compared part by part, not by string prefix: "/lib/ab" against "/lib/a" gives "../ab", so it
    // is outside, while equal paths give "." and count as within. An empty result means no
    // relative path exists.
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

void refuse() { throw Error(kPlanNamesTwice); }

}  // namespace

bool anything_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string in_the_way_text(const std::string& what) {
    return fmt::format("{} is in the way, so nothing was changed.", what);
}

void plan_places_check(const Journal& p, const std::vector<std::string>& own_files) {
    for (const std::string* id : {&p.x_id, &p.z_id, &p.username, &p.aside_name})
        if (id->empty()) refuse();
    // The undo tells the two libraries apart by the id in their markers, so one id for both would
    // leave it unable to choose which folder to move.
    if (p.x_id == p.z_id || p.username == p.aside_name) refuse();

    for (const std::string* f : {&p.base, &p.from, &p.aside, &p.staging, &p.x_account, &p.z_account, &p.x_pointer,
                                 &p.z_pointer}) {
        // The journal is read again at a later start, where a relative path would depend on that
        // process's working directory.
        if (f->empty() || !fs::path(*f).is_absolute()) refuse();
    }
    const fs::path base = normal(p.base);
    const std::vector<fs::path> folders{normal(p.from), normal(p.aside), normal(p.staging)};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!within(folders[i], base) || folders[i] == base) refuse();
        // Every ordered pair is tried because within works one way: with from "/lib/a" and staging
        // "/lib/a/s", only staging lies within from.
        for (std::size_t k = 0; k < folders.size(); ++k)
            if (i != k && within(folders[i], folders[k])) refuse();
    }
    // The four account files apart from each other and from every library folder.
    const std::vector<fs::path> accounts{normal(p.x_account), normal(p.z_account), normal(p.x_pointer),
                                         normal(p.z_pointer)};
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        for (std::size_t k = i + 1; k < accounts.size(); ++k)
            if (accounts[i] == accounts[k]) refuse();
        for (const auto& folder : folders)
            if (within(accounts[i], folder)) refuse();
        for (const auto& own : own_files)
            if (accounts[i] == normal(own)) refuse();
    }
}

// takeover_undo unlinks z_account and z_pointer without looking at them, which is right only if
// the run itself made them; hence they must be absent at the start.
void plan_nothing_in_the_way(const Journal& p) {
    for (const std::string* path : {&p.aside, &p.staging, &p.z_account, &p.z_pointer})
        if (anything_at(*path)) throw Error(in_the_way_text(*path));
}

}  // namespace ovik::sync
