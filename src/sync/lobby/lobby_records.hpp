#pragma once
// The records of the account lobby: reading their fields (untrusted: a field of the wrong
// shape reads as absent), the advert's content hash and `Posted` bookkeeping, the grant's
// sealed payload and its context, and the views the lobby commands give the page.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "sync/group/member_records.hpp"

namespace ovik::sync {

// The ids and names the lobby records carry.
inline constexpr std::size_t kLobbyIdChars = 32;
inline constexpr std::size_t kLobbyNameChars = 80;
// Lifetimes on the relay, seconds.
inline constexpr std::uint64_t kLobbyAdvertTtl = 2'592'000;
inline constexpr std::uint64_t kLobbyShortTtl = 900;

inline constexpr std::string_view kLobbyCommitLabel = "qel-sync/v1/lobby/commit";
inline constexpr std::string_view kLobbyCodeLabel = "qel-sync/v1/lobby/code";

// `v` is the integer 1 (not 1.0, not "1") and `t` is `kind`.
bool lobby_kind_is(const nlohmann::json& body, std::string_view kind);
// A text member, or "" when it is missing or not a text.
std::string lobby_text(const nlohmann::json& body, std::string_view key);
// An integer member that fits signed 64 bits, else none.
std::optional<std::int64_t> lobby_i64(const nlohmann::json& body, std::string_view key);
// A member of 64 hex digits as its 32 bytes, else none.
std::optional<core::Key> lobby_key(const nlohmann::json& body, std::string_view key);
// The body's `name` if it is a text, else "", cut to its first 80 characters.
std::string lobby_name_cut(const nlohmann::json& body);

// SHA-256 of the parts one after another, no separator and no lengths.
core::Key sha256_parts(std::initializer_list<std::span<const std::uint8_t>> parts);
std::span<const std::uint8_t> text_bytes(std::string_view text);

// The comparison code both sides of an ask show: "xxxx-xxxx".
std::string lobby_code(const core::Key& asker_public, const core::Key& member_public, const core::Key& asker_nonce,
                       const core::Key& member_nonce);
// SHA-256 of the commit label, the request's public key and the asker's nonce.
core::Key lobby_commit(const core::Key& request_public, const core::Key& nonce);

// The advert without `at`, and the hex SHA-256 of its compact text (keys in byte order).
nlohmann::json lobby_advert_body(std::string_view device, const core::Key& public_key, std::string_view name,
                                 std::string_view group, std::int64_t since);
std::string lobby_advert_hash(const nlohmann::json& body_without_at);

// The advert as posted, kept under `lobby_advert`.
struct LobbyPosted {
    std::string id;
    std::string del;  // the delete secret, 64 hex digits
    std::string hash;
    std::int64_t at = 0;
    bool operator==(const LobbyPosted&) const = default;
};
inline constexpr std::string_view kLobbyAdvertKey = "lobby_advert";
// The object form, or the positional array of the same four fields; else none.
std::optional<LobbyPosted> lobby_posted_read(const nlohmann::json& value);
nlohmann::ordered_json lobby_posted_json(const LobbyPosted& posted);

// What a grant carries, sealed to the request's key.
struct GrantPayload {
    std::string by;
    core::Key dek{};
    core::Key epoch{};
    std::vector<Member> roster;

    GrantPayload() = default;
    GrantPayload(const GrantPayload&) = default;
    GrantPayload& operator=(const GrantPayload&) = default;
    ~GrantPayload() {
        core::wipe(dek);
        core::wipe(epoch);
    }
};
// "qel-sync/v1/lobby-grant|<rid>|<request public hex>|<member public hex>".
std::string lobby_grant_context(std::string_view rid, const core::Key& request_public, const core::Key& member_public);
// The payload's compact text (keys in byte order). The caller wipes it once sealed.
std::string grant_payload_text(std::string_view by, std::string_view dek_hex, std::string_view epoch_hex,
                               const std::vector<Member>& roster);
// None unless `dek` and `epoch` are 64 hex digits each; an unreadable roster is empty.
std::optional<GrantPayload> grant_payload_read(std::string_view text);

// The views the page sees.
struct LobbyDevice {
    std::string device, name;
    bool operator==(const LobbyDevice&) const = default;
};
struct LobbyGroup {
    std::string group;
    bool mine = false;
    std::vector<LobbyDevice> devices;
    std::optional<std::int64_t> since;
    bool order_known = false;
    bool join_here = false;
    bool operator==(const LobbyGroup&) const = default;
};
struct JoinCode {
    std::string device, name, code;
    bool operator==(const JoinCode&) const = default;
};
struct JoinView {
    std::string state = "none";
    std::string group;
    std::vector<JoinCode> codes;
    std::optional<std::string> by;
    bool operator==(const JoinView&) const = default;
};
struct LobbyAsking {
    std::string rid, name, code;
    bool operator==(const LobbyAsking&) const = default;
};
// Who approved the waiting key, and whether it came with a group.
using LobbyPending = std::optional<std::pair<std::string, bool>>;

nlohmann::ordered_json lobby_group_json(const LobbyGroup& group);
nlohmann::ordered_json join_view_json(const JoinView& view);
nlohmann::ordered_json lobby_asking_json(const std::vector<LobbyAsking>& asks);
nlohmann::ordered_json lobby_look_json(const std::vector<LobbyGroup>& groups, const JoinView& join,
                                       const LobbyPending& pending);

}  // namespace ovik::sync
