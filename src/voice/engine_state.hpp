#pragma once
// The speech engine's two records, each behind its own mutex in SpeechEngine (no code holds
// both): the server of the last start and the install. Also the line rules that feed them.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "voice/engine_paths.hpp"

namespace ovik::models {
class ProcessGroup;
}

namespace ovik::voice {

inline constexpr std::size_t kLogRingLines = 300;
inline constexpr std::size_t kLineChars = 500;

// The last 300 lines, oldest first.
class LogRing {
public:
    void push(std::string line);
    void clear() { lines_.clear(); }
    std::vector<std::string> copy() const { return {lines_.begin(), lines_.end()}; }
    std::size_t size() const { return lines_.size(); }

private:
    std::deque<std::string> lines_;
};

enum class ServerPhase { Idle, Starting, Loading, Ready, Stopped, Crashed };
enum class InstallPhase { Idle, Uv, Python, Packages, Model, Done, Failed, Cancelled };
const char* phase_name(ServerPhase p);
const char* phase_name(InstallPhase p);

struct ServerState {
    ServerPhase phase = ServerPhase::Idle;
    std::uint16_t port = 0;
    std::string token;
    std::optional<Variant> variant;
    std::string dtype;
    bool loaded = false;
    bool idle_unloaded = false;
    std::optional<std::string> error;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint32_t> pid;
    // The process group that holds the server and its children (the job).
    std::shared_ptr<models::ProcessGroup> job;
    std::uint64_t generation = 0;
    bool stopping = false;
    LogRing log;

    bool live() const {
        return phase == ServerPhase::Starting || phase == ServerPhase::Loading || phase == ServerPhase::Ready;
    }
};

struct InstallState {
    InstallPhase phase = InstallPhase::Idle;
    std::optional<Variant> variant;
    std::optional<double> fraction;
    std::string last;
    std::optional<std::string> error;
    LogRing log;
    std::optional<std::uint32_t> step_pid;
    std::shared_ptr<models::ProcessGroup> step_job;
};

// CbServer and CbInstall, members in their fixed order.
nlohmann::ordered_json server_json(const ServerState& s);
nlohmann::ordered_json install_json(const InstallState& s);

// An output line as kept: lossy UTF-8, white space trimmed at both ends, at most 500
// characters. Empty: the line is dropped.
std::string clean_line(std::string_view raw);

// What a kept server line does to the state of its own run (status words), then the log.
void apply_server_line(ServerState& s, std::string line);
// What a kept install line does: the "%|" figure, last, the log.
void apply_install_line(InstallState& s, std::string line);

}  // namespace ovik::voice
