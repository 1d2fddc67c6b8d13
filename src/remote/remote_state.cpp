/*
 * Builds the JSON forms of the phone server's records and carries its changes outward: chat views
 * to the open streams through ViewChannel, device changes to the page as events.
 */
#include "remote/remote_state.hpp"

namespace ovik::remote {

void to_json(OJson& j, const Device& d) {
    j = OJson{{"id", d.id},         {"name", d.name},
              {"paired_at", d.paired_at}, {"last_seen", d.last_seen},
              {"unlocked_until", d.unlocked_until}, {"ip", d.ip}};
}

OJson persisted_json(const std::vector<Device>& devices, const std::string& pin_hash) {
    OJson list = OJson::array();
    for (const auto& d : devices) list.push_back(d);
    return OJson{{"devices", std::move(list)}, {"pin_hash", pin_hash}};
}

// Says only whether a PIN is set, where persisted_json carries the hash itself.
void to_json(OJson& j, const RemoteInfo& i) {
    OJson vpn = OJson::array();
    for (const auto& v : i.vpn_urls) vpn.push_back(OJson{{"url", v.url}, {"label", v.label}});
    OJson devices = OJson::array();
    for (const auto& d : i.devices) devices.push_back(d);
    j = OJson{{"running", i.running},
              {"port", i.port},
              {"fingerprint", i.fingerprint},
              {"urls", i.urls},
              {"vpn_urls", std::move(vpn)},
              {"devices", std::move(devices)},
              {"has_pin", i.has_pin}};
}

void ViewChannel::send(std::string text) {
    // Numbers keep rising while old texts drop out, so a stream can tell where it left off: after
    // 20 sends the queue holds numbers 4 to 19.
    texts.emplace_back(next++, std::move(text));
    while (texts.size() > kSlots) texts.pop_front();
    // A stream that has ended leaves an expired entry behind; without this step the list would
    // grow with each connection.
    std::erase_if(wakers, [](const auto& w) { return w.expired(); });
    for (const auto& w : wakers)
        if (auto wake = w.lock()) (*wake)();
}

std::uint64_t RemoteShared::now() const {
    return core::unix_secs(env.clock ? env.clock->now() : std::chrono::system_clock::now());
}

void RemoteShared::emit(const std::string& event, const ipc::EventPayload& payload) const {
    if (env.events == nullptr) return;
    try {
        env.events->emit(event, payload);
    } catch (const std::exception&) {
        // The page is gone.
    }
}

// Must not lock mu itself: the caller already holds it, and std::mutex can't be locked twice by
// one thread.
void RemoteShared::state_emit_locked() const {
    emit("remote://state", persisted_json(devices, pin_hash));
}

}  // namespace ovik::remote
