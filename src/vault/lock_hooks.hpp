#pragma once
// What must stop before the data key is wiped when the vault locks (the local API, later the
// phone's sessions). Higher folders register here; the lock command runs them first, in order.
#include <string_view>

#include "core/hook_list.hpp"

namespace ovik::vault {

class LockHooks : public core::HookList {
public:
    static constexpr std::string_view state_key = "vault_lock_hooks";
};

}  // namespace ovik::vault
