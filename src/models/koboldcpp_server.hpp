#pragma once
// The managed KoboldCpp server: one child at a time on 127.0.0.1, watched through its output,
// its exit and a readiness probe. Each start has a generation; the output readers, the
// supervisor and the probe of a start act only while their generation is the current one.
//
// A start costs no thread: its readers, supervisor and probe are coroutines on a strand of the
// runtime's loop (the pipes and the pidfd as descriptors there, the probe on a timer, its one
// request on the blocking pool). The runtime's stop signal kills a live server's group, so the
// runtime's shutdown drains them. A managed state object of the application.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"

namespace ovik::models {

enum class KcppPhase { Idle, Starting, Loading, Ready, Stopped, Crashed };

const char* phase_name(KcppPhase p);

struct KcppStatus {
    KcppPhase phase = KcppPhase::Idle;
    std::uint16_t port = 0;
    std::string model;
    std::optional<std::int32_t> exit_code;
};

void to_json(nlohmann::ordered_json& j, const KcppStatus& s);

inline constexpr std::size_t kLogLines = 200;
inline constexpr std::size_t kLogLineChars = 500;

struct KcppServerOptions {
    // The engines folder (throws its failure text).
    std::function<std::filesystem::path()> engines_dir;
    std::uint16_t preferred_port = 5001;
    std::chrono::milliseconds probe_interval{1000};
    std::chrono::milliseconds probe_timeout{1500};
    // How long a stopped server may take to end before its group is killed.
    std::chrono::milliseconds stop_grace{5000};
};

enum class PathTest { Equals, LiesUnder };

class KcppServer {
public:
    static constexpr std::string_view state_key = "koboldcpp";

    // `runtime` and `http` outlive the server.
    KcppServer(core::Runtime& runtime, core::HttpEngine& http, KcppServerOptions options = {});
    // Kills a live server at once.
    ~KcppServer();
    KcppServer(const KcppServer&) = delete;
    KcppServer& operator=(const KcppServer&) = delete;

    // Fails with "running", "noengine", "nomodel", "invalid", "noport", "spawn" or the engines
    // folder's failure text.
    KcppStatus start(const std::string& model, std::uint32_t context_size, std::int32_t gpu_layers,
                     const std::string& backend);
    // Asks a live server to end; the supervisor records "stopped" once it has.
    void stop();
    KcppStatus status() const;
    std::vector<std::string> logs() const;
    // Application exit: a live server's whole group is killed at once.
    void shutdown();
    // Whether a live server's engine or model path (canonical) passes `test` against one of
    // the canonical `targets`.
    bool in_use(const std::vector<std::filesystem::path>& targets, PathTest test) const;

    struct State;

private:
    core::Runtime& runtime_;
    core::HttpEngine& http_;
    std::shared_ptr<State> s_;
};

// The application's exit: the server's live group is killed at once.
void koboldcpp_shutdown(KcppServer& server);

// The ten arguments after the engine program.
std::vector<std::string> koboldcpp_args(const std::string& model, std::uint32_t context_size, std::int32_t gpu_layers,
                                        std::uint16_t port, const std::string& backend,
                                        const std::string& engine_file_name);

// A log line as stored: lossy UTF-8, trailing white space removed, at most 500 characters.
std::string kcpp_log_line(std::string_view raw);

}  // namespace ovik::models
