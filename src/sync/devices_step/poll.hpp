#pragma once
// What the Sync screen shows under "Requests and answers": one devices step's findings, and
// their merge over every transport of the device. The reply never carries a group key: the
// rotation is shown by whom it leaves out and who acknowledged it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/group/member_records.hpp"

namespace ovik::sync {

inline constexpr std::size_t kPollRequestsMax = 8;

struct PollRequest {
    std::string device;
    std::string name;
    std::string code;        // the requester's comparison code
    std::string group_code;  // this group's comparison code
    std::int64_t at = 0;
    bool operator==(const PollRequest&) const = default;
};

struct PollOffer {
    std::string from;
    std::string code;  // the offered key's comparison code
    bool operator==(const PollOffer&) const = default;
};

struct Poll {
    std::vector<PollRequest> requests;
    std::vector<std::string> approved;
    std::vector<PollOffer> offers;
    bool joined = false;
    bool removed = false;
    bool stale = false;
    std::optional<Denial> denied;
    std::optional<Rotation> rotation;
};

// Adds one transport's step: requests and offers once per device and at most eight requests,
// approvals once, the flags or-ed, a found denial and the step's rotation taken over.
void poll_merge(Poll& into, Poll step);

// The `sync_poll` reply.
nlohmann::ordered_json poll_json(const Poll& poll);

}  // namespace ovik::sync
