#pragma once
// The reply pump: reads one buffered provider reply to its end whether or not a phone
// listens, and, when no phone released it within the grace after its end, has the desktop
// page save it into its chat ("__remote_reply_save").
#include <memory>

#include "core/runtime.hpp"
#include "models/http_stream.hpp"
#include "remote/relay/relay.hpp"
#include "remote/provider/relay_buffers.hpp"
#include "remote/remote.hpp"

namespace ovik::remote {

inline constexpr std::string_view kReplySaveCmd = "__remote_reply_save";

core::Task<void> reply_pump(core::Runtime& rt, std::shared_ptr<RelayBuffers> buffers, RelayHandle handle,
                            std::unique_ptr<models::HttpStream> body, std::shared_ptr<RemoteShared> shared, RelayTimeouts limits);

}  // namespace ovik::remote
