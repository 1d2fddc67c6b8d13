/*
 * Reads package files under a size cap and loads unpacked developer folders. package_manifest_read
 * makes the folder canonical, then finds the manifest and the entry script through
 * dev_file_resolve, which keeps every name inside that folder. Failures leave as extension errors.
 */
#include "extensions/dev_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_read.hpp"
#include "core/open_no_links.hpp"
#include "core/utf8.hpp"
#include "extensions/ext_error.hpp"

namespace ovik::extensions {

namespace {

// Opened without blocking and read only as a regular file, so a FIFO or a device named like a
// package answers at once.
Bytes read_capped(core::UniqueFd fd, std::size_t cap) {
    // A failed open and a failed read both report not_found; only the size has its own error.
    if (!fd) fail("not_found");
    Bytes out;
    const int err = core::read_regular_fd(fd.get(), out, cap);
    if (err == core::kFileTooLarge) fail("too_large");
    if (err) fail("not_found");
    return out;
}

}  // namespace

Bytes ext_file_read_capped(const std::string& path, std::size_t cap) {
    return read_capped(core::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), cap);
}

Bytes ext_package_read(const std::string& path, std::size_t cap) {
    return read_capped(core::open_no_links(path, O_RDONLY | O_NONBLOCK), cap);
}

bool path_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // "/a/b/" ends in an empty component, which must not be compared. Whole components are
        // matched, so "/a/bc" is not inside "/a/b", while a path is inside itself.
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

std::optional<std::filesystem::path> dev_file_resolve(const std::filesystem::path& folder, const std::string& name) {
    if (!valid_package_path(name)) return std::nullopt;
    std::error_code ec;
    // Links are resolved before the containment test, so a link that leads out of the folder is
    // refused. `folder` must already be canonical for the comparison to hold.
    const auto resolved = std::filesystem::canonical(folder / name, ec);
    if (ec || !path_within(folder, resolved)) return std::nullopt;
    if (!std::filesystem::is_regular_file(resolved, ec) || ec) return std::nullopt;
    return resolved;
}

DevManifest package_manifest_read(const std::string& folder_text) {
    std::error_code ec;
    const auto folder = std::filesystem::canonical(folder_text, ec);
    if (ec) fail("not_found");
    const auto manifest_path = dev_file_resolve(folder, "manifest.json");
    if (!manifest_path) fail("no_manifest");
    const Bytes bytes = ext_file_read_capped(*manifest_path, kManifestMaxBytes);
    DevManifest out{manifest_validate(as_text(bytes),
                                      [&](const std::string& name) { return dev_file_resolve(folder, name).has_value(); }),
                    {}};
    // The callback above only answers whether a name exists, so the entry is resolved again to get
    // its path.
    const auto entry = dev_file_resolve(folder, out.manifest.entry);
    if (!entry) fail("bad_entry");
    const Bytes script = ext_file_read_capped(*entry, kPackageMaxBytes);
    // The script is kept as text, so bytes that are not UTF-8 are refused.
    if (!core::valid_utf8(as_text(script))) fail("bad_entry");
    out.script = std::string(as_text(script));
    return out;
}

}  // namespace ovik::extensions
