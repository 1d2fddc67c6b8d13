/*
 * Brings an account session and the account's vault copies in through the browser hand-off. For a
 * restore, begin puts both in the session's restore slot, unlock tries the passphrase on the
 * copies there, and finish takes the slot and saves its session; unlock and finish fail with
 * "no_restore" when the slot is empty. The browser sign-in shares the hand-off but replaces the
 * stored session directly, and the sync join fetches the copies with the existing session and
 * leaves its result in the lobby. The blocking locks are taken only between awaits, never across
 * one.
 */
#include "account/qel_restore.hpp"

#include "account/account_http.hpp"
#include "account/qel_sign_in.hpp"
#include "account/qel_token.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/percent_encode.hpp"
#include "vault/crypto.hpp"
#include "vault/recovery_wrap.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::account {
namespace {

// A member of another type counts as missing, so a numeric "label" reads as no label.
std::optional<std::string> text_member(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The hand-off's failure as the restore's and the browser sign-in's word.
std::string handoff_word(const BrowserLinkFailure& f) {
    switch (f.kind) {
        case LinkFailureKind::TimedOut: return "timed_out";
        case LinkFailureKind::Cancelled: return "cancelled";
        case LinkFailureKind::Failed: return "handoff_failed";
        default: return "not_from_app";
    }
}

// `lifetime` stays empty when the hand-off's token is used as it is; the expiry is then worked out
// from the token itself in session_apply_tokens.
struct HandoffSession {
    std::string access;
    std::string refresh;
    std::optional<std::int64_t> lifetime;
    std::string via;
};

// Runs the browser hand-off at the account web site and turns its token into an account
// session's tokens (an account-service token as it is; a companion one through the exchange).
core::Task<HandoffSession> browser_tokens(AccountCtx c, LinkRun run) {
    auto flow = browser_link_run(run, c.service.web_base, std::nullopt, "");
    LinkResult result = co_await std::move(flow);
    if (auto* f = std::get_if<BrowserLinkFailure>(&result)) throw Error(handoff_word(*f));
    const LinkTokens t = std::get<LinkTokens>(result);
    if (token_is_qel(t.token)) co_return HandoffSession{t.token, t.refresh, std::nullopt, "browser"};
    auto exchange = account_ovik_sign_in(c, t.token, false);
    Tokens tokens = co_await std::move(exchange);
    co_return HandoffSession{tokens.access_token, tokens.refresh_token, tokens.expires_in, "ovik"};
}

}  // namespace

// Asks for the list, then for each copy in turn. Apart from a 404 on a single copy, one failed
// request or unreadable answer ends the whole fetch, so callers never take a partial set for the
// full one.
core::Task<std::vector<VaultCopy>> account_copies_fetch(AccountCtx c, std::string access) {
    auto list_request = account_request_build(c.service.api_base, "GET", "/api/recovery/vaults", std::nullopt, access);
    std::optional<AccountAnswer> list;
    try {
        auto send = account_send(c.http, std::move(list_request));
        list = co_await std::move(send);
    } catch (const std::exception&) {
        throw Error("unreachable");
    }
    if (list->status != 200) throw Error("unreachable");
    const Json doc = core::json_read_strict_or_discarded(list->body);
    if (doc.is_discarded()) throw Error("unreachable");
    std::vector<VaultCopy> copies;
    // A missing or mistyped "vaults" leaves the pointer null and the loop does not run, so it ends
    // as "no_backup" and not as "unreachable".
    const Json* vaults = doc.is_object() && doc.contains("vaults") && doc["vaults"].is_array() ? &doc["vaults"] : nullptr;
    // The limit counts entries looked at, skipped ones included, which also bounds the requests
    // sent one after another below.
    for (std::size_t i = 0; vaults && i < vaults->size() && i < kCopyEntriesLooked; ++i) {
        const Json& entry = (*vaults)[i];
        if (!entry.is_object()) continue;
        auto id = text_member(entry, "vaultId");
        if (!id || id->empty()) continue;
        auto r = account_request_build(c.service.api_base, "GET", "/api/recovery/vaults/" + core::url_percent_encode(*id),
                                       std::nullopt, access);
        std::optional<AccountAnswer> a;
        try {
            auto send = account_send(c.http, std::move(r));
            a = co_await std::move(send);
        } catch (const std::exception&) {
            throw Error("unreachable");
        }
        // The list may name a copy that is gone by now; only that entry is dropped.
        if (a->status == 404) continue;
        if (a->status != 200) throw Error("unreachable");
        const Json copy = core::json_read_strict_or_discarded(a->body);
        if (copy.is_discarded()) throw Error("unreachable");
        auto blob = copy.is_object() ? text_member(copy, "blob") : std::nullopt;
        if (!blob || blob->empty()) continue;
        copies.push_back(VaultCopy{*id, text_member(entry, "label"), text_member(entry, "updatedAt"), *blob});
    }
    if (copies.empty()) throw Error("no_backup");
    co_return copies;
}

core::Task<OrderedJson> qel_restore_begin(AccountCtx c, LinkRun run) {
    {
        std::lock_guard lock(c.session.restore_mutex);
        // A restore already waiting is reported again without a second trip through the browser.
        if (c.session.restore) co_return restore_found_json(c.session.restore->found);
    }
    auto handoff = browser_tokens(c, run);
    HandoffSession hs = co_await std::move(handoff);
    std::optional<Profile> profile;
    try {
        auto me = account_me_fetch(c, hs.access);
        profile = co_await std::move(me);
    } catch (const std::exception&) {
        throw Error("unreachable");
    }
    std::vector<VaultCopy> copies;
    // A catch block cannot contain co_await, so the failure's word is carried out of it and the
    // sign-out runs afterwards.
    std::optional<std::string> word;
    try {
        auto fetch = account_copies_fetch(c, hs.access);
        copies = co_await std::move(fetch);
    } catch (const std::exception& e) {
        word = e.what();
    }
    if (word) {
        // The new session would be left open on the service: sign it out.
        auto out = account_logout_quiet(c, hs.access, hs.refresh);
        co_await std::move(out);
        throw Error(*word);
    }
    Stored session = session_from_tokens(profile->account, profile->tier.value_or(nullptr), hs.access, hs.refresh,
                                         hs.lifetime, hs.via, c.now_ms());
    // The first copy stands in as the one found until unlock learns which copy opens. Its fields
    // are copied here because `copies` is moved into the slot below.
    RestoreFound found{copies.front().vault_id, copies.front().label, copies.front().updated_at};
    std::lock_guard lock(c.session.restore_mutex);
    c.session.restore = PendingRestore{std::move(session), found, std::move(copies)};
    co_return restore_found_json(found);
}

core::Task<void> qel_restore_unlock(AccountCtx c, std::string passphrase) {
    std::vector<VaultCopy> copies;
    {
        std::lock_guard lock(c.session.restore_mutex);
        if (!c.session.restore) throw Error("no_restore");
        // Works on its own copy of the list, since a cancel or a finish may empty the slot while
        // the blobs are being opened.
        copies = c.session.restore->copies;
    }
    // Capturing locals by reference is sound here: the coroutine stays suspended, and its frame
    // alive, until the job has ended.
    const std::optional<std::size_t> opened = co_await c.rt.run_blocking([&c, &copies, &passphrase]() -> std::optional<std::size_t> {
        vault::WipeGuard guard(passphrase);
        bool refused = false;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            try {
                vault::recovery_blob_open(c.vault, copies[i].blob, passphrase, "wrong_passphrase");
                return i;
            } catch (const core::WrongKey&) {
                refused = true;
            } catch (const std::exception&) {
                // Not this copy's blob: the next copy may open.
            }
        }
        // One copy that refused the passphrase outweighs any number of unreadable ones: an
        // unreadable copy followed by a refusal gives "wrong_passphrase", two unreadable ones give
        // "bad_backup". The slot is kept either way, so another passphrase can be tried.
        throw Error(refused ? "wrong_passphrase" : "bad_backup");
    });
    std::lock_guard lock(c.session.restore_mutex);
    // The slot is looked at again because it may have been emptied meanwhile. If the second copy
    // opened, `opened` is 1 and its id, label and time replace the first copy's.
    if (c.session.restore && opened)
        c.session.restore->found = RestoreFound{copies[*opened].vault_id, copies[*opened].label, copies[*opened].updated_at};
}

