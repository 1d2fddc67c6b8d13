#pragma once
// A real vault library for the extension tests: the keyed database, the data root, the trust
// switches in the sealed settings, package files on disk and the package side's state.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "db/connection.hpp"
#include "extensions/ext_state.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/install.hpp"
#include "extensions/store.hpp"
#include "fakes/ext_packages.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "vault/crypto.hpp"

namespace ovik::test {

// The id the tests install their extension under.
inline constexpr const char* kId = "test.ext";

struct ExtLibrary : CardLibrary {
    extensions::ExtState ext;
    fakes::SigningKey author;
    TempFolder files;

    explicit ExtLibrary(extensions::RegistryKeys keys = extensions::builtin_registry_keys()) : ext(std::move(keys)) {
        trust({{"anySource", true}, {"devMode", true}});
    }

    void trust(const nlohmann::json& switches) {
        storage::settings_write(db, v.vault, "extensions", switches.dump());
    }
    extensions::StoreContext store() { return {root, v.vault, db, ext.installs}; }

    // A package signed by `author` (or `by`), written to a file; its path.
    std::string package_file(const std::string& zip, const std::string& name = "pkg.qelext") {
        const std::string path = files / name;
        std::ofstream(path, std::ios::binary) << zip;
        return path;
    }
    std::string package(const std::string& version = "1.0.0", const nlohmann::json& extra = nlohmann::json::object(),
                        const std::map<std::string, std::string>& more = {}, const std::string& id = "test.ext") {
        return fakes::signed_package(author, fakes::manifest_for(author, id, version, extra), more);
    }
    extensions::ExtInfo install(const std::string& zip) {
        const std::string path = package_file(zip);
        return extensions::ext_install_package(store(), path, fakes::sha256_hex_of(zip));
    }
    std::string blob_of(const std::string& id) const { return blobs() + "/ext_" + id + ".blob"; }
    // The sealed file's plain bytes.
    std::string opened_blob(const std::string& id) {
        std::ifstream in(blob_of(id), std::ios::binary);
        const std::string sealed((std::istreambuf_iterator<char>(in)), {});
        const auto plain = vault::open_with_vault_key(v.vault, core::as_bytes(sealed));
        return {plain.begin(), plain.end()};
    }
    std::string query_text(const std::string& sql) {
        auto conn = db.lock();
        auto s = conn->prepare(sql);
        return s.step() ? s.get_text(0) : "<none>";
    }
};

}  // namespace ovik::test
