#pragma once
// Installing from a link: the package is downloaded through the public fetch guard, capped at
// the package limit, and written to the private download folder under its SHA-256; the page
// then inspects and installs that path like a file it picked.
#include <filesystem>
#include <string>

#include "core/http_engine.hpp"
#include "models/netguard.hpp"

namespace ovik::db {
class Db;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

// $XDG_RUNTIME_DIR/vode.qel.desktop/ext-downloads (the application data folder when the
// system gives no runtime folder). Unlike the shared temporary folder, no other user can
// plant a file or link there first.
std::filesystem::path ext_downloads_dir();
// Creates the folder (0700) and checks it is ours, a real folder and closed to others.
void ext_downloads_prepare(const std::filesystem::path& dir);

struct FetchUrlPolicy {
    models::PublicFetchGuard guard;
    bool https_only = true;  // the program's; tests reach a plain loopback fake
    std::filesystem::path folder = ext_downloads_dir();
};

// The saved file's path. ext_err:any_source_off, net_bad_url, net_https_only,
// fetch_failed:{detail}, too_large; a write failure as the system's text.
core::Task<std::string> ext_fetch_url(core::HttpEngine& http, vault::Vault& vault, db::Db& db, std::string url,
                                      FetchUrlPolicy policy = {});

}  // namespace ovik::extensions
