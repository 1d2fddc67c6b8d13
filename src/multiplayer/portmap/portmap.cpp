/*
 * Runs the mapping of a hosted table as a cancellable task on its own strand. portmap_start stores
 * an abort function in the shared PortMapState and spawns the task, which asks the mapper for a
 * pinhole, then for a mapping, publishes the outcome and renews until it is cancelled. The task
 * holds the host only weakly, so a pending router call does not keep it alive. Status, record and
 * pinhole are written under the map's mutex; where the host's mutex is needed too, it is taken
 * first.
 */
#include "multiplayer/portmap/portmap.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "multiplayer/host/host_state.hpp"

namespace ovik::multiplayer {

// Unset optionals are written as null, so all five keys are present in every state.
void to_json(nlohmann::ordered_json& j, const MapStatus& s) {
    j = nlohmann::ordered_json{{"state", s.state},
                               {"via", s.via},
                               {"external_ip", s.external_ip ? nlohmann::ordered_json(*s.external_ip) : nullptr},
                               {"external_port", s.external_port ? nlohmann::ordered_json(*s.external_port) : nullptr},
                               {"error", s.error ? nlohmann::ordered_json(*s.error) : nullptr}};
}

namespace {

class NoPortMapper final : public PortMapper {
public:
    bool available() const override { return false; }
    // This is a plain function and not a coroutine, so it throws at the call itself, before there
    // is a task to await. A caller's try block must therefore cover the call as well as the
    // co_await.
    core::Task<MapGrant> map(std::uint16_t) override { throw Error("no port mapper"); }
    core::Task<void> renew(MapRecord) override { co_return; }
    core::Task<void> remove(MapRecord) override { co_return; }
};

// Forwards each call to one PortMapping, with the protocol fixed to TCP. The coroutines it starts
// refer to mapping_, so the mapper must live until they finish; mapping_task holds a shared_ptr
// for that.
class RouterPortMapper final : public PortMapper {
public:
    RouterPortMapper(core::HttpEngine& http, PortMapConfig config) : mapping_(http, std::move(config)) {}
    bool available() const override { return true; }
    core::Task<MapGrant> map(std::uint16_t port) override {
        auto task = mapping_.portmap_task(port, Proto::Tcp);
        co_return co_await std::move(task);
    }
    core::Task<void> renew(MapRecord record) override {
        auto task = mapping_.portmap_description(std::move(record));
        co_await std::move(task);
    }
    core::Task<void> remove(MapRecord record) override {
        auto task = mapping_.portmap_delete(std::move(record));
        co_await std::move(task);
    }
    core::Task<std::optional<std::uint16_t>> add_pinhole(std::uint16_t port) override {
        auto task = mapping_.portmap_pinhole_add(port);
        co_return co_await std::move(task);
    }
    core::Task<void> renew_pinhole(std::uint16_t id) override {
        auto task = mapping_.portmap_pinhole_update(id);
        co_await std::move(task);
    }
    core::Task<void> remove_pinhole(std::uint16_t id) override {
        auto task = mapping_.portmap_pinhole_remove(id);
        co_await std::move(task);
    }

private:
    PortMapping mapping_;
};

// changed_locked is called with the host's mutex held, so code that already holds it must call
// that directly: std::mutex cannot be locked twice by one thread.
void changed(const std::shared_ptr<HostState>& host) {
    std::lock_guard lock(host->mu);
    host->changed_locked();
}

void set_status(PortMapState& map, MapStatus status) {
    std::lock_guard lock(map.mu);
    map.status = std::move(status);
}

// Waits one renewal period; false when the task is being aborted.
core::Task<bool> pause(std::chrono::milliseconds every) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, every);
    // as_tuple delivers a cancelled wait as an error code and not as an exception, which becomes
    // the false result.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

// A router call can finish normally although a cancel arrived meanwhile, so its result alone does
// not show that the task should end.
core::Task<bool> aborted() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

core::Task<void> renew_pinhole(std::shared_ptr<PortMapper> mapper, std::optional<std::uint16_t> pinhole) {
    if (!pinhole) co_return;
    try {
        auto task = mapper->renew_pinhole(*pinhole);
        co_await std::move(task);
    } catch (const std::exception&) {
        // A pinhole renewal failure is dropped: the next try comes a period later.
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives its tasks
core::Task<void> mapping_task(core::Runtime& rt, std::uint16_t port, std::shared_ptr<PortMapState> map,
                              std::weak_ptr<HostState> weak, std::chrono::milliseconds renew_every) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto mapper = map->mapper;
    set_status(*map, MapStatus{"trying", "", {}, {}, {}});
    // The strong reference lasts only for this statement and is gone before the next suspension.
    if (auto host = weak.lock()) changed(host);

    std::optional<std::uint16_t> pinhole;
    try {
        auto task = mapper->add_pinhole(port);
        pinhole = co_await std::move(task);
    } catch (const std::exception&) {
        // No pinhole; the reason is not shown.
    }
    // A stop that came while the router was being asked has already taken what the map cell
    // held: whatever this step made is removed here, or it would outlive the host.
    if (co_await aborted()) {
        // The removal runs as a task of its own, because this one is already cancelled and the new
        // one is not bound to its cancellation slot.
        rt.spawn_on(ex, "multiplayer port mapping removal", portmap_pinhole_delete(mapper, std::nullopt, pinhole));
        co_return;
    }
    {
        // The lock ends with this block, before the next co_await, so the mutex is not held while
        // the router is being asked.
        std::lock_guard lock(map->mu);
        map->pinhole = pinhole;
    }

    std::optional<MapGrant> grant;
    std::string failure;
    try {
        auto task = mapper->map(port);
        grant = co_await std::move(task);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (co_await aborted()) {
        // Only the mapping is handed over. The pinhole was stored in the map state above, where
        // the teardown finds it; passing it here too would remove it twice.
        if (grant) rt.spawn_on(ex, "multiplayer port mapping removal", portmap_pinhole_delete(mapper, grant->record, std::nullopt));
        co_return;
    }
    if (!grant) {
        set_status(*map, MapStatus{"failed", "", {}, {}, failure});
        if (auto host = weak.lock()) changed(host);
        // A failed mapping does not end a working pinhole: the loop below renews that alone, and
        // without one the task is done.
        if (!pinhole) co_return;
        for (;;) {
            auto wait = pause(renew_every);
            if (!co_await std::move(wait)) co_return;
            auto task = renew_pinhole(mapper, pinhole);
            co_await std::move(task);
        }
    }
    if (auto host = weak.lock()) {
        // The event, the status and the record change under one hold of the host's mutex, so code
        // that takes that mutex sees all of them or none. Keep the order host, then map: taking
        // them the other way round elsewhere could deadlock.
        std::lock_guard lock(host->mu);
        host->emit("mp://portmap", serialize_map_record(grant->record));
        {
            std::lock_guard mlock(map->mu);
            map->status = MapStatus{"open", grant->record.via, grant->external_ip, grant->record.external_port, {}};
            map->record = grant->record;
        }
        host->changed_locked();
    } else {
        co_return;
    }
    // Each round waits first, since the grant is fresh. A failed renewal is logged and tried again
    // a period later, and the pinhole's renewal follows either way.
    for (;;) {
        auto wait = pause(renew_every);
        if (!co_await std::move(wait)) co_return;
        try {
            auto task = mapper->renew(grant->record);
            co_await std::move(task);
        } catch (const std::exception& e) {
            std::cerr << "[multiplayer] renewing the port mapping failed: " << e.what() << "\n";
        }
        auto task = renew_pinhole(mapper, pinhole);
        co_await std::move(task);
    }
}

}  // namespace

std::shared_ptr<PortMapper> no_port_mapper() { return std::make_shared<NoPortMapper>(); }

std::shared_ptr<PortMapper> router_port_mapper(core::HttpEngine& http, PortMapConfig config) {
    return std::make_shared<RouterPortMapper>(http, std::move(config));
}

void portmap_start(core::Runtime& rt, std::uint16_t port, const std::shared_ptr<PortMapState>& map,
                   const std::shared_ptr<HostState>& host, std::chrono::milliseconds renew_every) {
    // With no usable mapper, the status stays unset and no abort function is stored.
    if (!map->mapper || !map->mapper->available()) return;
    auto strand = rt.make_strand();
    // Shared by the abort function and the task, so the signal lives until the later of the two
    // lets go.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    {
        std::lock_guard lock(map->mu);
        // Set before the task is spawned, so a stop right after this call finds it. A cancellation
        // signal is not thread-safe, so the emit is posted to the task's strand and abort can be
        // called from another thread.
        map->abort = std::make_shared<std::function<void()>>([strand, signal] {
            boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        });
    }
    rt.spawn_on(strand, "multiplayer port mapping",
                // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives its tasks
                [](core::Runtime& rt, std::uint16_t p, std::shared_ptr<PortMapState> m, std::weak_ptr<HostState> w,
                   std::chrono::milliseconds every, std::shared_ptr<boost::asio::cancellation_signal> sig) -> core::Task<void> {
                    // The lambda captures nothing and takes parameters, because these are copied
                    // into the coroutine's frame, while captures would die with the temporary
                    // lambda at the first suspension. The inner co_spawn is what ties mapping_task
                    // to the signal's slot.
                    auto task = mapping_task(rt, p, m, w, every);
                    co_await boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(task),
                                                   boost::asio::bind_cancellation_slot(sig->slot(), boost::asio::use_awaitable));
                }(rt, port, map, host, renew_every, signal));
}

// Each removal has its own try block, so a router that fails to delete the mapping is still asked
// to close the pinhole. An empty argument skips its step.
core::Task<void> portmap_pinhole_delete(std::shared_ptr<PortMapper> mapper, std::optional<MapRecord> record,
                                        std::optional<std::uint16_t> pinhole) {
    if (!mapper) co_return;
    if (record) {
        try {
            auto task = mapper->remove(*record);
            co_await std::move(task);
        } catch (const std::exception& e) {
            std::cerr << "[multiplayer] deleting the port mapping failed: " << e.what() << "\n";
        }
    }
    if (pinhole) {
        try {
            auto task = mapper->remove_pinhole(*pinhole);
            co_await std::move(task);
        } catch (const std::exception&) {
            // A pinhole lapses with its lease.
        }
    }
}

}  // namespace ovik::multiplayer
