#pragma once
// Installing the user's Ollama: one install at a time ("busy"), a cancel flag read after every
// piece, the installer streamed into a private temporary folder with progress on the page's
// channel, then the signature check that alone may start it.
//
// This platform has no signed Ollama installer to check (the publisher ships a shell script
// whose only check is a digest from the same site), so the program's trust step has no check
// and the install refuses with "unsigned" before anything is downloaded or run. The flow
// beneath it is whole, for a platform check to plug into.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_engine.hpp"
#include "ipc/invocation.hpp"

namespace ovik::models {

struct InstallFlags {
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
};

// Checks the downloaded installer and starts it (blocking, on the pool); throws "unsigned",
// "signer:{name}" or "run".
using InstallerCheck = std::function<void(const std::filesystem::path& installer)>;

struct InstallOptions {
    std::string site;  // the download site's origin; empty: the endpoints' one
    // The temporary folder's parent; empty: $XDG_RUNTIME_DIR, else the local data folder's "tmp".
    std::filesystem::path temp_parent;
    // Empty on this platform (see above).
    InstallerCheck check;
};

// `parent`/"QelVode", created 0700; nothing when it is a link, not a folder, not this user's
// or not mode 0700.
std::optional<std::filesystem::path> private_temp_folder(const std::filesystem::path& parent);

// True once the checked installer has started; false when cancelled or the body's length
// differed from the announced one; throws "busy", "download", "unsigned", "signer:…", "run".
core::Task<bool> ollama_install(core::HttpEngine& engine, InstallFlags& flags, ipc::Channel channel,
                                InstallOptions options = {});

}  // namespace ovik::models
