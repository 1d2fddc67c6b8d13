/*
 * Binds the host side's command names to the code behind them. register_commands fills the table
 * with sync lambdas, which act on the host at once, and async coroutines, which wait for the
 * network or for blocking work handed to the runtime. Starting gathers the picture readers, the
 * folder and the port mapper into one StartEnv and passes it to mp_start_with; the table commands
 * then reach that host through mp_shared or mp.running(). Argument names pair with parameters by
 * position, so the two lists must change together.
 */
#include "multiplayer/commands.hpp"

#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "db/db.hpp"
#include "media/image_sniff.hpp"
#include "media/image_store.hpp"
#include "multiplayer/guest/guest_commands.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/portmap/portmap.hpp"
#include "multiplayer/portmap/public_ip.hpp"
#include "multiplayer/relay/invite_codes.hpp"
#include "multiplayer/relay/relay_address.hpp"
#include "multiplayer/host/tls_material.hpp"
#include "storage/card_art.hpp"
#include "vault/vault.hpp"

namespace ovik::multiplayer {

// A JSON array argument (the card list): anything else is refused before the body runs.
struct JsonArray {
    // An array in every value the decoder below returns; the struct itself does not check it.
    Json value;
};

}  // namespace ovik::multiplayer

namespace ovik::ipc {
// Specialised for the wrapper type, so only parameters declared as JsonArray get the array check;
// a plain Json parameter such as mp_game's game does not pass through here.
template <>
struct ArgDecoder<multiplayer::JsonArray> {
    // An empty list [] is accepted and an object {} is refused. The refusal depends on
    // type_mismatch throwing, since control would otherwise go on to the return.
    static multiplayer::JsonArray decode(const Json& j) {
        if (!j.is_array()) type_mismatch(j, "a sequence");
        return {j};
    }
};
}  // namespace ovik::ipc

