#include "app/webview_housekeeping.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "app/app.hpp"
#include "core/error.hpp"
#include "platform/paths.hpp"

namespace ovik::app {

namespace fs = std::filesystem;

void delete_crash_reports(const fs::path& local_app_dir) {
    std::error_code ec;
    fs::directory_iterator it(local_app_dir / "EBWebView" / "Crashpad" / "reports", ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code skip;
        if (entry.is_regular_file(skip) || entry.is_symlink(skip)) fs::remove(entry.path(), skip);
    }
}

void webview_housekeeping(App& app, std::chrono::milliseconds every) {
    delete_crash_reports(platform::app_data_dir());
    platform::Shell& shell = app.shell();
    shell.clear_web_cache();
    try {
        app.adopt(std::jthread([&shell, every](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            while (!stop.stop_requested()) {
                cv.wait_for(lock, stop, every, [] { return false; });
                if (!stop.stop_requested()) shell.clear_web_cache();
            }
        }));
    } catch (const std::system_error&) {
        throw Error("failed to spawn thread");
    }
}

}  // namespace ovik::app
