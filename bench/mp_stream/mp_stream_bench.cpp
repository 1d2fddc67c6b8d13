// Seven guests stream a hosted table over TLS while the page publishes a 200-message view five
// times a second with its last message (the reply streaming in) changed each time. Prints the bytes each guest receives per
// update against the full view's JSON (floor: at most 5 %), and the host's time to build the
// seven updates against one dump() of the full view (floor: at most 3x), both measured here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/host/secrets.hpp"
#include "multiplayer/host/stream.hpp"
#include "support/mp_guest.hpp"
#include "support/recording_shell.hpp"

using namespace std::chrono_literals;
using namespace ovik;
using multiplayer::Json;

namespace {

remote::RemoteVode view_with(int changed, int round) {
    remote::RemoteVode v;
    v.open = true;
    v.title = "Bench";
    for (int i = 0; i < 200; ++i) {
        remote::RemoteMsg m;
        m.idx = 1000 + i;
        m.role = i % 2 ? "assistant" : "user";
        m.html = "<p>" + std::string(300, 'a' + i % 26) + (i == changed ? std::to_string(round) : "") + "</p>";
        m.name = "Speaker " + std::to_string(i % 3);
        v.messages.push_back(std::move(m));
    }
    return v;
}

}  // namespace

int main() {
    core::Runtime rt(core::RuntimeOptions{2, 2});
    test::RecordingShell shell;
    multiplayer::Mp mp;
    const std::string dir = std::filesystem::temp_directory_path() / ("mp-bench-" + std::to_string(::getpid()));
    multiplayer::StartEnv env;
    env.host.runtime = &rt;
    env.host.events = &shell;
    env.folder = dir;
    auto started = boost::asio::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, env, 0, {}, {}, false, std::nullopt),
                                         boost::asio::use_future)
                       .get();
    auto host = multiplayer::mp_shared(mp);
    constexpr int kGuests = 7;
    std::vector<std::string> tokens;
    {
        std::lock_guard lock(host->mu);
        for (int i = 0; i < kGuests; ++i) {
            tokens.push_back("bench-token-" + std::to_string(i));
            host->guests.push_back({"g" + std::to_string(i), multiplayer::secret_hash(tokens.back()), {"G", "", "", {}, ""}});
        }
    }
    multiplayer::host_publish(*host, view_with(-1, 0));
    std::atomic<std::size_t> update_bytes{0}, updates{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int i = 0; i < kGuests; ++i)
        readers.emplace_back([&, i] {
            test::GuestConnection c(started.port, started.fingerprint);
            c.open_stream(tokens[i]);
            c.next_event();  // the full first message
            ++ready;
            while (!done) {
                auto ev = c.next_event(2s);
                if (!ev) break;
                if (ev->rfind("data: ", 0) != 0) continue;
                update_bytes += ev->size() - 6;
                ++updates;
            }
        });
    while (ready < kGuests) std::this_thread::sleep_for(10ms);
    constexpr int kRounds = 25;  // five seconds at five publishes a second
    for (int r = 1; r <= kRounds; ++r) {
        multiplayer::host_publish(*host, view_with(199, r));
        std::this_thread::sleep_for(200ms);
    }
    done = true;
    multiplayer::mp_stop(mp, rt);
    for (auto& t : readers) t.join();

    // Host time: the seven updates of one publish against one dump() of the full view.
    const Json full = multiplayer::guest_view_json(host->view, true);
    const std::size_t full_bytes = full.dump().size();
    std::vector<multiplayer::StreamCursor> cursors(kGuests);
    {
        std::lock_guard lock(host->mu);
        for (int i = 0; i < kGuests; ++i) {
            cursors[i].guest = "g" + std::to_string(i);
            multiplayer::guest_view_message_locked(*host, cursors[i]);
        }
    }
    constexpr int kReps = 50;
    double build_ms = 0, dump_ms = 0;
    for (int r = 0; r < kReps; ++r) {
        multiplayer::host_publish(*host, view_with(199, 1000 + r));
        auto t0 = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(host->mu);
            for (auto& c : cursors) multiplayer::guest_view_message_locked(*host, c);
        }
        auto t1 = std::chrono::steady_clock::now();
        const std::string text = multiplayer::guest_view_json(host->view, true).dump();
        auto t2 = std::chrono::steady_clock::now();
        build_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        dump_ms += std::chrono::duration<double, std::milli>(t2 - t1).count() + (text.empty() ? 1 : 0);
    }
    const double per_update = updates ? double(update_bytes) / double(updates) : 0;
    std::printf("bytes per guest update: %.0f, full view JSON: %zu bytes, ratio: %.3f (floor 0.05)\n", per_update, full_bytes,
                per_update / double(full_bytes));
    std::printf("host time for %d updates: %.3f ms, one dump(): %.3f ms, ratio: %.2f (floor 3)\n", kGuests, build_ms / kReps,
                dump_ms / kReps, build_ms / dump_ms);
    std::filesystem::remove_all(dir);
    rt.shutdown();
    return 0;
}
