#include "app/close_guard.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/ignore_failure.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace ovik::app {
namespace {

constexpr const char* kFlushEvent = "zc-flush-before-close";

}  // namespace

void CloseGuard::on_event(platform::Shell& shell, core::Runtime& runtime, const platform::WindowEvent& event, bool hide) {
    const std::string& label = event.label;
    if (event.kind == "destroyed") {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const auto& e) { return e.first == label; });
        return;
    }
    if (event.kind != "close_requested") return;
    // The Discord bridge's window has nothing to save.
    if (label == "popout-discord") return ignore_failure([&] { shell.destroy(label); });
    if (hide) return ignore_failure([&] { shell.emit_to(label, kFlushEvent, false); });
    const std::uint64_t seq = sequence_.fetch_add(1);
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        again = std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) { return e.first == label; });
        if (!again) pending_.emplace_back(label, seq);
    }
    // A second close while the first waits goes through now; the shell is called without the
    // lock, since its "destroyed" event comes back here.
    if (again) return ignore_failure([&] { shell.destroy(label); });
    ignore_failure([&] { shell.emit_to(label, kFlushEvent, true); });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): guard, shell, runtime outlive the runtime's tasks
    runtime.spawn("close guard timer", [](CloseGuard& guard, platform::Shell& shell, core::Runtime& runtime,
                                          std::string label, std::uint64_t seq,
                                          std::chrono::milliseconds delay) -> core::Task<void> {
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, delay);
        core::CancelOnStop stop(runtime.stop_token(), timer->get_executor(), [timer] { timer->cancel(); });
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;  // shutting down
        if (guard.still_pending(label, seq) && shell.window(label)) ignore_failure([&] { shell.destroy(label); });
    }(*this, shell, runtime, label, seq, delay_));
}

bool CloseGuard::pending(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) { return e.first == label; });
}

bool CloseGuard::still_pending(const std::string& label, std::uint64_t seq) const {
    std::lock_guard lock(mutex_);
    return std::find(pending_.begin(), pending_.end(), std::make_pair(label, seq)) != pending_.end();
}

void close_after_flush(platform::Shell& shell, ipc::Window window) {
    ignore_failure([&] { shell.destroy(window.label); });
}

}  // namespace ovik::app
