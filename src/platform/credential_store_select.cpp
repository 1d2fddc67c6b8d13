#include "platform/credential_store_select.hpp"

#include <iostream>
#include <mutex>

#include "platform/file_credential_store.hpp"
#include "platform/paths.hpp"
#include "platform/secret_service_store.hpp"

namespace ovik::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_store;

std::shared_ptr<CredentialStore> choose() {
    auto secret_service = std::make_shared<SecretServiceStore>();
    const auto probe = secret_service->probe();
    if (probe.answers && probe.has_default) return secret_service;
    auto file = std::make_shared<FileCredentialStore>(app_data_dir());
    std::cerr << "[vaults] no Secret Service (" << probe.reason << "); credentials are kept in "
              << (file->folder() / FileCredentialStore::kEntriesName).string() << "\n";
    return file;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_mutex);
    if (!g_store) g_store = choose();
    return g_store;
}

void use_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_mutex);
    g_store = std::move(store);
}

}  // namespace ovik::platform
