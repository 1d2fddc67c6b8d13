/*
 * Registers this program as a native messaging host by writing JSON manifests that carry its path.
 * One Chromium and one Firefox text are made, stored in the application's local data folder and
 * then copied to where each browser looks. start_host_registration runs all this as a blocking
 * task on the runtime, and files that already match are left alone.
 */
#include "app/host_registration.hpp"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/native_host.hpp"
#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/runtime.hpp"
#include "platform/current_exe.hpp"
#include "platform/local_data_dir.hpp"

namespace ovik::app {
namespace {

// Where each browser looks for per-user hosts (in place of the registry keys).
std::vector<std::pair<std::string, bool>> browser_copies() {
    // The flag of each pair is true where the Firefox form of the manifest belongs.
    std::vector<std::pair<std::string, bool>> out;
    const char* home = std::getenv("HOME");
    std::string config;
    // A non-empty XDG_CONFIG_HOME wins over HOME/.config. The Firefox path depends on HOME alone,
    // and with neither variable set the list is empty.
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v)
        config = v;
    else if (home && *home)
        config = std::string(home) + "/.config";
    const std::string file = std::string("/NativeMessagingHosts/") + kHostName + ".json";
    if (!config.empty())
        for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"}) out.emplace_back(config + "/" + browser + file, false);
    if (home && *home) out.emplace_back(std::string(home) + "/.mozilla/native-messaging-hosts/" + kHostName + ".json", true);
    return out;
}

}  // namespace

std::string host_manifest_json(const std::string& exe_path, bool firefox) {
    try {
        const auto& senders = built_in_senders();
        // nlohmann::json sorts its keys, so equal input gives equal text, which the comparison in
        // write_if_changed relies on.
        nlohmann::json m = {{"description", "Sends character cards to Qel Vevu"},
                            {"name", kHostName},
                            {"path", exe_path},
                            {"type", "stdio"}};
        if (firefox)
            m["allowed_extensions"] = nlohmann::json::array({senders.firefox_id});
        else
            m["allowed_origins"] = nlohmann::json::array({senders.chromium_origin});
        return m.dump(2);
    } catch (const std::exception&) {
        return "";
    }
}

// A file that cannot be read, such as a missing one, counts as changed and is written.
void write_if_changed(const std::string& path, const std::string& content) {
    std::vector<std::uint8_t> old;
    if (core::read_file_errno(path, old) == 0 && std::string_view(reinterpret_cast<const char*>(old.data()), old.size()) == content)
        return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) throw_os_error(ec);
    // Atomic: a browser never reads a torn manifest.
    core::write_atomic(path, content);
}

void register_native_hosts(const std::string& exe_path) {
    const auto base = platform::local_app_data_dir();
    if (!base) throw Error("no local data dir");
    const std::string folder = *base + "/native-messaging/";
    const std::string chromium = host_manifest_json(exe_path, false);
    const std::string firefox = host_manifest_json(exe_path, true);
    // A failed write throws and ends the run, leaving the later copies as they were; the
    // application's own two come first.
    write_if_changed(folder + kHostName + ".chromium.json", chromium);
    write_if_changed(folder + kHostName + ".firefox.json", firefox);
    for (const auto& [path, is_firefox] : browser_copies()) write_if_changed(path, is_firefox ? firefox : chromium);
}

void start_host_registration(core::Runtime& runtime) {
    runtime.post_blocking([] {
        try {
            // When the program's path is unknown, nothing is written.
            if (const auto exe = platform::current_exe_text()) register_native_hosts(*exe);
        } catch (const std::exception&) {
            // The next start tries again.
        }
    });
}

}  // namespace ovik::app
