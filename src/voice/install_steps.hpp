#pragma once
// The installer's child programs: the four steps' command lines and environments, and the
// runner that starts one, feeds its output to the install state and awaits its end.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "voice/speech_engine.hpp"

namespace ovik::voice {

// The person cancelled the install; reads "cancelled".
class InstallCancelled : public Error {
public:
    InstallCancelled() : Error("cancelled") {}
};

struct InstallStep {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;
EnvList uv_env(const EnginePaths& p, Variant v);
EnvList engine_env(const EnginePaths& p);

InstallStep python_step(const EnginePaths& p, Variant v);
InstallStep venv_step(const EnginePaths& p, Variant v);
InstallStep packages_step(const EnginePaths& p, Variant v, const std::string& torch_index);
InstallStep model_step(const EnginePaths& p, Variant v);

// The 31 bytes of overrides.txt.
inline constexpr std::string_view kOverrides = "torch==2.8.0\ntorchaudio==2.8.0\n";

// Runs the step to its end; fails with "spawn", "step" or InstallCancelled.
core::Task<void> run_step(std::shared_ptr<SpeechEngine::Shared> s, core::Runtime& rt, InstallStep step);

// One output line of a step child (no generation check).
void install_take(SpeechEngine::Shared& s, std::string_view raw);
// The install state's own updates.
void set_phase(SpeechEngine::Shared& s, InstallPhase phase);
void set_fraction(SpeechEngine::Shared& s, std::uint64_t total, std::uint64_t done);

}  // namespace ovik::voice
