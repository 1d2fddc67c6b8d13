/*
 * Deletes old crash reports and clears the web cache once on the caller's thread, then leaves a
 * coroutine on the runtime that clears it again after each interval until the runtime stops. The
 * loop waits before it clears, so the start-up clear is not done twice.
 */
#include "app/webview_housekeeping.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app.hpp"
#include "platform/paths.hpp"

namespace ovik::app {

namespace fs = std::filesystem;

void delete_crash_reports(const fs::path& local_app_dir) {
    std::error_code ec;
    fs::directory_iterator it(local_app_dir / "EBWebView" / "Crashpad" / "reports", ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code skip;
        // is_regular_file follows links, so a link to nothing needs the second test; remove
        // deletes the link, not its target.
        if (entry.is_regular_file(skip) || entry.is_symlink(skip)) fs::remove(entry.path(), skip);
    }
}

void webview_housekeeping(App& app, std::chrono::milliseconds every) {
    delete_crash_reports(platform::app_data_dir());
    platform::Shell& shell = app.shell();
    shell.clear_web_cache();
    core::Runtime& rt = app.runtime();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, shell outlive the runtime's tasks
    rt.spawn("web cache clearing", [](core::Runtime& rt, platform::Shell& shell, std::chrono::milliseconds every) -> core::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Ends a wait early when the runtime stops; otherwise shutdown could face up to a whole
        // interval.
        const core::CancelOnStop cancel(rt.stop_token(), timer.get_executor(), [&timer] { timer.cancel(); });
        while (!rt.stopping()) {
            timer.expires_after(every);
            boost::system::error_code ec;
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            // A cancelled wait lands here too, and must not clear the cache during shutdown.
            if (rt.stopping()) break;
            shell.clear_web_cache();
        }
    }(rt, shell, every));
}

}  // namespace ovik::app