core::Task<OrderedJson> qel_restore_finish(AccountCtx c) {
    std::optional<PendingRestore> taken;
    {
        std::lock_guard lock(c.session.restore_mutex);
        // Taking the restore out in one step means a second finish running alongside gets
        // "no_restore" and a cancel cannot pull the session away during the save.
        taken = std::exchange(c.session.restore, std::nullopt);
    }
    if (!taken) throw Error("no_restore");
    // Keeps a token refresh from working on the stored session while this one is written.
    auto hold = co_await c.session.gate.acquire();
    std::optional<std::string> failure;
    try {
        co_await c.rt.run_blocking([&c, &taken] { session_save(c.vault, c.db, taken->session); });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        std::lock_guard lock(c.session.restore_mutex);
        // Put back so that finish can be called again after a store failure without a new
        // hand-off.
        c.session.restore = std::move(taken);
        throw Error(*failure);
    }
    co_return session_view(taken->session);
}

void qel_restore_cancel(QelSession& session) {
    std::lock_guard lock(session.restore_mutex);
    session.restore.reset();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): lobby outlives the runtime's tasks
core::Task<void> sync_join_passphrase(AccountCtx c, LobbyJoinState& lobby, std::string passphrase) {
    core::Key open_key = vault::vault_key_get(c.vault);
    vault::WipeGuard key_guard(open_key);
    vault::WipeGuard passphrase_guard(passphrase);
    auto token_task = account_token_for_relay(c);
    const std::string access = co_await std::move(token_task);
    auto fetch = account_copies_fetch(c, access);
    std::vector<VaultCopy> copies = co_await std::move(fetch);
    std::vector<std::string> blobs;
    for (const auto& copy : copies) blobs.push_back(copy.blob);
    core::Key joined = co_await c.rt.run_blocking([&] { return vault::join_copies_open(blobs, passphrase, open_key); });
    vault::WipeGuard joined_guard(joined);
    std::lock_guard lock(lobby.mutex);
    // The join being replaced holds a key of its own, which is wiped before the assignment below
    // overwrites it.
    if (lobby.join) lobby_join_wipe(*lobby.join);
    lobby.join = LobbyJoin{joined, "", std::nullopt, std::nullopt, "", false};
}

core::Task<OrderedJson> qel_sign_in_browser(AccountCtx c, LinkRun run) {
    auto handoff = browser_tokens(c, run);
    HandoffSession hs = co_await std::move(handoff);
    std::optional<Profile> profile;
    try {
        auto me = account_me_fetch(c, hs.access);
        profile = co_await std::move(me);
    } catch (const std::exception&) {
        throw Error("me_failed");
    }
    Stored fresh = session_from_tokens(profile->account, profile->tier.value_or(nullptr), hs.access, hs.refresh,
                                       hs.lifetime, hs.via, c.now_ms());
    // Taken only after the browser and profile steps, so waiting for the user does not hold up
    // token refreshes.
    auto hold = co_await c.session.gate.acquire();
    // Read under the gate and this late because a refresh during the browser step may have changed
    // the old session's tokens; the sync also picks up a live record that the store does not have
    // yet.
    auto current = co_await c.rt.run_blocking([&c] { return session_sync(c.vault, c.db, c.session); });
    std::optional<Stored> previous;
    if (current) previous = std::move(current->first);
    auto replace = session_replace(c, previous, fresh);
    co_await std::move(replace);
    co_return session_view(fresh);
}

}  // namespace ovik::account
