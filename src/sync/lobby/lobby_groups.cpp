/*
 * Turns raw lobby records into the list of groups a device can be shown. The records are first
 * reduced to the latest valid advert of each device; these are then gathered by group, each group
 * is marked as one to join from here or not, and the list is sorted with the own group first and
 * the others by their freshest advert. Nothing is stored between calls, and the time is passed in.
 */
#include "sync/lobby/lobby_groups.hpp"

#include <algorithm>
#include <map>

#include "sync/lobby/lobby_post.hpp"

namespace ovik::sync {

namespace {

struct LobbyGroupBuild {
    LobbyGroup view;
    // Time of the group's latest advert, used only for sorting and left out of the result.
    std::int64_t newest = 0;
};

}  // namespace

std::vector<LobbyAdvert> lobby_adverts_latest(const std::vector<LobbyRecord>& lobby, std::int64_t now_ms) {
    // Keyed by device id, which gives the result the order that lobby_groups relies on.
    std::map<std::string, LobbyAdvert> by_device;
    for (const auto& r : lobby) {
        const auto& body = r.value;
        if (!lobby_kind_is(body, "member")) continue;
        auto device = lobby_text(body, "device");
        auto group = lobby_text(body, "group");
        if (device.size() != kLobbyIdChars || group.size() != kLobbyIdChars) continue;
        const auto public_key = lobby_key(body, "public");
        if (!public_key) continue;
        // A missing time counts as 0, so with an ordinary clock such an advert is dropped as too
        // old by the next check.
        const std::int64_t at = lobby_i64(body, "at").value_or(0);
        if (at < now_ms - kLobbyAdvertGoneMs) continue;
        const auto it = by_device.find(device);
        // On equal times the advert read first stays. A newer one replaces it even for another
        // group: a device seen at 100 in A and at 200 in B counts only in B.
        if (it != by_device.end() && it->second.at >= at) continue;
        LobbyAdvert advert{lobby_i64(body, "since"), device, lobby_name_cut(body), std::move(group), *public_key, at};
        by_device.insert_or_assign(std::move(device), std::move(advert));
    }
    std::vector<LobbyAdvert> out;
    out.reserve(by_device.size());
    for (auto& [_, advert] : by_device) out.push_back(std::move(advert));
    return out;
}

std::vector<LobbyGroup> lobby_groups(const std::vector<LobbyRecord>& lobby, const std::optional<std::string>& own_group,
                                     const std::set<std::string>& own_devices, std::int64_t now_ms) {
    const auto requests = lobby_requests_for(lobby, own_group);
    std::set<std::string> asking;
    for (const auto& body : requests)
        if (auto d = lobby_text(body, "device"); d.size() == kLobbyIdChars) asking.insert(std::move(d));
    const bool any_requests = !requests.empty();

    // Adverts come ordered by device id, so each group's devices do too.
    std::map<std::string, LobbyGroupBuild> groups;
    for (const auto& advert : lobby_adverts_latest(lobby, now_ms)) {
        const bool own = own_group && advert.group == *own_group;
        // In other groups, the caller's own devices and devices that are asking to join are left
        // out, and a group with no other device is not listed at all. In the own group they stay.
        if (!own && (own_devices.contains(advert.device) || asking.contains(advert.device))) continue;
        auto& g = groups[advert.group];
        if (g.view.devices.empty()) {
            g.view.group = advert.group;
            g.newest = advert.at;
        }
        g.newest = std::max(g.newest, advert.at);
        // The group's start is the earliest one any listed device gives; an advert without a start
        // changes nothing.
        if (advert.since && (!g.view.since || *advert.since < *g.view.since)) g.view.since = advert.since;
        g.view.devices.push_back(LobbyDevice{advert.device, advert.name});
    }

    // This device's start: none without a group; absent when its group shows no advert.
    bool own_start_known = false;
    std::optional<std::int64_t> own_start;
    if (own_group) {
        if (const auto it = groups.find(*own_group); it != groups.end()) {
            own_start = it->second.view.since;
            own_start_known = own_start.has_value();
        }
    }

    std::vector<LobbyGroupBuild> list;
    for (auto& [id, g] : groups) {
        auto& v = g.view;
        v.mine = own_group && id == *own_group;
        if (!own_group) {
            v.join_here = true;
            v.order_known = true;
        } else if (!own_start_known || !v.since) {
            // Without both starts the two groups cannot be compared, so no join is offered and the
            // order counts as known only for the own group.
            v.join_here = false;
            v.order_known = v.mine;
        } else {
            // The group that started later joins the earlier one: own start 700 against 500 gives
            // true. Equal starts are settled by id so that only one side moves: at 500 each, "b"
            // joins "a", while "a" sees false.
            v.join_here = *own_start > *v.since || (*own_start == *v.since && *own_group > id);
            v.order_known = true;
            if (v.mine) {
                v.join_here = false;
            } else if (any_requests) {
                // While requests are pending, no other group is offered and its order is reported
                // as unknown, whatever the starts say.
                v.join_here = false;
                v.order_known = false;
            }
        }
        list.push_back(std::move(g));
    }
    // Groups with equally fresh adverts keep the id order of the map, so the list does not jump
    // between calls.
    std::stable_sort(list.begin(), list.end(), [](const LobbyGroupBuild& a, const LobbyGroupBuild& b) {
        if (a.view.mine != b.view.mine) return a.view.mine;
        return a.newest > b.newest;
    });
    std::vector<LobbyGroup> out;
    out.reserve(list.size());
    for (auto& g : list) out.push_back(std::move(g.view));
    return out;
}

}  // namespace ovik::sync
