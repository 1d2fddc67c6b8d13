#include "platform/credential_store_select.hpp"

#include <iostream>

#include "platform/file_credential_store.hpp"
#include "platform/paths.hpp"
#include "platform/secret_service_store.hpp"

namespace ovik::platform {
namespace {

std::shared_ptr<CredentialStore> choose(core::Runtime& runtime) {
    auto secret_service = std::make_shared<SecretServiceStore>(runtime);
    const auto probe = secret_service->probe();
    if (probe.answers && probe.has_default) return secret_service;
    auto file = std::make_shared<FileCredentialStore>(app_data_dir());
    std::cerr << "[vaults] no Secret Service (" << probe.reason << "); credentials are kept in "
              << (file->folder() / FileCredentialStore::kEntriesName).string() << "\n";
    return file;
}

}  // namespace

SelectedCredentialStore::SelectedCredentialStore(core::Runtime& runtime) : runtime_(runtime) {}

std::shared_ptr<CredentialStore> SelectedCredentialStore::current() {
    std::lock_guard lock(mutex_);
    if (!store_) store_ = choose(runtime_);
    return store_;
}

void SelectedCredentialStore::use(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
}

std::optional<std::string> SelectedCredentialStore::get(const std::string& service, const std::string& account) {
    return current()->get(service, account);
}

void SelectedCredentialStore::set(const std::string& service, const std::string& account, const std::string& secret) {
    current()->set(service, account, secret);
}

bool SelectedCredentialStore::remove(const std::string& service, const std::string& account) {
    return current()->remove(service, account);
}

}  // namespace ovik::platform
