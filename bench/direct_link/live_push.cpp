// Save-to-peer latency of the live push over the real direct sessions on loopback, and the
// floor it is held to: what one card's trip cannot do without.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "direct_link/direct_link_bench.hpp"
#include "ipc/event_sink.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/live_library_fixture.hpp"
#include "support/live_device.hpp"
#include "support/loopback_tcp.hpp"
#include "sync/peer/peer_session.hpp"

namespace ovik::bench {

namespace quic = platform::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {


// When each card applied from the peer was told to the page ("sync://applied" [[kind, id], ...]).
struct Arrivals : ipc::EventSink {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> at;

    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        if (event != "sync://applied" || !payload.is_array()) return;
        const auto now = Clock::now();
        {
            std::lock_guard lock(mu);
            for (const auto& item : payload)
                if (item.is_array() && item.size() == 2 && item[0] == "card")
                    at.emplace(item[1].get<std::string>(), now);
        }
        cv.notify_all();
    }
    void emit_to(const std::string&, const std::string&, const ipc::EventPayload&) override {}

    std::optional<Clock::time_point> wait(const std::string& card, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return at.contains(card); })) return std::nullopt;
        return at[card];
    }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The least one pushed card costs, on the same disk and loopback as the sessions: a round trip
// over loopback TCP, one small file written and flushed, one SQLCipher commit (a database of
// its own beside the receiving library, so the library's own changes are not its).
class PushFloor {
public:
    PushFloor(const std::filesystem::path& folder, vault::Vault& vault)
        : tcp_(loopback_tcp_pair()), file_((folder / "floor.bin").string()),
          conn_(db::open_database((folder / "floor.db").string(), vault, [] {})) {
        conn_->exec("CREATE TABLE IF NOT EXISTS floor_rows (n INTEGER PRIMARY KEY, body TEXT)");
    }
    ~PushFloor() {
        ::close(tcp_.client);
        ::close(tcp_.server);
    }
    PushFloor(const PushFloor&) = delete;
    PushFloor& operator=(const PushFloor&) = delete;

    // One of each, in milliseconds.
    double once() {
        const auto t0 = Clock::now();
        char byte = 1;
        if (::write(tcp_.client, &byte, 1) != 1 || ::read(tcp_.server, &byte, 1) != 1 || ::write(tcp_.server, &byte, 1) != 1 ||
            ::read(tcp_.client, &byte, 1) != 1)
            throw std::runtime_error("the loopback round trip failed");
        const std::string body(1024, 'x');
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!written) throw std::runtime_error("the floor's file could not be written");
        conn_->exec("BEGIN IMMEDIATE");
        conn_->prepare("INSERT INTO floor_rows (body) VALUES (?1)").bind_all(body).run();
        conn_->exec("COMMIT");
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }

private:
    LoopbackTcp tcp_;
    std::string file_;
    std::unique_ptr<db::Connection> conn_;
};

}  // namespace

LivePushRun live_push_latencies(int saves) {
    LivePushRun out;
    core::Runtime rt(core::RuntimeOptions{2, 2});
    {
        test::LiveLibrary a, b;
        sync::group_start(a.v.vault, a.db, a.state.devices, a.id, "Desk");
        test::live_group_join(a, b, "Laptop");

        Arrivals arrivals;
        LiveDevice da(rt, a), db(rt, b);
        db.events = &arrivals;
        rt.spawn("bench accept", sync::direct_accept_loop(db.ctx(rt), db.ep));
        rt.spawn("bench dial", sync::direct_dial(da.ctx(rt), da.ep,
                                                 sync::PeerAddr{db.ep->id(), {{boost::asio::ip::make_address("127.0.0.1"), db.ep->port()}}},
                                                 b.id.id));
        if (!eventually([&] { return a.copied(b) && b.copied(a); }, 20s)) throw std::runtime_error("the first copy did not finish");
        PushFloor floor(b.v.dir.path(), b.v.vault);

        // Saves land at every point of the loop's turn: the pause before each is spread over
        // one and a half turns.
        std::uint32_t spread = 12345;
        for (int i = 0; i < saves; ++i) {
            spread = spread * 1103515245u + 12345u;
            // The floor is taken in the pause, so both see the same disk and load.
            out.floor.push_back(floor.once());
            std::this_thread::sleep_for(std::chrono::microseconds((spread >> 8) % 37'500));
            const std::string card = "pushed-" + std::to_string(i);
            a.save(test::card(card, "Card " + std::to_string(i)));
            const auto saved = Clock::now();
            const auto arrived = arrivals.wait(card, 10s);
            if (!arrived) throw std::runtime_error("a save did not reach the peer: " + card);
            out.latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - saved).count());
        }
        sync::direct_sessions_stop_all(da.tables);
        sync::direct_sessions_stop_all(db.tables);
        rt.wait(da.ep->close(500ms));
        rt.wait(db.ep->close(500ms));
        rt.shutdown();
    }
    return out;
}

}  // namespace ovik::bench
