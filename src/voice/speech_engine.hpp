#pragma once
// The local speech engine: the supervisor of its server process, its installer and what it
// left on disk. A managed state object of the application.
//
// A run of the server costs no thread: its two output readers and its exit waiter are
// coroutines on a strand of the runtime's loop, each carrying the run's generation, so a
// previous run's lines and exit change nothing. Install steps are children read and awaited
// the same way. The server's access token reaches the child only through its environment.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"
#include "voice/engine_paths.hpp"
#include "voice/engine_state.hpp"

namespace ovik::voice {

struct SpeechEngineOptions {
    // The application's data folder (default: platform::app_data_dir()).
    std::function<std::filesystem::path()> app_data;
    // The code host of the uv release lookup (default: endpoints().code_host, moved by
    // OVIK_CODE_HOST_API) and the uv repository on it.
    std::optional<core::CodeHost> code_host;
    std::string uv_repo = "astral-sh/uv";
    // Every uv asset's address must begin with this (fixed; tests hand their own).
    std::string uv_download_prefix = "https://github.com/astral-sh/uv/releases/download/";
    // The PyTorch wheel index for CUDA 12.8.
    std::string torch_index = "https://download.pytorch.org/whl/cu128";
    // The build target's names for the uv asset.
    std::string os_name = "linux";
    std::string cpu_name = "x86_64";
};

class SpeechEngine {
public:
    static constexpr std::string_view state_key = "chatterbox";

    // `runtime` and `http` outlive the engine.
    SpeechEngine(core::Runtime& runtime, core::HttpEngine& http, SpeechEngineOptions options = {});
    // The engine shutdown, when it has not run.
    ~SpeechEngine();
    SpeechEngine(const SpeechEngine&) = delete;
    SpeechEngine& operator=(const SpeechEngine&) = delete;

    // The paths, or the resolver's text.
    EnginePaths paths() const;

    // --- supervisor ---
    // CbServer right after the spawn. Fails with "invalid", "running", "notinstalled", "noport",
    // "spawn" or a file-system text.
    nlohmann::ordered_json start(const std::string& variant, const std::string& dtype, std::uint32_t idle_minutes);
    void stop();
    nlohmann::ordered_json status() const;
    std::vector<std::string> logs(const std::string& which) const;
    // The decrypted clip's path. Fails with "invalid", "missing" or the store's or file
    // system's text.
    core::Task<std::string> clip(media::ImagesDir& images, vault::Vault& vault, std::string key, std::string ext);

    // --- installer ---
    // True when installed, false when cancelled; else fails with the first failure's text.
    core::Task<bool> install(std::string variant);
    void install_cancel();
    // The application's exit: the server's and the running step's groups end.
    void shutdown();

    // --- files ---
    core::Task<nlohmann::ordered_json> info();
    core::Task<void> remove(std::string what);

    struct Shared;

private:
    core::Runtime& runtime_;
    core::HttpEngine& http_;
    std::shared_ptr<Shared> s_;
};

struct SpeechEngine::Shared {
    SpeechEngineOptions options;
    mutable std::mutex server_mutex;
    ServerState server;
    mutable std::mutex install_mutex;
    InstallState install;
    std::atomic<bool> install_running{false};
    std::atomic<bool> install_cancel{false};
    std::once_flag shut_down;
};

// The server's command line after the interpreter.
std::vector<std::string> server_args(const EnginePaths& paths, Variant variant, std::uint16_t port,
                                     const std::string& dtype, std::uint32_t idle_minutes);

// The three variant records of chatterbox_info.
nlohmann::ordered_json variant_states(const EnginePaths& paths);

}  // namespace ovik::voice
