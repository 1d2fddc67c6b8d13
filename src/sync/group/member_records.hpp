#pragma once
// The small records a device keeps about its sync group: members of the roster, outbox
// entries, the key rotation under way and the denial of a join request. Each reads from an
// object keyed by field name or from a positional array in field order, and is always
// written as a compact object with its fields in that order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::sync {

struct Member {
    std::string device;
    std::string public_key;  // "public": X25519, 64 hex characters
    std::optional<std::string> endpoint;
    std::string name;
    std::int64_t added_at = 0;
    bool removed = false;
    std::optional<std::string> replaced_by;
    bool operator==(const Member&) const = default;
};

struct Kept {
    std::string why;
    std::optional<std::string> epoch;
    std::string kind;
    nlohmann::json body;
    std::uint64_t seq = 0;
    std::int64_t at = 0;
    std::optional<std::string> del;
    std::optional<std::string> about;
    bool operator==(const Kept&) const = default;
};

struct Rotation {
    std::string old;
    std::vector<std::string> removed;
    std::vector<std::string> acked;
    bool operator==(const Rotation&) const = default;
};

struct Denial {
    std::string by;    // the refusing device's name
    std::string from;  // its device id
    std::int64_t at = 0;
    bool operator==(const Denial&) const = default;
};

// Nothing for a value that is not a readable record of its kind.
std::optional<Member> member_read(const nlohmann::json& value);
std::optional<Kept> kept_read(const nlohmann::json& value);
std::optional<Rotation> rotation_read(const nlohmann::json& value);
std::optional<Denial> denial_read(const nlohmann::json& value);
// A JSON array of members; nothing when it is not an array or any element is unreadable.
std::optional<std::vector<Member>> members_read(const nlohmann::json& value);

nlohmann::ordered_json member_json(const Member& member);
nlohmann::ordered_json kept_json(const Kept& kept);
nlohmann::ordered_json rotation_json(const Rotation& rotation);
nlohmann::ordered_json denial_json(const Denial& denial);
nlohmann::ordered_json members_json(const std::vector<Member>& members);

}  // namespace ovik::sync
