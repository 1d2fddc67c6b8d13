/*
 * Picks the UDP port for direct sync and looks after its router mapping through the callbacks in
 * `DirectOps`. The renewal loop and its abort share a `DirectRenewal`: its stop flag ends the
 * loop, and its timer is touched on its strand. The release task deletes a mapping still recorded
 * in `udp_map` and drops the record only after the delete succeeded, so a failure is retried at
 * the next start.
 */
#include "sync/direct/direct_portmap.hpp"

#include <array>
#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/random.hpp"

namespace ovik::sync {
namespace {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives its tasks
core::Task<void> portmap_renew_loop(core::Runtime& rt, std::function<core::Task<void>(multiplayer::MapRecord)> renew,
                            multiplayer::MapRecord record, std::shared_ptr<DirectRenewal> r, std::chrono::milliseconds period) {
    core::CancelOnStop on_stop(rt.stop_token(), r->strand, [r] { r->timer.cancel(); });
    while (!r->stop.load() && !rt.stopping()) {
        r->timer.expires_after(period);
        boost::system::error_code ec;
        // Cancelling ends this wait through `ec` instead of a throw, so the flags are checked
        // again before renewing. The first renewal comes one full period after the start.
        co_await r->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (r->stop.load() || rt.stopping()) break;
        try {
            auto step = renew(record);
            co_await std::move(step);
        } catch (const std::exception& e) {
            std::cerr << "[sync] direct: renewing the port mapping failed: " << error_text(e) << "\n";
        }
    }
}

// `direct` and `files` are plain pointers and must outlive this task.
core::Task<void> portmap_release_task(std::shared_ptr<DirectOps> ops, DirectSync* direct, DeviceFiles* files, std::filesystem::path app_data,
                              multiplayer::MapRecord record) {
    try {
        auto step = ops->unmap(record);
        co_await std::move(step);
        udp_map_clear(*files, app_data);
    } catch (const std::exception&) {
        // `udp_map` stays: the next start tries again.
    }
    direct->release.store(false);
}

}  // namespace

std::uint16_t direct_udp_port(DeviceFiles& files, const std::filesystem::path& app_data, bool fresh) {
    if (!fresh) {
        const auto stored = device_file_get(files, app_data, "udp_port");
        if (stored.is_number_integer()) {
            // Read as 64 bits so that 115000 is refused rather than wrapping to 49464, which would
            // pass.
            const auto n = stored.get<std::int64_t>();
            if (n >= kDirectPortLow && n <= 65535) return static_cast<std::uint16_t>(n);
        }
    }
    std::array<std::uint8_t, 4> r{};
    core::random_bytes(r);
    const std::uint32_t v = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
    // The shift keeps the top 14 bits, 0 to 16383, so the sum stays within 49152 to 65535; v =
    // 0x80000000 gives 8192 and port 57344.
    const auto port = static_cast<std::uint16_t>(kDirectPortLow + (v >> 18));
    device_file_set(files, app_data, "udp_port", port);
    return port;
}

void udp_map_clear(DeviceFiles& files, const std::filesystem::path& app_data) {
    try {
        device_file_set(files, app_data, "udp_map", nullptr);
    } catch (const std::exception&) {
        // The next start's release finds it again.
    }
}

std::shared_ptr<DirectRenewal> direct_portmap_renew_start(core::Runtime& rt, const DirectOps& ops, multiplayer::MapRecord record,
                                                          std::chrono::milliseconds period) {
    auto r = std::make_shared<DirectRenewal>(rt);
    rt.spawn_on(r->strand, "direct-sync mapping renewal", portmap_renew_loop(rt, ops.renew, std::move(record), r, period));
    return r;
}

void direct_renewal_abort(const std::shared_ptr<DirectRenewal>& renewal) {
    if (!renewal) return;
    // Set before the cancel is posted, so the woken loop sees it; a loop busy renewing finds it at
    // its next check.
    renewal->stop.store(true);
    boost::asio::post(renewal->strand, [renewal] { renewal->timer.cancel(); });
}

void sync_direct_portmap_release(core::Runtime& rt, DirectSync& direct, DeviceFiles& files, std::filesystem::path app_data) {
    multiplayer::MapRecord record;
    try {
        const auto stored = device_file_get(files, app_data, "udp_map");
        if (stored.is_null()) return;
        record = multiplayer::read_map_record(stored);
    } catch (const std::exception&) {
        // An unreadable record is left in place and nothing is deleted.
        return;
    }
    if (!direct.ops.unmap) return;
    // Set before the spawn, since the task clears it when done; set later, it could stay true for
    // good.
    direct.release.store(true);
    auto ops = std::make_shared<DirectOps>(direct.ops);
    rt.spawn("direct-sync mapping release", portmap_release_task(std::move(ops), &direct, &files, std::move(app_data), std::move(record)));
}

void direct_ops_router(DirectOps& ops, core::HttpEngine& http, multiplayer::PortMapConfig config) {
    // The three callbacks share this one object, which lives as long as any copy of them.
    auto mapping = std::make_shared<multiplayer::PortMapping>(http, std::move(config));
    ops.map = [mapping](std::uint16_t port) { return mapping->portmap_task(port, multiplayer::Proto::Udp); };
    ops.unmap = [mapping](multiplayer::MapRecord r) { return mapping->portmap_delete(std::move(r)); };
    ops.renew = [mapping](multiplayer::MapRecord r) { return mapping->portmap_description(std::move(r)); };
}

}  // namespace ovik::sync
