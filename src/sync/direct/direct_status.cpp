/*
 * Gathers the state of direct sync and the relay room into one ordered JSON object. The worker's
 * fields are copied under `worker_lock`; the peers, the note and the room are then asked through
 * `ops` with that lock released, and the object is put together from the copies. The parts can
 * therefore stem from slightly different moments.
 */
#include "sync/direct/direct_status.hpp"

#include "core/json_optional.hpp"

namespace ovik::sync {
namespace {

using OJson = nlohmann::ordered_json;

OJson pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Starting from an array makes an empty list come out as [] rather than null.
    OJson out = OJson::array();
    for (const auto& [device, name] : pairs) out.push_back(OJson::array({device, name}));
    return out;
}

}  // namespace

nlohmann::ordered_json sync_direct_status_build(DirectSync& direct) {
    bool on = false;
    std::optional<std::string> endpoint, mapped;
    {
        std::lock_guard hold(direct.worker_lock);
        if (direct.running) {
            on = true;
            endpoint = direct.running->own.endpoint;
            // With external port 41000 this reads "41000 via " and the grant's `via`; without a
            // mapping `mapped` stays empty and becomes null below.
            if (const auto& m = direct.running->map) mapped = std::to_string(m->external_port) + " via " + m->via;
        }
    }
    // This stack has no relay: the endpoint always runs without one.
    const std::vector<std::pair<std::string, std::string>> peers =
        direct.ops.peers ? direct.ops.peers(direct.tables) : std::vector<std::pair<std::string, std::string>>{};
    // An operation that is not set counts as nothing to report: no peers, no note, and a room in
    // state "off".
    const std::optional<std::string> note = direct.ops.note ? direct.ops.note(direct.tables) : std::nullopt;
    const RoomView room = direct.ops.room_view ? direct.ops.room_view() : RoomView{};
    OJson j;
    j["on"] = on;
    j["endpoint"] = core::text_or_null(endpoint);
    j["relay"] = "off";
    j["relay_error"] = nullptr;
    j["mapped"] = core::text_or_null(mapped);
    j["peers"] = pairs_json(peers);
    j["note"] = core::text_or_null(note);
    j["room"] = room.state;
    j["room_peers"] = pairs_json(room.peers);
    j["room_note"] = core::text_or_null(room.note);
    return j;
}

}  // namespace ovik::sync
