/*
 * Asks a host for a seat by posting one JSON body to the invite's addresses in turn through
 * guest_call. Only "unreachable" and "relay_unreachable" move on to the next address; another
 * failure word, an abort or an unusable reply throws at once. The first usable reply is returned.
 * When the tries run out, the last address's word is thrown.
 */
#include "multiplayer/guest/guest_join.hpp"

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "multiplayer/guest/guest_http.hpp"

namespace ovik::multiplayer {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, tunnels outlive the runtime's tasks
core::Task<nlohmann::json> guest_join(core::HttpEngine& http, RelayTunnels& tunnels, std::vector<std::string> addrs,
                                      std::string fp, std::string secret, nlohmann::json persona, std::stop_token abort) {
    const std::string body = nlohmann::json{{"secret", secret}, {"persona", persona}}.dump();
    // Also the result for an empty address list, where the loop body does not run.
    std::string last = "unreachable";
    const std::size_t n = std::min<std::size_t>(addrs.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
        GuestCall call;
        call.route = "/mp/join";
        call.body = body;
        // The host may hold the request until its user answers the offer.
        call.timeout = std::chrono::seconds(660);
        call.shared_client = false;
        auto task = guest_call(http, tunnels, fp, addrs[i], std::move(call), abort);
        GuestReply reply = co_await std::move(task);
        // Checked before the reply is looked at, so an abort wins even over a seat the host has
        // just granted.
        if (abort.stop_requested()) throw Error("cancelled");
        if (reply.failure) {
            const std::string& word = *reply.failure;
            if (word == "unreachable" || word == "relay_unreachable") {
                last = word;
                continue;
            }
            if (word == "too_big") throw Error("error");
            throw Error(word);
        }
        nlohmann::json answer;
        try {
            answer = core::json_read_strict(reply.body, 128);
        } catch (const std::exception&) {
            throw Error("error");
        }
        // A null reply counts as an answer without members; the caller then gets an object holding
        // just `addr`.
        if (answer.is_null()) answer = nlohmann::json::object();
        if (!answer.is_object()) throw Error("error");
        answer["addr"] = addrs[i];
        co_return answer;
    }
    throw Error(last);
}

}  // namespace ovik::multiplayer
