#pragma once
// The crash log: one block appended to crash.log per failure of the process.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ovik::app {

// The folder of crash.log: LOCALAPPDATA, else XDG_DATA_HOME, else HOME/.local/share, else the
// temporary folder, joined with "vode.qel.desktop".
std::filesystem::path crash_log_dir();

// The block text for one failure: "\n==== panic @ unix {secs} (v1.1.5) ====\n{description}\n{trace}\n".
std::string crash_block(std::int64_t unix_secs, const std::string& description, const std::string& trace);

// Appends one block for `description` with the current thread's stack trace. Never fails.
void append_crash_block(const std::string& description);

// Installs the terminate handler and the fatal-signal handlers; each writes its block and then
// hands on to what was installed before.
void install_crash_log();

}  // namespace ovik::app
