// Direct sync inside the application: the notes round finds its steps, the command is there,
// and each stop path reaches the worker as it should: a switch ends the sessions only, a vault
// lock and turning sync off close the worker in the background, the exit closes it and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
namespace quic = ovik::platform::quic;

namespace {

class QuietEndpoint final : public quic::Endpoint {
public:
    quic::EndpointId id() const override { return {}; }
    std::uint16_t port() const override { return 50000; }
    void add_own_addr(quic::UdpAddr) override {}
    std::vector<quic::UdpAddr> own_addrs() const override { return {}; }
    core::Task<std::shared_ptr<quic::Connection>> accept() override { co_return nullptr; }
    core::Task<std::shared_ptr<quic::Connection>> connect(quic::EndpointId, std::vector<quic::UdpAddr>,
                                                          std::chrono::milliseconds) override {
        co_return nullptr;
    }
    core::Task<void> close(std::chrono::milliseconds) override {
        closed = true;
        co_return;
    }
    std::atomic<bool> closed{false};
};

bool eventually(const std::atomic<bool>& flag) {
    for (int i = 0; i < 300 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load();
}

}  // namespace

TEST(DirectSyncWiring, EveryStopPathReachesTheWorker) {
    test::TempFolder home;
    const test::ScopedEnvVar data("XDG_DATA_HOME", home.path());
    test::RecordingShell shell;
    core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
    // Before the app: its destructor stops the sessions once more and counts it here.
    std::atomic<int> stops{0};
    app::App app(shell, runtime);
    auto& sync = app.state().sync;
    EXPECT_TRUE(sync.round.direct_ensure && sync.round.direct_run && sync.round.addr_snapshot && sync.round.addr_post);
    EXPECT_NE(app.commands().find("sync_direct_status"), nullptr);

    sync.direct.ops.sessions_stop_all = [&stops](sync::DirectTables&) { ++stops; };
    const auto run_worker = [&sync] {
        auto endpoint = std::make_shared<QuietEndpoint>();
        std::lock_guard hold(sync.direct.worker_lock);
        sync.direct.running = sync::DirectRunning{"/vault", {}, std::nullopt, endpoint, nullptr, false};
        return endpoint;
    };
    const auto running = [&sync] {
        std::lock_guard hold(sync.direct.worker_lock);
        return sync.direct.running.has_value();
    };

    auto endpoint = run_worker();
    app.state().vault_hooks.switch_begins.run();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_TRUE(running());

    app.state().lock_hooks.run();
    EXPECT_FALSE(running());
    EXPECT_TRUE(eventually(endpoint->closed));

    endpoint = run_worker();
    const int before = stops.load();
    sync.sync_off.run();
    EXPECT_GT(stops.load(), before);
    EXPECT_FALSE(running());
    EXPECT_TRUE(eventually(endpoint->closed));

    endpoint = run_worker();
    app.shutdown();
    EXPECT_FALSE(running());
    EXPECT_TRUE(endpoint->closed);  // waited for
}
