#pragma once
// The process's credential store: the Secret Service when it answers at first use, else the
// file stand-in in the application's data folder. Chosen once; a test puts its own in place.
#include <memory>

#include "platform/credential_store.hpp"

namespace ovik::platform {

std::shared_ptr<CredentialStore> credential_store();

// Replaces the process's store (nullptr: choose again at the next use).
void use_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace ovik::platform
