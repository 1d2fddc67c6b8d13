#pragma once
// Registers the native-messaging host with the browsers on every start, so the registration
// follows the executable when it moves: the two manifests in the data folder's
// "native-messaging" folder, and a copy of each where Chrome, Chromium, Edge and Firefox look
// for per-user hosts. Unchanged files are not rewritten.
#include <string>

namespace ovik::core {
class Runtime;
}

namespace ovik::app {

inline constexpr const char* kHostName = "vode.qel.import";

// The manifest text (pretty-printed, members sorted, no final newline); empty when it cannot
// be produced.
std::string host_manifest_json(const std::string& exe_path, bool firefox);

// Replaces the file (atomically, creating its folders) unless it already holds `content`.
void write_if_changed(const std::string& path, const std::string& content);

// Writes every manifest for `exe_path`. Throws "no local data dir" or the file system's text.
void register_native_hosts(const std::string& exe_path);

// The start-up step: registration on the blocking pool, every failure dropped.
void start_host_registration(core::Runtime& runtime);

}  // namespace ovik::app