namespace ovik::multiplayer {

namespace {

// The lambdas keep references to images, vault and db, and env keeps bare pointers to the runtime
// and the event sink, so all five must outlive every copy of the returned HostEnv.
HostEnv host_env(core::Runtime& rt, ipc::EventSink& events, media::ImagesDir& images, vault::Vault& vault, db::Db& db) {
    HostEnv env;
    env.runtime = &rt;
    env.events = &events;
    // Gives the type and the bytes. A standard exception becomes the same empty result as a
    // missing picture, so the caller has one kind of failure to handle.
    env.pictures.stored = [&images, &vault](const std::string& key) -> std::optional<std::pair<std::string, std::vector<std::uint8_t>>> {
        try {
            // When peek gives nothing the read is not attempted, and the key counts as having no
            // picture.
            if (!images.peek()) return std::nullopt;
            auto bytes = media::image_read(images, vault, key);
            if (!bytes) return std::nullopt;
            std::string type = media::image_mime_sniff(*bytes);
            // The type has to be worked out before this line, because the bytes are moved away
            // here.
            return std::pair{std::move(type), std::move(*bytes)};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Looks up by card id and not by picture key, and passes on whatever card_image_get returns or
    // throws.
    env.pictures.card = [&images, &vault, &db](const std::string& id) { return storage::card_image_get(images, vault, db, id); };
    return env;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): vault, mp, rt, http, events, images, db outlive the runtime's tasks
core::Task<MpStatus> start(Mp& mp, core::Runtime& rt, core::HttpEngine& http, ipc::EventSink& events, media::ImagesDir& images,
                           vault::Vault& vault, db::Db& db, std::uint16_t port, std::vector<Guest> guests,
                           std::vector<Invite> invites, std::optional<bool> open_port, std::optional<RelayArgs> relay) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    StartEnv env;
    env.host = host_env(rt, events, images, vault, db);
    env.folder = mp_folder();
    env.mapper = router_port_mapper(http);
    // A missing openPort counts as false, the same as a caller who sends false. relay stays
    // optional and is handed on as it came.
    auto task = mp_start_with(mp, std::move(env), port, std::move(guests), std::move(invites), open_port.value_or(false),
                              std::move(relay));
    co_return co_await std::move(task);
}

// Removes a mapping an earlier run left open; the record is used as it stands.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<void> sweep(core::HttpEngine& http, MapRecord record) {
    // The shared pointer sits in the coroutine's frame, so the mapping stays alive across the
    // co_await until the deletion has finished.
    auto mapping = std::make_shared<PortMapping>(http);
    auto task = mapping->portmap_delete(std::move(record));
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http outlive the runtime's tasks
core::Task<std::string> lookup_ip(core::Runtime& rt, core::HttpEngine& http) {
    const std::string base = core::endpoints().account.api_base;
    // lookup_public_ip is a plain call that returns its result directly, so it runs as a blocking
    // job while the coroutine waits. base is captured by value and the job does not lean on this
    // frame for it.
    auto job = rt.run_blocking([&http, base] { return lookup_public_ip(http, base); });
    co_return co_await std::move(job);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http outlive the runtime's tasks
core::Task<std::string> invite_code(core::Runtime& rt, core::HttpEngine& http, std::string token, std::string payload,
                                    std::uint64_t expires) {
    // The job owns copies of the strings and borrows http alone. relay_url_checked goes along as a
    // callable, the same one in all three invite commands, so making, fetching and revoking a code
    // treat relay addresses alike.
    auto job = rt.run_blocking([&http, token, payload, expires] {
        return invite_code_make(http, relay_url_checked, token, payload, expires);
    });
    co_return co_await std::move(job);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http outlive the runtime's tasks
core::Task<std::string> invite_fetch(core::Runtime& rt, core::HttpEngine& http, std::string code) {
    // The code alone is enough here; making and revoking also need a token.
    auto job = rt.run_blocking([&http, code] { return invite_code_fetch(http, relay_url_checked, code); });
    co_return co_await std::move(job);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http outlive the runtime's tasks
core::Task<void> invite_revoke(core::Runtime& rt, core::HttpEngine& http, std::string token, std::string code) {
    // Awaited although it yields nothing, so the command ends after the revocation has run and a
    // failure can reach the caller.
    auto job = rt.run_blocking([&http, token, code] { invite_code_revoke(http, relay_url_checked, token, code); });
    co_await std::move(job);
}

}  // namespace

// The guest commands go into the same table, so one call registers both sides.
void register_commands(ipc::CommandTable& t) {
    register_guest_commands(t);
    t.async("mp_invite_code", invite_code, {"token", "payload", "expires"});
    t.async("mp_invite_fetch", invite_fetch, {"code"});
    t.async("mp_invite_code_revoke", invite_revoke, {"token", "code"});
    t.async("mp_sweep", sweep, {"record"});
    t.async("mp_lookup_ip", lookup_ip);
    // The names cover the parameters from port onwards; the objects before it do not come from the
    // caller's arguments. A question mark marks an argument that may be left out, and its
    // parameter is a std::optional.
    t.async("mp_start", start, {"port", "guests", "invites", "openPort?", "relay?"});
    t.sync("mp_stop", [](Mp& mp, core::Runtime& rt) { mp_stop(mp, rt); });
    t.sync("mp_status", [](Mp& mp) { return mp_status(mp); });
    t.sync("mp_reset_cert", [](Mp& mp) { mp_reset_cert(mp, mp_folder()); });
    // mp_shared's result is dereferenced at once, with no branch here for a host that is not
    // running. Commands that may arrive at such a time without complaint ask mp.running() instead.
    t.sync("mp_invite", [](Mp& mp, std::uint64_t hours) { return host_invite(*mp_shared(mp), hours); }, {"hours"});
    t.sync("mp_revoke", [](Mp& mp, std::string id) { host_revoke(*mp_shared(mp), id); }, {"id"});
    t.sync("mp_answer",
           [](Mp& mp, std::string id, bool allow, std::optional<std::string> seat) { host_answer(*mp_shared(mp), id, allow, seat); },
           {"id", "allow", "seat?"});
    t.sync("mp_kick", [](Mp& mp, std::string id) { host_kick(*mp_shared(mp), id); }, {"id"});
    t.sync("mp_publish",
           [](Mp& mp, remote::RemoteVode vode) {
               // With no host running the vode is dropped and the command still succeeds.
               if (auto r = mp.running()) host_publish(*r->host, std::move(vode));
           },
           {"vode"});
    t.sync("mp_table",
           [](Mp& mp, Table table, std::optional<std::string> release) {
               if (auto r = mp.running()) host_table(*r->host, std::move(table), release);
           },
           {"table", "release?"});
    t.sync("mp_typing",
           [](Mp& mp, bool typing, std::optional<std::string> place) {
               // The fixed word "host" names who is typing, since this command speaks for the
               // host's own seat. Nothing happens when no host is running.
               if (auto r = mp.running()) typing_set(r->host, "host", typing_place(typing, place));
           },
           {"typing", "place?"});
    t.sync("mp_say", [](Mp& mp, std::string name, std::string text) { host_say(*mp_shared(mp), name, text); }, {"name", "text"});
    t.sync("mp_talk", [](Mp& mp, std::vector<TalkMsg> talk) { host_talk(*mp_shared(mp), std::move(talk)); }, {"talk"});
    // A call without start is still passed on, as an empty optional; host_vote decides what that
    // means.
    t.sync("mp_vote", [](Mp& mp, std::optional<VoteStart> start) { host_vote(*mp_shared(mp), start); }, {"start?"});
    t.sync("mp_vote_cast", [](Mp& mp, std::string vote, bool yes) { host_vote_cast(*mp_shared(mp), vote, yes); }, {"vote", "yes"});
    t.sync("mp_draft_done",
           [](Mp& mp, std::string id, std::optional<std::string> text, std::optional<std::string> error) {
               host_draft_done(*mp_shared(mp), id, text, error);
           },
           {"id", "text?", "error?"});
    t.sync("mp_text_done",
           [](Mp& mp, std::string id, std::optional<std::string> text, std::optional<std::string> error) {
               host_text_done(*mp_shared(mp), id, text, error);
           },
           {"id", "text?", "error?"});
    t.sync("mp_game",
           [](Mp& mp, std::optional<Json> game, std::vector<OfferGate> offers, std::vector<std::string> pics,
              std::vector<std::string> builders) { host_game(*mp_shared(mp), game, offers, pics, builders); },
           {"game?", "offers", "pics", "builders"});
    t.sync("mp_cards",
           [](Mp& mp, std::optional<JsonArray> cards) {
               // Takes the array out of its wrapper again. A missing list reaches host_cards as
               // nullopt and [] as an empty array, so the two stay distinct.
               host_cards(*mp_shared(mp), cards ? std::optional<Json>(std::move(cards->value)) : std::nullopt);
           },
           {"cards?"});
}

}  // namespace ovik::multiplayer
