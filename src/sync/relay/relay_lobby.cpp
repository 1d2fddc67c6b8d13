/*
 * Reads the lobby as one list by following page cursors, and posts single JSON records to it. Both
 * go through relay_call_shared, so an open slow-down window stops them before anything is sent.
 * Reading passes over single entries it cannot decode but throws when a follow-up cursor is
 * malformed; posting hands back the id the relay assigned.
 */
#include "sync/relay/relay_lobby.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "sync/relay/relay_pages.hpp"
#include "sync/relay/relay_refused.hpp"

namespace ovik::sync {

namespace {

std::string relay_lobby_path(const std::optional<std::string>& cursor) {
    return relay_page_path("/v1/sync/lobby", cursor);
}

// The status words the lobby post shares with the box post.
[[noreturn]] void relay_post_failed(const RelayReply& reply) {
    if (const auto refusal = relay_refusal_of_status(reply.status)) throw RelayRefused(*refusal);
    throw Error(relay_status_error(reply));
}

}  // namespace

std::vector<LobbyRecord> relay_lobby_read(const RelayClient& client) {
    std::vector<LobbyRecord> out;
    std::optional<std::string> cursor;
    for (;;) {
        const auto reply = relay_call_shared(client, RelayRequest{"GET", relay_lobby_path(cursor), {}, {}});
        // Only a 404 to the first request, sent without a cursor, means an empty lobby; on a later
        // page it goes to relay_page_body like other statuses.
        if (reply.status == 404 && !cursor) return out;
        const auto page = relay_page_body(reply);
        const auto records = page.is_object() ? page.find("records") : page.end();
        std::size_t taken = 0;
        std::optional<std::string> last_cursor;
        if (records != page.end() && records->is_array()) {
            // Raw entries are counted, not decoded ones, so a page holding nothing but unreadable
            // records does not end the read.
            taken = records->size();
            for (const auto& entry : *records) {
                // Cleared for each entry, so after the loop this is the final entry's cursor or
                // none, never one left from an earlier entry.
                last_cursor.reset();
                if (!entry.is_object()) continue;
                if (const auto c = entry.find("cursor"); c != entry.end()) last_cursor = relay_cursor_text(*c);
                const auto id = entry.find("id");
                const auto b64 = entry.find("b64");
                if (id == entry.end() || !id->is_string() || b64 == entry.end() || !b64->is_string()) continue;
                const auto bytes = core::base64_decode(b64->get<std::string>());
                if (!bytes) continue;
                auto value = core::json_read_strict_or_discarded(core::json_text(*bytes));
                if (value.is_discarded()) continue;
                out.push_back(LobbyRecord{id->get<std::string>(), std::move(value)});
            }
        }
        // This also returns for a body that is not an object, before `next` is looked up in it.
        if (taken == 0) return out;
        const auto next = page.find("next");
        if (next == page.end() || next->is_null()) return out;
        auto following = relay_cursor_text(*next);
        // A `next` that is present but does not read as a cursor falls back to the last entry's
        // cursor.
        if (!following) following = last_cursor;
        if (!following) return out;
        if (!relay_lobby_name_ok(*following)) throw Error("a damaged relay answer");
        // A cursor that repeats the one just used would fetch the same page forever, so the read
        // ends with what it has.
        if (following == cursor) return out;
        cursor = std::move(following);
    }
}

std::string sync_relay_post_lobby(const RelayClient& client, const nlohmann::json& record, std::uint64_t ttl_secs,
                                  const core::Key& del_hash) {
    std::string text = record.dump();
    // The limit is on the dumped text in bytes: 16384 passes, 16385 is refused without a call.
    // dump itself throws when a string in the record is not valid UTF-8.
    if (text.size() > kLobbyRecordLimit) throw RelayRefused(RelayRefusal::TooLarge);
    RelayRequest request{"POST", "/v1/sync/lobby",
                         {{"x-qel-del", core::hex(del_hash)},
                          {"x-qel-ttl", std::to_string(ttl_secs)},
                          {"content-type", "application/octet-stream"}},
                         std::move(text)};
    const auto reply = relay_call_shared(client, request);
    if (!relay_2xx(reply.status)) relay_post_failed(reply);
    const auto doc = core::json_read_strict_or_discarded(reply.body);
    const auto id = doc.is_object() ? doc.find("id") : doc.end();
    if (id == doc.end() || !id->is_string() || !relay_lobby_name_ok(id->get_ref<const std::string&>()))
        throw Error("a damaged relay answer");
    return id->get<std::string>();
}

}  // namespace ovik::sync
