#pragma once
// The browser hand-off's shared state: the pending hand-off (state, PKCE verifier, purpose,
// expiry), kept in memory and in `ovik-handoff.json` so that it outlives a restart; the reply
// slot that a deep link or a pasted code fills; and the cancel flag of a waiting flow. The
// pending slot and the reply slot have a lock each and no operation holds both.
//
// The file holds the PKCE verifier in clear: it is written 0600 in a 0700 folder, through the
// atomic write, so a torn write never replaces a valid record.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace ovik::account {

struct Pending {
    std::string state;     // 16 random bytes, base64url
    std::string verifier;  // 32 random bytes, base64url
    std::string purpose;   // "link", "restore" or "reset"
    std::uint64_t expires_at = 0;  // seconds since 1970

    bool operator==(const Pending&) const = default;
};

struct HandoffReply {
    std::string state;
    std::string code;
    std::string error;
};

std::string pending_write(const Pending& p);
std::optional<Pending> pending_read(std::string_view text);

// "state=...&code_challenge=<S256 of the verifier>&code_challenge_method=S256".
std::string sha256_b64_tag(const Pending& p);
// The site's code-mode page for this hand-off.
std::string handoff_code_url(std::string site_url, const Pending& p);

class HandoffState {
public:
    static constexpr std::string_view state_key = "handoff";

    // `folder`: where ovik-handoff.json lies; nothing keeps the hand-off in memory only.
    explicit HandoffState(std::optional<std::filesystem::path> folder);

    // Throws "unknown hand-off purpose {purpose}".
    Pending begin(const std::string& purpose);
    std::optional<Pending> pending_load();
    void pending_clear();
    bool code_ready(const std::string& state);
    std::optional<HandoffReply> code_take();
    // The deep-link intake's hook: true when the URL was a hand-off link (consumed).
    bool code_from_url(std::string_view url);

    // Commands.
    nlohmann::ordered_json pending_query();
    void paste(const std::string& code);
    void cancel() { cancel_requested_.exchange(true); }

    void cancel_reset() { cancel_requested_.store(false); }
    bool cancel_take() { return cancel_requested_.exchange(false); }

    std::optional<std::filesystem::path> file_path() const;
    const core::Clock* clock = &core::system_clock();

private:
    std::uint64_t now_secs() const;
    void write_file(const Pending& p);

    std::optional<std::filesystem::path> folder_;
    std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    std::mutex reply_mutex_;
    std::optional<HandoffReply> reply_;
    std::atomic<bool> cancel_requested_{false};
};

}  // namespace ovik::account
