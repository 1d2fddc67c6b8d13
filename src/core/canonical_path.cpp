/*
 * Both public functions resolve through one realpath helper that reports an errno, which
 * canonical_path throws and path_inside_folders turns into no match.
 */
#include "core/canonical_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/error.hpp"

namespace ovik::core {
namespace {

// 0 and the canonical form, or the errno of the failure.
int resolve(const std::filesystem::path& path, std::filesystem::path& out) {
    // realpath given a null buffer allocates its result with malloc, so free must release it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved) return errno != 0 ? errno : ENOENT;
    out = resolved.get();
    return 0;
}

bool is_folder(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::filesystem::path canonical_path(const std::filesystem::path& path) {
    std::filesystem::path out;
    if (path.empty()) throw_os_error(ENOENT);
    if (const int err = resolve(path, out)) throw_os_error(err);
    return out;
}

std::optional<std::filesystem::path> path_inside_folders(std::span<const std::filesystem::path> folders,
                                                         const std::filesystem::path& path) {
    std::filesystem::path canonical;
    if (path.empty() || resolve(path, canonical) != 0) return std::nullopt;
    if (!is_folder(canonical)) return std::nullopt;
    // parent_path of "/" is "/" again, so without this test a listed "/" would count the root as
    // lying inside itself.
    if (!canonical.has_relative_path()) return std::nullopt;  // the root has no parent
    const std::filesystem::path parent = canonical.parent_path();
    for (const auto& folder : folders) {
        std::filesystem::path listed;
        // A listed folder that cannot be resolved is skipped, so the ones after it are still
        // tried.
        if (folder.empty() || resolve(folder, listed) != 0) continue;
        if (listed == parent) return canonical;  // path == compares component by component
    }
    return std::nullopt;
}

}  // namespace ovik::core
