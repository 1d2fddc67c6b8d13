#pragma once
// Start-up housekeeping of the web view: crash reports deleted, the HTTP cache dropped now and
// every 24 hours.
#include <chrono>
#include <filesystem>

namespace ovik::app {

class App;

inline constexpr std::chrono::hours kWebCacheClearEvery{24};

// Deletes every file of the web view's crash-reports folder under `local_app_dir`; entries that
// cannot be deleted (folders, locked files) and a missing folder are passed over.
void delete_crash_reports(const std::filesystem::path& local_app_dir);

// The whole step: crash reports, one cache clear, then the clearing loop (owned by `app`).
void webview_housekeeping(App& app, std::chrono::milliseconds every = kWebCacheClearEvery);

}  // namespace ovik::app
