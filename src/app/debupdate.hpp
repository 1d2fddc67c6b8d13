#pragma once
// How this copy is updated on Linux: the page's three questions (an AppImage, the Nix store, a
// .deb this account may update), and the update of a .deb copy. The update downloads the
// package into a private temporary folder through the HTTP engine, installs it only when its
// detached signature ("{url}.sig": Ed25519 over the package's SHA-256 digest, in base64)
// verifies with the updater's key and the package is the one that owns this program, and then,
// in one elevated run, root reads the file the program opened and verified (its standard
// input, never a path, which any process of the user's may point at a FIFO or a device) into a
// folder of its own, up to the verified size; checks the copy's size and SHA-256 against the
// verified ones, its package name against this program's and its version against each
// installed one; and runs `apt-get install` of the copy without questions, or refuses. Nothing
// runs as root before both checks pass, and root installs no byte it did not check.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace ovik::app {

// Where the answers are read; tests set their own.
struct PackageFacts {
    std::optional<std::string> program;  // the running program's file; none when unknown
    std::filesystem::path dpkg_info = "/var/lib/dpkg/info";
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
    std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
    std::string public_key;  // base64url; the build's updater key by default
    std::filesystem::path temp_parent = std::filesystem::temp_directory_path();
};

// This process's facts: the running program, the system's tools, the build's key.
PackageFacts package_facts();

// APPIMAGE names an existing file and the program lies under APPDIR.
bool is_appimage_with(const PackageFacts& facts);
// The program lies under /nix/store.
bool is_nix_store_with(const PackageFacts& facts);
// A dpkg package owns the program, pkexec and apt-get are there, and the key is not the build's
// placeholder.
bool can_install_deb_with(const PackageFacts& facts);

bool is_appimage();
bool is_nix_store();
bool can_install_deb();

inline constexpr const char* kUpdateAddressText = "The update's address must be an https link.";
inline constexpr const char* kNotDebText = "This copy was not installed from a .deb package, so it cannot update itself.";
inline constexpr const char* kUpdateDownloadText = "The update could not be downloaded.";
inline constexpr const char* kUpdateUnsignedText = "The update's signature does not verify; nothing was installed.";
inline constexpr const char* kUpdateForeignText = "The download is not a package of this program; nothing was installed.";
inline constexpr const char* kUpdateChangedText = "The update changed after it was checked; nothing was installed.";
inline constexpr const char* kUpdateOlderText = "The update is older than the installed version; nothing was installed.";

// The verified download opened for reading: a regular file of `size` bytes, not a link (nor a
// FIFO, which does not hold the open); fails with kUpdateChangedText for anything else.
core::UniqueFd update_file_open(const std::filesystem::path& file, std::uint64_t size);

// Fails with the texts above, the elevated runner's ("cancelled" when the prompt was
// dismissed), "apt-get exited with code {code}", or the temporary folder's system text. The
// runtime's stop ends a prompt still waiting.
core::Task<std::nullptr_t> install_deb_update_with(core::HttpEngine& http, std::string url, PackageFacts facts);
core::Task<std::nullptr_t> install_deb_update(core::HttpEngine& http, std::string url);

}  // namespace ovik::app
