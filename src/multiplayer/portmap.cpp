#include "multiplayer/portmap.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "multiplayer/host_state.hpp"

namespace ovik::multiplayer {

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
    core::Task<MapGrant> map(std::uint16_t) override { throw Error("no port mapper"); }
    core::Task<void> renew(const nlohmann::ordered_json&) override { co_return; }
    core::Task<void> remove(const nlohmann::ordered_json&) override { co_return; }
};

void changed(const std::shared_ptr<HostState>& host) {
    std::lock_guard lock(host->mu);
    host->changed_locked();
}

core::Task<void> mapping_task(std::uint16_t port, std::shared_ptr<PortMapState> map, std::weak_ptr<HostState> weak,
                              std::chrono::seconds renew_every) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto mapper = map->mapper;
    {
        std::lock_guard lock(map->mu);
        map->status = MapStatus{"trying", "", {}, {}, {}};
    }
    if (auto host = weak.lock()) changed(host);
    std::optional<MapGrant> grant;
    std::string failure;
    try {
        auto task = mapper->map(port);
        grant = co_await std::move(task);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    auto host = weak.lock();
    if (!host) co_return;
    if (!grant) {
        {
            std::lock_guard lock(map->mu);
            map->status = MapStatus{"failed", "", {}, {}, failure};
        }
        changed(host);
        co_return;
    }
    {
        std::lock_guard lock(host->mu);
        host->emit("mp://portmap", nlohmann::json::parse(grant->record.dump()));
        std::lock_guard mlock(map->mu);
        const auto& r = grant->record;
        std::optional<std::uint16_t> ext;
        if (r.contains("external_port") && r["external_port"].is_number_integer()) {
            const auto v = r["external_port"].get<std::int64_t>();
            if (v >= 0 && v <= 65535) ext = static_cast<std::uint16_t>(v);
        }
        map->status = MapStatus{"open", r.value("via", std::string()), grant->external_ip, ext, {}};
        map->record = grant->record;
        host->changed_locked();
    }
    host.reset();
    boost::asio::steady_timer timer(ex);
    for (;;) {
        timer.expires_after(renew_every);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        std::optional<nlohmann::ordered_json> record;
        {
            std::lock_guard lock(map->mu);
            record = map->record;
        }
        if (!record) co_return;
        try {
            auto task = mapper->renew(*record);
            co_await std::move(task);
        } catch (const std::exception& e) {
            std::cerr << "[multiplayer] renewing the port mapping failed: " << e.what() << "\n";
        }
    }
}

}  // namespace

std::shared_ptr<PortMapper> no_port_mapper() { return std::make_shared<NoPortMapper>(); }

void portmap_start(core::Runtime& rt, std::uint16_t port, const std::shared_ptr<PortMapState>& map,
                   const std::shared_ptr<HostState>& host, std::chrono::seconds renew_every) {
    if (!map->mapper || !map->mapper->available()) return;
    auto strand = rt.make_strand();
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    {
        std::lock_guard lock(map->mu);
        map->abort = std::make_shared<std::function<void()>>([strand, signal] {
            boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        });
    }
    rt.spawn_on(strand, "multiplayer port mapping",
                [](std::uint16_t p, std::shared_ptr<PortMapState> m, std::weak_ptr<HostState> w, std::chrono::seconds every,
                   std::shared_ptr<boost::asio::cancellation_signal> sig) -> core::Task<void> {
                    auto task = mapping_task(p, m, w, every);
                    co_await boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(task),
                                                   boost::asio::bind_cancellation_slot(sig->slot(), boost::asio::use_awaitable));
                }(port, map, host, renew_every, signal));
}

core::Task<void> portmap_pinhole_delete(std::shared_ptr<PortMapper> mapper, std::optional<nlohmann::ordered_json> record,
                                        std::optional<std::uint16_t>) {
    if (!record || !mapper) co_return;
    try {
        auto task = mapper->remove(*record);
        co_await std::move(task);
    } catch (const std::exception& e) {
        std::cerr << "[multiplayer] deleting the port mapping failed: " << e.what() << "\n";
    }
}

}  // namespace ovik::multiplayer
