#pragma once
// What the vault tests share: a private folder per test, the file stand-in as the credential
// store the bodies are given, and a store that refuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "support/temp_folder.hpp"
#include "platform/credential_store_select.hpp"
#include "platform/file_credential_store.hpp"
#include "vault/vault.hpp"

namespace ovik::test {

inline vault::Key key_of(std::uint8_t first) {
    vault::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// A store that refuses every write and read.
class RefusingStore : public platform::CredentialStore {
public:
    std::optional<std::string> get(const std::string&, const std::string&) override { throw Error("store is offline"); }
    void set(const std::string&, const std::string&, const std::string&) override { throw Error("store is offline"); }
    bool remove(const std::string&, const std::string&) override { throw Error("store is offline"); }
};

// Each test: a folder, the file stand-in in it as the credential store, and an account path.
class VaultFixture : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<platform::FileCredentialStore>(dir / "credentials");
        credentials.use(store);
    }

    TempDir dir;
    core::Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
    platform::SelectedCredentialStore credentials{runtime};
    std::shared_ptr<platform::FileCredentialStore> store;
    vault::Vault vault;
    const std::string account = dir / "ovik-account.json";
    const std::string keychain = "dek-v1-test";
};

}  // namespace ovik::test
