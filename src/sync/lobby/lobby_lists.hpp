#pragma once
// What the lobby keeps in memory while a join is asked and answered: the asks a member took up,
// the answers it gave, and the records this device posted. Nothing of it is stored; the secrets
// are wiped when an entry goes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "sync/lobby/lobby_records.hpp"

namespace ovik::sync {

// A record this device posted to the lobby: its id there and the secret that takes it down.
struct LobbyPost {
    std::string id;
    core::Key secret{};

    LobbyPost() = default;
    LobbyPost(std::string record_id, const core::Key& del) : id(std::move(record_id)), secret(del) {}
    LobbyPost(const LobbyPost&) = default;
    LobbyPost& operator=(const LobbyPost&) = default;
    ~LobbyPost() { core::wipe(secret); }
};

// An ask of another device that this device (`device`, its id in the open vault's group) took up.
struct LobbyAsk {
    std::string device;
    std::string rid;
    std::string asker;  // the asking device's id, as its request named it
    std::string name;
    LobbyPost nonce_post;
    core::Key public_key{};  // the asker's request key
    core::Key commit{};
    core::Key nonce{};       // this device's nonce for the ask
    std::int64_t at = 0;     // when it was taken up
    bool ready = false;      // the asker's reveal matched its commitment
    core::Key their_nonce{};

    LobbyAsk() = default;
    LobbyAsk(const LobbyAsk&) = default;
    LobbyAsk& operator=(const LobbyAsk&) = default;
    LobbyAsk(LobbyAsk&&) = default;
    LobbyAsk& operator=(LobbyAsk&&) = default;
    ~LobbyAsk() {
        core::wipe(nonce);
        core::wipe(their_nonce);
    }
};

// An answer (grant or denial) this device posted.
struct LobbyAnswered {
    std::string device;
    std::string rid;
    LobbyPost answer_post;
};

// One device of the group asked, as its advert showed it when the request was made.
struct LobbyMemberSeen {
    std::string device;
    core::Key public_key{};
    std::string name;
};

// This device's request to join a group; the key pair and nonce exist in memory only.
struct LobbyRequest {
    std::string device;  // this device's sync id for the open vault
    std::string rid;
    std::string group;
    std::vector<LobbyMemberSeen> members;
    std::vector<LobbyPost> posted;
    std::optional<std::vector<JoinCode>> codes;
    core::Key secret{};
    core::Key public_key{};
    core::Key nonce{};
    std::int64_t at = 0;

    LobbyRequest() = default;
    LobbyRequest(const LobbyRequest&) = default;
    LobbyRequest& operator=(const LobbyRequest&) = default;
    LobbyRequest(LobbyRequest&&) = default;
    LobbyRequest& operator=(LobbyRequest&&) = default;
    ~LobbyRequest() {
        core::wipe(secret);
        core::wipe(nonce);
    }
};

// An ask lives this long after it was taken up; a join request as long after it was made.
inline constexpr std::int64_t kLobbyAskLifeMs = 900'000;

}  // namespace ovik::sync
