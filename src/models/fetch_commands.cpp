// The page's commands for provider requests run natively and the redacted provider lists.
#include "models/commands.hpp"

#include "ipc/command_table.hpp"
#include "models/native_fetch.hpp"
#include "models/providers_public.hpp"

namespace ovik::models {

void register_fetch_commands(ipc::CommandTable& t) {
    t.async("provider_fetch_native", provider_fetch_native, {"id", "req", "onEvent"});
    t.sync("provider_fetch_native_abort", provider_fetch_native_abort, {"id"});
    t.sync("providers_public", providers_public);
    t.sync("image_providers_public", image_providers_public);
}

}  // namespace ovik::models
