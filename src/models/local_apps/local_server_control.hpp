#pragma once
// Starting and stopping the user's own LM Studio server and Ollama. A start launches the
// program detached (a session of its own, outside the application's process groups, its
// streams on /dev/null, nothing inherited beyond them) so that it outlives the application;
// nothing is remembered. A stop ends whatever runs under that program's name for this user.
// Failures are the bare codes "unsupported", "notfound", "nocli", "spawn", "stop".
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "models/local_apps/local_discovery.hpp"

namespace ovik::models {

// Detached (platform::ChildPlace::detached: a session of its own, not this program's child):
// the program's folder as working folder, no death signal, never waited for. False when it
// could not be started (one attempt).
bool spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// SIGTERM to this user's live processes under `proc` whose comm is exactly `name`; how many
// were signalled.
int signal_own_processes(const std::filesystem::path& proc, const std::string& name);

// "ollama": `ollama serve` from its candidate folders ("notfound"); "lmstudio": `lms server
// start` ("nocli"); a failed start: "spawn"; anything else: "unsupported".
void local_server_launch(const DiscoveryEnv& env, const std::string& app);

// "ollama": SIGTERM to the user's ollama processes ("stop" when none); "lmstudio": `lms server
// stop` to its end ("nocli", "stop"); anything else: "unsupported".
core::Task<void> local_server_stop_all(core::Runtime& rt, DiscoveryEnv env, std::string app,
                                       std::filesystem::path proc = "/proc");

}  // namespace ovik::models
