// Who is typing where. One expiry timer per mark: a refresh moves the mark's time and the
// armed timer waits again, so a client refreshing often starts no new work.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

namespace {

core::Task<void> typing_timer(std::weak_ptr<HostState> weak, std::string player, std::stop_token stop) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    core::CancelOnStop on_stop(stop, ex, [timer] { timer->cancel(); });
    for (;;) {
        std::chrono::steady_clock::duration wait{};
        {
            auto s = weak.lock();
            if (!s) co_return;
            std::lock_guard lock(s->mu);
            auto it = s->typing.find(player);
            if (it == s->typing.end() || s->stopped) {
                s->typing_timers.erase(player);
                co_return;
            }
            const auto now = s->steady_now();
            if (it->second.until <= now) {
                s->typing_timers.erase(player);
                break;
            }
            wait = it->second.until - now;
        }
        timer->expires_after(wait);
        co_await timer->async_wait(boost::asio::use_awaitable);
    }
    if (auto s = weak.lock()) typing_sweep(*s);
}

}  // namespace

std::optional<std::string> typing_place(bool typing, const std::optional<std::string>& place) {
    if (!typing) return std::nullopt;
    return place && *place == "talk" ? "talk" : "story";
}

void typing_set(const std::shared_ptr<HostState>& s, const std::string& player, std::optional<std::string> place) {
    bool arm = false;
    {
        std::lock_guard lock(s->mu);
        if (place) {
            const auto until = s->steady_now() + s->env().timeouts.typing_ttl;
            auto it = s->typing.find(player);
            const bool same = it != s->typing.end() && it->second.place == *place;
            if (it == s->typing.end()) it = s->typing.emplace(player, TypingMark{}).first;
            it->second.until = until;
            it->second.place = *place;
            arm = s->typing_timers.insert(player).second;
            if (!same) {
                s->emit("mp://typing", s->typing_marks_json_locked());
                s->wake_locked();
            }
        } else if (s->typing.erase(player) != 0) {
            s->emit("mp://typing", s->typing_marks_json_locked());
            s->wake_locked();
        }
    }
    if (arm && s->env().runtime)
        s->runtime().spawn("multiplayer typing timer", typing_timer(std::weak_ptr<HostState>(s), player, s->runtime().stop_token()));
}

void typing_sweep(HostState& s) {
    std::lock_guard lock(s.mu);
    const auto now = s.steady_now();
    const auto before = s.typing.size();
    std::erase_if(s.typing, [&](const auto& kv) { return kv.second.until <= now; });
    if (s.typing.size() != before) {
        s.emit("mp://typing", s.typing_marks_json_locked());
        s.wake_locked();
    }
}

HttpReply route_typing(const std::shared_ptr<HostState>& s, TypingBody body, Seat seat) {
    seat.lock.unlock();  // the mark takes the lock itself
    typing_set(s, seat.guest, typing_place(body.typing, body.place));
    HttpReply reply;
    reply.status = 204;
    reply.headers = core::no_store_headers();
    return reply;
}

}  // namespace ovik::multiplayer
