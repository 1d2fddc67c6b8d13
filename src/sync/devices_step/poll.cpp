/*
 * Folds the findings of one devices step into a running total and turns the total into the JSON
 * reply. The merge depends on order: for requests and offers the first transport to report a
 * device wins, while a later denial or rotation replaces an earlier one.
 */
#include "sync/devices_step/poll.hpp"

#include <algorithm>

namespace ovik::sync {

void poll_merge(Poll& into, Poll step) {
    for (auto& r : step.requests) {
        // The cap applies to the merged list: with 6 requests held and 5 new ones, the first 2 are
        // added and the rest dropped.
        if (into.requests.size() >= kPollRequestsMax) break;
        if (std::none_of(into.requests.begin(), into.requests.end(), [&](const PollRequest& x) { return x.device == r.device; }))
            into.requests.push_back(std::move(r));
    }
    for (auto& id : step.approved)
        if (std::find(into.approved.begin(), into.approved.end(), id) == into.approved.end()) into.approved.push_back(std::move(id));
    for (auto& o : step.offers)
        if (std::none_of(into.offers.begin(), into.offers.end(), [&](const PollOffer& x) { return x.from == o.from; }))
            into.offers.push_back(std::move(o));
    into.joined = into.joined || step.joined;
    into.removed = into.removed || step.removed;
    into.stale = into.stale || step.stale;
    // A step without a denial leaves an earlier one standing.
    if (step.denied) into.denied = std::move(step.denied);
    // Taken over even when empty, unlike the denial, so the total shows the rotation as the last
    // merged step left it.
    into.rotation = std::move(step.rotation);
}

nlohmann::ordered_json poll_json(const Poll& poll) {
    using Json = nlohmann::ordered_json;
    // Made an array explicitly, so that no requests gives [] and not null.
    Json requests = Json::array();
    for (const auto& r : poll.requests)
        requests.push_back({{"device", r.device}, {"name", r.name}, {"code", r.code}, {"group_code", r.group_code}, {"at", r.at}});
    Json offers = Json::array();
    for (const auto& o : poll.offers) offers.push_back({{"from", o.from}, {"code", o.code}});
    // Stays null when no rotation is under way.
    Json rotation = nullptr;
    if (poll.rotation) rotation = {{"removed", poll.rotation->removed}, {"acked", poll.rotation->acked}};
    return {{"requests", std::move(requests)},
            {"approved", poll.approved},
            {"offers", std::move(offers)},
            {"joined", poll.joined},
            {"removed", poll.removed},
            {"stale", poll.stale},
            {"denied", poll.denied ? denial_json(*poll.denied) : Json(nullptr)},
            {"rotation", std::move(rotation)}};
}

}  // namespace ovik::sync
