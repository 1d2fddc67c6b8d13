#pragma once
// Runs a command-line tool to its end in a process group of its own, its streams on
// /dev/null, its exit awaited on a pidfd raced with an optional deadline (the group is killed
// when it passes). Costs no thread. The runtime's stop signal kills the group too.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace ovik::models {

struct ToolRun {
    enum class Kind { Exited, TimedOut, NotStarted, WaitFailed } kind = Kind::NotStarted;
    int exit_code = -1;  // Exited
};

core::Task<ToolRun> run_tool(core::Runtime& rt, std::filesystem::path program, std::vector<std::string> args,
                             std::filesystem::path cwd, std::optional<std::chrono::milliseconds> deadline);

}  // namespace ovik::models
